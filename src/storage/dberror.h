// The one exception type of the database layer. Callers decide by its kind: a damaged
// table is repaired, a lock that was not won in time is retried or reported, a key
// violation may be dropped silently where the data module says so.
#pragma once

#include <stdexcept>
#include <string>

namespace kv::db {

enum class DbErrorKind {
    Damaged,        // the file is one of ours but its contents are broken
    ForeignFormat,  // not a table file of this server: refused, never touched
    NewerVersion,   // written by a newer version: refused, never touched
    LockFailed,     // another connection kept the lock past the retries
    KeyViolation,   // unique or primary key already taken
    RowDeleted,     // the current row was deleted by someone else
    IO,             // the file cannot be opened, read or written
    Sql,            // a statement is wrong (missing table or column, syntax)
    Usage,          // the layer was used out of order (post without edit ...)
};

const char* kindName(DbErrorKind kind);

class DbError : public std::runtime_error {
public:
    DbError(DbErrorKind kind, const std::string& message, int code = 0)
        : std::runtime_error(message), kind_(kind), code_(code) {}
    DbErrorKind kind() const { return kind_; }
    int code() const { return code_; }  // the SQLite extended result code, 0 for our own

private:
    DbErrorKind kind_;
    int code_;
};

// Maps an SQLite extended result code to a kind.
DbErrorKind kindOfSqliteCode(int code);

}  // namespace kv::db
