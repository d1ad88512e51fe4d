// Both pages rebuild their rows from NetworkClients whenever it says a table was read again.
#include "ui/clientviews.h"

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

ClientGridModel::ClientGridModel(const ClientGridSpec& spec, QObject* parent) : QAbstractTableModel(parent), spec_(spec) {}

void ClientGridModel::setRows(std::vector<std::vector<db::Value>> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int ClientGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ClientGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(spec_.columns.size());
}

QVariant ClientGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const ClientColumn& c = spec_.columns[static_cast<size_t>(index.column())];
    const db::Value& v = rows_[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
    if (c.kind == ClientColumn::Check) {
        if (role == Qt::CheckStateRole) return v.asBool() ? Qt::Checked : Qt::Unchecked;
        return {};
    }
    if (role == Qt::DisplayRole) return QString::fromStdString(ClientCellText(c, v));
    if (role == Qt::TextAlignmentRole && (c.kind == ClientColumn::Number || c.kind == ClientColumn::Percent))
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant ClientGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return QString::fromUtf8(spec_.columns[static_cast<size_t>(section)].caption);
}

Qt::ItemFlags ClientGridModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;  // read-only, check boxes included
}

// ---- Banded grid -------------------------------------------------------------------------

class BandedGrid::Bands : public QWidget {
public:
    explicit Bands(BandedGrid& grid) : QWidget(&grid), grid_(grid) {}
    QSize sizeHint() const override { return {0, grid_.view_->horizontalHeader()->sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const auto& spec = static_cast<ClientGridModel*>(grid_.view_->model())->spec();
        for (int b = 0; b < static_cast<int>(spec.bands.size()); ++b) {
            const QRect r = grid_.bandRect(b).translated(-pos());
            if (r.isEmpty()) continue;
            QStyleOptionHeader opt;
            opt.initFrom(this);
            opt.rect = QRect(r.left(), 0, r.width(), height());
            opt.text = QString::fromStdString(spec.bands[static_cast<size_t>(b)]);
            opt.textAlignment = Qt::AlignCenter;
            opt.position = QStyleOptionHeader::Middle;
            style()->drawControl(QStyle::CE_Header, &opt, &p, this);
        }
    }

private:
    BandedGrid& grid_;
};

BandedGrid::BandedGrid(ClientGridModel* model, QWidget* parent) : QWidget(parent) {
    view_ = new QTableView(this);
    view_->setModel(model);
    view_->verticalHeader()->hide();
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->horizontalHeader()->setStretchLastSection(true);  // the grid fills its page
    for (int c = 0; c < static_cast<int>(model->spec().columns.size()); ++c)
        view_->setColumnHidden(c, model->spec().columns[static_cast<size_t>(c)].hidden);
    bands_ = new Bands(*this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bands_);
    layout->addWidget(view_, 1);
    auto* header = view_->horizontalHeader();
    const auto repaint = [this] { bands_->update(); };
    connect(header, &QHeaderView::sectionResized, bands_, repaint);
    connect(header, &QHeaderView::sectionMoved, bands_, repaint);
    connect(header, &QHeaderView::geometriesChanged, bands_, repaint);
    connect(view_->horizontalScrollBar(), &QScrollBar::valueChanged, bands_, repaint);
    view_->viewport()->installEventFilter(this);
}

QRect BandedGrid::bandRect(int band) const {
    const auto& spec = static_cast<ClientGridModel*>(view_->model())->spec();
    const QHeaderView* header = view_->horizontalHeader();
    int left = INT_MAX, right = INT_MIN;
    for (int c = 0; c < static_cast<int>(spec.columns.size()); ++c) {
        if (spec.columns[static_cast<size_t>(c)].band != band || header->isSectionHidden(c)) continue;
        const int x = header->sectionViewportPosition(c);
        left = std::min(left, x);
        right = std::max(right, x + header->sectionSize(c));
    }
    if (left > right) return {};
    const QPoint origin = view_->viewport()->mapTo(this, QPoint(0, 0));
    return QRect(origin.x() + left, bands_->y(), right - left, bands_->height());
}

bool BandedGrid::eventFilter(QObject* o, QEvent* e) {
    if (o == view_->viewport() && (e->type() == QEvent::Resize || e->type() == QEvent::Move)) bands_->update();
    return QWidget::eventFilter(o, e);
}

// ---- Client Status -----------------------------------------------------------------------

ClientStatusTab::ClientStatusTab(NetworkClients& clients, QWidget* parent)
    : QWidget(parent),
      clients_(clients),
      model_(new ClientGridModel(ClientStatusGrid(), this)),
      grid_(new BandedGrid(model_, this)),
      refresh_(new QLabel("<a href=\"#\">Refresh Client Status</a>", this)),
      link_(clients.loginChanged, [this] { reload(); }) {
    grid_->view()->setSelectionMode(QAbstractItemView::SingleSelection);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid_, 1);
    refresh_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    refresh_->setCursor(Qt::PointingHandCursor);
    connect(refresh_, &QLabel::linkActivated, this, [this] { Label4Click(); });
    layout->addWidget(refresh_);
    reload();
}

void ClientStatusTab::Label4Click() {
    clients_.RefreshLoginTable();
}

void ClientStatusTab::RefreshClientStatus() {
    struct Hourglass {
        Hourglass() { QApplication::setOverrideCursor(Qt::WaitCursor); }
        ~Hourglass() { QApplication::restoreOverrideCursor(); }
    } hourglass;
    clients_.RefreshClientStatus();
}

void ClientStatusTab::reload() {
    model_->setRows(clients_.loginRows());
    grid_->view()->resizeColumnsToContents();
}

// ---- Network Statistics ------------------------------------------------------------------

StatsTab::StatsTab(NetworkClients& clients, QWidget* parent)
    : QWidget(parent),
      clients_(clients),
      model_(new ClientGridModel(StatsGrid(), this)),
      grid_(new BandedGrid(model_, this)),
      splitter_(new QSplitter(Qt::Vertical, this)),
      series_(new QPieSeries),
      link_(clients.statsChanged, [this] { reload(); }) {
    auto* view = grid_->view();
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setWordWrap(true);
    view->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);  // rows as tall as their text
    auto* chart = new QChart;
    chart->addSeries(series_);
    chart->setTitle("Client Statistics");
    series_->setPieSize(0.6);  // room for the slice marks outside it
    chart->legend()->setAlignment(Qt::AlignRight);
    chart_ = new QChartView(chart, this);
    chart_->setRenderHint(QPainter::Antialiasing);
    chart_->setRubberBand(QChartView::NoRubberBand);  // no zoom, no panning
    splitter_->addWidget(grid_);
    splitter_->addWidget(chart_);
    chart_->setMinimumHeight(200);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(splitter_);
    reload();
}

void StatsTab::reload() {
    const auto rows = clients_.statsRows();
    model_->setRows(rows);
    grid_->view()->resizeColumnsToContents();
    series_->clear();
    const size_t name = StatsGrid().indexOf("STATS_MACHINENAME"), count = StatsGrid().indexOf("STATS_FAXESSUBMITTED");
    for (const auto& r : rows) {
        auto* slice = series_->append(QString::fromStdString(r[name].asString()), static_cast<qreal>(r[count].asInt()));
        slice->setLabelVisible(true);
    }
}

}  // namespace kv::ui
