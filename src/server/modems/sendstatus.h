// The send status window of one sender, as a view-model without widgets: the job, the
// page and byte counters of the running transmission, the step text, the Cancel button,
// the elapsed-time clock and the 120 s watchdog that cancels a page that stopped moving.
// The device initialisation sets caption, cascade position and component; the send road
// fills the rest. Timers run on the event loop's clock once a loop is given.
#pragma once

#include "fax/protocol/faxcomponents.h"
#include "platform/evl.h"
#include "server/core/context.h"
#include "server/core/logs.h"

#include <chrono>
#include <memory>
#include <string>

namespace kv::server {

class TSenderStatus {
public:
    static constexpr int kDesignedLeft = 200;
    static constexpr int kDesignedTop = 150;
    static constexpr std::chrono::milliseconds kWatchdogInterval{120000};
    static constexpr const char* kSendingPageData = "Sending Page Data...";
    static constexpr const char* kZeroElapsed = "  00:00:00  ";

    TSenderStatus();
    ~TSenderStatus();
    TSenderStatus(const TSenderStatus&) = delete;
    TSenderStatus& operator=(const TSenderStatus&) = delete;

    std::string Caption = "Send Fax Status";
    int HomeLeft = kDesignedLeft, HomeTop = kDesignedTop;
    bool CancelEnabled = true;
    fax::TFxSendFax* Fax = nullptr;
    std::string LogStateText;  // "Log State: On" ...

    // Labels, by the window's captions: "Job #:", "Job Priority:", "Submitted By:" ...
    std::string lbljobnumber, lblPriority, lblSubmittedBy, lblSendto, lblPhone;
    std::string lblCurrentPage, lblTotalPages, lblPageLength, lblBytesSent;
    std::string lblResolution, lblspeed, lblPagesAcked, lblFlow;
    std::string Elapsed = kZeroElapsed;  // Label19
    std::string StatusText;              // the status bar's one panel
    std::string EchoedStatus;            // the last status line given to the status echo
    int Progress = 0;                    // Gauge1, 0 to 100 over the current page
    bool Showing = false;
    bool WatchdogAbort = false;  // the session was cancelled by the watchdog
    int LastProgress = 0;

    // Gives the window its timers (the watchdog and the elapsed-time clock).
    void AttachLoop(evl::EventLoop& loop);
    void Show();  // FormShow
    void Hide();  // FormClose
    void SetStatus(const std::string& text);
    void SetSendProgress(int position);
    void StartWatchdog() { SetWatchdog(true); }
    void SetWatchdog(bool on);
    bool WatchdogRunning() const;
    void StartElapsedClock();
    bool ElapsedClockRunning() const;
    void btnCancelClick();
    void Timer1Timer();  // the watchdog fired
    void Timer2Timer();  // one second more

    Notifier changed;
    // The program's widget for this window; none without a display.
    std::unique_ptr<StatusView> View;

private:
    void notify() { changed.notify(); }
    std::unique_ptr<evl::Timer> watchdog_, clock_;
    int elapsedSeconds_ = 0;
};

// A fresh, hidden window for the sender on `modemNumber`: Cancel off, placed 20 pixels
// further right and down per modem number, its timers on the core's loop, and the
// program's widget when there is one.
std::unique_ptr<TSenderStatus> NewSenderStatus(ServerCore& core, int modemNumber, fax::TFxSendFax* fax);

}  // namespace kv::server
