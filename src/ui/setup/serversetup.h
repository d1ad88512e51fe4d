// The settings dialog: the category tree over the page stack, each page loaded on its first
// showing, the validators in page order at OK, then the draft written in one short
// transaction and the settings file in one atomic save. Cancel writes nothing.
#pragma once

#include "storage/db.h"
#include "ui/setup/draft.h"
#include "ui/setup/setuppage.h"

#include <QDialog>

#include <array>
#include <memory>

class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace kv::ui::setup {

class TFmServerSetup : public QDialog {
    Q_OBJECT
public:
    // Opens its own session on the context's data folder and loads the draft (throws
    // db::DbError when the tables cannot be read).
    TFmServerSetup(SetupContext& ctx, QWidget* parent = nullptr);
    ~TFmServerSetup() override;

    SettingsDraft& draft() { return draft_; }
    db::Database& database() { return *db_; }
    bool Accepted() const { return accepted_; }
    bool ModemsChanged() const { return draft_.modemsChanged; }

    QTreeWidget* tree() const { return tree_; }
    QLabel* heading() const { return heading_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

    // The page at a tree position, made and loaded now when it was not yet.
    SetupPage& page(int index);
    // Whether the page was made (shown or validated) already.
    bool pageLoaded(int index) const { return pages_[static_cast<size_t>(index)] != nullptr; }
    int currentPage() const { return current_; }
    // Selects the tree node of a page (and of its child, when >= 0) and shows it.
    void ShowSettingsPage(int index, int child = -1);
    // The tree's node of a page, or of a child of a page.
    QTreeWidgetItem* pageNode(int index) const;
    QTreeWidgetItem* childNode(int index, int child) const;
    // Rebuilds the child nodes of a page (the modem nodes) and selects `select`.
    void RebuildChildNodes(int index, int select);
    // The tree's pop-up commands of a node.
    std::vector<SetupPage::TreeCommand> TreeCommands(QTreeWidgetItem* node);

    // The OK and Cancel sequences; true when the dialog closed.
    bool OkClick();
    bool CancelClick();
    void reject() override;  // Escape does nothing: OK and Cancel end the dialog

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void onNodeChanged(QTreeWidgetItem* node);
    void showTreeMenu(const QPoint& at);
    void warnSharedComPorts();

    SetupContext& ctx_;
    std::unique_ptr<db::Database> db_;
    SettingsDraft draft_;
    std::array<SetupPage*, kSetupPageCount> pages_{};
    int current_ = -1;
    bool firstActivation_ = true;
    bool treeGuard_ = false;
    bool closing_ = false;
    bool accepted_ = false;

    QTreeWidget* tree_ = nullptr;
    QLabel* heading_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

struct SetupResult {
    bool accepted = false;
    bool modemsChanged = false;
};
// Shows the dialog modally and tells whether it ended with OK and whether the modems
// changed (the caller then re-initialises them).
SetupResult runServerSetup(SetupContext&, QWidget* parent);

}  // namespace kv::ui::setup
