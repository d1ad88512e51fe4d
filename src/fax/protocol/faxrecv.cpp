// The receive state machine (Class 1; the Class 2 and 2.0 states go through ReceiveClass2State).
#include "fax/protocol/faxrecv.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "fax/protocol/class1.h"
#include "platform/sharedfiles.h"

namespace kv::fax {

namespace {
// Training and page data arrive with DLE escapes: DLE ETX ends the stream and DLE DLE stands for
// one DLE byte of data. collectTraining and ReadPageData both rely on this pair.
constexpr uint8_t DLE = 0x10;
constexpr uint8_t ETX = 0x03;

// Indexed by the value of TReceiveState, so the names must stay in the order of the enum; a state
// added in the middle needs its name at the same place.
const char* const kStateNames[] = {
    "rfNone", "rfInit", "rf1Init1", "rf2Init1", "rf2Init1A", "rf2Init1B", "rf2Init2", "rf2Init3",
    "rfWaiting", "rfAnswer", "rf1SendCSI", "rf1SendDIS", "rf1CollFrms", "rf1CollRtry1", "rf1CollRtry2",
    "rf1StrtTrn", "rf1CollTrn", "rf1Timeout", "rf1Retrain", "rf1FinTrn", "rf1SendCFR", "rf1WtPgCnnct",
    "rf2ValCnnct", "rf2GtSndID", "rf2GtCnnct", "rfStartPage", "rfGtPgDta", "rf1FinPage", "rf1WaitEOP",
    "rf1WritePage", "rf1SendMCF", "rf1WaitDCN", "rf1WtHngp", "rf2GtPgRslt", "rf2GetFHNG", "rfComplete",
    "rfAbort", "rfDone",
};

// Tests ranges of the enum, so the states between rf2Init1 and rf2Init3, and between rf2ValCnnct
// and rf2GtCnnct, must stay next to each other. The states it accepts are handled by
// ReceiveClass2State instead of the switches here.
bool isClass2State(TReceiveState s) {
    return (s >= rf2Init1 && s <= rf2Init3) || (s >= rf2ValCnnct && s <= rf2GtCnnct) || s == rf2GtPgRslt ||
           s == rf2GetFHNG;
}

}  // namespace

const char* ReceiveStateName(TReceiveState s) { return s <= rfDone ? kStateNames[s] : "?"; }

TReceiveFaxRec::TReceiveFaxRec(FaxPortLink* port, FaxWindow* window, const std::string& stationId)
    : TClass12FaxRec(port, window, stationId) {
    sending = false;
    currentPage = 1;
    // Bounds on what a caller may send: far above any real fax, low enough that a runaway
    // or hostile caller cannot fill the disk or hold the line for ever.
    maxPages = 500;
    // ReadPageData checks this after each read, so a page can pass 8,388,608 bytes by at most one
    // 1024-byte read before the call ends. Zero or less means no limit, for pages and call time
    // too.
    maxPageBytes = 8L * 1024 * 1024;
    // Three hours, or 10,800 seconds, counted from callStart_, which is set when the call is
    // answered and not when the session starts.
    maxCallTicks = SecsToTicks(3 * 3600);
}

TReceiveFaxRec::~TReceiveFaxRec() { closeFile(); }

// The states that wait for a line or a frame from the modem, which runStates collects through
// CollectResponse. rf1CollTrn and rfGtPgDta are left out because they read raw bytes, and
// rf1CollRtry2 because there any input or a timeout moves it on. A new state that waits for an
// answer must be added here, or its input goes to runState.
bool TReceiveFaxRec::isResponseState() const {
    switch (state_) {
        case rf1Init1: case rf2Init1: case rf2Init1A: case rf2Init1B: case rf2Init2: case rf2Init3: case rfWaiting:
        case rf1SendCSI: case rf1SendDIS: case rf1CollFrms: case rf1StrtTrn: case rf1Retrain: case rf1FinTrn:
        case rf1SendCFR: case rf1WtPgCnnct: case rf2ValCnnct: case rf2GtSndID: case rf2GtCnnct: case rf1FinPage:
        case rf1WaitEOP: case rf1SendMCF: case rf1WaitDCN: case rf1WtHngp: case rf2GtPgRslt: case rf2GetFHNG:
            return true;
        default:
            return false;
    }
}

// Brings the modem to the point where the state machine can run. There is no return value: on a
// failure it reports FaxInitError and returns before active is set.
void TReceiveFaxRec::PrepareFax() {
    state_ = initialState;
    cancelled_ = false;
    error = 0;
    progress = 0;
    if (faxClass == fcUnknown || faxClass == fcDetect) SetFaxClass(fcDetect);
    if (faxClass == fcUnknown) {
        ReportFaxError(ec::FaxInitError);
        return;
    }
    if (faxClass == fcClass2 || faxClass == fcClass2_0) SetClass2Strings();
    // A modem that does not take its init or class commands fails the session at once,
    // as a send session does, instead of waiting unreachable by a cancel.
    if (!InitModem()) {
        ReportFaxError(ec::FaxInitError);
        return;
    }
    if (faxClass == fcClass1) {
        ProbeClass1Speeds(*this, false);
        // An empty classSelect after the probe means that no usable Class 1 command was found.
        if (classSelect.empty()) {
            ReportFaxError(ec::FaxInitError);
            return;
        }
        SetLineSpeed(true);
        // Steps down from the probed speed to the first one not above the wish, and stops at index
        // 1 at the latest. A DesiredBPS of 1200 is treated as 2400; a wish of 9600 on a modem
        // probed at 14400 steps down until SpeedOfIndex gives 9600 or less.
        int desired = DesiredBPS < 2400 ? 2400 : DesiredBPS;
        while (speedIndex > 1 && SpeedOfIndex(speedIndex) > desired) --speedIndex;
    } else {
        if (!ExecModemCommand(classSelect)) {
            ReportFaxError(ec::FaxInitError);
            return;
        }
        SetLineSpeed(true);
        // Receiving is enabled, the station id set and the answer mode chosen before any call can
        // come in. Each command must be accepted, since a modem with half its settings would fail
        // later, in the middle of a call.
        for (const std::string& cmd : {std::string("AT+FCR=1"), c2.localId + "=\"" + SanitizeStationId(stationId) + "\"",
                                       std::string("AT+FAA=") + faxAndDataDigit}) {
            if (!ExecModemCommand(cmd)) {
                ReportFaxError(ec::FaxInitError);
                return;
            }
        }
    }
    // Set only when every command above has succeeded. The flush then removes leftover answers,
    // which rfInit's first wait would otherwise take for the reply to its own command.
    active = true;
    port_->flushInput();
}

// Only reports and sets the state; hanging up and closing the file happen in rfAbort, which
// runStates enters in the same run. A caller must leave its handler afterwards without setting
// another state, or the abort is lost.
void TReceiveFaxRec::endCall(int code) {
    ReportFaxError(code);
    state_ = rfAbort;
}

// Entry point for every trigger on the session. A cancel forces rfAbort, a status timer only
// reports unless the line is lost, and anything else goes on to runStates. Status is sent before
// the states run if it was still pending, and again after them if they asked for it.
void TReceiveFaxRec::StateMachine(int msg, FaxTrigger t) {
    if (msg == WM_FAXCANCEL) {
        cancelled_ = true;
        state_ = rfAbort;
        SendFaxStatus(false, false);
        // The cancel replaces whatever trigger came with it, so that runStates goes straight into
        // the abort.
        t = FaxTrigger::Data;
    } else if (t == FaxTrigger::StatusTimer || statusPending) {
        statusPending = false;
        // While the session waits for a ring nothing is sent, unless a status display has been
        // opened. The comparison relies on the enum order, with the states of a call after
        // rfWaiting.
        if (reportsOpen_ || state_ > rfWaiting) SendFaxStatus(false, false);
        port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
        if (t == FaxTrigger::StatusTimer) {
            // A modem that went away sends no ring: a session waiting for one would wait for
            // good. It ends, so that the server restarts its receiver.
            if (state_ != rfAbort && state_ != rfDone && port_->lineLost()) {
                endCall(ec::DeviceReadError);
                t = FaxTrigger::Data;
            } else {
                return;
            }
        }
    }
    runStates(t);
    // States only set statusPending, so several changes in one run give one report, showing the
    // last of them. A session in rfDone is left out because its closing report was sent on the way
    // there.
    if (statusPending && state_ != rfDone && handlerRegistered && (reportsOpen_ || state_ > rfWaiting)) {
        statusPending = false;
        SendFaxStatus(false, false);
        port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
    }
}

// Runs states until one has to wait for input or a timer. The trigger belongs to the first pass
// only; later passes see Data, so one timeout cannot also expire the state that follows. The guard
// bounds the passes of a single run.
void TReceiveFaxRec::runStates(FaxTrigger t) {
    bool first = true;
    for (int guard = 0; guard < 1000000; ++guard) {
        FaxTrigger cur = first ? t : FaxTrigger::Data;
        first = false;
        // limitsExceeded has already set rfAbort when it returns true, and the next pass carries
        // that out.
        if (limitsExceeded()) continue;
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
        if (state_ == rfDone) return;
        // These states need no input, so they run at once. A state missing from this list would
        // stand still until the next trigger.
        switch (state_) {
            case rfInit: case rfAnswer: case rf1CollRtry1: case rfStartPage: case rf1WritePage: case rfComplete:
            case rfAbort:
                continue;
            default:
                break;
        }
        // Input that is already there is used now, because no further trigger need come for it.
        // Without any, the run ends and the state waits.
        if ((isResponseState() || state_ == rfGtPgDta || state_ == rf1CollTrn) && inputWaiting()) continue;
        return;
    }
}

// Applies only between answering and completion, by enum order. Up to and including rfAnswer,
// callStart_ is not yet that of this call, and from rfComplete on the call is already being
// closed.
bool TReceiveFaxRec::limitsExceeded() {
    if (state_ <= rfAnswer || state_ >= rfComplete) return false;
    if (maxCallTicks > 0 && port_->clock().now() - callStart_ > ticks(maxCallTicks)) {
        endCall(ec::FaxSessionError);
        return true;
    }
    return false;
}

void TReceiveFaxRec::onFrame() {
    // Remembered so that an ERROR after a frame is not taken in rf1WaitDCN for a caller that has
    // gone.
    if (state_ == rf1WaitDCN) frameInDcnWait_ = true;
    FrameResult fr = ProcessHdlcFrame(*this);
    if (fr.result == ec::CancelRequested) {
        // In the wait for DCN this result is the expected end, so it leaves no error behind and
        // the state goes on to the modem's final answer. Anywhere else it means the caller left
        // early, and the call fails.
        if (state_ == rf1WaitDCN) error = 0;
        else endCall(fr.result);
        return;
    }
    if (fr.retrain) {
        port_->pauseMs(200);
        SendFrameReceive();
        state_ = rf1CollFrms;
    }
}

// The +FRM value for page data, which uses short training once the long form in speedCode has
// passed the check. "73" gives "74" and "97" gives "98"; every other speed is looked up by
// speedIndex.
std::string TReceiveFaxRec::shortCode() const {
    if (speedCode == "73") return "74";
    if (speedCode == "97") return "98";
    return ModulationCode(speedIndex, true);
}

// Handles one complete modem line. The order matters: errors and hang-ups are sorted out first for
// all states, then Class 2 states are passed on, so the switch sees only Class 1 states and the
// common ones, with lines that are neither unless the state was exempted above.
void TReceiveFaxRec::onLine() {
    // Must come before the general error test, which would end the call too, but with
    // FaxBadModemResult instead of FaxSessionError.
    if (state_ == rf1WaitEOP && ResponseIsError() && !fcErrorSeen && !port_->carrier()) {
        // The page data ended because the line dropped: the modem refuses to listen for
        // the post-page message on a line that is gone.
        endCall(ec::FaxSessionError);
        return;
    }
    // The three exempt states deal with ERROR themselves: rf1WaitDCN and rf1WtHngp may take it as
    // the end of a complete fax, and rf2GtPgRslt leaves it to ReceiveClass2State.
    if (state_ != rf1WaitDCN && state_ != rf1WtHngp && state_ != rf2GtPgRslt && ResponseIsError()) {
        endCall(ec::FaxBadModemResult);
        return;
    }
    // In rf2GetFHNG a hang-up report is what the state waits for, so it is not a failure there.
    if (state_ != rf2GetFHNG && ResponseIsHangup()) {
        endCall(ec::FaxSessionError);
        return;
    }
    if (isClass2State(state_)) {
        ReceiveClass2State(FaxTrigger::Data, true);
        return;
    }
    switch (state_) {
        case rf1Init1:
            if (!GotResponse()) break;
            if (ResponseIsOk()) {
                SetLineSpeed(true);
                // Waiting for a call has no time limit. The timer runs again only from the first
                // ring on, to notice when the ringing stops.
                port_->cancelTimer(FaxTrigger::ResponseTimer);
                progress = fpWaiting;
                state_ = rfWaiting;
            } else {
                endCall(ec::FaxInitError);
            }
            break;
        case rfWaiting:
            if (ResponseHas("RING")) {
                progress = fpC1RingSeen;
                statusPending = true;
                ++ringCount;
                // With AnswerOnRing at 2, the first ring gives ringCount 1 and arms the timer, and
                // the second answers. If the second does not come in time, onResponseTimeout sets
                // the count back to 0, so rings of separate calls do not add up.
                if (ringCount >= AnswerOnRing) {
                    // docState_ 3 means that the fax has no file yet; 2 means that the file exists
                    // and the next page can be added to it.
                    docState_ = 3;
                    state_ = rfAnswer;
                    if (!reportsOpen_) {
                        SendFaxStatus(true, false);
                        reportsOpen_ = true;
                    }
                    armResponseTimer(responseTimeout);
                } else {
                    response.clear();
                    armResponseTimer(responseTimeout);
                }
            } else if (ResponseHas("NO C")) {
                // The caller gave up before the answer; this is only shown, and the session keeps
                // waiting.
                progress = fpNoConnect;
                statusPending = true;
            } else if (ResponseIsConnect()) {
                endCall(ec::FaxDataCall);
            } else if (ResponseHas("VOICE") || ResponseHas("VCON")) {
                endCall(ec::FaxVoiceCall);
            }
            break;
        case rf1SendCSI:
            if (ResponseIsConnect()) {
                progress = fpC1SendCSI;
                statusPending = true;
                // CSI is not the last frame of this transmission, so the modem answers with
                // another CONNECT, on which rf1SendDIS sends the DIS. That one is final, and the
                // OK after it means the carrier is down and the line can be turned round.
                SendCsiFrame(*this);
                state_ = rf1SendDIS;
            }
            break;
        case rf1SendDIS:
            if (ResponseIsConnect()) {
                progress = fpC1SendDIS;
                statusPending = true;
                SendDisDcsFrame(*this, true);
            } else if (ResponseIsOk()) {
                port_->pauseMs(200);
                port_->pauseMs(200);
                SendFrameReceive();
                // If no frame comes in this time, onResponseTimeout goes to rf1CollRtry1 and the
                // identification is sent again, instead of the call ending as in most other
                // states.
                armResponseTimer(182);
                state_ = rf1CollFrms;
            }
            break;
        case rf1CollFrms:
            if (ResponseIsOk()) {
                // The OK after a final frame means the caller has finished its commands and will
                // send the training check next, so the modem is switched to high-speed receiving.
                // After any other frame, the next one is asked for.
                if (finalFrame) {
                    if (options & afSoftwareFlow) port_->setSoftwareFlow(false, true, 6144, 2048);
                    SendModemCommandQuick("AT+FRM=" + speedCode);
                    retryCount = 0;
                    // Bounds the wait for the training carrier; it is started afresh when the
                    // carrier is there, to bound the check itself.
                    startLongTimer(responseTimeout);
                    state_ = rf1StrtTrn;
                } else {
                    SendFrameReceive();
                    retryCount = 0;
                }
            }
            break;
        case rf1StrtTrn:
            if (ResponseIsConnect()) {
                progress = fpC1TrainStart;
                statusPending = true;
                bytesTransferred = 0;
                nonZeroCount = 0;
                trainAll_ = 0;
                pageDataState = 0;
                startLongTimer(responseTimeout);
                state_ = rf1CollTrn;
            }
            break;
        case rf1Retrain:
            if (ResponseIsConnect()) {
                progress = fpC1SendFTT;
                statusPending = true;
                SendShortFrame(*this, fcfFTT, true);
                // "24" is the lowest speed, so a caller told to train again has nothing slower to
                // fall back to, and the call ends.
                if (speedCode == "24") endCall(ec::FaxTrainError);
            } else if (ResponseIsOk()) {
                SendFrameReceive();
                state_ = rf1CollFrms;
            }
            break;
        case rf1FinTrn:
            // NO CARRIER is the normal end of the training signal here; only then is the line free
            // for sending CFR.
            if (ResponseIsNoCarrier()) {
                progress = fpC1TrainDone;
                statusPending = true;
                port_->setSoftwareFlow(false, false);
                port_->pauseMs(20);
                SendFrameTransmit();
                state_ = rf1SendCFR;
            }
            break;
        case rf1SendCFR:
            progress = fpC1SendCFR;
            statusPending = true;
            if (ResponseIsConnect()) {
                if (options & afSoftwareFlow) port_->setSoftwareFlow(false, true, 6144, 2048);
                SendShortFrame(*this, fcfCFR, true);
            } else if (ResponseIsOk()) {
                // The caller starts its page soon after CFR, so the modem is told to listen before
                // the accept question and the creation of the file, both of which may take time.
                SendModemCommandQuick("AT+FRM=" + shortCode());
                state_ = rf1WtPgCnnct;
                // Asked after each confirmed training, so also after a retrain or a new document
                // within the call. A refusal is logged as skipped and ends the call with
                // FileRejected.
                if (!QueryAcceptFax()) {
                    HangupReceive();
                    statusPending = true;
                    SendFaxLog(lcReceiveSkip);
                    endCall(ec::FileRejected);
                } else if (docState_ == 3) {
                    if (CreateReceiveFile()) {
                        SendFaxLog(lcReceiveStart);
                        docState_ = 2;
                        // CreateReceiveFile has set this to 1, but rfStartPage adds one at the
                        // start of each page. From 0, the first page becomes page 1.
                        currentPage = 0;
                    } else {
                        endCall(error);
                    }
                }
            }
            break;
        case rf1WtPgCnnct:
            if (ResponseIsConnect()) {
                progress = fpSessionParams;
                statusPending = true;
                state_ = rfStartPage;
            }
            break;
        case rf1FinPage:
            if (ResponseIsNoCarrier()) {
                SendFrameReceive();
                state_ = rf1WaitEOP;
            }
            break;
        case rf1WaitEOP:
            if (ResponseIsOk()) {
                if (finalFrame) {
                    finalFrame = false;
                    // The lowest bit is masked on both sides, so the command matches whichever
                    // value that bit has. MPS and EOM both announce more pages; EOM also a new
                    // document, for which identification and training are repeated. Anything else
                    // is taken as the end of the fax.
                    uint8_t f = lastFcf & 0xFE;
                    morePages = f == (fcfMPS & 0xFE) || f == (fcfEOM & 0xFE);
                    newDocument_ = f == (fcfEOM & 0xFE);
                    progress = fpGetPageResult;
                    pageGood = true;
                    statusPending = true;
                    // The page goes to disk before MCF is sent, so the caller is never told that a
                    // page is good which could not be stored.
                    state_ = rf1WritePage;
                } else {
                    SendFrameReceive();
                }
            }
            break;
        case rf1SendMCF:
            if (ResponseIsConnect()) {
                progress = fpC1SendMCF;
                statusPending = true;
                // Final also after EOM: a sender takes a response that is not final, with
                // CSI and DIS behind it, as no valid answer to its page (T.30 senders end
                // the call there). Phase B follows in a transmission of its own.
                SendShortFrame(*this, fcfMCF, true);
            } else if (ResponseIsOk()) {
                // After EOM the talk starts again at CSI. docState_ is not changed here, so the
                // pages that follow go into the same file.
                if (morePages && newDocument_) {
                    port_->pauseMs(200);
                    SendFrameTransmit();
                    state_ = rf1SendCSI;
                } else if (morePages) {
                    // After MPS the speed stays as agreed, so the next page's data follow at once
                    // without frames or a new training check.
                    SendModemCommandQuick("AT+FRM=" + shortCode());
                    docState_ = 2;
                    state_ = rf1WtPgCnnct;
                } else {
                    port_->pauseMs(200);
                    SendFrameReceive();
                    state_ = rf1WaitDCN;
                    dcnDeadline_ = port_->clock().now() + ticks(responseTimeout);
                    frameInDcnWait_ = false;
                    // The fax is closed and logged as received before DCN arrives, so a caller
                    // that leaves without it does not spoil the fax. With fd_ at -1, a later abort
                    // has no file to log as failed either.
                    closeFile();
                    SendFaxLog(lcReceiveOk);
                    progress = fpGetHangup;
                    statusPending = true;
                }
            }
            break;
        case rf1WaitDCN:
            progress = fpC1WaitDCN;
            statusPending = true;
            if (ResponseIsOk() || ResponseIsError()) {
                // Every page is in. "ERROR" with no frame at all means the caller has gone
                // without its DCN (a modem on a dead line refuses to listen); asking again
                // would only hear the same answer, and every command would put the wait off.
                const bool callerGone = !frameInDcnWait_ && ResponseIsError();
                if (finalFrame || callerGone || port_->clock().now() >= dcnDeadline_) {
                    SendModemCommand("ATH");
                    state_ = rf1WtHngp;
                    progress = fpC1Hangup;
                } else {
                    // Cleared for each new listen, so that the flag speaks only of the answer to
                    // the latest command.
                    frameInDcnWait_ = false;
                    SendFrameReceive();
                }
            }
            break;
        case rf1WtHngp:
            if (ResponseIsOk() || ResponseIsError()) {
                progress = fpGotHangup;
                statusPending = true;
                state_ = rfComplete;
            }
            break;
        default:
            break;
    }
}

void TReceiveFaxRec::onResponseTimeout() {
    switch (state_) {
        case rf1SendCSI:
            // On the first attempt silence means that no fax connection came about after ATA,
            // which is fatal. During a repeat, retryCount is above 0 and the next retry is made,
            // up to the limit in rf1CollRtry1.
            if (retryCount != 0) state_ = rf1CollRtry1;
            else endCall(ec::FatalTimeout);
            break;
        case rf1CollFrms:
            state_ = rf1CollRtry1;
            break;
        case rf1WaitDCN:
        case rf1WtHngp:
            // The fax is complete: a modem that does not answer the hang-up is set right
            // by the next initialisation, and the call still counts as received.
            state_ = rfComplete;
            break;
        case rfWaiting:
            // The ringing stopped before AnswerOnRing was reached, so the next call counts from
            // the start.
            ringCount = 0;
            progress = fpWaiting;
            statusPending = true;
            break;
        default:
            if (isClass2State(state_)) ReceiveClass2State(FaxTrigger::ResponseTimer, false);
            else endCall(ec::FatalTimeout);
            break;
    }
}

void TReceiveFaxRec::runState(FaxTrigger t) {
    switch (state_) {
        // Entered at the start of a session and again after each call that does not end it, so
        // everything belonging to a single call must be reset here.
        case rfInit:
            response.clear();
            pageDataState = 0;
            ringCount = 0;
            bytesTransferred = 0;
            currentPage = 0;
            remoteId.clear();
            phoneNumber.clear();
            faxFile.clear();
            retryCount = 0;
            newDocument_ = false;
            lastDataChar_ = 0xFF;
            docState_ = 3;
            // With ConstantStatus the display opens before any call and stays open between calls;
            // otherwise it opens on answering and closes with each call.
            if (ConstantStatus && !reportsOpen_) {
                SendFaxStatus(true, false);
                reportsOpen_ = true;
            }
            if (options & afSoftwareFlow) port_->setSoftwareFlow(false, false);
            // HangupReceive drops DTR to end a call, so it has to be raised again before the next
            // one.
            port_->setDtr(true);
            port_->setRts(true);
            if (faxClass == fcClass1) {
                SendModemCommand(classSelect.empty() ? "AT+FCLASS=1" : classSelect);
                state_ = rf1Init1;
            } else {
                SendModemCommand(classSelect);
                state_ = rf2Init1;
            }
            armResponseTimer(responseTimeout);
            break;
        case rfAnswer:
            docState_ = 3;
            if (!reportsOpen_) {
                SendFaxStatus(true, false);
                reportsOpen_ = true;
            }
            SendModemCommand("ATA");
            armResponseTimer(DialWait);
            startLongTimer(DialWait);
            // The three-hour limit of limitsExceeded starts here.
            callStart_ = port_->clock().now();
            progress = fpAnswer;
            statusPending = true;
            state_ = faxClass == fcClass1 ? rf1SendCSI : rf2ValCnnct;
            break;
        case rf1CollRtry1:
            // Five repeats are allowed: the sixth entry without a complete answer ends the call.
            // The count goes back to 0 as soon as rf1CollFrms gets an OK.
            if (++retryCount > 5) {
                endCall(ec::FaxNoCarrier);
                break;
            }
            // Anything sent to a Class 1 modem while it listens for frames makes it stop
            // listening; rf1CollRtry2 then takes any answer, or none, and sends CSI again.
            SendModemCommand("AT\r");
            state_ = rf1CollRtry2;
            break;
        case rf1CollRtry2:
            if (t == FaxTrigger::Data || t == FaxTrigger::ResponseTimer) {
                port_->flushInput();
                SendFrameTransmit();
                state_ = rf1SendCSI;
            }
            break;
        case rf1CollTrn:
            // The long timer started with the carrier also ends a check whose data keep coming
            // without a DLE ETX.
            if (t == FaxTrigger::ResponseTimer || longTimerExpired()) {
                endCall(ec::FatalTimeout);
                break;
            }
            collectTraining();
            break;
        case rfStartPage: {
            ++currentPage;
            // With the default of 500, the start of page 501 ends the call.
            if (maxPages > 0 && currentPage > maxPages) {
                endCall(ec::FaxSessionError);
                break;
            }
            // In Class 1 the file was normally made after CFR; a call that gets here without one
            // creates it now.
            if (docState_ == 3) {
                closeFile();
                if (!CreateReceiveFile()) {
                    endCall(error);
                    break;
                }
                SendFaxLog(lcReceiveStart);
                currentPage = 1;
                docState_ = 2;
            }
            if (docState_ == 2 && fd_ >= 0) {
                // The header's place is noted and a header with length 0 written, since the length
                // is known only when the page has ended. FinishReceivedPage writes it again at the
                // same place with the real length.
                off_t end = ::lseek(fd_, 0, SEEK_END);
                if (end < 0) {
                    endCall(IoErrorCode(errno, true));
                    break;
                }
                pageHeaderPos_ = static_cast<uint64_t>(end);
                pageWriteError_ = 0;
                bytesTransferred = 0;
                int rc = WritePageHeader();
                // Puts the file position just behind the header, where FlushReceiveBuffer writes
                // the page data, whatever the header write did to the position.
                if (rc == 0 && ::lseek(fd_, end + kApfPageHeaderSize, SEEK_SET) < 0) rc = IoErrorCode(errno, true);
                if (rc != 0) {
                    pageWriteError_ = rc;
                    endCall(rc);
                    break;
                }
            }
            pageDataState = 0;
            lastDataChar_ = 0xFF;
            armResponseTimer(responseTimeout);
            bytesTransferred = 0;
            progress = fpGetPage;
            statusPending = true;
            state_ = rfGtPgDta;
            break;
        }
        case rfGtPgDta:
            if (t == FaxTrigger::ResponseTimer) {
                endCall(ec::FatalTimeout);
                break;
            }
            // True means the end of the page was seen, even if its last bytes could not be stored;
            // false means that more is to come or that an error occurred. That is why error is
            // looked at in both cases.
            if (ReadPageData()) {
                if (error != 0) {
                    statusPending = true;
                    // Set directly and not through endCall, because ReadPageData has already
                    // reported this error.
                    state_ = rfAbort;
                    break;
                }
                lastDataChar_ = 0xFF;
                progress = fpGetPage;
                statusPending = true;
                ResetResponse();
                port_->setSoftwareFlow(false, false);
                state_ = faxClass == fcClass1 ? rf1FinPage : rf2GtPgRslt;
            } else if (error != 0) {
                statusPending = true;
                state_ = rfAbort;
            }
            break;
        case rf1WritePage: {
            // On a failure no MCF goes out, so the caller does not count the page as delivered.
            int rc = FinishReceivedPage();
            progress = fpC1PageWritten;
            statusPending = true;
            if (rc != 0) {
                endCall(rc);
                break;
            }
            SendFrameTransmit();
            progress = fpCheckMorePages;
            pageGood = true;
            state_ = rf1SendMCF;
            break;
        }
        case rfComplete:
            SetLineSpeed(false);
            // With OneFax the session ends here and the next one must initialise the modem again.
            // Otherwise rfInit follows in the same run and the session waits for the next call.
            if (OneFax) {
                FinishFaxSession();
                modemInitialised = false;
                state_ = rfDone;
                if ((reportsOpen_ && !ConstantStatus) || cancelled_) {
                    SendFaxStatus(false, true);
                    reportsOpen_ = false;
                }
            } else {
                if (!ConstantStatus) {
                    SendFaxStatus(false, true);
                    reportsOpen_ = false;
                }
                state_ = rfInit;
            }
            break;
        case rfAbort:
            // In Class 1 a file still open here means the call broke off before its last page was
            // confirmed. What has arrived is kept, and the file is closed before the failure is
            // logged.
            if (fd_ >= 0) {
                FinishReceivedPage();
                closeFile();
                SendFaxLog(lcReceiveFail);
            }
            HangupReceive();
            if ((reportsOpen_ && !ConstantStatus) || cancelled_) {
                SendFaxStatus(false, true);
                reportsOpen_ = false;
            }
            // A failed call does not end the session by itself: without afExitOnError it goes back
            // to rfInit for the next caller. A cancel always ends it.
            if ((options & afExitOnError) || cancelled_) {
                FinishFaxSession();
                modemInitialised = false;
                state_ = rfDone;
            } else {
                state_ = rfInit;
            }
            break;
        default:
            break;
    }
}

// Counts the bytes of the training check, which a clean line delivers as zeros. The closing DLE
// and ETX are counted too: 1000 zero bytes and the end mark give trainAll_ 1002 and nonZeroCount
// 2, and TrainingCheckPasses judges these two numbers.
void TReceiveFaxRec::collectTraining() {
    uint8_t buf[512];
    size_t n;
    while ((n = readInput(buf, sizeof buf)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            uint8_t c = buf[i];
            ++trainAll_;
            if (c != 0) ++nonZeroCount;
            if (pageDataState == 1 && c == ETX) {
                // The rest (the modem's "NO CARRIER") stays for the next state.
                pageDataState = 0;
                bool good = TrainingCheckPasses(nonZeroCount, trainAll_);
                if (good) {
                    response.clear();
                    state_ = rf1FinTrn;
                } else {
                    SendFrameTransmit();
                    state_ = rf1Retrain;
                }
                // Put back what followed the check: the collector reads it next.
                for (size_t k = i + 1; k < n; ++k) pending_.push_back(static_cast<char>(buf[k]));
                return;
            }
            // 1 means that the last byte was an unpaired DLE. A second DLE sets it back to 0, so
            // in DLE DLE ETX the ETX does not end the check. Being a member, it also holds across
            // two reads.
            pageDataState = (c == DLE && pageDataState != 1) ? 1 : 0;
        }
    }
}

// Takes the DLE escapes out and stores the rest: 10 10 stores one 10, 10 03 ends the page, and 10
// 41 stores nothing. lastDataChar_ keeps a DLE at the end of one read for the first byte of the
// next.
bool TReceiveFaxRec::ReadPageData() {
    error = 0;
    uint8_t buf[1024];
    // Limits one call to 10,000 bytes: nine full reads and one of 784. runStates calls again while
    // input waits and checks the call's time limit in between.
    long budget = 10000;
    while (budget > 0) {
        size_t n = readInput(buf, static_cast<size_t>(std::min<long>(sizeof buf, budget)));
        if (n == 0) break;
        budget -= static_cast<long>(n);
        for (size_t i = 0; i < n; ++i) {
            uint8_t c = buf[i];
            if (lastDataChar_ == DLE) {
                lastDataChar_ = 0xFF;
                if (c == ETX) {
                    int rc = FlushReceiveBuffer();
                    if (rc != 0) ReportFaxError(rc);
                    // What follows the end mark is already the modem's next line, so it is put
                    // back for the response collector.
                    for (size_t k = i + 1; k < n; ++k) pending_.push_back(static_cast<char>(buf[k]));
                    return true;
                }
                if (c == DLE) {
                    int rc = StoreReceivedByte(DLE);
                    if (rc != 0) {
                        ReportFaxError(rc);
                        return false;
                    }
                }
                // DLE followed by anything else: the DLE is dropped, so is the other.
                continue;
            }
            if (c == DLE) {
                lastDataChar_ = DLE;
                continue;
            }
            int rc = StoreReceivedByte(c);
            if (rc != 0) {
                ReportFaxError(rc);
                return false;
            }
        }
        if (maxPageBytes > 0 && bytesTransferred > maxPageBytes) {
            ReportFaxError(ec::FaxSessionError);
            return false;
        }
    }
    // Started again as long as the page goes on, so it measures a pause in the data and not the
    // length of the page.
    armResponseTimer(responseTimeout);
    return false;
}

int TReceiveFaxRec::StoreReceivedByte(uint8_t b) {
    // Class 2 data are stored with the bits of each byte reversed, so that the file has one bit
    // order for all classes: 01 becomes 80 and C1 becomes 83.
    if (faxClass == fcClass2) {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
        b = r;
    }
    buffer_.push_back(static_cast<char>(b));
    // Counts bytes after the escapes are removed, because the number becomes ImageLength in the
    // page header.
    ++bytesTransferred;
    if (buffer_.size() >= 4096) return FlushReceiveBuffer();
    return 0;
}

int TReceiveFaxRec::FlushReceiveBuffer() {
    // Without an open file the data are dropped and no error is given.
    if (buffer_.empty() || fd_ < 0) {
        buffer_.clear();
        return 0;
    }
    int rc = WriteAllBytes(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    // The first write error of a page is kept until the next page starts. A later flush that
    // succeeds must not hide the gap from FinishReceivedPage.
    if (rc != 0 && pageWriteError_ == 0) pageWriteError_ = rc;
    return rc;
}

std::string TReceiveFaxRec::defaultName() const { return MakeNumberedFaxName(destinationDir, faxFileExt); }

// Chooses a name, creates the file and writes a header with no pages. On failure it returns false
// with the reason in error, which the callers pass to endCall.
bool TReceiveFaxRec::CreateReceiveFile() {
    namespace fs = std::filesystem;
    currentPage = 1;
    fileHeader_ = TApfFileHeader::Fresh();
    fileHeader_.CreatedAt = PackDosDateTime(nowFn());
    fileHeader_.StationIdent = remoteId.substr(0, 20);
    fileHeader_.PageCount = 0;
    faxFile.clear();
    QueryFaxName();
    if (faxFile.empty()) faxFile = defaultName();
    // The file goes inside the destination folder, whatever name the component gave.
    if (!destinationDir.empty()) {
        std::error_code e;
        // Compared by name: the file is then opened without following links on the way.
        fs::path dir = fs::absolute(fs::path(destinationDir), e).lexically_normal();
        // A destination such as "/in/fax/" has an empty last part; without this step it would
        // never equal the parent folder of a file in it.
        if (dir.filename().empty()) dir = dir.parent_path();
        fs::path want = fs::path(faxFile);
        if (want.is_relative()) want = fs::path(destinationDir) / want;
        fs::path parent = fs::absolute(want, e).lexically_normal().parent_path();
        // Only the last part of a name that leads elsewhere is kept: with "/in/fax", both
        // "../x.apf" and "sub/x.apf" become "/in/fax/x.apf". If no usable last part is left, the
        // default name is taken.
        if (parent != dir) want = dir / fs::path(faxFile).filename();
        if (want.filename().empty() || want.filename() == "." || want.filename() == "..") want = defaultName();
        faxFile = want.string();
    }
    int fd = -1;
    for (int tries = 0; tries < 3 && fd < 0; ++tries) {
        // O_EXCL makes the creation fail on a name already taken, even if that happened after the
        // name was chosen. Up to three names are tried; any error other than EEXIST stops at once.
        fd = openNoFollow(faxFile, O_WRONLY | O_CREAT | O_EXCL, 0660);
        if (fd < 0 && errno == EEXIST) {
            // Never replace an existing file: take the next free name in the same folder.
            std::string folder = fs::path(faxFile).parent_path().string();
            if (!folder.empty()) folder += "/";
            faxFile = MakeNumberedFaxName(folder, faxFileExt);
            continue;
        }
        if (fd < 0) break;
    }
    if (fd < 0) {
        error = IoErrorCode(errno, true);
        return false;
    }
    fd_ = fd;
    uint8_t h[kApfFileHeaderSize];
    fileHeader_.Encode(h);
    int rc = WriteAllBytes(fd_, h, sizeof h);
    if (rc != 0) {
        error = rc;
        closeFile();
        return false;
    }
    return true;
}

// Used twice for each page: at its start with bytesTransferred 0, to hold the place, and at its
// end with the real length. pageHeaderPos_ must still be that of the same page.
int TReceiveFaxRec::WritePageHeader() {
    TApfPageHeader ph;
    ph.ImageLength = static_cast<uint32_t>(bytesTransferred);
    ph.ImageFlags = static_cast<uint16_t>((fine ? apfHighResolution : 0) | (wide ? apfWideLines : 0));
    uint8_t b[kApfPageHeaderSize];
    ph.Encode(b);
    return WriteAllBytes(fd_, b, sizeof b, static_cast<off_t>(pageHeaderPos_));
}

// Completes the current page on disk: the remaining data first, then the file header with the new
// page count, then the page header. Returns 0 if no file is open, otherwise the first error.
int TReceiveFaxRec::FinishReceivedPage() {
    if (fd_ < 0) return 0;
    int rc = FlushReceiveBuffer();
    if (pageWriteError_ != 0) {
        // Part of the page never reached the file: it is cut off rather than kept with a
        // length its data do not have, and the pages before it stay whole.
        buffer_.clear();
        if (::ftruncate(fd_, static_cast<off_t>(pageHeaderPos_)) == 0) ::lseek(fd_, 0, SEEK_END);
        return pageWriteError_;
    }
    if (rc != 0) return rc;
    // Counts a page once, however often this runs for it. If the call breaks off after page 2 was
    // finished, rfAbort comes here again, finds 2 < 2 false and leaves the count alone.
    if (fileHeader_.PageCount < currentPage) ++fileHeader_.PageCount;
    fileHeader_.StationIdent = remoteId.substr(0, 20);
    fileHeader_.CreatedAt = PackDosDateTime(nowFn());
    uint8_t h[kApfFileHeaderSize];
    fileHeader_.Encode(h);
    rc = WriteAllBytes(fd_, h, sizeof h, 0);
    if (rc != 0) return rc;
    return WritePageHeader();
}

void TReceiveFaxRec::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    // The value -1 is how the other methods know that no file is open, and it makes a second call
    // do nothing.
    fd_ = -1;
}

// Tries both ways to end a call: dropping DTR, then the escape sequence with ATH. The silence
// before and after "+++" is what lets a modem tell it from data. The pauses block the caller for
// at least three seconds.
void TReceiveFaxRec::HangupReceive() {
    DropDtr();
    port_->pauseMs(1000);
    writeRaw("+++");
    port_->pauseMs(1000);
    SendModemCommand("ATH");
    port_->pauseMs(1000);
    port_->flushInput();
    // Bytes put back by collectTraining or ReadPageData belong to the ended call and must not be
    // read as answers in the next one.
    pending_.clear();
}

}  // namespace kv::fax
