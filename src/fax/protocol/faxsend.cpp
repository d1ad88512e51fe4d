// The send state machine (Class 1; the Class 2 and 2.0 states go through SendClass2State).
#include "fax/protocol/faxsend.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "fax/protocol/class1.h"
#include "fax/imaging/converter.h"
#include "fax/format/mh.h"
#include "platform/codepage.h"

namespace kv::fax {

namespace {
constexpr char DLE = 0x10;
constexpr char ETX = 0x03;
constexpr char XON = 0x11;

// Only one send session at a time waits for its component to hand out an entry.
std::atomic<bool> gEntryQueryBusy{false};

const char* const kStateNames[] = {
    "tfNone", "tfGetEntry", "tfInit", "tf1Init1", "tf2Init1", "tf2Init1A", "tf2Init1B", "tf2Init2",
    "tf2Init3", "tfDial", "tfRetryWait", "tf1Connect", "tf1SendTSI", "tf1TSIRespns", "tf1DCSRspns",
    "tf1TrainStrt", "tf1TrainFnsh", "tf1WaitCFR", "tf1WaitPgCn", "tf2Connect", "tf2GetParams",
    "tfWaitXon", "tfWaitFrHead", "tfSndPgeHdr", "tfOpenCover", "tfSendCover", "tfPrepPage",
    "tfSendPage", "tfDrainPage", "tf1PageEnd", "tf1PrepEOP", "tf1SendEOP", "tf1WaitMPS",
    "tf1WaitEOP", "tf1WaitMCF", "tf1SendDCN", "tf1Hangup", "tf1WaitHngp", "tf2SendEOP",
    "tf2WaitFPTS", "tf2WaitFET", "tf2WaitPgOK", "tf2SndNwPrm", "tf2NextPage", "tf20ChckPg",
    "tfClose", "tfCompleteOK", "tfAbort", "tfDone",
};

bool hasExt(const std::string& name) {
    size_t slash = name.find_last_of("/\\");
    size_t dot = name.find_last_of('.');
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool isClass2State(TSendState s) {
    return (s >= tf2Init1 && s <= tf2Init3) || s == tf2Connect || s == tf2GetParams ||
           (s >= tf2SendEOP && s <= tf20ChckPg);
}
}  // namespace

const char* SendStateName(TSendState s) { return s <= tfDone ? kStateNames[s] : "?"; }

TSendFaxRec::TSendFaxRec(FaxPortLink* port, FaxWindow* window, const std::string& stationId)
    : TClass12FaxRec(port, window, stationId) {
    sending = true;
}

TSendFaxRec::~TSendFaxRec() = default;

bool TSendFaxRec::isResponseState() const {
    switch (state_) {
        case tfNone: case tf1Init1: case tf2Init1: case tf2Init1A: case tf2Init1B: case tf2Init2: case tf2Init3:
        case tf1Connect: case tf1SendTSI: case tf1TSIRespns: case tf1DCSRspns: case tf1TrainStrt:
        case tf1TrainFnsh: case tf1WaitCFR: case tf1WaitPgCn: case tf2Connect: case tf2GetParams:
        case tf1PageEnd: case tf1SendEOP: case tf1WaitMPS: case tf1WaitEOP: case tf1WaitMCF:
        case tf1SendDCN: case tf1Hangup: case tf1WaitHngp: case tf2WaitFPTS: case tf2WaitFET:
        case tf2WaitPgOK: case tf20ChckPg:
            return true;
        default:
            return false;
    }
}

void TSendFaxRec::PrepareFax() {
    resolutionDigit = ' ';
    prevResolutionDigit = ' ';
    state_ = tfGetEntry;
    cancelled_ = false;
    dcnThenAbort_ = false;
    pagesConfirmed = 0;  // a session that fails before its first entry confirmed nothing
    setLastPageOut(false);
    progress = fpInitModem;
    error = 0;
    SendFaxStatus(true, false);
    bytesTransferred = 0;
    currentPage = 1;
    pageLength = 0;
    remoteId.clear();
    coverPages = 0;
    faxFile.clear();
    coverFile.clear();
    phoneNumber.clear();
    dialAttempt = 0;
    port_->setBaud(19200);
    port_->setDtr(true);
    port_->setRts(true);
    if (faxClass == fcUnknown) faxClass = fcDetect;
    if (faxClass == fcDetect) SetFaxClass(fcDetect);
    if (faxClass == fcUnknown) {
        ReportFaxError(ec::FaxInitError);
        return;
    }
    if (!InitModem()) {
        ReportFaxError(ec::FaxInitError);
        return;
    }
    if (faxClass == fcClass2 || faxClass == fcClass2_0) {
        SetClass2Strings();
        SetLineSpeed(true);
    } else {
        ProbeClass1Speeds(*this, true);
    }
    active = true;
}

void TSendFaxRec::endCall(int code) {
    // While the closing DCN goes out, a further failure does not hide the first one.
    if (!dcnThenAbort_) ReportFaxError(code);
    state_ = tfAbort;
}

void TSendFaxRec::StateMachine(int msg, FaxTrigger t) {
    if (msg == WM_FAXCANCEL) {
        cancelled_ = true;
        state_ = tfAbort;
        SendFaxStatus(false, false);
        t = FaxTrigger::Data;
    } else if (t == FaxTrigger::StatusTimer && carrierWatched_ && !port_->carrier()) {
        // Page data were going out with the carrier up: its loss means the line is gone
        // (a modem that is sending may report nothing else). Looked at once a report.
        statusPending = true;
        endOnDroppedLine();
        t = FaxTrigger::Data;
    } else if (t == FaxTrigger::StatusTimer || statusPending) {
        statusPending = false;
        SendFaxStatus(false, false);
        port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
        if (t == FaxTrigger::StatusTimer) return;
    }
    runStates(t);
    // A report that fell due in this call goes out now rather than on the next trigger,
    // so that the component sees each step while it is current.
    if (statusPending && state_ != tfDone && handlerRegistered) {
        statusPending = false;
        SendFaxStatus(false, false);
        port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
    }
}

void TSendFaxRec::runStates(FaxTrigger t) {
    bool first = true;
    for (int guard = 0; guard < 1000000; ++guard) {
        FaxTrigger cur = first ? t : FaxTrigger::Data;
        first = false;
        yield_ = false;
        if (isResponseState()) {
            if (cur == FaxTrigger::ResponseTimer) {
                onResponseTimeout();
            } else {
                Collected c = CollectResponse();
                if (c == Collected::Nothing) return;
                if (c == Collected::Frame) onFrame();
                else onLine();
            }
        } else {
            runState(cur);
        }
        if (yield_ || state_ == tfDone) return;
        switch (state_) {
            case tfGetEntry: case tfInit: case tfDial: case tfSndPgeHdr: case tfOpenCover: case tfPrepPage:
            case tf1PrepEOP: case tf2SendEOP: case tf2NextPage: case tfClose: case tfCompleteOK: case tfAbort:
                continue;
            default:
                break;
        }
        if (isResponseState() && inputWaiting()) continue;
        return;
    }
}

void TSendFaxRec::onFrame() {
    FrameResult fr = ProcessHdlcFrame(*this);
    if (fr.result == ec::CancelRequested || fr.result == ec::FaxBadMachine) {
        endCall(fr.result);
        return;
    }
    if (!fr.retrain) return;
    if ((lastFcf & 0xFE) == (fcfRTN & 0xFE)) {
        // The receiver refused the page: it is sent again after the retrain, a few times at most.
        if (++rtnResends_ > rtnResendLimit) {
            endCall(ec::FaxSessionError);
            return;
        }
        int rc = resendRefusedPage();
        if (rc != 0) {
            endCall(rc);
            return;
        }
    }
    if (LowerSpeed(*this)) {
        SendFrameTransmit();
        state_ = tf1TSIRespns;
    } else {
        // No speed left: the call ends with DCN, so that the receiver records a clean end
        // instead of a dropped line, and then hangs up with the training error.
        ReportFaxError(ec::FaxTrainError);
        dcnThenAbort_ = true;
        SendFrameTransmit();
        state_ = tf1SendDCN;
    }
}

void TSendFaxRec::onLine() {
    // The modem speaks again only once it has sent what it held of the page, or gave up on
    // it (a normal end of the call, hang-up code 0, may come with the last page's verdict).
    if (line_.active && line_.complete)
        endLinePage(!ResponseHas("ERROR") && !ResponseIsNoCarrier() &&
                    (!ResponseIsHangup() || ParseHangupCode(response) == 0));
    if (state_ != tf1SendEOP && state_ != tf1WaitEOP && state_ != tf1WaitMCF && state_ != tf20ChckPg &&
        ResponseIsError()) {
        endCall(ec::FaxBadModemResult);
        return;
    }
    if (state_ != tf2WaitFET && state_ != tf20ChckPg && ResponseIsHangup()) {
        endCall(ec::FaxBadModemResult);
        return;
    }
    if (isClass2State(state_)) {
        SendClass2State(FaxTrigger::Data, true);
        return;
    }
    switch (state_) {
        case tf1Init1:
            if (ResponseIsOk()) state_ = tfDial;
            else endCall(ec::FaxInitError);
            break;
        case tf1Connect:
            if (ResponseHas("BUSY") || ResponseHas("ANSWER")) busyRule();
            else if (ResponseHas("VOICE") || ResponseHas("VCON")) endCall(ec::FaxVoiceCall);
            else if (ResponseHas("NO DIAL")) endCall(ec::FaxNoDialTone);
            else if (ResponseIsNoCarrier()) endCall(ec::FaxNoCarrier);
            else if (ResponseIsConnect()) response.clear();
            else if (ResponseIsOk()) {
                if (finalFrame) {
                    port_->pauseMs(200);
                    SendFrameTransmit();
                    finalFrame = false;
                    state_ = tf1SendTSI;
                } else {
                    SendFrameReceive();
                }
            }
            break;
        case tf1SendTSI:
            if (ResponseIsConnect()) {
                progress = fpC1SendTSI;
                statusPending = true;
                SendTsiFrame(*this);
                state_ = tf1TSIRespns;
            }
            break;
        case tf1TSIRespns:
            if (ResponseIsConnect()) {
                SendDisDcsFrame(*this, false);
                state_ = tf1DCSRspns;
            }
            break;
        case tf1DCSRspns:
            if (ResponseIsOk() || ResponseIsConnect()) {
                SendModemCommandQuick("AT+FTM=" + speedCode);
                state_ = tf1TrainStrt;
            }
            break;
        case tf1TrainStrt:
            if (ResponseIsConnect() || ResponseIsOk()) {
                progress = fpC1TrainStart;
                statusPending = true;
                if (options & afSoftwareFlow) port_->setSoftwareFlow(true, false);
                SendTrainingCheck(*this);
                state_ = tf1TrainFnsh;
            }
            break;
        case tf1TrainFnsh:
            if (ResponseIsOk()) {
                progress = fpC1TrainDone;
                statusPending = true;
                port_->setSoftwareFlow(false, false);
                port_->pauseMs(200);
                SendFrameReceive();
                cfrReceived = false;
                state_ = tf1WaitCFR;
            }
            break;
        case tf1WaitCFR:
            progress = fpC1WaitCFR;
            statusPending = true;
            if (ResponseIsOk()) {
                if (finalFrame && cfrReceived) {
                    port_->pauseMs(200);
                    SendModemCommandQuick("AT+FTM=" + ModulationCode(speedIndex, true));
                    finalFrame = false;
                    state_ = tf1WaitPgCn;
                } else if (finalFrame) {
                    port_->pauseMs(200);
                    SendFrameTransmit();
                    state_ = tf1TSIRespns;
                } else {
                    SendFrameReceive();
                }
            }
            break;
        case tf1WaitPgCn:
            if (ResponseIsConnect()) {
                // A Class 1 modem sends no XON after CONNECT: the page goes as soon as the
                // port takes it.
                pageChatter_.clear();
                state_ = tfWaitFrHead;
                port_->armOutputSpace(4096);
                armResponseTimer(transferTimeout);
            }
            break;
        case tf1PageEnd:
            if (ResponseIsOk()) {
                stopCarrierWatch();
                retryCount = 0;
                progress = fpSendPageStatus;
                state_ = tf1PrepEOP;
            } else if (ResponseIsNoCarrier()) {
                endCall(ec::FaxSessionError);  // the line dropped before the page was out
            }
            break;
        case tf1SendEOP:
            if (ResponseIsConnect()) {
                uint8_t fcf = morePages ? (fastPage ? fcfMPS : fcfEOM) : fcfEOP;
                SendShortFrame(*this, fcf, true);
                state_ = tf1WaitMPS;
            }
            break;
        case tf1WaitMPS:
            if (ResponseIsOk()) {
                port_->pauseMs(200);
                SendFrameReceive();
                armResponseTimer(54);
                state_ = tf1WaitMCF;
            }
            break;
        case tf1WaitMCF:
            if (ResponseIsConnect()) {
                progress = fpC1GetMCF;
                statusPending = true;
            } else if (ResponseIsError()) {
                state_ = tf1PrepEOP;
            } else if (ResponseIsOk()) {
                if (!finalFrame && morePages && !fastPage && (lastFcf & 0xFE) == (fcfMCF & 0xFE)) {
                    // MCF to EOM with the receiver's CSI and DIS following in the same
                    // transmission: phase B again, collecting those frames as after dialling.
                    confirmPage();
                    rtnResends_ = 0;
                    SendFrameReceive();
                    state_ = tf1Connect;
                    break;
                }
                if (!finalFrame) {
                    SendFrameReceive();
                    armResponseTimer(54);
                    break;
                }
                uint8_t f = lastFcf & 0xFE;
                if (f == (fcfMCF & 0xFE) || f == (fcfRTP & 0xFE)) doPostPageOk();
            }
            break;
        case tf1SendDCN:
            if (ResponseIsConnect()) {
                progress = fpC1SendDCN;
                statusPending = true;
                SendShortFrame(*this, fcfDCN, true);
                state_ = tf1Hangup;
            }
            break;
        case tf1Hangup:
            if (ResponseIsOk() && dcnThenAbort_) {
                state_ = tfAbort;  // the abort hangs up and reports the kept error
            } else if (ResponseIsOk()) {
                SendModemCommand("ATH");
                armResponseTimer(26);
                state_ = tf1WaitHngp;
            }
            break;
        case tf1WaitHngp:
            if (ResponseIsOk()) state_ = tfClose;
            break;
        default:
            break;
    }
}

void TSendFaxRec::doPostPageOk() {
    bool rtp = (lastFcf & 0xFE) == (fcfRTP & 0xFE);
    confirmPage();
    rtnResends_ = 0;
    finalFrame = false;
    if (!morePages) {
        SendFrameTransmit();
        state_ = tf1SendDCN;
    } else if (rtp) {
        // Retrain: DCS and the training check again.
        SendFrameTransmit();
        state_ = tf1TSIRespns;
    } else if (!fastPage) {
        // MCF to EOM: T.30 goes back to phase B, where the receiver sends its DIS again; a
        // DCS sent at once would collide with it. Its frames are collected as after dialling.
        SendFrameReceive();
        state_ = tf1Connect;
    } else {
        SendModemCommandQuick("AT+FTM=" + ModulationCode(speedIndex, true));
        state_ = tf1WaitPgCn;
    }
}

void TSendFaxRec::confirmPage() {
    progress = fpPageOk;
    if (pageConfirmed_) return;
    pageConfirmed_ = true;
    ++pagesConfirmed;
    statusPending = false;
    SendFaxStatus(false, false);
    port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
}

void TSendFaxRec::onResponseTimeout() {
    if (isClass2State(state_) && state_ != tf2Connect) {
        SendClass2State(FaxTrigger::ResponseTimer, false);
        return;
    }
    switch (state_) {
        case tf1Connect:
        case tf2Connect:
            endCall(ec::FaxNoAnswer);
            break;
        case tf1WaitMCF:
            writeRaw(" ");
            state_ = tf1PrepEOP;
            break;
        case tf1WaitHngp:
            HangupSend();
            state_ = tfClose;
            break;
        default:
            endCall(ec::FatalTimeout);
            break;
    }
}

void TSendFaxRec::busyRule() {
    ++dialAttempt;
    if (dialAttempt < DialAttempts || DialAttempts == 0) {
        progress = fpBusyWait;
        statusPending = true;
        state_ = tfRetryWait;
        armResponseTimer(DialRetryWait);
        return;
    }
    SendFaxStatus(false, false);
    if (options & afAbortNoConnect) {
        endCall(ec::FaxBusy);
        return;
    }
    closeFiles();
    ReportFaxError(ec::FaxBusy);
    SendFaxLog(lcTransmitFail);
    progress = fpInitModem;
    state_ = tfGetEntry;
}

void TSendFaxRec::runState(FaxTrigger t) {
    if (isClass2State(state_)) {
        SendClass2State(t, false);
        return;
    }
    switch (state_) {
        case tfGetEntry:
            doGetEntry();
            break;
        case tfInit:
            doInit();
            break;
        case tfDial: {
            std::string prefix = IsDialableNumber(DialPrefix) ? DialString(DialPrefix) : std::string();
            SendModemCommand(std::string("ATD") + (ToneDial ? "T" : "P") + prefix + DialString(phoneNumber));
            armResponseTimer(DialWait);
            progress = fpDialing;
            statusPending = true;
            if (faxClass == fcClass1) {
                expectFrame = true;  // the answering side's frames follow CONNECT at once
                state_ = tf1Connect;
            } else {
                state_ = tf2Connect;
            }
            break;
        }
        case tfRetryWait:
            if (t == FaxTrigger::ResponseTimer) state_ = tfInit;
            break;
        case tfWaitXon: {
            bool go = t == FaxTrigger::ResponseTimer;
            std::string got;
            if (lineDropped(false, &got)) {
                endOnDroppedLine();
                break;
            }
            if (got.find(XON) != std::string::npos) go = true;
            if (go) {
                state_ = tfWaitFrHead;
                port_->armOutputSpace(4096);
                armResponseTimer(transferTimeout);
            }
            break;
        }
        case tfWaitFrHead:
            if (t == FaxTrigger::OutputSpace) {
                progress = fpSendPage;
                state_ = tfSndPgeHdr;
                beginLinePage();
                // A Class 1 modem that is sending may say nothing when the line drops;
                // Class 2 and 2.0 modems report the hang-up themselves.
                carrierWatched_ = faxClass == fcClass1 && port_->carrier();
                if (options & afSoftwareFlow) port_->setSoftwareFlow(true, false);
            } else if (t == FaxTrigger::ResponseTimer) {
                endCall(ec::FatalTimeout);
            }
            break;
        case tfSndPgeHdr:
            writeHeader();
            if (state_ == tfSndPgeHdr) state_ = (sendingCover && !coverReaderOpen_) ? tfOpenCover : tfPrepPage;
            break;
        case tfOpenCover: {
            bytesTransferred = 0;
            int rc = OpenCoverFile();
            if (rc != 0) {
                endCall(rc);
            } else if (coverIsApf) {
                state_ = tfPrepPage;
            } else {
                markLinePage();
                state_ = tfSendCover;
                armResponseTimer(transferTimeout);
                port_->armOutputSpace(4096);
                progress = fpSendPage;
            }
            break;
        }
        case tfSendCover:
            if (t == FaxTrigger::OutputSpace) doSendCover();
            else if (t == FaxTrigger::ResponseTimer) endCall(ec::FatalTimeout);
            else if (lineDropped(false)) endOnDroppedLine();
            break;
        case tfPrepPage:
            bytesTransferred = 0;
            pageLength = pageHeader_.ImageLength;
            line_.length = pageLength;
            markLinePage();
            state_ = tfSendPage;
            statusPending = true;
            armResponseTimer(transferTimeout);
            port_->armOutputSpace(pageSpaceLevel());
            break;
        case tfSendPage:
            if (t == FaxTrigger::OutputSpace) {
                doSendPage();
            } else if (t == FaxTrigger::ResponseTimer) {
                statusPending = true;
                endCall(ec::FatalTimeout);
            } else if (lineDropped(false)) {
                statusPending = true;
                endOnDroppedLine();
            }
            break;
        case tfDrainPage:
            if (t == FaxTrigger::OutputLevel) doDrainPage();
            else if (t == FaxTrigger::ResponseTimer) endCall(ec::FatalTimeout);
            else if (lineDropped(true)) endOnDroppedLine();
            break;
        case tf1PrepEOP:
            if (!morePages && !lastPageEndAllowed()) {
                hangUpHeld();
                break;
            }
            if (++retryCount > 5) {
                statusPending = true;
                endCall(ec::FatalTimeout);
                break;
            }
            port_->pauseMs(500);
            SendFrameTransmit();
            state_ = tf1SendEOP;
            break;
        case tfClose:
            endLinePage();
            closeFiles();
            pageRetryCount = 0;
            sendingCover = false;
            progress = fpFinished;
            statusPending = true;
            SendFaxLog(lcTransmitOk);
            state_ = tfGetEntry;
            SetLineSpeed(false);
            break;
        case tfCompleteOK:
            SendFaxStatus(false, true);
            modemInitialised = false;
            state_ = tfDone;
            FinishFaxSession();  // last: the component may go away once it has the finish
            break;
        case tfAbort:
            stopCarrierWatch();
            endLinePage();
            closeFiles();
            SendFaxLog(lcTransmitFail);
            HangupSend();
            SetLineSpeed(false);
            if ((options & (afExitOnError | afAbortNoConnect)) || cancelled_) {
                progress = fpCancel;
                SendFaxStatus(false, true);
                modemInitialised = false;
                state_ = tfDone;
                FinishFaxSession();
            } else {
                state_ = tfGetEntry;
            }
            break;
        default:
            break;
    }
}

void TSendFaxRec::doGetEntry() {
    if (gEntryQueryBusy.exchange(true)) {
        yield_ = true;  // another session is asking its component; try on the next trigger
        return;
    }
    bool got = QueryNextFile();
    if (!got) {
        gEntryQueryBusy = false;
        state_ = tfCompleteOK;
        return;
    }
    SendFaxLog(lcTransmitStart);
    gEntryQueryBusy = false;
    dialAttempt = 0;
    sendingCover = false;
    coverIsApf = false;
    coverReaderOpen_ = false;
    filePages = 0;
    coverPages = 0;
    pageRetryCount = 0;
    hangupCode = 0;
    error = 0;
    retryCount = 0;
    rtnResends_ = 0;
    pagesConfirmed = 0;
    setLastPageOut(false);
    pageConfirmed_ = false;
    dcnThenAbort_ = false;
    bytesTransferred = 0;
    currentPage = 1;
    pageLength = 0;
    line_ = LinePage{};
    remoteId.clear();
    if (phoneNumberTooLong || !IsDialableNumber(phoneNumber)) {
        // Only dial characters go into the dial command; nothing is dialled otherwise.
        endCall(ec::BadArgument);
        return;
    }
    if (!faxFile.empty() && !hasExt(faxFile)) faxFile += "." + faxFileExt;
    entryFaxFile_ = faxFile;
    entryCoverFile_ = coverFile;
    if (!faxFile.empty()) {
        const int pages = ApfPageCount(faxFile);
        if (pages < 0) {
            endCall(pages);
            return;
        }
        filePages = pages;
    } else if (coverFile.empty()) {
        endCall(ec::NoFilename);
        return;
    }
    state_ = tfInit;
    if (options & afSoftwareFlow) port_->setSoftwareFlow(false, false);
}

int TSendFaxRec::gotoPage(int page) {
    reader_.Close();
    int rc = reader_.Open(faxFile, page);
    if (rc != 0) return rc;
    pageHeader_ = reader_.PageHeader();
    lineRecords = pageHeader_.LineRecords();
    prevResolutionDigit = resolutionDigit;
    resolutionDigit = pageHeader_.HighResolution() ? '1' : '0';
    return 0;
}

void TSendFaxRec::doInit() {
    stationId = upper(SanitizeStationId(stationId));
    if (!coverFile.empty()) {
        coverPages = 1;
        sendingCover = true;
        coverReaderOpen_ = false;
        coverIsApf = upper(coverFile).find("." + upper(faxFileExt)) != std::string::npos;
    }
    if (!faxFile.empty()) {
        int rc = gotoPage(1);
        if (rc != 0) {
            endCall(rc);
            return;
        }
        fine = pageHeader_.HighResolution();
        wide = pageHeader_.Wide();
    } else {
        resolutionDigit = '0';
        fine = wide = false;
        if (coverIsApf) {
            TApfFileHeader fh;
            TApfPageHeader ph;
            if (ReadApfPageHeader(coverFile, 1, fh, ph) == 0) {
                resolutionDigit = ph.HighResolution() ? '1' : '0';
                fine = ph.HighResolution();
                wide = ph.Wide();
            }
        }
    }
    progress = fpInitModem;
    statusPending = true;
    SendModemCommand(classSelect.empty() ? "AT+FCLASS=1" : classSelect);
    state_ = faxClass == fcClass1 ? tf1Init1 : tf2Init1;
}

int TSendFaxRec::OpenCoverFile() {
    if (coverIsApf) {
        reader_.Close();
        int rc = reader_.Open(coverFile, 1);
        if (rc != 0) return rc;
        pageHeader_ = reader_.PageHeader();
        lineRecords = pageHeader_.LineRecords();
        coverReaderOpen_ = true;
        return 0;
    }
    std::FILE* f = std::fopen(coverFile.c_str(), "rb");
    if (!f) return IoErrorCode(errno, false);
    std::string bytes;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0) bytes.append(block, got);
    std::fclose(f);
    // The cover's lines are drawn as UTF-8, the program's own text: a file that is not
    // UTF-8 is read as the code page, as the text converter reads its files.
    const std::string text = kv::decodeLegacyText(bytes);
    coverLines_.clear();
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            coverLines_.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line.push_back(c);
        }
    }
    if (!line.empty()) coverLines_.push_back(line);
    coverLine_ = 0;
    std::unique_ptr<TFaxConvertRec> font;
    int rc = makeTextFont(font, EnhFont, kStandardFontMetrics.BytesPerGlyph, -1);
    if (rc != 0) return rc;
    coverFont_ = std::move(font);
    coverReaderOpen_ = true;
    return 0;
}

void TSendFaxRec::closeFiles() {
    reader_.Close();
    coverReaderOpen_ = false;
    coverLines_.clear();
}

bool TSendFaxRec::MorePagesToSend() const {
    return !faxFile.empty() && (sendingCover || currentPage < filePages);
}

int TSendFaxRec::NextSendPage() {
    if (sendingCover) {
        coverReaderOpen_ = false;
        coverLines_.clear();
        sendingCover = false;
        coverFile.clear();
        currentPage = 1;
        bytesTransferred = 0;
        return gotoPage(1);
    }
    ++currentPage;
    bytesTransferred = 0;
    return gotoPage(currentPage);
}

int TSendFaxRec::resendRefusedPage() {
    morePages = true;
    setLastPageOut(false);
    if (sentCover_) {
        sendingCover = true;
        coverFile = entryCoverFile_;
        coverReaderOpen_ = false;
        currentPage = 1;
        return 0;
    }
    sendingCover = false;
    currentPage = sentPage_;
    return gotoPage(currentPage);
}

void TSendFaxRec::WriteStuffedBlock(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == DLE) stuffed_.push_back(DLE);
        stuffed_.push_back(c);
        if (stuffed_.size() >= 8192) flushStuffed();
    }
}

void TSendFaxRec::WriteStuffedLine(const uint8_t* data, size_t n) {
    writeCodedLines(data, n);
    bytesTransferred += std::max<long>(static_cast<long>(n), minBytesPerLine);
}

void TSendFaxRec::writeCodedLines(const uint8_t* data, size_t n) {
    if (!packLines_) {
        WriteStuffedBlock(data, n);
        if (static_cast<int>(n) < minBytesPerLine) stuffed_.append(static_cast<size_t>(minBytesPerLine) - n, '\0');
        return;
    }
    packed_.clear();
    packer_.Add(data, n, packed_);
    WriteStuffedBlock(packed_.data(), packed_.size());
}

void TSendFaxRec::flushPacker() {
    if (!packLines_) return;
    packed_.clear();
    packer_.Flush(packed_);
    WriteStuffedBlock(packed_.data(), packed_.size());
}

void TSendFaxRec::flushStuffed() {
    if (stuffed_.empty()) return;
    writeRaw(stuffed_);
    stuffed_.clear();
}

void TSendFaxRec::WriteBlankLines(int count) {
    TMHEncoder enc;
    enc.SetLineWidth(wide ? kFaxWidthWide : kFaxWidthNormal);
    uint8_t raster[256] = {};
    enc.EncodeRasterLine(raster, sizeof raster);
    std::string line(reinterpret_cast<const char*>(enc.Data()), static_cast<size_t>(enc.ByteCount()));
    if (!packLines_ && minBytesPerLine > 6) line.append(static_cast<size_t>(minBytesPerLine - 5), '\0');
    for (int i = 0; i < count; ++i) writeCodedLines(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    flushStuffed();
}

int TSendFaxRec::makeTextFont(std::unique_ptr<TFaxConvertRec>& font, const TFont& systemFont, int bytesPerGlyph,
                              int leftMargin) {
    // With enhanced text the line is drawn in a system font (twice the height for fine
    // pages), else in the built-in font of the given cell size (rows doubled when fine).
    font = EnhTextEnabled ? InitEnhancedTextConverter() : InitTextConverter();
    SetFaxConverterWidth(*font, wide ? kFaxWidthWide : kFaxWidthNormal);
    if (leftMargin >= 0) SetFaxConverterMargins(*font, leftMargin, 0);
    int rc = EnhTextEnabled ? SetEnhancedFont(*font, systemFont, fine) : LoadFaxFont(*font, "", bytesPerGlyph, fine);
    if (rc != 0) return rc;
    font->Coder.SetLineWidth(font->LineWidth);
    font->Coder.SetLeftMargin(font->LeftMargin);
    return 0;
}

bool TSendFaxRec::writeTextRows(const std::string& text, TFaxConvertRec& font, int rows) {
    uint8_t raster[kCodedLineSize];
    size_t width = static_cast<size_t>(wide ? kFaxWidthWide : kFaxWidthNormal) / 8;
    for (int row = 0; row < rows; ++row) {
        std::fill(raster, raster + sizeof raster, 0);
        RenderTextRow(font, text, row, raster);
        font.Coder.EncodeRasterLine(raster, width - static_cast<size_t>(font.Coder.LeftMargin()) / 8);
        WriteStuffedLine(font.Coder.Data(), static_cast<size_t>(font.Coder.ByteCount()));
    }
    flushStuffed();
    return true;
}

void TSendFaxRec::writeHeader() {
    // A fresh stream per page: the scan time may have changed with the speed. No 0 fill
    // goes before the lines: the page data follow at once, so the modem does not run dry.
    packLines_ = faxClass == fcClass1;
    packer_ = TMHLinePacker{};
    packer_.SetMinLineBits(minBytesPerLine * 8);
    WriteBlankLines(8);
    if (!HeaderLine.empty()) {
        int rc = makeTextFont(headerFont_, EnhHeaderFont, kSmallFontMetrics.BytesPerGlyph, kHeaderMargin);
        if (rc != 0) {
            endCall(rc);
            return;
        }
        std::string text = ExpandHeaderTags(HeaderLine, *this, nowFn());
        writeTextRows(text, *headerFont_, TextRowsPerLine(*headerFont_));
    }
}

void TSendFaxRec::doSendCover() {
    int rows = TextRowsPerLine(*coverFont_);
    while (coverLine_ < coverLines_.size() && port_->outputFree() > 4096) {
        std::string text = ExpandHeaderTags(ExpandTabs(coverLines_[coverLine_++], 8), *this, nowFn());
        writeTextRows(text, *coverFont_, rows);
        markLinePage();
    }
    if (coverLine_ >= coverLines_.size()) {
        WriteStuffedLine(kEndOfPageCode, kEndOfPageBytes);
        flushPacker();
        flushStuffed();
        if (faxClass == fcClass1) {
            writeRaw(std::string{DLE, ETX});
            progress = fpSendPage;
        }
        completeLinePage();
        state_ = tfDrainPage;
        armResponseTimer(transferTimeout);
        port_->armOutputLevel(0);
    } else {
        armResponseTimer(transferTimeout);
        port_->armOutputSpace(4097);  // the loop above needs more than 4096 free
    }
}

void TSendFaxRec::doSendPage() {
    TimePoint local = port_->clock().now() + std::chrono::seconds(3 * StatusInterval);
    int blocks = 0;
    std::vector<uint8_t> rec;
    uint8_t buf[4096];
    while (blocks < MaxSendCount && port_->outputUsed() <= static_cast<size_t>(BufferMinimum) &&
           port_->outputFree() >= 4096) {
        if (port_->clock().now() > local) {
            SendFaxStatus(false, false);
            port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
            local = port_->clock().now() + std::chrono::seconds(2 * StatusInterval);
        }
        if (bytesTransferred < pageLength) {
            if (lineRecords) {
                int n = reader_.ReadLineRecord(rec);
                if (n < 0) {
                    endCall(n);
                    return;
                }
                if (n == 0) {
                    bytesTransferred = pageLength;
                } else {
                    writeCodedLines(rec.data(), static_cast<size_t>(n));
                    bytesTransferred += n + 2;
                }
            } else {
                int n = reader_.ReadBlock(buf, sizeof buf);
                if (n < 0) {
                    endCall(n);
                    return;
                }
                if (n == 0) bytesTransferred = pageLength;
                else {
                    flushPacker();  // the header lines before the page's own stream
                    WriteStuffedBlock(buf, static_cast<size_t>(n));
                    bytesTransferred += n;
                }
            }
            flushStuffed();
            markLinePage();
        }
        if (bytesTransferred >= pageLength) {
            flushPacker();
            flushStuffed();
            if (faxClass == fcClass1) {
                writeRaw(std::string{DLE, ETX});
                progress = fpSendPage;
            }
            completeLinePage();
            state_ = tfDrainPage;
            break;
        }
        ++blocks;
    }
    armResponseTimer(transferTimeout);
    if (state_ == tfDrainPage) port_->armOutputLevel(0);
    else port_->armOutputSpace(pageSpaceLevel());
}

size_t TSendFaxRec::pageSpaceLevel() const {
    // The page loop adds data only while at most BufferMinimum bytes wait and 4096 are
    // free; armed for less, the trigger would fire at once with nothing to write, over
    // and over while the modem holds the data back.
    size_t size = port_->outputUsed() + port_->outputFree();
    size_t room = size > static_cast<size_t>(BufferMinimum) ? size - static_cast<size_t>(BufferMinimum) : 0;
    return std::min(size, std::max<size_t>(room, 4096));
}

void TSendFaxRec::stopCarrierWatch() { carrierWatched_ = false; }

void TSendFaxRec::beginLinePage() {
    line_ = LinePage{};
    line_.active = true;
    line_.page = sendingCover ? 0 : currentPage;
    line_.length = sendingCover ? 0 : pageHeader_.ImageLength;  // a cover's is known once it is open
    line_.start = port_->clock().now();
    line_.firstByte = bytesWritten;
}

void TSendFaxRec::markLinePage() {
    if (!line_.active || line_.complete) return;
    if (!line_.marks.empty() && line_.marks.back().first == bytesWritten) line_.marks.back().second = bytesTransferred;
    else line_.marks.emplace_back(bytesWritten, bytesTransferred);
}

void TSendFaxRec::completeLinePage() {
    markLinePage();
    line_.complete = true;
    line_.lastByte = bytesWritten;
}

void TSendFaxRec::endLinePage(bool carried) {
    if (!line_.active) return;
    if (carried && !line_.toldWhole) {
        // Told with all of its bytes: the page counts whole, however fast it went.
        line_.carried = true;
        SendFaxStatus(false, false);
    }
    line_.active = false;
    // The engine's own step is the news now.
    statusPending = true;
}

long long TSendFaxRec::lineBytesOut() {
    if (line_.carried) return line_.lastByte;
    long long out = bytesWritten;
    if (!port_) return out;
    const long long waiting = static_cast<long long>(port_->outputUsed());
    if (waiting != 1) out -= waiting;
    if (sessionBps > 0) {
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(port_->clock().now() - line_.start).count();
        out = std::min(out, line_.firstByte + std::max(ms, 0LL) * sessionBps / 8000);
    }
    return out;
}

PageCounters TSendFaxRec::ReadPageCounters() {
    PageCounters pc = TClass12FaxRec::ReadPageCounters();
    if (!sending || !line_.active) return pc;
    pc.currentPage = line_.page;
    pc.pageLength = line_.length;
    // The page's bytes counted when the last byte the line has carried was written.
    const long long out = lineBytesOut();
    auto it = std::upper_bound(line_.marks.begin(), line_.marks.end(), out,
                               [](long long v, const std::pair<long long, long>& m) { return v < m.first; });
    long sent = it == line_.marks.begin() ? 0 : std::prev(it)->second;
    if (line_.length > 0) sent = std::min(sent, line_.length);
    pc.bytesTransferred = sent;
    return pc;
}

int TSendFaxRec::ReportedProgress() {
    // What the line still carries is page data, whatever step the engine has gone on to,
    // until the component has been told the page whole.
    if (!line_.active || line_.toldWhole || (progress != fpSendPage && progress != fpSendPageStatus)) return progress;
    if (line_.complete && lineBytesOut() >= line_.lastByte) line_.toldWhole = true;
    return fpSendPage;
}

void TSendFaxRec::endOnDroppedLine() {
    // The modem is back in command state: page data still waiting would reach it as
    // commands, so they go before the hang-up.
    stuffed_.clear();
    port_->flushOutput();
    endCall(ec::FaxSessionError);
}

bool TSendFaxRec::lineDropped(bool keep, std::string* read) {
    // While page data go out the modem says nothing unless the line is gone. With `keep`
    // what it said stays for the response states that follow (the "OK" after the page).
    std::string got;
    char buf[256];
    size_t n;
    while ((n = readInput(buf, sizeof buf)) > 0) got.append(buf, n);
    pageChatter_ += got;
    if (pageChatter_.size() > 64) pageChatter_.erase(0, pageChatter_.size() - 64);
    bool dropped = pageChatter_.find("NO CARRIER") != std::string::npos;
    if (keep) pending_ += got;
    if (read) *read = std::move(got);
    return dropped;
}

void TSendFaxRec::doDrainPage() {
    port_->setSoftwareFlow(false, false);
    // The modem still sends what it holds (a pseudo-terminal holds some seconds of it):
    // the carrier stays watched until its "OK" after the page.
    sentPage_ = currentPage;
    sentCover_ = sendingCover;
    pageConfirmed_ = false;
    // The page is told whole once the modem has sent it (endLinePage), however fast that was.
    morePages = MorePagesToSend();
    setLastPageOut(!morePages);
    if (morePages) {
        int rc = NextSendPage();
        if (rc != 0) {
            endCall(rc);
            return;
        }
    }
    statusPending = true;
    progress = fpSendPage;
    if (faxClass == fcClass1) {
        state_ = tf1PageEnd;
    } else {
        SendClass2State(FaxTrigger::OutputLevel, false);
    }
}

void TSendFaxRec::setLastPageOut(bool out) {
    std::lock_guard lock(gateMutex_);
    lastPageOut = out;
}

bool TSendFaxRec::HoldLastPageEnd() {
    std::lock_guard lock(gateMutex_);
    if (gate_ == LastPageGate::Open) gate_ = lastPageOut ? LastPageGate::Finish : LastPageGate::Hold;
    return gate_ == LastPageGate::Finish;
}

bool TSendFaxRec::lastPageEndAllowed() {
    std::lock_guard lock(gateMutex_);
    return gate_ != LastPageGate::Hold;
}

void TSendFaxRec::hangUpHeld() {
    // No finish is reported: the stop frees this session, and the job goes out again after
    // the restart like any call the stop cut.
    stopCarrierWatch();
    endLinePage();
    closeFiles();
    if (faxClass == fcClass2_0) {
        // Held in place of its page's end, the modem still takes page data: an escape or a
        // command would be read as page bytes. Dropping DTR ends the call and leaves the
        // modem in command state; what is still queued for it goes first.
        DropDtr();
    } else {
        // In Class 2 the modem has taken the page's end and waits in command state for the
        // post-page command: the hang-up needs no escape.
        HangupSend(faxClass != fcClass2);
    }
    SetLineSpeed(false);
    progress = fpCancel;
    statusPending = true;
    state_ = tfDone;
}

void TSendFaxRec::HangupSend(bool escape) {
    // Online in data state the modem hears a command only after the escape and its guard
    // times; a modem still online after the hang-up command loses DTR.
    const bool online = port_->carrier();
    if (online && escape) {
        port_->pauseMs(1000);
        writeRaw("+++");
        port_->pauseMs(1000);
    }
    SendModemCommand("ATH0");
    port_->pauseMs(1000);
    port_->flushInput();
    if ((online || !escape) && port_->carrier()) DropDtr();
    expectFrame = false;
}

}  // namespace kv::fax
