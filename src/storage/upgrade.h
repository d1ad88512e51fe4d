// Schema upgrade: brings a data folder made by an earlier version to the current
// columns, indexes and tables, step by step and without losing rows. Every step tests
// first and changes only what is missing, so a second start changes nothing; each step
// and its one-time migration commit together, so an interrupted one is redone.
#pragma once

#include "storage/db.h"

#include <functional>
#include <string>
#include <vector>

namespace kv::db {

struct UpgradeContext {
    Database& db;
    std::vector<std::string>& fileLog;  // the lines of "FileLog.log"
    // The administrator password a new options row gets (a setting; no built-in value).
    std::string initialAdminPassword{};
    // Warning shown to the administrator and line for the maintenance log on failure.
    std::function<void(const std::string&)> warn{};
    std::function<void(const std::string&)> maintenanceLog{};
    // Set when the last step added FF_MODEMNUMBER (its migration has run with it).
    bool forwardingModemColumnAdded = false;
    // Test hook: a step number that fails before it changes anything; 0 for none.
    int failStep = 0;
};

constexpr int kUpgradeStepCount = 92;

// Runs the format check and the 92 steps. Returns false when a step failed (the
// remaining steps did not run; the next start tries again).
bool AddAllNewDataTableFields(UpgradeContext& ctx);

// Checks every table file of the folder is of our format; nothing to convert yet.
void UpgradeTableVersions(Database& db);

// MODEM_NUMBER of the first modem on that com port; 0 for port 0 or none.
int ModemNumberOfComPort(Database& db, int port);
// Moves old com-port numbers of received / sent rows to modem numbers.
void RenumberReceivedFaxModems(Transaction& tx);
void RenumberSentFaxModems(Transaction& tx);
// Copies every unassigned forwarding rule once per receiving modem, then deletes the
// unassigned rules. Safe to run again: it only touches rules with FF_MODEMNUMBER 0.
void MigrateForwardingRules(Database& db);
void DeleteUnassignedForwardingRules(Transaction& tx);

// The statements that create the two log tables (they have no build script).
const char* sentLogsCreateSql();
const char* recvLogsCreateSql();

// FileLog.log written from the lines, replacing an older file; errors ignored.
void saveFileLog(const std::filesystem::path& dataFolder, const std::vector<std::string>& lines);

}  // namespace kv::db
