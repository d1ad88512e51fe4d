// The receive status window's model: progress texts of a call, the one-second clock, and
// the stall watchdog (1 minute after the session parameters, 30 seconds into a page and
// again after each new byte count) whose cancel is told apart from the administrator's.
#include "server/modems/recvstatus.h"

#include "platform/ignored.h"
#include "server/core/records.h"

#include <cmath>
#include <cstdio>

namespace kv::server {

using namespace std::chrono_literals;

// Rounding to whole milliseconds comes before the cut to seconds, so summed kOneSecond steps show
// the expected second: 30 of them are 0.00034725 of a day, 30002 ms, shown as 00:00:30. The hours
// wrap at 24.
std::string FormatHMS(double dayFraction) {
    if (dayFraction < 0) dayFraction = 0;
    const long long ms = std::llround(dayFraction * 86400000.0);
    const long long secs = ms / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", (secs / 3600) % 24, (secs / 60) % 60, secs % 60);
    return buf;
}

std::string FormatThousands(long long n) {
    if (n == 0) return "";
    std::string digits = std::to_string(n < 0 ? -n : n), out;
    // A comma goes in where the digits from i onward are a multiple of three: 1234567 gets one at
    // i = 1 (six left) and at i = 4 (three left), giving 1,234,567.
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

TReceiverStatus::TReceiverStatus(evl::EventLoop& loop)
    : Timer1(loop, [this] { Timer1Timer(); }, 1000ms, false), Timer2(loop, [this] { Timer2Timer(); }, 1000ms, false) {
    FormCreate();
}

// The view goes first, while the timers still exist; left to member order, they would be destroyed
// before it.
TReceiverStatus::~TReceiverStatus() { View.reset(); }

// Receiver and Fax are borrowed, so the record and its component must outlive the window's use of
// them. On a 1024 by 768 screen modem 2 gets HomeLeft 764 - 20 = 744 and HomeTop 526 - 20 = 506.
// The view is made last, once caption and position are set.
std::unique_ptr<TReceiverStatus> NewReceiverStatus(ServerCore& core, TFaxReceiverRecord& receiver) {
    auto w = std::make_unique<TReceiverStatus>(core.loop());
    w->Receiver = &receiver;
    w->Fax = receiver.ReceiveFax.get();
    w->Caption = "Fax Receiver on Modem " + std::to_string(receiver.ModemNumber);
    // From the corner FormCreate placed it in, never from where an earlier window was shown.
    w->HomeLeft = w->Left - 10 * receiver.ModemNumber;
    w->HomeTop = w->Top - 10 * receiver.ModemNumber;
    if (core.receiverStatusView) w->View = core.receiverStatusView(*w);
    return w;
}

void TReceiverStatus::FormCreate() {
    Left = ScreenWidth - kWidth;
    Top = ScreenHeight - kHeight;
    ElapsedTime = 0;
    AbortRemaining = kInitialAbort;
}

void TReceiverStatus::FormShow() {
    lblFlow = Fax && Fax->SoftwareFlow() ? "Software" : "Hardware";
    Left = HomeLeft;
    Top = HomeTop;
    Visible = true;
    changed.notify();
}

void TReceiverStatus::FormClose() {
    lblReceivingFrom.clear();
    lblSessionResolution.clear();
    lblConnectSpeed.clear();
    lblBytesReceived.clear();
    lblCurrentPage.clear();
    StatusLine.clear();
    Timer1.setEnabled(false);
    Timer2.setEnabled(false);
    syncWatchdogDisplay();
    ElapsedTime = 0;
    AbortRemaining = kInitialAbort;
    Visible = false;
    changed.notify();
}

void TReceiverStatus::Timer2Timer() {
    ElapsedTime += kOneSecond;
    Label11 = "  " + FormatHMS(ElapsedTime) + "  ";
    if (WatchdogShown) {
        AbortRemaining -= kOneSecond;
        Label12 = FormatHMS(AbortRemaining);
    }
    changed.notify();
}

void TReceiverStatus::syncWatchdogDisplay() { WatchdogShown = Timer1.enabled(); }

// Acts only on a change of state: switching on a running timer leaves its interval alone, which is
// why callers switch it off first to restart it. A time of zero or less leaves it off.
void TReceiverStatus::SetAbortTimer(bool on, int minutes, int seconds) {
    try {
        if (on != Timer1.enabled()) {
            if (on) {
                Timer1.setEnabled(false);
                const long long ms = minutes * 60000LL + seconds * 1000LL;
                if (ms > 0) {
                    Timer1.setInterval(std::chrono::milliseconds(ms));
                    Timer1.setEnabled(true);
                }
                AbortRemaining = ms > 0 ? static_cast<double>(ms / 1000) * kOneSecond : 0;
                Label12 = FormatHMS(AbortRemaining);
            } else {
                Timer1.setEnabled(false);
                Label12 = "00:00:00";
                AbortRemaining = 0;
            }
        }
    } catch (...) {
        kv::ignoreError("the abort count-down's display is cosmetic");
    }
    syncWatchdogDisplay();
    changed.notify();
}

// A repeated report in the same session returns early, so it cannot push the one-minute limit
// back.
void TReceiverStatus::BeginSession(bool) {
    if (SessionStarted) return;
    CurrentPage = CurrentBytes = PreviousBytes = 0;
    SessionStarted = true;
    InPage = false;
    WatchdogAbort = false;
    SetAbortTimer(false, 0, 0);
    SetAbortTimer(true, 1, 0);
}

void TReceiverStatus::BeginPageData(bool) {
    // Cleared ahead of the early return, because from here on Timer1Timer has to judge by the byte
    // counts.
    SessionStarted = false;
    if (InPage) return;
    SetAbortTimer(false, 0, 0);
    InPage = true;
    InPageResult = false;
    SetAbortTimer(true, 0, 30);
    CurrentBytes = PreviousBytes = 0;
}

void TReceiverStatus::SetBytesReceived(int bytes) {
    if (bytes == CurrentBytes) return;
    PreviousBytes = CurrentBytes;
    CurrentBytes = bytes;
    lblBytesReceived = FormatThousands(bytes);
    SetAbortTimer(false, 0, 0);
    SetAbortTimer(true, 0, 30);
}

void TReceiverStatus::SetCurrentPage(int page) {
    if (page == CurrentPage) return;
    CurrentPage = page;
    lblCurrentPage = FormatThousands(page);
    changed.notify();
}

// Stops the watchdog while the page's result is handled. Clearing InPage lets the next
// BeginPageData arm it again.
void TReceiverStatus::BeginPageResult(bool) {
    if (InPageResult) return;
    SetAbortTimer(false, 0, 0);
    InPageResult = true;
    InPage = false;
}

// Before page data the first tick cancels. Within a page, equal counts mean no progress. After a
// change from 0 to 1024 the first tick finds them different, levels both at 1024 and lets the call
// run; a second tick 30 seconds later, with no new count, cancels it.
void TReceiverStatus::Timer1Timer() {
    if (SessionStarted || CurrentBytes == PreviousBytes) {
        Cancel(false);
        return;
    }
    PreviousBytes = CurrentBytes;
}

void TReceiverStatus::Button1Click() { Cancel(true); }

void TReceiverStatus::Cancel(bool byUser) {
    StatusLine = "Cancelling Please Wait...";
    changed.notify();
    // Both flags are set before CancelSession, so whatever that call sets off can already tell a
    // stall from the administrator's cancel.
    WatchdogAbort = !byUser;
    if (Receiver) Receiver->UserCancelled = byUser;
    Timer1.setEnabled(false);
    syncWatchdogDisplay();
    try {
        if (Fax) Fax->CancelSession();
    } catch (...) {
        kv::ignoreError("a session that cannot be cancelled has ended already");
    }
    changed.notify();
}

}  // namespace kv::server
