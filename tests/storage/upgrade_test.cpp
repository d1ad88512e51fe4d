// The schema upgrade over a data folder of an older version: every row kept, the
// "FileLog.log" lines as the administrator knows them, the one-time migrations, a
// failing step, and a second start that changes nothing.
#include "db_test_util.h"
#include "storage/dbregistry.h"
#include "storage/upgrade.h"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;
using namespace kv::db;
using kvtest::RawConn;

namespace {

// Tables as an earlier version left them: few columns, the old modem numbering by com
// port, an old column since dropped, forwarding rules for every modem, an older key.
void buildOldSchema(const fs::path& folder) {
    // ASSERT_TRUE returns from the lambda only, so after a failed file the remaining ones are
    // still made.
    auto make = [&](const char* file, const std::string& sql) { ASSERT_TRUE(createTableFile(folder / file, sql)); };
    make("clients.dat", "CREATE TABLE clients (CLIENT_NAME VARCHAR(250) NOT NULL PRIMARY KEY);"
                        "INSERT INTO clients VALUES ('PC1'), ('pc2');");
    // Modems 1, 2 and 3 sit on com ports 3, 5 and 9, so a port can't be mistaken for a modem
    // number. Functions 2 and 1 count as receiving and 0 does not, which leaves modems 2 and 3 for
    // the forwarding rules. The reset flag starts at 0 everywhere, so that setting it is visible.
    make("kvmodems.dat",
         "CREATE TABLE kvmodems (MODEM_NUMBER INTEGER NOT NULL PRIMARY KEY, FAX_CLASS INTEGER, MODEM_COMPORT SMALLINT,"
         " MODEM_FUNCTION SMALLINT, MODEM_RESETMODEM BOOLEAN, MODEM_MODEMNAME VARCHAR(60),"
         " FAX_MONITORINCOMINGCALLS BOOLEAN, FAX_PRINTINCOMING BOOLEAN, FAX_ANSWERONRING INTEGER,"
         " FAX_DIALRETRYWAIT INTEGER, FAX_SENDBAUD INTEGER, FAX_RECVBAUD INTEGER, FAX_ALLOWSECSTOCONNECT INTEGER,"
         " FAX_RETRYATTEMPTS INTEGER, MODEM_USEPULSEDIALING BOOLEAN, MODEM_BLINDDIAL BOOLEAN,"
         " MODEM_MODEMTYPE VARCHAR(60), MODEM_SENDRESET VARCHAR(60), MODEM_RECVRESET VARCHAR(60),"
         " MODEM_SENDINIT VARCHAR(60), MODEM_RECVINIT VARCHAR(60), MODEM_DIALPREFIX VARCHAR(50),"
         " MODEM_MONITORATSTARTUP BOOLEAN, FAX_NOUSEFASTPAGE BOOLEAN, MODEM_STATIONID VARCHAR(60), MODEM_USEDR BOOLEAN,"
         " MODEM_DRSTRING VARCHAR(20), MODEM_DR1 BOOLEAN, MODEM_DR2 BOOLEAN, MODEM_DR3 BOOLEAN,"
         " MODEM_SILENCEMODEM BOOLEAN);"
         "INSERT INTO kvmodems (MODEM_NUMBER, FAX_CLASS, MODEM_COMPORT, MODEM_FUNCTION, MODEM_RESETMODEM,"
         " MODEM_MODEMNAME) VALUES (1, 1, 3, 0, 0, 'first'), (2, 1, 5, 2, 0, 'second'), (3, 2, 9, 1, 0, 'third');");
    // The interval of 45 is the value that must survive. The password and hide-private columns are
    // absent, so the upgrade has to add and fill them.
    make("kvsoptions.dat",
         "CREATE TABLE kvsoptions (OPTS_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, OPTS_KEEPPROCESSEDJOBS BOOLEAN,"
         " OPTS_SERVERACTIVE BOOLEAN, OPTS_CHECKOUTGOINGEVERY INTEGER, OPTS_PRINTINCOMIING BOOLEAN,"
         " OPTS_PRINTERNAME VARCHAR(100), OPTS_USEFILTER BOOLEAN, OPTS_REJECTFILTER BOOLEAN, OPTS_USESILENTMODE BOOLEAN);"
         "INSERT INTO kvsoptions VALUES (1, 1, 0, 45, 1, 'lp0', 0, 1, 0);");
    // One job carries a two-byte blob and the other NULL, so a later length check can tell whether
    // the content survived.
    make("Jobs.Dat",
         "CREATE TABLE jobs (JOB_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, JOB_SUBMITTER VARCHAR(50),"
         " JOB_DATESUBMITTED DATE, JOB_TIMESUBMITTED TIME, JOB_DATETOSEND DATE, JOB_TIMETOSEND TIME, JOB_DATESENT DATE,"
         " JOB_TIMESENT TIME, JOB_SUCCESS BOOLEAN, JOB_PROCESSED BOOLEAN, JOB_SENDTO VARCHAR(60), JOB_FAXPHONE VARCHAR(100),"
         " JOB_PAGESINFAX INTEGER, JOB_TEMPLATENAME VARCHAR(60), JOB_COVERACTION VARCHAR(250), JOB_COVERMESSAGE TEXT,"
         " JOB_COVERTITLE VARCHAR(250), JOB_APFBLOB BLOB, JOB_SENDIMMEDIATELY BOOLEAN, JOB_DURATION TIME,"
         " JOB_RETURNFAXNUMBER VARCHAR(100), JOB_ISCOVERONLY BOOLEAN, JOB_TRIESCOMPLETED INTEGER,"
         " JOB_ISINPROGRESS BOOLEAN, JOB_SUBMITTERCOMPUTERNAME VARCHAR(100), JOB_COVERBLOB BLOB);"
         "INSERT INTO jobs (JOB_SUBMITTER, JOB_SENDTO, JOB_FAXPHONE, JOB_PROCESSED, JOB_SUBMITTERCOMPUTERNAME,"
         " JOB_APFBLOB) VALUES ('Ann', 'Bob', '555', 0, 'PC1', x'0102'), ('Cy', 'Di', '556', 1, 'pc2', NULL);");
    // Ports 3 and 5 belong to modems; port 7 belongs to none, which exercises the fallback.
    make("kvssent.dat",
         "CREATE TABLE kvssent (FS_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, FS_DATESENT DATE, FS_TIMESENT TIME,"
         " FS_SENTTO VARCHAR(60), FS_FAXNUMBER VARCHAR(100), FS_SENTFROM VARCHAR(60), FS_APFBLOB BLOB,"
         " FS_RESULT VARCHAR(60), FS_PAGESINFAX INTEGER, FS_COMSENDER INTEGER, FS_JOB INTEGER, FS_DURATION TIME,"
         " FS_RETRIEVEDBYSUBMITTER BOOLEAN, FS_WHENRETRIEVED TIMESTAMP);"
         "INSERT INTO kvssent (FS_DATESENT, FS_SENTTO, FS_RESULT, FS_COMSENDER, FS_JOB) VALUES"
         " ('2003-01-02', 'Bob', 'ok', 3, 1), ('2003-01-03', 'Di', 'Busy', 5, 2), ('2003-01-04', 'Ed', 'ok', 7, 3);");
    // Here too port 7 has no modem, while 5 and 9 do. FOLDER and RF_STATUS are missing and must be
    // filled in for these rows.
    make("kvsrecv.dat",
         "CREATE TABLE kvsrecv (RF_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, RF_DATERECV DATE, RF_TIMERECV TIME,"
         " RF_RECVFROM VARCHAR(60), RF_APFBLOB BLOB, RF_PAGESINFAX INTEGER, RF_COMRECEIVER INTEGER,"
         " RF_RESULT VARCHAR(60), RF_DURATION TIME, RF_FD2EMAIL BOOLEAN);"
         "INSERT INTO kvsrecv (RF_DATERECV, RF_RECVFROM, RF_COMRECEIVER, RF_RESULT, RF_FD2EMAIL, RF_APFBLOB) VALUES"
         " ('2003-02-01', 'ACME', 5, 'ok', 1, x'AABB'), ('2003-02-02', 'XYZ', 7, 'ok', 0, NULL),"
         " ('2003-02-03', 'ACME', 9, 'Failed', 0, NULL);");
    // The rules have no modem column yet. They differ in FF_USEDATETIME, so a copy that lost its
    // other fields would be noticed.
    make("forwarding.dat",
         "CREATE TABLE forwarding (FF_INDEX INTEGER PRIMARY KEY AUTOINCREMENT, FF_FAXTONUMBER VARCHAR(100),"
         " FF_RECIPIENT VARCHAR(40), FF_BEGINDATE DATE, FF_ENDDATE DATE, FF_BEGINTIME TIME, FF_ENDTIME TIME,"
         " FF_USEDATETIME BOOLEAN);"
         "INSERT INTO forwarding (FF_FAXTONUMBER, FF_RECIPIENT, FF_USEDATETIME) VALUES ('111', 'Rule A', 0),"
         " ('222', 'Rule B', 1);");
    // The key is computer and com port here; the upgrade moves it to computer and modem number.
    make("privacy.dat",
         "CREATE TABLE privacy (COMPUTERNAME VARCHAR(250) NOT NULL, COMNUMBER INTEGER NOT NULL, MODEMNUMBER INTEGER,"
         " AVAILABLE BOOLEAN, CANSEND BOOLEAN, PRIMARY KEY (COMPUTERNAME, COMNUMBER));"
         "INSERT INTO privacy VALUES ('PC1', 3, 1, 1, 0), ('PC1', 5, 2, 1, 1);");
}

// Plays one server start: opens the folder, runs every upgrade step and writes the collected lines
// to FileLog.log, even after a failure. With failStep at 0 the upgrade must report success; with
// any other value it must report failure. The optional pointers receive the last warning and
// whether the forwarding modem column was added in this run.
std::vector<std::string> runUpgrade(const fs::path& folder, int failStep = 0, std::string* warning = nullptr,
                                    bool* forwardingAdded = nullptr) {
    Database db(folder);
    std::vector<std::string> lines;
    UpgradeContext ctx{db, lines};
    ctx.initialAdminPassword = "SETME";
    ctx.failStep = failStep;
    std::string warned;
    // Captures warned by reference, so ctx must not be used after this function returns; a second
    // warning would overwrite the first.
    ctx.warn = [&](const std::string& m) { warned = m; };
    EXPECT_EQ(AddAllNewDataTableFields(ctx), failStep == 0);
    if (warning) *warning = warned;
    if (forwardingAdded) *forwardingAdded = ctx.forwardingModemColumnAdded;
    saveFileLog(folder, lines);
    return lines;
}

// Turns the schema and rows of every existing table file into one string, so that two states of a
// folder can be compared with a single ==. Rows are ordered by rowid to keep the text stable, and
// a row (1, NULL) reads "1|NULL|".
std::string dumpAll(const fs::path& folder) {
    std::string out;
    for (const auto& t : allTables()) {
        fs::path f = folder / t.fileName;
        if (!fs::exists(f)) continue;
        RawConn c(f);
        for (const auto& sql : c.schema()) out += sql + "\n";
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c.db, ("SELECT * FROM " + t.sqlName + " ORDER BY rowid").c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* v = sqlite3_column_text(st, i);
                // SQLite's text pointer lasts only until the next step, so it is copied at once; a
                // null pointer stands for SQL NULL.
                out += v ? reinterpret_cast<const char*>(v) : "NULL";
                out += "|";
            }
            out += "\n";
        }
        // Finalized while the connection c is still open, since SQLite won't close a connection
        // cleanly with a statement pending.
        sqlite3_finalize(st);
    }
    return out;
}

// Returns a set because column order may differ: SQLite appends added columns at the end, wherever
// a new table has them.
std::set<std::string> columnsOf(const fs::path& file, const std::string& table) {
    auto names = RawConn(file).texts("SELECT name FROM pragma_table_info('" + table + "')");
    return std::set<std::string>(names.begin(), names.end());
}

// A final newline adds no empty entry, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b". A last line without a newline is kept too.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A temporary folder in the old state. The eight old files are written first, so BuildTables finds
// them already present when it runs.
struct OldFolder {
    kvtest::TempDir dir{"kvold"};
    OldFolder() {
        buildOldSchema(dir.path());
        BuildTables(dir.path(), true, 0, kvtest::scriptDir());
    }
};

}  // namespace

TEST(Upgrade, OlderDatabaseReachesTheCurrentSchemaKeepingEveryRow) {
    OldFolder old;
    std::vector<std::string> lines = runUpgrade(old.dir.path());
    fs::path golden = kvtest::sourceDir() / "tests/storage/golden/upgrade_filelog_old.txt";
    EXPECT_EQ(kvtest::readFile(old.dir / "FileLog.log"), kvtest::readFile(golden));

    // Same columns as a new database, table by table.
    kvtest::DataFolder fresh;
    // These are the eight tables that buildOldSchema wrote with old columns.
    for (const char* t : {"clients", "kvmodems", "kvsoptions", "jobs", "kvssent", "kvsrecv", "forwarding", "privacy"}) {
        const TableInfo& info = tableInfo(t);
        EXPECT_EQ(columnsOf(old.dir / info.fileName, t), columnsOf(fresh.path() / info.fileName, t)) << t;
    }
    RawConn sent(old.dir / "kvssent.dat"), recv(old.dir / "kvsrecv.dat"), jobs(old.dir / "Jobs.Dat");
    EXPECT_EQ(jobs.scalar("SELECT count(*) FROM jobs"), 2);
    // The blob written as x'0102' still has its two bytes.
    EXPECT_EQ(jobs.scalar("SELECT length(JOB_APFBLOB) FROM jobs WHERE JOB_INDEX = 1"), 2);
    // NULL would not match = '', so a count of 3 shows that the new column was filled in for every
    // old row.
    EXPECT_EQ(sent.scalar("SELECT count(*) FROM kvssent WHERE FOLDER = ''"), 3);
    EXPECT_EQ(recv.scalar("SELECT count(*) FROM kvsrecv WHERE FOLDER = '' AND RF_STATUS = 'R'"), 3);
    RawConn priv(old.dir / "privacy.dat"), opts(old.dir / "kvsoptions.dat");
    EXPECT_EQ(priv.scalar("SELECT count(*) FROM privacy"), 2);
    EXPECT_EQ(opts.scalar("SELECT OPTS_CHECKOUTGOINGEVERY FROM kvsoptions"), 45);
    // The password is the one runUpgrade passes in the context; the expression yields 1 only when
    // both conditions hold.
    EXPECT_EQ(opts.scalar("SELECT OPTS_PASSWORD = 'SETME' AND OPTS_HIDEPRIVATE = 1 FROM kvsoptions"), 1);

    // A second start changes nothing and finds everything present.
    std::string before = dumpAll(old.dir.path());
    runUpgrade(old.dir.path());
    EXPECT_EQ(dumpAll(old.dir.path()), before);
    // The second run is compared with a different golden file, and the whole log must match, so it
    // has to replace the first run's lines, not follow them.
    EXPECT_EQ(kvtest::readFile(old.dir / "FileLog.log"),
              kvtest::readFile(kvtest::sourceDir() / "tests/storage/golden/upgrade_filelog_current.txt"));
    // A new database logs the same lines as an upgraded one on its second start.
    runUpgrade(fresh.path());
    EXPECT_EQ(kvtest::readFile(fresh.path() / "FileLog.log"), kvtest::readFile(old.dir / "FileLog.log"));
}

TEST(Upgrade, MigrationsOverCases) {
    // Modem renumbering: old rows carry a com port; they get the modem on that port, or 1.
    struct Renumber {
        int port;
        int modem;
    };
    OldFolder old;
    bool forwardingAdded = false;
    runUpgrade(old.dir.path(), 0, nullptr, &forwardingAdded);
    RawConn sent(old.dir / "kvssent.dat"), recv(old.dir / "kvsrecv.dat");
    // Modem 1 is a real match for port 3, but for port 7 it is the fallback, as no modem uses that
    // port.
    for (Renumber r : {Renumber{3, 1}, {5, 2}, {7, 1}})
        EXPECT_EQ(sent.scalar("SELECT FS_MODEMSENDER FROM kvssent WHERE FS_COMSENDER = " + std::to_string(r.port)),
                  r.modem)
            << r.port;
    for (Renumber r : {Renumber{5, 2}, {7, 1}, {9, 3}})
        EXPECT_EQ(recv.scalar("SELECT RF_MODEMRECEIVER FROM kvsrecv WHERE RF_COMRECEIVER = " + std::to_string(r.port)),
                  r.modem)
            << r.port;
    Database db(old.dir.path());
    // The lookup itself answers 0 for an unknown port; falling back to modem 1 belongs to the
    // migration of the old rows.
    EXPECT_EQ(ModemNumberOfComPort(db, 9), 3);
    EXPECT_EQ(ModemNumberOfComPort(db, 0), 0);
    EXPECT_EQ(ModemNumberOfComPort(db, 4), 0);
    // The reset flag is set once on every modem.
    RawConn modems(old.dir / "kvmodems.dat");
    EXPECT_EQ(modems.scalar("SELECT count(*) FROM kvmodems WHERE MODEM_RESETMODEM = 1"), 3);
    // An administrator's later choice must survive: the flag is cleared for one modem, and the
    // next start must not set it again.
    modems.exec("UPDATE kvmodems SET MODEM_RESETMODEM = 0 WHERE MODEM_NUMBER = 2");
    runUpgrade(old.dir.path());
    EXPECT_EQ(modems.scalar("SELECT MODEM_RESETMODEM FROM kvmodems WHERE MODEM_NUMBER = 2"), 0);

    // Forwarding rules: one copy per receiving modem (2 and 3), none left on modem 0.
    EXPECT_TRUE(forwardingAdded);
    RawConn fw(old.dir / "forwarding.dat");
    // Two rules times two receiving modems makes four rows, and the originals on modem 0 are gone.
    EXPECT_EQ(fw.scalar("SELECT count(*) FROM forwarding"), 4);
    EXPECT_EQ(fw.scalar("SELECT count(*) FROM forwarding WHERE FF_MODEMNUMBER = 0"), 0);
    // Rule B had its date-time flag set, so its copy must carry the flag along with the recipient.
    EXPECT_EQ(fw.scalar("SELECT count(*) FROM forwarding WHERE FF_MODEMNUMBER = 3 AND FF_RECIPIENT = 'Rule B'"
                        " AND FF_USEDATETIME = 1"),
              1);
    MigrateForwardingRules(db);  // the start-up may run it again: nothing doubles
    EXPECT_EQ(fw.scalar("SELECT count(*) FROM forwarding"), 4);

    // With no receiving modem the rules stay on modem 0.
    OldFolder sendOnly;
    RawConn m2(sendOnly.dir / "kvmodems.dat");
    // Changed before the upgrade runs, so the migration finds no modem that receives.
    m2.exec("UPDATE kvmodems SET MODEM_FUNCTION = 0");
    runUpgrade(sendOnly.dir.path());
    RawConn fw2(sendOnly.dir / "forwarding.dat");
    EXPECT_EQ(fw2.scalar("SELECT count(*) FROM forwarding WHERE FF_MODEMNUMBER = 0"), 2);

    // The old privacy key became (COMPUTERNAME, MODEMNUMBER), compared without case.
    RawConn priv(old.dir / "privacy.dat");
    // The table already holds 'PC1' with modem 2, so with case ignored this insert repeats an
    // existing key.
    EXPECT_NE(priv.exec("INSERT INTO privacy (COMPUTERNAME, MODEMNUMBER) VALUES ('pc1', 2)"), SQLITE_OK);
}

TEST(Upgrade, FailingStepEndsThisStartAndTheNextCompletes) {
    OldFolder old;
    std::string warning;
    // runUpgrade itself checks that the failure is reported, and returns the lines logged up to
    // that point.
    std::vector<std::string> lines = runUpgrade(old.dir.path(), 40, &warning);
    EXPECT_EQ(warning, "Procedure: AddAllNewDataTableFields - Exception: Step 40 failed");
    std::vector<std::string> all = splitLines(
        kvtest::readFile(kvtest::sourceDir() / "tests/storage/golden/upgrade_filelog_old.txt"));
    // The lines of steps 1 to 39 only.
    ASSERT_LT(lines.size(), all.size());
    // The interrupted log must be an exact prefix of the full one, with nothing extra logged for
    // the failing step.
    EXPECT_EQ(lines, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(lines.size())));
    EXPECT_EQ(lines.back(), "Field CLIENT_PORT Added to clients.dat");
    RawConn opts(old.dir / "kvsoptions.dat");
    // This column is added after the failing step, so it must not exist yet.
    EXPECT_EQ(opts.scalar("SELECT count(*) FROM pragma_table_info('kvsoptions') WHERE name = 'OPTS_HIDEPRIVATE'"), 0);

    runUpgrade(old.dir.path());
    // The connection opened before the second start still sees the new column, because SQLite
    // reloads a schema that another connection has changed.
    EXPECT_EQ(opts.scalar("SELECT OPTS_HIDEPRIVATE FROM kvsoptions"), 1);
    RawConn fw(old.dir / "forwarding.dat");
    // Two rules on two receiving modems again: the interrupted start neither lost nor doubled any.
    EXPECT_EQ(fw.scalar("SELECT count(*) FROM forwarding"), 4);
}
