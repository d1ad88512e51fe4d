/*
 * Draws a grid's group rows as bands across the table view, opens and closes them by mouse or key,
 * and lets the user choose the grouping columns from a header menu or a panel of buttons. The view
 * and the panel hold no grouping of their own: each change copies the model's grouping, edits the
 * copy and hands it back through setGrouping, and the panel rebuilds its buttons on
 * groupingChanged. A header drag starts in the view's event filter, travels as mime data naming
 * grid and column, and ends in the panel's dropEvent.
 */
#include "ui/gridview.h"
#include "ui/guard.h"

#include "ui/gridmodel.h"

#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>

namespace kv::ui {

GridView::GridView(QWidget* parent) : QTableView(parent) {
    // The header is a scroll area, so its mouse events arrive at its viewport; a filter on the
    // header itself would miss the presses and moves the column drag needs.
    horizontalHeader()->viewport()->installEventFilter(this);
    horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(horizontalHeader(), &QWidget::customContextMenuRequested, this,
            guard("horizontalHeaderCustomContextMenuRequested", [this](const QPoint& pos) {
        if (QMenu* m = makeHeaderMenu(horizontalHeader()->logicalIndexAt(pos))) {
            // The menu is a child of the view, so without this each right click would leave one
            // more menu behind until the view goes.
            m->setAttribute(Qt::WA_DeleteOnClose);
            m->popup(horizontalHeader()->mapToGlobal(pos));
        }
    }));
}

// Null when no model is set or it is of another class, so callers check it before use.
GridModel* GridView::gridModel() const { return qobject_cast<GridModel*>(model()); }

QString GridView::columnMimeType() { return QStringLiteral("application/x-kv-gridcolumn"); }

QMimeData* GridView::columnMime(const GridModel& model, int column) {
    auto* mime = new QMimeData;
    // Two lines of UTF-8: the grid's name, then the model's column number, so column 3 of a grid
    // named "a" travels as "a", a line break and "3".
    mime->setData(columnMimeType(), QString("%1\n%2").arg(QString::fromUtf8(model.spec().name)).arg(column).toUtf8());
    return mime;
}

int GridView::columnOfMime(const GridModel& model, const QMimeData* mime) {
    if (!mime || !mime->hasFormat(columnMimeType())) return -1;
    const QStringList parts = QString::fromUtf8(mime->data(columnMimeType())).split('\n');
    bool ok = false;
    // Anything but exactly two parts leaves ok false, as does a second part that is no whole
    // number, and both are refused below.
    const int column = parts.size() == 2 ? parts[1].toInt(&ok) : -1;
    // Only a column of this grid.
    if (!ok || parts[0] != QString::fromUtf8(model.spec().name) || column < 0 || column >= model.columnCount()) return -1;
    return column;
}

QMenu* GridView::makeHeaderMenu(int column) {
    GridModel* m = gridModel();
    if (!m || !HasGroupPanel(m->spec().kind) || column < 0 || column >= m->columnCount()) return nullptr;
    auto* menu = new QMenu(this);
    if (!m->groupedBy(column)) {
        QAction* a = menu->addAction(tr("Group By This Column"));
        a->setObjectName("GroupByColumn");
        connect(a, &QAction::triggered, m, guard("aTriggered", [m, column] { GroupBy(*m, column); }));
    } else {
        QAction* a = menu->addAction(tr("Remove Grouping"));
        a->setObjectName("RemoveGrouping");
        connect(a, &QAction::triggered, m, guard("aTriggered", [m, column] { Ungroup(*m, column); }));
    }
    // Offered whichever column was clicked, as soon as the rows are grouped by anything.
    if (!m->grouping().empty()) {
        QAction* a = menu->addAction(tr("Clear Grouping"));
        a->setObjectName("ClearGrouping");
        connect(a, &QAction::triggered, m, guard("aTriggered", [m] { m->setGrouping({}); }));
    }
    return menu;
}

QRect GridView::groupSignRect(int row) const {
    GridModel* m = gridModel();
    if (!m || !m->isGroupRow(row)) return {};
    const int level = m->index(row, 0).data(GridModel::GroupLevelRole).toInt();
    const int size = 11;
    // Each level indents by 18 pixels and the sign is centred in the row's height. At level 2, in
    // a row 21 high starting at y 100, it is an 11 pixel square at x 40, y 105. The x ignores
    // horizontal scrolling, as the band does.
    return QRect(4 + level * 18, rowViewportPosition(row) + (rowHeight(row) - size) / 2, size, size);
}

void GridView::paintEvent(QPaintEvent* e) {
    QTableView::paintEvent(e);
    GridModel* m = gridModel();
    if (!m || m->grouping().empty() || m->rowCount() == 0) return;
    // A group row is one band across the view, drawn over its (empty) cells.
    QPainter p(viewport());
    // rowAt gives -1 where no row lies. At the top that becomes row 0; at the bottom it means the
    // rows end above the viewport's edge, so the loop runs to the last one.
    const int first = std::max(0, rowAt(0));
    int last = rowAt(viewport()->height() - 1);
    if (last < 0) last = m->rowCount() - 1;
    QFont bold = font();
    bold.setBold(true);
    for (int r = first; r <= last; ++r) {
        if (!m->isGroupRow(r) || isRowHidden(r)) continue;
        const QRect rect(0, rowViewportPosition(r), viewport()->width(), rowHeight(r));
        const bool selected = selectionModel() && selectionModel()->isRowSelected(r, {});
        p.fillRect(rect, selected ? palette().highlight() : palette().alternateBase());
        p.setPen(palette().mid().color());
        p.drawLine(rect.bottomLeft(), rect.bottomRight());
        const QRect sign = groupSignRect(r);
        p.setPen(palette().text().color());
        p.fillRect(sign, palette().base());
        // A one pixel pen draws the outline's right and bottom edges one pixel outside the
        // rectangle given, so it is shrunk by one to stay within the sign.
        p.drawRect(sign.adjusted(0, 0, -1, -1));
        const int midY = sign.center().y(), midX = sign.center().x();
        p.drawLine(sign.left() + 2, midY, sign.right() - 2, midY);
        // The horizontal stroke is there in both states; the upright one turns the minus of an
        // open group into the plus of a closed one.
        if (!m->groupOpen(r)) p.drawLine(midX, sign.top() + 2, midX, sign.bottom() - 2);
        p.setPen(selected ? palette().highlightedText().color() : palette().text().color());
        p.setFont(bold);
        // The band starts at x 0, so the sign's right edge serves directly as the inset: at level
        // 0 the sign ends at x 14 and the text starts at 20.
        const QRect textRect = rect.adjusted(sign.right() + 6, 0, -4, 0);
        const QString text = m->index(r, 0).data(GridModel::GroupTextRole).toString();
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(bold).elidedText(text, Qt::ElideRight, textRect.width()));
    }
}

void GridView::mousePressEvent(QMouseEvent* e) {
    GridModel* m = gridModel();
    const QModelIndex i = indexAt(e->position().toPoint());
    if (m && i.isValid() && m->isGroupRow(i.row()) && e->button() == Qt::LeftButton &&
        groupSignRect(i.row()).adjusted(-3, -3, 3, 3).contains(e->position().toPoint())) {
        // The sign takes clicks up to 3 pixels outside its edge. The base class never sees such a
        // press, so it leaves selection and focus alone; a press elsewhere on the band selects as
        // usual.
        m->setGroupOpen(i.row(), !m->groupOpen(i.row()));
        return;
    }
    QTableView::mousePressEvent(e);
}

void GridView::mouseDoubleClickEvent(QMouseEvent* e) {
    GridModel* m = gridModel();
    const QModelIndex i = indexAt(e->position().toPoint());
    if (m && i.isValid() && m->isGroupRow(i.row())) {
        // Opens or closes the group; a group row is no fax to preview.
        m->setGroupOpen(i.row(), !m->groupOpen(i.row()));
        // Skipping the base class keeps the view's doubleClicked signal from going out for a group
        // row. On the sign, the first press has already switched the group, so a double click
        // there switches it twice.
        return;
    }
    QTableView::mouseDoubleClickEvent(e);
}

void GridView::keyPressEvent(QKeyEvent* e) {
    GridModel* m = gridModel();
    const int row = currentIndex().row();
    // The row is -1 when nothing has the focus. On a group row these keys ask for a fixed state
    // instead of switching, so Right on an open group does not close it, and the arrows do not
    // move the focus across columns.
    if (m && m->isGroupRow(row)) {
        switch (e->key()) {
            case Qt::Key_Right:
            case Qt::Key_Plus: m->setGroupOpen(row, true); return;
            case Qt::Key_Left:
            case Qt::Key_Minus: m->setGroupOpen(row, false); return;
            default: break;
        }
    }
    QTableView::keyPressEvent(e);
}

bool GridView::eventFilter(QObject* o, QEvent* e) {
    QHeaderView* header = horizontalHeader();
    if (o != header->viewport()) return QTableView::eventFilter(o, e);
    if (e->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(e);
        pressPos_ = me->position().toPoint();
        // Stays -1 for other buttons and for a press beyond the last section, and then no move can
        // start a drag. The press itself still goes on to the header, which needs it for resizing
        // and moving sections.
        pressedSection_ = me->button() == Qt::LeftButton ? header->logicalIndexAt(pressPos_) : -1;
    } else if (e->type() == QEvent::MouseButtonRelease) {
        pressedSection_ = -1;
    } else if (e->type() == QEvent::MouseMove && pressedSection_ >= 0) {
        auto* me = static_cast<QMouseEvent*>(e);
        GridModel* m = gridModel();
        // Dragged up out of the header: towards the group panel above.
        if (m && HasGroupPanel(m->spec().kind) && (me->buttons() & Qt::LeftButton) &&
            me->position().y() < -QApplication::startDragDistance()) {
            // Kept in a local because the release sent below passes through this same filter,
            // which resets pressedSection_. Clearing it first also keeps further moves from
            // starting a second drag.
            const int column = pressedSection_;
            pressedSection_ = -1;
            // The header lets go of its own move first; not clickable, so this is no sort.
            header->setSectionsClickable(false);
            // The drag takes over the mouse, so the header would not get the real release and
            // would stay in its pressed state. sendEvent delivers at once, which is why the event
            // may live on the stack and clicking can be turned back on right after.
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(pressPos_), header->viewport()->mapToGlobal(QPointF(pressPos_)),
                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(header->viewport(), &release);
            header->setSectionsClickable(true);
            auto* drag = new QDrag(this);
            drag->setMimeData(columnMime(*m, column));
            drag->setPixmap(header->viewport()->grab(
                QRect(header->sectionViewportPosition(column), 0, header->sectionSize(column), header->height())));
            // Sent before exec, which does not return until the drag has ended.
            emit columnDragStarted(column);
            drag->exec(Qt::CopyAction);
            return true;
        }
    }
    return QTableView::eventFilter(o, e);
}

void GroupBy(GridModel& model, int column) {
    GridModel::Grouping g = model.grouping();
    g.emplace_back(column, Qt::AscendingOrder);  // passed over when the column is grouped already
    model.setGrouping(std::move(g));
}

void Ungroup(GridModel& model, int column) {
    GridModel::Grouping g = model.grouping();
    // The other columns keep their order: taking 5 out of 2, 5, 1 leaves 2, 1. A column that is
    // not grouped changes nothing in the copy.
    std::erase_if(g, [column](const auto& x) { return x.first == column; });
    model.setGrouping(std::move(g));
}

// --- the group panel ---

GroupPanel::GroupPanel(GridModel* model, QWidget* parent) : QFrame(parent), model_(model) {
    setObjectName("GroupPanel");
    setFrameShape(QFrame::StyledPanel);
    setAcceptDrops(true);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Mid);
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(6, 3, 6, 3);
    layout_->setSpacing(4);
    empty_ = new QLabel(tr("Drag a column header here to group by that column"), this);
    empty_->setForegroundRole(QPalette::BrightText);
    // As high with buttons as without, so the grid below does not jump.
    QToolButton probe;
    probe.setText("X");
    // The 6 is the layout's top and bottom margin of 3 each, and the frame counts on both sides: a
    // button 22 high in a 1 pixel frame gives 30.
    setMinimumHeight(probe.sizeHint().height() + 6 + 2 * frameWidth());
    // The buttons' menu opens on a right click, with no arrow of its own.
    setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");
    connect(model_, &GridModel::groupingChanged, this, guard("modelGroupingChanged", [this] { rebuild(); }));
    // The signal covers later changes only; this call shows the grouping the model already has.
    rebuild();
}

QList<QToolButton*> GroupPanel::buttons() const { return buttons_; }

void GroupPanel::rebuild() {
    // takeAt hands over the layout item but not its widget, so the two are deleted separately. The
    // hint label is spared, as it is used again whenever the grouping becomes empty.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        // Later, since the button clicked may be the one asking for this.
        if (item->widget() && item->widget() != empty_) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    buttons_.clear();
    const GridModel::Grouping& groups = model_->grouping();
    empty_->setVisible(groups.empty());
    if (groups.empty()) layout_->addWidget(empty_);
    for (size_t i = 0; i < groups.size(); ++i) {
        const auto [column, order] = groups[i];
        const GridColumn& c = model_->spec().columns[size_t(column)];
        if (i > 0) {
            auto* nested = new QLabel(QStringLiteral("\u203a"), this);
            layout_->addWidget(nested);
            nested->show();
        }
        auto* b = new QToolButton(this);
        b->setObjectName(QStringLiteral("group_%1").arg(QString::fromUtf8(c.field)));
        // A column with an empty caption shows its field name instead.
        const QString caption = *c.caption ? QString::fromUtf8(c.caption) : QString::fromUtf8(c.field);
        b->setText(caption + (order == Qt::AscendingOrder ? QStringLiteral(" \u25b2") : QStringLiteral(" \u25bc")));
        b->setToolTip(tr("Click to turn the order of the groups around"));
        // The lambda holds the model's column number, not the button's place in the panel, so it
        // still means the same column however the groups are ordered.
        connect(b, &QToolButton::clicked, this, guard("bClicked", [this, column = column] { toggleOrder(column); }));
        b->setContextMenuPolicy(Qt::ActionsContextMenu);
        auto* remove = new QAction(tr("Remove Grouping"), b);
        connect(remove, &QAction::triggered, this,
                guard("removeTriggered", [this, column = column] { Ungroup(*model_, column); }));
        b->addAction(remove);
        layout_->addWidget(b);
        buttons_.push_back(b);
        b->show();  // also on a panel already shown, before the event loop runs again
    }
    layout_->addStretch();
    // Places the new buttons now instead of at the next layout event, to go with showing them at
    // once above.
    layout_->activate();
}

void GroupPanel::toggleOrder(int column) {
    GridModel::Grouping g = model_->grouping();
    // Only the matching entry turns around; its level and the other columns' orders stay.
    for (auto& x : g)
        if (x.first == column) x.second = x.second == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    model_->setGrouping(std::move(g));
}

void GroupPanel::dragEnterEvent(QDragEnterEvent* e) {
    // A drag left unaccepted here cannot be dropped on the panel, which is how other data and
    // columns of a differently named grid are turned away.
    if (GridView::columnOfMime(*model_, e->mimeData()) >= 0) e->acceptProposedAction();
}

void GroupPanel::dragMoveEvent(QDragMoveEvent* e) {
    if (GridView::columnOfMime(*model_, e->mimeData()) >= 0) e->acceptProposedAction();
}

void GroupPanel::dropEvent(QDropEvent* e) {
    const int column = GridView::columnOfMime(*model_, e->mimeData());
    if (column < 0) return;
    // The new column becomes the innermost group, wherever on the panel it was dropped.
    GroupBy(*model_, column);
    e->acceptProposedAction();
}

}  // namespace kv::ui
