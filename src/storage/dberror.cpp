// Kinds of database errors and their mapping from SQLite result codes.
#include "storage/dberror.h"

#include <sqlite3.h>

namespace kv::db {

const char* kindName(DbErrorKind kind) {
    switch (kind) {
    case DbErrorKind::Damaged: return "damaged";
    case DbErrorKind::ForeignFormat: return "foreign format";
    case DbErrorKind::NewerVersion: return "newer version";
    case DbErrorKind::LockFailed: return "lock failed";
    case DbErrorKind::KeyViolation: return "key violation";
    case DbErrorKind::RowDeleted: return "row deleted";
    case DbErrorKind::IO: return "i/o";
    case DbErrorKind::Sql: return "sql";
    case DbErrorKind::Usage: return "usage";
    }
    return "?";
}

DbErrorKind kindOfSqliteCode(int code) {
    switch (code & 0xff) {
    case SQLITE_CORRUPT: return DbErrorKind::Damaged;
    case SQLITE_NOTADB: return DbErrorKind::ForeignFormat;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return DbErrorKind::LockFailed;
    case SQLITE_CONSTRAINT:
        if (code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE ||
            code == SQLITE_CONSTRAINT_ROWID)
            return DbErrorKind::KeyViolation;
        return DbErrorKind::Sql;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_READONLY: return DbErrorKind::IO;
    default: return DbErrorKind::Sql;
    }
}

}  // namespace kv::db
