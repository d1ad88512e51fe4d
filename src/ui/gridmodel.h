// The data grids' model over the data module's tables, with its rows grouped by columns.
#pragma once

#include "storage/db.h"
#include "ui/gridcolumns.h"

#include <QAbstractTableModel>

#include <map>
#include <optional>
#include <set>

class QTableView;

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

// A data grid's rows as a Qt model over one of the data module's tables: it reads every
// row under the table's current filter in one go and writes the cells the grid edits in
// place back through the table. Grouped by columns, each group shows as a row of its own
// ahead of its rows ("Result : OK (12 Items)"), closed until it is opened.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // What a group row tells its view.
    enum Role { GroupTextRole = Qt::UserRole + 1, GroupLevelRole, GroupOpenRole };

    GridModel(db::Tdm& dm, GridKind kind, QObject* parent = nullptr);
    const GridSpec& spec() const { return spec_; }
    // Reads the rows again; a failing read leaves the rows that were shown.
    void reload();
    // The stored value of a cell, and the cell as text the way it is drawn; nothing on a
    // group row.
    db::Value value(int row, int column) const;
    QString text(int row, int column) const;
    // The row's key; 0 on a group row.
    int64_t rowid(int row) const;
    int columnOf(const std::string& field) const;

    // The rows read, not counting group rows.
    int dataRowCount() const { return int(rows_.size()); }
    bool isGroupRow(int row) const;
    // The columns grouped by, outermost first, each with the order of its groups.
    using Grouping = std::vector<std::pair<int, Qt::SortOrder>>;
    const Grouping& grouping() const { return groups_; }
    bool groupedBy(int column) const;
    // Columns out of range, image columns and a column named again are passed over.
    void setGrouping(Grouping groups);
    // Opens or closes a group row; other rows keep their selection.
    void setGroupOpen(int row, bool open);
    bool groupOpen(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    // Sorts the rows by a column, keeping the earlier order among equal values (so sorting
    // by one column and then another sorts by both); -1 goes back to the table's order.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

signals:
    void groupingChanged();

private:
    // A row as shown: a data row (`data` its place in rows_) or a group row over `count`
    // data rows.
    struct Line {
        int data = -1;
        int level = 0;
        int count = 0;
        std::vector<std::string> path;  // a group's cell texts from the outermost group
    };
    db::Value cell(const db::Row& r, int column) const;
    void sortRows(int column, Qt::SortOrder direction);
    // The rows in the order of their keys, as the table gives them.
    void keyOrder();
    // Puts the grouped columns first in the row order, then lays out the lines.
    void orderGroups();
    std::vector<Line> buildLines() const;
    void addLines(std::vector<Line>& out, int level, int begin, int end, const std::vector<std::string>& path) const;

    db::Tdm& dm_;
    const GridSpec& spec_;
    std::vector<db::Row> rows_;
    std::vector<Line> lines_;
    Grouping groups_;
    std::set<std::vector<std::string>> open_;  // group paths shown open; kept over a reload
    // The columns sorted by, the last one first; a refresh sorts by them again in turn.
    std::vector<std::pair<int, Qt::SortOrder>> sortKeys_;
    std::map<std::string, db::Value> priorities_;  // client name (lower case) -> priority
};

// The keys of a grid's selected data rows (group rows are passed over), in selection order
// or in display order.
std::vector<int64_t> SelectedKeys(const QTableView& view, const GridModel& model, bool displayOrder = false);
// The selected data rows in display order.
std::vector<int> SelectedDataRows(const QTableView& view, const GridModel& model);
// The key of the focused row; none when no row or a group row has the focus.
std::optional<int64_t> FocusedKey(const QTableView& view, const GridModel& model);

}  // namespace kv::ui
