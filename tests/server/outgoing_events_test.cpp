// Send events and completion: the result rules of the finish event, the status window's
// watchdog on virtual time, a result that reaches only the sender and attempt that made
// it, and an updater that is gone when a result is handed over.
#include "outgoing_fixture.h"

#include "fax/format/faxcodes.h"
#include "server/modems/sendstatus.h"

namespace kvtest {
namespace {

namespace ec = kv::fax::ec;

struct OutgoingEvents : ManualOutgoing {
    void SetUp() override {
        kv::faxport::setComPortResolver([](int) { return std::string("/nonexistent/kv-tty"); });
        rig.addModem(1, kv::server::mfSendOnly, 91);
        rig.addModem(2, kv::server::mfSendOnly, 92);
    }
    void start() { rig.w->modems().DoInitialization(); }
    // Puts modem n into an attempt at job j, as the preparation leaves it.
    void attempt(int n, int j, int expectedPages) {
        auto& s = rig.sender(n);
        s.InUse = true;
        s.JobIndex = j;
        s.FaxFinished = false;
        ++rig.w->outgoing().SendAttemptSerial[n];
        rig.w->outgoing().SendPagesExpected[n] = expectedPages;
        s.PagesInFile = expectedPages;
        s.StatusWindow->AttachLoop(rig.loop);
    }
    std::vector<kv::server::TSUpdaterRecord> settled(int modem, size_t count) {
        settle([&] { return rig.fakes.sent.of(modem).size() >= count; });
        return rig.fakes.sent.of(modem);
    }
};

TEST_F(OutgoingEvents, FinishSettlesTheResultCode) {
    start();
    struct Case {
        int engineCode;
        int acked, confirmed, expected;  // pages reported confirmed, and counted so by the engine
        bool ignoreEom, watchdog;
        int want;
    } cases[] = {
        {0, 3, 3, 3, false, false, 0},
        {0, 2, 2, 3, false, false, ec::FaxPageError},  // the last page was not confirmed
        {0, 0, 0, 1, false, false, ec::FaxPageError},
        {0, 2, 3, 3, false, false, 0},  // the last confirmation's report did not arrive
        {ec::CancelRequested, 0, 0, 2, false, false, ec::CancelRequested},  // the user's cancel
        {ec::CancelRequested, 1, 1, 2, false, true, ec::FatalTimeout},      // the watchdog's cancel
        {ec::FaxNoCarrier, 3, 3, 3, true, false, 0},                         // end of call failed after all pages
        {ec::FaxNoCarrier, 3, 3, 3, false, false, ec::FaxNoCarrier},
        {ec::FaxNoCarrier, 2, 2, 3, true, false, ec::FaxNoCarrier},
    };
    int job = 100;
    for (auto& c : cases) {
        rig.setOption("OPTS_IGNOREEOM", c.ignoreEom);
        attempt(1, ++job, c.expected);
        auto& s = rig.sender(1);
        s.PagesAcked = c.acked;
        s.SendFax->Session().pagesConfirmed = c.confirmed;
        s.StatusWindow->WatchdogAbort = c.watchdog;
        rig.w->outgoing().FxSendFaxFaxFinish(1, *s.SendFax, c.engineCode);
        EXPECT_EQ(rig.sender(1).FaxErrorCode, c.want) << "engine " << c.engineCode << " acked " << c.acked;
        // The window is replaced by a fresh one: no watchdog mark survives into the next call.
        EXPECT_FALSE(rig.sender(1).StatusWindow->WatchdogAbort);
        rig.loop.processPending();
        EXPECT_FALSE(rig.sender(1).InUse);
    }
    ASSERT_EQ(settled(1, std::size(cases)).size(), std::size(cases));
    EXPECT_EQ(rig.fakes.sent.of(1)[1].resultCode, ec::FaxPageError);
}

// A busy number given up: the engine reports modem initialisation once more before it
// finishes. The attempt still lasts from its first report to its finish.
TEST_F(OutgoingEvents, AttemptLastsFromTheSessionsFirstReport) {
    start();
    attempt(1, 7, 1);
    auto& s = rig.sender(1);
    const kv::TDateTime begin = kv::encodeDateTime({2026, 12, 16, 10, 0, 0});
    kv::TDateTime now = begin;
    rig.folders.state.wallClock([&now] { return now; });
    auto report = [&](int code, bool first, double atSeconds) {
        now = begin + atSeconds / 86400;
        s.SendFax->Session().progress = code;
        rig.w->outgoing().FxSendFaxFaxStatus(1, *s.SendFax, first, false);
    };
    report(kv::fax::fpInitModem, true, 0);
    report(kv::fax::fpDialing, false, 2);
    report(kv::fax::fpInitModem, false, 40);
    now = begin + 41.0 / 86400;
    rig.w->outgoing().FxSendFaxFaxFinish(1, *s.SendFax, ec::FaxBusy);
    rig.folders.state.wallClock({});
    const auto sent = settled(1, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].resultCode, ec::FaxBusy);
    EXPECT_NEAR(sent[0].totalDuration * 86400, 41, 0.5);
}

TEST_F(OutgoingEvents, WatchdogCancelsAfter120SecondsWithoutProgress) {
    kv::server::TSenderStatus w;
    w.AttachLoop(rig.loop);
    w.StartWatchdog();
    rig.loop.pumpFor(std::chrono::seconds(100));
    w.SetSendProgress(25);  // progress restarts the count
    rig.loop.pumpFor(std::chrono::seconds(100));
    EXPECT_FALSE(w.WatchdogAbort);
    w.SetSendProgress(25);  // no change: no restart
    rig.loop.pumpFor(std::chrono::seconds(21));
    EXPECT_TRUE(w.WatchdogAbort);
    EXPECT_FALSE(w.WatchdogRunning());
    EXPECT_EQ(w.Progress, 25);
}

TEST_F(OutgoingEvents, StatusReportsFillTheWindow) {
    start();
    attempt(1, 5, 2);
    auto& s = rig.sender(1);
    auto& session = s.SendFax->Session();
    session.progress = kv::fax::fpPageOk;
    session.pagesConfirmed = 1;
    rig.w->outgoing().FxSendFaxFaxStatus(1, *s.SendFax, true, false);
    session.pagesConfirmed = 2;
    rig.w->outgoing().FxSendFaxFaxStatus(1, *s.SendFax, false, false);
    // The engine's status timer repeats the last report: the same page does not count twice.
    rig.w->outgoing().FxSendFaxFaxStatus(1, *s.SendFax, false, false);
    EXPECT_EQ(s.PagesAcked, 2);
    EXPECT_EQ(s.StatusWindow->lblPagesAcked, "2");
    EXPECT_EQ(s.StatusWindow->StatusText, "Page Ok");
    EXPECT_TRUE(s.StatusWindow->ElapsedClockRunning());
    session.progress = kv::fax::fpDialing;
    s.SendFax->PhoneNumber = "5551000";
    rig.w->outgoing().FxSendFaxFaxStatus(1, *s.SendFax, false, false);
    EXPECT_TRUE(s.StatusWindow->CancelEnabled);
    EXPECT_EQ(s.StatusWindow->lblPhone, "5551000");
    EXPECT_EQ(s.StatusWindow->lbljobnumber, "5");
    EXPECT_FALSE(s.StatusWindow->WatchdogRunning());  // not while dialling
}

TEST_F(OutgoingEvents, ARetryOnAnotherModemCompletesOnThatModemsSender) {
    start();
    const int j = rig.addJob("PC1");
    attempt(1, j, 2);
    rig.w->outgoing().FailSendJob(1, j, " first try", ec::FaxBusy);
    ASSERT_EQ(settled(1, 1).size(), 1u);
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_EQ(rig.sender(1).JobIndex, 0);

    attempt(2, j, 2);
    rig.w->outgoing().FailSendJob(2, j, " second try", ec::FaxNoAnswer);
    ASSERT_EQ(settled(2, 1).size(), 1u);
    EXPECT_EQ(rig.fakes.sent.of(2)[0].resultCode, ec::FaxNoAnswer);
    EXPECT_EQ(rig.fakes.sent.of(1).size(), 1u);
    EXPECT_FALSE(rig.sender(2).InUse);
    EXPECT_FALSE(rig.sender(1).InUse);

    // A finish of an attempt that is no longer current changes nothing.
    attempt(1, j, 2);
    auto stale = std::make_unique<kv::server::SendFinished>(1, rig.w->outgoing().SendAttemptSerial[1] - 1);
    rig.loop.post(rig.w->MainWindow, kv::evl::Message(kv::server::WM_SENDFINISHED, j, 0, std::move(stale)));
    rig.loop.processPending();
    EXPECT_TRUE(rig.sender(1).InUse);
    EXPECT_EQ(rig.fakes.sent.of(1).size(), 1u);
}

TEST_F(OutgoingEvents, AGoneUpdaterIsRestartedAndTakesTheResult) {
    rig.fakes.deadUpdaters = 1;  // modem 1's first updater has ended before any result
    start();
    settle([&] { return rig.sender(1).UpdaterThread->finished(); });
    const int j = rig.addJob("PC1");
    attempt(1, j, 2);
    rig.w->outgoing().FailSendJob(1, j, " try", ec::FaxBusy);
    ASSERT_EQ(settled(1, 1).size(), 1u);
    EXPECT_EQ(rig.linesWith("did not take job " + std::to_string(j) + "; restarting the updater").size(), 1u);
    EXPECT_FALSE(rig.sender(1).UpdaterThread->finished());
}

}  // namespace
}  // namespace kvtest
