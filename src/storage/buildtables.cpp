// Build-script runner for the base tables.
#include "storage/buildtables.h"

#include "platform/datetime.h"
#include "platform/folders.h"
#include "platform/sharedfiles.h"

#include "storage/db.h"
#include "storage/dbregistry.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kv::db {

namespace fs = std::filesystem;

std::string readScript(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DbError(DbErrorKind::IO, "Cannot open file \"" + file.string() + "\". No such file or directory");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// Builds the table's file from its script when missing; a present file is left alone
// after checking it is ours.
bool buildOne(const fs::path& folder, const TableInfo& info, const fs::path& scripts) {
    std::string text = readScript(scripts / info.scriptFile);
    fs::path target = tableFilePath(folder, info);
    std::error_code ec;
    // A link planted at a table's name is never opened: it goes (named in the log) and
    // the table is built as a missing one.
    if (fs::is_symlink(target, ec) && !sharedFolderOf(target.string()).empty()) removeFileNoFollow(target.string());
    if (fs::exists(target, ec)) {
        checkTableFile(target);
        return false;
    }
    return createTableFile(target, text);
}

}  // namespace

bool runBuildScript(const fs::path& folder, const std::string& table, const fs::path& scriptFolder) {
    const TableInfo& info = tableInfo(table);
    if (info.scriptFile.empty()) throw DbError(DbErrorKind::Usage, "No build script for " + table);
    return buildOne(folder, info, scriptFolder.empty() ? programFolder() : scriptFolder);
}

BuildResult BuildTables(const fs::path& folder, bool all, int number, const fs::path& scriptFolder) {
    BuildResult res;
    addSharedFolder(folder.string());  // as every database folder: clients write into it
    fs::path scripts = scriptFolder.empty() ? programFolder() : scriptFolder;
    std::error_code ec;
    const TableInfo& options = tableInfo("kvsoptions");
    // A link at its name counts as the table a server had: not a first start.
    bool hadOptions = fs::exists(fs::symlink_status(tableFilePath(folder, options), ec));
    for (int i = 0; i < kBaseScriptCount; ++i) {
        if (!all && i != number) continue;
        const TableInfo* info = tableOfScript(i);
        try {
            buildOne(folder, *info, scripts);
        } catch (const std::exception& e) {
            res.failures.push_back(info->scriptFile + " --- " + e.what());
        }
    }
    if (!res.failures.empty()) {
        std::string log = formatLocalTime(std::time(nullptr), "%x %H:%M") + "\n";
        for (const auto& f : res.failures) log += f + "\n";
        writeWholeFile((folder / "CreateDB.Log").string(), log);  // an error while saving is ignored
    }
    res.newDatabase = !hadOptions && fs::exists(tableFilePath(folder, options), ec);
    return res;
}

}  // namespace kv::db
