// The table view of a data grid that draws its model's group rows across the whole row and
// opens and closes them, and the group panel above it: column headers dragged onto the
// panel (or "Group By This Column" on a header) group the rows by that column.
#pragma once

#include <QFrame>
#include <QPoint>
#include <QTableView>

class QHBoxLayout;
class QLabel;
class QMenu;
class QMimeData;
class QToolButton;

namespace kv::ui {

class GridModel;

class GridView : public QTableView {
    Q_OBJECT
public:
    explicit GridView(QWidget* parent = nullptr);
    GridModel* gridModel() const;
    // The mime type of a column header dragged towards the group panel.
    static QString columnMimeType();
    // A dragged column's mime data, and the column of this model's grid it names (-1 when
    // none).
    static QMimeData* columnMime(const GridModel& model, int column);
    static int columnOfMime(const GridModel& model, const QMimeData* mime);
    // The header's menu for a column: group by it, remove it from the grouping, clear the
    // grouping. None on a grid without a group panel.
    QMenu* makeHeaderMenu(int column);
    // Where a group row's open/close sign is drawn and clicked, in viewport coordinates.
    QRect groupSignRect(int row) const;

signals:
    // A column header was dragged up out of the header, towards the group panel.
    void columnDragStarted(int column);

protected:
    void paintEvent(QPaintEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    int pressedSection_ = -1;
    QPoint pressPos_;
};

// Groups by one more column, innermost; a column grouped already stays where it is.
void GroupBy(GridModel& model, int column);
void Ungroup(GridModel& model, int column);

class GroupPanel : public QFrame {
    Q_OBJECT
public:
    GroupPanel(GridModel* model, QWidget* parent = nullptr);
    // Turns the order of a grouped column's groups around.
    void toggleOrder(int column);
    // The grouped columns' buttons, outermost first.
    QList<QToolButton*> buttons() const;

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void rebuild();
    GridModel* model_;
    QHBoxLayout* layout_;
    QLabel* empty_;
    QList<QToolButton*> buttons_;
};

}  // namespace kv::ui
