// Opening the database at start-up: the data and working folders, the missing tables built
// from their scripts, the schema upgrade, every table of the data module opened (a damaged
// one repaired, or recreated empty when the administrator agrees), and the tidying steps
// that follow: logs kept apart moved back, stale login and privacy rows, com-port checks.
#include "server/runtime/runtime.h"

#include "platform/accessrights.h"
#include "platform/faxport.h"
#include "platform/folders.h"
#include "platform/sharedfiles.h"
#include "storage/archivelist.h"
#include "storage/buildtables.h"
#include "storage/dbregistry.h"
#include "storage/funcs.h"
#include "storage/settings.h"
#include "storage/tablefuncs.h"
#include "storage/upgrade.h"

#include <algorithm>
#include <filesystem>

namespace kv::server {

namespace {
// The kinds of failure that count as a damaged table: broken contents and read or write
// errors. A file that is not ours or is newer is refused elsewhere and never rebuilt.
bool isDamage(const db::DbError& e) {
    return e.kind() == db::DbErrorKind::Damaged || e.kind() == db::DbErrorKind::IO;
}

// The statements a table is made from: its build script, or for the two log tables the
// statement the upgrade uses.
std::string tableSchema(const db::Table& t) {
    if (t.info().sqlName == "sentlogs") return db::sentLogsCreateSql();
    if (t.info().sqlName == "recvlogs") return db::recvLogsCreateSql();
    return db::readScript(programFolder() / t.info().scriptFile);
}
}  // namespace

void Runtime::OpenDataTables() {
    FileLogList.clear();
    addSharedFolder(DataPath);  // the clients write here: nothing below it is reached through a link
    WorkingPath = AddTrailingBackslash(DataPath) + "working";
    EnsureFolder(WorkingPath);
    ClearReadOnlyInFolder(WorkingPath);
    EnsureFolder(DataPath);

    auto& shares = shareManager();
    if (!shares.ShareExists(kShareName)) shares.CreateShare(DataPath, kShareName);

    core_.dm().closeAll();
    core_.dm().setDataFolder(DataPath);
    core_.dm().log = [this](const std::string& line) { core_.LogMessage(line); };
    core_.dm().clock = &core_.clock();

    // A jobs table that is not there as a file of its own is built anew below.
    std::error_code ec;
    bool jobsAnew = !std::filesystem::is_regular_file(
        std::filesystem::symlink_status(db::tableFilePath(DataPath, db::tableInfo("jobs")), ec));
    NewDatabase = db::BuildTables(DataPath, true, 0).newDatabase;
    // A server or client killed in a commit across tables leaves SQLite's super-journal;
    // one that no journal needs any more would stay for ever.
    try {
        for (const std::string& name : db::removeOrphanSuperJournals(DataPath, core_.dm().database().locks()))
            core_.LogMessage("[OpenDataTables] Left-over journal " + name + " removed");
    } catch (const std::exception& e) {
        core_.LogMessage(std::string("[OpenDataTables] Left-over journals not looked at: ") + e.what());
    }
    EnsurePrivacyTable();
    FileLogPath = AddTrailingBackslash(DataPath) + "FileLog.log";

    db::UpgradeContext ctx{core_.dm().database(), FileLogList};
    ctx.initialAdminPassword = Settings().InitialAdminPassword;
    ctx.warn = [this](const std::string& text) { core_.prompter().warning(text); };
    ctx.maintenanceLog = [this](const std::string& text) { FileLogList.push_back(text); };
    db::AddAllNewDataTableFields(ctx);
    ForwardingModemColumnAdded = ctx.forwardingModemColumnAdded;

    core_.SetSplashStatus("Opening Tables...");
    const std::vector<db::Table*> tables = core_.dm().tables();
    const std::vector<int>& places = db::Tdm::TableComponentPlaces();
    for (size_t i = 0; i < tables.size(); ++i) {
        // The components ahead of this table open at once; the bar counts them too.
        core_.SetSplashProgress((places[i] - 1) * 100 / db::Tdm::kComponentCount);
        if (!OpenDataTable(*tables[i], jobsAnew)) return;
        core_.SetSplashProgress(places[i] * 100 / db::Tdm::kComponentCount);
    }
    core_.SetSplashProgress(100);

    if (jobsAnew) ContinueJobNumbers();
    if (!core_.dm().PrivacyTable->active()) core_.dm().PrivacyTable->open();
    if (core_.dm().PrivacyTable->isEmpty()) outgoing_.FillPrivacyTable();
    db::saveFileLog(DataPath, FileLogList);
}

// Opens one table of the data module at start-up: a damaged one is repaired, or made anew
// when the administrator agrees. False when the program must end instead.
bool Runtime::OpenDataTable(db::Table& t, bool& jobsAnew) {
    core_.SetSplashStatus("Opening " + t.name());
    try {
        t.open();
        return true;
    } catch (const db::DbError& e) {
        if (!isDamage(e)) return true;  // stays closed; ForceAllTablesOpen raises it later
        core_.LogMessage("[OpenDataTables] " + t.name() + ": " + e.what());
    }
    if (db::TryRepairTable(t)) {
        core_.LogMessage("[OpenDataTables] Table " + t.name() + " was repaired");
        if (t.info().sqlName == "jobs") jobsAnew = true;  // the numbers it handed out may be lost with it
        return true;
    }
    if (!core_.prompter().askYesNo("Data in table " + t.name() +
                                   " is corrupt.  The table could not be repaired.  A new (empty) table must be "
                                   "created, continue ?")) {
        core_.prompter().warning("The Fax Server must shutdown, a required data file is not available");
        TerminateRequested = true;
        db::saveFileLog(DataPath, FileLogList);
        return false;
    }
    // Emptied in place (the damaged file kept aside), never unlinked under a client.
    t.close();
    core_.dm().database().closeConnections();
    const auto file = core_.dm().database().filePath(t.name());
    ClearReadOnly(file.string());
    GrantFullAccess(file.string());
    db::recreateTable(file, tableSchema(t), core_.dm().database().locks());
    t.open();
    if (t.info().sqlName == "jobs") jobsAnew = true;
    core_.LogMessage("[OpenDataTables] Table " + t.name() + " was created again, empty");
    return true;
}

void Runtime::ContinueJobNumbers() {
    const std::string sql = " WHERE FS_JOB BETWEEN 1 AND 2147483647";  // numbers a job can carry
    int64_t highest = 0;
    auto take = [&highest](const std::vector<db::Row>& rows) {
        if (!rows.empty()) highest = std::max(highest, rows[0][0].asInt());
    };
    try {
        take(core_.dm().database().select({"kvssent"}, "SELECT max(FS_JOB) FROM kvssent" + sql));
    } catch (const std::exception& e) {
        core_.LogMessage(std::string("[OpenDataTables] Sent job numbers not read: ") + e.what());
    }
    std::vector<std::string> archives;
    ReadArchiveList(archives);
    for (const std::string& name : archives) {
        const std::filesystem::path folder = GetArchivePath(name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(folder / "sentarchive.dat", ec)) continue;
        try {
            db::Database archive(folder);
            take(archive.select({"sentarchive"}, "SELECT max(FS_JOB) FROM sentarchive" + sql));
        } catch (const std::exception& e) {
            core_.LogMessage("[OpenDataTables] Job numbers of archive " + name + " not read: " + e.what());
        }
    }
    if (highest <= 0) return;
    db::Transaction t(core_.dm().database(), {"jobs"});
    t.execute("UPDATE sqlite_sequence SET seq = ? WHERE name = 'jobs' AND seq < ?", {highest, highest});
    t.execute("INSERT INTO sqlite_sequence (name, seq) SELECT 'jobs', ? "
              "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'jobs')",
              {highest});
    t.commit();
    core_.LogMessage("[OpenDataTables] The jobs table was built anew; job numbers go on after " +
                     std::to_string(highest));
}

void Runtime::EnsurePrivacyTable() {
    std::error_code ec;
    const std::string file = AddTrailingBackslash(DataPath) + "privacy.dat";
    if (std::filesystem::exists(file, ec) && !std::filesystem::is_symlink(file, ec)) return;
    db::runBuildScript(DataPath, "privacy");
    FileLogList.push_back("Create (if not exists) index ByName on privacy.dat");
}

namespace {
// Moves the logs kept in `logTable` back into their fax rows, one row at a time and each in
// one transaction, then drops the logs whose fax row is gone.
void moveLogsBack(db::Database& db, const std::string& faxTable, const std::string& logTable, const std::string& key,
                  const std::string& logColumn) {
    if (db.select({logTable}, "SELECT 1 FROM " + logTable + " LIMIT 1").empty()) return;
    for (const auto& r : db.select({faxTable}, "SELECT " + key + " FROM " + faxTable)) {
        const db::Value index = r[0];
        db::Transaction tx(db, {faxTable, logTable});
        auto logs = tx.select("SELECT " + logColumn + " FROM " + logTable + " WHERE " + key + " = ?", {index});
        if (logs.empty()) continue;
        tx.execute("UPDATE " + faxTable + " SET " + logColumn + " = ? WHERE " + key + " = ?", {logs[0][0], index});
        tx.execute("DELETE FROM " + logTable + " WHERE " + key + " = ?", {index});
        tx.commit();
    }
    db.execute({logTable}, "DELETE FROM " + logTable);
}
}  // namespace

void Runtime::MoveLogBlobsBack() {
    auto& db = core_.dm().database();
    moveLogsBack(db, "kvssent", "sentlogs", "FS_INDEX", "FS_LOG");
    moveLogsBack(db, "kvsrecv", "recvlogs", "RF_INDEX", "RF_LOG");
    for (db::Table* t : {core_.dm().SendTable.get(), core_.dm().RecvTable.get(), core_.dm().SentLogTable.get(), core_.dm().RecvLogTable.get()})
        if (t->active()) t->refresh();
}

namespace {
// Deletes the rows of workstations that are no longer clients; a failure never stops the start.
void deleteNonClients(db::Database& db, const std::string& table) {
    try {
        db.execute({table, "clients"}, "DELETE FROM " + table +
                                           " WHERE COMPUTERNAME NOT IN "
                                           "(SELECT CLIENT_NAME FROM clients WHERE CLIENT_NAME IS NOT NULL)");
    } catch (const std::exception&) {
    }
}
}  // namespace

void Runtime::CleanupLoginTable() {
    deleteNonClients(core_.dm().database(), "login");
    if (core_.dm().LoginTable->active()) core_.dm().LoginTable->refresh();
}

void Runtime::CleanupPrivacyTable() {
    deleteNonClients(core_.dm().database(), "privacy");
    if (core_.dm().PrivacyTable->active()) core_.dm().PrivacyTable->refresh();
}

void Runtime::CheckComPortAssignments() {
    auto rows = core_.dm().database().select(
        {"kvmodems"}, "SELECT MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION, MODEM_USETAPI FROM kvmodems ORDER BY MODEM_NUMBER");
    for (const auto& r : rows) {
        if (r[3].asBool()) continue;
        const int port = static_cast<int>(r[1].asInt());
        if (port != 0 && faxport::CheckComPort(port)) continue;
        if (FunctionReceives(r[2].asInt())) modems_.ComPortsValid = false;
        core_.prompter().warning("The com port (" + std::to_string(port) + ") assigned to modem number " +
                          std::to_string(r[0].asInt()) +
                          "\nis invalid, use settings->modems to correct the port assignment");
    }
}

}  // namespace kv::server
