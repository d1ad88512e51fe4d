// The start-up on real data folders: a fresh folder becomes a new database with defaults,
// a damaged table file is repaired, an unrepairable one refused by the administrator ends
// the program; and the tidying steps (logs moved back, stale login rows, com-port checks).
#include "runtime_fixture.h"

#include "platform/accessrights.h"
#include "presentshares.h"
#include "storage/db.h"

#include <fstream>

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
        kv::Settings() = {};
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
    EXPECT_EQ(w->workers().Mailer.thread, nullptr);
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
    kv::Settings() = {};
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

}  // namespace
}  // namespace kvtest
