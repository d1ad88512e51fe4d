// `Table`: a navigational cursor over one table file, as the server's code walks its
// tables (first, next, find a key, edit the row, post). It keeps only the ordered list
// of row ids and the current row between calls, never an open statement or lock, so
// clients sharing the file are not delayed by a table that merely stands open.
#pragma once

#include "storage/db.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::db {

enum class TableState { Inactive, Browse, Edit, Insert };

// What an error handler tells the table to do: pass the error on, drop the operation
// silently, or try again.
enum class ErrorAction { Fail, Abort, Retry };

class Table {
public:
    Table(Database& db, std::string name);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    const std::string& name() const { return name_; }
    const TableInfo& info() const { return *info_; }
    Database& database() { return db_; }

    void open();
    void close();
    bool active() const { return state_ != TableState::Inactive; }
    TableState state() const { return state_; }
    // Reloads the row list and the current row; stays on the same row when it still exists.
    void refresh();

    void first();
    void next();
    void prior();
    void last();
    bool eof() const;
    bool bof() const { return bof_; }
    bool isEmpty() const { return keys_.empty(); }
    int64_t recordCount();  // rows under the current filter and master
    // Every row under the current filter and order in one read: the row id, then the named
    // columns (never a blob). What a grid shows of the table.
    std::vector<Row> rows(const std::vector<std::string>& columns);
    // Moves to the row with this row id when it is under the filter.
    bool gotoRowid(int64_t id);
    int64_t rowid() const;

    // Order by a named index ("" = primary key). Names compare without case.
    void setIndexName(const std::string& index);
    const std::string& indexName() const { return index_; }
    // Finds the first row whose index columns equal the values; moves there when found.
    bool findKey(const Params& values);
    // Moves to the first row whose column equals the value (column collation applies).
    bool locate(const std::string& column, const Value& value);

    // A condition written by our code ("JOB_PROCESSED = ?"), its values bound.
    void setFilter(std::string where, Params params = {});
    void clearFilter() { setFilter({}, {}); }
    // This table shows only rows whose detailField equals master's masterField.
    void setMaster(Table* master, std::string masterField, std::string detailField);

    std::vector<std::string> columns() const;
    bool hasColumn(std::string_view column) const;
    Value field(std::string_view column) const;
    std::string asString(std::string_view column) const { return field(column).asString(); }
    int64_t asInt(std::string_view column) const { return field(column).asInt(); }
    bool asBool(std::string_view column) const { return field(column).asBool(); }
    int width(std::string_view column) const;

    // Puts the current row into edit. False when the edit-error handler gave the edit up
    // (a row held past the lock wait): the table stays browsing, nothing may be set, and
    // the caller must keep its work for later.
    [[nodiscard]] bool edit();
    void append();
    void set(std::string_view column, Value value);
    void post();
    void cancel();
    void deleteRecord();
    bool modified() const { return !changes_.empty(); }

    // Blob columns are read only when asked for.
    std::string blob(std::string_view column);
    void setBlob(std::string_view column, std::string bytes);
    void loadBlobFromFile(std::string_view column, const std::filesystem::path& file);
    void saveBlobToFile(std::string_view column, const std::filesystem::path& file);
    int64_t blobSize(std::string_view column);

    // Events, each optional.
    std::function<ErrorAction(Table&, const DbError&)> onEditError;
    std::function<ErrorAction(Table&, const DbError&)> onPostError;
    std::function<void(Table&)> beforeDelete;
    std::function<void(Table&)> afterInsert;
    std::function<void(Table&)> afterEdit;  // after a posted change of an existing row
    std::function<void(Table&)> afterDelete;
    std::function<void(Table&)> onNewRecord;

private:
    struct Column {
        std::string name;
        std::string lower;
        int width = 0;
        bool blob = false;
        int pk = 0;
        bool integer = false;  // declared INTEGER: as the only key, the row id itself
    };
    const Column* column(std::string_view name) const;
    const Column& requireColumn(std::string_view name) const;
    std::string whereClause(Params& params) const;
    std::string orderClause() const;
    void loadKeys();
    void loadCurrent();
    void moveTo(size_t pos);
    void syncDetails();
    void requireActive() const;
    std::shared_ptr<Connection> conn();
    void doPost();
    void doEdit();

    Database& db_;
    std::string name_;
    const TableInfo* info_;
    std::string sql_;  // quoted SQL table name
    std::vector<Column> cols_;
    TableState state_ = TableState::Inactive;
    std::string index_;
    std::vector<std::string> orderCols_;
    std::string filter_;
    Params filterParams_;
    Table* master_ = nullptr;
    std::string masterField_, detailField_;
    std::vector<Table*> details_;

    std::vector<int64_t> keys_;
    size_t pos_ = 0;
    bool bof_ = true;
    std::map<std::string, Value> record_;        // current row, blobs left out
    std::map<std::string, Value> blobs_;         // blobs read or set for the current row
    std::map<std::string, Value> changes_;       // columns set since edit/append
};

}  // namespace kv::db
