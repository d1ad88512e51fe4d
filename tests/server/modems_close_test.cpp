// The close query's questions and what a refusal restores, and the rule that a close or a
// re-initialisation asked for inside a waiting handler runs only once that handler ended.
#include "modems_fixture.h"

#include "platform/ttyport.h"
#include "server/core/stopbounds.h"
#include "support/pty.h"

using kvtest::ManualModems;
using namespace kv::server;
using namespace std::chrono_literals;

TEST_F(ManualModems, RefusedCloseKeepsTheServerAndItsTimers) {
    rig.addModem(1, 0, 1);
    auto& w = *rig.w;
    w.modems().DoInitialization();
    w.SetFaxTimer("FormCreate", true);
    w.workers().SetPurgeTimer(true, true);

    // During a backup the first question decides; No leaves even the fax timer alone.
    kvtest::startRun(w.workers(), kvtest::WorkerThread::Backup, &clock);
    ASSERT_TRUE(w.workers().BackupRunning());
    rig.prompter.yes = false;
    EXPECT_FALSE(w.runtime().FormCloseQuery());
    EXPECT_EQ(rig.prompter.questions,
              (std::vector<std::string>{"Shutdown is not advised at this time, the automatic backup procedure is in "
                                        "progress.  Would you like to shutdown anyway ?"}));
    EXPECT_TRUE(w.runtime().FaxTimer->enabled());

    rig.loop.post(w.ThreadWindow, kv::evl::Message(WM_BACKUPFAILED));
    rig.loop.processPending();
    ASSERT_FALSE(w.workers().BackupRunning());
    EXPECT_FALSE(w.runtime().FormCloseQuery());
    EXPECT_EQ(rig.prompter.questions.back(), "Terminate Korvel Fax Network Server, Are You Sure ?");
    EXPECT_TRUE(w.runtime().FaxTimer->enabled());
    EXPECT_TRUE(w.workers().State(kvtest::WorkerThread::PurgeIn).timer->enabled());
    EXPECT_FALSE(w.workers().State(kvtest::WorkerThread::PurgeOut).timer->enabled());
    EXPECT_TRUE(w.modems().FaxSenders.has_value());
    EXPECT_EQ(rig.count("[SetFaxTimer] [FormCloseQuery][Timer Off]"), 1u);
    EXPECT_EQ(rig.count("[SetFaxTimer] [FormCloseQuery][Timer On]"), 1u);
}

TEST_F(ManualModems, SessionEndClosesWithoutQuestionsOrWindow) {
    rig.addModem(1, 0, 1);
    auto& w = *rig.w;
    w.modems().DoInitialization();
    bool closed = false;
    w.runtime().closed = [&] { closed = true; };
    w.runtime().WMQueryEndSession();
    ASSERT_TRUE(rig.loop.waitUntil([&] { return closed; }, 60s));
    EXPECT_TRUE(rig.prompter.questions.empty());
    EXPECT_TRUE(rig.shutdownLines.empty());
    EXPECT_FALSE(w.Closing);
    EXPECT_FALSE(rig.option("OPTS_SERVERACTIVE"));
    EXPECT_FALSE(w.modems().FaxSenders.has_value());
}

// SIGTERM during a backup: the question is answered No, yet the session ends, in order.
TEST_F(ManualModems, SessionEndDuringABackupStillEndsTheServer) {
    rig.addModem(1, 0, 1);
    auto& w = *rig.w;
    w.modems().DoInitialization();
    kvtest::startRun(w.workers(), kvtest::WorkerThread::Backup, &clock);
    ASSERT_TRUE(w.workers().BackupRunning());
    rig.prompter.yes = false;
    bool closed = false;
    w.runtime().closed = [&] { closed = true; };
    w.runtime().WMQueryEndSession();
    ASSERT_TRUE(rig.loop.waitUntil([&] { return closed; }, 60s));
    EXPECT_EQ(rig.prompter.questions.size(), 1u);
    EXPECT_FALSE(rig.option("OPTS_SERVERACTIVE"));
    EXPECT_FALSE(w.modems().FaxSenders.has_value());
}

namespace {

// A close (or a re-initialisation) asked for inside a handler that waits with the loop
// running, as a queue scan does: nothing is freed under the handler, the shutdown starts
// after it.
void askInsideAWait(kvtest::ModemsRig& r, bool close) {
    r.addModem(1, 0, 1);
    auto& w = *r.w;
    w.modems().DoInitialization();
    TFaxSenderRecord* before = w.modems().FindSenderByModem(1);
    bool scanEnded = false, freedDuringScan = false, closed = false, shutdownAfterScan = true;
    w.runtime().closed = [&] { closed = true; };
    struct Listener {
        kv::server::Notifier& n;
        int id;
        ~Listener() { n.unsubscribe(id); }
    } listener{w.FmShutdown.changed, w.FmShutdown.changed.subscribe([&] {
                   if (w.FmShutdown.isOpen() && !scanEnded) shutdownAfterScan = false;
               })};
    auto scan = r.loop.addTarget("scan", [&](kv::evl::Message&) -> intptr_t {
        close ? w.runtime().RequestClose() : w.runtime().ReinitializeAllModems1Click();
        r.loop.pumpFor(3s);
        freedDuringScan = w.modems().FindSenderByModem(1) != before;
        scanEnded = true;
        return 0;
    });
    r.loop.post(scan, kv::evl::Message(1));
    ASSERT_TRUE(r.loop.waitUntil([&] { return scanEnded && (close ? closed : !w.runtime().ReinitPending); }, 60s));
    r.loop.removeTarget(scan);
    w.runtime().closed = nullptr;
    EXPECT_FALSE(freedDuringScan);
    EXPECT_TRUE(shutdownAfterScan);
    if (close)
        EXPECT_FALSE(w.modems().FaxSenders.has_value());
    else
        EXPECT_TRUE(w.modems().FindSenderByModem(1));
}

}  // namespace

TEST_F(ManualModems, CloseAskedInsideAWaitRunsAfterIt) { askInsideAWait(rig, true); }
TEST_F(ManualModems, ReinitialisationAskedInsideAWaitRunsAfterIt) { askInsideAWait(rig, false); }

// From its start a stop flushes what is queued for a modem before its port closes: a modem
// that holds CTS low (here a pseudo-terminal nobody reads) cannot hold the close.
TEST_F(ManualModems, TheStopFlushesWhatIsQueuedForAModemBeforeItsPortCloses) {
    kvtest::Pty pty;
    struct Mapping {
        explicit Mapping(std::string path) {
            kv::faxport::setComPortResolver([path](int n) { return n == 1 ? path : std::string(); });
        }
        ~Mapping() { kv::faxport::setComPortResolver({}); }
    } mapping(pty.slave);
    rig.w->modems().MakeModemPort = [] { return std::make_unique<kv::faxport::TtyPort>(); };
    rig.addModem(1, 0, 1);
    auto& w = *rig.w;
    w.modems().DoInitialization();
    auto* port = w.modems().ModemPort(1);
    ASSERT_TRUE(port);
    ASSERT_EQ(port->open(), kv::faxport::ecOK);
    pty.watchFlushes();
    const std::string queued(3000, 'q');
    ASSERT_EQ(port->putBlock(queued.data(), queued.size()), kv::faxport::ecOK);
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (port->outBuffUsed() > 0 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(port->outBuffUsed(), 0u);  // all of it waits in the driver

    w.runtime().PerformShutdownSequence();
    const auto seen = pty.readUntilClosed();
    EXPECT_TRUE(seen.closed);
    EXPECT_TRUE(seen.flushed);
}

// Within a stop the threads that do not acknowledge their quit share what is left of the
// stop's bound: four of them do not each take their full wait, one after another.
TEST_F(ManualModems, ThreadsThatHangAtAStopKeepItWithinItsBound) {
    const char* const kinds[] = {"mailer", "archive", "html", "ra"};
    for (const char* kind : kinds) {
        auto& fake = rig.fakes.specs[kind];
        fake.ack = "Quit Acknowledged";
        fake.hang = true;
    }
    rig.fakes.specs["archive"].readyId = WM_ARCHIVEREADY;
    rig.fakes.specs["archive"].sendReady = true;
    rig.fakes.specs["html"].readyId = WM_HTMLREADY;
    rig.fakes.specs["ra"].readyId = WM_RAREADY;
    auto& w = *rig.w;
    clock.setAutoAdvance(false);  // the ready reports come in real time
    w.workers().StartMailerThread();
    w.workers().EnableArchiveThread(true);
    w.workers().EnableHtmlReportUpdater(true);
    w.workers().EnableRemoteAssistant(true);
    for (const char* kind : kinds) ASSERT_TRUE(rig.fakes.last(kind)) << kind;
    clock.setAutoAdvance(true);  // the threads hang: only the bounds end the waits
    const auto start = clock.now();
    w.runtime().PerformShutdownSequence();
    EXPECT_LE(clock.now() - start, stopbounds::kSequence);
    for (const char* kind : kinds) EXPECT_FALSE(rig.fakes.last(kind)->finished()) << kind;  // left to end on their own
}
