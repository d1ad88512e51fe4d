// Repair and optimisation of every table of the main data module, one table at a time:
// the integrity check, a rebuild from every readable row when it fails, VACUUM when the
// table is sound. A table that cannot be rebuilt from its own definitions is made anew
// from its build script, its damaged file kept aside first: nothing is deleted. What a
// dialog shows comes out through the events.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kv::db {
class Tdm;
struct TableInfo;
}  // namespace kv::db

namespace kv::maintenance {

struct RepairEvents {
    // A table's row: "Closing...", "Opened Exclusive...", "Repaired", "Optimized"; or
    // "Repair Failed", "Repair Failed/Rebuilt"; or "Repair Failed - " + message.
    std::function<void(const std::string& table, const std::string& status)> tableStatus;
    std::function<void(const std::string& text)> statusBar;
    std::function<void(int percent)> overall;   // all tables
    std::function<void(const std::string& text)> warning;
};

// The statements a table is made from: its build script in the program folder, or for the
// two log tables the statement the upgrade uses.
std::string TableSchemaText(const db::TableInfo& info, const std::filesystem::path& programFolder);

// Makes a table anew and empty from `schemaSql` in place (the file keeps its identity, so
// a program holding it open never writes into a file that lies elsewhere), after a copy of
// the damaged file has been kept beside it; also when SQLite can no longer read the
// file's own first page. Returns the copy's path; throws when no copy could be made, and
// then leaves the file as it was.
std::filesystem::path KeepAsideAndRebuild(const std::filesystem::path& file, const std::string& schemaSql);

// Repairs and optimises every table of `dm` in order; each is closed meanwhile and opened
// again afterwards with its index, whatever the outcome.
void RepairAndOptimize(db::Tdm& dm, const std::filesystem::path& programFolder, const RepairEvents& events);

}  // namespace kv::maintenance
