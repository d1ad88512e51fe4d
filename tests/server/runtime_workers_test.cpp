// Starting, awaiting and stopping worker threads on the manual clock, and the purge timer.
#include "runtime_fixture.h"

namespace kvtest {
namespace {

using kv::server::TFmKVServer2Main;
using kv::server::Workers;

// The remote assistant is started first as a bystander. Then an html thread is started whose ready
// report stays out, so the start has to run into its time limit, tell the thread to quit and drop
// its state entry, while the entry beside it keeps its thread.
TEST_F(RuntimeTest, AThreadThatNeverReportsReadyIsStoppedAndForgottenOthersUntouched) {
    w->workers().EnableRemoteAssistant(true);
    ASSERT_TRUE(w->workers().State(WorkerThread::RemoteAssistant).thread);
    EXPECT_TRUE(w->workers().State(WorkerThread::RemoteAssistant).ready);
    auto ra = fakes.find(w->workers().State(WorkerThread::RemoteAssistant).thread);
    ASSERT_TRUE(ra);

    fakes.specs["html"] = FakeSpec{0, false, "Quit Acknowledged"};  // never reports ready
    // The ready wait is measured on the manual clock. With no report coming, the clock has to move
    // by itself or the wait would not reach its limit.
    clock.setAutoAdvance(true);
    const auto t0 = clock.now();
    w->workers().EnableHtmlReportUpdater(true);
    // A lower bound, unlike the exact sums in the tests with a hanging thread: this one does
    // acknowledge its quit.
    EXPECT_GE(clock.now() - t0, Workers::kReadyWait);
    EXPECT_FALSE(w->workers().State(WorkerThread::Html).thread);
    EXPECT_FALSE(w->workers().State(WorkerThread::Html).ready);
    auto html = fakes.last("html");
    ASSERT_TRUE(html);
    clock.setAutoAdvance(false);
    EXPECT_TRUE(settle([&] { return html->finished(); }));  // it was told to quit
    // A thread given up before it was ready has been handed no contacts to work on.
    EXPECT_TRUE(html.as<kv::maintenance::HtmlThreadBase>()->contacts.get().empty());

    // Same thread object, ready flag still set, no quit and no message taken: giving up on one
    // worker must not reach another through shared state.
    EXPECT_EQ(w->workers().State(WorkerThread::RemoteAssistant).thread, ra.worker);
    EXPECT_TRUE(w->workers().State(WorkerThread::RemoteAssistant).ready);
    EXPECT_FALSE(ra->quitTaken());
    EXPECT_TRUE(ra.taken().empty());
}

// Three workers are started and stopped in turn by the same loop, each ignoring its quit. A stop
// has to give up after exactly kQuitWait, write its own lines to the shutdown window and leave the
// thread running.
TEST_F(RuntimeTest, AQuitNotAcknowledgedInTimeGivesItsShutdownLine) {
    struct Case {
        const char* kind;
        std::function<void(TFmKVServer2Main&)> start, stop;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"mailer", [](TFmKVServer2Main& m) { m.workers().StartMailerThread(); }, [](TFmKVServer2Main& m) { m.workers().StopMailerThread(); },
         {"Shutting Down Mailer Thread...", "Thread Shutdown Timed Out"}},
        {"archive", [](TFmKVServer2Main& m) { m.workers().StartArchiveThread(); },
         [](TFmKVServer2Main& m) { m.workers().StopArchiveThread(); },
         {"Shutting down Archive Manager...", "Awaiting Thread Termination...", "Thread Termination Timed Out"}},
        {"html", [](TFmKVServer2Main& m) { m.workers().StartHtmlReportThread(); },
         [](TFmKVServer2Main& m) { m.workers().StopHtmlReportThread(); },
         {"Shutting Down HTML Thread...", "Awainting Thread Termination...", "Thread Termination Timed Out"}},
    };
    // The final true holds a fake back after its quit until fakes.gate is released further down,
    // so no acknowledgement can cut a stop short.
    fakes.specs["mailer"] = FakeSpec{0, false, "Quit Acknowledged", true};
    fakes.specs["archive"] = FakeSpec{kv::server::WM_ARCHIVEREADY, true, "Quit Acknowledged", true};
    fakes.specs["html"] = FakeSpec{kv::server::WM_HTMLREADY, false, "Quit Acknowledged", true};
    w->FmShutdown.open();
    for (const auto& c : cases) {
        // The previous round left the clock advancing by itself, so it is halted again before the
        // next start.
        clock.setAutoAdvance(false);
        c.start(*w);
        auto thread = fakes.last(c.kind);
        ASSERT_TRUE(thread) << c.kind;
        clock.setAutoAdvance(true);  // the thread hangs: only the bound ends the wait
        const auto t0 = clock.now();
        // The window keeps the lines of earlier rounds, so each round compares just the tail it
        // added. From an empty window, before is 0, then 2 after the mailer's two lines, then 5
        // after the archive's three.
        const size_t before = w->FmShutdown.lines().size();
        c.stop(*w);
        // Exact equality shows that the stop waited its whole limit once, neither returning early
        // nor waiting twice.
        EXPECT_EQ(clock.now() - t0, Workers::kQuitWait) << c.kind;
        const std::vector<std::string> got(w->FmShutdown.lines().begin() + before, w->FmShutdown.lines().end());
        EXPECT_EQ(got, c.lines) << c.kind;
        EXPECT_FALSE(thread->finished()) << c.kind;  // left running, not joined
    }
    // The threads are still held at the gate. They are let go and seen to finish here, so that
    // none is left hanging when the test ends.
    clock.setAutoAdvance(false);
    fakes.gate.release();
    for (const auto& c : cases) {
        auto thread = fakes.last(c.kind);
        EXPECT_TRUE(settle([&] { return thread->finished(); })) << c.kind;
    }
}

// Two starts in a row on the same state entry. The first thread behaves and leaves its flags set;
// the second stays silent, so a flag that was not reset would show as a wait that ends too soon.
TEST_F(RuntimeTest, RestartingTheArchiveThreadWaitsForANewAcknowledgementAndReadyReport) {
    w->FmShutdown.open();
    w->workers().EnableArchiveThread(true);
    ASSERT_TRUE(w->workers().State(WorkerThread::Archive).thread);
    EXPECT_TRUE(w->workers().State(WorkerThread::Archive).ready);
    ASSERT_TRUE(w->workers().State(WorkerThread::Archive).timer);
    EXPECT_EQ(w->workers().State(WorkerThread::Archive).timer->interval(), std::chrono::milliseconds(120000));
    w->workers().EnableArchiveThread(false);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).thread);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).timer);
    // This flag stays true after the stop. It is the leftover that the next start must clear, or
    // the second quit would count as acknowledged at once.
    EXPECT_TRUE(w->workers().State(WorkerThread::Archive).quitAcknowledged);
    EXPECT_EQ(w->FmShutdown.lines().back(), "Thread Terminated");

    // The second thread neither reports ready nor acknowledges: the flags of the first
    // one must not answer for it.
    fakes.specs["archive"] = FakeSpec{0, false, "Quit Acknowledged", true};
    clock.setAutoAdvance(true);
    const auto t0 = clock.now();
    w->workers().EnableArchiveThread(true);
    // Both limits pass in full: first the wait for the ready report, then the wait for the quit
    // that follows it. A stale ready flag would remove the first part, a stale acknowledgement the
    // second.
    EXPECT_EQ(clock.now() - t0, Workers::kReadyWait + Workers::kQuitWait);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).thread);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).ready);
    EXPECT_EQ(w->FmShutdown.lines().back(), "Thread Termination Timed Out");
    // One thread from each start: the second was really made and then given up, not refused.
    EXPECT_EQ(fakes.made["archive"].size(), 2u);
    // Its timer exists, but its ticks find no thread to start work on.
    ASSERT_TRUE(w->workers().State(WorkerThread::Archive).timer);
    w->workers().ArchiveTimerTimer();
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).busy);
}

// One timer interval has to produce a single message to the thread, and the timer stays off while
// the run is under way.
TEST_F(RuntimeTest, ArchiveTickStartsOneRunAndDisablesItsCommands) {
    w->workers().EnableArchiveThread(true);
    auto archive = fakes.last("archive");
    ASSERT_TRUE(archive);
    // Drops the calls made while starting, so that the exact list below holds those of the tick
    // alone.
    view.clear();
    clock.advance(std::chrono::milliseconds(120000));
    loop.processPending();
    EXPECT_TRUE(w->workers().State(WorkerThread::Archive).busy);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).timer->enabled());
    EXPECT_EQ(view.calls(), (std::vector<std::string>{"EnableCommand btnArchiveManager 0",
                                                      "EnableCommand ArchiveManager1 0",
                                                      "EnableCommand btnArchiveFaxes 0"}));
    ASSERT_TRUE(settle([&] { return archive.took(kv::server::WM_AUTOARCHIVE); }));
    // Called directly because the timer is now disabled and moving the clock would not bring a
    // tick. The busy flag is what has to stop it, and the count of taken messages stays at 1.
    w->workers().ArchiveTimerTimer();  // busy: nothing more
    EXPECT_EQ(archive.taken().size(), 1u);
}

TEST_F(RuntimeTest, APurgeDueAtTwoStartsOnTheFirstTickAtOrAfterTwoOneThreadAtATime) {
    auto& s = kv::Settings();
    s.IncomingNextPurgeDate = kv::encodeDateTime({2024, 3, 15});
    // The time of day sits on 1899-12-30, day zero of Delphi's TDateTime; the day itself comes
    // from IncomingNextPurgeDate.
    s.IncomingPerformTime = kv::encodeDateTime({1899, 12, 30, 2, 0, 0});
    s.IncomingFaxAgeInDays = 30;
    wallStart = kv::encodeDateTime({2024, 3, 15, 1, 59, 0});
    w->workers().SetPurgeTimer(true, true);  // at 01:59:00; ticks every 60 s

    // 01:59:00 plus 59 s is 01:59:59, short of both the tick and the due time. One second more
    // gives 02:00:00, where the first 60 s tick falls exactly on the due time and must already
    // count.
    clock.advance(59s);
    loop.processPending();
    EXPECT_TRUE(fakes.made["purgein"].empty());
    clock.advance(1s);  // 02:00:00
    loop.processPending();
    ASSERT_EQ(fakes.made["purgein"].size(), 1u);
    auto purge = fakes.last("purgein");
    // Its ready report gets WM_STARTPURGEIN and switches the timer off.
    ASSERT_TRUE(settle([&] { return purge.took(kv::server::WM_STARTPURGEIN); }));
    EXPECT_FALSE(w->workers().State(WorkerThread::PurgeIn).timer->enabled());
    EXPECT_EQ(w->threadMessages.FindThreadNode("Auto Purge Thread (Incoming)").rows.back().text, "Thread Ready");

    // While that thread is referenced no tick starts another.
    w->workers().SetPurgeTimer(true, true);
    // The ready report had switched the timer off, so it was set again above. These ticks fall at
    // 02:01, 02:02 and 02:03, all past the due time, and only the reference to the first thread
    // holds them back.
    for (int i = 0; i < 3; ++i) {
        clock.advance(60s);
        loop.processPending();
    }
    EXPECT_EQ(fakes.made["purgein"].size(), 1u);
    EXPECT_EQ(w->threadStatus.rows()[2].thread, "Purge in Thread");
    EXPECT_EQ(w->threadStatus.rows()[2].id, std::to_string(purge->threadId()));
}

// The hour, 01:00, has already passed on 15 March, but the planned date is the 16th. A check of
// the time of day alone would start the purge on the first of these five ticks.
TEST_F(RuntimeTest, APurgePlannedForTomorrowDoesNotStartToday) {
    auto& s = kv::Settings();
    s.OutgoingNextPurgeDate = kv::encodeDateTime({2024, 3, 16});
    s.OutgoingPerformTime = kv::encodeDateTime({1899, 12, 30, 1, 0, 0});
    w->workers().SetPurgeTimer(false, true);
    for (int i = 0; i < 5; ++i) {
        clock.advance(60s);
        loop.processPending();
    }
    EXPECT_TRUE(fakes.made["purgeout"].empty());
}

TEST_F(RuntimeTest, ABackupThatIsReadyGetsItsFilesAndTheStartMessage) {
    auto& s = kv::Settings();
    s.AutoBackupEnabled = true;
    s.AutoBackupStartTime = kv::encodeDateTime({2024, 3, 15, 1, 0, 0});  // already due
    s.AutoBackupBasePath = (dir.path() / "backups").string();
    w->workers().SetAutoBackupTimer(true);
    ASSERT_TRUE(w->workers().State(WorkerThread::Backup).timer);
    EXPECT_TRUE(w->workers().State(WorkerThread::Backup).timer->enabled());
    clock.advance(60s);
    loop.processPending();
    auto backup = fakes.last("backup");
    ASSERT_TRUE(backup);
    EXPECT_TRUE(w->workers().BackupRunning());
    EXPECT_TRUE(settle([&] { return backup.took(kv::server::WM_STARTBACKUP); }));
    const auto calls = view.calls();
    // Looks for each disabling call anywhere in the list, so other view calls and their order do
    // not matter.
    for (const char* c : {"BackuporRestoreData1", "RelocateDataFiles1", "MergeData1"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("EnableCommand ") + c + " 0"), calls.end());
    // Switching the backup off removes the timer itself, whereas a running purge merely leaves its
    // timer disabled.
    w->workers().SetAutoBackupTimer(false);
    EXPECT_FALSE(w->workers().State(WorkerThread::Backup).timer);
}

// The start waits for the ready report inside the timer tick. When that wait runs out, the thread
// must be dropped, the commands enabled and the timer left on, or no later tick could try again.
TEST_F(RuntimeTest, ABackupThatNeverReportsReadyIsLoggedAndTriedAgainLater) {
    auto& s = kv::Settings();
    s.AutoBackupEnabled = true;
    s.AutoBackupStartTime = kv::encodeDateTime({2024, 3, 15, 1, 0, 0});
    fakes.specs["backup"] = FakeSpec{0, false, "WM_QUIT Acknowledged"};
    w->workers().SetAutoBackupTimer(true);
    // Switched on before the tick is processed, since the wait it has to carry to its limit runs
    // within processPending.
    clock.setAutoAdvance(true);
    clock.advance(60s);
    loop.processPending();
    clock.setAutoAdvance(false);
    EXPECT_FALSE(w->workers().State(WorkerThread::Backup).thread);
    EXPECT_FALSE(w->workers().BackupRunning());
    EXPECT_EQ(w->threadMessages.FindThreadNode("Auto Backup Thread").rows.back().text, "Start TIMED OUT");
    EXPECT_TRUE(w->workers().State(WorkerThread::Backup).timer->enabled());
    EXPECT_EQ(view.calls().back(), "EnableCommand MergeData1 1");
}

// The failure's handler has already let the thread go and put commands and timer back;
// the start that was waiting for the ready report must not reach for the thread.
TEST_F(RuntimeTest, ABackupThatFailsBeforeItsReadyReportIsLeftToTheFailure) {
    auto& s = kv::Settings();
    s.AutoBackupEnabled = true;
    s.AutoBackupStartTime = kv::encodeDateTime({2024, 3, 15, 1, 0, 0});
    // The last field is the message that reports the failure ahead of the ready report. The clock
    // is not set to advance by itself here: the failure, not a time limit, has to end the wait.
    fakes.specs["backup"] =
        FakeSpec{kv::server::WM_BACKUPREADY, true, "WM_QUIT Acknowledged", false, kv::server::WM_BACKUPFAILED};
    w->workers().SetAutoBackupTimer(true);
    clock.advance(60s);
    loop.processPending();
    EXPECT_FALSE(w->workers().State(WorkerThread::Backup).thread);
    EXPECT_FALSE(w->workers().BackupRunning());
    const auto& rows = w->threadMessages.FindThreadNode("Auto Backup Thread").rows;
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.text == "Automatic Backup Failed"; }));
    EXPECT_FALSE(fakes.last("backup").took(kv::server::WM_STARTBACKUP));
    ASSERT_TRUE(w->workers().State(WorkerThread::Backup).timer);
    EXPECT_TRUE(w->workers().State(WorkerThread::Backup).timer->enabled());
}

TEST_F(RuntimeTest, ConfigureTimerKeepsOrChangesTheInterval) {
    kv::evl::Timer t(loop, [] {}, std::chrono::milliseconds(1000), false);
    // An interval of -1 means keep the present one, so 1000 ms stays 1000 ms; the 5000 passed next
    // replaces it.
    Workers::ConfigureTimer(&t, true, -1);
    EXPECT_TRUE(t.enabled());
    EXPECT_EQ(t.interval(), std::chrono::milliseconds(1000));
    Workers::ConfigureTimer(&t, true, 5000);
    EXPECT_TRUE(t.enabled());
    EXPECT_EQ(t.interval(), std::chrono::milliseconds(5000));
    Workers::ConfigureTimer(&t, false, -1);
    EXPECT_FALSE(t.enabled());
    Workers::ConfigureTimer(nullptr, true, 10);  // nothing without a timer
}

TEST_F(RuntimeTest, WorkerLinesArriveUnderTheirSourceAndTheMissingGatewayScriptIsAWarning) {
    // The number 2 picks both the work folder SUpdater2 and the source name ending in [2], which
    // keeps several updaters apart.
    auto updater = w->workers().StartSUpdaterThread(2);
    ASSERT_TRUE(updater);
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(kv::DataPath) / "SUpdater2"));
    w->workers().StopUpdaterThread(updater);
    // The stop also empties the caller's own handle, so it cannot be used afterwards.
    EXPECT_FALSE(updater);
    // The thread's lines reach the message list some time after the stop returns, so its node is
    // awaited before its last row is read.
    ASSERT_TRUE(settle([&] {
        for (const auto& n : w->threadMessages.nodes())
            if (n.source == "Sent Fax Updater Thread[2]") return true;
        return false;
    }));
    EXPECT_EQ(w->threadMessages.FindThreadNode("Sent Fax Updater Thread[2]").rows.back().text, "WM_QUIT Acknowledged");

    // The program folder of this test holds no BuildRADB.sql. The call has to return normally with
    // exactly one warning that gives the full path it looked for.
    w->workers().CreateRemoteAssistantTables();
    const auto records = prompter.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, kv::PromptKind::Warning);
    EXPECT_EQ(records[0].text, "Remote Assistant data files could not be created\n\nThe SQL File: " +
                                   (dir.path() / "program" / "BuildRADB.sql").string() + " is missing.");
}

}  // namespace
}  // namespace kvtest
