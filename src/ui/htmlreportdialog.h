// "HTML Fax Reporting": makes and publishes the HTML fax report on demand (all faxes or a
// date range), shows each step's progress under four fixed lines, and keeps the contact
// list the report mails. The work itself is the maintenance logic's report run.
#pragma once

#include "maintenance/htmlreportrun.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTreeWidget>

namespace kv::db {
class Database;
}

namespace kv::ui {

class HtmlReportDialog : public QDialog {
    Q_OBJECT
public:
    HtmlReportDialog(db::Database& db, maintenance::HtmlSettings settings, QWidget* parent = nullptr);

    QRadioButton* allFaxes() const { return rbAll_; }
    QRadioButton* dateRange() const { return rbRange_; }
    QDateEdit* beginDate() const { return begDate_; }
    QDateEdit* endDate() const { return endDate_; }
    QCheckBox* notify() const { return cbNotify_; }
    QPushButton* startButton() const { return btnStart_; }
    QTreeWidget* progressTree() const { return tree_; }
    QStatusBar* statusBar() const { return status_; }
    QListWidget* contactList() const { return contacts_; }
    QLineEdit* newMail() const { return ebNewMail_; }
    QPushButton* addButton() const { return btnAddMail_; }
    // "This File:" and "All Files:" (on show while files are sent).
    QProgressBar* fileBar() const { return fileBar_; }
    QProgressBar* allFilesBar() const { return allBar_; }

    void start();
    void addContact();
    void deleteSelectedContact();

protected:
    void closeEvent(QCloseEvent* e) override;
    void done(int r) override;

private:
    void chooseRange();
    void finish();
    QTreeWidgetItem* fixedLine(maintenance::ReportStep step) const;

    db::Database& db_;
    maintenance::HtmlSettings settings_;
    maintenance::ReportContacts contactData_;
    bool finished_ = false;

    QRadioButton* rbAll_ = nullptr;
    QRadioButton* rbRange_ = nullptr;
    QLabel* label1_ = nullptr;
    QLabel* label2_ = nullptr;
    QDateEdit* begDate_ = nullptr;
    QDateEdit* endDate_ = nullptr;
    QCheckBox* cbNotify_ = nullptr;
    QPushButton* btnStart_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QLabel* label3_ = nullptr;
    QLabel* label4_ = nullptr;
    QProgressBar* fileBar_ = nullptr;
    QProgressBar* allBar_ = nullptr;
    QStatusBar* status_ = nullptr;
    QListWidget* contacts_ = nullptr;
    QLineEdit* ebNewMail_ = nullptr;
    QPushButton* btnAddMail_ = nullptr;
    std::vector<QTreeWidgetItem*> added_;
};

}  // namespace kv::ui
