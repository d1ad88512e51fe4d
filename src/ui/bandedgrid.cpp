/*
 * Draws a row of captions above a list's column headers and keeps the columns of each band side by
 * side. The row stores no positions: each paint asks the header where the band's columns stand
 * now, so the header's signals and the scroll bar need only call for a repaint. A moved section is
 * checked first and may cause the header to be rearranged; a flag keeps the moves made by that
 * rearranging from starting another. Two builders, one for a table and one for a tree, stack the
 * row and the view without a gap.
 */
#include "ui/bandedgrid.h"
#include "ui/guard.h"

#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyleOptionHeader>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace kv::ui {

namespace {
// One band number per column in the spec's order; the row looks them up by the header's logical
// index, which stays the same when a column is dragged.
std::vector<int> bandsOf(const GridSpec& spec) {
    std::vector<int> out;
    for (const auto& c : spec.columns) out.push_back(c.band);
    return out;
}
}  // namespace

BandHeader::BandHeader(QTableView* view, const GridSpec& spec, QWidget* parent)
    : BandHeader(view, view->horizontalHeader(), spec.bands, bandsOf(spec), parent) {}

BandHeader::BandHeader(QAbstractItemView* view, QHeaderView* header, std::vector<const char*> bands,
                       std::vector<int> columnBands, QWidget* parent)
    : QWidget(parent),
      view_(view),
      header_(header),
      viewport_(view->viewport()),
      bands_(std::move(bands)),
      columnBands_(std::move(columnBands)) {
    const auto repaint = [this] { update(); };
    connect(header, &QHeaderView::sectionResized, this, guard("headerSectionResized", repaint));
    connect(header, &QHeaderView::sectionMoved, this, guard("headerSectionMoved", [this] {
        keepBandsTogether();
        update();
    }));
    connect(header, &QHeaderView::geometriesChanged, this, guard("headerGeometriesChanged", repaint));
    connect(header, &QHeaderView::sectionCountChanged, this, guard("headerSectionCountChanged", repaint));
    connect(view_->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            guard("horizontalScrollBarValueChanged", repaint));
    // bandRect measures from the viewport's corner, so a move or resize of the viewport must
    // repaint the row too.
    viewport_->installEventFilter(this);
    // A grid with one band or none shows no band row.
    setVisible(bands_.size() > 1);
    // The sectionMoved connection is already live here, so each move comes back into
    // keepBandsTogether, where arranging_ ends it at once.
    if (bands_.size() > 1) arrangeByBand();
}

// A band's columns stand side by side under it, bands in their order, columns in the order
// they are shown.
void BandHeader::arrangeByBand() {
    // The rollback also resets the flag when a move throws; a flag left set would switch off the
    // check for later drags.
    const QScopedValueRollback arranging(arranging_, true);  // its own moves are not drags
    const int columns = std::min(int(columnBands_.size()), header_->count());
    std::vector<int> shown;  // logical columns, left to right
    for (int v = 0; v < header_->count(); ++v)
        if (const int c = header_->logicalIndex(v); c >= 0 && c < columns) shown.push_back(c);
    // Places below target are settled, so each move takes a column from target or further right
    // and leaves the settled ones alone. With bands 0, 1, 0 for columns 0, 1, 2, column 0 goes to
    // place 0, column 2 to place 1 and column 1 ends at place 2.
    int target = 0;
    for (int band = 0; band < int(bands_.size()); ++band)
        for (int c : shown)
            if (columnBands_[size_t(c)] == band) header_->moveSection(header_->visualIndex(c), target++);
}

// A column dragged out of its band goes back to the band's edge nearer the drop, the other
// columns keeping their order, so that no band spans another band's column.
void BandHeader::keepBandsTogether() {
    if (arranging_ || !header_ || bands_.size() < 2) return;
    const int columns = std::min(int(columnBands_.size()), header_->count());
    // Read from left to right, band numbers may not fall. The order 0, 0, 1, 1 passes, and so does
    // a swap inside one band; 0, 1, 1, 0 fails at its last column. If that last column was dragged
    // there from the front, rearranging leaves it as the last column of band 0.
    int last = -1;
    bool together = true;
    for (int v = 0; v < header_->count() && together; ++v) {
        const int c = header_->logicalIndex(v);
        if (c < 0 || c >= columns) continue;
        together = columnBands_[size_t(c)] >= last;
        last = columnBands_[size_t(c)];
    }
    if (!together) arrangeByBand();
}

QString BandHeader::bandTitle(int band) const {
    return band >= 0 && band < bandCount() ? QString::fromUtf8(bands_[size_t(band)]) : QString();
}

// The width is left to the layout; the height copies the column header, so both rows look alike.
QSize BandHeader::sizeHint() const { return {0, header_ ? header_->sizeHint().height() : 0}; }

QRect BandHeader::bandRect(int band) const {
    if (!view_ || !header_) return {};
    // Starting with left above right marks "no visible column found", which the test after the
    // loop turns into an empty rectangle.
    int left = INT_MAX, right = INT_MIN;
    const int columns = std::min(int(columnBands_.size()), header_->count());
    for (int c = 0; c < columns; ++c) {
        if (columnBands_[size_t(c)] != band || header_->isSectionHidden(c)) continue;
        // The position already includes horizontal scrolling and may be negative. Sections at -20
        // (100 wide) and 80 (60 wide) give left -20 and right 140, so the band is 160 wide.
        const int x = header_->sectionViewportPosition(c);
        left = std::min(left, x);
        right = std::max(right, x + header_->sectionSize(c));
    }
    if (left > right) return {};
    // Goes from the viewport to the common parent and from there into this widget. mapTo requires
    // the parent to be an ancestor of the viewport, so row and view must share a page before the
    // first paint.
    const QPoint origin = view_->viewport()->mapTo(parentWidget(), QPoint(0, 0)) - pos();
    return QRect(origin.x() + left, 0, right - left, height());
}

void BandHeader::paintEvent(QPaintEvent*) {
    QPainter p(this);
    for (int b = 0; b < int(bands_.size()); ++b) {
        const QRect r = bandRect(b);
        if (r.isEmpty()) continue;  // the band's columns are all hidden
        QStyleOptionHeader opt;
        opt.initFrom(this);
        opt.rect = r;
        opt.text = QString::fromUtf8(bands_[size_t(b)]);
        opt.textAlignment = Qt::AlignCenter;
        opt.position = QStyleOptionHeader::Middle;
        // Drawn by the style as a header section, so the captions follow the desktop's look just
        // as the column headers do.
        style()->drawControl(QStyle::CE_Header, &opt, &p, this);
    }
}

bool BandHeader::eventFilter(QObject* o, QEvent* e) {
    // Only asks for a repaint; the event still goes on to the viewport.
    if (o == viewport_ && (e->type() == QEvent::Resize || e->type() == QEvent::Move)) update();
    return QWidget::eventFilter(o, e);
}

BandedGrid::BandedGrid(QAbstractItemModel* model, const GridSpec& spec, QWidget* parent) : QWidget(parent) {
    view_ = new QTableView(this);
    // The model must come first: without it the header has no sections to hide or to widen.
    view_->setModel(model);
    view_->verticalHeader()->hide();
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->horizontalHeader()->setStretchLastSection(true);  // the grid fills its page
    for (int c = 0; c < int(spec.columns.size()); ++c) view_->setColumnHidden(c, spec.columns[size_t(c)].hidden);
    FitColumnsToCaptions(*view_->horizontalHeader());
    bands_ = new BandHeader(view_, spec, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bands_);
    layout->addWidget(view_, 1);
}

// The page is made without a parent, so the caller has to place it; the layout makes the list a
// child of the page.
QWidget* BandedList(QTreeView* list, BandHeader*& bands, std::vector<const char*> titles, std::vector<int> columnBands) {
    auto* page = new QWidget;
    bands = new BandHeader(list, list->header(), std::move(titles), std::move(columnBands), page);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bands);
    layout->addWidget(list, 1);
    return page;
}

// Only widens: a section of 60 whose caption needs 95 becomes 95, while one of 120 stays at 120.
void FitColumnsToCaptions(QHeaderView& header) {
    for (int c = 0; c < header.count(); ++c)
        if (header.sectionSize(c) < header.sectionSizeHint(c)) header.resizeSection(c, header.sectionSizeHint(c));
}

// The caption row answers in its own coordinates; adding its position gives those of the grid.
QRect BandedGrid::bandRect(int band) const { return bands_->bandRect(band).translated(bands_->pos()); }

}  // namespace kv::ui
