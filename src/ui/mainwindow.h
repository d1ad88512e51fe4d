// The administration main window: menus and tool bar, the navigation tree and its pages
// with the data grids, the status bar, the Modem Usage chart, the tray icon and the lock.
// It shows the core's views and the data module's tables and forwards every command to the
// core through `ServerControl`; the decisions live in the UI-free classes it uses.
#pragma once

#include "ui/commands.h"
#include "ui/gridcolumns.h"
#include "ui/navtree.h"
#include "ui/servercontrol.h"
#include "ui/statusviews.h"

#include <QDialog>
#include <QMainWindow>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QAction;
class QCheckBox;
class QTableWidget;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QStackedWidget;
class QSystemTrayIcon;
class QTableView;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QToolBar;
class QChart;

namespace kv::ui {

class GridModel;
class GroupPanel;

// "Grid Layout Options": the columns with their visibility and the row-height box.
class GridLayoutDialog : public QDialog {
    Q_OBJECT
public:
    GridLayoutDialog(const std::vector<std::pair<std::string, bool>>& columns, bool autoRow, QWidget* parent = nullptr);
    QTableWidget* list() const { return list_; }
    QCheckBox* autoRowBox() const { return autoRow_; }
    std::vector<std::pair<std::string, bool>> columns() const;

private:
    QTableWidget* list_;
    QCheckBox* autoRow_;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Shows the password box with an OK that `accepts` decides; true when it ended with OK.
    using PasswordPrompt = std::function<bool(const std::function<bool(const std::string&)>& accepts)>;

    explicit MainWindow(ServerControl& core, QWidget* parent = nullptr);
    ~MainWindow() override;

    // --- window services ---
    void ShowPage(int page);
    int activePage() const;
    void RefreshActiveGrid();
    void RefreshGrid(GridKind kind);
    void UpdateRecordCountPanels();
    void LoadGridLayouts();
    // The tool bar and status bar in the look of the core's "Bar Style".
    void ApplyBarStyles();
    void SaveGridLayouts();
    void SetStatusPanelImage(int panel, int image);
    void SetStatusPanelText(int panel, const std::string& text);
    void SetApplicationEnabled(bool enabled);
    bool locked() const { return lock_.locked(); }
    void ShowModemUsage(const std::string& view);
    // Makes the window visible and brings it to the front.
    void ShowMainWindow();
    // Enables or disables a command, with every item that runs it; the lock still applies on top.
    void setCommandEnabled(Command command, bool enabled);
    // The command a menu, tool-bar or tray item runs, by the item's name; nullopt for none.
    std::optional<Command> commandOf(const std::string& item) const;
    // The exit command has been accepted: the next close ends the window for good.
    void allowClose() { closeAllowed_ = true; }
    // The seam for the lock's password box.
    void setPasswordPrompt(PasswordPrompt prompt) { passwordPrompt_ = std::move(prompt); }
    // The seam for opening a help file with the desktop; true when it was opened.
    void setFileOpener(std::function<bool(const std::filesystem::path&)> open) { openFile_ = std::move(open); }
    // The seam for pages drawn by other views (client status, statistics).
    void setPageWidget(int page, QWidget* widget);
    // Timer1Timer: the clock panel.
    void clockTick();
    // WM_INCSTATUSCOUNT: one more in the count of panel 4.
    void WmIncStatusCount();
    // The Pause / Resume button's hint as it shows when the mouse enters the button.
    QString pauseButtonHint() const;

    // Runs a command as its menu item, button or shortcut would. False when it is refused:
    // while disabled, and while locked every command that follows the lock.
    bool command(Command command);
    QAction* action(const std::string& name) const;
    QMenu* menu(const std::string& title) const;

    // --- navigation tree ---
    const NavTree& navTree() const { return nav_; }
    QTreeWidget* tree() const { return tree_; }
    // Selects the node of a path and runs the selection; false when there is no such node.
    bool selectPath(const std::string& path);
    std::string selectedPath() const;
    // The selected node's index; -1 when none.
    int selectedNode() const;

    // --- fax folder nodes (the folder commands change the tree through these) ---
    // Adds a folder node as the last child of `parent` with the closed folder, `openWhenSelected`
    // showing an open one while selected; returns its index.
    int addTreeNode(int parent, const std::string& text, bool openWhenSelected = false);
    // Removes a node without children and selects its parent.
    void removeTreeNode(int node);
    void setTreeNodeText(int node, const std::string& text);
    // Expands the node's parent and starts editing the node's text in place.
    void editTreeNode(int node);
    QTreeWidgetItem* treeItem(int node) const { return treeItems_.at(size_t(node)); }
    struct FolderHooks {
        // The text of a node was edited in place; the node keeps its old text unless the
        // hook sets the new one.
        std::function<void(int node, const std::string& text)> edited;
        // Whether rows of a grid dragged over a node may be dropped there, and the drop.
        std::function<bool(GridKind source, int node)> dropAccepted;
        std::function<void(GridKind source, int node)> dropped;
        // Adds the nodes of the sent (or received) rows' folders that the tree lacks.
        std::function<void(bool sent)> addMissingFolders;
    };
    FolderHooks folderHooks;

    // --- parts ---
    QStackedWidget* pages() const { return pages_; }
    QTableView* grid(GridKind kind) const;
    GridModel* model(GridKind kind) const;
    QLabel* recordPanel(GridKind kind) const;
    // The group panel above a grid; none on the rejects grid.
    GroupPanel* groupPanel(GridKind kind) const;
    QLabel* statusPanel(int panel) const;
    int statusPanelImage(int panel) const;
    QPlainTextEdit* readByMemo() const { return readBy_; }
    // The grid popup menu, enabled for the active page as it opens (PopupMenu1Popup).
    QMenu* gridPopup() const { return gridPopup_; }
    void prepareGridPopup();
    QMenu* treeMenu() const { return treeMenu_; }
    QSystemTrayIcon* tray() const { return tray_; }
    QMenu* trayMenu() const { return trayMenu_; }
    QChart* usageChart() const { return chart_; }
    // The text of the hint window over a grid cell, empty while it is hidden.
    QString hintText() const { return hint_; }
    // The cell hint for the cell under a viewport position of a grid.
    void updateCellHint(GridKind kind, const QPoint& viewportPos);
    // "Grid Layout Options" on a grid: `edit` changes the dialog's lines and box, and
    // returns true for Ok; without it the dialog is shown modally.
    using LayoutEdit = std::function<bool(std::vector<std::pair<std::string, bool>>& columns, bool& autoRow)>;
    void gridLayoutOptions(GridKind kind, const LayoutEdit& edit = {});

    QSize sizeHint() const override { return {1100, 680}; }

protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void buildActions();
    void buildMenus();
    void buildToolBar();
    void buildTree();
    void buildPages();
    void buildStatusBar();
    void buildTray();
    QAction* addAction(const std::string& name, const QString& caption, Command command);
    void applyEnabled();
    void onTreeSelection();
    void runSelection(int node);
    void run(Command command);
    void toggleLock();
    void convertApfToTiff();
    void openHelp(const std::string& file, bool pdf);
    void selectAll(bool select);
    GridKind activeGrid(bool* isGrid) const;
    QWidget* gridPage(GridKind kind, QWidget* top, QWidget* bottom);
    void hideHint();
    void updateReadBy();
    void applyAutoRow(GridKind kind, bool on);
    void renumberTree(int from);
    void onTreeItemChanged(QTreeWidgetItem* item);
    bool treeDragEvent(QEvent* e);

    ServerControl& core_;
    AppLock lock_;
    NavTree nav_;
    std::map<std::string, QAction*> actions_;
    std::map<std::string, Command> commands_;  // action name -> command it runs
    std::array<bool, kCommandCount> enabled_{};  // the command's own state, before the lock
    std::map<std::string, QMenu*> menus_;
    QToolBar* toolBar_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    std::vector<QTreeWidgetItem*> treeItems_;
    QStackedWidget* pages_ = nullptr;
    std::map<GridKind, QTableView*> grids_;
    std::map<GridKind, GridModel*> models_;
    std::map<GridKind, QLabel*> panels_;
    std::map<GridKind, GroupPanel*> groupPanels_;
    std::vector<QLabel*> status_;
    std::map<int, int> statusImages_;
    QPlainTextEdit* readBy_ = nullptr;
    QMenu* gridPopup_ = nullptr;
    QMenu* rejectMenu_ = nullptr;
    QMenu* treeMenu_ = nullptr;
    // The folder commands as the last tree selection set them ("New Folder...", "Remove Folder",
    // "Empty Trash"); the menu offers them only over the selected node.
    std::array<std::pair<const char*, bool>, 3> treeMenuEnabled_{
        {{"New Folder...", false}, {"Remove Folder", false}, {"Empty Trash", false}}};
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QChart* chart_ = nullptr;
    QTimer* clock_ = nullptr;
    PasswordPrompt passwordPrompt_;
    std::function<bool(const std::filesystem::path&)> openFile_;
    bool closeAllowed_ = false;
    bool firstActivation_ = true;
    bool selecting_ = false;
    bool treeTexts_ = false;  // the window itself is changing tree items
    std::map<GridKind, bool> trash_;  // the grid shows a trash and has no popup
    // The cell under the mouse when the hint was last updated.
    int hintRow_ = -2, hintColumn_ = -2;
    QString hint_;
    int statusCount_ = 0;
};

}  // namespace kv::ui
