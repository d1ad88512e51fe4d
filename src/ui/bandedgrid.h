// Band captions over a list's column headers (a table or a tree): each band as wide as its
// visible columns, a band without a visible column not drawn. The grids of the main window,
// the client pages and the banded lists of the dialogs share it.
#pragma once

#include "ui/gridcolumns.h"

#include <QPointer>
#include <QTableView>
#include <QTreeView>
#include <QWidget>

#include <vector>

class QAbstractItemModel;
class QHeaderView;

namespace kv::ui {

// The row of band captions; put it right above the view. The view's columns are the
// spec's columns in order.
class BandHeader : public QWidget {
    Q_OBJECT
public:
    BandHeader(QTableView* view, const GridSpec& spec, QWidget* parent = nullptr);
    // Any item view with a header (a tree list); `columnBands` holds the band of each column.
    BandHeader(QAbstractItemView* view, QHeaderView* header, std::vector<const char*> bands,
               std::vector<int> columnBands, QWidget* parent = nullptr);
    // Where band `band` lies now in this widget; empty when none of its columns shows.
    QRect bandRect(int band) const;
    int bandCount() const { return int(bands_.size()); }
    // The caption of band `band`; empty for a band it does not have.
    QString bandTitle(int band) const;
    QSize sizeHint() const override;
    // Puts a column that stands outside its band back beside the band's other columns, as
    // after a drag; a stored layout read into the header afterwards is met the same way.
    void keepBandsTogether();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void arrangeByBand();
    // The view and its viewport may go first when both are children of one page.
    QPointer<QAbstractItemView> view_;
    QPointer<QHeaderView> header_;
    QPointer<QWidget> viewport_;
    std::vector<const char*> bands_;
    std::vector<int> columnBands_;
    bool arranging_ = false;
};

// A read-only table view with its band captions.
class BandedGrid : public QWidget {
    Q_OBJECT
public:
    BandedGrid(QAbstractItemModel* model, const GridSpec& spec, QWidget* parent = nullptr);
    QTableView* view() const { return view_; }
    // The caption of band `band` and where it lies now, in the grid's coordinates.
    QRect bandRect(int band) const;

private:
    QTableView* view_;
    BandHeader* bands_;
};

// A list (table or tree) under its band captions, in a page of their own; `bands` is set
// to the caption row.
QWidget* BandedList(QTreeView* list, BandHeader*& bands, std::vector<const char*> titles, std::vector<int> columnBands);

// Widens each column that is narrower than its caption needs ("Forwarded to Email ?"); a
// stored layout read later still sets the widths the administrator chose.
void FitColumnsToCaptions(QHeaderView& header);

}  // namespace kv::ui
