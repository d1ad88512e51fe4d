// The Class 2 and Class 2.0 states of the receive state machine: the modem answers and runs
// T.30 itself; the engine follows its reports (+FCON, +FTSI, +FDCS, +FPTS, +FET, +FHNG),
// screens the caller, starts each page with DC2 after AT+FDR and keeps or drops the page
// as the modem judged it.
#include <cerrno>
#include <string>
#include <unistd.h>

#include "fax/protocol/class2.h"
#include "fax/protocol/faxrecv.h"

namespace kv::fax {

// Set-up runs from rf2Init1 to rfWaiting. A call then goes through rf2ValCnnct, rf2GtSndID and
// rf2GtCnnct to rfStartPage; once a page's data are in, rf2GtPgRslt judges it and either returns
// to rf2GtCnnct for the next page or leaves through rf2GetFHNG. From rf2ValCnnct on, a line that
// the current state does not recognise leaves state_ unchanged, and the response timer bounds the
// wait.
void TReceiveFaxRec::ReceiveClass2State(FaxTrigger t, bool haveLine) {
    const bool c20 = faxClass == fcClass2_0;
    auto refuse = [this] {
        writeRaw("AT+FKS\r");
        port_->pauseMs(100);  // let the command leave before the hang-up clears the buffers
        HangupReceive();
        statusPending = true;
        SendFaxLog(lcReceiveSkip);
        endCall(ec::FileRejected);
    };
    auto sessionParams = [this] {
        armResponseTimer(responseTimeout);
        ParseClass2Params(Class2ReportValue(response));
        progress = fpSessionParams;
        statusPending = true;
    };
    // A page the modem judged bad is cut off the file; the sender's repeat takes its place.
    auto dropPage = [this]() -> int {
        buffer_.clear();
        if (fd_ >= 0 && currentPage >= 1) {
            // The cut is made at the page's header, not at its image data, so nothing of the
            // refused page stays in the file.
            if (::ftruncate(fd_, static_cast<off_t>(pageHeaderPos_)) != 0) return IoErrorCode(errno, true);
            // Truncating does not move the file offset. Without this seek the next write would
            // land at the old offset and leave a gap of zeros where the refused page was.
            if (::lseek(fd_, 0, SEEK_END) < 0) return IoErrorCode(errno, true);
            --currentPage;
            // Point the page header back at the last kept page, so that a later rewrite of
            // "the current page" rewrites that page unchanged.
            uint64_t pos = fileHeader_.FirstPageOffset;
            // Stays 0 when no page is left; otherwise the walk below sets it to the image length
            // of the last kept page.
            bytesTransferred = 0;
            for (int p = 1; p <= currentPage; ++p) {
                uint8_t b[kApfPageHeaderSize];
                // Reading by position leaves the file offset at the end, where the seek above put
                // it for the next page.
                if (::pread(fd_, b, sizeof b, static_cast<off_t>(pos)) != static_cast<ssize_t>(sizeof b)) break;
                TApfPageHeader ph;
                ph.Decode(b);
                if (p == currentPage) {
                    pageHeaderPos_ = pos;
                    bytesTransferred = static_cast<long>(ph.ImageLength);
                    break;
                }
                // Pages lie one behind the other, each a header followed by ImageLength bytes.
                // With three pages received and the third refused, the walk skips page 1 by this
                // sum and stops at the header of page 2.
                pos += kApfPageHeaderSize + ph.ImageLength;
            }
        }
        return 0;
    };

    // Without a line there is nothing to parse, so the response timer running out is the one event
    // that matters here; other triggers are ignored.
    if (!haveLine) {
        if (t == FaxTrigger::ResponseTimer) endCall(ec::FatalTimeout);
        return;
    }

    switch (state_) {
        case rf2Init1:
            if (!GotResponse()) break;
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            SetLineSpeed(true);
            SendModemCommand(c2.recvCaps + "=1," + std::string(1, BpsCode(DesiredBPS)) + ",0,2,0," +
                             std::string(1, ecmDigit) + ",0,0");
            // Class 2.0 needs two more commands, AT+FLO=2 and AT+FNR, before it joins the common
            // path at rf2Init3. Each state checks the answer to the command sent by the state
            // before it.
            state_ = c20 ? rf2Init1A : rf2Init3;
            break;
        case rf2Init1A:
            if (!GotResponse()) break;
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            SendModemCommand("AT+FLO=2");
            state_ = rf2Init1B;
            break;
        case rf2Init1B:
            if (!GotResponse()) break;
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            SendModemCommand("AT+FNR=1,1,1,0");
            state_ = rf2Init3;
            break;
        case rf2Init3:
            if (!GotResponse()) break;
            if (!ResponseIsOk()) {
                endCall(ec::FaxInitError);
                break;
            }
            // Waiting for a call has no time limit. A response timer left running would end the
            // session with FatalTimeout while the line is merely quiet.
            port_->cancelTimer(FaxTrigger::ResponseTimer);
            progress = fpWaiting;
            state_ = rfWaiting;
            break;
        case rf2ValCnnct:
            if (ResponseHas(c2.connect.c_str())) {
                armResponseTimer(responseTimeout);
                progress = fpIncoming;
                statusPending = true;
                state_ = rf2GtSndID;
            }
            break;
        case rf2GtSndID:
            if (IsClass2Report(response, c2.tsi)) {
                // The timer is armed again on progress, so that its limit covers the gap between
                // reports and not the whole negotiation.
                armResponseTimer(responseTimeout);
                remoteId = CleanClass2StationId(Class2ReportValue(response));
                if (!QueryAcceptFax()) {
                    refuse();
                    break;
                }
                progress = fpGotRemoteID;
                statusPending = true;
                // docState_ 3 means that a new document is due, 2 that pages go into the current
                // one and 4 that the document has ended. The file is created after the caller was
                // accepted, so a refused call leaves none behind from here.
                if (docState_ == 3) {
                    if (!CreateReceiveFile()) {
                        endCall(error);
                        break;
                    }
                    SendFaxLog(lcReceiveStart);
                    docState_ = 2;
                    currentPage = 0;
                }
            } else if (IsClass2Report(response, c2.sessionParams)) {
                sessionParams();
            } else if (ResponseIsOk()) {
                // A caller that sent no station ID is screened too, before any page.
                if (docState_ == 3 && !fileOpen() && !QueryAcceptFax()) {
                    refuse();
                    break;
                }
                // Reached by a modem "OK" once the reports of this phase are through; the modem
                // then answers AT+FDR with its connect line, which rf2GtCnnct waits for.
                SendModemCommand("AT+FDR");
                statusPending = true;
                state_ = rf2GtCnnct;
            }
            break;
        case rf2GtCnnct:
            if (IsClass2Report(response, c2.sessionParams)) {
                sessionParams();
            } else if (ResponseIsConnect()) {
                // Flow control has to be in place before DC2 goes out, because DC2 is what
                // releases the page data.
                if (options & afSoftwareFlow) port_->setSoftwareFlow(false, true, 6144, 2048);
                state_ = rfStartPage;
                writeRaw(std::string(1, kDC2));
            }
            break;
        case rf2GtPgRslt:
            if (IsClass2Report(response, c2.pageStatus)) {
                progress = fpGetPageResult;
                statusPending = true;
                int v = Class2PageStatus(Class2ReportValue(response));
                // Statuses 1, 3 and 5 keep the page; 2, 4 and the 0 of an unreadable value drop
                // it. A report value of "2,1100" thus reads as 2 and cuts the page off the file.
                int rc = (v == 1 || v == 3 || v == 5) ? FinishReceivedPage() : dropPage();
                if (rc != 0) endCall(rc);
            } else if (IsClass2Report(response, "+FET")) {
                progress = fpCheckMorePages;
                statusPending = true;
                bool known = true;
                int ppm = Class2PostPage(Class2ReportValue(response), &known);
                if (!known) port_->dispatchLog(0, 0, "unknown post-page message " + response + ", taken as end of document");
                // Records what the sender announced: 0 becomes 2 (same document), 1 becomes 3 (new
                // document) and 2 becomes 4 (end). The "OK" branch below acts on it, so +FET has
                // to be handled before that "OK".
                docState_ = ppm == 0 ? 2 : ppm == 1 ? 3 : 4;
            } else if (ResponseIsError()) {
                int rc = dropPage();
                if (rc != 0) {
                    endCall(rc);
                    break;
                }
                SendModemCommand("AT+FDR");
                state_ = rf2GtCnnct;
            } else if (ResponseIsOk()) {
                // AT+FDR is sent after the last page too: there it lets the modem finish the
                // session, and a hang-up report is awaited instead of a connect line.
                SendModemCommand("AT+FDR");
                if (docState_ == 4) {
                    // The file is closed before the log report goes out, since a handler of
                    // lcReceiveOk may want to open it at once.
                    closeFile();
                    SendFaxLog(lcReceiveOk);
                    state_ = rf2GetFHNG;
                    progress = fpGetHangup;
                    statusPending = true;
                } else {
                    state_ = rf2GtCnnct;
                }
            }
            break;
        case rf2GetFHNG:
            if (ResponseIsHangup()) {
                hangupCode = ParseHangupCode(response);
                progress = fpGotHangup;
                statusPending = true;
                // The state is kept after the hang-up report; it takes the modem's final "OK" to
                // reach rfComplete.
                response.clear();
            } else if (IsClass2Report(response, "+FET")) {
                progress = fpGetHangup;
                statusPending = true;
                response.clear();
            } else if (ResponseIsOk()) {
                state_ = rfComplete;
            }
            break;
        default:
            break;
    }
}

}  // namespace kv::fax
