// "Fax Data Statistics": the result texts of the sent and of the received faxes with their
// counts and percentages, as two lists and two pie charts, read at the first showing.
#pragma once

#include <QDialog>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

class QPieSeries;
class QChartView;

namespace kv::db {
class Database;
}

namespace kv::ui {

class FaxStatsDialog : public QDialog {
    Q_OBJECT
public:
    explicit FaxStatsDialog(db::Database& db, QWidget* parent = nullptr);
    QTabWidget* pages() const { return pages_; }
    QTreeWidget* sentList() const { return sentList_; }
    QTreeWidget* recvList() const { return recvList_; }
    QPieSeries* sentSeries() const { return sentSeries_; }
    QPieSeries* recvSeries() const { return recvSeries_; }
    QPushButton* closeButton() const { return close_; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void fill(bool sent);
    db::Database& db_;
    bool firstActivation_ = true;
    QTabWidget* pages_;
    QTreeWidget* sentList_;
    QTreeWidget* recvList_;
    QPieSeries* sentSeries_;
    QPieSeries* recvSeries_;
    QPushButton* close_;
};

}  // namespace kv::ui
