// The main window with the real purge and backup threads on a real data folder and the
// manual clock: due purges and a due backup run to completion from the timers alone, and
// a backup that fails leaves the schedule to start it again; the archive thread moves old
// faxes on its first tick.
#include "runtime_fixture.h"

#include "maintenance/backupset.h"
#include "maintenance/realservices.h"
#include "storage/archivelist.h"
#include "storage/buildtables.h"
#include "storage/db.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;

// Runs the window with real maintenance workers while delivery stays fake. Real threads work on
// real tables, but the schedule follows the manual clock, so a test must call runUntil to make
// anything fall due.
class RuntimeMaintenanceTest : public RuntimeRig {
protected:
    RuntimeMaintenanceTest() : RuntimeRig("kvruntimemaint") {}
    void SetUp() override {
        // The tables are opened before the window exists, because the purge, backup and archive
        // workers read them. The folders' state and the window both take wall(), so they agree on
        // the date: it starts at 2024-03-15 01:59:00 and moves only with clock.advance.
        folders.emplace(dir);
        ServerFolders::openTables(dm);
        folders->state.wallClock([this] { return wall(); });
        makeWindow(maintenance);  // the real maintenance threads, fake delivery
    }
    void TearDown() override {
        // Threads end first, then the window goes, then the tables close and last the folders
        // vanish; any other order would pull data from under a running worker. The fakes' gate is
        // not opened here, so a fake with hang set would stay waiting.
        EXPECT_TRUE(w->workers().StopAllThreads(10s).empty());
        w.reset();
        dm.closeAll();
        folders.reset();
    }

    // Moves the clock on in small steps (the purges pause on it between rows) and
    // dispatches until pred() holds or 60 s of real time passed.
    bool runUntil(const std::function<bool()>& pred) {
        // The limit is real time, since the loop below moves the manual clock itself and the
        // workers run in real time. The condition is tested before the limit, so one that already
        // holds returns true without moving the clock.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Ten passes make one second on the manual clock: after 600 passes wall() has gone
            // from 01:59:00 to 02:00:00, while real time spent at least 0.6 s sleeping.
            clock.advance(100ms);
            loop.processPending();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::vector<std::string> threadLines(const std::string& source) {
        std::vector<std::string> out;
        for (const auto& r : w->threadMessages.FindThreadNode(source).rows) out.push_back(r.text);
        return out;
    }
    // Compares whole lines, so a count inside the text has to match too: "1 Incoming Fax Records
    // Purged" is not found if two were purged.
    bool threadLogged(const std::string& source, const std::string& text) {
        const auto l = threadLines(source);
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    // Searches every thread's rows for the words anywhere in a line, since the text around them
    // may differ from thread to thread.
    bool anyTimedOut() {
        for (const auto& n : w->threadMessages.nodes())
            for (const auto& r : n.rows)
                if (r.text.find("TIMED OUT") != std::string::npos) return true;
        return false;
    }
    // Table and column names are joined straight into the SQL, so pass fixed identifiers only.
    // Sorting by the selected column makes the result independent of storage order, and keys come
    // back as text, hence the comparisons with "2".
    std::vector<std::string> keys(const std::string& table, const std::string& key) {
        std::vector<std::string> out;
        for (const auto& r : dm.database().select({table}, "SELECT " + key + " FROM " + table + " ORDER BY 1"))
            out.push_back(r[0].asString());
        return out;
    }
    // Sets both the start and the next run to 01:00, 59 minutes before the rig's wall clock
    // begins, so the backup is overdue at once. It only fills in settings; the caller still has to
    // switch the timer on.
    void dueBackupInto(const fs::path& base) {
        auto& s = kv::Settings();
        s.AutoBackupEnabled = true;
        s.AutoBackupStartTime = kv::encodeDateTime({2024, 3, 15, 1, 0, 0});
        s.AutoBackupNextDateTime = s.AutoBackupStartTime;
        s.AutoBackupBasePath = base.string();
    }

    // As a member of the derived class this is destroyed before the members of RuntimeRig, the
    // window among them. TearDown therefore resets the window explicitly while the services still
    // exist.
    kv::maintenance::RealMaintenanceServices maintenance;
};

TEST_F(RuntimeMaintenanceTest, DuePurgesAndADueBackupRunFromTheTimersAndLogTheirCompletion) {
    auto& db = dm.database();
    // On 2024-03-15 the first row is 74 days old and the second one day. With the age limit of 30
    // days set below, only the first may be purged.
    for (const char* d : {"2024-01-01", "2024-03-14"}) {
        db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_DATERECV, RF_APFBLOB) VALUES (?, x'01')", {d});
        db.execute({"kvssent"}, "INSERT INTO kvssent (FS_DATESENT, FS_APFBLOB) VALUES (?, x'01')", {d});
    }
    // The log rows are given keys 1 and 2 by hand, to pair with the index values the two fax rows
    // above receive on insertion.
    db.execute({"recvlogs"}, "INSERT INTO recvlogs VALUES (1, x'02'), (2, x'02')");
    db.execute({"sentlogs"}, "INSERT INTO sentlogs VALUES (1, x'02'), (2, x'02')");
    auto& s = kv::Settings();
    s.IncomingFaxAgeInDays = 30;
    s.OutgoingFaxAgeInDays = 30;
    // Date and time of day are separate settings. The purge date is midnight of the 15th; the
    // perform time uses 1899-12-30, day zero of a TDateTime, so that its value is just the
    // fraction for 01:00. Both purges are thus due already.
    s.IncomingNextPurgeDate = s.OutgoingNextPurgeDate = kv::encodeDateTime({2024, 3, 15});
    s.IncomingPerformTime = s.OutgoingPerformTime = kv::encodeDateTime({1899, 12, 30, 1, 0, 0});
    s.IncomingDoDaily = s.OutGoingDoDaily = true;
    dueBackupInto(dir.path() / "backups");
    w->workers().SetPurgeTimer(true, true);
    w->workers().SetPurgeTimer(false, true);
    w->workers().SetAutoBackupTimer(true);

    // The three jobs run in threads of their own and may finish in any order, so the wait is for
    // all three completion lines together.
    ASSERT_TRUE(runUntil([&] {
        return threadLogged("Auto Purge Thread (Incoming)", "Purge Incoming Complete") &&
               threadLogged("Auto Purge Thread (Outgoing)", "Purge Outgoing Complete") &&
               threadLogged("Auto Backup Thread", "Automatic Backup Complete");
    }));
    EXPECT_FALSE(anyTimedOut());
    EXPECT_TRUE(threadLogged("Auto Purge Thread (Incoming)", "1 Incoming Fax Records Purged"));
    EXPECT_TRUE(threadLogged("Auto Purge Thread (Outgoing)", "1 Outgoing Fax Records Purged"));
    // Key 2, the one-day-old fax, survives in each fax table, and the log row with the purged
    // fax's key has gone along with it.
    EXPECT_EQ(keys("kvsrecv", "RF_INDEX"), std::vector<std::string>{"2"});
    EXPECT_EQ(keys("recvlogs", "RF_INDEX"), std::vector<std::string>{"2"});
    EXPECT_EQ(keys("kvssent", "FS_INDEX"), std::vector<std::string>{"2"});
    EXPECT_EQ(keys("sentlogs", "FS_INDEX"), std::vector<std::string>{"2"});
    // Only the date part is compared: a daily purge moves from the 15th to the 16th, whatever time
    // of day is stored with it.
    EXPECT_EQ(kv::dateOf(s.IncomingNextPurgeDate), kv::encodeDateTime({2024, 3, 16}));
    EXPECT_EQ(kv::dateOf(s.OutgoingNextPurgeDate), kv::encodeDateTime({2024, 3, 16}));

    // The set holds every table the main data module has, by file name.
    const fs::path set = dir.path() / "backups" / "03152024" / kv::maintenance::kBackupSetName;
    // The dated folder in the path is the wall date written month, day, year: 15 March 2024 gives
    // 03152024.
    const auto entries = kv::maintenance::ListArchive(set);
    EXPECT_EQ(entries.size(), dm.tables().size());
    for (const auto& e : entries) EXPECT_EQ(e.name.find('/'), std::string::npos) << e.name;
    EXPECT_GT(s.AutoBackupStartTime, kv::encodeDateTime({2024, 3, 16}));  // the schedule moved on
    // Nothing is dispatched after runUntil returns, so the backup must be marked finished and both
    // purge threads let go by the end of the pass that logged the last completion.
    EXPECT_FALSE(w->workers().BackupRunning());
    EXPECT_FALSE(w->workers().State(WorkerThread::PurgeIn).thread);
    EXPECT_FALSE(w->workers().State(WorkerThread::PurgeOut).thread);
}

TEST_F(RuntimeMaintenanceTest, ABackupThatFailsIsReportedAndStartedAgainByTheNextTick) {
    // A regular file stands where the base folder should be, so no folder can be created beneath
    // it, whatever rights the test runs with.
    writeFile(dir.path() / "not a folder", "x");
    dueBackupInto(dir.path() / "not a folder");  // its dated folder cannot be made
    w->workers().SetAutoBackupTimer(true);
    // Counts lines by their beginning, because the rest of each holds the start time and differs
    // from run to run.
    auto starts = [&] {
        int n = 0;
        for (const auto& l : threadLines("Auto Backup Thread")) n += l.rfind("Backup Started at: ", 0) == 0;
        return n;
    };
    ASSERT_TRUE(runUntil([&] { return threadLogged("Auto Backup Thread", "Automatic Backup Failed"); }));
    EXPECT_TRUE(threadLogged("Auto Backup Thread",
                             "Directory " + (dir.path() / "not a folder" / "03152024").string() + " COULD NOT BE CREATED"));
    EXPECT_FALSE(w->workers().BackupRunning());
    // A failed run must leave the timer in place and enabled, as its next tick is what starts the
    // second attempt. The assertion guards the dereference that follows.
    ASSERT_TRUE(w->workers().State(WorkerThread::Backup).timer);
    EXPECT_TRUE(w->workers().State(WorkerThread::Backup).timer->enabled());
    // The count includes the first, failed run, so 2 means exactly one more start has been seen.
    EXPECT_TRUE(runUntil([&] { return starts() >= 2; }));
    EXPECT_FALSE(anyTimedOut());
    w->workers().SetAutoBackupTimer(false);
}

TEST_F(RuntimeMaintenanceTest, AutomatedHtmlReportIsMadeByItsThreadAndPublishedToTheNetworkFolder) {
    // This folder is a local of the test body and disappears before TearDown runs, which is why
    // the updater is switched off at the end of the test itself.
    TempDir net("kvruntimehtml");
    auto& db = dm.database();
    db.execute({"kvsrecv"},
               "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RESULT, RF_RECVFROM, RF_MODEMRECEIVER) "
               "VALUES ('2024-03-14', '14:07:09', 'OK', 'Branch', 2)");
    auto& s = kv::Settings();
    s.UseHTML = s.AutomateHTML = true;
    s.HTMLWebOnNetwork = true;
    s.HTMLNetPath = net.path().string();
    s.HTMLFile = "faxreport.htm";
    s.HTMLCompany = "Acme";
    w->workers().EnableHtmlReportUpdater(true);
    ASSERT_TRUE(runUntil([&] { return threadLogged("Html Report Updater", "HTML Updater Thread Finished"); }));
    EXPECT_TRUE(threadLogged("Html Report Updater", "HTML Thread Started"));
    EXPECT_TRUE(threadLogged("Html Report Updater", "A New HTML Fax Report was uploaded to the server"));
    EXPECT_TRUE(threadLogged("Html Report Updater", "No notifications being sent, contact list is empty"));
    const std::string page = readFile(net.path() / "faxreport.htm");
    EXPECT_NE(page.find("<b>Acme</font></b>"), std::string::npos);
    // The link is built from the row inserted above: date 2024-03-14 becomes 03142024, time
    // 14:07:09 becomes 020709pm on a twelve-hour clock, and the modem number 2 comes last.
    EXPECT_NE(page.find("<a href=\"03142024020709pm2.pdf\">"), std::string::npos);
    w->workers().EnableHtmlReportUpdater(false);
    // No dispatch happens in between, so switching the updater off has to take in its
    // acknowledgement before it returns.
    EXPECT_TRUE(threadLogged("Html Report Updater", "Quit Acknowledged"));
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

TEST_F(RuntimeMaintenanceTest, TheArchiveThreadMovesOldFaxesOnItsFirstTickAndTheCountsAreLogged) {
    auto& db = dm.database();
    for (const char* d : {"2024-01-01", "2024-03-14"}) {
        db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_DATERECV, RF_APFBLOB) VALUES (?, x'01')", {d});
        db.execute({"kvssent"}, "INSERT INTO kvssent (FS_DATESENT, FS_APFBLOB) VALUES (?, x'01')", {d});
    }
    w->workers().EnsureDefaultArchive();  // the entry; the tables come from the shipped scripts
    const std::string archive = kv::GetArchivePath(kv::kDefaultArchive);
    // The folder and both archive tables have to exist before the thread starts, since its first
    // tick already moves rows into them.
    fs::create_directories(archive);
    kv::db::runBuildScript(archive, "sentarchive", programDir());
    kv::db::runBuildScript(archive, "recvarchive", programDir());
    auto& s = kv::Settings();
    s.AutoArchiveSent = s.AutoArchiveRecv = true;
    // The same ages as in the purge test apply: the row 74 days old is past the limit of 30 and
    // moves, the one-day-old row stays.
    s.AutoArchiveSentDays = s.AutoArchiveRecvDays = 30;
    s.AutoArchiveName = "Default Archive";
    w->workers().EnableArchiveThread(true);
    // Checked without dispatching, so the thread's ready report must have been handled by the time
    // EnableArchiveThread returns.
    ASSERT_TRUE(w->workers().State(WorkerThread::Archive).ready);
    ASSERT_TRUE(runUntil([&] {
        return threadLogged("Auto Archive Thread", "Auto Archive Operation Completed, Items Archived - Sent: 1 Recv: 1");
    }));
    EXPECT_EQ(keys("kvsrecv", "RF_INDEX"), std::vector<std::string>{"2"});
    EXPECT_EQ(keys("kvssent", "FS_INDEX"), std::vector<std::string>{"2"});
    // The counts are also kept in the settings, one for each direction, and must agree with the
    // logged line.
    EXPECT_EQ(s.LastSentItems, 1);
    EXPECT_EQ(s.LastRecvItems, 1);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).busy);
    w->workers().EnableArchiveThread(false);
    EXPECT_TRUE(w->workers().State(WorkerThread::Archive).quitAcknowledged);
}

}  // namespace
}  // namespace kvtest
