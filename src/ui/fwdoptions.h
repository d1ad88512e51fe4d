// "Fax Forwarding Options": where the administrator decides who else gets a received fax,
// by e-mail for every fax of a modem, by e-mail for callers matching a pattern, and as a
// new fax job to other fax machines. The e-mail lists are kept until OK; patterns and
// rules are stored as they are made. The logic is fwdrules'; this is its window.
#pragma once

#include "ui/fwdeditors.h"
#include "ui/fwdrules.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv::ui {

// What the dialog works on, from its opener.
struct FwdContext {
    db::Database& db;
    std::filesystem::path settingsFile;   // the per-machine settings file
    std::filesystem::path programFolder;  // where "patternhelp.htm" lies
    // Writes the settings variables to the settings file; unset: SaveSettings.
    std::function<void()> saveSettings;
    // Opens a file with the desktop's default program; false when that failed. Unset: the desktop.
    std::function<bool(const std::filesystem::path&)> openFile;
};

class TFmFaxForwardingOptions : public QDialog {
    Q_OBJECT
public:
    TFmFaxForwardingOptions(FwdContext& context, QWidget* parent = nullptr);

    // The rule grid's columns.
    enum RuleColumn { ColSelected, ColFaxNumber, ColRecipient, ColBeginDate, ColEndDate, ColBeginTime, ColEndTime,
                      ColUseDateTime, ColFiltered, ColModem, RuleColumnCount };

    QTreeWidget* TreeView1 = nullptr;
    QStackedWidget* PageControl1 = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* Button1 = nullptr;  // Cancel
    // E-mail page.
    QCheckBox* cbEnableMail = nullptr;
    QLineEdit* ebEmail = nullptr;
    QPushButton* btnAddToList = nullptr;
    QListWidget* ListBox1 = nullptr;
    QLabel* Label4 = nullptr;  // "Delete Selected Items"
    QTreeWidget* dxTreeList1 = nullptr;
    QLabel* Label9 = nullptr;   // "Clear Distribution List"
    QLabel* Label10 = nullptr;  // "Distribute all incoming faxes ..."
    QPushButton* btnAdd = nullptr;
    QCheckBox* cbPDF = nullptr;
    QCheckBox* cbZip = nullptr;
    // Selective page.
    QCheckBox* cbSelective = nullptr;
    QLineEdit* ebPattern = nullptr;
    QPushButton* btnAddPattern = nullptr;
    QListWidget* dxDBGrid1 = nullptr;  // patterns
    QLineEdit* ebEmailAddress = nullptr;
    QPushButton* btnAddEmail = nullptr;
    QListWidget* dxDBGrid3 = nullptr;  // addresses of the current pattern
    // Fax page.
    QCheckBox* cbEnableToFax = nullptr;
    QCheckBox* DBCheckBox1 = nullptr;  // forwarded faxes carry the header line
    QCheckBox* cbLeadSheet = nullptr;
    QTableWidget* dxDBGrid2 = nullptr;
    QLabel* lblAddF = nullptr;
    QLabel* lblDeleteF = nullptr;

    // The sub-dialogs, shown modally unless a test answers them; true for an accepted OK.
    std::function<bool(TFmDateTimeConstraints&)> runConstraints;
    std::function<bool(TFmForwardingFilter&)> runFilters;
    std::function<bool(TFmQuickSelect&)> runQuickSelect;
    std::function<void(QDialog&)> showDetail;

    const FwdEmailLists& lists() const { return lists_; }
    void showPage(int page);
    // The first activation's loading (also run by the first show).
    void activate();

    // E-mail page commands.
    void addToList();
    void deleteSelectedItems();
    void addToModem();
    void clearDistributionList();
    void distributeAll();
    void deleteTreeItem();
    // Selective page commands.
    void addPattern();
    void addEmail();
    void addFromKnownAddresses();
    void deleteCurrentPattern();
    void deleteCurrentEmail();
    void patternHelp();
    // Fax page commands.
    void addRule();
    void deleteSelectedRules();
    void setConstraints();
    void setFilters();
    void reverseFilterDetail();
    // The rules selected in the grid, by number.
    std::vector<int64_t> selectedRules() const;
    void selectRules(const std::vector<int64_t>& rules);
    void reloadRules();
    // OK: true when everything was stored and the dialog closed.
    bool okClicked();

protected:
    void showEvent(QShowEvent* e) override;

private:
    QWidget* buildEmailPage();
    QWidget* buildSelectivePage();
    QWidget* buildFaxPage();
    void rebuildBook();
    void rebuildDistribution();
    bool listReceivingModems();
    void applyEmailEnabling();
    void applySelectiveEnabling();
    void applyFaxEnabling();
    void reloadPatterns(const std::string& current = {});
    void reloadEmails();
    std::string currentPattern() const;
    void ruleEdited(QTableWidgetItem* item);
    void warn(const std::string& text);

    FwdContext& context_;
    FwdEmailLists lists_;
    FwdPatterns patterns_;
    FwdRules rules_;
    std::vector<FwdModem> modems_;
    bool firstActivation_ = true;
    bool loading_ = false;
    QWidget* emailOptionsSlot_ = nullptr;
    QWidget* selectiveOptionsSlot_ = nullptr;
    std::vector<QWidget*> emailControls_;
    std::vector<QWidget*> selectiveControls_;
};

// The reverse filter detail: caller numbers and the recipients they are forwarded to.
class TFmFilterDetail : public QDialog {
    Q_OBJECT
public:
    TFmFilterDetail(const std::vector<FwdReverseEntry>& entries, QWidget* parent = nullptr);
    QTreeWidget* tree = nullptr;
};

// Opens the dialog modally; true when it ended with OK.
bool runFaxForwardingOptions(FwdContext& context, QWidget* parent);

}  // namespace kv::ui
