#include "ui/gridmodel.h"

#include "storage/datamod.h"
#include "storage/dbregistry.h"
#include "storage/dbtable.h"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace kv::ui {

namespace {

// The received-fax status pictures: "Q" viewed and printed, "R" new, "V" viewed, "P" printed.
QIcon statusIcon(const std::string& status) {
    static const std::map<std::string, std::pair<QColor, QString>> looks = {
        {"Q", {QColor(0, 128, 128), "Q"}}, {"R", {QColor(200, 0, 0), "R"}},
        {"V", {QColor(0, 0, 160), "V"}},   {"P", {QColor(80, 80, 80), "P"}}};
    auto it = looks.find(status);
    if (it == looks.end()) return {};
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(it->second.first);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(1, 1, 14, 14, 3, 3);
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, it->second.second);
    return QIcon(pm);
}

}  // namespace

db::Table* GridTableOf(db::Tdm& dm, GridKind kind) {
    switch (kind) {
        case GridKind::Jobs: return dm.JobTable.get();
        case GridKind::Sent: return dm.SendTable.get();
        case GridKind::Received: return dm.RecvTable.get();
        case GridKind::Rejects: return dm.RejectTable.get();
    }
    return nullptr;
}

void OpenTableIfClosed(db::Table* t) {
    if (t && !t->active()) t->open();
}

void FilterTableToFolder(db::Table& t, const std::string& folder) {
    t.close();
    t.open();
    t.setFilter("COALESCE(FOLDER, '') = ?", {folder});
    t.first();
}

int64_t TableRecordCount(db::Table* t) {
    if (!t) return 0;
    OpenTableIfClosed(t);
    return t->recordCount();
}

GridModel::GridModel(db::Tdm& dm, GridKind kind, QObject* parent)
    : QAbstractTableModel(parent), dm_(dm), spec_(GridSpecOf(kind)) {}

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
    for (const auto& [column, order] : sortKeys_) sortRows(column, order);
    endResetModel();
}

void GridModel::sort(int column, Qt::SortOrder order) {
    emit layoutAboutToBeChanged();
    if (column < 0) {
        sortKeys_.clear();
        std::stable_sort(rows_.begin(), rows_.end(), [](const db::Row& a, const db::Row& b) { return a[0].asInt() < b[0].asInt(); });
    } else {
        std::erase_if(sortKeys_, [column](const auto& k) { return k.first == column; });
        sortKeys_.emplace_back(column, order);
        sortRows(column, order);
    }
    emit layoutChanged();
}

void GridModel::sortRows(int column, Qt::SortOrder direction) {
    if (column < 0 || column >= columnCount()) return;
    // Sorts positions, then moves the rows once.
    std::vector<size_t> order(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto less = [](const db::Value& a, const db::Value& b) {
        if ((a.isInt() || a.isReal()) && (b.isInt() || b.isReal())) return a.asReal() < b.asReal();
        if (a.isNull() != b.isNull()) return a.isNull();
        return a.asString() < b.asString();
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        db::Value a = value(int(x), column), b = value(int(y), column);
        return direction == Qt::AscendingOrder ? less(a, b) : less(b, a);
    });
    std::vector<db::Row> sorted;
    sorted.reserve(rows_.size());
    for (size_t i : order) sorted.push_back(std::move(rows_[i]));
    rows_ = std::move(sorted);
}

int GridModel::columnOf(const std::string& field) const {
    for (size_t i = 0; i < spec_.columns.size(); ++i)
        if (field == spec_.columns[i].field) return static_cast<int>(i);
    return -1;
}

int64_t GridModel::rowid(int row) const { return rows_.at(size_t(row))[0].asInt(); }

db::Value GridModel::value(int row, int column) const {
    const auto& r = rows_.at(size_t(row));
    const GridColumn& c = spec_.columns.at(size_t(column));
    if (c.kind == CellKind::Image) return {};  // images are never read into a grid
    if (std::string(c.field) == "JOB_PRIORITY") {
        auto it = priorities_.find(db::lowerAscii(r["JOB_SUBMITTERCOMPUTERNAME"].asString()));
        return it == priorities_.end() ? db::Value() : it->second;
    }
    return r[c.field];
}

QString GridModel::text(int row, int column) const {
    return QString::fromStdString(CellText(spec_.columns.at(size_t(column)), value(row, column)));
}

int GridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int GridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(spec_.columns.size()); }

QVariant GridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const GridColumn& c = spec_.columns.at(size_t(index.column()));
    switch (role) {
        case Qt::DisplayRole:
            if (c.kind == CellKind::Check || c.kind == CellKind::Status || c.kind == CellKind::Image) return {};
            return text(index.row(), index.column());
        case Qt::EditRole:
            return QString::fromStdString(value(index.row(), index.column()).asString());
        case Qt::CheckStateRole:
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

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (spec_.kind == GridKind::Sent || spec_.kind == GridKind::Received) f |= Qt::ItemIsDragEnabled;
    if (spec_.columns.at(size_t(index.column())).editable) f |= Qt::ItemIsEditable;
    return f;
}

bool GridModel::setData(const QModelIndex& index, const QVariant& v, int role) {
    if (!index.isValid() || role != Qt::EditRole || !(flags(index) & Qt::ItemIsEditable)) return false;
    db::Table* t = GridTableOf(dm_, spec_.kind);
    const GridColumn& c = spec_.columns.at(size_t(index.column()));
    std::string text = v.toString().toStdString();
    if (!t || !t->gotoRowid(rowid(index.row())) || !t->edit()) return false;
    try {
        t->set(c.field, db::cutToWidth(text, t->width(c.field)));
        t->post();
    } catch (...) {
        t->cancel();
        throw;
    }
    // The row as stored now.
    auto& row = rows_.at(size_t(index.row()));
    std::vector<db::Value> values = row.values();
    for (size_t i = 0; i < values.size(); ++i)
        if (db::lowerAscii(row.columns()[i]) == db::lowerAscii(c.field)) values[i] = t->field(c.field);
    row = db::Row(std::make_shared<const std::vector<std::string>>(row.columns()), std::move(values));
    emit dataChanged(index, index);
    return true;
}

}  // namespace kv::ui
