// The events of a running transmission: each status report updates the sender's status
// window and keeps page data out of the port log; the finish settles the result code
// (every page confirmed, the watchdog's cancel told from the user's) and posts the
// finish message so that the completion runs outside the component's event.
#include "server/outgoing/outgoingroad.h"

#include "delivery/sendjournal.h"
#include "fax/format/faxcodes.h"
#include "platform/crashpoint.h"
#include "platform/ignored.h"
#include "server/modems/recvstatus.h"
#include "server/modems/sendstatus.h"
#include "storage/settings.h"


namespace kv::server {

namespace {

// Thousands separated; unlike the receive window, the send window shows 0 as "0".
std::string grouped(long v) { return v == 0 ? std::string("0") : FormatThousands(v); }

// The status a report leaves in the send window, with the detail that goes with it; empty
// for a report that sets no status.
std::string statusLine(int code, const TSenderStatus& w) {
    switch (code) {
        case fax::fpDialing: return w.StatusText + " " + w.lblPhone;
        case fax::fpSessionParams: return w.StatusText + ": " + w.lblspeed + " bps, " + w.lblResolution + " resolution";
        case fax::fpSendPage: return w.StatusText + " page " + w.lblCurrentPage + " of " + w.lblTotalPages;
        case fax::fpInitModem:
        case fax::fpPageOk:
        case fax::fpBusyWait:
        case fax::fpSendPageStatus:
        case fax::fpPageError:
        case fax::fpConnecting: return w.StatusText;
        default: return "";
    }
}

}  // namespace

void OutgoingRoad::JournalSendOutcome(TFaxSenderRecord& sender, bool allConfirmed) {
    if (sender.JobIndex <= 0 || DataPath.empty()) return;
    TSUpdaterRecord rec = SendOutcomeRecord(sender);
    if (allConfirmed) {
        rec.resultCode = 0;
        rec.bytesSent = std::max(rec.bytesSent, 1);
    }
    if (!delivery::WriteSendOutcome(delivery::SendOutcomePath(DataPath, sender.ModemNumber, sender.JobIndex), rec))
        core_.LogMessage("[FxSendFaxFaxFinish] Modem " + std::to_string(sender.ModemNumber) + ": the outcome of job " +
                   std::to_string(sender.JobIndex) + " could not be journalled");
}

void OutgoingRoad::PostSendFinished(TFaxSenderRecord* sender) {
    const int n = sender->ModemNumber;
    core_.loop().post(core_.MainWindow, evl::Message(WM_SENDFINISHED, sender->JobIndex, 0,
                                                     std::make_unique<SendFinished>(n, SendAttemptSerial[n])));
}

void OutgoingRoad::ShowSenderStatus(TFaxSenderRecord* sender) {
    if (!sender || !sender->StatusWindow) return;
    try {
        auto fresh = NewSenderStatus(core_, sender->ModemNumber, sender->SendFax.get());
        sender->StatusWindow->Hide();
        sender->StatusWindow = std::move(fresh);
    } catch (...) {
        kv::ignoreError("the send status window is cosmetic");
    }
}

void OutgoingRoad::UpdatePortTraceForStatus(TFaxSenderRecord* sender, int code) {
    if (!sender->UseLogs || !sender->SendFax) return;
    faxport::Port* port = sender->SendFax->ComPort();
    if (!port) return;
    if (code == fax::fpSendPage) {
        if (port->logging() == faxport::LogState::On) {
            port->addLogText("**LOGGING_PAUSED_fpSendPage**");
            port->setLogging(faxport::LogState::Pause);
        }
    } else if (port->logging() == faxport::LogState::Off || port->logging() == faxport::LogState::Pause) {
        modems_.SetPortLogging(port, faxport::LogState::On);
        port->addLogText("**LOGGING_RESUMED_" + fax::FaxProgressName(code) + "**");
    }
}

void OutgoingRoad::ArmSendWatchdog(TFaxSenderRecord* sender) {
    if (sender->StatusWindow && sender->StatusWindow->StatusText != TSenderStatus::kSendingPageData)
        sender->StatusWindow->StartWatchdog();
}

void OutgoingRoad::StopSendPortLog(TFaxSenderRecord* sender) {
    if (sender->UseLogs && sender->SendFax && sender->SendFax->ComPort())
        modems_.SetPortLogging(sender->SendFax->ComPort(), faxport::LogState::Dump);
}

void OutgoingRoad::FxSendFaxFaxStatus(int, fax::TFxCustomAbstractFax& cp, bool first, bool) {
    const int code = cp.GetFaxProgress();
    TFaxSenderRecord* s = modems_.FindSenderByFax(&cp);
    if (!s) return;
    modems_.ShowSenderLogState(s);
    TSenderStatus* w = s->StatusWindow.get();
    if (w) w->AttachLoop(core_.loop());
    if (first) {
        s->PagesAcked = 0;
        if (w) {
            w->lblPagesAcked = "0";
            w->StartElapsedClock();
        }
    }
    UpdatePortTraceForStatus(s, code);
    auto status = [w](const std::string& text) {
        if (w) w->SetStatus(text);
    };
    auto& fx = *s->SendFax;
    switch (code) {
        case fax::fpInitModem:
            status("Initializing Modem...");
            // The attempt begins with the session's first report. The engine reports this
            // step again before each redial and once more as it gives up on a busy number,
            // which would leave the attempt lasting no time at all.
            if (first) s->DurationBegin = TimeOfDayNow();
            break;
        case fax::fpDialing: {
            const int n = s->ModemNumber;
            if (w) {
                w->CancelEnabled = true;
                w->lblSubmittedBy = s->Submitter;
                w->lbljobnumber = std::to_string(s->JobIndex);
            }
            status("Dialing...");
            // The session runs on while this report is handled: its prefix is written only
            // when it changed (the preparation has set it already).
            if (const std::string prefix = GetModemDialPrefix(n); prefix != fx.Session().DialPrefix)
                fx.SetDialPrefix(prefix);
            if (w) {
                w->lblPhone = fx.PhoneNumber;
                w->lblSendto = fx.Session().headerRecipient;
                w->changed.notify();
            }
            modems_.RefreshModemStatus();
            break;
        }
        case fax::fpBusyWait: status("Busy Wait..."); break;
        case fax::fpSendPage: {
            CrashPoint("send-page");
            ArmSendWatchdog(s);
            status(TSenderStatus::kSendingPageData);
            const int extra = fx.CoverFile.empty() ? 0 : 1;
            const long length = fx.GetPageLength(), sent = fx.GetBytesTransferred();
            if (w) {
                w->lblCurrentPage = std::to_string(fx.GetCurrentPage() + extra);
                w->lblTotalPages = std::to_string(fx.GetTotalPages() + extra);
                w->lblPageLength = grouped(length);
                w->lblBytesSent = grouped(sent);
            }
            modems_.AddSentBytes(*s);
            if (w && length > 0) w->SetSendProgress(static_cast<int>(sent * 100 / length));
            if (w) w->changed.notify();
            break;
        }
        case fax::fpSendPageStatus: status("Sending Page Status..."); break;
        case fax::fpPageError: status("Page Error"); break;
        case fax::fpPageOk:
            status("Page Ok");
            // The engine counts each confirmed page once; a report repeated by its status
            // timer, or one lost behind the next step, does not change the count.
            s->PagesAcked = std::max(s->PagesAcked, fx.PagesConfirmed());
            if (w) {
                w->lblPagesAcked = std::to_string(s->PagesAcked);
                w->changed.notify();
            }
            if (const int expected = std::max(SendPagesExpected[s->ModemNumber], s->PagesInFile);
                expected > 0 && s->PagesAcked == expected) {
                // The far end holds the whole fax now: should the server stop before the
                // call ends, the next start records it instead of sending it again.
                s->DurationEnd = TimeOfDayNow();
                JournalSendOutcome(*s, true);
                CrashPoint("far-end-stored");
            }
            break;
        case fax::fpConnecting: status("Connection..."); break;
        case fax::fpSessionParams:
            status("Got Session Parameters");
            if (w) {
                w->lblResolution = fx.GetSessionResolution() ? "High" : "Normal";
                w->lblspeed = std::to_string(fx.GetSessionBPS());
                w->changed.notify();
            }
            break;
        default: break;
    }
    // Once per new status: a page's data is one status, whatever its blocks report.
    if (w && core_.senderStatusEcho) {
        if (first) w->EchoedStatus.clear();
        const std::string line = statusLine(code, *w);
        const std::string key = code == fax::fpSendPage ? w->StatusText : line;
        if (!line.empty() && key != w->EchoedStatus) {
            w->EchoedStatus = key;
            core_.senderStatusEcho(w->Caption + ": " + line);
        }
    }
}

void OutgoingRoad::FxSendFaxFaxFinish(int, fax::TFxCustomAbstractFax& cp, int e) {
    TFaxSenderRecord* s = modems_.FindSenderByFax(&cp);
    if (!s) return;
    const int n = s->ModemNumber;
    s->FaxFinished = true;
    StopSendPortLog(s);
    bool ignoreEom = false;
    try {
        ignoreEom = IncomingOptions(*core_.dm().OptTable).asBool("OPTS_IGNOREEOM");
    } catch (...) {
        kv::ignoreError("without the option the end-of-message check stays on");
    }
    // Pages the receiver confirmed, as the engine counted them for the modem's class, and
    // the pages it must have confirmed: the cover counts as well as the document.
    if (s->SendFax) s->PagesAcked = std::max(s->PagesAcked, s->SendFax->PagesConfirmed());
    const int expected = std::max(SendPagesExpected[n], s->PagesInFile);
    if (e != 0 && ignoreEom && s->PagesAcked >= 1 && s->PagesAcked >= expected)
        s->FaxErrorCode = 0;
    else
        s->FaxErrorCode = e;
    if (s->FaxErrorCode == 0 && s->PagesAcked < expected) {
        core_.LogMessage("[FxSendFaxFaxFinish] Modem " + std::to_string(n) + ": " + std::to_string(s->PagesAcked) + " of " +
                   std::to_string(expected) + " pages confirmed; the send is not a success");
        s->FaxErrorCode = fax::ec::FaxPageError;
    }
    if (s->StatusWindow) {
        if (s->StatusWindow->WatchdogAbort && e == fax::ec::CancelRequested) s->FaxErrorCode = fax::ec::FatalTimeout;
        s->StatusWindow->StatusText.clear();
        s->StatusWindow->Progress = 0;
        s->StatusWindow->LastProgress = 0;
    }
    ShowSenderStatus(s);
    s->DurationEnd = TimeOfDayNow();
    JournalSendOutcome(*s);
    if (s->UseTapi && s->TapiDevice) {
        try {
            s->TapiDevice->closeTapiPort();
            core_.WaitTicks(18);
        } catch (...) {
            kv::ignoreError("a line that does not close is closed again by the next call's start");
        }
        if (!(s = modems_.FindSenderByModem(n))) return;
    }
    PostSendFinished(s);
}

fax::TFaxFinishEvent OutgoingRoad::GetSendFinishHandler(int n) {
    if (!IsModemNumber(n)) return {};
    return [this, n](fax::TFxCustomAbstractFax& cp, int code) { FxSendFaxFaxFinish(n, cp, code); };
}

}  // namespace kv::server
