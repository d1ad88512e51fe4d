// Helpers on database tables that the start-up and the schema upgrade use: the column
// test, the repair of a table that failed to open, and the clean-up of old mail-gateway
// submissions.
#pragma once

#include "storage/dbtable.h"

#include <filesystem>
#include <string>

namespace kv::db {

// True when the table's stored definition has the column (compared without case). A
// table whose definition cannot be read raises DbError.
bool FieldDefExists(Table& table, const std::string& field);

// Repairs a table in place (the damaged file kept aside first) and opens it again with
// its former index. False when it is still not usable; raises nothing.
bool TryRepairTable(Table& table, const std::filesystem::path& scriptFolder = {});

// Deletes the submissions received before the day before yesterday whose submission and
// result were both acknowledged. Failures are swallowed.
void PurgeRemoteSubmits(const std::filesystem::path& dataFolder);
// The same with the cut-off date given ("yyyy-mm-dd"): rows received before it go.
void PurgeRemoteSubmits(const std::filesystem::path& dataFolder, const std::string& beforeDate);

}  // namespace kv::db
