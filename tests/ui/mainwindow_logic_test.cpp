// The main window's decisions without widgets: tree paths and what a node selects, the
// grid columns and texts, the popup enabling, the lock and the modem usage chart.
#include <gtest/gtest.h>

#include "storage/db.h"
#include "ui/commands.h"
#include "ui/gridcolumns.h"
#include "ui/gridmodel.h"
#include "ui/navtree.h"
#include "ui/statusviews.h"
#include "support/tempdir.h"

#include <fstream>

#include <set>

namespace {

using namespace kv::ui;

// Works on the tree a new NavTree already holds, so the built-in paths exist before anything is
// added. Paths join the node captions with backslashes, and a node is handled by its integer
// index, with -1 standing for no node.
TEST(NavTree, PathsAncestorsAndFolderValues) {
    NavTree t;
    int out = t.FindFolderNode("Fax Folders\\Outgoing Faxes");
    ASSERT_GE(out, 0);
    // The index that add returns serves at once as the parent of the next node, which puts "2024"
    // two levels below the outgoing folder.
    int clients = t.add(out, "Clients");
    int y2024 = t.add(clients, "2024");
    EXPECT_EQ(t.GetNodePath(y2024), "Fax Folders\\Outgoing Faxes\\Clients\\2024");
    // The value of a failed lookup can be passed straight on: a path asked for -1 is empty rather
    // than an error.
    EXPECT_EQ(t.GetNodePath(-1), "");
    EXPECT_EQ(t.GetNodePath(t.FindFolderNode("Message Log")), "Message Log");
    // Nodes after the new ones keep their parents.
    EXPECT_EQ(t.GetNodePath(t.FindFolderNode("Fax Folders\\Trash\\Incoming")), "Fax Folders\\Trash\\Incoming");
    // Levels count from 0 at the top: "Fax Folders" is 0, "Outgoing Faxes" 1, "Clients" 2 and
    // "2024" 3. A node is its own ancestor at its own level, and a level deeper than the node
    // gives -1.
    EXPECT_EQ(t.AncestorAtLevel(y2024, 1), out);
    EXPECT_EQ(t.AncestorAtLevel(y2024, 3), y2024);
    EXPECT_EQ(t.AncestorAtLevel(out, 2), -1);
    EXPECT_EQ(t.FindFolderNode("fax folders\\outgoing faxes"), -1);  // exact, case included

    // Below the outgoing and incoming nodes the stored folder is the rest of the path, so "Fax
    // Folders\Incoming Faxes\Jan" gives "Jan". Trash paths keep "Trash\" in front, which separates
    // them from user folders. The outgoing node itself gives its own caption, not an empty folder;
    // SelectNode is what turns that node into the empty folder.
    struct Case {
        const char* path;
        const char* folder;
    } cases[] = {
        {"Fax Folders\\Outgoing Faxes\\Clients\\2024", "Clients\\2024"},
        {"Fax Folders\\Incoming Faxes\\Jan", "Jan"},
        {"Fax Folders\\Trash\\Incoming", "Trash\\Incoming"},
        {"Fax Folders\\Trash\\Outgoing", "Trash\\Outgoing"},
        {"Fax Folders\\Outgoing Faxes", "Outgoing Faxes"},
        {"Modems\\Modem Usage", "Modems\\Modem Usage"},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderOfNodePath(c.path), c.folder) << c.path;
}

// Checks the whole result of SelectNode for each kind of node. A heading without a page of its own
// lands on one of its children, for example "Modems" on "Modems\Modem Status", and the remaining
// fields then describe the child and not the heading.
TEST(NavTree, SelectingANodeChoosesPageTableFolderAndFolderCommands) {
    NavTree t;
    int in = t.FindFolderNode("Fax Folders\\Incoming Faxes");
    // The inner add runs first and returns the index of "Customers", under which "Acme" is placed.
    t.add(t.add(in, "Customers"), "Acme");
    struct Case {
        const char* path;
        const char* lands;
        int page;
        GridTable table;
        const char* folder;
        // The rows fill these flags by position, so their order here matters. A user folder such
        // as "Customers\Acme" can be removed, the built-in incoming folder cannot, and the trash
        // folders allow only emptying and no text editing.
        bool trash, newFolder, removeFolder, emptyTrash, editable;
        PageAction action;
    } cases[] = {
        {"Fax Folders", "Fax Folders\\Fax Jobs", JobsPage, GridTable::None, "", false, false, false, false, false, PageAction::RefreshJobs},
        {"Fax Folders\\Fax Jobs", "Fax Folders\\Fax Jobs", JobsPage, GridTable::None, "", false, false, false, false, false, PageAction::RefreshJobs},
        {"Fax Folders\\Outgoing Faxes", "Fax Folders\\Outgoing Faxes", SentPage, GridTable::Sent, "", false, true, false, false, true, PageAction::None},
        {"Fax Folders\\Incoming Faxes", "Fax Folders\\Incoming Faxes", RecvPage, GridTable::Received, "", false, true, false, false, true, PageAction::None},
        {"Fax Folders\\Incoming Faxes\\Customers\\Acme", "Fax Folders\\Incoming Faxes\\Customers\\Acme", RecvPage, GridTable::Received, "Customers\\Acme", false, true, true, false, true, PageAction::None},
        {"Fax Folders\\Filter Rejects", "Fax Folders\\Filter Rejects", RejectPage, GridTable::None, "", false, false, false, false, false, PageAction::OpenRejects},
        {"Fax Folders\\Trash", "Fax Folders\\Trash\\Outgoing", SentPage, GridTable::Sent, "Trash\\Outgoing", true, false, false, true, false, PageAction::None},
        {"Fax Folders\\Trash\\Incoming", "Fax Folders\\Trash\\Incoming", RecvPage, GridTable::Received, "Trash\\Incoming", true, false, false, true, false, PageAction::None},
        {"Network Clients", "Network Clients\\Client Status", ClientStatusPage, GridTable::None, "", false, false, false, false, false, PageAction::RefreshClientStatus},
        {"Network Clients\\Client Statistics", "Network Clients\\Client Statistics", StatsPage, GridTable::None, "", false, false, false, false, false, PageAction::UpdateStats},
        {"Modems", "Modems\\Modem Status", PortStatusPage, GridTable::None, "", false, false, false, false, false, PageAction::RefreshModemStatus},
        {"Modems\\Modem Usage", "Modems\\Modem Usage", ModemUsagePage, GridTable::None, "", false, false, false, false, false, PageAction::None},
        {"Threads", "Threads\\Thread Status", ThreadStatusPage, GridTable::None, "", false, false, false, false, false, PageAction::RefreshThreadStatus},
        {"Threads\\Thread Messages", "Threads\\Thread Messages", ThreadMessagesPage, GridTable::None, "", false, false, false, false, false, PageAction::None},
        {"Message Log", "Message Log", MessageLogPage, GridTable::None, "", false, false, false, false, false, PageAction::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The node is looked up by its path for every row, and s.path then tells where the
        // selection really landed, which differs from the path asked for on the heading rows.
        NodeSelection s = SelectNode(t, t.FindFolderNode(c.path));
        EXPECT_EQ(s.path, c.lands);
        EXPECT_EQ(s.page, c.page);
        EXPECT_EQ(s.table, c.table);
        EXPECT_EQ(s.folder, c.folder);
        EXPECT_EQ(s.trash, c.trash);
        EXPECT_EQ(s.newFolder, c.newFolder);
        EXPECT_EQ(s.removeFolder, c.removeFolder);
        EXPECT_EQ(s.emptyTrash, c.emptyTrash);
        EXPECT_EQ(s.textEditable, c.editable);
        EXPECT_EQ(s.action, c.action);
    }
}

TEST(GridColumns, TextsOfCountsDurationsAndCells) {
    struct CountCase {
        int64_t n;
        const char* text;
    } counts[] = {{0, "  0 Record(s)"}, {999, "  999 Record(s)"}, {1000, "  1,000 Record(s)"},
                  {1234567, "  1,234,567 Record(s)"}};
    for (const auto& c : counts) EXPECT_EQ(RecordCountText(c.n), c.text);
    // The thousands are separated for the sent grid only: 1234567 reads "1,234,567" there and
    // "1234567" in the received grid, and 1000 jobs read "1000".
    struct GroupCase {
        GridKind grid;
        int64_t n;
        const char* text;
    } groups[] = {{GridKind::Sent, 1234567, "(1,234,567 Items)"}, {GridKind::Sent, 7, "(7 Items)"},
                  {GridKind::Received, 1234567, "(1234567 Items)"}, {GridKind::Jobs, 1000, "(1000 Items)"}};
    for (const auto& c : groups) EXPECT_EQ(GroupCountText(c.grid, c.n), c.text);
    EXPECT_FALSE(HasGroupPanel(GridKind::Rejects));

    // A time is padded to two digits per part, so "1:02:03" becomes "01:02:03". Text that is no
    // time is shown as it stands, and a null value gives an empty cell.
    struct DurCase {
        kv::db::Value v;
        const char* text;
    } durations[] = {{"00:01:05", "00:01:05"}, {"1:02:03", "01:02:03"}, {"not a time", "not a time"}, {kv::db::Value(), ""}};
    for (const auto& c : durations) EXPECT_EQ(DurationCellText(c.v), c.text);

    // The cell kind alone decides the text here, so the column's other fields are filler. A null
    // in a check column reads "False", the same as an unset flag.
    const GridColumn check{"X", "X", 0, CellKind::Check, false, false};
    EXPECT_EQ(CellText(check, kv::db::Value(1)), "True");
    EXPECT_EQ(CellText(check, kv::db::Value()), "False");
    const GridColumn date{"X", "X", 0, CellKind::Date, false, false};
    EXPECT_EQ(CellText(date, kv::db::Value("2024-03-05")), "03/05/2024");

    // The hint shows only for text wider than the cell less 5 pixels.
    EXPECT_FALSE(CellNeedsHint(95, 100));
    // With a cell of 100 the limit is 95: text of 95 still fits and 96 is the first width that
    // needs the hint.
    EXPECT_TRUE(CellNeedsHint(96, 100));
}

TEST(GridColumns, OnlyNotesOnAJobAreEditedInPlaceAndReceivedIsReadOnly) {
    // Collects over all four grids, so an editable column added to any of them changes the set and
    // has to be entered here on purpose.
    std::set<std::string> editable;
    for (GridKind k : {GridKind::Jobs, GridKind::Sent, GridKind::Received, GridKind::Rejects})
        for (const auto& c : GridSpecOf(k).columns)
            if (c.editable) editable.insert(c.field);
    EXPECT_EQ(editable, (std::set<std::string>{"JOB_COMPANY", "JOB_BILLCODE", "JOB_MEMO"}));

    // A vector, unlike the set above, also holds the columns to their order in the grid's
    // specification.
    std::vector<std::string> hidden;
    for (const auto& c : GridSpecOf(GridKind::Jobs).columns)
        if (c.hidden) hidden.push_back(c.field);
    EXPECT_EQ(hidden, (std::vector<std::string>{"JOB_TEMPLATENAME", "JOB_COVERACTION", "JOB_COVERMESSAGE", "JOB_COVERTITLE"}));
    EXPECT_EQ(GridLayoutFile("/data", GridKind::Sent), std::filesystem::path("/data/dxSendGrid.ini"));
}

std::set<std::string> enabledOf(const PopupContext& c) {
    std::set<std::string> out;
    for (const auto& i : GridPopupItems(c))
        if (i.enabled) out.insert(i.name);
    return out;
}

TEST(GridPopup, EnablingFollowsGridSelectionRowsAndScanning) {
    // These two items stay enabled even on an empty grid, so they are merged into the expected set
    // of each row instead of being repeated.
    const std::set<std::string> always = {"GridLayoutOptions1", "ConvertAPFFiletoTifFile1"};
    auto with = [&](std::set<std::string> s) {
        s.insert(always.begin(), always.end());
        return s;
    };
    // Each row gives the grid's state and the full set of enabled items, so an item enabled by
    // mistake fails as well as one left out. Scanning takes the deleting, holding and resetting
    // items from the jobs grid and the deleting item from the received grid. In the last row no
    // job is shown but the table holds two, which is enough for deleting the processed ones.
    struct Case {
        const char* name;
        PopupContext ctx;
        std::set<std::string> enabled;
    } cases[] = {
        {"empty sent grid", {GridKind::Sent, false, 0, 0, 0, false, false}, with({})},
        {"sent rows, nothing selected", {GridKind::Sent, true, 0, 5, 0, false, false}, with({"SelectAll1", "ExportFile1"})},
        {"sent rows selected",
         {GridKind::Sent, true, 2, 5, 0, false, true},
         with({"SelectAll1", "DeselectAll1", "ExportFile1", "PrintPreview1", "BatchPrintSelected1", "PrintFaxReceipt1",
               "DeleteSelecteditems1", "SaveSelectedImagesasFiles1", "SaveSelectedImagesasAPFFiles1", "ViewTransmissionLog1"})},
        {"received selected, no e-mail forwarding",
         {GridKind::Received, true, 1, 3, 0, false, false},
         with({"SelectAll1", "DeselectAll1", "ForwardSelectedItemstoEmailselectrecipients1", "ExportFile1", "PrintPreview1",
               "BatchPrintSelected1", "PrintFaxReceipt1", "DeleteSelecteditems1", "AddtoFilter1", "SaveSelectedImagesasFiles1",
               "SaveSelectedImagesasAPFFiles1", "ViewTransmissionLog1"})},
        {"received selected, e-mail forwarding",
         {GridKind::Received, true, 1, 3, 0, true, true},
         with({"SelectAll1", "DeselectAll1", "ForwardSelectedItemstoEmail1", "ForwardSelectedItemstoEmailselectrecipients1",
               "ExportFile1", "PrintPreview1", "BatchPrintSelected1", "PrintFaxReceipt1", "AddtoFilter1",
               "SaveSelectedImagesasFiles1", "SaveSelectedImagesasAPFFiles1", "ViewTransmissionLog1"})},
        {"jobs selected, idle",
         {GridKind::Jobs, true, 1, 4, 4, false, false},
         with({"ChangeFaxJobParameters1", "SelectAll1", "DeselectAll1", "ToggleHoldStatus1", "ResetInProcessFlags1",
               "ResetDoneProcessedFlag1", "ExportFile1", "PrintPreview1", "BatchPrintSelected1", "DeleteSelecteditems1",
               "DeleteallProcessedItems1"})},
        {"jobs selected while scanning",
         {GridKind::Jobs, true, 1, 4, 4, true, false},
         with({"SelectAll1", "DeselectAll1", "ExportFile1", "PrintPreview1", "BatchPrintSelected1"})},
        {"jobs grid filtered empty, table has rows",
         {GridKind::Jobs, false, 0, 0, 2, false, false},
         with({"DeleteallProcessedItems1"})},
    };
    for (const auto& c : cases) EXPECT_EQ(enabledOf(c.ctx), c.enabled) << c.name;

    // Only the caption is wanted, so the context is an empty grid: the item is listed even while
    // it is disabled. The same item name reads as a deletion for jobs and as a move to the trash
    // for received faxes.
    auto caption = [](GridKind k) {
        for (const auto& i : GridPopupItems({k, false, 0, 0, 0, false, false}))
            if (i.name == "DeleteSelecteditems1") return i.caption;
        return std::string();
    };
    EXPECT_EQ(caption(GridKind::Jobs), "Delete Selected Items");
    EXPECT_EQ(caption(GridKind::Received), "Move Selected Items to Trash");
    // The rejects grid gets no items at all, even with a row selected.
    EXPECT_TRUE(GridPopupItems({GridKind::Rejects, true, 1, 1, 0, false, false}).empty());
}

// A command's name is what the log and the lock know it by: two commands sharing one would
// be logged as each other and locked or left open together.
TEST(Commands, EachHasANameOfItsOwn) {
    std::set<std::string> names;
    // Casting the counter to Command relies on the enumerators running from 0 to kCommandCount - 1
    // without gaps.
    for (size_t i = 0; i < kCommandCount; ++i) {
        const std::string name = CommandName(Command(i));
        EXPECT_FALSE(name.empty()) << i;
        // The second part of insert's result is false when the name is already in the set, which
        // is how a duplicate shows.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    // The lock leaves exactly its own command and the tray's "Show Window" open.
    AppLock lock;
    // Locks directly, without the question that toggle asks.
    lock.setEnabled(false);
    std::set<std::string> open;
    for (size_t i = 0; i < kCommandCount; ++i)
        if (lock.permits(CommandName(Command(i)))) open.insert(CommandName(Command(i)));
    EXPECT_EQ(open, (std::set<std::string>{"btnLockApp", "ShowWindow1"}));
}

TEST(AppLock, PasswordOkLockToggleAndWhatStaysUsable) {
    auto isPassword = [](const std::string& s) { return s == "Sesame"; };
    // The typed text must match exactly: a different case, a shorter text and a trailing blank are
    // all refused.
    struct Case {
        const char* typed;
        bool ok;
    } typed[] = {{"", false}, {"sesame", false}, {"Sesam", false}, {"Sesame ", false}, {"Sesame", true}};
    for (const auto& c : typed) EXPECT_EQ(AppLock::passwordOk(c.typed, isPassword), c.ok) << c.typed;
    // An empty administrator password matches nothing, so nothing enables OK.
    auto none = [](const std::string&) { return false; };
    EXPECT_FALSE(AppLock::passwordOk("", none));
    EXPECT_FALSE(AppLock::passwordOk("x", none));

    AppLock lock;
    EXPECT_EQ(lock.windowCaption(), "Korvel Fax Network Server");
    // The callback stands for the password box. When it returns false, toggle returns false and
    // the state stays as it was; the same call locks and, further down, unlocks.
    EXPECT_FALSE(lock.toggle([] { return false; }));  // Cancel
    EXPECT_FALSE(lock.locked());
    EXPECT_TRUE(lock.toggle([] { return true; }));
    EXPECT_TRUE(lock.locked());
    EXPECT_EQ(lock.windowCaption(), "Korvel Fax Network Server [LOCKED]");
    EXPECT_EQ(lock.lockCommandCaption(), "&UnLock Application");
    // While locked, the caption and the picture of the command show what it will do next, which is
    // to open the lock.
    EXPECT_EQ(lock.lockCommandImage(), ImageLockOpen);
    for (const char* c : {"Exit1", "btnOptions", "btnForwardingOptions", "PurgeFaxes1", "ReinitializeAllModems1",
                          "btnPauseResume", "QuitKorvelFaxNetworkServer1", "dxMonitorColumnToggleclick", "HTMLHelp1"})
        EXPECT_FALSE(lock.permits(c)) << c;
    // "SettingsMenu" is not the name of a Command, so it does not appear in the set that the
    // Commands test expects, yet the lock has to let it through too.
    for (const char* c : {"btnLockApp", "ShowWindow1", "SettingsMenu"}) EXPECT_TRUE(lock.permits(c)) << c;
    EXPECT_TRUE(lock.toggle([] { return true; }));
    EXPECT_FALSE(lock.locked());
    EXPECT_TRUE(lock.permits("Exit1"));
}

TEST(ModemUsage, SlicesPerModemRowWithTheirColoursAndViews) {
    // The counters are indexed by modem number from 1, while the slices count from 0, so modem 2
    // is slices[1]. The received counter of modem 2 is left unset on purpose.
    kv::PerModem<int64_t> sent, recv;
    sent[1] = 100, sent[2] = 200, sent[3] = 300;
    recv[1] = 5, recv[3] = 7;
    UsageChart s = ModemUsage("S", sent, recv, 3);
    EXPECT_EQ(s.titles, (std::vector<std::string>{"Modem Traffic Distribution", "  Outgoing Transmissions", "        Bytes Sent"}));
    ASSERT_EQ(s.slices.size(), 3u);
    const kv::RgbColor yellow{255, 255, 0}, navy{0, 0, 128}, lime{0, 255, 0};
    EXPECT_EQ(s.slices[0].label, "Modem # 1");
    EXPECT_EQ(s.slices[2].label, "Modem # 3");
    EXPECT_EQ(s.slices[0].color, yellow);
    EXPECT_EQ(s.slices[1].color, navy);
    EXPECT_EQ(s.slices[2].color, lime);
    EXPECT_EQ(s.slices[1].value, 200);
    UsageChart r = ModemUsage("R", sent, recv, 3);
    EXPECT_EQ(r.titles[2], "     Bytes Received");
    EXPECT_EQ(r.slices[2].value, 7);
    UsageChart t = ModemUsage("T", sent, recv, 3);
    EXPECT_EQ(t.titles[1], "  Combined Transmissions");
    // The combined view adds both directions: 100 sent and 5 received by modem 1 make 105.
    EXPECT_EQ(t.slices[0].value, 105);

    UsageChart many = ModemUsage("S", sent, recv, 40);
    // Forty modems are cut to 32 slices. The colours repeat after ten, so slice 10 looks like
    // slice 0 while slice 11 does not.
    ASSERT_EQ(many.slices.size(), 32u);
    EXPECT_EQ(many.slices[10].color, many.slices[0].color);  // modems 1 and 11
    EXPECT_NE(many.slices[11].color, many.slices[0].color);
    // Without modems there is nothing to slice, but the three title lines are still given.
    UsageChart empty = ModemUsage("S", sent, recv, 0);
    EXPECT_TRUE(empty.slices.empty());
    EXPECT_EQ(empty.titles.size(), 3u);
}

TEST(LockFile, CreatedEmptyReplacingAnOldOneAndRemovedWhenThere) {
    kvtest::TempDir dir{"kvlock"};
    const auto file = dir.path() / "KVLock.lck";
    EXPECT_EQ(LockFilePath(dir.path()), file);
    // The temporary stream closes at the end of the statement, so the old text is in the file
    // before CreateLockFile has to replace it with an empty one.
    std::ofstream(file) << "left over";
    CreateLockFile(dir.path());
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    DeleteLockFile(dir.path());
    EXPECT_FALSE(std::filesystem::exists(file));
    DeleteLockFile(dir.path());  // nothing there: nothing done
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
