// Moving one fax row between two tables of one connection (an archive and a working table,
// or two archives): every listed column copied by name, blobs byte for byte, the row given
// a new key by its new table, and the old row deleted in the same transaction, so that a
// row is never in both tables or in neither.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::db {
class Connection;
}

namespace kv::maintenance {

// A table of a connection: the schema (attachment name or "main") and the table in it.
struct TableRef {
    std::string schema, table;
    std::string sql() const;  // "schema"."table"
};

// The column names of a table in definition order, less those named in `skip` (compared
// without case). Throws when the table does not exist.
std::vector<std::string> ColumnsOf(db::Connection& c, const TableRef& t, const std::vector<std::string>& skip = {});

// The quoted list "A", "B", ... of the names.
std::string ColumnList(const std::vector<std::string>& columns);

// Runs `body` in one write transaction of the connection, rolled back when it throws or
// returns false.
class RowTransaction {
public:
    explicit RowTransaction(db::Connection& c);
    ~RowTransaction();
    RowTransaction(const RowTransaction&) = delete;
    RowTransaction& operator=(const RowTransaction&) = delete;
    void commit();

private:
    db::Connection& c_;
    bool done_ = false;
};

// Copies the row `key` of `from` (key column `fromKey`) into `to` with the listed columns
// and deletes it, in one transaction; `condition` (SQL over `from`, with `conditionParams`)
// must still hold. Returns the new row's key, or 0 when the row was not there (nothing
// changed). `afterCopy` runs inside the transaction with the new key. Throws on any
// failure, with nothing changed.
int64_t MoveRow(db::Connection& c, const TableRef& from, const std::string& fromKey, const TableRef& to,
                const std::vector<std::string>& columns, int64_t key, const std::string& condition = {},
                const std::vector<std::string>& conditionParams = {},
                const std::function<void(int64_t newKey)>& afterCopy = {});

}  // namespace kv::maintenance
