// The registry of every table the server knows: the name SQL uses inside the table's
// file, the file name in the data folder, and the number and file of its build script.
// Every lookup goes through here, without regard to letter case.
#pragma once

#include "platform/text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::db {

struct TableInfo {
    std::string sqlName;     // table name inside the file and schema alias when attached
    std::string fileName;    // file in the data folder, as the clients know it
    int scriptIndex;         // number in the base-script list, -1 when none
    std::string scriptFile;  // build script in the program folder, empty when none
};

// Every registered table, the seventeen base tables first in script order.
const std::vector<TableInfo>& allTables();

// Looks a table up by its SQL name, its file name or the file name without ".dat",
// without regard to case ("Jobs.Dat", "jobs", "KVSSent", "Recvlogs" ...).
const TableInfo* findTable(std::string_view name);
// As findTable, but throws DbError(Sql) for an unknown name.
const TableInfo& tableInfo(std::string_view name);

// The base script list: entry i is the script with BaseScriptIndex i.
constexpr int kBaseScriptCount = 17;
const TableInfo* tableOfScript(int index);

// The path of a table's file in a folder: an existing file whose name matches without
// regard to case (files copied from other systems), else folder/fileName.
std::filesystem::path tableFilePath(const std::filesystem::path& folder, const TableInfo& info);

using kv::lowerAscii;  // the one case folding, kept under its storage name too
bool equalsNoCase(std::string_view a, std::string_view b);

}  // namespace kv::db
