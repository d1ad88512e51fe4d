// Fax folders and the trash on a real data folder: the folder commands of the main window's
// tree, the in-place rename, drops of grid rows on the tree, emptying the trash, the
// integrity check and the folder sections of the settings file.
#include <gtest/gtest.h>

#include "coreview_fixture.h"
#include "ui_support.h"
#include "ui/adminviewadapter.h"
#include "ui/archivemanagerdialog.h"
#include "ui/faxfolders.h"
#include "ui/gridmodel.h"
#include "ui/mainwindow.h"
#include "ui/smallwindows.h"

#include "platform/folders.h"
#include "platform/inifile.h"
#include "platform/prompter.h"
#include "storage/archivelist.h"
#include "storage/settings.h"
#include "support/tempdir.h"
#include "server/core/logs.h"
#include "server/modems/modemstatus.h"
#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/upgrade.h"
#include "support/processstate.h"

#include <QItemSelectionModel>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTableView>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using namespace kv::ui;
using kv::db::Value;

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The window's core: a real data folder and the views the window shows; nothing else.
class FolderCore : public kvtest::CoreViewFixture {
public:
    void sent(const std::string& to, const Value& folder) {
        dm.database().execute({"kvssent"}, "INSERT INTO kvssent (FS_SENTTO, FS_DATESENT, FS_APFBLOB, FOLDER) VALUES (?, "
                                           "'2026-12-15', ?, ?)",
                              {to, kv::db::Blob{"image of " + to}, folder});
    }
    void received(const std::string& from, const Value& folder) {
        dm.database().execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_RECVFROM, RF_DATERECV, RF_APFBLOB, FOLDER) VALUES (?, "
                                           "'2026-12-14', ?, ?)",
                              {from, kv::db::Blob{"image of " + from}, folder});
    }
    // "name=FOLDER" for every row, sorted.
    std::vector<std::string> rows(const char* table, const char* name) {
        std::vector<std::string> out;
        for (const auto& r : dm.database().select({table}, std::string("SELECT ") + name + ", FOLDER FROM " + table))
            out.push_back(r[0].asString() + "=" + r[1].asString());
        std::sort(out.begin(), out.end());
        return out;
    }

};

// The main window with its folder commands installed as the program installs them, and a
// prompter that answers every question with `yes`.
struct FolderWindow {
    kvtest::ProcessState state;
    FolderCore& core;
    MainWindow w;
    MainWindowAdminView view{w};
    CommandHandlers commands;
    std::shared_ptr<kv::HeadlessPrompter> prompts;
    std::vector<std::string> logged;
    std::shared_ptr<FolderCommands> folders;

    explicit FolderWindow(FolderCore& c, bool yes = true) : core(c), w(c) {
        answer(yes);
        folders = installFolderCommands(
            commands, w, view, c.dm.database(), [this] { return kv::IniFile(core.folder.path() / "kvserver.ini"); },
            [this](const std::string& line) { logged.push_back(line); });
        w.show();
    }
    void answer(bool yes) {
        kv::HeadlessPrompter::Answers a;
        a.yesNo = yes;
        prompts = std::make_shared<kv::HeadlessPrompter>(a);
        state.prompter(prompts);
    }
    // The prompts so far, as texts.
    std::vector<std::string> said() const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records()) out.push_back(r.text);
        return out;
    }
    int node(const std::string& path) const { return w.navTree().FindFolderNode(path); }
    // The texts of the children of a node, in tree order.
    std::vector<std::string> children(const std::string& path) const {
        std::vector<std::string> out;
        const NavTree& t = w.navTree();
        for (int i = 0; i < t.size(); ++i)
            if (t.node(i).parent == node(path)) out.push_back(t.node(i).text);
        return out;
    }
    // Types a node's new text into its in-place editor, as the administrator does. A node
    // other than a new folder is selected first, since only the selected one is editable.
    void edit(const std::string& path, const std::string& text, bool select = true) {
        ASSERT_GE(node(path), 0) << path;
        if (select) {
            ASSERT_TRUE(w.selectPath(path));
        }
        // An editor still open on another node is left with Escape first.
        if (QLineEdit* open = openEditor()) QTest::keyClick(open, Qt::Key_Escape);
        settle();
        w.tree()->editItem(w.treeItem(node(path)), 0);
        QLineEdit* editor = openEditor();
        ASSERT_NE(editor, nullptr) << path << " is not editable";
        editor->setText(QString::fromStdString(text));
        QTest::keyClick(editor, Qt::Key_Return);
        settle();
    }
    QLineEdit* openEditor() const {
        for (auto* e : w.tree()->viewport()->findChildren<QLineEdit*>())
            if (e->isVisible()) return e;
        return nullptr;
    }
    static void settle() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void selectRows(GridKind k, const std::vector<std::string>& names, const char* column) {
        QTableView* v = w.grid(k);
        GridModel* m = w.model(k);
        v->clearSelection();
        for (int r = 0; r < m->rowCount(); ++r)
            if (std::count(names.begin(), names.end(), m->value(r, m->columnOf(column)).asString()))
                v->selectionModel()->select(m->index(r, 1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
};

TEST(FaxFolders, NewFoldersTakeTheFirstFreeNameAndRefusedNamesKeepTheOldOne) {
    FolderCore core;
    FolderWindow f(core);
    const std::string root = "Fax Folders\\Outgoing Faxes";
    ASSERT_TRUE(f.w.selectPath(root));
    f.commands[Command::NewFolder]();
    f.commands[Command::NewFolder]();
    EXPECT_EQ(f.children(root), (std::vector<std::string>{"New Folder", "New Folder(1)"}));
    // The first free number is taken again once its name is free.
    f.edit(root + "\\New Folder", "Customers", false);
    f.commands[Command::NewFolder]();
    EXPECT_EQ(f.children(root), (std::vector<std::string>{"Customers", "New Folder(1)", "New Folder"}));
    kvtest::screenshot(f.w, "folders_new_folders");

    struct Case {
        const char* name;
        const char* warning;  // empty: accepted
    } cases[] = {
        {"Customers", "Duplicate Folder Names are not allowed"},
        {"", "A folder needs a name"},
        {"Acme\\2024", "Folder names cannot contain \"\\\""},
        {"Trash", "\"Trash\" is the name of the trash and cannot be a folder's name here"},
        {"customers", ""},  // letter case makes another name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = f.said().size();
        f.edit(root + "\\New Folder(1)", c.name);
        const std::vector<std::string> said = f.said();
        if (*c.warning) {
            ASSERT_EQ(said.size(), before + 1);
            EXPECT_EQ(said.back(), c.warning);
            EXPECT_GE(f.node(root + "\\New Folder(1)"), 0);
            EXPECT_EQ(f.w.treeItem(f.node(root + "\\New Folder(1)"))->text(0), "New Folder(1)");
        } else {
            EXPECT_EQ(said.size(), before);
            EXPECT_GE(f.node(root + "\\" + c.name), 0);
        }
    }
    // Below a folder "Trash" is an ordinary name, and New Folder works on user folders too.
    ASSERT_TRUE(f.w.selectPath(root + "\\Customers"));
    f.commands[Command::NewFolder]();
    f.edit(root + "\\Customers\\New Folder", "Trash", false);
    EXPECT_GE(f.node(root + "\\Customers\\Trash"), 0);
    // Roots, the trash and other nodes get no folder.
    const int nodes = f.w.navTree().size();
    for (const char* p : {"Fax Folders\\Trash\\Outgoing", "Fax Folders\\Fax Jobs", "Message Log"}) {
        ASSERT_TRUE(f.w.selectPath(p));
        f.commands[Command::NewFolder]();
    }
    EXPECT_EQ(f.w.navTree().size(), nodes);
    // A root keeps its name even when asked directly.
    f.folders->Rename(f.node("Fax Folders\\Incoming Faxes"), "Renamed root");
    EXPECT_GE(f.node("Fax Folders\\Incoming Faxes"), 0);
    EXPECT_TRUE(f.logged.empty());
}

TEST(FaxFolders, RenameMovesTheSubtreeAndWildcardsAreOnlyLetters) {
    FolderCore core;
    for (const char* folder : {"Cust", "Cust\\Acme", "Cust\\Acme\\2024", "Customers", "Cust\\Acme2", "a%", "a%\\x",
                               "ab", "abc\\d", "a_", "ab_"})
        core.sent(folder, folder);
    // The received side has the same folder names; a sent rename leaves them.
    core.received("Cust", "Cust");
    core.received("Cust\\Acme", "Cust\\Acme");
    FolderWindow f(core);
    f.folders->SyncFolderTree();
    const std::string root = "Fax Folders\\Outgoing Faxes\\";

    // The kind comes from the node's side, not from the page shown.
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Incoming Faxes"));
    f.folders->Rename(f.node(root + "Cust\\Acme"), "Zenith");
    EXPECT_EQ(f.w.activePage(), RecvPage);
    f.edit(root + "a%", "pct");
    f.edit(root + "a_", "under");
    EXPECT_EQ(core.rows("kvssent", "FS_SENTTO"),
              sorted({"Cust=Cust", "Cust\\Acme2=Cust\\Acme2", "Cust\\Acme=Cust\\Zenith",
                                        "Cust\\Acme\\2024=Cust\\Zenith\\2024", "Customers=Customers", "a%=pct",
                                        "a%\\x=pct\\x", "a_=under", "ab=ab", "ab_=ab_", "abc\\d=abc\\d"}));
    EXPECT_EQ(core.rows("kvsrecv", "RF_RECVFROM"), (std::vector<std::string>{"Cust=Cust", "Cust\\Acme=Cust\\Acme"}));
    EXPECT_GE(f.node(root + "Cust\\Zenith\\2024"), 0);
    // The tree and the rows agree: nothing is missing.
    EXPECT_EQ(f.folders->CountMissingFolders(FolderKind::Sent), 0);

    // The view filters by the new name once the edit has ended.
    f.edit(root + "Cust\\Zenith", "Apex");
    EXPECT_EQ(f.w.selectedPath(), root + "Cust\\Apex");
    ASSERT_EQ(f.w.model(GridKind::Sent)->rowCount(), 1);
    EXPECT_EQ(f.w.model(GridKind::Sent)->text(0, f.w.model(GridKind::Sent)->columnOf("FS_SENTTO")), "Cust\\Acme");
    kvtest::screenshot(f.w, "folders_renamed_folder");
}

TEST(FaxFolders, RemovingAFolderMovesItsRowsAndOnlyItsRowsToTheTrash) {
    FolderCore core;
    for (const char* folder : {"Jan", "Jan\\Week1", "January", ""}) core.received(folder, folder);
    FolderWindow f(core, false);
    f.folders->SyncFolderTree();
    const std::string root = "Fax Folders\\Incoming Faxes\\";

    // A folder with sub-folders stays.
    ASSERT_TRUE(f.w.selectPath(root + "Jan"));
    f.commands[Command::RemoveFolder]();
    EXPECT_EQ(f.said().back(),
              "This folder has subfolders and cannot be removed\n\nFolders with subfolders cannot be removed until\nthe "
              "subfolders have been removed.");
    // No keeps everything.
    ASSERT_TRUE(f.w.selectPath(root + "Jan\\Week1"));
    f.commands[Command::RemoveFolder]();
    EXPECT_EQ(f.said().back(),
              "Delete folder \"Week1\" and all of its contents, Are You Sure ?\n\n1 records will be moved to trash");
    EXPECT_GE(f.node(root + "Jan\\Week1"), 0);

    f.answer(true);
    f.commands[Command::RemoveFolder]();
    EXPECT_EQ(f.said().back(), "1 records were moved to trash");
    EXPECT_LT(f.node(root + "Jan\\Week1"), 0);
    EXPECT_EQ(f.w.selectedPath(), root + "Jan");
    f.commands[Command::RemoveFolder]();
    EXPECT_EQ(f.said().back(), "1 records were moved to trash");
    EXPECT_EQ(core.rows("kvsrecv", "RF_RECVFROM"),
              sorted({"=", "January=January", "Jan=Trash\\Incoming", "Jan\\Week1=Trash\\Incoming"}));
    // An empty folder is asked about as such.
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Incoming Faxes"));
    f.commands[Command::NewFolder]();
    ASSERT_TRUE(f.w.selectPath(root + "New Folder"));
    f.commands[Command::RemoveFolder]();
    EXPECT_EQ(f.said().back(), "Delete folder \"New Folder\", Are You Sure ?");
    EXPECT_LT(f.node(root + "New Folder"), 0);
    kvtest::screenshot(f.w, "folders_removed");
}

TEST(FaxFolders, DropsFollowTheSideOfTheRowsAndTheTrashGoesBackToTheRoot) {
    FolderCore core;
    core.sent("root", "");
    core.sent("kept", "Orders");
    core.sent("binned 1", "Trash\\Outgoing");
    core.sent("binned 2", "Trash\\Outgoing");
    core.received("fax in", "Orders");
    FolderWindow f(core);
    f.folders->SyncFolderTree();
    const NavTree& t = f.w.navTree();

    struct Case {
        const char* node;
        GridKind source;
        bool accepted;
        const char* value;
    } cases[] = {
        {"Fax Folders\\Outgoing Faxes", GridKind::Received, false, ""},
        {"Fax Folders\\Outgoing Faxes\\Orders", GridKind::Received, false, ""},
        {"Fax Folders\\Trash\\Outgoing", GridKind::Received, false, ""},
        {"Fax Folders\\Trash", GridKind::Sent, false, ""},
        {"Fax Folders\\Fax Jobs", GridKind::Sent, false, ""},
        {"Fax Folders\\Incoming Faxes\\Orders", GridKind::Received, true, "Orders"},
        {"Fax Folders\\Trash\\Incoming", GridKind::Received, true, "Trash\\Incoming"},
        {"Fax Folders\\Outgoing Faxes", GridKind::Sent, true, ""},
        {"Fax Folders\\Outgoing Faxes\\Orders", GridKind::Sent, true, "Orders"},
        {"Fax Folders\\Trash\\Outgoing", GridKind::Sent, true, "Trash\\Outgoing"},
    };
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Fax Jobs"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        EXPECT_EQ(f.folders->DragOver(c.source, f.node(c.node)), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(FolderDropValue(t, f.node(c.node), c.source == GridKind::Sent ? FolderKind::Sent : FolderKind::Received),
                      c.value);
        }
    }
    // The node already shown is no target, but its trash always is.
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Outgoing Faxes\\Orders"));
    EXPECT_FALSE(f.folders->DragOver(GridKind::Sent, f.node("Fax Folders\\Outgoing Faxes\\Orders")));

    // Received rows dropped on the outgoing side stay where they are.
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Incoming Faxes\\Orders"));
    f.selectRows(GridKind::Received, {"fax in"}, "RF_RECVFROM");
    f.folders->Drop(GridKind::Received, f.node("Fax Folders\\Outgoing Faxes"));
    EXPECT_EQ(core.rows("kvsrecv", "RF_RECVFROM"), (std::vector<std::string>{"fax in=Orders"}));

    // From the sent trash onto the root: the rows leave the trash with an empty FOLDER.
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Trash\\Outgoing"));
    ASSERT_EQ(f.w.model(GridKind::Sent)->rowCount(), 2);
    f.selectRows(GridKind::Sent, {"binned 1", "binned 2"}, "FS_SENTTO");
    f.folders->Drop(GridKind::Sent, f.node("Fax Folders\\Outgoing Faxes"));
    EXPECT_EQ(core.rows("kvssent", "FS_SENTTO"),
              (std::vector<std::string>{"binned 1=", "binned 2=", "kept=Orders", "root="}));
    EXPECT_EQ(f.w.selectedPath(), "Fax Folders\\Trash\\Outgoing");
    EXPECT_EQ(f.w.model(GridKind::Sent)->rowCount(), 0);
    kvtest::screenshot(f.w, "folders_sent_trash_emptied_by_drop");
    // And a folder's rows into the trash by the same way.
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Outgoing Faxes\\Orders"));
    f.selectRows(GridKind::Sent, {"kept"}, "FS_SENTTO");
    f.folders->Drop(GridKind::Sent, f.node("Fax Folders\\Trash\\Outgoing"));
    EXPECT_EQ(core.rows("kvssent", "FS_SENTTO")[2], "kept=Trash\\Outgoing");
}

TEST(FaxFolders, EmptyingTheTrashDeletesExactlyTheTrashRows) {
    FolderCore core;
    for (const char* to : {"one", "two", "three"}) core.sent(to, "Trash\\Outgoing");
    core.sent("in a folder", "Trash");
    core.sent("at the root", "");
    core.received("received bin", "Trash\\Incoming");
    FolderWindow f(core, false);
    kv::ui::FolderRows rows(core.dm.database());
    EXPECT_EQ(rows.MoveToTrash(FolderKind::Sent, 5), 1);  // "at the root"
    EXPECT_EQ(rows.MoveToTrash(FolderKind::Sent, 99), 0);  // no such row
    EXPECT_EQ(rows.CountTrashRows(FolderKind::Sent), 4);

    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Trash\\Outgoing"));
    f.commands[Command::EmptyTrash]();  // answered No
    EXPECT_EQ(f.said().back(),
              "4 records will be PERMANENTLY deleted, Continue ?\n\nRecords that are permanently deleted cannot be "
              "recovered !");
    EXPECT_EQ(rows.CountTrashRows(FolderKind::Sent), 4);

    f.answer(true);
    bool pictured = false;
    f.folders->progressShown = [&](TFmprogress& p) {
        EXPECT_EQ(p.windowTitle(), "Emptying Trash...");
        kvtest::screenshot(p, "folders_emptying_trash");
        pictured = true;
    };
    f.commands[Command::EmptyTrash]();
    EXPECT_TRUE(pictured);
    EXPECT_EQ(f.said().back(), "4 records were permanently deleted");
    EXPECT_EQ(core.rows("kvssent", "FS_SENTTO"), (std::vector<std::string>{"in a folder=Trash"}));
    EXPECT_EQ(core.rows("kvsrecv", "RF_RECVFROM"), (std::vector<std::string>{"received bin=Trash\\Incoming"}));
    EXPECT_EQ(f.w.model(GridKind::Sent)->rowCount(), 0);
    kvtest::screenshot(f.w, "folders_sent_trash_empty");
}

// Right-clicks a node of the tree as the administrator does, which opens the tree's menu.
void rightClick(FolderWindow& f, const std::string& path) {
    QTreeWidget* tree = f.w.tree();
    QTreeWidgetItem* item = f.w.treeItem(f.node(path));
    ASSERT_TRUE(item) << path;
    const QPoint at = tree->visualItemRect(item).center();
    QTest::mousePress(tree->viewport(), Qt::RightButton, {}, at);
    QContextMenuEvent menu(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &menu);
    QTest::mouseRelease(tree->viewport(), Qt::RightButton, {}, at);
    FolderWindow::settle();
    for (QMenu* open : f.w.findChildren<QMenu*>())
        if (open->isVisible()) open->hide();
}

TEST(FaxFolders, EmptyTrashActsOnlyOnTheTrashNodePointedAtAndTheFooterFollows) {
    FolderCore core;
    core.received("binned 1", "Trash\\Incoming");
    core.received("binned 2", "Trash\\Incoming");
    core.received("kept", "");
    FolderWindow f(core);
    QAction* empty = f.w.findChild<QAction*>("Empty Trash");
    ASSERT_TRUE(empty);

    // Which nodes offer "Empty Trash" when pointed at: the two trash nodes alone, never the
    // "Trash" heading, whose selection passes on to one of them.
    const struct {
        const char* path;
        bool offered;
    } cases[] = {{"Fax Folders\\Trash", false},          {"Fax Folders\\Trash\\Incoming", true},
                 {"Fax Folders\\Trash", false},          {"Fax Folders\\Trash\\Outgoing", true},
                 {"Fax Folders\\Incoming Faxes", false}, {"Fax Folders", false}};
    for (const auto& c : cases) {
        rightClick(f, c.path);
        EXPECT_EQ(empty->isEnabled(), c.offered) << c.path;
    }
    EXPECT_EQ(core.rows("kvsrecv", "RF_RECVFROM"),
              (std::vector<std::string>{"binned 1=Trash\\Incoming", "binned 2=Trash\\Incoming", "kept="}));

    // Emptied from its own node, the trash is gone and the footer says so by the time the
    // count of deleted rows is shown.
    std::vector<std::string> footerAtMessage;
    kv::HeadlessPrompter::Answers yes;
    yes.yesNo = true;
    auto prompts = std::make_shared<kv::HeadlessPrompter>(yes, [&](kv::PromptKind, const std::string& text) {
        footerAtMessage.push_back(text + " | " + f.w.recordPanel(GridKind::Received)->text().toStdString());
    });
    f.state.prompter(prompts);
    rightClick(f, "Fax Folders\\Trash\\Incoming");
    ASSERT_EQ(f.w.selectedPath(), "Fax Folders\\Trash\\Incoming");
    EXPECT_EQ(f.w.recordPanel(GridKind::Received)->text(), "  2 Record(s)");
    ASSERT_TRUE(empty->isEnabled());
    f.folders->progressShown = [](TFmprogress& p) { kvtest::screenshot(p, "folders_recv_emptying_trash"); };
    f.commands[Command::EmptyTrash]();  // what the item runs in the program
    EXPECT_EQ(footerAtMessage, (std::vector<std::string>{
                                   "2 records will be PERMANENTLY deleted, Continue ?\n\nRecords that are permanently "
                                   "deleted cannot be recovered ! |   2 Record(s)",
                                   "2 records were permanently deleted |   0 Record(s)"}));
    EXPECT_EQ(core.rows("kvsrecv", "RF_RECVFROM"), (std::vector<std::string>{"kept="}));
    EXPECT_EQ(f.w.model(GridKind::Received)->rowCount(), 0);
    EXPECT_EQ(f.w.recordPanel(GridKind::Received)->text(), "  0 Record(s)");
    kvtest::screenshot(f.w, "folders_recv_trash_emptied");
}

TEST(FaxFolders, TheTreeSurvivesARestartAndTheIntegrityCheckRepairsIt) {
    FolderCore core;
    core.sent("deep", "Clients\\Acme\\2024");
    core.received("fax", "Inbox");
    core.received("binned", "Trash\\Incoming");
    const fs::path iniPath = core.folder.path() / "kvserver.ini";
    {
        FolderWindow f(core);
        f.view.BuildFolderTree();
        EXPECT_EQ(f.children("Fax Folders\\Outgoing Faxes\\Clients\\Acme"), (std::vector<std::string>{"2024"}));
        EXPECT_EQ(f.children("Fax Folders\\Incoming Faxes"), (std::vector<std::string>{"Inbox"}));
        ASSERT_TRUE(f.w.selectPath("Fax Folders\\Incoming Faxes"));
        f.commands[Command::NewFolder]();
        f.edit("Fax Folders\\Incoming Faxes\\New Folder", "Empty one", false);
        kvtest::screenshot(f.w, "folders_tree_built_from_rows");
        f.view.SaveFolderTree();
    }
    kv::IniFile ini(iniPath);
    EXPECT_EQ(ini.readString("Folders_Outgoing", "count"), "3");
    EXPECT_EQ(ini.readString("Folders_Outgoing", "Folder3"), "Clients\\Acme\\2024");
    EXPECT_EQ(ini.readString("Folders_Incoming", "Folder2"), "Empty one");

    // A saved list with a gap, and rows that name folders the tree does not have.
    ini.update([](kv::IniDocument& d) {
        d.eraseSection("Folders_Outgoing");
        d.set("Folders_Outgoing", "count", "3");
        d.set("Folders_Outgoing", "Folder1", "Clients");
        d.set("Folders_Outgoing", "Folder3", "Saved\\Only");
    });
    {
        FolderWindow f(core);
        f.view.BuildFolderTree();
        EXPECT_EQ(f.children("Fax Folders\\Incoming Faxes"), (std::vector<std::string>{"Inbox", "Empty one"}));
        EXPECT_EQ(f.children("Fax Folders\\Outgoing Faxes"), (std::vector<std::string>{"Clients", "Saved"}));
        EXPECT_GE(f.node("Fax Folders\\Outgoing Faxes\\Saved\\Only"), 0);
        EXPECT_EQ(f.children("Fax Folders\\Trash"), (std::vector<std::string>{"Outgoing", "Incoming"}));
        ASSERT_TRUE(f.w.selectPath("Fax Folders\\Trash\\Incoming"));
        kvtest::screenshot(f.w, "folders_tree_after_restart_trash");

        f.commands[Command::CheckFolderIntegrity]();
        EXPECT_EQ(f.said().back(), "Folder integrity check passed");
        // Rows another installation filed, below folders this tree has never had.
        core.sent("elsewhere", "Region\\North\\Q1");
        core.received("moved", "Inbox\\Old");
        EXPECT_EQ(f.folders->CountMissingFolders(FolderKind::Sent), 1);
        f.commands[Command::CheckFolderIntegrity]();
        EXPECT_EQ(f.said().back(),
                  "The Folders tree is out of sync with the database.\n\nDo you want to repair the Folder tree now ?");
        EXPECT_GE(f.node("Fax Folders\\Outgoing Faxes\\Region\\North\\Q1"), 0);
        EXPECT_EQ(f.children("Fax Folders\\Incoming Faxes\\Inbox"), (std::vector<std::string>{"Old"}));
        f.w.tree()->expandAll();
        ASSERT_TRUE(f.w.selectPath("Fax Folders\\Outgoing Faxes\\Region\\North\\Q1"));
        kvtest::screenshot(f.w, "folders_tree_repaired");
        EXPECT_TRUE(f.logged.empty());
    }
}

// "Archive Manager" on the main window: rows restored into a folder the tree lacks bring
// their folder at once, on the side they were restored to only.
TEST(FaxFolders, RowsRestoredFromAnArchiveBringTheirFolderAtOnce) {
    FolderCore core;
    kvtest::TempDir home{"kvfoldersarch"};
    FolderWindow f(core);  // its process state is cleared when it is made and when it goes
    f.state.home(home.path());
    kv::DataPath = core.folder.path().string();
    std::string message;
    const std::string archive = kv::GetArchivePath(kv::kDefaultArchive);
    ASSERT_TRUE(kv::CreateArchiveTables(archive, "S", message)) << message;
    ASSERT_TRUE(kv::CreateArchiveTables(archive, "R", message)) << message;
    kv::AddArchive(kv::kDefaultArchive, archive);
    kv::Settings().LastArchive = kv::kDefaultArchive;
    kv::db::Database(archive).execute(
        {"sentarchive"}, "INSERT INTO sentarchive (FS_SENTTO, FOLDER) VALUES ('Old customer', 'Customers\\North')");
    core.received("kept", "Suppliers");  // a received folder the tree lacks; nothing restored there
    f.view.BuildFolderTree();
    ASSERT_GE(f.node("Fax Folders\\Incoming Faxes\\Suppliers"), 0);
    ASSERT_TRUE(f.w.selectPath("Fax Folders\\Incoming Faxes\\Suppliers"));
    kv::db::Database(core.folder.path()).execute({"kvsrecv"}, "UPDATE kvsrecv SET FOLDER = 'Suppliers\\2026'");
    const std::string selected = f.w.selectedPath();
    const std::string north = FolderNodePath("Customers\\North", FolderKind::Sent);
    ASSERT_LT(f.node(north), 0);

    RunArchiveManager(f.w, core.folder.path(), 0, [](ArchiveManagerDialog& d) {
        QTreeWidgetItem* node = d.navigation()->findItems("North", Qt::MatchExactly | Qt::MatchRecursive).value(0);
        ASSERT_NE(node, nullptr);
        d.navigation()->setCurrentItem(node);
        d.sentGrid()->selectAll();
        d.progressShown = [](TFmprogress& p) { kvtest::screenshot(p, "folders_archive_restore_progress"); };
        d.restoreButton()->click();
        kvtest::screenshot(d, "folders_archive_manager_restored");
    });
    EXPECT_GE(f.node(north), 0);
    EXPECT_LT(f.node("Fax Folders\\Incoming Faxes\\Suppliers\\2026"), 0);  // no received row came back
    EXPECT_EQ(f.w.selectedPath(), selected);
    EXPECT_EQ(core.rows("kvssent", "FS_SENTTO"), std::vector<std::string>{"Old customer=Customers\\North"});
    kvtest::screenshot(f.w, "folders_after_archive_restore");
}

}  // namespace

