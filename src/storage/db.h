// The database layer on SQLite: one SQLite file per table in a data folder, opened by a
// `Database` session that belongs to one thread. Statements always bind their values;
// SQL over several tables runs on a connection that attaches the files the call names.
// Locks are retried a bounded number of times, and writes are short transactions so that
// client workstations sharing the folder are never held up for long.
#pragma once

#include "storage/dberror.h"
#include "storage/dbregistry.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kv::db {

// Marks of our table files: application id "KVFX" and the file format version.
constexpr int kApplicationId = 0x4B564658;
constexpr int kFormatVersion = 1;

struct Blob {
    std::string bytes;
};

// One column value. Booleans are stored 0/1, dates and times as ISO text.
class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(int v) : v_(static_cast<int64_t>(v)) {}
    Value(int64_t v) : v_(v) {}
    Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
    Value(double v) : v_(v) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(Blob v) : v_(std::move(v)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool isInt() const { return std::holds_alternative<int64_t>(v_); }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isText() const { return std::holds_alternative<std::string>(v_); }
    bool isBlob() const { return std::holds_alternative<Blob>(v_); }

    int64_t asInt() const;        // null -> 0; text parsed
    double asReal() const;
    bool asBool() const { return asInt() != 0; }
    std::string asString() const;  // null -> ""; blob -> its bytes
    const std::string& blobBytes() const;  // blob or text bytes; empty otherwise

    bool operator==(const Value& o) const;

    using Variant = std::variant<std::monostate, int64_t, double, std::string, Blob>;
    const Variant& raw() const { return v_; }

private:
    Variant v_;
};

// One result row with its column names (compared without case).
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<Value> values)
        : cols_(std::move(cols)), values_(std::move(values)) {}
    const Value& operator[](size_t i) const { return values_.at(i); }
    const Value& operator[](std::string_view column) const;
    bool has(std::string_view column) const;
    size_t size() const { return values_.size(); }
    const std::vector<std::string>& columns() const;
    const std::vector<Value>& values() const { return values_; }

private:
    std::shared_ptr<const std::vector<std::string>> cols_;
    std::vector<Value> values_;
};

using Params = std::vector<Value>;

struct LockSettings {
    int retries = 15;
    std::chrono::milliseconds wait{100};
};

class Statement;

// One SQLite connection: its main database is one table file, further table files are
// attached under their SQL names. Opening checks every file is ours and not newer.
class Connection {
public:
    struct FileRef {
        std::string alias;
        std::filesystem::path path;
    };
    // Opens existing files only; a missing file is an IO error.
    Connection(const std::vector<FileRef>& files, const LockSettings& locks);
    // Opens one file, creating it when `create` is set (build-aside files only).
    Connection(const std::filesystem::path& file, const LockSettings& locks, bool create);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    // Runs SQL text of one or more statements without parameters (our own scripts).
    void exec(const std::string& sql);
    int64_t execute(const std::string& sql, const Params& params = {});
    std::vector<Row> select(const std::string& sql, const Params& params = {});
    int64_t lastInsertRowid() const;
    bool inTransaction() const;
    [[noreturn]] void fail(int rc, const std::string& what) const;

private:
    void configure();
    sqlite3* db_ = nullptr;
    LockSettings locks_;
};

// Prepared statement on a connection; finalised when it goes out of scope.
class Statement {
public:
    Statement(Connection& c, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void bind(int index, const Value& v);  // 1-based
    void bindAll(const Params& params);
    bool step();  // true while a row is ready
    int columnCount() const;
    std::string columnName(int i) const;
    Value column(int i) const;
    // The column as it stands, without making a Value (for reads of many rows): its type,
    // as an integer, a real, or its text (valid until the next step).
    enum class Type { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };  // SQLite's codes
    Type columnType(int i) const;
    int64_t columnInt(int i) const;
    std::string_view columnText(int i) const;
    void reset();

private:
    Connection& conn_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A session on one data folder. Owned by one thread; the connections it caches hold
// no statement and no lock between calls.
class Database {
public:
    explicit Database(std::filesystem::path folder, LockSettings locks = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const LockSettings& locks() const { return locks_; }
    void setLocks(LockSettings l);

    std::filesystem::path filePath(std::string_view table) const;
    bool tableFileExists(std::string_view table) const;

    // A connection whose main file is tables[0], the others attached. Cached.
    std::shared_ptr<Connection> connection(const std::vector<std::string>& tables);
    // Drops every cached connection (before the files are worked on).
    void closeConnections();

    int64_t execute(const std::vector<std::string>& tables, const std::string& sql, const Params& params = {});
    std::vector<Row> select(const std::vector<std::string>& tables, const std::string& sql, const Params& params = {});

    // Column widths of string columns of a table, from their declared VARCHAR(n)/CHAR(n)
    // types; 0 for no width. Cached per table until closeConnections().
    const std::map<std::string, int>& columnWidths(std::string_view table);

private:
    std::filesystem::path folder_;
    LockSettings locks_;
    std::map<std::string, std::shared_ptr<Connection>> cache_;
    std::map<std::string, std::map<std::string, int>> widths_;
};

// Several statements over the named tables as one transaction; rolled back unless
// committed. Begins at once with the write lock (BEGIN IMMEDIATE), so a writer never
// waits in the middle.
class Transaction {
public:
    Transaction(Database& db, const std::vector<std::string>& tables);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    int64_t execute(const std::string& sql, const Params& params = {});
    std::vector<Row> select(const std::string& sql, const Params& params = {});
    Connection& connection() { return *conn_; }
    void commit();

private:
    std::shared_ptr<Connection> conn_;
    bool done_ = false;
};

// A statement over named tables with positional parameters, built up then run.
class Query {
public:
    Query(Database& db, std::vector<std::string> tables, std::string sql)
        : db_(db), tables_(std::move(tables)), sql_(std::move(sql)) {}
    Query& bind(Value v) {
        params_.push_back(std::move(v));
        return *this;
    }
    int64_t execute() { return db_.execute(tables_, sql_, params_); }
    std::vector<Row> rows() { return db_.select(tables_, sql_, params_); }

private:
    Database& db_;
    std::vector<std::string> tables_;
    std::string sql_;
    Params params_;
};

// A table or column name as an SQL identifier: in double quotes, inner quotes doubled,
// so that no name can change what a statement does.
std::string quoteIdent(const std::string& name);
// Cuts a text to `width` characters (UTF-8 code points, never splitting one).
std::string cutToWidth(const std::string& text, int width);
// Text cut to the width of its column, as the table cursor cuts what it stores.
std::string fitColumn(Database& db, const char* table, const char* column, const std::string& text);
// Width from a declared type such as "VARCHAR(40)" or "CHARACTER(250)"; 0 when none.
int widthOfDeclaredType(const std::string& declType);

// Checks that a file is a table file of ours and not newer: throws ForeignFormat or
// NewerVersion with a message naming the file. A missing file passes.
void checkTableFile(const std::filesystem::path& file);

// Table files below a shared folder (every database folder is one) are never reached
// through a link: a link at the file's name or on the way to it is refused with an IO
// error, named in the log once. Every SQLite handle on a table file is opened this way;
// the caller closes it (sqlite3_close_v2). `create` makes a missing file.
sqlite3* openTableHandle(const std::filesystem::path& file, bool create);
// Throws the refusal when a link stands at or on the way to the table file.
void refuseLinkedTableFile(const std::filesystem::path& file);

// Builds a table file from SQL text: built aside, marked as ours and linked into place.
// Never replaces a file that exists; returns false when the file was already there.
bool createTableFile(const std::filesystem::path& file, const std::string& sql);

// Removes the super-journals (SQLite's "<table file>-mj..." files of a commit across
// attached tables) that a process killed during such a commit left in `folder`. Hot
// journals beside the table files are rolled back first, by opening their tables; a
// super-journal stays while any journal it lists is still there (SQLite may need it to
// roll that journal back). The names of the files removed.
std::vector<std::string> removeOrphanSuperJournals(const std::filesystem::path& folder, const LockSettings& locks = {});

// --- repair, optimise, copy: in place, never unlinking a table file; recreate: moved aside ---

struct RepairResult {
    bool usable = false;         // the table opens and passes the check afterwards
    bool wasDamaged = false;
    std::filesystem::path copyAside;  // where the damaged file was kept
    std::string message;
};
// Runs the integrity check; "ok" lines only when sound.
std::vector<std::string> checkTable(const std::filesystem::path& file);
// Check, then reindex, then salvage every readable row into a rebuilt file written
// back in place. `fallbackSchema` (the build script) is used when the file's own schema
// cannot be read. Refuses (throws) a foreign or newer file.
RepairResult repairTable(const std::filesystem::path& file, const std::string& fallbackSchema = {},
                         const LockSettings& locks = {});
// Rewrites the file compactly (VACUUM, in place).
void optimiseTable(const std::filesystem::path& file, const LockSettings& locks = {});
// Consistent copy of a table file into another folder (online backup).
void copyTableFile(const std::filesystem::path& file, const std::filesystem::path& target,
                   const LockSettings& locks = {});
// Builds a damaged table anew from its build script after moving the damaged file (and its
// journal) aside under a dated ".bak" name. Returns that name. A missing file is simply
// built. Refuses (throws) a foreign or newer file.
std::filesystem::path recreateTable(const std::filesystem::path& file, const std::string& schemaSql,
                                    const LockSettings& locks = {});

}  // namespace kv::db
