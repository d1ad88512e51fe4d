// The statistics window over the maintenance statistics.
#include "ui/faxstats.h"

#include "maintenance/faxstats.h"
#include "platform/prompter.h"
#include "storage/modemsini.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPieSeries>
#include <QPieSlice>
#include <QVBoxLayout>

#include <exception>

namespace kv::ui {

namespace {

// Shows two sets of fax result counts, sent and received, as tables on one tab and pie charts on
// the other. The constructor only builds empty widgets. The first show event runs the queries
// through fill(), once per side, and each result row becomes a list row and, unless the statistics
// are flagged empty, a pie slice. Both sides share the database reference and one flag that keeps
// later showings from reading again.
QTreeWidget* makeList(QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setColumnCount(3);
    list->setHeaderLabels({"Result", "Occurrences", "Percentage"});
    list->setRootIsDecorated(false);
    for (int c = 1; c < 3; ++c) list->headerItem()->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Qt stretches the last section by default; with that off, the spare width goes to the Result
    // column alone.
    list->header()->setStretchLastSection(false);
    return list;
}

QWidget* band(const QString& title, QWidget* list, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* l = new QVBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    auto* caption = new QLabel(title, w);
    caption->setAlignment(Qt::AlignCenter);
    caption->setFrameShape(QFrame::Panel);
    caption->setFrameShadow(QFrame::Raised);
    l->addWidget(caption);
    l->addWidget(list);
    return w;
}

// The returned series is borrowed: the chart takes ownership of it in addSeries(), and the view
// takes ownership of the chart, so the pointer lives as long as the view.
QPieSeries* makeChart(const QString& title, QWidget* parent, QLayout* into) {
    auto* series = new QPieSeries;
    auto* chart = new QChart;
    chart->addSeries(series);
    chart->setTitle(title);
    chart->legend()->setVisible(true);
    chart->legend()->setAlignment(Qt::AlignRight);
    auto* view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumSize(420, 240);
    view->setRubberBand(QChartView::NoRubberBand);  // no zoom or panning
    into->addWidget(view);
    return series;
}

}  // namespace

FaxStatsDialog::FaxStatsDialog(db::Database& db, QWidget* parent) : QDialog(parent), db_(db) {
    setWindowTitle("Fax Data Statistics");
    auto* top = new QVBoxLayout(this);
    pages_ = new QTabWidget(this);
    auto* table = new QWidget(pages_);
    auto* tl = new QVBoxLayout(table);
    sentList_ = makeList(table);
    recvList_ = makeList(table);
    tl->addWidget(band("Sent Fax Statistics", sentList_, table));
    tl->addWidget(band("Received Fax Statistics", recvList_, table));
    pages_->addTab(table, "Table");
    auto* charts = new QWidget(pages_);
    auto* cl = new QVBoxLayout(charts);
    sentSeries_ = makeChart("Sent Fax Statistics", charts, cl);
    recvSeries_ = makeChart("Received Fax Statistics", charts, cl);
    pages_->addTab(charts, "Chart");
    top->addWidget(pages_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    close_ = new QPushButton("Close", this);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close_);
    top->addLayout(buttons);
    resize(640, 560);
}

void FaxStatsDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!firstActivation_) return;
    // Cleared before the queries run, so a failed reading is not repeated at the next showing.
    firstActivation_ = false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        fill(true);
        fill(false);
    } catch (const std::exception& ex) {
        // The lists keep what was filled so far.
        QApplication::restoreOverrideCursor();
        // The wait cursor is taken off before this message, or it would stay over the message box
        // while the user has to click it.
        prompter().error(ex.what());
        return;
    }
    QApplication::restoreOverrideCursor();
}

// Meant to run once per side: the series is cleared here but the list is not, so the rows of a
// second call would follow those of the first.
void FaxStatsDialog::fill(bool sent) {
    QTreeWidget* list = sent ? sentList_ : recvList_;
    QPieSeries* series = sent ? sentSeries_ : recvSeries_;
    series->clear();
    const auto stats = maintenance::QueryResultStats(db_, sent);
    int i = 0;
    for (const auto& r : stats.rows) {
        auto* item = new QTreeWidgetItem(list, {QString::fromStdString(r.result), QString::fromStdString(r.occurrences),
                                                QString::fromStdString(r.percentage)});
        item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        // With the empty flag set, the rows still go into the list while the pie gets no slices.
        if (stats.empty) continue;
        auto* slice = series->append(QString::fromStdString(r.result), static_cast<qreal>(r.count));
        // The colour follows the row's position, so the third row gets ModemChartColor(2) on
        // either chart.
        const RgbColor c = ModemChartColor(i++);
        slice->setColor(QColor(c.r, c.g, c.b));
        slice->setLabelVisible(true);
    }
    for (int c = 1; c < 3; ++c) list->resizeColumnToContents(c);
}

}  // namespace kv::ui
