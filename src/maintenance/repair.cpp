// Table repair and optimisation on SQLite table files.
#include "maintenance/repair.h"

#include "platform/sharedfiles.h"
#include "storage/buildtables.h"
#include "storage/datamod.h"
#include "storage/db.h"
#include "storage/upgrade.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace kv::maintenance {

// Repairs or replaces damaged SQLite table files and reports progress through callbacks.
// RepairAndOptimize takes the tables one by one; for each, repairOne closes the table and its
// connections, lets the storage code check and repair the file, then optimises it. When the repair
// leaves nothing usable, KeepAsideAndRebuild copies the file aside, builds an empty table in
// memory from TableSchemaText and writes it over the old file with SQLite's backup. An exception
// in one table becomes a status and a warning, so the next table still gets its turn.
std::string TableSchemaText(const db::TableInfo& info, const std::filesystem::path& programFolder) {
    // The two log tables have their statement in the storage code, not in a script; names compare
    // without regard to case.
    if (db::equalsNoCase(info.sqlName, "sentlogs")) return db::sentLogsCreateSql();
    if (db::equalsNoCase(info.sqlName, "recvlogs")) return db::recvLogsCreateSql();
    return db::readScript(programFolder / info.scriptFile);
}

namespace {

// A new name beside the file for its damaged copy.
std::filesystem::path asideName(const std::filesystem::path& file) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // The stamp has a resolution of one second, so a second copy within that second gets "-1"
    // after it, the next "-2", until a name is free.
    for (int n = 0;; ++n) {
        std::filesystem::path p = file;
        std::string suffix = std::string(".") + stamp;
        if (n) {
            suffix += '-';
            suffix += std::to_string(n);
        }
        p += suffix + ".damaged.bak";
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return p;
    }
}

// SQLite leaves a null handle when it cannot allocate one. The text is copied, so it outlives the
// handle, but it must be taken before the handle is closed.
std::string sqliteMessage(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}

// Writes the in-memory database over the file's pages through SQLite's backup.
bool backupOver(sqlite3* mem, const std::filesystem::path& file, std::string& error) {
    sqlite3* dst = nullptr;
    int rc = SQLITE_OK;
    try {
        dst = db::openTableHandle(file, false);
    } catch (const db::DbError& e) {
        error = e.what();
        return false;
    }
    {
        sqlite3_busy_timeout(dst, 1500);
        sqlite3_backup* b = sqlite3_backup_init(dst, "main", mem, "main");
        if (b) {
            // A count of -1 copies all pages in one step. Success is SQLITE_DONE, which is turned
            // into SQLITE_OK below; the finish call is needed after a failed step too, as it ends
            // the write on the destination.
            rc = sqlite3_backup_step(b, -1);
            sqlite3_backup_finish(b);
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        } else {
            // A backup that cannot start leaves its error in the destination handle, not in the
            // source.
            rc = sqlite3_errcode(dst);
        }
    }
    if (rc != SQLITE_OK) error = sqliteMessage(dst);
    sqlite3_close_v2(dst);
    return rc == SQLITE_OK;
}

}  // namespace

std::filesystem::path KeepAsideAndRebuild(const std::filesystem::path& file, const std::string& schemaSql) {
    namespace fs = std::filesystem;
    db::refuseLinkedTableFile(file);
    db::checkTableFile(file);  // a file of another program or a newer version is never touched
    const fs::path aside = asideName(file);
    std::error_code ec;
    // A failed size query on the copy yields the largest integer, which matches no real size, so
    // it counts as a failed copy and the original stays untouched.
    if (!copyFileInto(file.string(), aside.string()) || fs::file_size(aside, ec) != fs::file_size(file))
        throw db::DbError(db::DbErrorKind::IO,
                          "Cannot keep a copy of " + file.string() + " aside: " + std::strerror(errno));
    sqlite3* mem = nullptr;
    sqlite3_open(":memory:", &mem);
    const std::string sql = "PRAGMA application_id=" + std::to_string(db::kApplicationId) +
                            "; PRAGMA user_version=" + std::to_string(db::kFormatVersion) + "; BEGIN; " + schemaSql +
                            "; COMMIT;";
    char* err = nullptr;
    // The script runs in memory before the file is opened for writing, so a faulty script ends
    // here with the file unchanged.
    if (sqlite3_exec(mem, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqliteMessage(mem);
        sqlite3_free(err);
        sqlite3_close(mem);
        throw db::DbError(db::DbErrorKind::Sql, "Cannot build " + file.string() + ": " + msg);
    }
    std::string error;
    bool done = backupOver(mem, file, error);
    if (!done) {
        // SQLite cannot write over pages it cannot read: empty the file in place (its
        // content is safe in the copy) and build into it as into a new one.
        const int fd = openNoFollow(file.string(), O_WRONLY | O_TRUNC);
        if (fd >= 0) {
            ::close(fd);
            done = backupOver(mem, file, error);
        } else {
            error = std::strerror(errno);
        }
    }
    sqlite3_close(mem);
    if (!done) throw db::DbError(db::DbErrorKind::IO, "Cannot rebuild " + file.string() + ": " + error);
    return aside;
}

namespace {

void repairOne(db::Table& t, const std::filesystem::path& programFolder, const RepairEvents& ev) {
    auto status = [&](const std::string& s) {
        if (ev.tableStatus) ev.tableStatus(t.name(), s);
    };
    auto bar = [&](const std::string& s) {
        if (ev.statusBar) ev.statusBar(s);
    };
    auto warn = [&](const std::string& s) {
        if (ev.warning) ev.warning(s);
    };
    db::Database& db = t.database();
    status("Closing...");
    // Kept before closing, because the table is opened again under the same index at the end.
    const std::string index = t.indexName();
    t.close();
    try {
        // No connection of ours may hold the file while it is checked and rewritten.
        db.closeConnections();
        status("Opened Exclusive...");
        bar("Repairing Table " + t.name());
        const std::filesystem::path file = db.filePath(t.name());
        // The table's own definitions first: a rebuild from them keeps every readable row.
        const db::RepairResult r = db::repairTable(file, {}, db.locks());
        if (r.usable) {
            status("Repaired");
            bar("Optimizing Table " + t.name());
            db::optimiseTable(file, db.locks());
            status("Optimized");
        } else {
            status("Repair Failed");
            warn("Corruption in Table: " + t.name() + " could not be repaired.  A new (empty) file will be created.");
            KeepAsideAndRebuild(file, TableSchemaText(t.info(), programFolder));
            status("Repair Failed/Rebuilt");
        }
    } catch (const std::exception& e) {
        status(std::string("Repair Failed - ") + e.what());
        warn(t.name() + " could not be repaired/optimized, the exception is: " + e.what());
    }
    // Runs after success and failure alike, so the table does not stay closed because its repair
    // failed.
    try {
        t.setIndexName(index);
        t.open();
    } catch (const std::exception& e) {
        warn(t.name() + " could not be opened again: " + e.what());
    }
}

}  // namespace

void RepairAndOptimize(db::Tdm& dm, const std::filesystem::path& programFolder, const RepairEvents& events) {
    const auto tables = dm.tables();
    for (size_t i = 0; i < tables.size(); ++i) {
        // Sent before the table is worked on: with three tables the values are 33, 66 and 100.
        if (events.overall) events.overall(static_cast<int>((i + 1) * 100 / tables.size()));
        if (tables[i]) repairOne(*tables[i], programFolder, events);
    }
    if (events.statusBar) events.statusBar("Repair/Optimize Complete");
    if (events.overall) events.overall(100);
}

}  // namespace kv::maintenance
