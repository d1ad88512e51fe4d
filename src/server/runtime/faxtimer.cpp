// The fax timer that drives the queue scans, its one switch with the log line of every
// change, the Pause / Resume button, and Reinitialize All Modems.
#include "server/runtime/runtime.h"

#include "platform/ignored.h"

namespace kv::server {

// Each timer tick posts WM_SENDAVAILABLEFAXES to the main window, whose procedure hands it to the
// outgoing road, so the tick itself sends nothing. SetFaxTimerInterval makes the timer; until
// then, or without a sender list, SetFaxTimer does nothing. Paused outranks a request to turn on,
// and an empty sender list leaves the timer off whatever was asked. Reinitialising turns the timer
// off before the teardown and back on only when senders exist and the server is not paused.
void Runtime::SetFaxTimer(const std::string& name, bool on) {
    if (!modems_.FaxSenders || !FaxTimer) return;
    if (Paused && on) return;  // a paused server keeps its timer off
    const bool was = FaxTimer->enabled();
    core_.view().SetStatusPanelImage(2, on ? 7 : 8);
    FaxTimer->setEnabled(on);
    if (was != on) core_.LogMessage("[SetFaxTimer] [" + name + "]" + (on ? "[Timer On]" : "[Timer Off]"));
    if (modems_.FaxSenders->empty()) {
        core_.LogMessage("Timer is OFF: No Fax Senders configured");
        FaxTimer->setEnabled(false);
    }
}

void Runtime::FaxTimerTimer() {
    core_.loop().post(core_.MainWindow, evl::Message(WM_SENDAVAILABLEFAXES));
    try {
        if (core_.dm().JobTable && core_.dm().JobTable->active()) core_.dm().JobTable->refresh();
    } catch (...) {
        kv::ignoreError("the jobs grid refresh is cosmetic");
    }
}

void Runtime::btnPauseResumeClick(bool down) {
    // Set before the switch below, because SetFaxTimer refuses to turn on while Paused holds and a
    // resume would leave the timer off.
    Paused = down;
    if (down) {
        if (FaxTimer) FaxTimer->setEnabled(false);
        core_.view().SetStatusPanelText(6, "Paused");
        core_.LogMessage("[btnPauseResumeClick] Server Activity Suspended by User");
    } else {
        core_.SetFaxTimer("btnPauseResumeClick", modems_.SendersExist());
        core_.view().SetStatusPanelText(6, "");
        core_.LogMessage("[btnPauseResumeClick] Server Activity Resumed");
    }
    // Read from the timer itself, so resuming without senders shows image 8 rather than 7.
    core_.view().SetStatusPanelImage(2, FaxTimer && FaxTimer->enabled() ? 7 : 8);
}

std::string Runtime::btnPauseResumeHint() const {
    const std::string img = "<img src=\"hintimage.bmp\">";
    return img + (Paused ? " Server Activity.<br>Status: Paused<br>Click this button to Resume Server Activity"
                         : " Server Activity.<br>Status: Active<br>Click this button to Pause Server Activity");
}

void Runtime::ReinitializeAllModems1Click() {
    // Handlers waiting with the loop running still use the records: tear down only once
    // no wait is in progress.
    if (ReinitPending) return;
    ReinitPending = true;
    // If the token has expired by the time the loop reaches its top level, the callback returns
    // before it touches a member.
    std::weak_ptr<int> alive = core_.LifeToken;
    core_.loop().atTopLevel([this, alive] {
        if (alive.expired()) return;
        // Cleared before the work, so a click arriving during it can queue another round.
        ReinitPending = false;
        ReinitializeAllModems();
    });
}

void Runtime::ReinitializeAllModems() {
    core_.SetFaxTimer("", false);
    PerformShutdownSequence();
    modems_.DoInitialization();
    core_.SetFaxTimer("ReinitializeModems1Click", modems_.SendersExist());
}


void Runtime::SetFaxTimerInterval(int seconds) {
    if (!FaxTimer)
        FaxTimer = std::make_unique<evl::Timer>(core_.loop(), [this] { FaxTimerTimer(); }, std::chrono::seconds(1), false);
    if (seconds < 1) {
        core_.LogMessage("[SetFaxTimerInterval] Checking for outgoing faxes every " + std::to_string(seconds) +
                         " seconds is not possible, every " + std::to_string(kDefaultFaxTimerSeconds) +
                         " seconds is used");
        seconds = kDefaultFaxTimerSeconds;
    }
    // Widened before multiplying: 2147484 seconds times 1000 no longer fits a 32-bit int. A stored
    // 0 arrives here as 30 and gives 30000 ms.
    FaxTimer->setInterval(std::chrono::milliseconds(int64_t{seconds} * 1000));
}
}  // namespace kv::server
