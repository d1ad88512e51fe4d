// Navigational table cursor over one SQLite table file.
#include "storage/dbtable.h"

#include "platform/fdio.h"
#include "platform/sharedfiles.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kv::db {

Table::Table(Database& db, std::string name) : db_(db), name_(std::move(name)), info_(&tableInfo(name_)) {
    sql_ = quoteIdent(info_->sqlName);
}

Table::~Table() {
    if (master_) {
        auto& d = master_->details_;
        d.erase(std::remove(d.begin(), d.end(), this), d.end());
    }
    for (Table* d : details_) d->master_ = nullptr;
}

std::shared_ptr<Connection> Table::conn() { return db_.connection({info_->sqlName}); }

void Table::requireActive() const {
    if (state_ == TableState::Inactive)
        throw DbError(DbErrorKind::Usage, "Cannot perform this operation on a closed dataset (" + name_ + ")");
}

void Table::open() {
    if (active()) return;
    auto c = conn();
    cols_.clear();
    for (const Row& r : c->select("SELECT name, type, pk FROM pragma_table_info(?)", {info_->sqlName})) {
        Column col;
        col.name = r[0].asString();
        col.lower = lowerAscii(col.name);
        std::string type = lowerAscii(r[1].asString());
        col.width = widthOfDeclaredType(type);
        col.blob = type.find("blob") != std::string::npos;
        col.pk = static_cast<int>(r[2].asInt());
        col.integer = type == "integer";
        cols_.push_back(col);
    }
    if (cols_.empty()) throw DbError(DbErrorKind::Damaged, "The table '" + info_->fileName + "' has no definition");
    state_ = TableState::Browse;
    try {
        setIndexName(index_);
    } catch (...) {
        state_ = TableState::Inactive;
        throw;
    }
}

void Table::close() {
    state_ = TableState::Inactive;
    keys_.clear();
    record_.clear();
    blobs_.clear();
    changes_.clear();
}

const Table::Column* Table::column(std::string_view name) const {
    std::string l = lowerAscii(name);
    for (const auto& c : cols_)
        if (c.lower == l) return &c;
    return nullptr;
}

const Table::Column& Table::requireColumn(std::string_view name) const {
    if (const Column* c = column(name)) return *c;
    throw DbError(DbErrorKind::Sql, name_ + ": Field '" + std::string(name) + "' not found");
}

std::vector<std::string> Table::columns() const {
    std::vector<std::string> out;
    for (const auto& c : cols_) out.push_back(c.name);
    return out;
}

bool Table::hasColumn(std::string_view name) const { return column(name) != nullptr; }
int Table::width(std::string_view name) const { return requireColumn(name).width; }

void Table::setIndexName(const std::string& index) {
    index_ = index;
    orderCols_.clear();
    if (!active()) return;
    auto c = conn();
    if (index.empty()) {
        std::vector<std::pair<int, std::string>> pk;
        for (const auto& col : cols_)
            if (col.pk > 0) pk.emplace_back(col.pk, col.name);
        std::sort(pk.begin(), pk.end());
        // A single INTEGER key is the row id: the order by row id alone is the same.
        bool rowidAlias = pk.size() == 1 && requireColumn(pk[0].second).integer;
        if (!rowidAlias)
            for (auto& p : pk) orderCols_.push_back(p.second);
    } else {
        auto rows = c->select("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name = ? COLLATE NOCASE "
                              "AND name = ? COLLATE NOCASE",
                              {info_->sqlName, index});
        if (rows.empty()) throw DbError(DbErrorKind::Sql, "Index " + index + " does not exist for " + name_);
        for (const Row& r : c->select("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {rows[0][0].asString()}))
            orderCols_.push_back(r[0].asString());
    }
    int64_t keep = (!keys_.empty() && pos_ < keys_.size()) ? keys_[pos_] : 0;
    loadKeys();
    auto it = std::find(keys_.begin(), keys_.end(), keep);
    moveTo(it == keys_.end() ? 0 : static_cast<size_t>(it - keys_.begin()));
}

std::string Table::whereClause(Params& params) const {
    std::vector<std::string> parts;
    if (!filter_.empty()) {
        parts.push_back("(" + filter_ + ")");
        params.insert(params.end(), filterParams_.begin(), filterParams_.end());
    }
    if (master_) {
        parts.push_back(quoteIdent(requireColumn(detailField_).name) + " = ?");
        Value v = (master_->active() && !master_->eof()) ? master_->field(masterField_) : Value();
        params.push_back(v);
        if (v.isNull()) parts.back() = "0";  // no master row: no detail rows
        if (v.isNull()) params.pop_back();
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : " WHERE ") + parts[i];
    return out;
}

std::string Table::orderClause() const {
    std::string out = " ORDER BY ";
    for (const auto& c : orderCols_) out += quoteIdent(c) + ", ";
    return out + "rowid";
}

void Table::loadKeys() {
    Params p;
    std::string sql = "SELECT rowid FROM " + sql_ + whereClause(p) + orderClause();
    auto c = conn();
    Statement st(*c, sql);
    st.bindAll(p);
    std::vector<int64_t> keys;  // the old list stays when reading fails
    while (st.step()) keys.push_back(st.column(0).asInt());
    keys_.swap(keys);
}

void Table::loadCurrent() {
    record_.clear();
    blobs_.clear();
    if (pos_ >= keys_.size()) return;
    std::string list;
    for (const auto& c : cols_) {
        if (c.blob) continue;
        list += (list.empty() ? "" : ", ") + quoteIdent(c.name);
    }
    auto rows = conn()->select("SELECT " + (list.empty() ? std::string("rowid") : list) + " FROM " + sql_ +
                                   " WHERE rowid = ?",
                               {keys_[pos_]});
    if (rows.empty()) {
        // Deleted by someone else since the list was read: drop it from the list.
        keys_.erase(keys_.begin() + static_cast<long>(pos_));
        loadCurrent();
        return;
    }
    const Row& r = rows[0];
    for (size_t i = 0; i < r.size(); ++i) record_[lowerAscii(r.columns()[i])] = r[i];
}

void Table::moveTo(size_t pos) {
    pos_ = std::min(pos, keys_.size());
    loadCurrent();
    syncDetails();
}

void Table::syncDetails() {
    for (Table* d : details_)
        if (d->active()) {
            d->loadKeys();
            d->moveTo(0);
        }
}

void Table::refresh() {
    requireActive();
    int64_t keep = rowid();
    size_t oldPos = pos_;
    loadKeys();
    auto it = std::find(keys_.begin(), keys_.end(), keep);
    if (it != keys_.end()) moveTo(static_cast<size_t>(it - keys_.begin()));
    else moveTo(std::min(oldPos, keys_.size()));
}

void Table::first() {
    requireActive();
    if (state_ != TableState::Browse) post();
    loadKeys();
    bof_ = true;
    moveTo(0);
}

void Table::next() {
    requireActive();
    if (state_ != TableState::Browse) post();
    bof_ = false;
    if (pos_ < keys_.size()) moveTo(pos_ + 1);
}

void Table::prior() {
    requireActive();
    if (state_ != TableState::Browse) post();
    if (pos_ == 0) {
        bof_ = true;
        return;
    }
    moveTo(pos_ - 1);
}

void Table::last() {
    requireActive();
    loadKeys();
    moveTo(keys_.empty() ? 0 : keys_.size() - 1);
}

bool Table::eof() const { return state_ == TableState::Inactive || (state_ != TableState::Insert && pos_ >= keys_.size()); }

int64_t Table::rowid() const {
    if (state_ == TableState::Insert || pos_ >= keys_.size()) return 0;
    return keys_[pos_];
}

int64_t Table::recordCount() {
    requireActive();
    Params p;
    auto rows = conn()->select("SELECT count(*) FROM " + sql_ + whereClause(p), p);
    return rows.empty() ? 0 : rows[0][0].asInt();
}

std::vector<Row> Table::rows(const std::vector<std::string>& columns) {
    requireActive();
    std::string list = "rowid";
    for (const auto& name : columns) {
        const Column& c = requireColumn(name);
        list += ", " + (c.blob ? "NULL AS " + quoteIdent(c.name) : quoteIdent(c.name));
    }
    Params p;
    std::string where = whereClause(p);
    return conn()->select("SELECT " + list + " FROM " + sql_ + where + orderClause(), p);
}

bool Table::gotoRowid(int64_t id) {
    requireActive();
    auto it = std::find(keys_.begin(), keys_.end(), id);
    if (it == keys_.end()) {
        loadKeys();
        it = std::find(keys_.begin(), keys_.end(), id);
        if (it == keys_.end()) return false;
    }
    moveTo(static_cast<size_t>(it - keys_.begin()));
    return true;
}

bool Table::findKey(const Params& values) {
    requireActive();
    if (values.empty() || values.size() > std::max<size_t>(orderCols_.size(), 1)) return false;
    Params p;
    std::string where = whereClause(p);
    std::string cond;
    if (orderCols_.empty()) {
        cond = "rowid = ?";
        p.push_back(values[0]);
    } else {
        for (size_t i = 0; i < values.size(); ++i) {
            cond += (i ? " AND " : "") + quoteIdent(orderCols_[i]) + " = ?";
            p.push_back(values[i]);
        }
    }
    where += (where.empty() ? " WHERE " : " AND ") + cond;
    auto rows = conn()->select("SELECT rowid FROM " + sql_ + where + orderClause() + " LIMIT 1", p);
    if (rows.empty()) return false;
    return gotoRowid(rows[0][0].asInt());
}

bool Table::locate(const std::string& columnName, const Value& value) {
    requireActive();
    Params p;
    std::string where = whereClause(p);
    where += (where.empty() ? " WHERE " : " AND ") + quoteIdent(requireColumn(columnName).name) + " = ?";
    p.push_back(value);
    auto rows = conn()->select("SELECT rowid FROM " + sql_ + where + orderClause() + " LIMIT 1", p);
    if (rows.empty()) return false;
    loadKeys();
    auto it = std::find(keys_.begin(), keys_.end(), rows[0][0].asInt());
    if (it == keys_.end()) return false;
    moveTo(static_cast<size_t>(it - keys_.begin()));
    return true;
}

void Table::setFilter(std::string where, Params params) {
    filter_ = std::move(where);
    filterParams_ = std::move(params);
    if (active()) {
        loadKeys();
        moveTo(0);
    }
}

void Table::setMaster(Table* master, std::string masterField, std::string detailField) {
    if (master_) {
        auto& d = master_->details_;
        d.erase(std::remove(d.begin(), d.end(), this), d.end());
    }
    master_ = master;
    masterField_ = std::move(masterField);
    detailField_ = std::move(detailField);
    if (master_) master_->details_.push_back(this);
    if (active()) {
        loadKeys();
        moveTo(0);
    }
}

Value Table::field(std::string_view name) const {
    const Column& c = requireColumn(name);
    auto ch = changes_.find(c.lower);
    if (ch != changes_.end()) return ch->second;
    if (state_ == TableState::Insert) return Value();
    if (c.blob) {
        auto b = blobs_.find(c.lower);
        if (b != blobs_.end()) return b->second;
        return const_cast<Table*>(this)->blob(name).empty() ? Value() : blobs_.at(c.lower);
    }
    auto it = record_.find(c.lower);
    return it == record_.end() ? Value() : it->second;
}

void Table::doEdit() {
    auto c = conn();
    // Win the write lock once (with the session's retries) and read the row fresh, so
    // the edit starts from what is stored; the lock is let go at once.
    c->exec("BEGIN IMMEDIATE");
    try {
        auto rows = c->select("SELECT 1 FROM " + sql_ + " WHERE rowid = ?", {keys_[pos_]});
        c->exec("COMMIT");
        if (rows.empty()) throw DbError(DbErrorKind::RowDeleted, "Record has been deleted by another user (" + name_ + ")");
    } catch (...) {
        if (c->inTransaction()) c->exec("ROLLBACK");
        throw;
    }
    loadCurrent();
}

bool Table::edit() {
    requireActive();
    if (state_ == TableState::Edit || state_ == TableState::Insert) return true;
    if (pos_ >= keys_.size()) throw DbError(DbErrorKind::Usage, name_ + ": no current record to edit");
    for (;;) {
        try {
            doEdit();
            break;
        } catch (const DbError& e) {
            ErrorAction a = onEditError ? onEditError(*this, e) : ErrorAction::Fail;
            if (a == ErrorAction::Retry && pos_ < keys_.size()) continue;
            if (a == ErrorAction::Abort) return false;
            throw;
        }
    }
    changes_.clear();
    state_ = TableState::Edit;
    return true;
}

void Table::append() {
    requireActive();
    if (state_ != TableState::Browse) post();
    changes_.clear();
    blobs_.clear();
    state_ = TableState::Insert;
    if (master_ && master_->active() && !master_->eof()) changes_[requireColumn(detailField_).lower] = master_->field(masterField_);
    if (onNewRecord) onNewRecord(*this);
}

void Table::set(std::string_view name, Value value) {
    if (state_ != TableState::Edit && state_ != TableState::Insert)
        throw DbError(DbErrorKind::Usage, name_ + " is not in edit or insert mode");
    const Column& c = requireColumn(name);
    if (value.isText() && c.width > 0) value = Value(cutToWidth(value.asString(), c.width));
    changes_[c.lower] = std::move(value);
}

void Table::doPost() {
    auto c = conn();
    std::vector<std::pair<const Column*, const Value*>> set;
    for (const auto& [k, v] : changes_) set.emplace_back(&requireColumn(k), &v);
    Params p;
    if (state_ == TableState::Insert) {
        std::string names, qs;
        for (auto& [col, v] : set) {
            names += (names.empty() ? "" : ", ") + quoteIdent(col->name);
            qs += qs.empty() ? "?" : ", ?";
            p.push_back(*v);
        }
        std::string sql = set.empty() ? "INSERT INTO " + sql_ + " DEFAULT VALUES"
                                      : "INSERT INTO " + sql_ + " (" + names + ") VALUES (" + qs + ")";
        c->execute(sql, p);
        int64_t id = c->lastInsertRowid();
        // Appends in key order with no filter (the common case) need no reload of the list.
        if (orderCols_.empty() && filter_.empty() && !master_ && (keys_.empty() || keys_.back() < id))
            keys_.push_back(id);
        else
            loadKeys();
        auto it = std::find(keys_.begin(), keys_.end(), id);
        // A row outside the filter is stored but not shown: stay at the end.
        pos_ = it == keys_.end() ? keys_.size() : static_cast<size_t>(it - keys_.begin());
    } else {
        if (set.empty()) return;
        std::string assign;
        for (auto& [col, v] : set) {
            assign += (assign.empty() ? "" : ", ") + quoteIdent(col->name) + " = ?";
            p.push_back(*v);
        }
        p.push_back(keys_[pos_]);
        if (c->execute("UPDATE " + sql_ + " SET " + assign + " WHERE rowid = ?", p) == 0)
            throw DbError(DbErrorKind::RowDeleted, "Record has been deleted by another user (" + name_ + ")");
    }
}

void Table::post() {
    requireActive();
    if (state_ == TableState::Browse) return;
    bool inserting = state_ == TableState::Insert;
    for (;;) {
        try {
            doPost();
            break;
        } catch (const DbError& e) {
            ErrorAction a = onPostError ? onPostError(*this, e) : ErrorAction::Fail;
            if (a == ErrorAction::Retry) continue;
            if (a == ErrorAction::Abort) {
                cancel();
                return;
            }
            throw;
        }
    }
    changes_.clear();
    state_ = TableState::Browse;
    loadCurrent();
    syncDetails();
    if (inserting && afterInsert) afterInsert(*this);
    if (!inserting && afterEdit) afterEdit(*this);
}

void Table::cancel() {
    if (state_ == TableState::Edit || state_ == TableState::Insert) state_ = TableState::Browse;
    changes_.clear();
    blobs_.clear();
    if (active()) loadCurrent();
}

void Table::deleteRecord() {
    requireActive();
    if (state_ == TableState::Insert) {
        cancel();
        return;
    }
    state_ = TableState::Browse;
    changes_.clear();
    if (pos_ >= keys_.size()) throw DbError(DbErrorKind::Usage, name_ + ": no current record to delete");
    if (beforeDelete) beforeDelete(*this);
    int64_t id = keys_[pos_];
    conn()->execute("DELETE FROM " + sql_ + " WHERE rowid = ?", {id});
    auto it = std::find(keys_.begin(), keys_.end(), id);
    if (it != keys_.end()) {
        size_t p = static_cast<size_t>(it - keys_.begin());
        keys_.erase(it);
        pos_ = p;
    }
    moveTo(pos_);
    if (afterDelete) afterDelete(*this);
}

std::string Table::blob(std::string_view name) {
    requireActive();
    const Column& c = requireColumn(name);
    auto ch = changes_.find(c.lower);
    if (ch != changes_.end()) return ch->second.blobBytes();
    if (state_ == TableState::Insert || pos_ >= keys_.size()) return {};
    auto b = blobs_.find(c.lower);
    if (b == blobs_.end()) {
        auto rows = conn()->select("SELECT " + quoteIdent(c.name) + " FROM " + sql_ + " WHERE rowid = ?", {keys_[pos_]});
        Value v = rows.empty() ? Value() : rows[0][0];
        if (v.isText()) v = Value(Blob{v.asString()});
        b = blobs_.emplace(c.lower, std::move(v)).first;
    }
    return b->second.blobBytes();
}

int64_t Table::blobSize(std::string_view name) {
    requireActive();
    const Column& c = requireColumn(name);
    auto ch = changes_.find(c.lower);
    if (ch != changes_.end()) return static_cast<int64_t>(ch->second.blobBytes().size());
    if (state_ == TableState::Insert || pos_ >= keys_.size()) return 0;
    auto rows = conn()->select("SELECT length(" + quoteIdent(c.name) + ") FROM " + sql_ + " WHERE rowid = ?", {keys_[pos_]});
    return rows.empty() ? 0 : rows[0][0].asInt();
}

void Table::setBlob(std::string_view name, std::string bytes) {
    if (state_ != TableState::Edit && state_ != TableState::Insert)
        throw DbError(DbErrorKind::Usage, name_ + " is not in edit or insert mode");
    const Column& c = requireColumn(name);
    changes_[c.lower] = bytes.empty() ? Value() : Value(Blob{std::move(bytes)});
}

void Table::loadBlobFromFile(std::string_view name, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw DbError(DbErrorKind::IO, "Cannot open file " + file.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw DbError(DbErrorKind::IO, "Cannot read file " + file.string());
    setBlob(name, ss.str());
}

void Table::saveBlobToFile(std::string_view name, const std::filesystem::path& file) {
    std::string bytes = blob(name);
    FileReplacement out(file.string());
    if (!out.ok()) throw DbError(DbErrorKind::IO, "Cannot create file " + file.string());
    if (!WriteAll(out.fd(), bytes.data(), bytes.size()) || !out.commit())
        throw DbError(DbErrorKind::IO, "Cannot write file " + file.string());
}

}  // namespace kv::db
