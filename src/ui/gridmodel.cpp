/*
 * Feeds a table's rows to Qt views, sorted, grouped and editable in place. reload() copies the
 * rows into rows_, sortRows() orders them, and buildLines() derives lines_, the list the view
 * shows, where a line is either a group header or an index into rows_. Row numbers seen by Qt and
 * the selection helpers are positions in lines_, not in rows_. Whatever reorders rows_ must
 * therefore rebuild lines_, which orderGroups() does. setData() goes the other way: it writes to
 * the table and reads the stored value back into the copy.
 */
#include "ui/gridmodel.h"
#include "ui/guard.h"

#include "storage/datamod.h"
#include "storage/dbregistry.h"
#include "storage/dbtable.h"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QTableView>

#include <algorithm>
#include <cstdlib>

namespace kv::ui {

namespace {

// The received-fax status pictures: "Q" viewed and printed, "R" new, "V" viewed, "P" printed.
QIcon statusIcon(const std::string& status) {
    static const std::map<std::string, std::pair<QColor, QString>> looks = {
        {"Q", {QColor(0, 128, 128), "Q"}}, {"R", {QColor(200, 0, 0), "R"}},
        {"V", {QColor(0, 0, 160), "V"}},   {"P", {QColor(80, 80, 80), "P"}}};
    auto it = looks.find(status);
    // A status without an entry gives an empty icon, so the cell stays bare.
    if (it == looks.end()) return {};
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(it->second.first);
    // The badge gets no outline; the pen returns in white for the letter.
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 14, 14, 3, 3);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, it->second.second);
    return QIcon(pm);
}

}  // namespace

// The pointer is borrowed from dm. Null is a normal answer that callers have to test: reload()
// then returns at once and setData() stores nothing.
db::Table* GridTableOf(db::Tdm& dm, GridKind kind) {
    switch (kind) {
        case GridKind::Jobs: return dm.JobTable.get();
        case GridKind::Sent: return dm.SendTable.get();
        case GridKind::Received: return dm.RecvTable.get();
        case GridKind::Rejects: return dm.RejectTable.get();
        default: return nullptr;  // the client views read their tables themselves
    }
}

void OpenTableIfClosed(db::Table* t) {
    if (t && !t->active()) t->open();
}

// In SQL a null FOLDER compared with "=" matches nothing, so COALESCE turns it into a text first.
// The folder name is bound as a parameter, so quotes in it need no escaping.
void FilterTableToFolder(db::Table& t, const std::string& folder) {
    t.close();
    t.open();
    t.setFilter("COALESCE(FOLDER, '') = ?", {folder});
    t.first();
}

// A closed table is opened for the count and stays open. Unlike rowCount(), the result does not
// depend on which groups are open.
int64_t TableRecordCount(db::Table* t) {
    if (!t) return 0;
    OpenTableIfClosed(t);
    return t->recordCount();
}

GridModel::GridModel(db::Tdm& dm, GridKind kind, QObject* parent)
    : QAbstractTableModel(parent), dm_(dm), spec_(GridSpecOf(kind)) {}

// Reads into local copies and swaps them in only after every read has succeeded, so a failing
// table leaves rows and order as they were. Open groups survive a reload because open_ holds their
// paths of texts, not row numbers.
void GridModel::reload() {
    db::Table* t = GridTableOf(dm_, spec_.kind);
    if (!t) return;
    std::vector<db::Row> rows;
    std::map<std::string, db::Value> priorities;
    try {
        OpenTableIfClosed(t);
        std::vector<std::string> fields;
        for (const auto& c : spec_.columns)
            if (std::string(c.field) != "JOB_PRIORITY" && c.kind != CellKind::Image) fields.push_back(c.field);
        rows = t->rows(fields);
        if (spec_.kind == GridKind::Jobs && dm_.Clienttable) {
            OpenTableIfClosed(dm_.Clienttable.get());
            for (const auto& r : dm_.Clienttable->rows({"CLIENT_NAME", "CLIENT_PRIORITY"})) {
                // Element 0 of a row is its rowid, so the requested fields start at 1. Lower case
                // lets "PC1" and "pc1" meet; of such duplicates the first one read counts.
                auto key = db::lowerAscii(r[1].asString());
                if (!priorities.count(key)) priorities[key] = r[2];
            }
        }
    } catch (const std::exception&) {
        return;  // the grid keeps what it showed
    }
    beginResetModel();
    rows_ = std::move(rows);
    priorities_ = std::move(priorities);
    // Oldest key first: the sorts are stable, so the last one decides and the earlier ones settle
    // its ties.
    for (const auto& [column, order] : sortKeys_) sortRows(column, order);
    orderGroups();
    endResetModel();
}

// sortKeys_ keeps the sorted columns, the latest at the back, for reload() to repeat. Without
// groups, sorting by date and then by recipient leaves each recipient's rows in date order. A
// negative column forgets the keys and returns to rowid order, while the groups stay.
void GridModel::sort(int column, Qt::SortOrder order) {
    bool regrouped = false;
    emit layoutAboutToBeChanged();
    if (column < 0) {
        sortKeys_.clear();
        keyOrder();
    } else {
        std::erase_if(sortKeys_, [column](const auto& k) { return k.first == column; });
        sortKeys_.emplace_back(column, order);
        sortRows(column, order);
        // Sorting by a grouped column orders its groups.
        for (auto& g : groups_)
            if (g.first == column && g.second != order) g.second = order, regrouped = true;
    }
    orderGroups();
    emit layoutChanged();
    // Comes after layoutChanged(), so a listener that asks the model finds the finished order.
    if (regrouped) emit groupingChanged();
}

namespace {

// Numbers compare by value, so 9 comes before 10, where as text "10" would come first. A null
// precedes everything else. addLines() also tests equality with this: two values are equal when
// neither is less.
bool valueLess(const db::Value& a, const db::Value& b) {
    if ((a.isInt() || a.isReal()) && (b.isInt() || b.isReal())) return a.asReal() < b.asReal();
    if (a.isNull() != b.isNull()) return a.isNull();
    return a.asString() < b.asString();
}

}  // namespace

// Values come through cell(), so looked-up priorities sort like stored fields, and it is the
// stored values that are compared, not the texts shown.
void GridModel::sortRows(int column, Qt::SortOrder direction) {
    if (column < 0 || column >= columnCount()) return;
    // Sorts positions, then moves the rows once.
    std::vector<size_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        db::Value a = cell(rows_[x], column), b = cell(rows_[y], column);
        // Descending swaps the operands instead of negating the result: equal values must give
        // false both ways, or std::stable_sort has no valid ordering to work with.
        return direction == Qt::AscendingOrder ? valueLess(a, b) : valueLess(b, a);
    });
    std::vector<db::Row> sorted;
    sorted.reserve(rows_.size());
    for (size_t i : order) sorted.push_back(std::move(rows_[i]));
    rows_ = std::move(sorted);
}

void GridModel::keyOrder() {
    std::stable_sort(rows_.begin(), rows_.end(), [](const db::Row& a, const db::Row& b) { return a[0].asInt() < b[0].asInt(); });
}

// Has to follow each change of rows_ or groups_, because lines_ points into rows_ by index.
// Grouped by folder and then result, it sorts by result first and by folder last.
void GridModel::orderGroups() {
    // The innermost group first, so the outermost decides and each keeps the order inside.
    for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) sortRows(g->first, g->second);
    lines_ = buildLines();
}

std::vector<GridModel::Line> GridModel::buildLines() const {
    std::vector<Line> out;
    if (groups_.empty()) {
        out.resize(rows_.size());
        for (size_t i = 0; i < rows_.size(); ++i) out[i].data = int(i);
        return out;
    }
    addLines(out, 0, 0, int(rows_.size()), {});
    return out;
}

// Lists the rows from begin up to, not including, end, which share the groups in path. They must
// be sorted by the group columns already, since only neighbours are joined: for the values A, A,
// A, B, B the loop makes a header counting 3, jumps to row 3 and makes one counting 2. Below the
// last level the rows themselves are listed.
void GridModel::addLines(std::vector<Line>& out, int level, int begin, int end, const std::vector<std::string>& path) const {
    if (level == int(groups_.size())) {
        for (int i = begin; i < end; ++i) out.push_back(Line{i, level, 0, {}});
        return;
    }
    const int column = groups_[size_t(level)].first;
    for (int i = begin; i < end;) {
        const db::Value v = cell(rows_[size_t(i)], column);
        int j = i + 1;
        while (j < end) {
            const db::Value w = cell(rows_[size_t(j)], column);
            if (valueLess(v, w) || valueLess(w, v)) break;
            ++j;
        }
        // The -1 marks a header for isGroupRow(). The count covers the group's rows even while it
        // is closed.
        Line g{-1, level, j - i, path};
        g.path.push_back(CellText(spec_.columns[size_t(column)], v));
        const bool open = open_.count(g.path) > 0;
        auto childPath = g.path;
        out.push_back(std::move(g));
        if (open) addLines(out, level + 1, i, j, childPath);
        i = j;
    }
}

bool GridModel::groupedBy(int column) const {
    return std::any_of(groups_.begin(), groups_.end(), [column](const auto& g) { return g.first == column; });
}

// Unknown columns, Image columns and repeats are dropped; an Image column would put all rows into
// one group, as cell() gives null for it. If the rest equals the present grouping, nothing is
// reset and the view keeps its selection.
void GridModel::setGrouping(Grouping groups) {
    Grouping valid;
    for (const auto& g : groups)
        if (g.first >= 0 && g.first < columnCount() && spec_.columns[size_t(g.first)].kind != CellKind::Image &&
            std::none_of(valid.begin(), valid.end(), [&](const auto& v) { return v.first == g.first; }))
            valid.push_back(g);
    if (valid == groups_) return;
    beginResetModel();
    groups_ = std::move(valid);
    // Back to the order the sorting alone gives, then grouped again.
    keyOrder();
    for (const auto& [column, order] : sortKeys_) sortRows(column, order);
    orderGroups();
    endResetModel();
    emit groupingChanged();
}

bool GridModel::isGroupRow(int row) const { return row >= 0 && row < int(lines_.size()) && lines_[size_t(row)].data < 0; }

bool GridModel::groupOpen(int row) const { return isGroupRow(row) && open_.count(lines_[size_t(row)].path) > 0; }

void GridModel::setGroupOpen(int row, bool open) {
    if (!isGroupRow(row) || groupOpen(row) == open) return;
    if (open) open_.insert(lines_[size_t(row)].path);
    else open_.erase(lines_[size_t(row)].path);  // groups inside keep their state
    std::vector<Line> lines = buildLines();
    // Qt wants the range announced before lines_ changes, so the new list is built first. Opening
    // row 2 with three closed groups inside makes it 3 longer, and rows 3 to 5 are inserted. A
    // group holds at least one row, so the range is not empty.
    const int n = std::abs(int(lines.size()) - int(lines_.size()));
    if (open) beginInsertRows({}, row + 1, row + n);
    else beginRemoveRows({}, row + 1, row + n);
    lines_ = std::move(lines);
    if (open) endInsertRows();
    else endRemoveRows();
    // The header stays in place but its open state changed, so it is repainted.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

int GridModel::columnOf(const std::string& field) const {
    for (size_t i = 0; i < spec_.columns.size(); ++i)
        if (field == spec_.columns[i].field) return static_cast<int>(i);
    return -1;
}

// A group header answers 0; a row outside the list throws.
int64_t GridModel::rowid(int row) const {
    const Line& l = lines_.at(size_t(row));
    return l.data < 0 ? 0 : rows_[size_t(l.data)][0].asInt();
}

db::Value GridModel::value(int row, int column) const {
    const Line& l = lines_.at(size_t(row));
    return l.data < 0 ? db::Value() : cell(rows_[size_t(l.data)], column);
}

// Drawing, sorting and grouping all get their values here. A job's priority is that of the
// computer that submitted it, and null if the client table has no such name.
db::Value GridModel::cell(const db::Row& r, int column) const {
    const GridColumn& c = spec_.columns.at(size_t(column));
    if (c.kind == CellKind::Image) return {};  // images are never read into a grid
    if (std::string(c.field) == "JOB_PRIORITY") {
        auto it = priorities_.find(db::lowerAscii(r["JOB_SUBMITTERCOMPUTERNAME"].asString()));
        return it == priorities_.end() ? db::Value() : it->second;
    }
    return r[c.field];
}

QString GridModel::text(int row, int column) const {
    if (isGroupRow(row)) return {};
    return QString::fromStdString(CellText(spec_.columns.at(size_t(column)), value(row, column)));
}

int GridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(lines_.size()); }
int GridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(spec_.columns.size()); }

QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const GridColumn& c = spec_.columns.at(size_t(index.column()));
    if (const Line& l = lines_[size_t(index.row())]; l.data < 0) {
        const GridColumn& by = spec_.columns[size_t(groups_[size_t(l.level)].first)];
        switch (role) {
            case GroupTextRole:
            case Qt::AccessibleTextRole: {
                // On the sent grid this gives, for example, "Result : OK (1,234 Items)". A column
                // without a caption, such as the received status, drops the colon: "R (3 Items)".
                std::string caption = by.caption;
                return QString::fromStdString((caption.empty() ? "" : caption + " : ") + l.path.back() + " " +
                                              GroupCountText(spec_.kind, l.count));
            }
            case GroupLevelRole: return l.level;
            case GroupOpenRole: return open_.count(l.path) > 0;
            default: return {};
        }
    }
    switch (role) {
        case Qt::DisplayRole:
            if (c.kind == CellKind::Check || c.kind == CellKind::Status || c.kind == CellKind::Image) return {};
            return text(index.row(), index.column());
        case Qt::EditRole:
            // The editor starts from the stored text, so display formatting does not get into the
            // table.
            return QString::fromStdString(value(index.row(), index.column()).asString());
        case Qt::CheckStateRole:
            // An invalid value makes Qt draw no box; Qt::Unchecked would put an empty one into
            // each of these cells.
            if (c.kind != CellKind::Check) return {};
            return value(index.row(), index.column()).asBool() ? Qt::Checked : Qt::Unchecked;
        case Qt::DecorationRole:
            if (c.kind != CellKind::Status) return {};
            return statusIcon(value(index.row(), index.column()).asString());
        default:
            return {};
    }
}

QVariant GridModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || section < 0 || section >= columnCount()) return QAbstractTableModel::headerData(section, o, role);
    const GridColumn& c = spec_.columns[size_t(section)];
    if (role == Qt::DisplayRole) return QString::fromUtf8(c.caption);
    if (role == Qt::ToolTipRole) return QString::fromUtf8(c.caption);
    return {};
}

// Headers stay selectable, which is why the selection helpers skip them. They are never editable,
// and setData() relies on that when it uses the line's data index.
Qt::ItemFlags GridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (isGroupRow(index.row())) return f;
    if (spec_.kind == GridKind::Sent || spec_.kind == GridKind::Received) f |= Qt::ItemIsDragEnabled;
    if (spec_.columns.at(size_t(index.column())).editable) f |= Qt::ItemIsEditable;
    return f;
}

bool GridModel::setData(const QModelIndex& index, const QVariant& v, int role) {
    if (!index.isValid() || role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    // The view's editor calls this from inside Qt: a table that refuses the edit is reported
    // and the cell keeps what is stored.
    bool stored = false;
    Guarded("GridEdit", [&] {
        db::Table* t = GridTableOf(dm_, spec_.kind);
        const GridColumn& c = spec_.columns.at(size_t(index.column()));
        std::string text = v.toString().toStdString();
        if (!t || !t->gotoRowid(rowid(index.row())) || !t->edit()) return;
        try {
            t->set(c.field, db::cutToWidth(text, t->width(c.field)));
            t->post();
        } catch (...) {
            // Ends the edit begun above before the error travels on to Guarded(), so the table is
            // not left in edit mode.
            t->cancel();
            throw;
        }
        // The row as stored now.
        auto& row = rows_.at(size_t(lines_.at(size_t(index.row())).data));
        // The value is read back because the text may have been cut to the field's width. The row
        // keeps its place; a changed value affects the order only when the rows are sorted again.
        std::vector<db::Value> values = row.values();
        for (size_t i = 0; i < values.size(); ++i)
            if (db::lowerAscii(row.columns()[i]) == db::lowerAscii(c.field)) values[i] = t->field(c.field);
        row = db::Row(std::make_shared<const std::vector<std::string>>(row.columns()), std::move(values));
        stored = true;
    });
    if (stored) emit dataChanged(index, index);
    return stored;
}

// A selected header adds nothing, not even the rows of its group. Without displayOrder the keys
// come as the selection model lists them, which need not be the order on screen.
std::vector<int64_t> SelectedKeys(const QTableView& view, const GridModel& model, bool displayOrder) {
    QModelIndexList rows = view.selectionModel()->selectedRows();
    if (displayOrder)
        std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    const int key = model.columnOf(model.spec().key);
    std::vector<int64_t> keys;
    for (const QModelIndex& i : rows)
        if (!model.isGroupRow(i.row())) keys.push_back(model.value(i.row(), key).asInt());
    return keys;
}

// These are line positions for calls such as value(); they go stale when the grid is sorted or
// reloaded or a group opens or closes.
std::vector<int> SelectedDataRows(const QTableView& view, const GridModel& model) {
    std::vector<int> rows;
    for (const QModelIndex& i : view.selectionModel()->selectedRows())
        if (!model.isGroupRow(i.row())) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Having no value for a header or no current cell keeps "nothing focused" apart from a key of 0.
std::optional<int64_t> FocusedKey(const QTableView& view, const GridModel& model) {
    const QModelIndex i = view.currentIndex();
    if (!i.isValid() || model.isGroupRow(i.row())) return std::nullopt;
    return model.value(i.row(), model.columnOf(model.spec().key)).asInt();
}

}  // namespace kv::ui
