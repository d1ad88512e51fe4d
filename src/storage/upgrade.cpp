// The step list of the schema upgrade and its one-time migrations.
#include "storage/upgrade.h"

#include "platform/sharedfiles.h"
#include "storage/dbregistry.h"
#include "platform/ignored.h"

#include <fstream>
#include <system_error>

namespace kv::db {

namespace fs = std::filesystem;

// Brings the tables of a data folder up to date by running a fixed, ordered list of steps.
// AddAllNewDataTableFields builds the list with steps() and hands each entry to runStep, which
// creates a file, adds columns or runs statements according to its kind, and may then let a hook
// migrate data in the same transaction. Log lines gather in the context's fileLog, which
// saveFileLog can write out. The first failure ends the run and leaves the earlier steps
// committed. Order counts where a step uses a column that an earlier one adds.
const char* sentLogsCreateSql() {
    return "CREATE TABLE IF NOT EXISTS sentlogs (FS_INDEX INTEGER NOT NULL PRIMARY KEY, FS_LOG BLOB)";
}
const char* recvLogsCreateSql() {
    return "CREATE TABLE IF NOT EXISTS recvlogs (RF_INDEX INTEGER NOT NULL PRIMARY KEY, RF_LOG BLOB)";
}

namespace {

// Used only when redefinePrivacyKey rebuilds the table. COMPUTERNAME ignores case, so PC1 and pc1
// are one computer to the key. A column added here also needs a place in that function's list of
// known names, or its old values are not carried over.
const char* kPrivacyDefinition =
    "CREATE TABLE privacy (COMPUTERNAME VARCHAR(250) NOT NULL COLLATE NOCASE, COMNUMBER INTEGER DEFAULT 0, "
    "MODEMNUMBER INTEGER NOT NULL, AVAILABLE BOOLEAN DEFAULT 1, CANSEND BOOLEAN DEFAULT 1, ADMIN BOOLEAN DEFAULT 0, "
    "SEEGLOBALSENT BOOLEAN DEFAULT 0, ALLOWAUTOIMPORT BOOLEAN DEFAULT 0, PRIMARY KEY (COMPUTERNAME, MODEMNUMBER))";

// Column adds columns when the first one is missing. Always runs its statements on each start, so
// they must bear repeating, as CREATE INDEX IF NOT EXISTS does. File creates a table only when its
// file is absent.
enum class Kind { Column, Always, File };

struct Col {
    const char* name;
    // Pasted into ALTER TABLE ADD COLUMN, so SQLite's limits hold: no PRIMARY KEY or UNIQUE, and
    // NOT NULL only with a default other than NULL. Without a default, existing rows read NULL.
    const char* type;  // SQL type with default
};

struct Step {
    // The order of the list, not this number, decides when a step runs. runStep does pick out 1, 2
    // and 10 by number, and failStep refers to it too.
    int no;
    const char* file;   // as the log lines name it
    const char* table;  // registry name
    Kind kind;
    std::vector<Col> cols;        // Column: added when missing, the first is the test
    std::vector<std::string> sql;  // Always/File: statements
    const char* present = nullptr;  // nullptr: standard line; "": no line
    // A Column step falls back to a standard line on nullptr. File and Always steps need a real
    // text, since runStep turns it into a std::string without a test.
    const char* applied = nullptr;
    // Tables the hook uses besides the step's own; the step's transaction is opened on all of them
    // together.
    std::vector<std::string> extraTables;
    // In a Column step it runs only when the first column was missing, which makes it a one-time
    // migration (step 10 is the exception). In an Always step it runs on each start. File steps
    // return before reaching it.
    std::function<void(Transaction&, UpgradeContext&, std::vector<std::string>&)> after;  // runs in the same transaction
};

bool hasColumn(Connection& c, const std::string& table, const std::string& column) {
    auto rows = c.select("SELECT 1 FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE", {table, column});
    return !rows.empty();
}

Step col(int no, const char* file, const char* table, std::vector<Col> cols, const char* present = nullptr,
         const char* applied = nullptr) {
    Step s{no, file, table, Kind::Column, std::move(cols), {}, present, applied, {}, {}};
    return s;
}

// One text serves for both lines, because the step does and logs the same on each start.
Step always(int no, const char* file, const char* table, std::string sql, const char* line) {
    Step s{no, file, table, Kind::Always, {}, {std::move(sql)}, line, line, {}, {}};
    return s;
}

// Touches only rows whose password is NULL, so one already set stays and a second run changes
// nothing. Without an initial password in the context the rows stay NULL.
void fillPassword(Transaction& tx, UpgradeContext& ctx) {
    if (!ctx.initialAdminPassword.empty())
        tx.execute("UPDATE kvsoptions SET OPTS_PASSWORD = ? WHERE OPTS_PASSWORD IS NULL", {ctx.initialAdminPassword});
}

// When several modems share a port the earliest row wins, so the answer does not vary between
// calls: with modem 2 stored before modem 5, both on port 3, port 3 gives 2.
int modemOfPort(Connection& c, int port) {
    if (port == 0) return 0;
    auto rows = c.select("SELECT MODEM_NUMBER FROM kvmodems WHERE MODEM_COMPORT = ? ORDER BY rowid LIMIT 1", {port});
    return rows.empty() ? 0 : static_cast<int>(rows[0][0].asInt());
}

// Goes modem by modem: with modem 2 on port 5, each row whose port column holds 5 gets number 2.
// Ports are read from one column and numbers written to another, so one update cannot feed the
// next. Rows whose port no modem has keep the number they had. The table and column names go
// straight into the SQL, so they must be constants of the program.
void renumber(Transaction& tx, const char* table, const char* numberCol, const char* portCol) {
    for (const Row& m : tx.select("SELECT MODEM_COMPORT FROM kvmodems ORDER BY rowid")) {
        int port = static_cast<int>(m[0].asInt());
        int number = modemOfPort(tx.connection(), port);
        // modemOfPort answers 0 for port 0; such rows get modem 1, the same number as the default
        // of the new columns.
        if (number == 0) number = 1;
        tx.execute(std::string("UPDATE ") + table + " SET " + numberCol + " = ? WHERE " + portCol + " = ?",
                   {number, port});
    }
}

void migrateRules(Connection& c) {
    if (c.select("SELECT 1 FROM forwarding LIMIT 1").empty()) return;
    auto modems = c.select("SELECT MODEM_NUMBER FROM kvmodems WHERE MODEM_FUNCTION > 0 ORDER BY MODEM_NUMBER");
    // With no receiving modem there is nothing to copy to, and going on would reach the delete and
    // lose the rules.
    if (modems.empty()) return;
    auto rules = c.select(
        "SELECT FF_FAXTONUMBER, FF_RECIPIENT, FF_BEGINDATE, FF_ENDDATE, FF_BEGINTIME, FF_ENDTIME, FF_USEDATETIME, "
        "FF_SELECTED, FF_FILTERED FROM forwarding WHERE FF_MODEMNUMBER = 0 ORDER BY rowid");
    for (const Row& r : rules)
        for (const Row& m : modems) {
            // Two unassigned rules and modems 1 and 3 make four new rows. The modem number is
            // appended last, so FF_MODEMNUMBER must stay the tenth column of the insert, behind
            // the nine in the order they were selected.
            Params p = r.values();
            p.push_back(m[0]);
            c.execute("INSERT INTO forwarding (FF_FAXTONUMBER, FF_RECIPIENT, FF_BEGINDATE, FF_ENDDATE, FF_BEGINTIME, "
                      "FF_ENDTIME, FF_USEDATETIME, FF_SELECTED, FF_FILTERED, FF_MODEMNUMBER) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      p);
        }
    // Removes the originals. A copy is spared by its modem number, which must not be 0 for this to
    // hold.
    c.execute("DELETE FROM forwarding WHERE FF_MODEMNUMBER = 0");
}

// Returns at once when the key is already right, so step 90 can call it on each start. The rebuild
// lies wholly in the caller's transaction, so a break midway leaves the old table as it was.
void redefinePrivacyKey(Transaction& tx) {
    std::vector<std::string> pk;
    for (const Row& r : tx.select("SELECT name FROM pragma_table_info('privacy') WHERE pk > 0 ORDER BY pk"))
        pk.push_back(lowerAscii(r[0].asString()));
    if (pk == std::vector<std::string>{"computername", "modemnumber"}) return;
    // SQLite cannot change a key in place: build the table anew and copy the rows over.
    std::string common;
    // Collects the columns that both the old table and the new definition have. A known column the
    // old table lacks takes its default in the new one; a column not listed here goes with the old
    // table.
    for (const Row& r : tx.select("SELECT name FROM pragma_table_info('privacy')")) {
        std::string n = lowerAscii(r[0].asString());
        for (const char* known : {"computername", "comnumber", "modemnumber", "available", "cansend", "admin",
                                  "seeglobalsent", "allowautoimport"})
            if (n == known) common += (common.empty() ? "" : ", ") + r[0].asString();
    }
    // The index would follow the renamed table and keep its name, so it is dropped first and made
    // anew on the new table at the end.
    tx.execute("DROP INDEX IF EXISTS BYNAME");
    tx.execute("ALTER TABLE privacy RENAME TO privacy_old");
    tx.execute(kPrivacyDefinition);
    // Rows that differed under the old key can collide under the new one: PC1 and pc1, both on
    // modem 2, are now the same key. OR IGNORE keeps the one copied first and skips the other
    // instead of failing the step.
    tx.execute("INSERT OR IGNORE INTO privacy (" + common + ") SELECT " + common + " FROM privacy_old");
    tx.execute("DROP TABLE privacy_old");
    tx.execute("CREATE INDEX IF NOT EXISTS BYNAME ON privacy (COMPUTERNAME)");
}

// The numbers run from 1 to 92 in the order of running. kUpgradeStepCount states the same total,
// so a step added here changes that constant too.
std::vector<Step> steps() {
    const char* B0 = "BOOLEAN DEFAULT 0";
    const char* B1 = "BOOLEAN DEFAULT 1";
    std::vector<Step> s;
    // Steps 1 and 2 carry no statements: runStep knows them by number and takes the SQL from
    // sentLogsCreateSql and recvLogsCreateSql.
    s.push_back({1, "sentlogs.dat", "sentlogs", Kind::Always, {}, {}, "Create (if not exists) sentlogs.dat",
                 "Create (if not exists) sentlogs.dat", {}, {}});
    s.push_back({2, "recvlogs.dat", "recvlogs", Kind::Always, {}, {}, "Create (if not exists) recvlogs.dat",
                 "Create (if not exists) recvlogs.dat", {}, {}});
    s.push_back(col(3, "kvmodems.dat", "kvmodems", {{"MODEM_USELOGS", B0}}));
    s.push_back({4, "pemails.dat", "pemails", Kind::File, {},
                 {"CREATE TABLE IF NOT EXISTS pemails (PATTERN VARCHAR(20) NOT NULL, EMAIL VARCHAR(40) NOT NULL, "
                  "PRIMARY KEY (PATTERN, EMAIL))"},
                 "Pemails table exists", "Pemails table created", {}, {}});
    s.push_back({5, "patterns.dat", "patterns", Kind::File, {},
                 {"CREATE TABLE IF NOT EXISTS patterns (PATTERN VARCHAR(20) NOT NULL PRIMARY KEY, "
                  "MAX_CHARS SMALLINT DEFAULT 10, IGNORE_ALPHA BOOLEAN DEFAULT 1)"},
                 "Pattern Table Exists", "Pattern Table Created", {}, {}});
    s.push_back({6, "phones.dat", "phones", Kind::File, {},
                 {"CREATE TABLE IF NOT EXISTS phones (PHONE_NUMBER VARCHAR(20) NOT NULL PRIMARY KEY)"},
                 "phones table exists", "phones table created", {}, {}});
    s.push_back(col(7, "kvsoptions.dat", "kvsoptions", {{"OPTS_STARTMINIMIZED", B0}}));
    s.push_back(col(8, "kvmodems.dat", "kvmodems", {{"MODEM_THREADBOOST", "INTEGER DEFAULT 0"}}));
    s.push_back(col(9, "kvsrecv.dat", "kvsrecv", {{"RF_FWD2EMAILLASTDATETIME", "VARCHAR(40) DEFAULT ''"}}));
    {
        Step st = col(10, "kvsrecv.dat", "kvsrecv", {{"RF_FWD2EMAIL", B0}});
        // Once the old column is gone, each later start only logs that it was not found.
        st.after = [](Transaction& tx, UpgradeContext&, std::vector<std::string>& lines) {
            if (hasColumn(tx.connection(), "kvsrecv", "RF_FD2EMAIL")) {
                tx.execute("ALTER TABLE kvsrecv DROP COLUMN RF_FD2EMAIL");
                lines.push_back("Field RF_FD2EMAIL DROPPED From kvsrecv.dat");
            } else {
                lines.push_back("Field RF_FD2EMAIL not found in table kvsrecv.dat");
            }
        };
        s.push_back(st);
    }
    s.push_back(col(11, "kvssent.dat", "kvssent", {{"FOLDER", "VARCHAR(250) DEFAULT ''"}}));
    // Has to follow step 11, which adds the column it indexes. Steps 13 and 14 pair up in the same
    // way, as do 32 and 33.
    s.push_back(always(12, "kvssent.dat", "kvssent", "CREATE INDEX IF NOT EXISTS BYFOLDER ON kvssent (FOLDER)",
                       "Create (if not exists) index ByFolder on kvssent.dat"));
    s.push_back(col(13, "kvsrecv.dat", "kvsrecv", {{"FOLDER", "VARCHAR(250) DEFAULT ''"}}));
    // The index name BYFOLDER is also used on kvssent. SQLite wants index names unique only within
    // one database file, and each table has its own.
    s.push_back(always(14, "kvsrecv.dat", "kvsrecv", "CREATE INDEX IF NOT EXISTS BYFOLDER ON kvsrecv (FOLDER)",
                       "Create (if not exists) index ByFolder on kvsrecv.dat"));
    s.push_back(col(15, "kvsrecv.dat", "kvsrecv", {{"RF_FWD2EMAILRESULT", "VARCHAR(40) DEFAULT ''"}}, nullptr,
                    "Field RF_FWD2EMAILRESULT Added to table kvsrecv.dat"));
    s.push_back(col(16, "kvsoptions.dat", "kvsoptions", {{"OPTS_USESUBFOLDERS", B1}}));
    s.push_back(col(17, "kvsoptions.dat", "kvsoptions", {{"OPTS_USEPDFFORMAT", B0}}, nullptr,
                    "Field OPTS_USEPDFFORMAT added to kvsoptions.dat"));
    s.push_back(col(18, "kvsoptions.dat", "kvsoptions", {{"OPTS_USEOUTGOINGPDFFORMAT", B0}}));
    s.push_back(col(19, "kvsoptions.dat", "kvsoptions", {{"OPTS_USEOUTGOINGSUBFOLDERS", B1}}));
    s.push_back(col(20, "kvsoptions.dat", "kvsoptions", {{"OPTS_USEOUTGOINGNAMEFOLDERS", B0}}));
    s.push_back(col(21, "kvmodems.dat", "kvmodems", {{"MODEM_OTHERPRINTERS", "TEXT"}}));
    s.push_back(col(22, "kvsoptions.dat", "kvsoptions", {{"OPTS_USEALTPRINTING", B0}}));
    s.push_back(col(23, "kvsoptions.dat", "kvsoptions", {{"OPTS_PRINTACKOKONLY", B0}}));
    s.push_back(col(24, "kvmodems.dat", "kvmodems", {{"MODEM_YIELDCPU", B0}}));
    s.push_back(col(25, "kvmodems.dat", "kvmodems", {{"MODEM_DETECTBUSY", B1}}));
    s.push_back(col(26, "kvmodems.dat", "kvmodems", {{"MODEM_WAITBUSY", B0}}));
    s.push_back(col(27, "kvmodems.dat", "kvmodems", {{"MODEM_PRINTOUTGOING", "INTEGER DEFAULT 0"}}));
    s.push_back(col(28, "kvmodems.dat", "kvmodems", {{"MODEM_PRINTINCOMING", "INTEGER DEFAULT 0"}}));
    s.push_back(col(29, "kvmodems.dat", "kvmodems", {{"MODEM_PRINTERNAME", "VARCHAR(100) DEFAULT ''"}}));
    s.push_back(col(30, "kvmodems.dat", "kvmodems", {{"MODEM_USETAPI", B0}}));
    s.push_back(col(31, "kvsoptions.dat", "kvsoptions", {{"OPTS_ENABLEFORWARDING", B0}}));
    // The index of step 33 takes over the NOCASE of this column, so it serves lookups that ignore
    // the case of the computer name.
    s.push_back(col(32, "kvssent.dat", "kvssent", {{"FS_SUBMITTERCOMPUTERNAME", "VARCHAR(40) DEFAULT '' COLLATE NOCASE"}},
                    "Field FS_SUBMITTERCOMPUTERNAME exist in kvssent.dat"));
    s.push_back(always(33, "kvssent.dat", "kvssent",
                       "CREATE INDEX IF NOT EXISTS BYMACHINE ON kvssent (FS_SUBMITTERCOMPUTERNAME)",
                       "Create (if not exists) index ByMachine on kvssent.dat"));
    s.push_back(always(34, "kvssent.dat", "kvssent", "CREATE INDEX IF NOT EXISTS BYDATE ON kvssent (FS_DATESENT)",
                       "Create (if not exists) index ByDate on kvssent.dat"));
    s.push_back(always(35, "kvsrecv.dat", "kvsrecv", "CREATE INDEX IF NOT EXISTS BYDATE ON kvsrecv (RF_DATERECV)",
                       "Create (if not exists) index ByDate on kvsrecv.dat"));
    s.push_back(always(36, "jobs.dat", "jobs", "CREATE INDEX IF NOT EXISTS BYMACHINE ON jobs (JOB_SUBMITTERCOMPUTERNAME)",
                       "Create (if not exists) index ByMachine on jobs.dat"));
    s.push_back(col(37, "kvsoptions.dat", "kvsoptions", {{"OPTS_ALLOWDELETE", B0}}));
    s.push_back(col(38, "clients.dat", "clients", {{"CLIENT_PRIORITY", "INTEGER DEFAULT 1"}},
                    "Field CLIENT_PRIORITY NOT Added to clients.dat (exists)"));
    s.push_back(col(39, "clients.dat", "clients", {{"CLIENT_PORT", "INTEGER DEFAULT 6669"}}));
    s.push_back(col(40, "kvsoptions.dat", "kvsoptions", {{"OPTS_HIDEPRIVATE", B1}}));
    s.push_back(col(41, "kvssent.dat", "kvssent", {{"FF_FORWARDED", B0}}, "Field FF_FORWARDED exist in kvssent.dat"));
    // Steps 42 and 43 must stay ahead of step 92, whose migration reads FF_SELECTED and
    // FF_FILTERED.
    s.push_back(col(42, "forwarding.dat", "forwarding", {{"FF_SELECTED", B1}}));
    s.push_back(col(43, "forwarding.dat", "forwarding", {{"FF_FILTERED", B0}}));
    s.push_back(col(44, "kvsoptions.dat", "kvsoptions", {{"OPTS_SENDLEADSHEET", B1}}, nullptr,
                    "Field OPTS_SENDLEADSHEET Added kvsoptions.dat"));
    s.push_back(col(45, "kvsoptions.dat", "kvsoptions", {{"OPTS_SENDFORWARDHEADER", B1}}));
    s.push_back(col(46, "kvsoptions.dat", "kvsoptions", {{"OPTS_PRINTACKNOWLEDGEMENT", B0}}));
    s.push_back(col(47, "kvsoptions.dat", "kvsoptions", {{"OPTS_PRINTCONFIRMATION", B0}}));
    s.push_back(col(48, "kvssent.dat", "kvssent", {{"FS_RECEIPT", "TEXT"}}));
    s.push_back(col(49, "kvssent.dat", "kvssent", {{"FS_LOG", "BLOB"}}));
    s.push_back(col(50, "kvsrecv.dat", "kvsrecv", {{"RF_LOG", "BLOB"}}));
    s.push_back(col(51, "kvsrecv.dat", "kvsrecv", {{"RF_RECEIPT", "TEXT"}}));
    s.push_back(col(52, "kvsoptions.dat", "kvsoptions", {{"OPTS_ALWAYSPRINTRECEIPT", B0}}));
    s.push_back(col(53, "kvsoptions.dat", "kvsoptions", {{"OPTS_USETAPI", B0}}));
    s.push_back(col(54, "kvsoptions.dat", "kvsoptions", {{"OPTS_AUTOSTART", B0}}));
    s.push_back(col(55, "kvsoptions.dat", "kvsoptions", {{"OPTS_PAPERSIZE", "INTEGER DEFAULT 1"}}));
    s.push_back(col(56, "kvsrecv.dat", "kvsrecv", {{"RF_STATUS", "VARCHAR(1) DEFAULT 'R'"}}));
    s.push_back(col(57, "kvsrecv.dat", "kvsrecv", {{"RF_READBY", "TEXT"}}));
    // Only the first column is tested for, but both are added in one transaction, so an
    // interrupted start cannot leave one without the other.
    s.push_back(col(58, "jobs.dat", "jobs",
                    {{"JOB_COVERFROMCOMPANY", "VARCHAR(50) DEFAULT ''"}, {"JOB_COVERTOCOMPANY", "VARCHAR(50) DEFAULT ''"}}));
    {
        // The initial password is a setting, filled into rows that have none.
        Step st = col(59, "kvsoptions.dat", "kvsoptions", {{"OPTS_PASSWORD", "VARCHAR(40)"}});
        st.after = [](Transaction& tx, UpgradeContext& ctx, std::vector<std::string>&) { fillPassword(tx, ctx); };
        s.push_back(st);
        // The hook of step 59 runs only on the start that adds the column. This step repeats the
        // fill on each start, which also reaches rows added later without a password.
        Step re = always(60, "kvsoptions.dat", "kvsoptions", "", "Field OPTS_PASSWORD Redefined to kvsoptions.dat");
        // always() put one statement in the list; this step has none to run, so the hook does all
        // the work. Step 90 is built the same way.
        re.sql.clear();
        re.after = [](Transaction& tx, UpgradeContext& ctx, std::vector<std::string>&) { fillPassword(tx, ctx); };
        s.push_back(re);
    }
    s.push_back(col(61, "kvsoptions.dat", "kvsoptions", {{"OPTS_PASSENCRYPTED", B0}}));
    s.push_back(col(62, "kvsoptions.dat", "kvsoptions", {{"OPTS_ALLOW", B0}}, ""));
    s.push_back(col(63, "kvsoptions.dat", "kvsoptions", {{"OPTS_LISTENPORT", "INTEGER DEFAULT 6669"}}));
    s.push_back(col(64, "clients.dat", "clients", {{"CLIENT_IP", "VARCHAR(15) DEFAULT ''"}}));
    s.push_back(col(65, "kvsoptions.dat", "kvsoptions",
                    {{"OPTS_SAVEINCOMINGTOFOLDER", B0}, {"OPTS_SAVEFOLDERNAME", "VARCHAR(250) DEFAULT ''"}}));
    s.push_back(col(66, "kvsoptions.dat", "kvsoptions",
                    {{"OPTS_SAVEOUTGOINGTOFOLDER", B0}, {"OPTS_SAVEOUTGOINGFOLDERNAME", "VARCHAR(250) DEFAULT ''"}}));
    s.push_back(col(67, "kvsoptions.dat", "kvsoptions", {{"OPTS_IGNOREEOM", B1}}));
    s.push_back(col(68, "jobs.dat", "jobs", {{"JOB_RAJOB", B0}}));
    s.push_back(col(69, "kvssent.dat", "kvssent", {{"FS_RAJOB", B0}}));
    {
        Step st = col(70, "jobs.dat", "jobs", {{"JOB_OMITHEADER", B0}});
        // The hook updates kvmodems, so that table has to be part of the transaction.
        st.extraTables = {"kvmodems"};
        st.after = [](Transaction& tx, UpgradeContext&, std::vector<std::string>&) {
            // Sets the flag on each modem, but only on the start that adds JOB_OMITHEADER. Run on
            // each start it would overwrite a value changed since.
            tx.execute("UPDATE kvmodems SET MODEM_RESETMODEM = 1");
        };
        s.push_back(st);
    }
    s.push_back(col(71, "jobs.dat", "jobs", {{"JOB_CUSTOMHEADER", "VARCHAR(150) DEFAULT ''"}}));
    s.push_back(col(72, "jobs.dat", "jobs", {{"JOB_ONHOLD", B0}}));
    s.push_back(col(73, "privacy.dat", "privacy", {{"ADMIN", B0}}));
    s.push_back(col(74, "privacy.dat", "privacy", {{"SEEGLOBALSENT", B0}}));
    s.push_back(col(75, "privacy.dat", "privacy", {{"ALLOWAUTOIMPORT", B0}}));
    s.push_back(col(76, "kvssent.dat", "kvssent", {{"FS_BILLCODE", "VARCHAR(40) DEFAULT ''"}}, "Field FS_BILLCODE exist in kvssent.dat"));
    s.push_back(col(77, "kvssent.dat", "kvssent", {{"FS_COMPANY", "VARCHAR(40) DEFAULT ''"}}, "Field FS_COMPANY exist in kvssent.dat"));
    s.push_back(col(78, "kvssent.dat", "kvssent", {{"FS_MEMO", "VARCHAR(60) DEFAULT ''"}}, "Field FS_MEMO exist in kvssent.dat"));
    s.push_back(col(79, "jobs.dat", "jobs", {{"JOB_MEMO", "VARCHAR(60) DEFAULT ''"}}, "Field JOB_MEMO exist in jobs.dat"));
    s.push_back(col(80, "jobs.dat", "jobs", {{"JOB_COMPANY", "VARCHAR(40) DEFAULT ''"}}, "Field JOB_COMPANY exist in jobs.dat"));
    s.push_back(col(81, "jobs.dat", "jobs", {{"JOB_BILLCODE", "VARCHAR(40) DEFAULT ''"}}, "Field JOB_BILLCODE exist in jobs.dat"));
    s.push_back(col(82, "kvsoptions.dat", "kvsoptions", {{"OPTS_USECOMFOLDERS", B0}}));
    {
        // Existing rows first read the default 1, then the hook sets the number from the com port
        // stored in each row. As it runs only when the column is new, a modem moved to another
        // port later does not renumber old faxes.
        Step st = col(83, "kvsrecv.dat", "kvsrecv", {{"RF_MODEMRECEIVER", "INTEGER DEFAULT 1"}});
        st.extraTables = {"kvmodems"};
        st.after = [](Transaction& tx, UpgradeContext&, std::vector<std::string>&) { RenumberReceivedFaxModems(tx); };
        s.push_back(st);
        Step sn = col(84, "kvssent.dat", "kvssent", {{"FS_MODEMSENDER", "INTEGER DEFAULT 1"}});
        sn.extraTables = {"kvmodems"};
        sn.after = [](Transaction& tx, UpgradeContext&, std::vector<std::string>&) { RenumberSentFaxModems(tx); };
        s.push_back(sn);
    }
    s.push_back(always(85, "jobs.dat", "jobs", "CREATE INDEX IF NOT EXISTS BYPROCESSED ON jobs (JOB_PROCESSED)",
                       "Create (if not exists) Index ByProcessed on jobs.dat"));
    s.push_back(always(86, "jobs.dat", "jobs", "CREATE INDEX IF NOT EXISTS BYINPROGRESS ON jobs (JOB_ISINPROGRESS)",
                       "Create (if not exists) index ByInProgress on jobs.dat"));
    s.push_back(always(87, "jobs.dat", "jobs", "CREATE INDEX IF NOT EXISTS BYSENDIMMEDIATELY ON jobs (JOB_SENDIMMEDIATELY)",
                       "Create (if not exists) index BySendImmediately on jobs.dat"));
    s.push_back(always(88, "jobs.dat", "jobs", "CREATE INDEX IF NOT EXISTS BYDATETOSEND ON jobs (JOB_DATETOSEND)",
                       "Create (if not exists) index ByDateToSend on jobs.dat"));
    s.push_back(always(89, "jobs.dat", "jobs", "CREATE INDEX IF NOT EXISTS BYTIMETOSEND ON jobs (JOB_TIMETOSEND)",
                       "Create (if not exists) index ByTimeToSend on jobs.dat"));
    {
        Step st = always(90, "privacy.dat", "privacy", "", "Redefine Privacy.dat key ");
        st.sql.clear();
        st.after = [](Transaction& tx, UpgradeContext&, std::vector<std::string>&) { redefinePrivacyKey(tx); };
        s.push_back(st);
    }
    s.push_back(col(91, "clients.dat", "clients",
                    {{"CLIENT_NOTIFY", B0}, {"CLIENT_EMAIL", "VARCHAR(80) DEFAULT ''"}, {"CLIENT_ATTACH", B0},
                     {"CLIENT_ATTACHTYPE", "INTEGER DEFAULT 0"}},
                    nullptr, "Field CLIENT_NOTIFY added to clients.dat"));
    {
        // The default 0 marks the existing rules as unassigned, which is what migrateRules looks
        // for.
        Step st = col(92, "forwarding.dat", "forwarding", {{"FF_MODEMNUMBER", "INTEGER DEFAULT 0"}},
                      "Field FF_MODEMNUMBER NOT Added to forwarding.dat (exists)");
        st.extraTables = {"kvmodems"};
        // The rules are made per modem in the same transaction, so that a start that
        // dies here does not leave the column without its migration.
        st.after = [](Transaction& tx, UpgradeContext& ctx, std::vector<std::string>&) {
            ctx.forwardingModemColumnAdded = true;
            migrateRules(tx.connection());
        };
        s.push_back(st);
    }
    return s;
}

void runStep(const Step& st, UpgradeContext& ctx) {
    Database& db = ctx.db;
    std::vector<std::string> lines;
    if (ctx.failStep == st.no) throw DbError(DbErrorKind::Sql, "Step " + std::to_string(st.no) + " failed");
    // The same line is logged whether the file was there or has just been made.
    if (st.no == 1 || st.no == 2) {
        const TableInfo& info = tableInfo(st.table);
        fs::path file = tableFilePath(db.folder(), info);
        if (!fs::exists(file)) createTableFile(file, st.no == 1 ? sentLogsCreateSql() : recvLogsCreateSql());
        ctx.fileLog.push_back(st.present);
        return;
    }
    if (st.kind == Kind::File) {
        const TableInfo& info = tableInfo(st.table);
        fs::path file = tableFilePath(db.folder(), info);
        if (fs::exists(file)) {
            ctx.fileLog.push_back(st.present);
        } else {
            // Uses the first statement only, so the whole definition of a File step must fit in
            // it.
            createTableFile(file, st.sql[0]);
            ctx.fileLog.push_back(st.applied);
        }
        return;
    }
    std::vector<std::string> tables{st.table};
    tables.insert(tables.end(), st.extraTables.begin(), st.extraTables.end());
    Transaction tx(db, tables);
    const std::string sqlTable = tableInfo(st.table).sqlName;
    if (st.kind == Kind::Column) {
        // The first column speaks for the whole step: when it is found, the others are not looked
        // at.
        const Col& test = st.cols.front();
        if (hasColumn(tx.connection(), sqlTable, test.name)) {
            std::string line = st.present ? st.present
                                          : std::string("Field ") + test.name + " exists in " + st.file;
            if (!line.empty()) lines.push_back(line);
        } else {
            // Each column is tested again because ALTER TABLE fails on one that exists. If
            // CLIENT_NOTIFY is missing but CLIENT_EMAIL is there, step 91 adds the other three.
            for (const Col& c : st.cols)
                if (!hasColumn(tx.connection(), sqlTable, c.name))
                    tx.execute("ALTER TABLE " + sqlTable + " ADD COLUMN " + c.name + " " + c.type);
            lines.push_back(st.applied ? st.applied : std::string("Field ") + test.name + " Added to " + st.file);
            if (st.after) st.after(tx, ctx, lines);
        }
        // Step 10 drops the old column whether or not it added the new one.
        if (st.no == 10 && hasColumn(tx.connection(), sqlTable, test.name) && lines.size() == 1 && st.after &&
            lines[0].find(" exists in ") != std::string::npos)
            st.after(tx, ctx, lines);
    } else {
        for (const auto& sql : st.sql) tx.execute(sql);
        if (st.after) st.after(tx, ctx, lines);
        lines.push_back(st.applied);
    }
    tx.commit();
    // Handed over only after the commit, so a step that fails in its transaction leaves no line
    // claiming it was done.
    for (auto& l : lines) ctx.fileLog.push_back(std::move(l));
}

}  // namespace

// Each table has its own try, so a DbError from one does not keep the rest from being checked.
// Other exceptions go through to the caller.
void UpgradeTableVersions(Database& db) {
    for (const char* t : {"kvssent", "kvsrecv", "jobs", "kvmodems", "kvsoptions", "filters", "clients", "kvstats",
                          "forwarding", "forwardingfilters", "privacy", "patterns", "pemails", "phones", "login",
                          "rejects", "sentlogs", "recvlogs"}) {
        try {
            checkTableFile(db.filePath(t));  // one format so far: nothing to convert
        } catch (const DbError&) {
            kv::ignoreError("checked table by table; opening the table reports it");
        }
    }
}

bool AddAllNewDataTableFields(UpgradeContext& ctx) {
    ctx.db.closeConnections();
    UpgradeTableVersions(ctx.db);
    try {
        // Each step commits by itself. If step 40 throws, steps 1 to 39 stay done and 41 to 92 are
        // not tried; the next start passes over the finished ones and comes to 40 again.
        for (const Step& st : steps()) runStep(st, ctx);
    } catch (const std::exception& e) {
        std::string msg = std::string("Procedure: AddAllNewDataTableFields - Exception: ") + e.what();
        if (ctx.maintenanceLog) ctx.maintenanceLog(msg);
        if (ctx.warn) ctx.warn(msg);
        // Needed on this way out too, since the steps before the failure may have changed columns.
        ctx.db.closeConnections();
        return false;
    }
    ctx.db.closeConnections();  // column lists changed
    return true;
}

// Port 0 is answered before a connection to kvmodems is asked for.
int ModemNumberOfComPort(Database& db, int port) {
    if (port == 0) return 0;
    return modemOfPort(*db.connection({"kvmodems"}), port);
}

void RenumberReceivedFaxModems(Transaction& tx) { renumber(tx, "kvsrecv", "RF_MODEMRECEIVER", "RF_COMRECEIVER"); }
void RenumberSentFaxModems(Transaction& tx) { renumber(tx, "kvssent", "FS_MODEMSENDER", "FS_COMSENDER"); }

// Needs the FF_MODEMNUMBER column, so it can only run once step 92 has added it. Step 92 itself
// calls migrateRules directly, because its own transaction is already open.
void MigrateForwardingRules(Database& db) {
    Transaction tx(db, {"forwarding", "kvmodems"});
    migrateRules(tx.connection());
    tx.commit();
}

// Makes no copies first, unlike migrateRules, and leaves the commit to the caller.
void DeleteUnassignedForwardingRules(Transaction& tx) { tx.execute("DELETE FROM forwarding WHERE FF_MODEMNUMBER = 0"); }

// Takes the lines as they stand, so after a failed upgrade the log ends with the last step that
// got through.
void saveFileLog(const fs::path& dataFolder, const std::vector<std::string>& lines) {
    addSharedFolder(dataFolder.string());
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    writeWholeFile((dataFolder / "FileLog.log").string(), text);  // a failure never stops the start
}

}  // namespace kv::db
