// The automatic archive thread. One connection per table pass holds the archive file with
// the source table (and its log table, when there is one) attached, so that the copy and
// the delete of a row commit together.
#include "maintenance/archivethread.h"

#include "maintenance/archivecopy.h"
#include "maintenance/threadlog.h"
#include "maintenance/threadpurge.h"
#include "platform/datetime.h"
#include "common/threadmsgs.h"
#include "storage/db.h"
#include "storage/dbregistry.h"

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace kv::maintenance {

const ArchiveKind kArchiveReceived{"kvsrecv", "recvarchive", "recvlogs", "RF_INDEX", "RF_DATERECV", "RF_LOG"};
const ArchiveKind kArchiveSent{"kvssent", "sentarchive", "sentlogs", "FS_INDEX", "FS_DATESENT", "FS_LOG"};

namespace {

struct ColumnDef {
    std::string name, type, defaultValue;
};

std::vector<ColumnDef> columnsOf(db::Connection& c, const std::string& schema, const std::string& table) {
    std::vector<ColumnDef> out;
    for (const db::Row& r : c.select("SELECT name, type, dflt_value FROM pragma_table_info(?, ?)", {table, schema}))
        out.push_back({r[0].asString(), r[1].asString(), r[2].asString()});
    if (out.empty()) throw db::DbError(db::DbErrorKind::Sql, "Table " + table + " not found");
    return out;
}

bool hasColumn(const std::vector<ColumnDef>& cols, const std::string& name) {
    for (const auto& c : cols)
        if (db::equalsNoCase(c.name, name)) return true;
    return false;
}

}  // namespace

std::vector<std::string> UpgradeArchiveTable(db::Connection& c, const std::string& sourceSchema,
                                             const std::string& sourceTable, const std::string& archiveSchema,
                                             const std::string& archiveTable) {
    // Types and defaults come from a table file and go into a statement: only plain ones
    // are carried over.
    static const std::regex plainType(R"([A-Za-z0-9_ ]*(\([0-9, ]*\))?)");
    static const std::regex plainDefault(R"(-?[0-9]+(\.[0-9]+)?|'[^']*')");
    const auto source = columnsOf(c, sourceSchema, sourceTable);
    const auto archive = columnsOf(c, archiveSchema, archiveTable);
    std::vector<std::string> added;
    for (const auto& col : source) {
        if (hasColumn(archive, col.name)) continue;
        std::string sql = "ALTER TABLE " + db::quoteIdent(archiveSchema) + "." + db::quoteIdent(archiveTable) +
                          " ADD COLUMN " + db::quoteIdent(col.name);
        if (std::regex_match(col.type, plainType)) sql += " " + col.type;
        if (!col.defaultValue.empty() && std::regex_match(col.defaultValue, plainDefault))
            sql += " DEFAULT " + col.defaultValue;
        c.exec(sql);
        added.push_back(col.name);
    }
    return added;
}

TArchiveThread::TArchiveThread(evl::EventLoop& mainLoop, ArchiveSettings settings)
    : QuitAwareWorker(std::string(server::kAutoArchiveSource), mainLoop), settings_(std::move(settings)) {
    setQuitAcknowledgement(std::string(server::kQuitAcknowledged));
    setLogSink(server::threadMessageSink(*this));
}

void TArchiveThread::execute() {
    reportReady(evl::Message(server::WM_ARCHIVEREADY), std::chrono::duration_cast<Duration>(kReadyAnswerWait));
    evl::Message m;
    while (nextMessage(m))
        if (m.id == server::WM_AUTOARCHIVE) RunPass();
}

void TArchiveThread::RunPass() {
    postBusyState(*this, true);
    std::error_code ec;
    if (settings_.archiveFolder.empty() || !fs::is_directory(settings_.archiveFolder, ec)) {
        // An archive removed from the list or from the disk stays gone until someone acts:
        // said once, and the main window does not retry it every few minutes.
        if (!missingReported_) log("Execute Error: The archive " + settings_.archiveName + " does not exist");
        missingReported_ = true;
        postToMain(
            evl::Message(server::WM_ARCHIVECOMPLETE, server::kArchivePassNoArchive, server::kArchivePassNoArchive));
        postBusyState(*this, false);
        return;
    }
    missingReported_ = false;
    bool failed = false;
    try {
        if (settings_.archiveRecv && HasRowsToArchive(kArchiveReceived)) recvCount_ = ArchiveTable(kArchiveReceived);
        if (!quitReceived() && settings_.archiveSent && HasRowsToArchive(kArchiveSent))
            sentCount_ = ArchiveTable(kArchiveSent);
    } catch (const std::exception& e) {
        // The pass ends here, but the thread stays for the next one: the main window is told
        // so it enables its commands again and tries later.
        log("Execute Error: " + std::string(e.what()));
        failed = true;
    }
    postToMain(failed ? evl::Message(server::WM_ARCHIVECOMPLETE, -1, -1)
                      : evl::Message(server::WM_ARCHIVECOMPLETE, sentCount_, recvCount_));
    sentCount_ = 0;
    recvCount_ = 0;
    postBusyState(*this, false);
}

std::string TArchiveThread::CutOff(const ArchiveKind& kind) const {
    // A row dated on the cut-off day stays.
    return PurgeCutOff(nowDateTime(), &kind == &kArchiveSent ? settings_.sentDays : settings_.recvDays);
}

bool TArchiveThread::HasRowsToArchive(const ArchiveKind& kind) {
    db::Database db(settings_.databaseFolder);
    const std::string cutOff = CutOff(kind);
    return !db.select({kind.sourceTable},
                      "SELECT 1 FROM " + std::string(kind.sourceTable) + " WHERE " + kind.dateColumn + " < ? LIMIT 1",
                      {cutOff})
                .empty();
}

int32_t TArchiveThread::ArchiveTable(const ArchiveKind& kind) {
    const std::string src = kind.sourceTable;
    const std::string logs = kind.logTable;
    const std::string key = kind.keyColumn;
    const fs::path dataFolder = settings_.databaseFolder;
    // An archive no longer listed has no folder: never a path relative to the working folder.
    if (settings_.archiveFolder.empty())
        throw db::DbError(db::DbErrorKind::IO, "The archive " + settings_.archiveName + " does not exist");
    std::vector<db::Connection::FileRef> files{
        {kind.archiveTable, db::tableFilePath(settings_.archiveFolder, db::tableInfo(kind.archiveTable))},
        {src, db::tableFilePath(dataFolder, db::tableInfo(src))}};
    // Logs kept apart by an older version until the next start moves them back.
    const fs::path logFile = db::tableFilePath(dataFolder, db::tableInfo(logs));
    std::error_code ec;
    const bool hasLogs = fs::exists(logFile, ec);
    if (hasLogs) files.push_back({logs, logFile});
    db::Connection c(files, db::LockSettings{});

    const TableRef archive{"main", kind.archiveTable};
    const TableRef source{src, src};
    for (const std::string& name : UpgradeArchiveTable(c, src, src, "main", kind.archiveTable))
        log("Column " + name + " added to the archive table " + kind.archiveTable);
    // The archive gives the row a new key.
    const std::vector<std::string> columns = ColumnsOf(c, source, {key});

    const std::string cutOff = CutOff(kind);
    std::vector<int64_t> keys;
    for (const db::Row& r : c.select("SELECT " + key + " FROM " + source.sql() + " WHERE " + kind.dateColumn +
                                         " < ? ORDER BY " + key,
                                     {cutOff}))
        keys.push_back(r[0].asInt());

    const TableRef logTable{logs, logs};
    const std::string logColumn = kind.logColumn;
    int32_t count = 0;
    for (int64_t k : keys) {
        // The date is looked at again: the row may have changed or gone since the keys were read.
        const int64_t moved = MoveRow(c, source, key, archive, columns, k, std::string(kind.dateColumn) + " < ?",
                                      {cutOff}, [&](int64_t newKey) {
                                          if (!hasLogs) return;
                                          c.execute("UPDATE " + archive.sql() + " SET " + logColumn + " = (SELECT " +
                                                        logColumn + " FROM " + logTable.sql() + " WHERE " + key +
                                                        " = ?) WHERE " + key + " = ? AND " + logColumn + " IS NULL",
                                                    {k, newKey});
                                          c.execute("DELETE FROM " + logTable.sql() + " WHERE " + key + " = ?", {k});
                                      });
        if (moved == 0) continue;
        ++count;
        pauseOnLoopClock(*this, kArchiveRowPause);
        if (QuitWaiting()) break;
    }
    return count;
}

}  // namespace kv::maintenance
