// The Class 2 and Class 2.0 states of the send state machine: the modem does T.30 itself,
// the engine sets it up (+FLID, +FDIS), dials, follows its reports (+FCON, +FDIS, +FCSI,
// +FDCS), sends each page after AT+FDT and tells the post-page message (+FET, or DLE , ; .
// in Class 2.0), resending a page the receiver refused up to the retry limit.
#include <string>

#include "fax/protocol/class2.h"
#include "fax/protocol/faxsend.h"

namespace kv::fax {

namespace {
constexpr char DLE = 0x10;
constexpr char ETX = 0x03;
// Connection after AT+FDT: the modem may run phase B or a retrain first.
constexpr int kFdtWait = 546;
}  // namespace

void TSendFaxRec::SendClass2State(FaxTrigger t, bool haveLine) {
    const bool c20 = faxClass == fcClass2_0;
    auto resolutionChanges = [this] { return prevResolutionDigit != ' ' && prevResolutionDigit != resolutionDigit; };
    auto sendFdt = [this] {
        SendModemCommand("AT+FDT");
        armResponseTimer(kFdtWait);
    };
    // After the page was taken: a new DIS setting first when the resolution changes.
    auto pageTaken = [this, &resolutionChanges, &sendFdt] {
        if (resolutionChanges()) {
            if (morePages) {
                SendModemCommand(c2.localCaps + "=" + std::string(1, resolutionDigit));
                state_ = tf2GetParams;
            } else {
                state_ = tfClose;
            }
        } else if (morePages) {
            port_->pauseMs(5 * 10000 / 182);
            sendFdt();
            state_ = tf2GetParams;
        } else {
            state_ = tfClose;
        }
    };
    // The page was refused: send it again, a few times at most, then cancel the session.
    auto resendPage = [this, &sendFdt] {
        if (++pageRetryCount > pageRetryLimit) {
            writeRaw("AT+FKS\r");
            statusPending = true;
            endCall(ec::FaxSessionError);
            return;
        }
        sendFdt();
        int rc = resendRefusedPage();
        if (rc != 0) {
            endCall(rc);
            return;
        }
        state_ = tf2GetParams;
    };
    // A page status report (+FPTS, +FPS) in the post-page states; false when it ended the call.
    auto pageStatus = [this]() -> bool {
        int v = Class2PageStatus(Class2ReportValue(response));
        if (v == 1 || v == 3) {
            pageGood = true;
            confirmPage();
        } else if (v == 2) {
            pageGood = false;
            progress = fpPageError;
            statusPending = true;
        } else if (v == 4 || v == 5) {
            endCall(ec::CancelRequested);
            return false;
        } else {
            endCall(ec::FaxPageError);
            return false;
        }
        return true;
    };

    if (!haveLine) {
        switch (state_) {
            case tfDrainPage:
                // The page data are out: end them as the class wants. In Class 2.0 the last
                // page's end is the post-page message itself.
                if (c20 && !morePages && !lastPageEndAllowed()) {
                    hangUpHeld();
                    return;
                }
                if (c20) {
                    char end = !morePages ? '.' : resolutionChanges() ? ';' : ',';
                    writeRaw(std::string{DLE, end});
                } else {
                    writeRaw(std::string{DLE, ETX});
                }
                state_ = tf2SendEOP;
                return;
            case tf2SendEOP:
                response.clear();
                armResponseTimer(transferTimeout);
                progress = fpSendPageStatus;
                pageGood = true;
                state_ = c20 ? tf20ChckPg : tf2WaitFPTS;
                return;
            case tf2SndNwPrm:
            case tf2NextPage:
                pageTaken();
                return;
            default:
                if (t == FaxTrigger::ResponseTimer) endCall(ec::FatalTimeout);
                return;
        }
    }

    switch (state_) {
        case tf2Init1:
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            SendModemCommand(c2.localId + "=\"" + stationId + "\"");
            state_ = c20 ? tf2Init1A : tf2Init2;
            break;
        case tf2Init1A:
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            SendModemCommand("AT+FLO=2");
            state_ = tf2Init1B;
            break;
        case tf2Init1B:
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            SendModemCommand("AT+FNR=1,1,1,0");
            state_ = tf2Init2;
            break;
        case tf2Init2:
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            SendModemCommand(c2.localCaps + "=" + std::string(1, resolutionDigit) + "," + std::string(1, BpsCode(DesiredBPS)) +
                             "," + (wide ? "1" : "0") + ",2,0," + std::string(1, ecmDigit) + ",0,0");
            state_ = tf2Init3;
            break;
        case tf2Init3:
            if (ResponseIsOk()) state_ = tfDial;
            else endCall(ec::FaxInitError);
            break;
        case tf2Connect:
            if (ResponseHas(c2.connect.c_str())) {
                armResponseTimer(responseTimeout);
                response.clear();
                state_ = tf2GetParams;
            } else if (ResponseHas("BUSY") || ResponseHas("ANSWER")) {
                busyRule();
            } else if (ResponseHas("VOICE") || ResponseHas("VCON")) {
                endCall(ec::FaxVoiceCall);
            } else if (ResponseHas("NO DIAL")) {
                endCall(ec::FaxNoDialTone);
            }
            break;
        case tf2GetParams:
            if (IsClass2Report(response, c2.remoteCaps)) {
                // The remote's capabilities: the page must fit them. The page's own
                // resolution and width stay those of the session until the +FDCS.
                bool pageFine = resolutionDigit == '1', pageWide = wide;
                ParseClass2Params(Class2ReportValue(response));
                remoteFine = fine;
                remoteWide = wide;
                fine = pageFine;
                wide = pageWide;
                if ((pageWide && !remoteWide) || (pageFine && !remoteFine)) {
                    endCall(ec::FaxBadMachine);
                    break;
                }
                progress = fpSessionParams;
                statusPending = true;
            } else if (IsClass2Report(response, c2.csi)) {
                remoteId = CleanClass2StationId(Class2ReportValue(response));
                progress = fpGotRemoteID;
            } else if (IsClass2Report(response, c2.sessionParams)) {
                ParseClass2Params(Class2ReportValue(response));
                progress = fpSessionParams;
            } else if (ResponseIsConnect()) {
                if (c20) {
                    state_ = tfWaitFrHead;
                    port_->armOutputSpace(4096);
                    armResponseTimer(transferTimeout);
                } else {
                    state_ = tfWaitXon;
                    armResponseTimer(18);
                }
            } else if (ResponseIsOk()) {
                sendFdt();
            }
            break;
        case tf2WaitFPTS:
            if (ResponseIsOk() && !morePages && !lastPageEndAllowed()) {
                hangUpHeld();
            } else if (ResponseIsOk()) {
                SendModemCommand(std::string("AT+FET=") + (!morePages ? "2" : resolutionChanges() ? "1" : "0"));
                state_ = tf2WaitFET;
                armResponseTimer(transferTimeout);
            } else {
                endCall(ec::FaxSessionError);
            }
            break;
        case tf2WaitFET:
            if (IsClass2Report(response, c2.pageStatus)) {
                if (pageStatus() && !pageGood) state_ = tf2WaitPgOK;
            } else if (ResponseIsHangup()) {
                hangupCode = ParseHangupCode(response);
            } else if (ResponseIsOk()) {
                // A modem that gives no page status for the last page ends a good call
                // with hang-up code 0 before its "OK".
                if (pageGood && hangupCode == 0) confirmPage();
                pageTaken();
            } else {
                endCall(ec::FaxPageError);
            }
            break;
        case tf20ChckPg:
            // Page statuses that some modems report before their verdict count as such.
            if (IsClass2Report(response, c2.pageStatus)) {
                pageStatus();
            } else if (ResponseIsHangup()) {
                hangupCode = ParseHangupCode(response);
            } else if (ResponseIsError()) {
                SendModemCommand("AT+FPS?");
                pageGood = false;
                state_ = tf2WaitPgOK;
                progress = fpPageError;
                statusPending = true;
            } else if (ResponseIsOk()) {
                if (pageGood) {
                    // Class 2.0 confirms a page with this "OK" (a +FPS before it counts once).
                    confirmPage();
                    pageTaken();
                } else {
                    resendPage();
                }
            } else {
                endCall(ec::FaxPageError);
            }
            break;
        case tf2WaitPgOK:
            // The answer to AT+FPS? (or a repeated report) tells the page's real status.
            if (IsClass2Report(response, c2.pageStatus)) {
                pageStatus();
            } else if (ResponseIsOk()) {
                if (pageGood) {
                    confirmPage();
                    pageTaken();
                } else {
                    resendPage();
                }
            } else {
                endCall(ec::FaxSessionError);
            }
            break;
        default:
            break;
    }
}

}  // namespace kv::fax
