// Re-arming a receiver after each call (reset the modem and start a new receive session,
// or close and reopen a line device), starting a receiver, the receiver's modem reset, and
// the administrator's monitoring switch of the Modem Status view. Every wait runs the
// loop, so each step finds its record again by modem number.
#include "server/modems/modems.h"

#include "fax/format/faxcodes.h"
#include "platform/ignored.h"
#include "server/modems/recvstatus.h"
#include "storage/modemsini.h"

#include <utility>

namespace kv::server {

namespace {
// Detaches a receive component's finish event for a scope; attaches it again at the end,
// also after an exception, unless the component is gone by then.
class FinishDetached {
public:
    explicit FinishDetached(Modems& w, int modem) : w_(w), modem_(modem) {
        if (auto* r = w_.FindReceiverByModem(modem_); r && r->ReceiveFax) {
            fax_ = r->ReceiveFax.get();
            saved_ = std::move(fax_->OnFaxFinish);
            fax_->OnFaxFinish = nullptr;
        }
    }
    ~FinishDetached() {
        auto* r = w_.FindReceiverByModem(modem_);
        if (fax_ && r && r->ReceiveFax.get() == fax_) fax_->OnFaxFinish = std::move(saved_);
    }

private:
    Modems& w_;
    int modem_;
    fax::TFxReceiveFax* fax_ = nullptr;
    fax::TFaxFinishEvent saved_;
};

// The pause before a receiver's next try after a failed one, doubled by each further
// failure in a row up to the longest: a modem that cannot start does not flood the log and
// the received table, and one that comes back is answering again within minutes.
constexpr auto kFirstRestartPause = std::chrono::seconds(5);
constexpr auto kLongestRestartPause = std::chrono::minutes(5);

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

TFaxReceiverRecord* Modems::OpenTapiPortAndWait(TFaxReceiverRecord& receiver, Duration bound, int step) {
    const int n = receiver.ModemNumber;
    if (receiver.TapiDevice) receiver.TapiDevice->openTapiPort();
    core_.WaitTicksUntil(
        [this, n] {
            auto* x = FindReceiverByModem(n);
            return !x || x->TapiFailed || x->TapiPortOpened;
        },
        bound, step);
    return FindReceiverByModem(n);
}

bool Modems::StartUpReceiver(TFaxReceiverRecord& receiver) {
    const int n = receiver.ModemNumber;
    FinishDetached detached(*this, n);
    if (!receiver.ReceiveFax || !receiver.Port()) return false;
    faxport::Port& port = *receiver.Port();
    if (receiver.UseTapi) {
        // The caller opens the line. A line device is a modem on a tty: once its line is
        // open the receive session answers on it, with the device's ring count.
        if (!receiver.TapiDevice || !receiver.TapiDevice->lineOpen()) return true;
        receiver.ReceiveFax->SetAnswerOnRing(receiver.TapiDevice->answerOnRing());
        port.flushInBuffer();
        receiver.ReceiveFax->StartReceiveSession();
        core_.LogMessage("[StartUpReceiver]Receiver on Modem " + std::to_string(n) + " Started");
        return true;
    }
    port.setAutoOpen(false);
    if (!IsPortOpen(port)) OpenModemPort(port);
    auto* r = FindReceiverByModem(n);
    if (!r || !r->ReceiveFax) return false;
    port.flushInBuffer();
    r->ReceiveFax->StartReceiveSession();
    r->MonitoringCalls = true;
    core_.LogMessage("[StartUpReceiver]Receiver on Modem " + std::to_string(n) + " Started");
    return true;
}

bool Modems::RearmReceiver(int n, bool logOn) {
    auto* r = FindReceiverByModem(n);
    if (!r || !r->Port()) return false;
    faxport::Port& port = *r->Port();
    port.setTapiMode(faxport::TapiMode::Off);
    port.setAutoOpen(false);
    ApplyReceiverPortBoost(r);
    if (logOn && r->UseLogs) SetPortLogging(&port, faxport::LogState::On);
    r->UserCancelled = false;
    return StartUpReceiver(*r);
}

TFaxReceiverRecord* Modems::RearmLineReceiver(int n, Duration bound, int step, bool startSession) {
    auto* r = FindReceiverByModem(n);
    if (!r || !r->Port()) return r;
    faxport::Port& port = *r->Port();
    port.setTapiMode(faxport::TapiMode::On);
    port.setAutoOpen(false);
    ApplyReceiverPortBoost(r);
    r->TapiFailed = r->TapiPortOpened = false;
    if (!(r = OpenTapiPortAndWait(*r, bound, step))) return nullptr;
    r->MonitoringCalls = r->TapiPortOpened;
    if (!r->MonitoringCalls) return r;
    if (r->UseLogs) SetPortLogging(r->Port(), faxport::LogState::On);
    r->UserCancelled = false;
    if (startSession) StartUpReceiver(*r);
    return FindReceiverByModem(n);
}

bool Modems::ResetModem(TFaxReceiverRecord* receiver, bool keepLogState) {
    if ((receiver && receiver->UseTapi) || core_.SessionEnding || core_.Closing) return true;
    if (!receiver) return false;
    if (!receiver->ResetModem) return true;
    const int n = receiver->ModemNumber;
    const std::string num = std::to_string(n);
    try {
        core_.LogMessage("[ResetModem] Resetting Modem " + num);
        faxport::Port* port = receiver->Port();
        if (!port) return false;
        port->setAutoOpen(false);
        port->setTapiMode(faxport::TapiMode::Off);
        if (!IsPortOpen(*port)) OpenModemPort(*port);
        port->setDtr(false);
        core_.WaitTicks(4);
        std::string cmd = trimmed(GetModemResetCommand(n));
        if (cmd.empty()) cmd = "ATZ";
        port->putString(cmd + "\r");
        core_.WaitTicks(18);
        auto* r = FindReceiverByModem(n);
        if (!r || r->Port() != port) return false;
        if (!keepLogState && r->UseLogs) {
            SetPortLogging(port, faxport::LogState::Append);
            SetPortLogging(port, faxport::LogState::On);
        }
        port->setTapiMode(faxport::TapiMode::Off);
        port->setAutoOpen(false);
        core_.LogMessage("[ResetModem] Modem " + num + " reset");
        return true;
    } catch (...) {
        return false;
    }
}

void Modems::HoldReceiverRestart(TFaxReceiverRecord& receiver, const std::string& why) {
    const int n = receiver.ModemNumber;
    receiver.RestartFailures = std::min(receiver.RestartFailures + 1, 16);
    Duration pause = kFirstRestartPause;
    for (int i = 1; i < receiver.RestartFailures && pause < kLongestRestartPause; ++i) pause *= 2;
    pause = std::min<Duration>(pause, kLongestRestartPause);
    core_.LogMessage("[WmRestartReceiver]Receiver on Modem " + std::to_string(n) + ": " + why + "; next try in " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pause).count()) + " s");
    if (!receiver.RestartTimer) receiver.RestartTimer = std::make_unique<evl::Timer>(core_.loop(), nullptr, pause, false);
    receiver.RestartTimer->setOnTimer([this, n] {
        auto* r = FindReceiverByModem(n);
        if (!r) return;
        // The modem sends a fax (a send-and-receive modem): tried again at the next tick.
        if (auto* s = FindSenderByModem(n); s && s->InUse) return;
        r->RestartTimer->setEnabled(false);
        // Monitoring started meanwhile (the administrator's switch), or the server stopping:
        // the held try is not needed.
        if (r->MonitoringCalls || r->CancellingMonitor || core_.ShutdownInProgress || core_.Closing || core_.SessionEnding) return;
        r->RestartPaused = true;
        core_.loop().post(core_.MainWindow, evl::Message(WM_RESTARTRECEIVER, n));
    });
    receiver.RestartTimer->setEnabled(false);
    receiver.RestartTimer->setInterval(pause);
    receiver.RestartTimer->setEnabled(true);
}

void Modems::WmRestartReceiver(int n) {
    const std::string num = std::to_string(n);
    auto* r = FindReceiverByModem(n);
    if (!r) return;
    if (r->RestartTimer) r->RestartTimer->setEnabled(false);
    // A modem that did not initialise is tried again after a pause; the call's row is written.
    if (!std::exchange(r->RestartPaused, false) && r->FaxErrorCode == fax::ec::FaxInitError) {
        HoldReceiverRestart(*r, "the modem did not initialise");
        return;
    }
    if (r->StatusWindow && r->StatusWindow->Visible) hooks_.ShowReceiverStatus(*r);
    if (r->UseTapi) {
        if (!r->Port()) return;
        r->Port()->setTapiMode(faxport::TapiMode::On);
        r->Port()->setAutoOpen(false);
        if (r->TapiDevice) r->TapiDevice->closeTapiPort();
        if (!ReceiverAfterWait(n, 36)) return;
        if (!(r = RearmLineReceiver(n, std::chrono::milliseconds(10000), 2))) return;
        if (!r->MonitoringCalls) {
            // A line that did not open answers nothing: tried again after a pause rather
            // than shown as monitoring.
            HoldReceiverRestart(*r, "the line device did not open");
            RefreshModemStatus();
            return;
        }
        r->MonitoringCalls = true;
        core_.LogMessage("[WmRestartReceiver]Receiver on Modem " + num + " restarted");
        RefreshModemStatus();
        return;
    }
    ResetModem(r, false);
    if (!(r = FindReceiverByModem(n)) || !r->Port()) return;
    if (faxport::Port& port = *r->Port(); IsPortOpen(port)) {
        CloseModemPort(port);
        if (!(r = FindReceiverByModem(n)) || !r->Port()) return;
        if (r->UseLogs) SetPortLogging(r->Port(), faxport::LogState::On);
    }
    try {
        RearmReceiver(n);
        RefreshModemStatus();
    } catch (const std::exception& e) {
        core_.LogMessage("[WmRestartReceiver]Start Receiver on Modem " + num + " failed with message: " + e.what());
        // A port that does not open now (a device unplugged, an emulator restarting) is
        // tried again, after a pause.
        if ((r = FindReceiverByModem(n)) && !r->MonitoringCalls) HoldReceiverRestart(*r, "the start failed");
    }
}

bool Modems::dxStatustreeEditing(int modemNumber) const {
    const auto* row = modemStatus.row(modemNumber);
    return row && row->receiver != "N/A";
}

void Modems::dxMonitorColumnToggleClick(int n, bool on) {
    static const char* const kCaller = "dxMonitorColumnToggleclick";
    core_.SetFaxTimer(kCaller, false);
    const std::string num = std::to_string(n);
    auto setReceiverCell = [this, n](const std::string& text) { modemStatus.setReceiverText(n, text); };
    auto* r = dxStatustreeEditing(n) ? FindReceiverByModem(n) : nullptr;
    if (r && on) {
        setReceiverCell("Reset modem...");
        ResetModem(r, false);
        setReceiverCell("Starting...");
        r = ReceiverAfterWait(n, 1);
        if (r && r->UseTapi && r->Port()) {
            r = RearmLineReceiver(n, std::chrono::milliseconds(5000), 2);
            if (r && r->MonitoringCalls) {
                r->CancellingMonitor = false;
                r->InUse = false;
                core_.LogMessage("[dxMonitorColumnToggleClick]Receiver on Modem " + num + " Started");
            }
        } else if (r && r->Port()) {
            try {
                RearmReceiver(n, false);  // the log keeps the state the switch-off left
                if ((r = FindReceiverByModem(n))) {
                    r->CancellingMonitor = false;
                    r->InUse = false;
                }
            } catch (const std::exception& e) {
                core_.prompter().error(std::string("Monitoring could not be started, the error was: ") + e.what());
                if ((r = FindReceiverByModem(n))) r->MonitoringCalls = false;
            }
        }
    } else if (r && !on && !r->InUse) {
        FinishDetached detached(*this, n);
        try {
            setReceiverCell("Shutting Down...");
            r->FaxFinished = false;
            r->InUse = false;
            r->CancellingMonitor = true;
            if (!r->UseTapi) {
                if (r->ReceiveFax) r->ReceiveFax->CancelSession();
                r->FaxFinished = true;
                r->MonitoringCalls = false;
                faxport::Port* port = r->Port();
                if (port) {
                    if (r->UseLogs) SetPortLogging(port, faxport::LogState::Append);
                    port->setTapiMode(faxport::TapiMode::Off);
                    port->setAutoOpen(false);
                    ResetModem(r, true);
                    if (FindReceiverByModem(n) == r) CloseModemPort(*port);
                }
            } else if (r->MonitoringCalls) {
                r->TapiFailed = false;
                r->TapiPortClosed = false;
                if (r->ReceiveFax) r->ReceiveFax->CancelSession();
                if (r->TapiDevice) r->TapiDevice->closeTapiPort();
                const auto start = core_.clock().now();
                core_.WaitTicksUntil(
                    [this, n, start] {
                        auto* x = FindReceiverByModem(n);
                        return !x || x->TapiFailed || x->TapiPortClosed ||
                               std::chrono::duration_cast<std::chrono::seconds>(core_.clock().now() - start).count() >= 6;
                    },
                    std::chrono::seconds(7), 2);
                if ((r = FindReceiverByModem(n))) r->TapiFailed = r->TapiPortClosed = r->MonitoringCalls = false;
            }
        } catch (...) {
            kv::ignoreError("switching monitoring off goes on whatever a step refused");
        }
        if ((r = FindReceiverByModem(n))) r->CancellingMonitor = false;
    }
    core_.SetFaxTimer(kCaller, SendersExist());
    RefreshModemStatus();
}

}  // namespace kv::server
