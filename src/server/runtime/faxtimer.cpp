// The fax timer that drives the queue scans, its one switch with the log line of every
// change, the Pause / Resume button, and Reinitialize All Modems.
#include "server/main.h"

namespace kv::server {

void TFmKVServer2Main::SetFaxTimer(const std::string& name, bool on) {
    if (!FaxSenders || !FaxTimer) return;
    if (Paused && on) return;  // a paused server keeps its timer off
    const bool was = FaxTimer->enabled();
    view_.SetStatusPanelImage(2, on ? 7 : 8);
    FaxTimer->setEnabled(on);
    if (was != on) LogMessage("[SetFaxTimer] [" + name + "]" + (on ? "[Timer On]" : "[Timer Off]"));
    if (FaxSenders->empty()) {
        LogMessage("Timer is OFF: No Fax Senders configured");
        FaxTimer->setEnabled(false);
    }
}

void TFmKVServer2Main::FaxTimerTimer() {
    loop_.post(MainWindow, evl::Message(WM_SENDAVAILABLEFAXES));
    try {
        if (dm_.JobTable && dm_.JobTable->active()) dm_.JobTable->refresh();
    } catch (...) {
    }
}

void TFmKVServer2Main::btnPauseResumeClick(bool down) {
    Paused = down;
    if (down) {
        if (FaxTimer) FaxTimer->setEnabled(false);
        view_.SetStatusPanelText(6, "Paused");
        LogMessage("[btnPauseResumeClick] Server Activity Suspended by User");
    } else {
        SetFaxTimer("btnPauseResumeClick", SendersExist());
        view_.SetStatusPanelText(6, "");
        LogMessage("[btnPauseResumeClick] Server Activity Resumed");
    }
    view_.SetStatusPanelImage(2, FaxTimer && FaxTimer->enabled() ? 7 : 8);
}

std::string TFmKVServer2Main::btnPauseResumeHint() const {
    const std::string img = "<img src=\"hintimage.bmp\">";
    return img + (Paused ? " Server Activity.<br>Status: Paused<br>Click this button to Resume Server Activity"
                         : " Server Activity.<br>Status: Active<br>Click this button to Pause Server Activity");
}

void TFmKVServer2Main::ReinitializeAllModems1Click() {
    // Handlers waiting with the loop running still use the records: tear down only once
    // no wait is in progress.
    if (ReinitPending) return;
    ReinitPending = true;
    std::weak_ptr<int> alive = LifeToken;
    loop_.atTopLevel([this, alive] {
        if (alive.expired()) return;
        ReinitPending = false;
        ReinitializeAllModems();
    });
}

void TFmKVServer2Main::ReinitializeAllModems() {
    SetFaxTimer("", false);
    PerformShutdownSequence();
    DoInitialization();
    SetFaxTimer("ReinitializeModems1Click", SendersExist());
}

}  // namespace kv::server
