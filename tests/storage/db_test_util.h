// Shared fixture helpers of the database tests: a data folder built from the real
// build scripts, and raw SQLite access that stands for another program on the files.
#pragma once

#include "storage/buildtables.h"
#include "storage/db.h"
#include "support/tempdir.h"

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

inline std::filesystem::path scriptDir() { return programDir(); }

// A data folder with every base table built.
struct DataFolder {
    TempDir dir{"kvdb"};
    kv::db::BuildResult build = kv::db::BuildTables(dir.path(), true, 0, scriptDir());
    const std::filesystem::path& path() const { return dir.path(); }
};

// Another program's connection to a table file, without retries.
struct RawConn {
    sqlite3* db = nullptr;
    explicit RawConn(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db); }
    ~RawConn() { sqlite3_close(db); }
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    long long scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    // The first column of every row of a query, as text ("" for NULL).
    std::vector<std::string> texts(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* v = sqlite3_column_text(st, 0);
            out.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
        }
        sqlite3_finalize(st);
        return out;
    }
    // The file's schema: every CREATE statement, in name order.
    std::vector<std::string> schema() { return texts("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"); }
};

}  // namespace kvtest
