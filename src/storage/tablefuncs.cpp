// Table helpers: column test, repair of a table, purge of old gateway submissions.
#include "storage/tablefuncs.h"

#include "storage/buildtables.h"
#include "storage/dbdates.h"

#include "platform/datetime.h"
#include "platform/folders.h"
#include "platform/ignored.h"

#include <ctime>

namespace kv::db {

// Answers whether a table has a column, brings a damaged table back into use and clears out
// finished gateway rows. The column test reads the table's file through a connection of its own.
// The repair closes the table and its database's connections, works on the file and then opens the
// table again under the same index.
bool FieldDefExists(Table& table, const std::string& field) {
    // Read the stored definition afresh, not the open cursor's copy.
    Connection c(std::vector<Connection::FileRef>{{table.info().sqlName, table.database().filePath(table.name())}},
                 table.database().locks());
    auto rows = c.select("SELECT name FROM pragma_table_info(?)", {table.info().sqlName});
    // SQLite answers with no rows, not an error, for a table it does not know, and a table has at
    // least one column, so an empty result means the definition is missing.
    if (rows.empty()) throw DbError(DbErrorKind::Damaged, "The table '" + table.info().fileName + "' has no definition");
    for (const Row& r : rows)
        if (equalsNoCase(r[0].asString(), field)) return true;
    return false;
}

bool TryRepairTable(Table& table, const std::filesystem::path& scriptFolder) {
    try {
        std::string index = table.indexName();
        table.close();
        Database& db = table.database();
        db.closeConnections();
        std::string fallback;
        if (!table.info().scriptFile.empty()) {
            try {
                fallback = readScript((scriptFolder.empty() ? programFolder() : scriptFolder) / table.info().scriptFile);
            } catch (const DbError&) {
                kv::ignoreError("without its build script the table is repaired from what its file holds");
            }
        }
        RepairResult r = repairTable(db.filePath(table.name()), fallback, db.locks());
        // A false from here on leaves the table closed, since only the last step opens it again.
        if (!r.usable) return false;
        table.setIndexName(index);
        table.open();
        return true;
    } catch (...) {
        return false;
    }
}

void PurgeRemoteSubmits(const std::filesystem::path& dataFolder, const std::string& beforeDate) {
    try {
        Database db(dataFolder);
        db.execute({"remotesubmits"},
                   "DELETE FROM remotesubmits WHERE DATERECEIVED < ? AND SUBMITACKED = 1 AND PROCACKED = 1",
                   {beforeDate});
    } catch (...) {
        kv::ignoreError("the purge runs again on the next start; old acknowledged rows do no harm meanwhile");
    }
}

void PurgeRemoteSubmits(const std::filesystem::path& dataFolder) {
    // Run on the 10th this passes the 8th: rows received on the 8th stay, those of the 7th and
    // earlier go.
    PurgeRemoteSubmits(dataFolder, DbDate(nowDateTime() - 2));
}

}  // namespace kv::db
