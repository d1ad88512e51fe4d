// Row moves between fax tables.
#include "maintenance/archivecopy.h"

#include "storage/db.h"
#include "storage/dbregistry.h"
#include "platform/ignored.h"

namespace kv::maintenance {

// Builds the SQL that carries a row from one table to another and runs it under a scoped
// transaction. A caller takes its column list from ColumnsOf, and MoveRow puts that one list on
// both sides of an INSERT ... SELECT, so both tables must have each listed column, in whatever
// order. Leaving MoveRow before commit() undoes its statements through the destructor of
// RowTransaction.
std::string TableRef::sql() const { return db::quoteIdent(schema) + "." + db::quoteIdent(table); }

std::vector<std::string> ColumnsOf(db::Connection& c, const TableRef& t, const std::vector<std::string>& skip) {
    std::vector<std::string> out;
    bool any = false;
    for (const db::Row& r : c.select("SELECT name FROM pragma_table_info(?, ?)", {t.table, t.schema})) {
        any = true;
        const std::string name = r[0].asString();
        bool skipped = false;
        for (const auto& s : skip) skipped = skipped || db::equalsNoCase(name, s);
        if (!skipped) out.push_back(name);
    }
    if (!any) throw db::DbError(db::DbErrorKind::Sql, "Table " + t.table + " not found");
    return out;
}

std::string ColumnList(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty()) out += ", ";
        out += db::quoteIdent(c);
    }
    return out;
}

// IMMEDIATE takes the write lock at once, so no other connection can write between the copy and
// the delete.
RowTransaction::RowTransaction(db::Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }

RowTransaction::~RowTransaction() {
    if (done_) return;
    try {
        c_.exec("ROLLBACK");
    } catch (...) {
        kv::ignoreError("the engine rolled back on its own");
    }
}

void RowTransaction::commit() {
    c_.exec("COMMIT");
    // Set only after COMMIT has succeeded; when it throws, the destructor still rolls back.
    done_ = true;
}

int64_t MoveRow(db::Connection& c, const TableRef& from, const std::string& fromKey, const TableRef& to,
                const std::vector<std::string>& columns, int64_t key, const std::string& condition,
                const std::vector<std::string>& conditionParams, const std::function<void(int64_t)>& afterCopy) {
    const std::string list = ColumnList(columns);
    const std::string keyColumn = db::quoteIdent(fromKey);
    // The key is bound to the first placeholder, so those in the condition take conditionParams in
    // order after it.
    db::Params params{key};
    for (const auto& p : conditionParams) params.emplace_back(p);
    RowTransaction tx(c);
    if (c.execute("INSERT INTO " + to.sql() + " (" + list + ") SELECT " + list + " FROM " + from.sql() + " WHERE " +
                      keyColumn + " = ?" + (condition.empty() ? "" : " AND (" + condition + ")"),
                  params) == 0)
        return 0;
    // Read before afterCopy, whose own inserts on this connection would change it.
    const int64_t newKey = c.lastInsertRowid();
    if (afterCopy) afterCopy(newKey);
    if (c.execute("DELETE FROM " + from.sql() + " WHERE " + keyColumn + " = ?", {key}) != 1)
        throw db::DbError(db::DbErrorKind::Sql, "Row " + std::to_string(key) + " of " + from.table + " not deleted");
    tx.commit();
    return newKey;
}

}  // namespace kv::maintenance
