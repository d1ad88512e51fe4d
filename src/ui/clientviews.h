// The Client Status and Network Statistics pages of the main window: grids with band
// captions over the login and statistics tables, the "Refresh Client Status" link and the
// pie chart of the submissions. They show the rows NetworkClients reads and follow its
// change notifications; no table is touched here.
#pragma once

#include "ui/bandedgrid.h"
#include "ui/logviews.h"
#include "ui/networkclients.h"

#include <QAbstractTableModel>
#include <QLabel>
#include <QTableView>
#include <QWidget>

#include <vector>

class QPieSeries;
class QChartView;
class QSplitter;

namespace kv::ui {

// A grid's rows as a read-only Qt model: check columns as check boxes, the rest as text.
class ClientGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ClientGridModel(const GridSpec& spec, QObject* parent = nullptr);
    void setRows(std::vector<std::vector<db::Value>> rows);
    const GridSpec& spec() const { return spec_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const GridSpec& spec_;
    std::vector<std::vector<db::Value>> rows_;
};

// "Client Status" (ClientStatusTab).
class ClientStatusTab : public QWidget {
    Q_OBJECT
public:
    explicit ClientStatusTab(NetworkClients& clients, QWidget* parent = nullptr);
    BandedGrid* dxDBGrid1() const { return grid_; }
    ClientGridModel* model() const { return model_; }
    QLabel* Label4() const { return refresh_; }  // "Refresh Client Status"
    void Label4Click();
    // The reconciliation of the login table under the hourglass cursor, restored also when
    // it fails (the error goes on to the caller).
    void RefreshClientStatus();

private:
    void reload();
    NetworkClients& clients_;
    ClientGridModel* model_;
    BandedGrid* grid_;
    QLabel* refresh_;
    ModelLink link_;
};

// "Network Statistics" (StatsTab): the statistics grid and, behind a splitter, the pie
// chart "Client Statistics".
class StatsTab : public QWidget {
    Q_OBJECT
public:
    explicit StatsTab(NetworkClients& clients, QWidget* parent = nullptr);
    BandedGrid* dxStats() const { return grid_; }
    ClientGridModel* model() const { return model_; }
    QPieSeries* series() const { return series_; }
    QChartView* DBChart1() const { return chart_; }
    QSplitter* splitter() const { return splitter_; }

private:
    void reload();
    NetworkClients& clients_;
    ClientGridModel* model_;
    BandedGrid* grid_;
    QSplitter* splitter_;
    QChartView* chart_;
    QPieSeries* series_;
    ModelLink link_;
};

}  // namespace kv::ui
