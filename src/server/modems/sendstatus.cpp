// The send status window's behaviour: its labels cleared on close, the progress bar that
// restarts the watchdog on every change, the watchdog that cancels a stalled page, and
// the elapsed-time clock.
#include "server/modems/sendstatus.h"

#include "platform/ignored.h"

#include <cstdio>

namespace kv::server {

TSenderStatus::TSenderStatus() = default;
TSenderStatus::~TSenderStatus() { View.reset(); }

// Until this has run both timers are null, and the methods that use them do nothing. A second call
// returns early and keeps the existing timers. Both start disabled.
void TSenderStatus::AttachLoop(evl::EventLoop& loop) {
    if (watchdog_) return;
    watchdog_ = std::make_unique<evl::Timer>(loop, [this] { Timer1Timer(); }, kWatchdogInterval, false);
    clock_ = std::make_unique<evl::Timer>(loop, [this] { Timer2Timer(); }, std::chrono::seconds(1), false);
}

void TSenderStatus::Show() {
    lblFlow = Fax && Fax->SoftwareFlow() ? "Software" : "Hardware";
    Showing = true;
    notify();
}

void TSenderStatus::Hide() {
    SetWatchdog(false);
    for (auto* l : {&lblSendto, &lblPhone, &lblCurrentPage, &lblTotalPages, &lblPageLength, &lblBytesSent,
                    &lblResolution, &lblspeed, &lbljobnumber, &lblSubmittedBy, &StatusText, &lblPagesAcked})
        l->clear();
    CancelEnabled = false;
    elapsedSeconds_ = 0;
    Elapsed = kZeroElapsed;
    if (clock_) clock_->setEnabled(false);
    Showing = false;
    notify();
}

void TSenderStatus::SetStatus(const std::string& text) {
    StatusText = text;
    notify();
}

// A repeated position returns early, so a stalled page that keeps reporting the same value cannot
// hold the watchdog off. A move in either direction counts as progress.
void TSenderStatus::SetSendProgress(int position) {
    if (position == LastProgress) return;
    Progress = position;
    LastProgress = position;
    // Progress moved: the watchdog starts counting again.
    SetWatchdog(false);
    SetWatchdog(true);
    notify();
}

void TSenderStatus::SetWatchdog(bool on) {
    if (watchdog_) watchdog_->setEnabled(on);
}

bool TSenderStatus::WatchdogRunning() const { return watchdog_ && watchdog_->enabled(); }

void TSenderStatus::StartElapsedClock() {
    if (clock_) clock_->setEnabled(true);
}

bool TSenderStatus::ElapsedClockRunning() const { return clock_ && clock_->enabled(); }

// Shared by the button and the watchdog. It leaves WatchdogAbort alone, so only Timer1Timer marks
// a cancel as a stall.
void TSenderStatus::btnCancelClick() {
    try {
        if (Fax) Fax->CancelSession();
    } catch (...) {
        kv::ignoreError("a session that cannot be cancelled has ended already");
    }
}

// The flag is set before the cancel so that code run by CancelSession can read it, and the timer
// is stopped so that one stall cancels once. No progress check is needed, since each new position
// restarts the interval.
void TSenderStatus::Timer1Timer() {
    WatchdogAbort = true;
    SetWatchdog(false);
    btnCancelClick();
}

void TSenderStatus::Timer2Timer() {
    ++elapsedSeconds_;
    char buf[16];
    // 3661 seconds give 01:01:01. The hours wrap at 100, which keeps the text at eight characters.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", (elapsedSeconds_ / 3600) % 100, elapsedSeconds_ / 60 % 60,
                  elapsedSeconds_ % 60);
    Elapsed = buf;
    notify();
}

// The fax component is borrowed, not owned. Windows step down and right by modem number, 40 pixels
// each way for modem 2. The timers are attached before the view is made, so the view gets a
// complete window.
std::unique_ptr<TSenderStatus> NewSenderStatus(ServerCore& core, int modemNumber, fax::TFxSendFax* fax) {
    auto w = std::make_unique<TSenderStatus>();
    w->Fax = fax;
    w->CancelEnabled = false;
    w->HomeLeft = TSenderStatus::kDesignedLeft + 20 * modemNumber;
    w->HomeTop = TSenderStatus::kDesignedTop + 20 * modemNumber;
    w->Caption = "Fax Sender on Modem " + std::to_string(modemNumber);
    w->AttachLoop(core.loop());
    if (core.senderStatusView) w->View = core.senderStatusView(*w);
    return w;
}

}  // namespace kv::server
