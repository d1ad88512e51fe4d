// A data grid's rows as a Qt model over one of the data module's tables: it reads every
// row under the table's current filter in one go and writes the cells the grid edits in
// place back through the table.
#pragma once

#include "storage/db.h"
#include "ui/gridcolumns.h"

#include <QAbstractTableModel>

#include <map>

namespace kv::db {
class Table;
class Tdm;
}  // namespace kv::db

namespace kv::ui {

// The data module's table behind a grid.
db::Table* GridTableOf(db::Tdm& dm, GridKind kind);
// Opens the table when it is closed.
void OpenTableIfClosed(db::Table* t);
// Filters a sent or received table to the rows of one folder (exact, case-sensitive; a null
// FOLDER counts as empty) and goes to its first row.
void FilterTableToFolder(db::Table& t, const std::string& folder);
// Rows of a table under its filter, opening it when closed.
int64_t TableRecordCount(db::Table* t);
// Whether a cell's text needs the hint window: wider than the cell less 5 pixels.
inline bool CellNeedsHint(int textWidth, int cellWidth) { return textWidth > cellWidth - 5; }

class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    GridModel(db::Tdm& dm, GridKind kind, QObject* parent = nullptr);
    const GridSpec& spec() const { return spec_; }
    // Reads the rows again; a failing read leaves the rows that were shown.
    void reload();
    // The stored value of a cell, and the cell as text the way it is drawn.
    db::Value value(int row, int column) const;
    QString text(int row, int column) const;
    int64_t rowid(int row) const;
    int columnOf(const std::string& field) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    // Sorts the rows by a column, keeping the earlier order among equal values (so sorting
    // by one column and then another sorts by both); -1 goes back to the table's order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    db::Tdm& dm_;
    const GridSpec& spec_;
    void sortRows(int column, Qt::SortOrder direction);
    std::vector<db::Row> rows_;
    // The columns sorted by, the last one first; a refresh sorts by them again in turn.
    std::vector<std::pair<int, Qt::SortOrder>> sortKeys_;
    std::map<std::string, db::Value> priorities_;  // client name (lower case) -> priority
};

}  // namespace kv::ui
