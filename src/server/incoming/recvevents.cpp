// The receive components' events on the main window: status, log, error and finish of a
// call, each keeping the receiver record and its status window up to date. They do little
// inline; the status and the end of a call are handled from messages the main window
// posts to itself, so no component event ever starts work that waits.
#include "server/incoming/incomingroad.h"

#include "delivery/rupdater.h"
#include "platform/folders.h"
#include "fax/format/faxcodes.h"
#include "server/modems/recvstatus.h"
#include "storage/funcs.h"
#include "storage/settings.h"

namespace kv::server {

namespace {
constexpr int kStatusFirst = 1, kStatusLast = 2;
}  // namespace

void IncomingRoad::FxReceiveFaxFaxStatus(int, fax::TFxCustomAbstractFax& cp, bool first, bool last) {
    auto* r = modems_.FindReceiverByFax(&cp);
    if (!r) return;
    modems_.ShowReceiverLogState(r);
    int kind = 0;
    if (first) {
        kind = kStatusFirst;
        r->InUse = true;
        r->CallTaken = true;
        r->FaxErrorCode = 0;
        if (r->StatusWindow) r->StatusWindow->StartClock();
    } else if (last) {
        kind = kStatusLast;
    }
    if (const std::string file = cp.FaxFile(); !file.empty()) r->FaxFile = file;
    modems_.AddReceivedBytes(*r);
    core_.loop().post(core_.MainWindow, evl::Message(WM_RECEIVESTATUS, r->ModemNumber, kind));
}

void IncomingRoad::WmReceiveStatus(int n, int kind) {
    auto* r = modems_.FindReceiverByModem(n);
    if (!r) return;
    if (kind == kStatusFirst) {
        modems_.RefreshModemStatus();
        if (!(r = modems_.FindReceiverByModem(n))) return;
        r->DurationBegin = core_.Now();
        // Room for the call's description, should the disk fill before it is recorded.
        delivery::TRUpdaterThread::PrepareKeptRoom(DataPath, n);
        if (r->UseLogs) modems_.SetPortLogging(r->Port(), faxport::LogState::On);
        if (r->StatusWindow && !IncomingOptions(*core_.dm().OptTable).asBool("OPTS_USESILENTMODE"))
            r->StatusWindow->FormShow();
    } else if (kind == kStatusLast) {
        ShowReceiverStatus(*r);
        r->InUse = false;
        modems_.RefreshModemStatus();
        if (!(r = modems_.FindReceiverByModem(n))) return;
        r->DurationEnd = core_.Now();
    }
    fax::TFxReceiveFax* fx = r->ReceiveFax.get();
    if (!fx) return;
    const int code = fx->GetFaxProgress();

    // The port log skips the page data and the idle wait, with a marker either side.
    if (faxport::Port* port = r->Port(); r->UseLogs && port) {
        if (code == fax::fpGetPage || code == fax::fpWaiting) {
            if (port->logging() == faxport::LogState::On) {
                port->addLogText("Logging_Paused_[state_" + fax::FaxProgressName(code) + "]...");
                modems_.SetPortLogging(port, faxport::LogState::Pause);
            }
        } else if (port->logging() == faxport::LogState::Pause) {
            modems_.SetPortLogging(port, faxport::LogState::On);
            port->addLogText("Logging_Resumed_[state_" + fax::FaxProgressName(code) + "]...");
        }
    }

    TReceiverStatus* win = r->StatusWindow.get();
    if (!win) return;
    // A report still queued when its call ended reads the progress of whatever the
    // session does now: it must not start the stall watchdog of a call that is over, whose
    // cancel would end the next session (or the next call) with a row of its own.
    const bool inCall = r->InUse;
    auto line = [win](const std::string& text) { win->StatusLine = text; };
    switch (code) {
        case fax::fpAnswer: line("Answering Call..."); break;
        case fax::fpGetPage: {
            const std::string remote = TrimStationId(fx->GetRemoteID());
            if (r->LastCSID.empty() && !remote.empty()) {
                r->LastCSID = remote;
                win->lblReceivingFrom = remote;
            }
            line("Get Page Data");
            if (inCall) {
                win->BeginPageData(true);
                win->SetBytesReceived(static_cast<int>(fx->GetBytesTransferred()));
            }
            win->SetCurrentPage(fx->GetCurrentPage());
            break;
        }
        case fax::fpGetPageResult:
            win->BeginPageResult(true);
            line("Getting Page Result...");
            break;
        case fax::fpCheckMorePages: line("Checking for more pages..."); break;
        case fax::fpGetHangup: line(""); break;
        case fax::fpGotHangup: line("Got Hang up code"); break;
        case fax::fpSessionParams: {
            line("Got Session Parameters");
            win->lblSessionResolution = fx->GetSessionResolution() ? "High" : "Normal";
            const int bps = fx->GetSessionBPS();
            win->lblConnectSpeed = std::to_string(bps);
            if (inCall) win->BeginSession(true);
            win->ConnectSpeed = bps;
            break;
        }
        case fax::fpGotRemoteID: {
            const std::string remote = TrimStationId(fx->GetRemoteID());
            win->lblReceivingFrom = remote;
            if (!remote.empty()) r->LastCSID = remote;
            line("Got Remote ID");
            break;
        }
        case fax::fpCancel: line("User Cancel"); break;
        case fax::fpFinished: line("Fax Finished"); break;
        case fax::fpC1TrainStart: line("Begin Training"); break;
        case fax::fpC1TrainDone: line("End Training"); break;
        case fax::fpC1SendCFR: line("Sending CFR Frame..."); break;
        case fax::fpC1SendMCF: line("Sending MCF Frame..."); break;
        case fax::fpC1SendFTT: line("ReTraining..."); break;
        case fax::fpC1SendCSI: line("Sending CSI Frame..."); break;
        case fax::fpC1SendDIS: line("Sending DIS Frame..."); break;
        case fax::fpC1Hangup:
            line("Hanging up modem...");
            r->HangupSeen = true;
            break;
        default: return;
    }
    win->changed.notify();
}

void IncomingRoad::FxReceiveFaxFaxLog(int modemNumber, fax::TFxCustomAbstractFax& cp, int logCode) {
    auto* r = modems_.FindReceiverByFax(&cp);
    if (modemNumber == 1) {
        // Modem 1 defers its work; the message names the modem, never the record, which a
        // re-initialisation may free before the message is handled.
        if (r) core_.loop().post(core_.MainWindow, evl::Message(WM_RECEIVELOG, logCode, r->ModemNumber));
        return;
    }
    if (r) ReceiveLogWork(*r, logCode);
}

void IncomingRoad::WmReceiveLog(int logCode, int n) {
    if (auto* r = modems_.FindReceiverByModem(n)) ReceiveLogWork(*r, logCode);
}

void IncomingRoad::ReceiveLogWork(TFaxReceiverRecord& r, int logCode) {
    if (logCode != fax::lcReceiveOk && logCode != fax::lcReceiveSkip && logCode != fax::lcReceiveFail) return;
    core_.view().SetStatusPanelText(2, logCode == fax::lcReceiveOk ? "Fax Receive Ok" : "Fax Receive Failed");
    r.InUse = false;
    ShowReceiverStatus(r);
    modems_.RefreshModemStatus();
}

void IncomingRoad::FxReceiveFaxFaxError(int, fax::TFxCustomAbstractFax& cp, int errorCode) {
    auto* r = modems_.FindReceiverByFax(&cp);
    if (!r) return;
    r->FaxFinished = true;
    r->FaxErrorCode = errorCode;
    r->InUse = false;
    ShowReceiverStatus(*r);
    modems_.RefreshModemStatus();
}

void IncomingRoad::FxReceiveFaxFaxFinish(int, fax::TFxCustomAbstractFax& cp, int errorCode) {
    auto* r = modems_.FindReceiverByFax(&cp);
    if (!r) return;
    const int n = r->ModemNumber;
    if (r->UseLogs) {
        modems_.SetPortLogging(r->Port(), faxport::LogState::Dump);
        modems_.SetPortLogging(r->Port(), faxport::LogState::Off);
    }
    r->FaxFinished = true;
    r->FaxErrorCode = errorCode;
    // The modem had initialised: a later failure to start begins its pauses afresh.
    if (errorCode != fax::ec::FaxInitError) r->RestartFailures = 0;
    // A time-out after the caller had hung up counts as success when a file was written.
    if (errorCode == fax::ec::FatalTimeout && r->HangupSeen && fileExists(r->FaxFile)) r->FaxErrorCode = 0;
    r->HangupSeen = false;
    r->InUse = false;
    // A session that never took a call (its modem would not start, or went away while
    // waiting for a ring) leaves no row: one row per call.
    const bool call = r->CallTaken;
    r->CallTaken = false;
    const bool slot = IsModemNumber(n);
    if (!core_.Closing && !r->CancellingMonitor) {
        r->MonitoringCalls = false;
        HandOffPending.set(n, call);
        if (!call && errorCode != 0)
            core_.LogMessage("[FxReceiveFaxFaxFinish] Receiver on Modem " + std::to_string(n) +
                             " ended without a call: " + FaxErrorText(errorCode));
        core_.loop().post(core_.MainWindow, evl::Message(WM_RECEIVEFINISHED, n));
        core_.loop().post(core_.MainWindow, evl::Message(WM_RESTARTRECEIVER, n));
    } else if (slot && fileExists(r->FaxFile) && !r->Rejected) {
        // Closing or monitoring being stopped: no restart, but a fax that arrived is handed
        // on now, while its receiver and updater still exist, rather than deleted with the
        // work folder.
        HandOffPending.set(n, true);
        UpdateRecvJob(n);
        if (!(r = modems_.FindReceiverByModem(n))) return;
    }
    ShowReceiverStatus(*r);
}

void IncomingRoad::ShowReceiverStatus(TFaxReceiverRecord& r) {
    if (!r.StatusWindow) return;
    auto fresh = NewReceiverStatus(core_, r);
    fresh->WatchdogAbort = r.StatusWindow->WatchdogAbort;
    r.StatusWindow = std::move(fresh);
}

}  // namespace kv::server
