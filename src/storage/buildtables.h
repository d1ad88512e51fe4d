// Building the base tables of a data folder from the SQL build scripts of the program
// folder: every missing table file is built aside from its script and put in place.
// Script failures go to "CreateDB.Log"; a run tells whether it made a new database.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::db {

struct BuildResult {
    bool newDatabase = false;           // the options table's file appeared during the run
    std::vector<std::string> failures;  // "script --- message" lines
};

// Runs every base script (all) or only the one numbered `number` against `folder`.
// `scriptFolder` defaults to the program folder.
BuildResult BuildTables(const std::filesystem::path& folder, bool all, int number,
                        const std::filesystem::path& scriptFolder = {});

// Builds one table (base, archive or gateway table) from its script when its file is
// missing; throws DbError on any failure. Returns true when it built the file.
bool runBuildScript(const std::filesystem::path& folder, const std::string& table,
                    const std::filesystem::path& scriptFolder = {});

// The text of a script file; throws DbError(IO) when it cannot be read.
std::string readScript(const std::filesystem::path& file);

}  // namespace kv::db
