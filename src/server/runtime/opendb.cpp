// Opening the database at start-up: the data and working folders, the missing tables built
// from their scripts, the schema upgrade, every table of the data module opened (a damaged
// one repaired, or recreated empty when the administrator agrees), and the tidying steps
// that follow: logs kept apart moved back, stale login and privacy rows, com-port checks.
#include "server/runtime/runtime.h"

#include "platform/accessrights.h"
#include "platform/faxport.h"
#include "platform/folders.h"
#include "platform/sharedfiles.h"
#include "storage/buildtables.h"
#include "storage/funcs.h"
#include "storage/settings.h"
#include "storage/tablefuncs.h"
#include "storage/upgrade.h"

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

    NewDatabase = db::BuildTables(DataPath, true, 0).newDatabase;
    EnsurePrivacyTable();
    FileLogPath = AddTrailingBackslash(DataPath) + "FileLog.log";

    db::UpgradeContext ctx{core_.dm().database(), FileLogList};
    ctx.initialAdminPassword = Settings().InitialAdminPassword;
    ctx.warn = [this](const std::string& text) { core_.prompter().warning(text); };
    ctx.maintenanceLog = [this](const std::string& text) { FileLogList.push_back(text); };
    db::AddAllNewDataTableFields(ctx);
    ForwardingModemColumnAdded = ctx.forwardingModemColumnAdded;

    core_.SetSplashStatus("Opening Tables...");
    for (db::Table* t : core_.dm().tables()) {
        core_.SetSplashStatus("Opening " + t->name());
        try {
            t->open();
            continue;
        } catch (const db::DbError& e) {
            if (!isDamage(e)) continue;  // stays closed; ForceAllTablesOpen raises it later
            core_.LogMessage("[OpenDataTables] " + t->name() + ": " + e.what());
        }
        if (db::TryRepairTable(*t)) {
            core_.LogMessage("[OpenDataTables] Table " + t->name() + " was repaired");
            continue;
        }
        if (!core_.prompter().askYesNo("Data in table " + t->name() +
                                " is corrupt.  The table could not be repaired.  A new (empty) table must be "
                                "created, continue ?")) {
            core_.prompter().warning("The Fax Server must shutdown, a required data file is not available");
            TerminateRequested = true;
            db::saveFileLog(DataPath, FileLogList);
            return;
        }
        // Emptied in place (the damaged file kept aside), never unlinked under a client.
        t->close();
        core_.dm().database().closeConnections();
        const auto file = core_.dm().database().filePath(t->name());
        ClearReadOnly(file.string());
        GrantFullAccess(file.string());
        db::recreateTable(file, tableSchema(*t), core_.dm().database().locks());
        t->open();
        core_.LogMessage("[OpenDataTables] Table " + t->name() + " was created again, empty");
    }

    if (!core_.dm().PrivacyTable->active()) core_.dm().PrivacyTable->open();
    if (core_.dm().PrivacyTable->isEmpty()) outgoing_.FillPrivacyTable();
    db::saveFileLog(DataPath, FileLogList);
}

void Runtime::EnsurePrivacyTable() {
    if (std::filesystem::exists(AddTrailingBackslash(DataPath) + "privacy.dat")) return;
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
