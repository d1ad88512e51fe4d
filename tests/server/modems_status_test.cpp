// The receive status window's watchdog and count-down on virtual time, the per-call usage
// counters, and the Modem Status texts of the port log states.
#include "modems_fixture.h"

#include "server/modems/modemstatus.h"

using kvtest::ManualModems;
using namespace kv::server;
using namespace std::chrono_literals;

namespace {

// Each test drives the window by pumping the loop, which moves the virtual clock, so minutes of
// count-down pass at once. The members build on one another in declaration order: the loop holds
// the clock and the window holds the loop, so reordering them would break construction and
// teardown.
struct Window : ::testing::Test {
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), true};
    kv::evl::EventLoop loop{clock};
    TFaxReceiverRecord receiver;
    TReceiverStatus win{loop};
    void SetUp() override {
        win.Receiver = &receiver;
        win.StartClock();
    }
    // The watchdog and the cancel button both leave this text, so tests also check WatchdogAbort
    // and UserCancelled to tell who cancelled.
    bool cancelled() const { return win.StatusLine == "Cancelling Please Wait..."; }
};

}  // namespace

TEST_F(Window, SessionWithoutPageIsCancelledByTheWatchdogAfterOneMinute) {
    EXPECT_EQ(win.Left, TReceiverStatus::ScreenWidth - TReceiverStatus::kWidth);
    win.BeginSession(true);
    EXPECT_TRUE(win.WatchdogShown);
    EXPECT_EQ(win.Label12, "00:01:00");
    // Checks sit a second either side of the limit: at 59 s one second is left, at 61 s the
    // session is cancelled.
    loop.pumpFor(59s);
    EXPECT_EQ(win.Label12, "00:00:01");
    EXPECT_EQ(win.Label11, "  00:00:59  ");
    EXPECT_FALSE(cancelled());
    loop.pumpFor(2s);
    EXPECT_TRUE(cancelled());
    EXPECT_TRUE(win.WatchdogAbort);
    EXPECT_FALSE(receiver.UserCancelled);
    EXPECT_FALSE(win.WatchdogShown);
}

TEST_F(Window, PageWithoutBytesIsCancelledAfterThirtySeconds) {
    win.BeginSession(true);
    loop.pumpFor(10s);
    // Page data replaces what was left of the opening minute (50 s here) with a limit of 30 s, so
    // the cancel falls between 29 and 31 s from this point.
    win.BeginPageData(true);
    EXPECT_EQ(win.Label12, "00:00:30");
    loop.pumpFor(29s);
    EXPECT_FALSE(cancelled());
    loop.pumpFor(2s);
    EXPECT_TRUE(cancelled());
    EXPECT_TRUE(win.WatchdogAbort);
}

TEST_F(Window, SteadyBytesAreNeverCancelledAndStalledBytesAfterSixtySeconds) {
    win.BeginSession(true);
    win.BeginPageData(true);
    int bytes = 0;
    for (int i = 0; i < 30; ++i) {  // five minutes of steady data
        loop.pumpFor(10s);
        // Each report arrives after 10 s and puts the count-down back to 30 s, so it never runs
        // out. Thirty reports of 1000 more bytes give the 30,000 checked below.
        win.SetBytesReceived(bytes += 1000);
        EXPECT_EQ(win.Label12, "00:00:30");
    }
    EXPECT_FALSE(cancelled());
    EXPECT_EQ(win.lblBytesReceived, "30,000");
    // The first tick after the last byte only notes it; the next one cancels.
    loop.pumpFor(59s);
    EXPECT_FALSE(cancelled());
    loop.pumpFor(2s);
    EXPECT_TRUE(cancelled());
    EXPECT_TRUE(win.WatchdogAbort);
}

TEST_F(Window, PageResultStopsTheWatchdogAndUserCancelIsTheUsers) {
    win.BeginSession(true);
    win.BeginPageData(true);
    win.SetBytesReceived(500);
    win.SetCurrentPage(1);
    win.BeginPageResult(true);
    EXPECT_FALSE(win.WatchdogShown);
    EXPECT_EQ(win.Label12, "00:00:00");
    // Five minutes is longer than either watchdog limit, so a count-down still running would have
    // cancelled by now.
    loop.pumpFor(300s);
    EXPECT_FALSE(cancelled());
    EXPECT_EQ(win.lblCurrentPage, "1");
    win.Button1Click();
    EXPECT_TRUE(cancelled());
    EXPECT_TRUE(receiver.UserCancelled);
    EXPECT_FALSE(win.WatchdogAbort);
    win.FormClose();
    EXPECT_EQ(win.lblBytesReceived, "");
    EXPECT_FALSE(win.ClockRunning());
}

TEST(ReceiveWindowTexts, NumbersAndTimes) {
    // Zero is shown as an empty text, not as "0".
    EXPECT_EQ(FormatThousands(0), "");
    EXPECT_EQ(FormatThousands(999), "999");
    EXPECT_EQ(FormatThousands(1234567), "1,234,567");
    EXPECT_EQ(FormatHMS(TReceiverStatus::kInitialAbort), "00:00:30");
    // A negative time is shown as zero, without a sign.
    EXPECT_EQ(FormatHMS(-0.001), "00:00:00");
}

// Reports are running totals within a page, so only the growth is added. For b, 40, then 10 on a
// new page, then 25 adds 40 + 10 + 15 = 65; a repeated 70 adds nothing.
TEST_F(ManualModems, CallsOnTwoModemsKeepTheirOwnByteCounts) {
    auto& w = *rig.w;
    TFaxSenderRecord a, b;
    a.ModemNumber = 1;
    b.ModemNumber = 2;
    // Interleaved reports of two calls; a count below the last one starts a new page.
    w.modems().AddSentBytes(a, 100);
    w.modems().AddSentBytes(b, 40);
    w.modems().AddSentBytes(a, 300);
    w.modems().AddSentBytes(b, 10);  // page 2 of b
    w.modems().AddSentBytes(a, -1);  // no count: nothing
    w.modems().AddSentBytes(b, 25);
    EXPECT_EQ(w.modems().SentBytesByModem[1], 300);
    EXPECT_EQ(w.modems().SentBytesByModem[2], 65);
    EXPECT_EQ(a.BytesSent, 300);
    EXPECT_EQ(b.BytesSent, 65);
    TFaxReceiverRecord r;
    r.ModemNumber = 32;
    w.modems().AddReceivedBytes(r, 70);
    w.modems().AddReceivedBytes(r, 70);
    EXPECT_EQ(w.modems().ReceivedBytesByModem[32], 70);
}

// Fax events ask for rebuilds all the time; while the page is not shown they touch nothing.
TEST_F(ManualModems, StatusRowsAreLeftAloneWhileTheViewIsNotShown) {
    rig.addModem(1, mfSendOnly, 1);
    rig.addModem(2, mfReceiveOnly, 2);
    auto& view = rig.w->modems().modemStatus;
    int notices = 0;
    const int listener = view.changed.subscribe([&] { ++notices; });
    view.shown = false;
    rig.w->modems().RefreshModemStatus();
    EXPECT_TRUE(view.rows().empty());
    EXPECT_EQ(notices, 0);
    view.shown = true;
    rig.w->modems().RefreshModemStatus();
    // Stops the test here if the rows are missing, since the next line dereferences one.
    ASSERT_EQ(view.rows().size(), 2u);
    EXPECT_EQ(view.row(2)->configuredFor, "Receive Only");
    view.shown = false;
    // Hiding the page again must keep the two rows already built, not clear them, and must send no
    // notice.
    notices = 0;
    rig.w->modems().RefreshModemStatus();
    EXPECT_EQ(view.rows().size(), 2u);
    EXPECT_EQ(notices, 0);
    // The listener refers to the local counter, so it has to go before the test returns.
    view.changed.unsubscribe(listener);
}

// The two text functions differ for Clear and Pause: the first gives an empty text and "Paused",
// the second "Clear" and "Pause".
TEST(ModemStatusTexts, LogStates) {
    using kv::faxport::LogState;
    const std::pair<LogState, const char*> view[] = {{LogState::Off, "Off"},       {LogState::On, "On"},
                                                     {LogState::Dump, "Dump"},     {LogState::Append, "Append"},
                                                     {LogState::Clear, ""},        {LogState::Pause, "Paused"}};
    for (auto& [s, text] : view) EXPECT_EQ(LogStateText(s), text);
    EXPECT_EQ(LogStateWindowText(LogState::Clear), "Clear");
    EXPECT_EQ(LogStateWindowText(LogState::Pause), "Pause");
}
