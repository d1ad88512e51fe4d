// Send events and completion: the result rules of the finish event, the status window's
// watchdog on virtual time, a result that reaches only the sender and attempt that made
// it, and an updater that is gone when a result is handed over.
#include "outgoing_fixture.h"

#include "fax/faxcodes.h"
#include "server/sendstatus.h"

namespace kvtest {
namespace {

namespace ec = kv::fax::ec;

struct OutgoingEvents : ManualOutgoing {
    void SetUp() override {
        kv::faxport::setComPortResolver([](int) { return std::string("/nonexistent/kv-tty"); });
        rig.addModem(1, kv::server::mfSendOnly, 91);
        rig.addModem(2, kv::server::mfSendOnly, 92);
    }
    void start() { rig.w->DoInitialization(); }
    // Puts modem n into an attempt at job j, as the preparation leaves it.
    void attempt(int n, int j, int expectedPages) {
        auto& s = rig.sender(n);
        s.InUse = true;
        s.JobIndex = j;
        s.FaxFinished = false;
        ++rig.w->SendAttemptSerial[n];
        rig.w->SendPagesExpected[n] = expectedPages;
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
        int acked, expected;
        bool ignoreEom, watchdog;
        int want;
    } cases[] = {
        {0, 3, 3, false, false, 0},
        {0, 2, 3, false, false, ec::FaxPageError},  // the last page was not confirmed
        {0, 0, 1, false, false, ec::FaxPageError},
        {ec::CancelRequested, 0, 2, false, false, ec::CancelRequested},  // the user's cancel
        {ec::CancelRequested, 1, 2, false, true, ec::FatalTimeout},      // the watchdog's cancel
        {ec::FaxNoCarrier, 3, 3, true, false, 0},                         // end of call failed after all pages
        {ec::FaxNoCarrier, 3, 3, false, false, ec::FaxNoCarrier},
        {ec::FaxNoCarrier, 2, 3, true, false, ec::FaxNoCarrier},
    };
    int job = 100;
    for (auto& c : cases) {
        rig.setOption("OPTS_IGNOREEOM", c.ignoreEom);
        attempt(1, ++job, c.expected);
        auto& s = rig.sender(1);
        s.PagesAcked = c.acked;
        s.StatusWindow->WatchdogAbort = c.watchdog;
        rig.w->FxSendFaxFaxFinish(1, *s.SendFax, c.engineCode);
        EXPECT_EQ(rig.sender(1).FaxErrorCode, c.want) << "engine " << c.engineCode << " acked " << c.acked;
        // The window is replaced by a fresh one: no watchdog mark survives into the next call.
        EXPECT_FALSE(rig.sender(1).StatusWindow->WatchdogAbort);
        rig.loop.processPending();
        EXPECT_FALSE(rig.sender(1).InUse);
    }
    ASSERT_EQ(settled(1, std::size(cases)).size(), std::size(cases));
    EXPECT_EQ(rig.fakes.sent.of(1)[1].resultCode, ec::FaxPageError);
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
    rig.w->FxSendFaxFaxStatus(1, *s.SendFax, true, false);
    rig.w->FxSendFaxFaxStatus(1, *s.SendFax, false, false);
    EXPECT_EQ(s.PagesAcked, 2);
    EXPECT_EQ(s.StatusWindow->lblPagesAcked, "2");
    EXPECT_EQ(s.StatusWindow->StatusText, "Page Ok");
    EXPECT_TRUE(s.StatusWindow->ElapsedClockRunning());
    session.progress = kv::fax::fpDialing;
    s.SendFax->PhoneNumber = "5551000";
    rig.w->FxSendFaxFaxStatus(1, *s.SendFax, false, false);
    EXPECT_TRUE(s.StatusWindow->CancelEnabled);
    EXPECT_EQ(s.StatusWindow->lblPhone, "5551000");
    EXPECT_EQ(s.StatusWindow->lbljobnumber, "5");
    EXPECT_FALSE(s.StatusWindow->WatchdogRunning());  // not while dialling
}

TEST_F(OutgoingEvents, ARetryOnAnotherModemCompletesOnThatModemsSender) {
    start();
    const int j = rig.addJob("PC1");
    attempt(1, j, 2);
    rig.w->FailSendJob(1, j, " first try", ec::FaxBusy);
    ASSERT_EQ(settled(1, 1).size(), 1u);
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_EQ(rig.sender(1).JobIndex, 0);

    attempt(2, j, 2);
    rig.w->FailSendJob(2, j, " second try", ec::FaxNoAnswer);
    ASSERT_EQ(settled(2, 1).size(), 1u);
    EXPECT_EQ(rig.fakes.sent.of(2)[0].resultCode, ec::FaxNoAnswer);
    EXPECT_EQ(rig.fakes.sent.of(1).size(), 1u);
    EXPECT_FALSE(rig.sender(2).InUse);
    EXPECT_FALSE(rig.sender(1).InUse);

    // A finish of an attempt that is no longer current changes nothing.
    attempt(1, j, 2);
    const intptr_t stale =
        static_cast<intptr_t>(rig.w->SendAttemptSerial[1] - 1) << kv::server::TFmKVServer2Main::kSendSerialShift | 1;
    rig.loop.post(rig.w->MainWindow, kv::evl::Message(kv::server::WM_SENDFINISHED, j, stale));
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
    rig.w->FailSendJob(1, j, " try", ec::FaxBusy);
    ASSERT_EQ(settled(1, 1).size(), 1u);
    EXPECT_EQ(rig.linesWith("did not take job " + std::to_string(j) + "; restarting the updater").size(), 1u);
    EXPECT_FALSE(rig.sender(1).UpdaterThread->finished());
}

}  // namespace
}  // namespace kvtest
