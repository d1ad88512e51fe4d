// The start-up on real data folders: a fresh folder becomes a new database with defaults,
// a damaged table file is repaired, an unrepairable one refused by the administrator ends
// the program; and the tidying steps (logs moved back, stale login rows, com-port checks).
#include "runtime_fixture.h"

#include "delivery/rupdater.h"
#include "platform/accessrights.h"
#include "platform/screensaver.h"
#include "presentshares.h"
#include "storage/archivelist.h"
#include "storage/db.h"
#include "storage/zipblob.h"
#include "support/stripedapf.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace kvtest {
namespace {

namespace fs = std::filesystem;


class StartupTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        clock.setAutoAdvance(true);  // the start-up's waits pass in virtual time
        installProgramFiles(dir.path() / "program");
        folders->state.shares(std::make_shared<PresentShares>());
        kv::WriteDataPath(kv::DataPath);
    }
    // A second run of the program on the same folders: a new main window on a fresh data module.
    void restart() {
        clock.setAutoAdvance(false);  // the fakes' ends are real events, not deadlines
        EXPECT_TRUE(w->workers().StopAllThreads(10s).empty());
        clock.setAutoAdvance(true);
        w.reset();
        dm.closeAll();
        ProcessState::forgetSettingValues();
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, fakes, fakes, registry});
        w->setNow([this] { return wall(); });
        kv::WriteDataPath(kv::DataPath);
    }
    bool logged(const std::string& part) const {
        for (const auto& l : w->messageLog.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    bool prompted(const std::string& part) const {
        for (const auto& r : prompter.records())
            if (r.text.find(part) != std::string::npos) return true;
        return false;
    }
    kv::db::Value scalar(const std::string& table, const std::string& sql) {
        kv::db::Database db(kv::DataPath);
        auto rows = db.select({table}, sql);
        return rows.empty() ? kv::db::Value() : rows[0][0];
    }
    fs::path data() const { return fs::path(kv::DataPath); }
};

TEST_F(StartupTest, FreshFolderStartsNewDatabaseWithDefaults) {
    ASSERT_TRUE(w->runtime().FormCreate());
    EXPECT_TRUE(w->runtime().NewDatabase);
    EXPECT_FALSE(w->runtime().TerminateRequested);
    for (const char* f : {"Jobs.Dat", "kvssent.dat", "kvsrecv.dat", "kvsoptions.dat", "kvmodems.dat", "privacy.dat",
                          "login.dat", "sentlogs.dat", "recvlogs.dat", "phones.dat"})
        EXPECT_TRUE(fs::exists(data() / f)) << f;
    EXPECT_FALSE(kvtest::readFile(data() / "FileLog.log").empty());
    EXPECT_TRUE(fs::is_directory(data() / "working"));
    EXPECT_TRUE(fs::is_directory(data() / "Receiving"));
    EXPECT_TRUE(logged("A new database was created"));
    auto calls = view.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RunSetupWizard"), calls.end());
    EXPECT_TRUE(prompted("No modems have been configured."));
    EXPECT_FALSE(prompted("com port"));  // the check is skipped on a new database
    EXPECT_EQ(scalar("kvsoptions", "SELECT OPTS_SERVERACTIVE FROM kvsoptions").asInt(), 1);
    EXPECT_EQ(scalar("kvsoptions", "SELECT OPTS_IGNOREEOM FROM kvsoptions").asInt(), 1);
    EXPECT_EQ(scalar("kvsoptions", "SELECT OPTS_PASSENCRYPTED FROM kvsoptions").asInt(), 1);
    EXPECT_FALSE(w->FmSplash.isOpen());

    // The second start finds the database: no wizard, no new-database line.
    restart();
    view.clear();
    ASSERT_TRUE(w->runtime().FormCreate());
    EXPECT_FALSE(w->runtime().NewDatabase);
    calls = view.calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "RunSetupWizard"), calls.end());
    EXPECT_FALSE(logged("A new database was created"));
}

TEST_F(StartupTest, DamagedTableIsRepairedAndOpens) {
    ASSERT_TRUE(w->runtime().FormCreate());
    restart();
    {
        kv::db::Database db(kv::DataPath);
        kv::db::Transaction tx(db, {"jobs"});
        for (int i = 0; i < 300; ++i)
            tx.execute("INSERT INTO jobs (JOB_SENDTO, JOB_APFBLOB) VALUES ('x', ?)",
                       {kv::db::Blob{std::string(2000, 'b')}});
        tx.commit();
    }
    {
        std::fstream f(data() / "Jobs.Dat", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096L * 30);
        std::string junk(4096L * 2, '\x5A');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_TRUE(w->runtime().FormCreate());
    EXPECT_TRUE(logged("Table Jobs.Dat was repaired"));
    EXPECT_TRUE(dm.JobTable->active());
    EXPECT_GT(dm.JobTable->recordCount(), 250);
    EXPECT_FALSE(prompted("is corrupt"));
}

TEST_F(StartupTest, UnrepairableTableRefusedEndsTheProgram) {
    ASSERT_TRUE(w->runtime().FormCreate());
    restart();
    {
        // The table definitions are unreadable and no build script can stand in for them.
        std::fstream f(data() / "Jobs.Dat", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        std::string junk(4096 - 100, '\x5A');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    fs::remove(dir.path() / "program" / "buildjobs.sql");
    EXPECT_FALSE(w->runtime().FormCreate());  // the headless prompter answers No
    EXPECT_TRUE(w->runtime().TerminateRequested);
    EXPECT_TRUE(prompted("Data in table Jobs.Dat is corrupt.  The table could not be repaired.  A new (empty) table "
                         "must be created, continue ?"));
    EXPECT_TRUE(prompted("The Fax Server must shutdown, a required data file is not available"));
    // Nothing started against the missing table.
    EXPECT_EQ(w->workers().State(WorkerThread::Mailer).thread, nullptr);
    EXPECT_FALSE(w->modems().FaxSenders.has_value());
}

TEST_F(StartupTest, UnrepairableTableAnsweredYesIsBuiltAnewWithTheDamagedFileKeptAside) {
    ASSERT_TRUE(w->runtime().FormCreate());
    restart();
    const fs::path file = data() / "sentlogs.dat";  // no build script to salvage its rows with
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        std::string junk(4096 - 100, '\x5A');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const std::string damaged = kvtest::readFile(file);
    // The administrator answers Yes.
    static kv::HeadlessPrompter yes([] {  // outlives the window
        kv::HeadlessPrompter::Answers a;
        a.yesNo = true;
        return a;
    }());
    w.reset();
    dm.closeAll();
    ProcessState::forgetSettingValues();
    w = std::make_unique<kv::server::TFmKVServer2Main>(
        kv::server::ServerParts{loop, yes, dm, view, fakes, fakes, registry});
    w->setNow([this] { return wall(); });
    kv::WriteDataPath(kv::DataPath);

    EXPECT_TRUE(w->runtime().FormCreate());
    EXPECT_FALSE(w->runtime().TerminateRequested);
    EXPECT_TRUE(logged("was created again, empty"));
    ASSERT_TRUE(dm.SentLogTable->active());
    EXPECT_EQ(dm.SentLogTable->recordCount(), 0);
    kv::db::Database db(kv::DataPath);
    db.execute({"sentlogs"}, "INSERT INTO sentlogs (FS_INDEX, FS_LOG) VALUES (7, ?)", {kv::db::Blob{"log"}});
    EXPECT_EQ(scalar("sentlogs", "SELECT count(*) FROM sentlogs").asInt(), 1);
    // The damaged file is kept beside it (the repair attempt keeps a copy too).
    int kept = 0;
    for (const auto& e : fs::directory_iterator(data()))
        if (e.path().filename().string().rfind("sentlogs.dat.", 0) == 0 && e.path().extension() == ".bak") {
            ++kept;
            EXPECT_EQ(kvtest::readFile(e.path()), damaged);
        }
    EXPECT_GE(kept, 1);
}

// A screen saver that records what the server asks of it.
class RecordingScreenSaver : public kv::ScreenSaver {
public:
    RecordingScreenSaver(bool there, bool holds) : there_(there), holds_(holds) {}
    bool present(std::string& why) override {
        calls.push_back("present");
        if (!there_) why = "no screen saver service on the session bus";
        return there_;
    }
    bool inhibit(const std::string&, std::string& why) override {
        calls.push_back("inhibit");
        if (!holds_) why = "the service refused";
        held = holds_;
        return holds_;
    }
    void release() override {
        calls.push_back(held ? "release" : "release nothing");
        held = false;
    }
    std::vector<std::string> calls;
    bool held = false;

private:
    bool there_, holds_;
};

TEST_F(StartupTest, ManagedScreenSaverIsHeldOffFromTheStartToTheCloseAndAMissingOneIsLoggedOnce) {
    struct Case {
        const char* name;
        bool manage, there, holds;
        std::vector<std::string> calls;  // start, then close
        const char* logLine;             // logged once at the start; nullptr: none
    };
    const Case cases[] = {
        {"managed, service there", true, true, true, {"present", "inhibit", "release"}, nullptr},
        {"managed, no service", true, false, true, {"present"},
         "[FormCreate] No screen saver to switch off: no screen saver service on the session bus"},
        {"managed, the hold refused", true, true, false, {"present", "inhibit", "release nothing"},
         "[FormCreate] The screen saver could not be switched off: the service refused"},
        {"not managed, service there", false, true, true, {"present", "release nothing"}, nullptr},
        {"not managed, no service", false, false, true, {"present"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        auto saver = std::make_shared<RecordingScreenSaver>(c.there, c.holds);
        folders->state.screenSaver(saver);
        kv::GetSettingsIniPath();
        kv::SettingsIni().writeBool("settings", "ManageScreenSavers", c.manage);
        ASSERT_TRUE(w->runtime().FormCreate());
        w->runtime().FormClose();
        EXPECT_EQ(saver->calls, c.calls);
        EXPECT_FALSE(saver->held);
        int logs = 0;
        for (const auto& l : w->messageLog.lines()) logs += l.find("screen saver") != std::string::npos;
        EXPECT_EQ(logs, c.logLine ? 1 : 0);
        if (c.logLine) {
            EXPECT_TRUE(logged(c.logLine));
        }
    }
}

TEST_F(StartupTest, TidyingMovesLogsBackDropsStaleRowsAndChecksComPorts) {
    ASSERT_TRUE(w->runtime().FormCreate());
    restart();
    {
        kv::db::Database db(kv::DataPath);
        db.execute({"kvssent"}, "INSERT INTO kvssent (FS_INDEX, FS_SENTTO) VALUES (12, 'a')");
        db.execute({"sentlogs"}, "INSERT INTO sentlogs (FS_INDEX, FS_LOG) VALUES (12, ?), (99, ?)",
                   {kv::db::Blob{"log twelve"}, kv::db::Blob{"orphan"}});
        db.execute({"clients"}, "INSERT INTO clients (CLIENT_NAME) VALUES ('DESK1')");
        db.execute({"login"}, "INSERT INTO login (COMPUTERNAME) VALUES ('DESK1'), ('GONE')");
        // Send only on no port; receiving on a port that does not exist; a line device.
        db.execute({"kvmodems"},
                   "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION, MODEM_USETAPI) VALUES "
                   "(1, 0, 0, 0), (2, 31, 1, 0), (3, 0, 1, 1)");
    }
    kv::GetSettingsIniPath();
    kv::LoadSettings();
    w->runtime().OpenDataTables();
    w->runtime().MoveLogBlobsBack();
    w->runtime().CleanupLoginTable();
    w->runtime().CheckComPortAssignments();

    EXPECT_EQ(scalar("kvssent", "SELECT FS_LOG FROM kvssent WHERE FS_INDEX = 12").asString(), "log twelve");
    EXPECT_EQ(scalar("sentlogs", "SELECT count(*) FROM sentlogs").asInt(), 0);
    EXPECT_EQ(scalar("login", "SELECT group_concat(COMPUTERNAME) FROM login").asString(), "DESK1");
    EXPECT_TRUE(prompted("The com port (0) assigned to modem number 1\nis invalid"));
    EXPECT_TRUE(prompted("The com port (31) assigned to modem number 2\nis invalid"));
    EXPECT_FALSE(prompted("modem number 3\n"));
    EXPECT_FALSE(w->modems().ComPortsValid);  // modem 2 receives
}

// A jobs table that has to be built anew (its file gone, or damaged past its rows) must
// not hand out job numbers the sent faxes or the archives already carry.
TEST_F(StartupTest, AJobsTableBuiltAnewNumbersOnAfterTheSentAndArchivedJobs) {
    ASSERT_TRUE(w->runtime().FormCreate());
    const std::string archive = kv::GetArchivePath(kv::kDefaultArchive);
    ASSERT_TRUE(fs::exists(fs::path(archive) / "sentarchive.dat"));
    struct Case {
        const char* how;
        std::function<void()> lose;
    } cases[] = {
        {"file gone", [&] { fs::remove(data() / "Jobs.Dat"); }},
        {"definitions damaged", [&] {
             std::fstream f(data() / "Jobs.Dat", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(100);
             const std::string junk(4096 - 100, '\x5A');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    // The administrator agrees to a new table when one cannot be repaired.
    static kv::HeadlessPrompter yes([] {  // outlives the window
        kv::HeadlessPrompter::Answers a;
        a.yesNo = true;
        return a;
    }());
    int64_t sent = 20, archived = 30;
    for (auto& c : cases) {
        SCOPED_TRACE(c.how);
        restart();
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, yes, dm, view, fakes, fakes, registry});
        w->setNow([this] { return wall(); });
        {
            kv::db::Database db(kv::DataPath);
            db.execute({"kvssent"}, "INSERT INTO kvssent (FS_JOB) VALUES (?), (5), (?)", {++sent, int64_t(1) << 40});
            kv::db::Database a(archive);
            a.execute({"sentarchive"}, "INSERT INTO sentarchive (FS_JOB) VALUES (?)", {archived += 20});
        }
        c.lose();
        ASSERT_TRUE(w->runtime().FormCreate());
        kv::db::Database db(kv::DataPath);
        db.execute({"jobs"}, "INSERT INTO jobs (JOB_SENDTO) VALUES ('next')");
        EXPECT_EQ(scalar("jobs", "SELECT JOB_INDEX FROM jobs WHERE JOB_SENDTO = 'next'").asInt(), archived + 1);
        db.execute({"jobs"}, "DELETE FROM jobs");
    }
    // A jobs table that stayed keeps its own numbering, whatever the sent table says.
    restart();
    kv::db::Database(kv::DataPath).execute({"kvssent"}, "INSERT INTO kvssent (FS_JOB) VALUES (500)");
    ASSERT_TRUE(w->runtime().FormCreate());
    kv::db::Database(kv::DataPath).execute({"jobs"}, "INSERT INTO jobs (JOB_SENDTO) VALUES ('kept')");
    EXPECT_EQ(scalar("jobs", "SELECT JOB_INDEX FROM jobs").asInt(), archived + 2);
}

// Super-journals of commits across tables that kills cut: the start removes each one no
// journal needs, and says so, also one whose listed journal is still there but names no
// super-journal and belongs to no table being written. (A journal that names it keeps it:
// the storage tests show that with real kills.)
TEST_F(StartupTest, LeftOverSuperJournalsGoAtTheNextStart) {
    ASSERT_TRUE(w->runtime().FormCreate());
    restart();
    auto list = [](const std::vector<std::string>& journals) {
        std::string text;
        for (const auto& j : journals) text += j + '\0';
        return text;
    };
    const std::vector<std::string> orphans = {"kvssent.dat-mj0A1B2C934", "kvssent.dat-mj77E0F19AB", "Jobs.Dat-mj5D6E7F901",
                                              "kvsrecv.dat-mj0000000AA"};
    for (const auto& name : orphans)
        writeFile(data() / name, list({(data() / "kvssent.dat-journal").string(), (data() / "Jobs.Dat-journal").string()}));
    writeFile(data() / "pending-journal", "still there");
    writeFile(data() / "kvsrecv.dat-mj0000000AA", list({(data() / "pending-journal").string()}));

    ASSERT_TRUE(w->runtime().FormCreate());
    for (const auto& name : orphans) {
        EXPECT_FALSE(fs::exists(data() / name)) << name;
        EXPECT_TRUE(logged("[OpenDataTables] Left-over journal " + name + " removed")) << name;
    }
    EXPECT_TRUE(fs::exists(data() / "pending-journal"));  // not ours to remove
}

// What killed calls left behind goes at the next start, and nothing that a recording still
// needs: the merged work files of dead processes in the temporary folder, and in the kept
// folder the files no description names (a fax goes only when a row already holds it).
TEST_F(StartupTest, LeftoversOfKilledCallsGoAtTheNextStartAndWhatARecordingNeedsStays) {
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directories(tmp);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string keepTmp = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ASSERT_TRUE(w->runtime().FormCreate());
    restart();

    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);  // a process that is gone
    const std::string dead = std::to_string(child), own = std::to_string(::getpid());
    const std::vector<std::pair<std::string, bool>> temps = {
        {"~AP" + dead + "-a1b2c3.APF", false}, {"~APq7w8e9.APF", false}, {"~AP" + own + "-x1y2z3.apf", false},
        {"~AP1-k4l5m6.APF", true},  // the process is running
        {"~AP" + dead + "-a1b2c3.TIF", true}, {"report.APF", true}};
    for (const auto& [name, stays] : temps) writeFile(tmp / name, "merged");

    const std::string kept = kv::delivery::TRUpdaterThread::KeptFolder(kv::DataPath, 2);
    fs::create_directories(kept);
    const fs::path k(kept);
    // A fax kept with its description and log: recorded later by the modem's updater.
    writeStripedApf((k / "call.apf").string(), 2, 40);
    writeFile(k / "call.log", "");
    kv::server::TFaxUpdaterRecord r;
    r.apfFile = (k / "call.apf").string();
    r.keepLog = true;
    r.logFile = (k / "call.log").string();
    r.pages = 2;
    r.resultText = "OK";
    kv::delivery::TRUpdaterThread::KeepReceivedFax(kv::DataPath, 2, r, "the table was locked");
    std::set<std::string> described;
    for (const auto& e : fs::directory_iterator(k)) described.insert(e.path().filename().string());
    ASSERT_EQ(described.size(), 3u);
    // What no description names.
    writeFile(k / "orphan.log", "");
    writeFile(k / "empty.apf", "");
    writeStripedApf((k / "recorded.apf").string(), 1, 30);
    writeStripedApf((k / "unrecorded.apf").string(), 3, 20);
    writeFile(k / ".20240315.ini.77-0-12.tmp", "[Fax]");
    {
        kv::db::Database db(kv::DataPath);
        db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_MODEMRECEIVER, RF_PAGESINFAX, RF_APFBLOB) VALUES (2, 1, ?)",
                   {*kv::db::zippedBlob((k / "recorded.apf").string())});
    }
    const std::string unrecorded = readFile(k / "unrecorded.apf");

    ASSERT_TRUE(w->runtime().FormCreate());
    for (const auto& [name, stays] : temps) EXPECT_EQ(fs::exists(tmp / name), stays) << name;
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(k)) after.insert(e.path().filename().string());
    for (const auto& name : described) EXPECT_TRUE(after.count(name)) << name;
    for (const char* gone : {"orphan.log", "empty.apf", "recorded.apf", "unrecorded.apf", ".20240315.ini.77-0-12.tmp"})
        EXPECT_FALSE(after.count(gone)) << gone;
    // The fax no row holds got a description of its own beside it, to be recorded.
    ASSERT_EQ(after.size(), described.size() + 2);
    int found = 0;
    for (const auto& name : after)
        if (!described.count(name) && fs::path(name).extension() == ".apf") {
            ++found;
            EXPECT_EQ(readFile(k / name), unrecorded);
            EXPECT_TRUE(after.count(fs::path(name).replace_extension(".ini").string())) << name;
        }
    EXPECT_EQ(found, 1);
    if (keepTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", keepTmp.c_str(), 1);
}

// A received fax that neither its row nor the kept folder took (a full disk) still lies in
// its modem's receiving folder when the window closes: the close takes the work files
// there, never the fax or its recording mark, and the next start keeps the fax to be
// recorded.
TEST_F(StartupTest, AnUnrecordedFaxOutlivesTheCloseAndIsKeptAtTheNextStart) {
    ASSERT_TRUE(w->runtime().FormCreate());
    restart();
    {
        kv::db::Database db(kv::DataPath);
        db.execute({"kvmodems"},
                   "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION, MODEM_USETAPI) VALUES "
                   "(2, 31, 1, 0)");
    }
    ASSERT_TRUE(w->runtime().FormCreate());
    const fs::path receiving = fs::path(kv::DataPath) / "Receiving" / "ReceivingOnModem2";
    fs::create_directories(receiving);
    writeStripedApf((receiving / "FAX0007.APF").string(), 2, 40);
    const std::string fax = readFile(receiving / "FAX0007.APF");
    writeFile(receiving / "FAX0008.APF", "");  // a call that brought no page
    writeFile(receiving / "work.tmp", "scratch");
    w->runtime().FormClose();
    EXPECT_TRUE(fs::exists(receiving / "FAX0007.APF"));
    EXPECT_FALSE(fs::exists(receiving / "FAX0008.APF"));
    EXPECT_FALSE(fs::exists(receiving / "work.tmp"));

    restart();
    ASSERT_TRUE(w->runtime().FormCreate());
    EXPECT_FALSE(fs::exists(receiving / "FAX0007.APF"));
    int kept = 0;
    for (const auto& e : fs::directory_iterator(kv::delivery::TRUpdaterThread::KeptFolder(kv::DataPath, 2)))
        if (e.path().extension() == ".apf") kept += readFile(e.path()) == fax;
    EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace kvtest
