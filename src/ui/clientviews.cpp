// Both pages rebuild their rows from NetworkClients whenever it says a table was read again.
#include "ui/clientviews.h"
#include "ui/guard.h"

#include "ui/linklabel.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QHeaderView>
#include <QPainter>
#include <QPieSeries>
#include <QPieSlice>
#include <QScrollBar>
#include <QSplitter>
#include <QStyleOptionHeader>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace kv::ui {

// ---- Grid model --------------------------------------------------------------------------

ClientGridModel::ClientGridModel(const GridSpec& spec, QObject* parent) : QAbstractTableModel(parent), spec_(spec) {}

// The reset makes attached views drop their old indexes and selection. Each row must hold a value
// for every column of the spec, in the spec's order, since data() indexes it without a check.
void ClientGridModel::setRows(std::vector<std::vector<db::Value>> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int ClientGridModel::rowCount(const QModelIndex& parent) const {
    // Cells have no children in a flat table, so a valid parent must report 0 rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ClientGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(spec_.columns.size());
}

QVariant ClientGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const GridColumn& c = spec_.columns[static_cast<size_t>(index.column())];
    const db::Value& v = rows_[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
    // A check column answers the check state and nothing else, so no text appears beside the box.
    if (c.kind == CellKind::Check) {
        if (role == Qt::CheckStateRole) return v.asBool() ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role == Qt::DisplayRole) return QString::fromStdString(CellText(c, v));
    if (role == Qt::TextAlignmentRole && (c.kind == CellKind::Number || c.kind == CellKind::Percent))
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant ClientGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return QString::fromUtf8(spec_.columns[static_cast<size_t>(section)].caption);
}

Qt::ItemFlags ClientGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Leaving out ItemIsUserCheckable is what keeps a click from toggling a box.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;  // read-only, check boxes included
}

// ---- Client Status -----------------------------------------------------------------------

ClientStatusTab::ClientStatusTab(NetworkClients& clients, QWidget* parent)
    : QWidget(parent),
      clients_(clients),
      model_(new ClientGridModel(ClientStatusGrid(), this)),
      grid_(new BandedGrid(model_, model_->spec(), this)),
      refresh_(new LinkLabel("Refresh Client Status", this)),
      link_(clients.loginChanged, [this] { reload(); }) {
    // One client at a time can be selected here, unlike on the statistics page.
    grid_->view()->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid_, 1);
    connect(refresh_, &QLabel::linkActivated, this, guard("refreshLinkActivated", [this] { Label4Click(); }));
    layout->addWidget(refresh_);
    // The first fill is done by hand, since link_ reports just the changes that come later.
    reload();
}

// Puts no rows into the grid itself; they arrive through reload when loginChanged is signalled.
void ClientStatusTab::Label4Click() {
    clients_.RefreshLoginTable();
}

void ClientStatusTab::RefreshClientStatus() {
    // Qt stacks override cursors, so each set needs exactly one restore; the destructor provides
    // it on a normal return and on an exception alike.
    struct Hourglass {
        Hourglass() { QApplication::setOverrideCursor(Qt::WaitCursor); }
        ~Hourglass() { QApplication::restoreOverrideCursor(); }
    } hourglass;
    clients_.RefreshClientStatus();
}

void ClientStatusTab::reload() {
    model_->setRows(clients_.loginRows());
    // Measured after the new rows are in, because the widths follow the cell contents. Each reload
    // therefore replaces widths dragged by hand.
    grid_->view()->resizeColumnsToContents();
}

// ---- Network Statistics ------------------------------------------------------------------

StatsTab::StatsTab(NetworkClients& clients, QWidget* parent)
    : QWidget(parent),
      clients_(clients),
      model_(new ClientGridModel(StatsGrid(), this)),
      grid_(new BandedGrid(model_, model_->spec(), this)),
      splitter_(new QSplitter(Qt::Vertical, this)),
      series_(new QPieSeries),
      link_(clients.statsChanged, [this] { reload(); }) {
    auto* view = grid_->view();
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setWordWrap(true);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);  // rows as tall as their text
    auto* chart = new QChart;
    // The chart takes ownership of the series, and the chart view below takes that of the chart,
    // so series_ must not be deleted here and is valid only as long as they live.
    chart->addSeries(series_);
    chart->setTitle("Client Statistics");
    series_->setPieSize(0.6);  // room for the slice marks outside it
    chart->legend()->setAlignment(Qt::AlignRight);
    chart_ = new QChartView(chart, this);
    chart_->setRenderHint(QPainter::Antialiasing);
    chart_->setRubberBand(QChartView::NoRubberBand);  // no zoom, no panning
    // The order of adding fixes the indexes used for the stretch factors: 0 is the grid, 1 the
    // chart. Equal factors share extra height evenly.
    splitter_->addWidget(grid_);
    splitter_->addWidget(chart_);
    chart_->setMinimumHeight(200);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter_);
    // Has to come last, as it fills both the grid and the series.
    reload();
}

void StatsTab::reload() {
    // Read once for both, so grid and pie show the same rows.
    const auto rows = clients_.statsRows();
    model_->setRows(rows);
    grid_->view()->resizeColumnsToContents();
    // Clearing also deletes the old slices, so no pointer to a slice may be kept across a reload.
    series_->clear();
    // The columns are found by field name, so the pie still reads the right values if the spec's
    // columns are put in another order along with the rows.
    const size_t name = StatsGrid().indexOf("STATS_MACHINENAME"), count = StatsGrid().indexOf("STATS_FAXESSUBMITTED");
    for (const auto& r : rows) {
        // One slice per row, sized by its share of the sum: counts of 30 and 10 give three
        // quarters and one quarter of the pie.
        auto* slice = series_->append(QString::fromStdString(r[name].asString()), static_cast<qreal>(r[count].asInt()));
        slice->setLabelVisible(true);
    }
}

}  // namespace kv::ui
