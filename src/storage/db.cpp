// SQLite connections, statements, sessions and transactions; file checks, building,
// repair and copying of table files.
#include "storage/db.h"

#include "platform/datetime.h"
#include "platform/sharedfiles.h"
#include "platform/text.h"
#include "platform/ignored.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

namespace kv::db {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- Value, Row

int64_t Value::asInt() const {
    if (auto p = std::get_if<int64_t>(&v_)) return *p;
    if (auto p = std::get_if<double>(&v_)) {
        // A client may store any real: out of range saturates, NaN is 0, never undefined.
        if (!(*p == *p)) return 0;
        // The limit is 2^63, one more than INT64_MAX and exact as a double; casting it or anything
        // larger to int64_t would be undefined.
        if (*p >= 9.2233720368547758e18) return INT64_MAX;
        if (*p <= -9.2233720368547758e18) return INT64_MIN;
        return static_cast<int64_t>(*p);
    }
    if (auto p = std::get_if<std::string>(&v_)) {
        // stoll reads the leading number and ignores the rest: "12abc" gives 12. Text without a
        // number gives 0, and so does one out of range, which does not saturate as a real does.
        try {
            return std::stoll(*p);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

double Value::asReal() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<std::string>(&v_)) {
        // As in asInt a leading number is enough: "1.5x" gives 1.5. No number, or one beyond the
        // range of double, gives 0.
        try {
            return std::stod(*p);
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

std::string Value::asString() const {
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    if (auto p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v_)) {
        char buf[64];
        // Fifteen significant digits hide binary rounding, so 0.1 + 0.2 prints as 0.3. The text
        // may therefore not read back as exactly the same double.
        std::snprintf(buf, sizeof buf, "%.15g", *p);
        return buf;
    }
    if (auto p = std::get_if<Blob>(&v_)) return p->bytes;
    return {};
}

const std::string& Value::blobBytes() const {
    // The result is a reference, so the empty case needs a string that outlives the call. In the
    // other cases the reference points into this Value and is valid only as long as it is.
    static const std::string empty;
    if (auto p = std::get_if<Blob>(&v_)) return p->bytes;
    if (auto p = std::get_if<std::string>(&v_)) return *p;
    return empty;
}

bool Value::operator==(const Value& o) const {
    // Values of different types are unequal even when they look alike: integer 1 is neither real
    // 1.0 nor text "1". Two nulls are equal here, unlike in SQL.
    if (v_.index() != o.v_.index()) return false;
    if (isBlob()) return blobBytes() == o.blobBytes();
    if (isNull()) return true;
    if (isInt()) return asInt() == o.asInt();
    if (isReal()) return asReal() == o.asReal();
    return asString() == o.asString();
}

const std::vector<std::string>& Row::columns() const {
    // A row without a column list answers with this shared empty one, so lookups by name on it
    // find nothing instead of following a null pointer.
    static const std::vector<std::string> none;
    return cols_ ? *cols_ : none;
}

bool Row::has(std::string_view column) const {
    for (const auto& c : columns())
        if (equalsNoCase(c, column)) return true;
    return false;
}

const Value& Row::operator[](std::string_view column) const {
    // Per row and field: names of another length are passed over without a call.
    const auto& cols = columns();
    // Names and values run in parallel, so the index of the name is that of the value. When a
    // query returns the same name twice, the first column wins.
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].size() == column.size() && equalsNoCase(cols[i], column)) return values_[i];
    throw DbError(DbErrorKind::Sql, "Field '" + std::string(column) + "' not found");
}

// ---------------------------------------------------------------- helpers

std::string cutToWidth(const std::string& text, int width) {
    // Width counts characters, not bytes; zero or less means no limit.
    if (width <= 0) return text;
    int count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: part of the character before
        // The test falls on the first byte of the character after the last one that fits, so a
        // UTF-8 sequence is not split. With "héllo" and width 2 the counted characters start at
        // bytes 0 and 1, byte 2 is skipped and byte 3 cuts, giving "hé". Text of exactly the width
        // runs through the loop and comes back whole.
        if (count == width) return text.substr(0, i);
        ++count;
    }
    return text;
}

std::string fitColumn(Database& db, const char* table, const char* column, const std::string& text) {
    const auto& widths = db.columnWidths(table);
    // columnWidths stores its names in lower case, so the column must be lowered for the search.
    // An unknown column or one without a width leaves the text uncut.
    auto it = widths.find(lowerAscii(column));
    return it == widths.end() || it->second <= 0 ? text : cutToWidth(text, it->second);
}

int widthOfDeclaredType(const std::string& declType) {
    std::string t = lowerAscii(declType);
    // Only character types have a width here: "NUMERIC(10,2)" gives 0, which callers read as no
    // limit.
    if (t.find("char") == std::string::npos && t.find("text") == std::string::npos) return 0;
    auto open = t.find('(');
    if (open == std::string::npos) return 0;
    try {
        // stoi stops at the first character that is no digit, so for "VARCHAR(30)" it gets "30)"
        // and returns 30. Empty brackets throw and give 0.
        return std::stoi(t.substr(open + 1));
    } catch (...) {
        return 0;
    }
}

namespace {

// SQLite calls this while a lock is held elsewhere, with the number of calls already made for that
// lock; 0 gives up and the statement fails as busy. With 3 retries it sleeps at counts 0, 1 and 2
// and stops at 3, so the longest wait is about retries times wait.
int busyHandler(void* arg, int count) {
    auto* locks = static_cast<LockSettings*>(arg);
    if (count >= locks->retries) return 0;
    std::this_thread::sleep_for(locks->wait);
    return 1;
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A free name beside the file for keeping it aside: "<file>.<date-time>[-n].bak".
fs::path asideName(const fs::path& file) {
    fs::path target;
    // The first try has no number, the next ones end in "-1", "-2" and so on, which separates
    // copies made within one second. The link itself is tested, not its target, so a dangling link
    // also counts as a taken name.
    for (int n = 0;; ++n) {
        target = file;
        const std::string stamp = formatLocalTime(std::time(nullptr), "%Y%m%d-%H%M%S");
        target += "." + stamp + (n ? "-" + std::to_string(n) : std::string()) + ".bak";
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(target, ec))) return target;
    }
}

fs::path copyAside(const fs::path& file) {
    const fs::path target = asideName(file);
    if (!copyFileInto(file.string(), target.string()))
        throw DbError(DbErrorKind::IO, "Cannot copy " + file.string() + " aside: " + std::strerror(errno));
    return target;
}

// Copies a whole database (all pages) from src into dst's main, retrying while locked.
void backupInto(Connection& dst, sqlite3* src, const LockSettings& locks) {
    sqlite3_backup* b = sqlite3_backup_init(dst.handle(), "main", src, "main");
    // SQLite stores a failure to start the backup in the destination handle, so code and message
    // are read from there.
    if (!b) dst.fail(sqlite3_extended_errcode(dst.handle()), "backup");
    int tries = 0;
    int rc;
    // -1 asks for all pages in one step. Busy and locked are the results worth waiting for; any
    // other one ends the loop and is judged below.
    while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        // With 2 retries there are three attempts and two sleeps between them.
        if (++tries > locks.retries) break;
        std::this_thread::sleep_for(locks.wait);
    }
    // Finish comes before the result is judged, because fail throws and the backup object would
    // otherwise stay open. Finishing an incomplete copy rolls the destination back.
    sqlite3_backup_finish(b);
    // Only SQLITE_DONE means that all pages arrived. An OK here would be an unfinished copy, so it
    // is turned into an error code before it is reported.
    if (rc != SQLITE_DONE) dst.fail(rc == SQLITE_OK ? SQLITE_ERROR : rc, "backup");
}

}  // namespace

std::string quoteIdent(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        // A quote inside the name is doubled, as SQL wants it: a"b becomes "a""b". Without this
        // the name would end at the quote and the rest be read as SQL.
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void checkTableFile(const fs::path& file) {
    std::error_code ec;
    // A missing file passes without an error; callers that need the file test for it themselves.
    if (!fs::exists(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DbError(DbErrorKind::IO, "Cannot read table file " + file.string());
    // An SQLite file starts with a 100-byte header, so a shorter file, an empty one included, is
    // refused as foreign below.
    std::array<unsigned char, 100> h{};
    in.read(reinterpret_cast<char*>(h.data()), h.size());
    auto got = in.gcount();
    static const char magic[] = "SQLite format 3";
    // The sixteen bytes compared are the fifteen letters and the NUL after them, which is part of
    // the SQLite header.
    if (got < 100 || std::memcmp(h.data(), magic, 16) != 0)
        throw DbError(DbErrorKind::ForeignFormat,
                      "The file " + file.string() + " is not a table file of this server; it was left as it is");
    // Offset 68 holds the application id that createTableFile sets. Another SQLite database passes
    // the test above but is stopped here.
    if (be32(h.data() + 68) != uint32_t(kApplicationId))
        throw DbError(DbErrorKind::ForeignFormat,
                      "The file " + file.string() + " is not a table file of this server; it was left as it is");
    // Offset 60 holds the user version, used as the format number. Equal and older numbers pass;
    // only a higher one is refused.
    if (be32(h.data() + 60) > uint32_t(kFormatVersion))
        throw DbError(DbErrorKind::NewerVersion,
                      "The table file " + file.string() + " was written by a newer version of the server");
}

namespace {

// The name SQLite is given for a table file. Below a shared folder the folder's own path
// (the administrator's choice, followed as given) is resolved here, so that the no-follow
// flag refuses exactly the links below it; elsewhere every link is resolved here as given.
std::string sqliteFileName(const fs::path& file) {
    std::error_code ec;
    const std::string root = sharedFolderOf(file.string());
    if (root.empty()) {
        // The weak form accepts a path whose last parts do not exist yet, which a file about to be
        // created needs.
        const fs::path resolved = fs::weakly_canonical(file, ec);
        return ec ? file.string() : resolved.string();
    }
    const fs::path real = fs::canonical(root, ec);
    if (ec) return file.string();
    // Only the root is resolved and the part below it stays as written. If /data is a link to
    // /srv/db, then /data/x.dat becomes /srv/db/x.dat, and a link at x.dat is still there for
    // SQLite to refuse.
    return (real / fs::absolute(file, ec).lexically_normal().lexically_relative(root)).string();
}

[[noreturn]] void throwLinkRefused(const fs::path& file) {
    // The error carries the code SQLite itself uses for a refused link, so a link found beforehand
    // and one met during the open look the same to callers.
    reportLinkRefusal(file.string(), true);
    throw DbError(DbErrorKind::IO, linkRefusalText(file.string()), SQLITE_CANTOPEN_SYMLINK);
}

}  // namespace

void refuseLinkedTableFile(const fs::path& file) {
    // Outside the shared folders links are allowed and the check ends here.
    if (sharedFolderOf(file.string()).empty()) return;
    if (!pathHasNoLinks(file.string(), true)) throwLinkRefused(file);
}

sqlite3* openTableHandle(const fs::path& file, bool create) {
    refuseLinkedTableFile(file);
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error; SQLite would otherwise start a new empty
    // database under that name.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(sqliteFileName(file).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when the open failed, and that handle holds the
        // detailed code and the message. Both are copied before the handle is closed; it is null
        // only when memory ran out, which sqlite3_close accepts.
        const int ext = db ? sqlite3_extended_errcode(db) : rc;
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        if (ext == SQLITE_CANTOPEN_SYMLINK) throwLinkRefused(file);  // planted after the check above
        throw DbError(kindOfSqliteCode(rc), "Cannot open " + file.string() + ": " + msg, rc);
    }
    forgetLinkRefusal(file.string());  // a link planted again later is named again
    return db;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(const std::vector<FileRef>& files, const LockSettings& locks) : locks_(locks) {
    // The first file becomes the main database and the others are attached to it by alias, so
    // there has to be at least one.
    if (files.empty()) throw DbError(DbErrorKind::Usage, "No table named for the connection");
    for (const auto& f : files) {
        // The link check goes first, because the two checks after it would follow a link and
        // examine its target.
        refuseLinkedTableFile(f.path);
        if (!fs::exists(f.path)) throw DbError(DbErrorKind::IO, "Table file " + f.path.string() + " does not exist");
        checkTableFile(f.path);
    }
    db_ = openTableHandle(files[0].path, false);
    // A constructor that throws runs no destructor: close the handle here.
    try {
        // The busy handler has to be in place before the first ATTACH, so that attaching a file
        // locked by a client waits instead of failing at once.
        configure();
        for (size_t i = 1; i < files.size(); ++i) {
            // Attached with the main file's flags: a link on the way is refused there too.
            execute("ATTACH DATABASE ? AS " + quoteIdent(files[i].alias), {sqliteFileName(files[i].path)});
            // The synchronous setting belongs to each attached database on its own; the one made
            // in configure reaches only the main file.
            exec("PRAGMA " + quoteIdent(files[i].alias) + ".synchronous=FULL");
        }
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::Connection(const fs::path& file, const LockSettings& locks, bool create) : locks_(locks) {
    refuseLinkedTableFile(file);
    // A file being created has no header yet, so existence and format are checked only when
    // opening one that should be there.
    if (!create) {
        if (!fs::exists(file)) throw DbError(DbErrorKind::IO, "Table file " + file.string() + " does not exist");
        checkTableFile(file);
    }
    db_ = openTableHandle(file, create);
    try {
        configure();
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

void Connection::configure() {
    // From here on result codes carry their extended detail in the upper bits, so a comparison
    // with a basic code has to mask the low byte first.
    sqlite3_extended_result_codes(db_, 1);
    // SQLite keeps the address of locks_ for later calls, so the member must stay in place for as
    // long as the handle is open.
    sqlite3_busy_handler(db_, busyHandler, &locks_);
    // Clients reach the files over a share: rollback journal, every write on disk at once.
    exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL");
}

Connection::~Connection() {
    // The v2 form accepts a handle with statements still open and releases it when the last of
    // them is finalized.
    if (db_) sqlite3_close_v2(db_);
}

void Connection::fail(int rc, const std::string& what) const {
    // SQLite remembers only the latest error of a handle, so fail has to be called right after the
    // failing call, before anything else uses the connection.
    std::string msg = sqlite3_errmsg(db_);
    const char* file = sqlite3_db_filename(db_, "main");
    throw DbError(kindOfSqliteCode(rc), msg + " [" + what + (file ? std::string(" on ") + file : "") + "]", rc);
}

void Connection::exec(const std::string& sql) {
    // The text may hold several statements, run in order up to the first that fails. Those before
    // it keep their effect unless the caller opened a transaction.
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // SQLite allocates its message, so it is copied into a string and freed before the throw.
        // Without one, the general text for the code is used.
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        int ext = sqlite3_extended_errcode(db_);
        throw DbError(kindOfSqliteCode(ext ? ext : rc), msg, ext ? ext : rc);
    }
}

int64_t Connection::execute(const std::string& sql, const Params& params) {
    // Statement compiles only the first statement of the text; several at once have to go through
    // exec, which takes no parameters.
    Statement st(*this, sql);
    st.bindAll(params);
    // Steps to the end even when rows come back, since the statement is complete only then. The
    // rows are dropped.
    while (st.step()) {
    }
    // SQLite counts the rows of the last INSERT, UPDATE or DELETE on the connection, so the number
    // has a meaning only after one of these.
    return sqlite3_changes64(db_);
}

std::vector<Row> Connection::select(const std::string& sql, const Params& params) {
    Statement st(*this, sql);
    st.bindAll(params);
    std::vector<Row> rows;
    std::shared_ptr<std::vector<std::string>> cols;
    while (st.step()) {
        // The names are read once, with the first row, and every row of the result shares the one
        // list. A result without rows is an empty vector and carries no column names.
        if (!cols) {
            cols = std::make_shared<std::vector<std::string>>();
            for (int i = 0; i < st.columnCount(); ++i) cols->push_back(st.columnName(i));
        }
        std::vector<Value> vals;
        vals.reserve(cols->size());
        for (size_t i = 0; i < cols->size(); ++i) vals.push_back(st.column(static_cast<int>(i)));
        rows.emplace_back(cols, std::move(vals));
    }
    return rows;
}

int64_t Connection::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, also when it
// rolls back by itself after an error.
bool Connection::inTransaction() const { return !sqlite3_get_autocommit(db_); }

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection& c, const std::string& sql) : conn_(c) {
    int rc = sqlite3_prepare_v2(c.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) c.fail(sqlite3_extended_errcode(c.handle()), "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Indexes start at 1. Text and blobs are bound with SQLITE_TRANSIENT, so SQLite copies the bytes
// and the Value may go away before the step. An empty string or blob stays an empty value and does
// not turn into null.
void Statement::bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    const auto& r = v.raw();
    if (std::holds_alternative<std::monostate>(r))
        rc = sqlite3_bind_null(stmt_, index);
    else if (auto p = std::get_if<int64_t>(&r))
        rc = sqlite3_bind_int64(stmt_, index, *p);
    else if (auto p = std::get_if<double>(&r))
        rc = sqlite3_bind_double(stmt_, index, *p);
    else if (auto p = std::get_if<std::string>(&r))
        rc = sqlite3_bind_text64(stmt_, index, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else if (auto p = std::get_if<Blob>(&r))
        rc = sqlite3_bind_blob64(stmt_, index, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) conn_.fail(rc, "bind");
}

void Statement::bindAll(const Params& params) {
    // Shifts from the vector's 0-based positions to SQL's 1-based ones. Placeholders beyond the
    // list stay null; more values than placeholders make bind throw.
    for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The step's own result may lack detail, so the extended code is taken from the connection.
    // fail throws, which is why no return follows.
    conn_.fail(sqlite3_extended_errcode(conn_.handle()), "step");
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }
std::string Statement::columnName(int i) const { return sqlite3_column_name(stmt_, i); }

Value Statement::column(int i) const {
    // The column's value once (one turn of the connection's mutex rather than one per
    // call); it stays valid until the next step, and the statement is this thread's.
    sqlite3_value* v = sqlite3_column_value(stmt_, i);
    // The type is read before any of the value calls, because a conversion made by them could
    // change it.
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return Value(static_cast<int64_t>(sqlite3_value_int64(v)));
    case SQLITE_FLOAT: return Value(sqlite3_value_double(v));
    case SQLITE_TEXT: {
        // The text is fetched before its length: fetching may convert it to UTF-8, and the byte
        // count then matches. Taking the length explicitly keeps NUL characters inside the text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return Value(std::string(p ? p : "", p ? static_cast<size_t>(sqlite3_value_bytes(v)) : 0));
    }
    case SQLITE_BLOB: {
        // SQLite returns a null pointer for a blob of length zero. That becomes an empty Blob,
        // which stays different from a null value.
        const void* p = sqlite3_value_blob(v);
        int n = sqlite3_value_bytes(v);
        return Value(Blob{std::string(static_cast<const char*>(p), p ? n : 0)});
    }
    default: return Value();
    }
}

// columnType casts SQLite's number straight to Type, so these numbers are pinned at compile time.
static_assert(SQLITE_INTEGER == 1 && SQLITE_FLOAT == 2 && SQLITE_TEXT == 3 && SQLITE_BLOB == 4 && SQLITE_NULL == 5);
Statement::Type Statement::columnType(int i) const { return static_cast<Type>(sqlite3_column_type(stmt_, i)); }
int64_t Statement::columnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string_view Statement::columnText(int i) const {
    // The view points into SQLite's own memory and ends with the next step, reset or conversion of
    // this column. Null and empty text both give an empty view; columnType tells them apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string_view();
}

void Statement::reset() {
    // A reset keeps the bound values, so they are cleared separately; a parameter not bound again
    // would otherwise run with the previous value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// ---------------------------------------------------------------- Database

// Clients write into every folder a session works on: nothing below it is reached through a link.
Database::Database(fs::path folder, LockSettings locks) : folder_(std::move(folder)), locks_(locks) {
    addSharedFolder(folder_.string());
}
Database::~Database() = default;

void Database::setLocks(LockSettings l) {
    locks_ = l;
    // Open connections hold their own copy of the old lock settings, so they are dropped and the
    // next use opens them with the new ones.
    closeConnections();
}

fs::path Database::filePath(std::string_view table) const { return tableFilePath(folder_, tableInfo(table)); }

bool Database::tableFileExists(std::string_view table) const {
    std::error_code ec;
    return fs::exists(filePath(table), ec);
}

std::shared_ptr<Connection> Database::connection(const std::vector<std::string>& tables) {
    std::string key;
    std::vector<Connection::FileRef> files;
    for (const auto& t : tables) {
        const TableInfo& info = tableInfo(t);
        // The key follows the order of the tables, because the first one becomes the main file:
        // {a, b} and {b, a} are two connections. Taking sqlName from the table information lets
        // different spellings of one table share an entry.
        key += info.sqlName + "|";
        files.push_back({info.sqlName, tableFilePath(folder_, info)});
    }
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    auto conn = std::make_shared<Connection>(files, locks_);
    // Clearing drops only the cache's hold on a connection. One still used elsewhere, by a
    // Transaction for instance, stays open until its last owner lets go.
    if (cache_.size() >= 24) cache_.clear();  // bounded: connections are cheap to reopen
    cache_[key] = conn;
    return conn;
}

void Database::closeConnections() {
    cache_.clear();
    // The widths go too, since the files may be replaced before they are opened again. References
    // that columnWidths handed out end here.
    widths_.clear();
}

int64_t Database::execute(const std::vector<std::string>& tables, const std::string& sql, const Params& params) {
    return connection(tables)->execute(sql, params);
}

std::vector<Row> Database::select(const std::vector<std::string>& tables, const std::string& sql,
                                  const Params& params) {
    return connection(tables)->select(sql, params);
}

const std::map<std::string, int>& Database::columnWidths(std::string_view table) {
    const TableInfo& info = tableInfo(table);
    // Each table is asked once and then served from widths_. The references stay valid while other
    // tables are added, as a std::map does not move its entries.
    auto it = widths_.find(info.sqlName);
    if (it != widths_.end()) return it->second;
    std::map<std::string, int> w;
    for (const Row& r : select({info.sqlName}, "SELECT name, type FROM pragma_table_info(?)", {info.sqlName}))
        w[lowerAscii(r[0].asString())] = widthOfDeclaredType(r[1].asString());
    return widths_[info.sqlName] = std::move(w);
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Database& db, const std::vector<std::string>& tables) : conn_(db.connection(tables)) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the work. The connection comes from the session's cache: a call on the
    // Database with the same table list gets the same one while it is cached, and so runs inside
    // this transaction.
    conn_->exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // After some errors SQLite has already rolled back by itself, and another ROLLBACK would only
    // fail; hence the question to the connection.
    if (!done_ && conn_->inTransaction()) {
        try {
            conn_->exec("ROLLBACK");
        } catch (...) {
            kv::ignoreError("a failed rollback leaves the transaction to SQLite, which ends it with the connection");
        }
    }
}

int64_t Transaction::execute(const std::string& sql, const Params& params) { return conn_->execute(sql, params); }
std::vector<Row> Transaction::select(const std::string& sql, const Params& params) {
    return conn_->select(sql, params);
}

void Transaction::commit() {
    conn_->exec("COMMIT");
    // Set only once COMMIT has succeeded. If it throws, because a reader holds the file for
    // instance, the destructor still rolls back.
    done_ = true;
}

// ---------------------------------------------------------------- building and repair

bool createTableFile(const fs::path& file, const std::string& sql) {
    refuseLinkedTableFile(file);
    std::error_code ec;
    // A link counts as present even when its target is missing, so nothing is built over it.
    if (fs::exists(fs::symlink_status(file, ec))) return false;
    fs::path aside = file;
    // The process id keeps two programs that build the same table at once from writing into one
    // file.
    aside += ".build-" + std::to_string(::getpid());
    fs::remove(aside, ec);
    fs::path asideJournal = aside;
    asideJournal += "-journal";
    // A journal left by an earlier process with the same id has to go as well, or SQLite could
    // play it back into the new file.
    fs::remove(asideJournal, ec);
    try {
        // The connection lives only inside this block, so the file is complete and closed before
        // link() gives it its real name.
        Connection c(aside, LockSettings{}, true);
        // Sets the two header fields that checkTableFile demands; without them the finished table
        // would be refused as foreign.
        c.exec("PRAGMA application_id=" + std::to_string(kApplicationId) +
               "; PRAGMA user_version=" + std::to_string(kFormatVersion));
        // The whole script is one transaction, so the script must not contain a BEGIN of its own,
        // which SQLite refuses inside another.
        c.exec("BEGIN");
        try {
            c.exec(sql);
            c.exec("COMMIT");
        } catch (...) {
            c.exec("ROLLBACK");
            throw;
        }
    } catch (...) {
        fs::remove(aside, ec);
        throw;
    }
    // link() never replaces: a file that appeared meanwhile wins and ours is dropped.
    int rc = ::link(aside.c_str(), file.c_str());
    // Saved at once, because the remove that follows may change errno.
    int err = errno;
    fs::remove(aside, ec);
    if (rc != 0) {
        if (err == EEXIST) return false;
        throw DbError(DbErrorKind::IO, "Cannot place " + file.string() + ": " + std::strerror(err));
    }
    return true;
}

std::vector<std::string> checkTable(const fs::path& file) {
    checkTableFile(file);
    std::vector<std::string> out;
    try {
        Connection c(file, LockSettings{}, false);
        // A sound file gives the single row "ok"; a damaged one gives a row for each problem
        // found.
        for (const Row& r : c.select("PRAGMA integrity_check")) out.push_back(r[0].asString());
    } catch (const DbError& e) {
        // These two kinds are no damage and must not lead to a repair, so they reach the caller.
        // Other errors, a missing file among them, become a line of the result and fail the check.
        if (e.kind() == DbErrorKind::ForeignFormat || e.kind() == DbErrorKind::NewerVersion) throw;
        out.push_back(e.what());
    }
    return out;
}

namespace {

// An empty list is not a pass: the check has to have answered "ok" and nothing else.
bool checkOk(const std::vector<std::string>& lines) { return lines.size() == 1 && lines[0] == "ok"; }

// Rebuilds the file's tables from every row that can still be read, in memory.
sqlite3* salvage(const fs::path& file, const std::string& fallbackSchema, const LockSettings& locks) {
    // Opened like any other table, with its header checked, and only read from. The caller owns
    // the handle returned at the end and has to close it.
    Connection src(file, locks, false);
    std::vector<std::pair<std::string, std::string>> schema;  // type-ordered sql
    std::vector<std::string> tables;
    try {
        // The sort expression is 0 for tables and 1 for indexes, so a table is defined before the
        // indexes on it. Objects named sqlite_ are left out because SQLite creates them itself and
        // refuses to have them defined by a script.
        for (const Row& r : src.select("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                                       "AND name NOT LIKE 'sqlite_%' ORDER BY type='index'"))
            schema.emplace_back(r[0].asString() + ":" + r[1].asString(), r[2].asString());
    } catch (const DbError&) {
        // A partly read schema is dropped whole, so the fallback script decides alone and the two
        // do not mix.
        schema.clear();
    }
    sqlite3* mem = nullptr;
    sqlite3_open(":memory:", &mem);
    auto memExec = [&](const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(mem, sql.c_str(), nullptr, nullptr, &err);
        std::string msg = err ? err : "";
        sqlite3_free(err);
        if (rc != SQLITE_OK) throw DbError(DbErrorKind::Sql, "salvage: " + msg, rc);
    };
    try {
        memExec("PRAGMA application_id=" + std::to_string(kApplicationId) +
                "; PRAGMA user_version=" + std::to_string(kFormatVersion));
        if (schema.empty()) {
            if (fallbackSchema.empty())
                throw DbError(DbErrorKind::Damaged, "The table definitions of " + file.string() + " cannot be read");
            memExec(fallbackSchema);
            // The script's own inserts have moved the key counters, which start afresh here. The
            // sequence table exists only when the script defines an AUTOINCREMENT table.
            memExec("DELETE FROM sqlite_sequence");
        } else {
            for (auto& [what, sql] : schema) memExec(sql);
        }
        // The tables now defined in memory are the ones to fill.
        {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(mem, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'",
                               -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
            sqlite3_finalize(st);
            // Rows the fallback script inserted are replaced by the salvaged ones.
            for (const auto& t : tables) memExec("DELETE FROM " + quoteIdent(t));
        }
        memExec("BEGIN");
        for (const auto& t : tables) {
            // Holds the rowid of the last row read, where a new query resumes. It starts at the
            // lowest number so that negative rowids are found too.
            int64_t last = INT64_MIN;
            int64_t skip = 1;
            // Counts failures over the whole table and is not reset by a good row, so a badly
            // damaged table ends after 200. The step width, in contrast, goes back to 1 with each
            // row read.
            int failures = 0;
            bool done = false;
            while (!done && failures < 200) {
                sqlite3_stmt* ins = nullptr;
                try {
                    Statement st(src, "SELECT rowid, * FROM " + quoteIdent(t) + " WHERE rowid > ? ORDER BY rowid");
                    st.bind(1, Value(last));
                    std::string insert;
                    while (st.step()) {
                        if (!ins) {
                            // OR IGNORE leaves out a row that breaks a constraint, such as a
                            // second one with the same key, and the copy goes on. Writing rowid
                            // explicitly keeps the row numbers of the source.
                            insert = "INSERT OR IGNORE INTO " + quoteIdent(t) + " (rowid";
                            std::string qs = "?";
                            for (int i = 1; i < st.columnCount(); ++i) {
                                insert += ", " + quoteIdent(st.columnName(i));
                                qs += ", ?";
                            }
                            insert += ") VALUES (" + qs + ")";
                            // If the table in memory does not accept these columns no row of it
                            // can be copied, so the work on this table ends.
                            if (sqlite3_prepare_v2(mem, insert.c_str(), -1, &ins, nullptr) != SQLITE_OK) {
                                sqlite3_finalize(ins);
                                ins = nullptr;
                                done = true;
                                break;
                            }
                        }
                        // Noted before the row is copied, so an error on the next step resumes
                        // behind this row and does not read it again.
                        last = st.column(0).asInt();
                        for (int i = 0; i < st.columnCount(); ++i) {
                            Value v = st.column(i);
                            const auto& r = v.raw();
                            if (auto p = std::get_if<int64_t>(&r)) sqlite3_bind_int64(ins, i + 1, *p);
                            else if (auto p = std::get_if<double>(&r)) sqlite3_bind_double(ins, i + 1, *p);
                            else if (auto p = std::get_if<std::string>(&r))
                                sqlite3_bind_text64(ins, i + 1, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                            else if (auto p = std::get_if<Blob>(&r))
                                sqlite3_bind_blob64(ins, i + 1, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
                            else sqlite3_bind_null(ins, i + 1);
                        }
                        sqlite3_step(ins);
                        // The insert is used again for the next row, and SQLite accepts new
                        // bindings only after a reset.
                        sqlite3_reset(ins);
                        skip = 1;
                    }
                    sqlite3_finalize(ins);
                    ins = nullptr;
                    done = true;
                } catch (const DbError&) {
                    sqlite3_finalize(ins);
                    // Unreadable rows: step past them, further each time in a row.
                    ++failures;
                    // From the lowest number the growing steps would not get near the usual keys
                    // within the allowed failures, so the search moves on to 0.
                    if (last == INT64_MIN) last = 0;
                    last += skip;
                    // The step doubles until it reaches 2^20. After row 10, failures in a row
                    // resume behind 11, 13, 17 and 25, so a small gap costs few rows and a large
                    // one is crossed quickly.
                    skip = skip < (int64_t(1) << 20) ? skip * 2 : skip;
                }
            }
        }
        // Keys handed out before must never come again.
        try {
            for (const Row& r : src.select("SELECT name, seq FROM sqlite_sequence")) {
                sqlite3_stmt* st = nullptr;
                // The larger number wins: with rows copied up to 40 and an old counter of 57, the
                // next key is 58 and not 41.
                sqlite3_prepare_v2(mem, "UPDATE sqlite_sequence SET seq = max(seq, ?) WHERE name = ?", -1, &st, nullptr);
                sqlite3_bind_int64(st, 1, r[1].asInt());
                std::string name = r[0].asString();
                sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_step(st);
                sqlite3_finalize(st);
            }
        } catch (const DbError&) {
            kv::ignoreError("a damaged sequence table: the copied rows still raise the keys past every row kept");
        }
        memExec("COMMIT");
    } catch (...) {
        sqlite3_close(mem);
        throw;
    }
    return mem;
}

}  // namespace

// Goes from the mildest step to the strongest and checks again after each: nothing for a sound
// file, then a reindex, then a rebuild from the readable rows. Foreign and newer files throw
// before anything is written.
RepairResult repairTable(const fs::path& file, const std::string& fallbackSchema, const LockSettings& locks) {
    RepairResult res;
    checkTableFile(file);
    if (!fs::exists(file)) throw DbError(DbErrorKind::IO, "Table file " + file.string() + " does not exist");
    auto lines = checkTable(file);
    if (checkOk(lines)) {
        res.usable = true;
        return res;
    }
    res.wasDamaged = true;
    res.message = lines.empty() ? "damaged" : lines.front();
    // The copy is made before the first write, so the damaged state can still be examined whatever
    // the steps below do.
    res.copyAside = copyAside(file);
    try {
        Connection c(file, locks, false);
        // Damage limited to the indexes ends here without losing a row, since they are built again
        // from the table's own rows.
        c.exec("REINDEX");
    } catch (const DbError&) {
        kv::ignoreError("a failed reindex shows in the integrity check that follows");
    }
    if (checkOk(checkTable(file))) {
        res.usable = true;
        return res;
    }
    try {
        sqlite3* mem = salvage(file, fallbackSchema, locks);
        try {
            Connection dst(file, locks, false);
            // Writes the rebuilt pages through SQLite into the existing file, so the locks of
            // other programs are respected and the file keeps its name.
            backupInto(dst, mem, locks);
        } catch (...) {
            sqlite3_close(mem);
            throw;
        }
        sqlite3_close(mem);
    } catch (const DbError& e) {
        // A failure here is reported, not thrown, and its text replaces the first line of the
        // check. copyAside is already set, so the caller still learns where the copy is.
        res.message = e.what();
        res.usable = false;
        return res;
    }
    res.usable = checkOk(checkTable(file));
    return res;
}

void optimiseTable(const fs::path& file, const LockSettings& locks) {
    Connection c(file, locks, false);
    // VACUUM rewrites the file without its unused pages and keeps application id and user version,
    // so checkTableFile still accepts it. It cannot run inside a transaction, and it fails if a
    // client holds the table longer than the lock settings allow.
    c.exec("VACUUM");
}

void copyTableFile(const fs::path& file, const fs::path& target, const LockSettings& locks) {
    Connection src(file, locks, false);
    refuseLinkedTableFile(target);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
        // An existing target is overwritten through SQLite under its locks. Opening it without the
        // create flag checks its header, so a foreign file is refused and not replaced.
        Connection dst(target, locks, false);
        backupInto(dst, src.handle(), locks);
        return;
    }
    fs::path aside = target;
    aside += ".copy-" + std::to_string(::getpid());
    fs::remove(aside, ec);
    {
        // The block closes the copy before it is linked into place. Its header comes over with the
        // pages, so the application id need not be set here.
        Connection dst(aside, locks, true);
        backupInto(dst, src.handle(), locks);
    }
    int rc = ::link(aside.c_str(), target.c_str());
    int err = errno;
    fs::remove(aside, ec);
    // In contrast to createTableFile, a target that appeared meanwhile is an error: it would not
    // hold the rows that were to be copied.
    if (rc != 0) throw DbError(DbErrorKind::IO, "Cannot place " + target.string() + ": " + std::strerror(err));
}

fs::path recreateTable(const fs::path& file, const std::string& schemaSql, const LockSettings& locks) {
    (void)locks;
    refuseLinkedTableFile(file);
    if (!fs::exists(file)) {
        // With no old file there is nothing to keep, and the empty path returned tells the caller
        // so.
        createTableFile(file, schemaSql);
        return {};
    }
    checkTableFile(file);
    // The script must build before the old file is touched.
    sqlite3* mem = nullptr;
    sqlite3_open(":memory:", &mem);
    // The trial wraps the script in a transaction just as createTableFile does, so a script that
    // opens its own fails here, while the old file is still in place.
    std::string sql = "BEGIN; " + schemaSql + "; COMMIT;";
    char* err = nullptr;
    if (sqlite3_exec(mem, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(mem);
        throw DbError(DbErrorKind::Sql, "Cannot recreate " + file.string() + ": " + msg);
    }
    sqlite3_close(mem);
    // A damaged file cannot be the destination of its own rebuild: it is moved aside whole,
    // with the journal that belongs to it, and the table is built anew under its name.
    const fs::path aside = asideName(file);
    if (!renameNoFollow(file.string(), aside.string()))
        throw DbError(DbErrorKind::IO, "Cannot move " + file.string() + " aside: " + std::strerror(errno));
    fs::path journal = file;
    journal += "-journal";
    std::error_code ec;
    // SQLite finds a journal by the name of its database. Left behind, it would be taken for the
    // journal of the new table; moved along, it can still complete the old one.
    if (fs::exists(fs::symlink_status(journal, ec))) {
        fs::path asideJournal = aside;
        asideJournal += "-journal";
        renameNoFollow(journal.string(), asideJournal.string());
    }
    createTableFile(file, schemaSql);  // false: a client built it meanwhile, which serves as well
    return aside;
}

namespace {
// "kvssent.dat-mj" followed by the hex digits SQLite names a super-journal with.
bool isSuperJournalName(const std::string& name) {
    const size_t at = name.rfind("-mj");
    // A position of 0 would mean that no database name stands before the mark.
    if (at == std::string::npos || at == 0) return false;
    const std::string tail = name.substr(at + 3);
    if (tail.size() < 8 || tail.size() > 9) return false;
    return std::all_of(tail.begin(), tail.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool isRegularFile(const fs::path& p) {
    std::error_code ec;
    // Looks at the entry itself, so a link is not a regular file even when it points to one; a
    // missing entry gives false as well.
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

uint32_t bigEndian32(const unsigned char* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// The super-journal a rollback journal names in its trailer (name, length, checksum and
// the journal magic at its end), as SQLite writes it during a commit across files; empty
// when it names none.
std::string superJournalNamedBy(const fs::path& journal) {
    static const unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
    std::ifstream in(journal, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 16) return {};
    // The last sixteen bytes are the name's length, its checksum and the eight magic bytes; the
    // name stands directly before them.
    unsigned char tail[16];
    in.seekg(size - 16);
    if (!in.read(reinterpret_cast<char*>(tail), 16) || std::memcmp(tail + 8, magic, 8) != 0) return {};
    const uint32_t length = bigEndian32(tail), checksum = bigEndian32(tail + 4);
    // The length comes from the file, so it is bounded before memory is taken and the position
    // computed. In a journal of 100 bytes the name can have at most 84.
    if (length == 0 || length > 4096 || std::streamoff(length) > size - 16) return {};
    std::string name(length, '\0');
    in.seekg(size - 16 - std::streamoff(length));
    if (!in.read(name.data(), length)) return {};
    uint32_t sum = 0;
    // The bytes are added as signed numbers, so 0xE9 counts as -23, and the sum wraps within 32
    // bits. Adding them unsigned would reject names with characters beyond ASCII.
    for (char c : name) sum += static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    if (sum != checksum) return {};
    return name.substr(0, name.find('\0'));
}

// True while another connection holds the table's write lock: a commit in progress, whose
// journals may not name its super-journal yet.
bool tableWriteLocked(const fs::path& table) {
    sqlite3* h = nullptr;
    try {
        h = openTableHandle(table, false);
    } catch (...) {
        // A table that cannot be opened, a missing one for instance, counts as not being written.
        return false;
    }
    // Asking for the write lock is the test itself, and a lock gained is given back at once. This
    // handle has no busy handler, so the answer comes without waiting.
    const int rc = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(h);
    // The low byte is the basic code, so the extended forms of busy and locked count too.
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

std::string baseName(const std::string& path) {
    // Names written by Windows clients use backslashes, so both separators are accepted.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

std::vector<std::string> removeOrphanSuperJournals(const fs::path& folder, const LockSettings& locks) {
    // The work has three stages: sort the folder's files into journals and super-journals, let
    // SQLite play back the journals, then remove each super-journal that no commit still needs.
    std::vector<fs::path> journals, supers;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (!isRegularFile(e.path())) continue;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-journal") == 0) journals.push_back(e.path());
        else if (isSuperJournalName(name)) supers.push_back(e.path());
    }
    // Usually there is none, and the tables are then not opened at all.
    if (supers.empty()) return {};
    // A hot journal is rolled back by the first reader of its table; one that names a
    // super-journal is played back while that still exists, and SQLite removes the
    // super-journal itself once no journal names it.
    for (const auto& j : journals) {
        const std::string name = j.filename().string();
        // Cuts off the eight characters of "-journal": "kvssent.dat-journal" belongs to
        // "kvssent.dat".
        const fs::path table = folder / name.substr(0, name.size() - 8);
        if (!isRegularFile(table)) continue;
        try {
            Connection c(table, locks, false);
            // The read matters, not its result: SQLite looks for a hot journal when it first reads
            // a database.
            c.select("SELECT count(*) FROM sqlite_master");
        } catch (...) {
            kv::ignoreError("a table that cannot be read now keeps its journal and the super-journal it names");
        }
    }
    std::vector<std::string> removed;
    for (const auto& super : supers) {
        if (!isRegularFile(super)) continue;  // removed by SQLite with its last journal
        std::ifstream in(super, std::ios::binary);
        if (!in) continue;
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        // The journals of the commit, each name ended by a NUL. A name written by a client
        // workstation may be its own path to the share: the same name here counts as well.
        // The super-journal is still needed while one of them names it, or while its table
        // is being written (a commit whose journals do not name it yet).
        bool needed = false;
        for (size_t at = 0; at < content.size() && !needed;) {
            // With "a-journal" and a NUL, the first name ends at 9 and the next starts at 10. A
            // last name without its NUL runs to the end of the content.
            size_t end = content.find('\0', at);
            if (end == std::string::npos) end = content.size();
            const std::string child = content.substr(at, end - at);
            at = end + 1;
            const std::string base = baseName(child);
            // A name of eight characters or fewer has no room for a table name before "-journal".
            if (base.size() <= 8) continue;
            fs::path journal(child);
            if (!fs::exists(fs::symlink_status(journal, ec))) journal = folder / base;
            // Found neither under the stored path nor in this folder, the journal is gone and its
            // part of the commit is over.
            if (!fs::exists(fs::symlink_status(journal, ec))) continue;
            const std::string named = superJournalNamedBy(journal);
            const fs::path table = journal.parent_path() / base.substr(0, base.size() - 8);
            // Only the base names are compared, because a client may have stored the same file
            // under another path.
            needed = (!named.empty() && baseName(named) == super.filename().string()) || tableWriteLocked(table);
        }
        if (needed) continue;
        // Only names really removed are returned; a file that could not be deleted is left for a
        // later run.
        if (fs::remove(super, ec)) removed.push_back(super.filename().string());
    }
    return removed;
}

}  // namespace kv::db
