/*
 * Draws the server's main window and turns clicks, menu items and tree selections into Command
 * values. Items pass through command(), which asks the lock and the enabled_ table before run()
 * acts here or hands the command to the core. Choosing a tree node goes through runSelection,
 * which filters the table, reloads the grid model, updates the counts and shows the page. The
 * navigation model nav_ and the list treeItems_ share one numbering and must change together. The
 * flags selecting_ and treeTexts_ silence tree signals that the window causes itself. Actions must
 * exist before the menus, tool bar and tray that look them up.
 */
#include "ui/mainwindow.h"
#include "ui/guard.h"

#include "platform/datetime.h"
#include "platform/prompter.h"
#include "storage/datamod.h"
#include "storage/dbtable.h"
#include "ui/bandedgrid.h"
#include "ui/barstyle.h"
#include "ui/faxcommands.h"
#include "ui/gridmodel.h"
#include "ui/gridview.h"
#include "ui/linklabel.h"
#include "ui/logviews.h"
#include "ui/modemviews.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QPieSeries>
#include <QtCharts/QPieSlice>

#include <algorithm>
#include <filesystem>

namespace kv::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// These titles are also the keys of menus_, ampersand included. menu() and applyEnabled find a
// menu by exactly this spelling, so a changed title has to change for them too.
const char* const kFileMenu = "&File";
const char* const kSettingsMenu = "&Settings";
const char* const kUtilitiesMenu = "&Utilities";
const char* const kModemsMenu = "Modems";
const char* const kHelpMenu = "&Help";

// Gives the settings key under which a grid's row expansion is kept, or null for a grid that has
// none. gridLayoutOptions tests for null before storing, so the rejects grid can be expanded but
// the choice is not written to the settings.
const char* autoRowKey(GridKind kind) {
    switch (kind) {
        case GridKind::Jobs: return "JobGridAutoRow";
        case GridKind::Sent: return "SendGridAutoRow";
        case GridKind::Received: return "RecvGridAutoRow";
        default: return nullptr;
    }
}

// A status cell made narrow for a picture widens while it holds a longer text ("Fax Receive
// Ok" in the fax timer's cell), and narrows again for its picture.
constexpr const char* kCellWidth = "kvCellWidth";

// Sets the width to the larger of the cell's own width and the text plus its margins and 8 pixels.
// With a cell of 24, a margin of 0 and a text 90 pixels wide, the cell becomes 98; an empty text
// brings it back to 24. A label without the width property, such as the stretching last panel, is
// left alone.
void fitStatusCell(QLabel* l, const QString& text) {
    const QVariant cell = l->property(kCellWidth);
    if (!cell.isValid()) return;
    const int needed = text.isEmpty() ? 0 : l->fontMetrics().horizontalAdvance(text) + 2 * l->margin() + 8;
    l->setFixedWidth(std::max(cell.toInt(), needed));
}

// A link label that runs a command.
QLabel* linkLabel(const QString& text, QWidget* parent, std::function<void()> onClick) {
    return new LinkLabel(text, parent, std::move(onClick));
}

}  // namespace

// The order of the build calls matters. Menus, tool bar and tray fetch actions with at(), which
// throws if buildActions has not run, and the tree comes after the pages because selecting a node
// works on the grids and models. The first selection is made last, when every widget it touches
// exists.
MainWindow::MainWindow(ServerControl& core, QWidget* parent) : QMainWindow(parent), core_(core) {
    setWindowTitle(kMainCaption);
    buildActions();
    buildMenus();
    buildToolBar();
    buildStatusBar();
    buildPages();
    buildTree();
    buildTray();

    // The factor gives extra width to the pages, so the tree keeps its width when the window
    // grows.
    auto* splitter = new QSplitter(this);
    splitter->addWidget(tree_);
    splitter->addWidget(pages_);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({210, 890});
    setCentralWidget(splitter);

    // The Rejects grid is left out because it has no stored key. The grids must exist by now,
    // since applyAutoRow looks them up with at().
    for (GridKind k : {GridKind::Jobs, GridKind::Sent, GridKind::Received})
        applyAutoRow(k, core_.gridAutoRow(autoRowKey(k)));
    ApplyBarStyles();

    // The clock is refreshed once a minute. The direct call to clockTick fills the panel at once;
    // otherwise it would stay blank for the first 60 seconds.
    clock_ = new QTimer(this);
    clock_->setInterval(60000);
    connect(clock_, &QTimer::timeout, this, guard("clockTick", this, &MainWindow::clockTick));
    clock_->start();
    clockTick();

    ShowPage(JobsPage);
    tree_->expandAll();
    selectPath("Fax Folders\\Fax Jobs");
    applyEnabled();
    resize(sizeHint());
    // Wide enough for the whole tool bar: no button waits in an overflow row that opens over the tree.
    resize(std::max(width(), toolBar_->sizeHint().width() + 8), height());
}

MainWindow::~MainWindow() {
    hideHint();
    if (tray_) tray_->hide();
}

// --- commands ---

QAction* MainWindow::addAction(const std::string& name, const QString& caption, Command command) {
    // Enters the item in both actions_ and commands_. The two maps must hold the same names,
    // because applyEnabled walks actions_ and looks up the command of each with at(). Qt flips a
    // checkable action before it emits triggered, which is why a refusal has to flip it back.
    auto* a = new QAction(caption, this);
    a->setObjectName(q(name));
    actions_[name] = a;
    commands_[name] = command;
    connect(a, &QAction::triggered, this, guard("aTriggered", [this, a, name, command] {
        // A refused toggle keeps its state.
        if (!(lock_.permits(name) && this->command(command)) && a->isCheckable()) a->setChecked(!a->isChecked());
    }));
    return a;
}

void MainWindow::buildActions() {
    struct Def {
        const char* name;
        const char* caption;
        Command command;
    };
    // Several items may share one command: "btnOptions" and "tbSettings" both run
    // Command::Settings, so disabling that command greys both. Item names are looked up by the
    // menus, tool bar and tray and are shown to the lock, so a rename must be carried through to
    // those places.
    static const Def defs[] = {
        {"Exit1", "Exit", Command::Exit},
        {"btnOptions", "S&ettings", Command::Settings},
        {"btnForwardingOptions", "&Fax Forwarding Options", Command::ForwardingOptions},
        {"btnLockApp", kLockCaption, Command::LockApp},
        {"PurgeFaxes1", "Purge Faxes...", Command::PurgeFaxes},
        {"RepairandOptimizeDataFiles1", "&Repair and Optimize Data Files...", Command::Repair},
        {"ShowDatabaseStatus1", "Show Database Status...", Command::ShowDatabaseStatus},
        {"ShowMaintenanceLog1", "Show Maintenance Log", Command::ShowMaintenanceLog},
        {"ImportKorvelFaxClientData1", "&Import Korvel Fax Client Data...", Command::ImportClientData},
        {"BackuporRestoreData1", "&Backup or Restore Data...", Command::BackupOrRestore},
        {"RelocateDataFiles1", "&Relocate Data Files...", Command::RelocateDataFiles},
        {"MergeData1", "Merge Data...", Command::MergeData},
        {"ArchiveManager1", "Archive Manager...", Command::ArchiveManager},
        {"EditClientData1", "&Edit Client Data...", Command::EditClientData},
        {"FaxDataStatistics1", "Fax Data Statistics", Command::FaxDataStatistics},
        {"btnDoHTMLReport", "HTML Fax Report...", Command::HtmlReport},
        {"ReinitializeAllModems1", "Reinitialize All Modems", Command::ReinitializeAllModems},
        {"PDFPrintableManual1", "PDF Manual", Command::PdfManual},
        {"HTMLHelp1", "HTML Help", Command::HtmlHelp},
        {"TechnicalSupport1", "&Technical Support", Command::TechnicalSupport},
        {"About1", "&About Korvel Fax Server", Command::About},
        // tool bar
        {"tbSettings", "Settings", Command::Settings},
        {"tbForwardingOptions", "Forwarding Options", Command::ForwardingOptions},
        {"btnClientOptions", "Client Options", Command::EditClientData},
        {"btnPauseResume", "Pause / Resume", Command::PauseResume},
        {"btnPrintReport", "Print Report", Command::PrintReport},
        {"btnHTMLReport", "HTML Fax Reporting", Command::HtmlReport},
        {"btnPurge", "Purge", Command::PurgeFaxes},
        {"btnBackup", "Backup Data", Command::BackupOrRestore},
        {"btnRepair", "Repair Data", Command::Repair},
        {"btnArchiveManager", "Archive Manager", Command::ArchiveManager},
        {"btnMoveToArchive", "Move Faxes to Archive", Command::MoveToArchive},
        {"btnHelp", "Help", Command::HtmlHelp},
        // tray
        {"ShowWindow1", "Show Window", Command::ShowWindow},
        {"QuitKorvelFaxNetworkServer1", "Quit Korvel Fax Network Server", Command::Exit},
    };
    // The table is indexed by Command and must be filled before anything calls applyEnabled or
    // command(), which read it.
    enabled_.fill(true);
    for (const auto& d : defs) addAction(d.name, QString::fromUtf8(d.caption), d.command);
    actions_["Exit1"]->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    actions_["btnPauseResume"]->setCheckable(true);  // down means paused
    // The tool tip is rebuilt as the pointer enters the button, so it shows the core's hint of
    // that moment and not the one from start-up.
    connect(actions_["btnPauseResume"], &QAction::hovered, this,
            guard("btnPauseResumeHovered", [this] { actions_.at("btnPauseResume")->setToolTip(pauseButtonHint()); }));
    actions_["btnMoveToArchive"]->setEnabled(false);
    // The action and the table are both set, because applyEnabled recomputes the action from the
    // table and would turn it on again. ShowPage allows the command when the sent or received page
    // comes up.
    enabled_[size_t(Command::MoveToArchive)] = false;
    // The action's data carries the number of the lock picture; applyEnabled replaces it whenever
    // the lock state is applied.
    actions_["btnLockApp"]->setData(int(ImageLockClosed));
}

void MainWindow::buildMenus() {
    // Builds one menu from item names, with "|" standing for a separator. The name is made a
    // std::string so that its characters are compared and not the pointers. A name missing from
    // actions_ throws here, while the window is being built.
    auto add = [this](const char* title, std::initializer_list<const char*> items) {
        QMenu* m = menuBar()->addMenu(QString::fromUtf8(title));
        menus_[title] = m;
        for (const char* i : items) {
            if (std::string(i) == "|") m->addSeparator();
            else m->addAction(actions_.at(i));
        }
        return m;
    };
    add(kFileMenu, {"Exit1"});
    add(kSettingsMenu, {"btnOptions", "btnForwardingOptions", "|", "btnLockApp"});
    add(kUtilitiesMenu, {"PurgeFaxes1", "|", "RepairandOptimizeDataFiles1", "ShowDatabaseStatus1", "|",
                         "ShowMaintenanceLog1", "|", "ImportKorvelFaxClientData1", "|", "BackuporRestoreData1",
                         "RelocateDataFiles1", "MergeData1", "ArchiveManager1", "|", "EditClientData1", "|",
                         "FaxDataStatistics1", "|", "btnDoHTMLReport"});
    add(kModemsMenu, {"ReinitializeAllModems1"});
    QMenu* help = add(kHelpMenu, {});
    QMenu* sub = help->addMenu(tr("&Help"));
    sub->addAction(actions_.at("PDFPrintableManual1"));
    sub->addAction(actions_.at("HTMLHelp1"));
    help->addSeparator();
    help->addAction(actions_.at("TechnicalSupport1"));
    help->addAction(actions_.at("About1"));
}

void MainWindow::buildToolBar() {
    toolBar_ = addToolBar(tr("Main"));
    toolBar_->setObjectName("Main");
    toolBar_->setMovable(false);
    toolBar_->setFloatable(false);
    toolBar_->toggleViewAction()->setEnabled(false);  // cannot be closed
    toolBar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Turns off the main window's built-in right-click popup, which lists the tool bars and would
    // offer to hide them.
    setContextMenuPolicy(Qt::NoContextMenu);
    for (const char* i : {"tbSettings", "tbForwardingOptions", "btnClientOptions", "|", "btnPauseResume", "|",
                          "btnPrintReport", "|", "btnHTMLReport", "|", "btnPurge", "btnBackup", "btnRepair", "|",
                          "btnArchiveManager", "btnMoveToArchive", "|", "btnHelp"}) {
        if (std::string(i) == "|") toolBar_->addSeparator();
        else toolBar_->addAction(actions_.at(i));
    }
    actions_["btnHelp"]->setIcon(style()->standardIcon(QStyle::SP_DialogHelpButton));
    toolBar_->widgetForAction(actions_["btnHelp"]);
}

// The gate for commands from menus, links, popups and double clicks. A command is refused with
// false when the lock or enabled_ forbids it; true means that it was run, not that it succeeded.
// Afterwards the pause button is set from the core. setChecked does not emit triggered, so this
// does not start another command.
bool MainWindow::command(Command command) {
    if (!lock_.permits(CommandName(command)) || !enabled_[size_t(command)]) return false;
    run(command);
    // The button shows the core's pause state, which some commands hold down while they run.
    actions_.at("btnPauseResume")->setChecked(core_.paused());
    return true;
}

QAction* MainWindow::action(const std::string& name) const {
    auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : it->second;
}

// Gives the command behind an item name, or nothing for a name that was not registered with
// addAction. action() and menu() answer an unknown name with null in the same way.
std::optional<Command> MainWindow::commandOf(const std::string& item) const {
    auto it = commands_.find(item);
    if (it == commands_.end()) return std::nullopt;
    return it->second;
}

QMenu* MainWindow::menu(const std::string& title) const {
    auto it = menus_.find(title);
    return it == menus_.end() ? nullptr : it->second;
}

// Handles the commands that need the window's own widgets and passes the rest to the core through
// the default case. A new Command without a case here therefore arrives in core_.run. It makes no
// permission check of its own, so callers come through command().
void MainWindow::run(Command command) {
    switch (command) {
        // Qt has already flipped the button when its action is triggered, so its checked state is
        // the wanted one. Code that calls command() directly must set the button first, because
        // the state is read and not toggled here.
        case Command::PauseResume: return core_.setPaused(actions_.at("btnPauseResume")->isChecked());
        case Command::ReinitializeAllModems: return core_.reinitializeAllModems();
        case Command::LockApp: return toggleLock();
        case Command::ConvertApfToTif: return convertApfToTiff();
        case Command::GridLayoutOptions: {
            bool isGrid = false;
            GridKind k = activeGrid(&isGrid);
            if (isGrid) gridLayoutOptions(k);
            return;
        }
        case Command::SelectAll: return selectAll(true);
        case Command::DeselectAll: return selectAll(false);
        case Command::PdfManual: return openHelp("help/kvserver.pdf", true);
        case Command::HtmlHelp: return openHelp("help/kvserver.html", false);
        case Command::ShowWindow: return ShowMainWindow();
        case Command::RefreshJobsList: {
            // The table is opened and refreshed before the model reloads from it, and the counts
            // come last so that they match the new rows. An exception is not caught here, unlike
            // in RefreshGrid, and goes up to the caller.
            db::Table* t = GridTableOf(core_.data(), GridKind::Jobs);
            OpenTableIfClosed(t);
            t->refresh();
            models_[GridKind::Jobs]->reload();
            UpdateRecordCountPanels();
            return;
        }
        case Command::SaveMessages: return core_.saveMessageLog();
        case Command::SaveThreadMessages: return core_.saveThreadMessages();
        case Command::ClearMessages: return core_.clearMessageLog();
        case Command::ShowModemUsageSent: return ShowModemUsage("S");
        case Command::ShowModemUsageReceived: return ShowModemUsage("R");
        case Command::ShowModemUsageTotal: return ShowModemUsage("T");
        default: return core_.run(command);
    }
}

// The choice is kept in enabled_, apart from the lock state, so a command disabled here is still
// disabled after the window is locked and unlocked again.
void MainWindow::setCommandEnabled(Command command, bool enabled) {
    enabled_[size_t(command)] = enabled;
    applyEnabled();
}

// Recomputes the enabled state from scratch. An item is enabled when its command is enabled and
// the lock permits both the item's name and the command's name. Call it after a change to lock_ or
// enabled_, since neither updates the widgets by itself.
void MainWindow::applyEnabled() {
    const bool locked = lock_.locked();
    for (auto& [n, a] : actions_) {
        const Command c = commands_.at(n);
        a->setEnabled(enabled_[size_t(c)] && lock_.permits(n) && lock_.permits(CommandName(c)));
    }
    // The Settings menu is missing from this list on purpose: it holds the lock item, which must
    // stay within reach to unlock the window.
    for (const char* m : {kFileMenu, kUtilitiesMenu, kModemsMenu, kHelpMenu}) menus_.at(m)->menuAction()->setEnabled(!locked);
    toolBar_->setEnabled(!locked);
    if (tree_) tree_->setEnabled(!locked);
    if (pages_) pages_->setEnabled(!locked);
    // The lock item, the window title and the tray tip take their texts from the lock. The title
    // is set before the tray tip because the tip copies it.
    QAction* l = actions_.at("btnLockApp");
    l->setText(q(lock_.lockCommandCaption()));
    l->setData(lock_.lockCommandImage());
    setWindowTitle(q(lock_.windowCaption()));
    if (tray_) tray_->setToolTip(windowTitle());
}

// --- lock ---

void MainWindow::SetApplicationEnabled(bool enabled) {
    lock_.setEnabled(enabled);
    applyEnabled();
}

// Without a password prompt nothing happens, so the window can be neither locked nor unlocked from
// here. The prompt receives the check as a function and can test what was typed while it is still
// open. The widgets are updated only when the lock reports a change.
void MainWindow::toggleLock() {
    if (!passwordPrompt_) return;
    auto accepts = [this](const std::string& typed) {
        return AppLock::passwordOk(typed, [this](const std::string& t) { return core_.isAdministratorPassword(t); });
    };
    if (lock_.toggle([&] { return passwordPrompt_(accepts); })) applyEnabled();
}

// --- tree ---

void MainWindow::buildTree() {
    tree_ = new QTreeWidget(this);
    tree_->setHeaderHidden(true);
    tree_->setMinimumWidth(164);
    tree_->setCursor(Qt::PointingHandCursor);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // Position i in this list is node i of nav_. A parent has to come before its children, because
    // items.at() throws for a parent not yet made: a node with parent 3 needs items 0 to 3 in
    // place.
    std::vector<QTreeWidgetItem*> items;
    for (int i = 0; i < nav_.size(); ++i) {
        const NavNode& n = nav_.node(i);
        auto* item = n.parent < 0 ? new QTreeWidgetItem(tree_) : new QTreeWidgetItem(items.at(size_t(n.parent)));
        item->setText(0, q(n.text));
        // The item carries its node number, and the selection, drop and edit handlers read it
        // back. renumberTree must correct it whenever nodes shift.
        item->setData(0, Qt::UserRole, i);
        // rfind with position 0 tests whether the path begins with "Fax Folders". The level test
        // leaves out the root itself, so the nodes below it get the folder icon and the root gets
        // the file icon.
        bool folderSide = nav_.GetNodePath(i).rfind("Fax Folders", 0) == 0 && n.level > 0;
        item->setIcon(0, style()->standardIcon(folderSide ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
        if (n.level == 0) {
            QFont f = item->font(0);
            f.setBold(true);
            item->setFont(0, f);
        }
        items.push_back(item);
    }
    treeItems_ = items;
    treeMenu_ = new QMenu(this);
    // The caption doubles as the object name. The menu handler and runSelection find the entries
    // by that text, so the captions here and the keys of treeMenuEnabled_ must be spelled alike.
    auto folderItem = [this](const char* text, Command cmd) {
        QAction* a = treeMenu_->addAction(QString::fromUtf8(text));
        a->setObjectName(QString::fromUtf8(text));
        connect(a, &QAction::triggered, this, guard("aTriggered", [this, cmd] { command(cmd); }));
    };
    folderItem("New Folder...", Command::NewFolder);
    folderItem("Remove Folder", Command::RemoveFolder);
    folderItem("Empty Trash", Command::EmptyTrash);
    treeMenu_->addSeparator();
    folderItem("Check Folder Integrity...", Command::CheckFolderIntegrity);
    connect(tree_, &QTreeWidget::customContextMenuRequested, this,
            guard("treeCustomContextMenuRequested", [this](const QPoint& p) {
        // The folder commands act on the selected node. A heading pointed at ("Trash") passes
        // its selection on to another node, so they are not offered over it.
        QTreeWidgetItem* at = tree_->itemAt(p);
        // A click on empty space counts as a click on the selected node. Over another node the
        // entries in treeMenuEnabled_ are greyed, even those the selected node allows.
        const bool onSelected = !at || at == tree_->currentItem();
        for (const auto& [text, enabled] : treeMenuEnabled_)
            if (auto* a = treeMenu_->findChild<QAction*>(QString::fromUtf8(text))) a->setEnabled(enabled && onSelected);
        treeMenu_->popup(tree_->viewport()->mapToGlobal(p));
    }));
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            guard("treeCurrentItemChanged", [this] { onTreeSelection(); }));
    connect(tree_, &QTreeWidget::itemChanged, this,
            guard("treeItemChanged", [this](QTreeWidgetItem* item) { onTreeItemChanged(item); }));
    // Rows of the sent and received grids are dropped on folder nodes.
    tree_->viewport()->setAcceptDrops(true);
    // Drag events arrive at the viewport and not at the tree, so the filter is put there;
    // eventFilter sends them on to treeDragEvent.
    tree_->viewport()->installEventFilter(this);
}

int MainWindow::selectedNode() const {
    QTreeWidgetItem* item = tree_->currentItem();
    return item ? item->data(0, Qt::UserRole).toInt() : -1;
}

// Writes the node numbers again from the first position that moved. setData raises itemChanged, so
// the callers set treeTexts_ beforehand; without it, onTreeItemChanged would compare items with
// nodes while the numbers are half updated.
void MainWindow::renumberTree(int from) {
    for (int i = from; i < int(treeItems_.size()); ++i) treeItems_[size_t(i)]->setData(0, Qt::UserRole, i);
}

// Adds a node to nav_ and its item to the tree and returns the new number. The item goes into
// treeItems_ at the position nav_ chose: if that is 5, the old item 5 becomes 6 and numbers from 5
// on are written again. Node numbers held elsewhere may be stale after this call. The parent must
// be an existing node, or at() throws.
int MainWindow::addTreeNode(int parent, const std::string& text, bool openWhenSelected) {
    const int at = nav_.add(parent, text);
    treeTexts_ = true;
    auto* item = new QTreeWidgetItem();
    item->setText(0, q(text));
    QIcon icon = style()->standardIcon(QStyle::SP_DirClosedIcon);
    // The open folder is added for the selected state, so Qt swaps the picture by itself as the
    // selection comes and goes.
    if (openWhenSelected) icon.addPixmap(style()->standardIcon(QStyle::SP_DirOpenIcon).pixmap(16, 16), QIcon::Selected);
    item->setIcon(0, icon);
    treeItems_.at(size_t(parent))->addChild(item);
    treeItems_.insert(treeItems_.begin() + at, item);
    renumberTree(at);
    treeTexts_ = false;
    return at;
}

// Removes a node without children and then selects its parent. A number out of range or a node
// with children is passed over silently, so a branch has to be removed from its leaves upwards.
void MainWindow::removeTreeNode(int node) {
    if (node < 0 || node >= nav_.size() || nav_.hasChildren(node)) return;
    const int parent = nav_.node(node).parent;
    QTreeWidgetItem* item = treeItems_.at(size_t(node));
    nav_.remove(node);
    treeItems_.erase(treeItems_.begin() + node);
    // Deleting the current item makes Qt move the selection to a neighbour. selecting_ keeps that
    // from running a page change halfway through the removal; the parent is selected properly once
    // both flags are down again.
    selecting_ = treeTexts_ = true;
    renumberTree(node);
    delete item;
    selecting_ = treeTexts_ = false;
    if (parent >= 0) selectPath(nav_.GetNodePath(parent));
}

// Changes the text in nav_ and on screen together. With treeTexts_ set, the change is not mistaken
// for an edit by the user and is not reported to the edited hook.
void MainWindow::setTreeNodeText(int node, const std::string& text) {
    nav_.setText(node, text);
    treeTexts_ = true;
    treeItems_.at(size_t(node))->setText(0, q(text));
    treeTexts_ = false;
}

// Opens the in-place editor on a node. The parent is expanded first so that the row can be seen.
// The editable flag is given here even to nodes that do not normally have it, and runSelection
// takes it away again from those that may not be renamed.
void MainWindow::editTreeNode(int node) {
    QTreeWidgetItem* item = treeItems_.at(size_t(node));
    if (item->parent()) item->parent()->setExpanded(true);
    treeTexts_ = true;
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    treeTexts_ = false;
    tree_->editItem(item);
}

// Handles a name typed by the user. The edited hook decides, and accepting means that it changes
// the text in nav_. If "Bills" is typed over "Invoices" and nav_ still says "Invoices" afterwards,
// the item is set back. Changes made by the window itself and unchanged texts end early.
void MainWindow::onTreeItemChanged(QTreeWidgetItem* item) {
    if (treeTexts_) return;
    const int node = item->data(0, Qt::UserRole).toInt();
    if (node < 0 || node >= nav_.size()) return;
    const std::string text = item->text(0).toStdString();
    if (text == nav_.node(node).text) return;
    if (folderHooks.edited) folderHooks.edited(node, text);
    // A refused edit shows the old text again.
    if (item->text(0).toStdString() != nav_.node(node).text) setTreeNodeText(node, nav_.node(node).text);
}

bool MainWindow::treeDragEvent(QEvent* e) {
    // Leaving is dealt with before the cast below, because a drag-leave event is not a QDropEvent
    // and has no source or position to read. False lets the tree do its own clean-up as well.
    if (e->type() == QEvent::DragLeave) {
        SetStatusPanelText(6, "");
        return false;
    }
    auto* d = static_cast<QDropEvent*>(e);
    // Jobs serves as the mark for "not one of our grids", since its rows cannot be dragged. A drag
    // from another program or widget matches neither grid and is refused.
    GridKind source = GridKind::Jobs;
    for (GridKind k : {GridKind::Sent, GridKind::Received})
        if (d->source() == grids_.at(k)) source = k;
    if (source == GridKind::Jobs) {
        d->ignore();
        return true;
    }
    // Entering takes the drag, so that moving over the nodes decides node by node.
    if (e->type() == QEvent::DragEnter) d->acceptProposedAction();
    // Over the empty part of the tree moves and drops are refused, but the entering event stays
    // accepted so that the drag can go on to a node.
    QTreeWidgetItem* item = tree_->itemAt(d->position().toPoint());
    if (!item) {
        if (e->type() != QEvent::DragEnter) d->ignore();
        return true;
    }
    const int node = item->data(0, Qt::UserRole).toInt();
    // The status text is cleared first, so "Drop Target" does not stay behind if the hook throws.
    // The hook receives the grid the rows came from and the node under the pointer, not the
    // selected node.
    if (e->type() == QEvent::Drop) {
        SetStatusPanelText(6, "");
        if (folderHooks.dropped) folderHooks.dropped(source, node);
        d->acceptProposedAction();
        return true;
    }
    SetStatusPanelText(6, "Drop Target: " + nav_.GetNodePath(node));
    // A refused move names the node's rectangle, which tells Qt that the answer holds until the
    // pointer leaves that row.
    if (folderHooks.dropAccepted && folderHooks.dropAccepted(source, node)) d->acceptProposedAction();
    else if (e->type() == QEvent::DragMove) static_cast<QDragMoveEvent*>(e)->ignore(tree_->visualItemRect(item));
    return true;
}

// Selects the node with this path; false means that there is no such node. Setting the item that
// is already current raises no signal, so runSelection is called directly in that case. Selecting
// the same path again therefore refreshes its page.
bool MainWindow::selectPath(const std::string& path) {
    int node = nav_.FindFolderNode(path);
    if (node < 0) return false;
    if (tree_->currentItem() == treeItems_.at(size_t(node))) runSelection(node);
    else tree_->setCurrentItem(treeItems_.at(size_t(node)));
    return true;
}

std::string MainWindow::selectedPath() const {
    QTreeWidgetItem* item = tree_->currentItem();
    return item ? nav_.GetNodePath(item->data(0, Qt::UserRole).toInt()) : std::string();
}

// Stays out of the way while selecting_ is set, when the window moves the selection itself and
// runs what is needed on its own.
void MainWindow::onTreeSelection() {
    if (selecting_) return;
    QTreeWidgetItem* item = tree_->currentItem();
    if (item) runSelection(item->data(0, Qt::UserRole).toInt());
}

// Carries out everything that choosing a node means, from the answer of SelectNode. That answer
// may name another node than the one clicked, as when a heading passes the selection on. A
// negative node ends the call before anything is changed.
void MainWindow::runSelection(int node) {
    NodeSelection s = SelectNode(nav_, node);
    if (s.node < 0) return;
    // Fax events rebuild the Modem Status rows only while its node is the one selected; its
    // own action below rebuilds them when it is selected again.
    core_.modemStatus().shown = s.page == PortStatusPage;
    if (s.node != node) {
        // Moves the highlight to the node really chosen. The flag keeps currentItemChanged from
        // calling runSelection a second time for the same choice.
        selecting_ = true;
        tree_->setCurrentItem(treeItems_.at(size_t(s.node)));
        selecting_ = false;
    }
    // The trash marks and folder commands of the previous node are cleared first, so a node
    // without a fax table does not inherit them. They are set again below if the new node has one.
    trash_[GridKind::Sent] = trash_[GridKind::Received] = false;
    for (auto& [t, enabled] : treeMenuEnabled_) {
        enabled = false;
        if (auto* a = treeMenu_->findChild<QAction*>(QString::fromUtf8(t))) a->setEnabled(false);
    }
    QTreeWidgetItem* item = treeItems_.at(size_t(s.node));
    // Only user folders are renamed in place; the roots only allow it for a folder just made.
    // Flags set again would reset an open editor's text.
    const bool editable = s.textEditable && nav_.node(s.node).level >= 2;
    const Qt::ItemFlags flags = editable ? item->flags() | Qt::ItemIsEditable : item->flags() & ~Qt::ItemIsEditable;
    treeTexts_ = true;
    if (flags != item->flags()) item->setFlags(flags);
    treeTexts_ = false;

    db::Tdm& dm = core_.data();
    if (s.table != GridTable::None) {
        GridKind k = s.table == GridTable::Sent ? GridKind::Sent : GridKind::Received;
        trash_[k] = s.trash;
        // These keys must match the captions given in buildTree, because the next line uses the
        // entry found by name directly.
        treeMenuEnabled_ = {{{"New Folder...", s.newFolder}, {"Remove Folder", s.removeFolder}, {"Empty Trash", s.emptyTrash}}};
        for (const auto& [t, enabled] : treeMenuEnabled_) treeMenu_->findChild<QAction*>(t)->setEnabled(enabled);
        // The filter comes before the reload; in the other order the grid would show the rows of
        // the previous folder.
        FilterTableToFolder(*GridTableOf(dm, k), s.folder);
        models_[k]->reload();
    }
    // Both grids are set on each selection, so leaving the trash gives the grid its right-click
    // menu back.
    for (GridKind k : {GridKind::Sent, GridKind::Received})
        grids_[k]->setContextMenuPolicy(trash_[k] ? Qt::NoContextMenu : Qt::CustomContextMenu);
    switch (s.action) {
        case PageAction::RefreshJobs: {
            db::Table* t = GridTableOf(dm, GridKind::Jobs);
            OpenTableIfClosed(t);
            t->refresh();
            models_[GridKind::Jobs]->reload();
            break;
        }
        case PageAction::OpenRejects:
            OpenTableIfClosed(GridTableOf(dm, GridKind::Rejects));
            models_[GridKind::Rejects]->reload();
            break;
        case PageAction::RefreshClientStatus: core_.run(Command::RefreshClientStatus); break;
        case PageAction::UpdateStats: core_.run(Command::UpdateStatsPercentages); break;
        case PageAction::RefreshModemStatus: core_.refreshModemStatus(); break;
        case PageAction::RefreshThreadStatus: core_.refreshThreadStatus(); break;
        case PageAction::None: break;
    }
    UpdateRecordCountPanels();
    // Other pages are shown only when they are not up already. ShowPage resets the usage chart to
    // the outgoing view, so calling it again would lose the view the user picked there.
    if (s.table != GridTable::None) ShowPage(s.page);
    else if (s.page >= 0 && s.page != activePage()) ShowPage(s.page);
}

// --- pages ---

QWidget* MainWindow::gridPage(GridKind kind, QWidget* top, QWidget* bottom) {
    // Builds one grid page and enters its view, model and count panel in the maps the other
    // methods use. From top to bottom it holds the optional top widget, the grouping panel, the
    // band header, the grid, the count and the optional bottom widget.
    auto* page = new QWidget(pages_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    if (top) layout->addWidget(top);
    auto* view = new GridView(page);
    auto* model = new GridModel(core_.data(), kind, view);
    view->setModel(model);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Enabling sorting makes Qt sort at once by the header's indicator. Section -1 means no
    // column, so the rows first appear in the table's own order.
    view->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    view->setSortingEnabled(true);
    // Without tracking, mouse moves would be reported only while a button is held, and the cell
    // hints would not appear.
    view->setMouseTracking(true);
    // Two filters are needed: mouse moves, leaving and tool tip requests arrive at the viewport,
    // while losing the focus is reported to the view itself.
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
    view->horizontalHeader()->setSectionsMovable(true);
    view->horizontalHeader()->setHighlightSections(false);
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->verticalHeader()->hide();
    view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    // Only these two grids may start a drag, which matches the sources that treeDragEvent accepts.
    if (kind == GridKind::Sent || kind == GridKind::Received) view->setDragEnabled(true);
    const GridSpec& spec = model->spec();
    for (size_t i = 0; i < spec.columns.size(); ++i) view->setColumnHidden(int(i), spec.columns[i].hidden);
    FitColumnsToCaptions(*view->horizontalHeader());
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view, &QWidget::customContextMenuRequested, this,
            guard("viewCustomContextMenuRequested", [this, view, model, kind](const QPoint& p) {
        // The menus are read when the popup is asked for, not when the page is built; both are
        // created later in buildPages. The jobs, sent and received grids share one menu, so it is
        // prepared for the active grid before it opens.
        QMenu* m = kind == GridKind::Rejects ? rejectMenu_ : gridPopup_;
        if (kind != GridKind::Rejects) prepareGridPopup();
        else
            for (QAction* a : rejectMenu_->actions())
                a->setEnabled(RejectMenuItemEnabled(a->text().toStdString(), model->dataRowCount(),
                                                    int(SelectedDataRows(*view, *model).size())));
        m->popup(view->viewport()->mapToGlobal(p));
    }));
    // A double click on an editable cell opens its editor, so the preview is started only from the
    // other cells.
    if (kind != GridKind::Rejects)
        connect(view, &QAbstractItemView::doubleClicked, this, guard("viewDoubleClicked", [this](const QModelIndex& i) {
            if (!(i.flags() & Qt::ItemIsEditable)) command(Command::PrintPreview);
        }));
    layout->setSpacing(0);
    if (HasGroupPanel(kind)) layout->addWidget(groupPanels_[kind] = new GroupPanel(model, page));
    if (spec.bands.size() > 1) layout->addWidget(new BandHeader(view, spec, page));
    layout->addWidget(view, 1);
    auto* panel = new QLabel(page);
    panel->setFrameShape(QFrame::StyledPanel);
    layout->addWidget(panel);
    if (bottom) layout->addWidget(bottom);
    grids_[kind] = view;
    models_[kind] = model;
    panels_[kind] = panel;
    return page;
}

void MainWindow::buildPages() {
    pages_ = new QStackedWidget(this);
    // Indexed by the page constants. Every entry must be filled before the loop near the end,
    // which uses each pointer without a test.
    std::vector<QWidget*> pages(PageCount, nullptr);

    pages[JobsPage] = gridPage(GridKind::Jobs, linkLabel(tr("Refresh Jobs List"), this, [this] { command(Command::RefreshJobsList); }),
                               nullptr);

    pages[SentPage] = gridPage(GridKind::Sent, nullptr, nullptr);

    auto* readBox = new QWidget(this);
    auto* readLayout = new QVBoxLayout(readBox);
    readLayout->setContentsMargins(0, 0, 0, 0);
    readLayout->addWidget(new QLabel(tr("  Fax has been imported by:"), readBox));
    readBy_ = new QPlainTextEdit(readBox);
    readBy_->setReadOnly(true);
    readBy_->setMaximumHeight(70);
    readLayout->addWidget(readBy_);
    pages[RecvPage] = gridPage(GridKind::Received, nullptr, readBox);
    connect(grids_[GridKind::Received]->selectionModel(), &QItemSelectionModel::currentChanged, this,
            guard("selectionModelCurrentChanged", [this] { updateReadBy(); }));
    // A model reset drops the current row without emitting currentChanged, so the reader list
    // would keep the names of a fax no longer selected.
    connect(models_[GridKind::Received], &QAbstractItemModel::modelReset, this,
            guard("models_[GridKind::Received]ModelReset", [this] { updateReadBy(); }));

    auto* status = new ModemStatusPanel(core_.modemStatus(), this);
    // This path does not go through command(), so it asks the lock itself before it changes a
    // modem's monitoring.
    connect(status->tree(), &ModemStatusTree::monitoringToggled, this,
            guard("statusMonitoringToggled", [this](int modem, bool on) {
        if (lock_.permits("dxMonitorColumnToggleclick")) core_.setMonitoring(modem, on);
    }));
    pages[PortStatusPage] = status;

    auto* usage = new QWidget(this);
    auto* usageLayout = new QVBoxLayout(usage);
    auto* links = new QWidget(usage);
    auto* linksLayout = new QHBoxLayout(links);
    linksLayout->addWidget(linkLabel(tr("Outgoing Transmissions"), this, [this] { command(Command::ShowModemUsageSent); }));
    linksLayout->addWidget(linkLabel(tr("Incoming Transmissions"), this, [this] { command(Command::ShowModemUsageReceived); }));
    linksLayout->addWidget(linkLabel(tr("Total Transmissions"), this, [this] { command(Command::ShowModemUsageTotal); }));
    linksLayout->addStretch();
    usageLayout->addWidget(links);
    chart_ = new QChart();
    chart_->legend()->setAlignment(Qt::AlignRight);
    auto* chartView = new QChartView(chart_, usage);
    chartView->setRenderHint(QPainter::Antialiasing);
    usageLayout->addWidget(chartView, 1);
    pages[ModemUsagePage] = usage;

    auto* log = new QWidget(this);
    auto* logLayout = new QVBoxLayout(log);
    auto* logView = new MessageLogView(core_.messageLog(), log);
    connect(logView, &MessageLogView::saveRequested, this,
            guard("logViewSaveRequested", [this] { command(Command::SaveMessages); }));
    auto* clear = new QPushButton(tr("Clear Messages"), log);
    connect(clear, &QPushButton::clicked, this, guard("clearClicked", [this] { command(Command::ClearMessages); }));
    logLayout->addWidget(logView, 1);
    logLayout->addWidget(clear, 0, Qt::AlignLeft);
    pages[MessageLogPage] = log;

    auto* threadMsgs = new QWidget(this);
    auto* tmLayout = new QVBoxLayout(threadMsgs);
    auto* tmView = new ThreadMessagesView(core_.threadMessages(), threadMsgs);
    connect(tmView, &ThreadMessagesView::saveRequested, this,
            guard("tmViewSaveRequested", [this] { command(Command::SaveThreadMessages); }));
    auto* tmLinks = new QWidget(threadMsgs);
    auto* tmLinksLayout = new QHBoxLayout(tmLinks);
    tmLinksLayout->addWidget(linkLabel(tr("Expand Tree"), this, [tmView] { tmView->tree()->expandAll(); }));
    tmLinksLayout->addWidget(linkLabel(tr("Collapse Tree"), this, [tmView] { tmView->tree()->collapseAll(); }));
    tmLinksLayout->addStretch();
    tmLayout->addWidget(tmLinks);
    tmLayout->addWidget(tmView, 1);
    pages[ThreadMessagesPage] = threadMsgs;

    pages[ThreadStatusPage] = new ThreadStatusView(core_.threadStatus(), this);

    pages[RejectPage] = gridPage(GridKind::Rejects, nullptr, nullptr);
    rejectMenu_ = new QMenu(this);
    // The captions are passed as text to RejectMenuItemEnabled when the menu opens, so a changed
    // wording has to be known there too.
    const std::pair<const char*, Command> rejectItems[] = {{"Select All", Command::SelectAll},
                                                           {"Deselect All", Command::DeselectAll},
                                                           {"Delete Selected Items", Command::DeleteRejectItems}};
    for (const auto& [t, cmd] : rejectItems) {
        QAction* a = rejectMenu_->addAction(QString::fromUtf8(t));
        connect(a, &QAction::triggered, this, guard("aTriggered", [this, cmd] { command(cmd); }));
    }

    // Pages drawn by other views until they are given.
    for (int p : {StatsPage, ClientStatusPage}) {
        auto* w = new QWidget(this);
        auto* l = new QVBoxLayout(w);
        l->addWidget(new QLabel(QString::fromUtf8(PageCaption(p)), w));
        l->addStretch();
        pages[size_t(p)] = w;
    }
    // Pages are added in the order of their constants, so the index in the stack is the page
    // number. activePage and ShowPage depend on that.
    for (int i = 0; i < PageCount; ++i) {
        pages[size_t(i)]->setObjectName(QString::fromUtf8(PageCaption(i)).trimmed());
        pages_->addWidget(pages[size_t(i)]);
    }

    gridPopup_ = new QMenu(this);
    for (const auto& [name, caption, cmd] : GridPopupCommands()) {
        QAction* a = gridPopup_->addAction(q(caption));
        a->setObjectName(q(name));
        connect(a, &QAction::triggered, this, guard("aTriggered", [this, c = cmd] { command(c); }));
    }
}

// Exchanges the widget of one page; a null widget or a page out of range is ignored. The new
// widget goes in at the same index before the old one comes out, so the other pages keep their
// numbers. The old one is deleted later from the event loop, along with its children, so pointers
// to them must not be kept.
void MainWindow::setPageWidget(int page, QWidget* widget) {
    if (page < 0 || page >= PageCount || !widget) return;
    QWidget* old = pages_->widget(page);
    widget->setObjectName(old->objectName());
    pages_->insertWidget(page, widget);
    pages_->removeWidget(old);
    old->deleteLater();
}

int MainWindow::activePage() const { return pages_->currentIndex(); }

// The archive command follows the page and is allowed on the sent and received pages only. The
// usage chart is drawn again even when its page is already up, and starts with the outgoing view.
void MainWindow::ShowPage(int page) {
    if (page != activePage()) {
        pages_->setCurrentIndex(page);
        hideHint();
        enabled_[size_t(Command::MoveToArchive)] = page == SentPage || page == RecvPage;
        applyEnabled();
    }
    if (page == ModemUsagePage) ShowModemUsage("S");
}

QTableView* MainWindow::grid(GridKind kind) const { return grids_.at(kind); }
GridModel* MainWindow::model(GridKind kind) const { return models_.at(kind); }
QLabel* MainWindow::recordPanel(GridKind kind) const { return panels_.at(kind); }
GroupPanel* MainWindow::groupPanel(GridKind kind) const {
    auto it = groupPanels_.find(kind);
    return it == groupPanels_.end() ? nullptr : it->second;
}

// Answers Jobs for a page without a grid as well, so callers must look at isGrid before they use
// the result. The pointer may not be null.
GridKind MainWindow::activeGrid(bool* isGrid) const {
    int p = activePage();
    *isGrid = p == JobsPage || p == SentPage || p == RecvPage || p == RejectPage;
    return p == SentPage ? GridKind::Sent : p == RecvPage ? GridKind::Received : p == RejectPage ? GridKind::Rejects : GridKind::Jobs;
}

// Reads the table again and reloads the model. The reload stands after the catch, so it happens
// even when the refresh failed.
void MainWindow::RefreshGrid(GridKind kind) {
    try {
        db::Table* t = GridTableOf(core_.data(), kind);
        OpenTableIfClosed(t);
        t->refresh();
    } catch (const std::exception&) {
        // a failing refresh leaves the grid as it was
    }
    models_.at(kind)->reload();
}

// Refreshes the grid in front if it shows jobs, sent or received faxes. On other pages, the
// rejects page among them, only the counts are brought up to date.
void MainWindow::RefreshActiveGrid() {
    int p = activePage();
    if (p == JobsPage) RefreshGrid(GridKind::Jobs);
    else if (p == SentPage) RefreshGrid(GridKind::Sent);
    else if (p == RecvPage) RefreshGrid(GridKind::Received);
    UpdateRecordCountPanels();
}

// Each table has its own try, so one that cannot be read does not keep the remaining counts from
// being updated.
void MainWindow::UpdateRecordCountPanels() {
    for (GridKind k : {GridKind::Rejects, GridKind::Received, GridKind::Sent, GridKind::Jobs}) {
        try {
            panels_.at(k)->setText(q(RecordCountText(TableRecordCount(GridTableOf(core_.data(), k)))));
        } catch (const std::exception&) {
            // the panel keeps its last count while the table cannot be read
        }
    }
}

// Shows who has imported the current fax, taken from the RF_READBY column of the current row. With
// no current row the box is emptied.
void MainWindow::updateReadBy() {
    QTableView* v = grids_.at(GridKind::Received);
    GridModel* m = models_.at(GridKind::Received);
    QModelIndex i = v->currentIndex();
    int col = m->columnOf("RF_READBY");
    readBy_->setPlainText(i.isValid() ? m->text(i.row(), col) : QString());
}

// The fax timer is switched off while the selection changes and on again afterwards, both times
// under the same caller name. The early return for a page without a grid comes before the first
// call, so the two calls stay paired.
void MainWindow::selectAll(bool select) {
    bool isGrid = false;
    GridKind k = activeGrid(&isGrid);
    if (!isGrid) return;
    const char* caller = select ? "SelectAll1Click" : "DeselectAll1Click";
    core_.setFaxTimer(caller, false);
    if (select) grids_.at(k)->selectAll();
    else grids_.at(k)->clearSelection();
    core_.setFaxTimer(caller, true);
}

// --- grid popup, layouts, hints ---

void MainWindow::prepareGridPopup() {
    hideHint();
    bool isGrid = false;
    GridKind k = activeGrid(&isGrid);
    if (!isGrid || k == GridKind::Rejects) return;
    QTableView* v = grids_.at(k);
    // Collects what the menu's rules need to know. rows counts what the grid shows at the moment,
    // while jobRows counts the records in the jobs table and is 0 for the other grids.
    PopupContext c;
    c.grid = k;
    c.focusedRow = FocusedKey(*v, *models_.at(k)).has_value();
    c.selected = int64_t(SelectedDataRows(*v, *models_.at(k)).size());
    c.rows = models_.at(k)->dataRowCount();
    c.jobRows = k == GridKind::Jobs ? TableRecordCount(GridTableOf(core_.data(), GridKind::Jobs)) : 0;
    c.scanning = core_.scanningJobs();
    c.emailForwarding = core_.emailForwardingEnabled();
    for (const PopupItem& item : GridPopupItems(c)) {
        // The names must be those buildPages took from GridPopupCommands, because the action found
        // is used without a test.
        QAction* a = gridPopup_->findChild<QAction*>(q(item.name));
        a->setText(q(item.caption));
        a->setEnabled(item.enabled);
    }
}

// Restores columns, sorting and grouping, once, when the window is first shown. A grid without a
// file is passed over and the next one is tried, but a file that cannot be read or a refused
// layout ends the whole loop, and the grids after it keep their defaults.
void MainWindow::LoadGridLayouts() {
    for (GridKind k : {GridKind::Jobs, GridKind::Sent, GridKind::Received}) {
        auto file = GridLayoutFile(core_.dataFolder(), k);
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) continue;
        QSettings s(QString::fromStdString(file.string()), QSettings::IniFormat);
        if (s.status() != QSettings::NoError) return;
        QByteArray state = s.value("settings/layout").toByteArray();
        // A damaged layout is refused by the header and the grid keeps its own.
        QHeaderView* h = grids_.at(k)->horizontalHeader();
        if (state.isEmpty() || !h->restoreState(state)) return;
        // A layout stored with a column dragged out of its band puts that column back.
        if (auto* bands = grids_.at(k)->parentWidget()->findChild<BandHeader*>(QString(), Qt::FindDirectChildrenOnly))
            bands->keepBandsTogether();
        // The restored header knows the sort column and direction; this call makes the rows follow
        // them.
        grids_.at(k)->sortByColumn(h->sortIndicatorSection(), h->sortIndicatorOrder());
        // The grouping as "FIELD:A" or "FIELD:D", outermost first; unknown fields are passed over.
        GridModel* m = models_.at(k);
        // "NAME:D" groups by NAME descending. Anything else after the colon, or no colon at all,
        // means ascending. The order in the list is the order of nesting.
        GridModel::Grouping groups;
        for (const QString& g : s.value("settings/groups").toStringList()) {
            const int column = m->columnOf(g.section(':', 0, 0).toStdString());
            if (column >= 0) groups.emplace_back(column, g.section(':', 1) == "D" ? Qt::DescendingOrder : Qt::AscendingOrder);
        }
        m->setGrouping(std::move(groups));
    }
}

// Writes the same two keys that LoadGridLayouts reads, so a change of format must be made in both.
void MainWindow::SaveGridLayouts() {
    for (GridKind k : {GridKind::Jobs, GridKind::Sent, GridKind::Received}) {
        auto file = GridLayoutFile(core_.dataFolder(), k);
        QSettings s(QString::fromStdString(file.string()), QSettings::IniFormat);
        s.setValue("settings/layout", grids_.at(k)->horizontalHeader()->saveState());
        QStringList groups;
        for (const auto& [column, order] : models_.at(k)->grouping())
            groups << QString::fromUtf8(models_.at(k)->spec().columns[size_t(column)].field) + (order == Qt::DescendingOrder ? ":D" : ":A");
        s.setValue("settings/groups", groups);
        // sync writes the file now, so that the status tested next includes write errors. At the
        // first failure the remaining grids are not saved, while those already written stay.
        s.sync();
        if (s.status() != QSettings::NoError) return;
    }
}

void MainWindow::ApplyBarStyles() {
    const int32_t style = core_.barStyle();
    ApplyBarStyle(*this, style);
    ApplyStatusBarStyle(*statusBar(), style);
}

// Switches word wrap and row sizing together, because a taller row shows more only if the text may
// wrap. The choice is kept as a property on the view, where gridLayoutOptions reads it back.
void MainWindow::applyAutoRow(GridKind kind, bool on) {
    QTableView* v = grids_.at(kind);
    v->setWordWrap(on);
    v->verticalHeader()->setSectionResizeMode(on ? QHeaderView::ResizeToContents : QHeaderView::Interactive);
    v->setProperty("autoRow", on);
}

void MainWindow::gridLayoutOptions(GridKind kind, const LayoutEdit& edit) {
    QTableView* v = grids_.at(kind);
    const GridSpec& spec = models_.at(kind)->spec();
    // One line per column, in the order of the grid's spec. The lines are matched to columns by
    // position when they come back, so the order must not change in between.
    std::vector<std::pair<std::string, bool>> lines;
    for (size_t i = 0; i < spec.columns.size(); ++i) lines.emplace_back(spec.columns[i].caption, !v->isColumnHidden(int(i)));
    bool autoRow = v->property("autoRow").toBool();
    bool ok = false;
    // When an edit function is given it is asked instead of the dialog, which lets the layout be
    // changed without a window on screen.
    if (edit) {
        ok = edit(lines, autoRow);
    } else {
        GridLayoutDialog dlg(lines, autoRow, this);
        ok = dlg.exec() == QDialog::Accepted;
        lines = dlg.columns();
        autoRow = dlg.autoRowBox()->isChecked();
    }
    if (!ok) return;
    applyAutoRow(kind, autoRow);
    if (const char* key = autoRowKey(kind)) core_.setGridAutoRow(key, autoRow);
    for (size_t i = 0; i < lines.size() && i < spec.columns.size(); ++i) v->setColumnHidden(int(i), !lines[i].second);
}

GridLayoutDialog::GridLayoutDialog(const std::vector<std::pair<std::string, bool>>& columns, bool autoRow, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("Grid Layout Options"));
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(tr("You can hide grid columns you do not want to see by unchecking visible for those columns."), this);
    text->setWordWrap(true);
    layout->addWidget(text);
    list_ = new QTableWidget(int(columns.size()), 2, this);
    list_->setHorizontalHeaderLabels({tr("Column"), tr("Visible ?")});
    list_->verticalHeader()->hide();
    list_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    for (size_t i = 0; i < columns.size(); ++i) {
        auto* c = new QTableWidgetItem(q(columns[i].first));
        // Without the editable flag the caption can be read but not overwritten; only the check
        // box in the second column takes input.
        c->setFlags(Qt::ItemIsEnabled);
        list_->setItem(int(i), 0, c);
        auto* vis = new QTableWidgetItem(columns[i].second ? "True" : "False");
        vis->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        vis->setCheckState(columns[i].second ? Qt::Checked : Qt::Unchecked);
        list_->setItem(int(i), 1, vis);
    }
    // Keeps the word beside the check box in step with it. setText raises itemChanged once more,
    // but the second round sets the same text, which Qt does not report, so it ends there. The
    // connection is made after the rows are filled, so filling does not run it.
    connect(list_, &QTableWidget::itemChanged, this, guard("listItemChanged", [](QTableWidgetItem* it) {
        if (it->column() == 1) it->setText(it->checkState() == Qt::Checked ? "True" : "False");
    }));
    layout->addWidget(list_, 1);
    autoRow_ = new QCheckBox(tr("E&xpand Row Height to accommodate all data"), this);
    autoRow_->setChecked(autoRow);
    layout->addWidget(autoRow_);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("Ok"), QDialogButtonBox::AcceptRole);
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(420, 520);
}

// Gives the captions and check states in the row order the dialog was built with.
std::vector<std::pair<std::string, bool>> GridLayoutDialog::columns() const {
    std::vector<std::pair<std::string, bool>> out;
    for (int i = 0; i < list_->rowCount(); ++i)
        out.emplace_back(list_->item(i, 0)->text().toStdString(), list_->item(i, 1)->checkState() == Qt::Checked);
    return out;
}

// Hides the tool tip only if a cell hint is up, so tips shown by other widgets are left alone.
void MainWindow::hideHint() {
    if (!hint_.isEmpty()) QToolTip::hideText();
    hint_.clear();
}

void MainWindow::updateCellHint(GridKind kind, const QPoint& pos) {
    QTableView* v = grids_.at(kind);
    QModelIndex i = v->indexAt(pos);
    // -1 stands for "over no cell". If the cell is the same as last time the method returns early,
    // so small movements inside a cell do not make the hint flicker.
    int row = i.isValid() ? i.row() : -1;
    int col = i.isValid() ? i.column() : -1;
    if (row == hintRow_ && col == hintColumn_) return;
    hintRow_ = row;
    hintColumn_ = col;
    if (!i.isValid()) {
        hideHint();
        return;
    }
    QString text = i.data(Qt::DisplayRole).toString();
    QRect cell = v->visualRect(i);
    // A hint appears only for a text too wide for its cell. It is placed over the cell's own
    // corner, one pixel up and to the left, so it seems to unfold from the cell.
    if (!text.isEmpty() && CellNeedsHint(v->fontMetrics().horizontalAdvance(text), cell.width())) {
        hint_ = text;
        QToolTip::showText(v->viewport()->mapToGlobal(cell.topLeft() - QPoint(1, 1)), text, v, {}, -1);
    } else {
        hideHint();
    }
}

bool MainWindow::eventFilter(QObject* o, QEvent* e) {
    // tree_ is tested because the grids install this filter in buildPages, which runs before
    // buildTree has made the tree.
    if (tree_ && o == tree_->viewport() &&
        (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove || e->type() == QEvent::Drop ||
         e->type() == QEvent::DragLeave)) {
        bool handled = true;  // a drop that failed is still ours
        Guarded("tvFoldersDragDrop", [&] { handled = treeDragEvent(e); });
        return handled;
    }
    for (auto& [k, v] : grids_) {
        if (o == v->viewport() && e->type() == QEvent::MouseMove) {
            // While a button is held the user is selecting or dragging, so the hint is not
            // updated.
            if (!(static_cast<QMouseEvent*>(e)->buttons())) updateCellHint(k, static_cast<QMouseEvent*>(e)->position().toPoint());
        } else if ((o == v->viewport() && e->type() == QEvent::Leave) || (o == v && e->type() == QEvent::FocusOut)) {
            // -2 equals neither a cell nor the -1 for "no cell", so the next mouse move is
            // examined even if it returns to the same cell.
            hintRow_ = hintColumn_ = -2;
            hideHint();
        } else if (o == v->viewport() && e->type() == QEvent::ToolTip) {
            return true;  // the cell hint is ours
        }
    }
    return QMainWindow::eventFilter(o, e);
}

// --- status bar, clock, usage chart ---

void MainWindow::buildStatusBar() {
    // A width of 0 marks the last panel, which stretches over the rest of the bar. Panels 2 and 3
    // hold pictures and get 4 pixels more, 24 in all. The final width is stored as a property, and
    // fitStatusCell never goes below it.
    const int widths[7] = {150, 120, 20, 20, 30, 30, 0};
    for (int i = 0; i < 7; ++i) {
        auto* l = new QLabel(this);
        l->setObjectName(QStringLiteral("StatusPanel%1").arg(i));
        if (widths[i]) {
            l->setFixedWidth(widths[i] + (i == 2 || i == 3 ? 4 : 0));
            l->setProperty(kCellWidth, l->width());
        }
        if (i == 2) l->setAlignment(Qt::AlignCenter);
        statusBar()->addWidget(l, widths[i] ? 0 : 1);
        status_.push_back(l);
    }
    status_[0]->setText(QSysInfo::machineHostName());
    status_[4]->setText("0");
    SetStatusPanelImage(2, ImageTimerOff);
    SetStatusPanelImage(3, ImageForwardingOn);
}

QLabel* MainWindow::statusPanel(int panel) const { return status_.at(size_t(panel)); }

// Gives the picture number last set on the panel, or -1 if it has had none or has shown a text
// since.
int MainWindow::statusPanelImage(int panel) const {
    auto it = statusImages_.find(panel);
    return it == statusImages_.end() ? -1 : it->second;
}

// Shows the picture for an image number; a panel out of range is ignored. SP_CustomBase marks a
// number without a picture: the label is then cleared, though the number is still remembered. The
// cell is narrowed first, in case a longer text had widened it.
void MainWindow::SetStatusPanelImage(int panel, int image) {
    if (panel < 0 || panel >= int(status_.size())) return;
    statusImages_[panel] = image;
    QStyle::StandardPixmap pm = QStyle::SP_CustomBase;
    switch (image) {
        case ImageTimerOn: pm = QStyle::SP_MediaPlay; break;
        case ImageTimerOff: pm = QStyle::SP_MediaPause; break;
        case ImageForwardingOn: pm = QStyle::SP_DialogYesButton; break;
        case ImageForwardingOff: pm = QStyle::SP_DialogNoButton; break;
        default: break;
    }
    QLabel* l = status_[size_t(panel)];
    fitStatusCell(l, {});
    if (pm == QStyle::SP_CustomBase) l->clear();
    else l->setPixmap(style()->standardIcon(pm).pixmap(16, 16));
    l->setToolTip(image == ImageTimerOn         ? tr("Fax timer on")
                  : image == ImageTimerOff      ? tr("Fax timer off")
                  : image == ImageForwardingOn  ? tr("Fax forwarding on")
                  : image == ImageForwardingOff ? tr("Fax forwarding off")
                                                : QString());
}

// Text replaces the picture, so the remembered image number is dropped. The text is repeated as
// the tool tip, where it can be read in full if the panel cuts it off.
void MainWindow::SetStatusPanelText(int panel, const std::string& text) {
    if (panel < 0 || panel >= int(status_.size())) return;
    statusImages_.erase(panel);
    QLabel* l = status_[size_t(panel)];
    l->setText(q(text));
    fitStatusCell(l, l->text());
    l->setToolTip(l->text());
}

void MainWindow::WmIncStatusCount() { status_[4]->setText(QString::number(++statusCount_)); }

QString MainWindow::pauseButtonHint() const {
    // The hint names its picture by file name: show it from the program folder, or leave
    // the picture out when it is not installed.
    QString hint = q(core_.pauseButtonHint());
    const auto picture = core_.programFolder() / "hintimage.bmp";
    // This must match the tag in the core's text character for character. Otherwise neither the
    // replacement nor the removal below finds it.
    const QString tag = "<img src=\"hintimage.bmp\">";
    if (std::filesystem::exists(picture))
        hint.replace(tag, "<img src=\"" + QString::fromStdString(picture.string()) + "\">");
    else
        hint.remove(tag);
    return hint;
}

void MainWindow::clockTick() { status_[1]->setText(q(ClockText(nowDateTime()))); }

// Draws the pie for outgoing ("S"), incoming ("R") or total ("T") traffic from the byte counts per
// modem.
void MainWindow::ShowModemUsage(const std::string& view) {
    UsageChart data = ModemUsage(view, core_.sentBytesByModem(), core_.receivedBytesByModem(), core_.modemCount());
    QStringList titles;
    for (const auto& t : data.titles) titles << q(t);
    // Spaces become non-breaking so that a title line does not wrap: "Fax Server" and "Sent" give
    // "Fax&nbsp;Server<br>Sent". The break tag contains no space and comes through unchanged.
    chart_->setTitle(titles.join("<br>").replace(' ', "&nbsp;"));
    // The chart owns its series. Removing them also deletes them, and addSeries below hands over
    // the new one.
    chart_->removeAllSeries();
    auto* series = new QPieSeries();
    for (const auto& s : data.slices) {
        QPieSlice* slice = series->append(q(s.label), s.value);
        slice->setColor(QColor(s.color.r, s.color.g, s.color.b));
        // A slice of no bytes is not drawn; its label would lie on its neighbours' (the legend names it).
        slice->setLabelVisible(s.value > 0);
    }
    chart_->addSeries(series);
}

// --- tray, visibility ---

void MainWindow::buildTray() {
    trayMenu_ = new QMenu(this);
    // The tray uses the same action objects as the rest of the window, so applyEnabled governs
    // these entries too.
    trayMenu_->addAction(actions_.at("ShowWindow1"));
    trayMenu_->addAction(actions_.at("QuitKorvelFaxNetworkServer1"));
    tray_ = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_ComputerIcon), this);
    tray_->setContextMenu(trayMenu_);
    tray_->setToolTip(windowTitle());
    connect(tray_, &QSystemTrayIcon::activated, this,
            guard("trayActivated", [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) ShowMainWindow();
    }));
    // The icon is shown only where the desktop has a tray. closeEvent and changeEvent check its
    // visibility before they hide the window, which could not be brought back without it.
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

void MainWindow::ShowMainWindow() {
    // The minimised state is cleared first; otherwise show() would bring the window back only as a
    // task bar button.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // Closing really ends the window only after closeAllowed_ has been set. Until then the request
    // is refused and the window merely goes out of sight.
    if (closeAllowed_) {
        hideHint();
        e->accept();
        return;
    }
    e->ignore();
    // The server runs on; without a tray to bring the window back it stays on the task bar.
    if (tray_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) hide();
    else showMinimized();
}

void MainWindow::changeEvent(QEvent* e) {
    // The base class handles the change first. The hiding is put off to the event loop, so the
    // window is not hidden in the middle of its own state change.
    QMainWindow::changeEvent(e);
    // Minimised, the window leaves the task bar to the tray icon, when there is a tray.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && tray_ && tray_->isVisible() &&
        QSystemTrayIcon::isSystemTrayAvailable())
        QTimer::singleShot(0, this, &QWidget::hide);
}

void MainWindow::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    // The flag is cleared before the layouts are loaded, so a failed load is not tried again each
    // time the window comes back from the tray.
    if (firstActivation_) {
        firstActivation_ = false;
        Guarded("FormActivate", [this] { LoadGridLayouts(); });
    }
}

// --- files and help ---

void MainWindow::convertApfToTiff() {
    // Cancelling either file dialog ends the command without a message and before anything is
    // converted.
    QString apf = QFileDialog::getOpenFileName(this, {}, {}, tr("APF Files (*.apf)"));
    if (apf.isEmpty()) return;
    QString tif = QFileDialog::getSaveFileName(this, {}, {}, tr("Tif Files (*.tif)"));
    if (tif.isEmpty()) return;
    ApfConversion r = ConvertApfFileToTif(apf.toStdString(), tif.toStdString());
    if (r.ok) prompter().info(r.message);
    else prompter().warning(r.message);
}

// Opens a help file from the program folder, through openFile_ if that is set and otherwise
// through the desktop. The check uses the error-code form, so a path that cannot be examined
// counts as missing instead of throwing. The pdf flag changes only the wording of the warning.
void MainWindow::openHelp(const std::string& file, bool pdf) {
    const std::filesystem::path path = core_.programFolder() / file;
    std::error_code ec;
    const bool present = std::filesystem::is_regular_file(path, ec);
    if (present && (openFile_ ? openFile_(path) : QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())))))
        return;
    // Say what is wrong: the file is not where the program looks, or the desktop did not open it.
    const std::string why = present ? "The desktop could not open " + path.string() + "."
                                    : "The help file " + path.string() + " is missing.";
    if (pdf) prompter().warning("Error Launching File...\n\n" + why);
    else prompter().warning("HTML Help could not be launched\n" + why);
}

}  // namespace kv::ui
