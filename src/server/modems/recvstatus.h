// The receive status window of one receiver as a view-model: the texts it shows of the
// call being received, its running clock, and the stall watchdog that cancels a call which
// stops making progress, with its count-down. Timers run on the event loop's clock, so
// tests drive it in virtual time. A widget in src/ui only shows it.
#pragma once

#include "fax/protocol/faxcomponents.h"
#include "platform/evl.h"
#include "server/core/context.h"
#include "server/core/logs.h"

#include <memory>
#include <string>

namespace kv::server {

struct TFaxReceiverRecord;

class TReceiverStatus {
public:
    static constexpr int kWidth = 260, kHeight = 242;
    static constexpr double kOneSecond = 0.000011575;      // of a day
    static constexpr double kInitialAbort = 0.00034725;    // about 30 s
    // The screen the window is placed on (the desktop window sets it).
    static inline int ScreenWidth = 1024, ScreenHeight = 768;

    explicit TReceiverStatus(evl::EventLoop& loop);  // runs FormCreate
    ~TReceiverStatus();
    TReceiverStatus(const TReceiverStatus&) = delete;
    TReceiverStatus& operator=(const TReceiverStatus&) = delete;

    TFaxReceiverRecord* Receiver = nullptr;
    fax::TFxReceiveFax* Fax = nullptr;
    std::string Caption = "Receive Fax Status";
    int Left = 0, Top = 0, HomeLeft = 0, HomeTop = 0;
    bool Visible = false;

    double ElapsedTime = 0, AbortRemaining = kInitialAbort;
    int CurrentPage = 0, CurrentBytes = 0, PreviousBytes = 0, ConnectSpeed = 0;
    bool SessionStarted = false, InPage = false, InPageResult = false, WatchdogAbort = false;

    // What the window shows.
    std::string lblReceivingFrom, lblSessionResolution, lblConnectSpeed, lblBytesReceived, lblCurrentPage,
        lblFlow;
    std::string Label11 = "00:00:00";     // the clock
    std::string lblLogState = "Log State:";
    std::string Label12 = "  00:00:00 ";  // the count-down
    bool WatchdogShown = false;           // Image1, Label10 ("Abort Timer:") and Label12
    std::string StatusLine;

    void FormCreate();
    void FormShow();  // Visible, at the home position
    void FormClose();
    void Button1Click();  // the administrator's Cancel
    void Timer1Timer();   // the watchdog's tick
    void Timer2Timer();   // the clock's tick
    bool WatchdogRunning() const { return Timer1.enabled(); }
    bool ClockRunning() const { return Timer2.enabled(); }
    void StartClock() { Timer2.setEnabled(true); }

    void BeginSession(bool on);
    void BeginPageData(bool on);
    void BeginPageResult(bool on);
    void SetBytesReceived(int bytes);
    void SetCurrentPage(int page);
    void SetAbortTimer(bool on, int minutes, int seconds);

    Notifier changed;
    // The program's widget for this window; none without a display.
    std::unique_ptr<StatusView> View;

private:
    void Cancel(bool byUser);
    void syncWatchdogDisplay();

    evl::Timer Timer1;  // the watchdog
    evl::Timer Timer2;  // the clock, 1000 ms
};

// A fresh, hidden window for `receiver`: placed 10 pixels up and left of the screen's
// bottom right corner per modem number, and the program's widget when there is one.
std::unique_ptr<TReceiverStatus> NewReceiverStatus(ServerCore& core, TFaxReceiverRecord& receiver);

// "hh:nn:ss" of a date-time's time of day; a negative value shows as zero.
std::string FormatHMS(double dayFraction);
// "#,###,###,###": thousands separated, 0 as the empty text.
std::string FormatThousands(long long n);

}  // namespace kv::server
