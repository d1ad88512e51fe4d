// The main window under the offscreen platform on a real data folder with jobs, sent and
// received faxes in folders and the trash, rejects, modems and clients; the core is a fake
// that records what the window asks of it.
#include <gtest/gtest.h>

#include "coreview_fixture.h"
#include "ui_support.h"
#include "ui/adminviewadapter.h"
#include "ui/bandedgrid.h"
#include "ui/gridmodel.h"
#include "ui/gridview.h"
#include "ui/linklabel.h"
#include "ui/logviews.h"
#include "ui/mainwindow.h"
#include "ui/modemviews.h"

#include "server/core/logs.h"
#include "server/modems/modemstatus.h"
#include "platform/prompter.h"
#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/dbtable.h"
#include "storage/upgrade.h"
#include "support/processstate.h"
#include "support/stripedapf.h"

#include <QApplication>
#include <QCheckBox>
#include <QTableWidget>
#include <QHeaderView>
#include <QLabel>
#include <QMimeData>
#include <QToolButton>
#include <QMenu>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QToolBar>
#include <QStatusBar>
#include <QTreeWidget>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QPieSeries>
#include <QtCharts/QPieSlice>

#include <algorithm>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace kv::ui;
using kv::db::Value;

// Holds the data a MainWindow shows and records what the window asks for. Direct requests go to
// calls as text with their arguments, while everything sent through run goes to commands. The
// window keeps using the core it was built with, so a test declares the core first and lets it be
// destroyed last. The public fields can be changed in the middle of a test to play a core whose
// state has moved.
class FakeCore : public kvtest::CoreViewFixture {
public:
    std::vector<std::string> calls;
    std::vector<Command> commands;  // what the window asked the core to run
    // Keyed by the setting's name, such as "JobGridAutoRow". An absent key reads as off.
    std::map<std::string, bool> autoRows;
    UsageCounters sent{}, received{};
    std::string password = "Sesame";
    bool scanning = false;
    bool isPaused = false;
    int32_t style = 3;  // "Bar Style" as stored

    // The rows go in before the tables open.
    FakeCore() : CoreViewFixture(fill) {
        // Indexed by modem number from 1. The values differ per modem and direction, so a chart
        // that mixes them up shows a wrong number: modem 2 has 3000 sent, 800 received and 3800
        // together.
        sent[1] = 1000, sent[2] = 3000, sent[3] = 500;
        received[2] = 800;
        // The rows belong to the rebuild just begun, so its generation number goes along with each
        // of them.
        int gen = modems.beginRebuild();
        modems.addRow(gen, {"1", "Modem 1", "Send and Receive", "Idle", "Waiting for calls", "True", "False", "Off"});
        modems.addRow(gen, {"2", "Modem 2", "Send Only", "Idle", "N/A", "", "False", "Off"});
        modems.addRow(gen, {"3", "Modem 3", "Receive Only", "N/A", "Waiting for calls", "True", "False", "On"});
        log.LogMessage("Server started");
        threadMsgs.AddThreadMessage("Mailer Thread", "Mailer Thread Started");
        threads.set({kv::server::ThreadStatus::row("Mailer Thread", true, 4242, false),
                     kv::server::ThreadStatus::row("Printer Thead", true, 4243, true)});
    }

    // Static because it is handed to the base class's constructor, which runs before the members
    // of FakeCore exist. It may therefore use nothing but the data module it is given.
    static void fill(kv::db::Tdm& dm) {
        auto& db = dm.database();
        // Jobs 0 and 2 come from "ws-bob", jobs 1 and 3 from "WS-ALICE", and only job 3 is
        // processed. The sorting, grouping and priority tests all build on this split.
        for (int i = 0; i < 4; ++i)
            db.execute({"jobs"},
                       "INSERT INTO jobs (JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_DATESUBMITTED, JOB_TIMESUBMITTED, "
                       "JOB_SENDTO, JOB_FAXPHONE, JOB_PAGESINFAX, JOB_PROCESSED, JOB_MEMO, JOB_COMPANY) VALUES (?, ?, "
                       "'2026-12-16', '09:15:00', ?, ?, ?, ?, ?, 'Acme Ltd')",
                       {"alice", i % 2 ? "WS-ALICE" : "ws-bob", "Recipient " + std::to_string(i),
                        "555-010" + std::to_string(i), i + 1, i == 3, "memo " + std::to_string(i)});
        // The client names are in the opposite case to those of the jobs, so a priority is found
        // only if the comparison ignores case.
        db.execute({"clients"}, "INSERT INTO clients (CLIENT_NAME, CLIENT_PRIORITY) VALUES ('ws-alice', 3), ('WS-BOB', 7)");
        // An outgoing fax counts as unfiled with an empty folder as well as with a null one, hence
        // two root rows. "Customers\Acme" and "customers" are there to be left out when the filter
        // is "Customers".
        struct Fax {
            Value folder;
            const char* to;
        } sentRows[] = {{"", "Root one"},
                        {Value(), "Root two (null folder)"},
                        {"Customers", "In Customers"},
                        {"Customers\\Acme", "In Acme"},
                        {"customers", "Lower-case customers"},
                        {"Trash\\Outgoing", "Trashed"}};
        for (const auto& f : sentRows)
            db.execute({"kvssent"},
                       "INSERT INTO kvssent (FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_FAXNUMBER, FS_RESULT, FS_PAGESINFAX, "
                       "FS_DURATION, FS_MODEMSENDER, FOLDER) VALUES ('2026-12-15', '10:00:00', ?, '555-0199', 'OK', 2, "
                       "'00:01:35', 1, ?)",
                       {f.to, f.folder});
        // Five rows in all, of which two are unfiled. A count of 5 therefore means that no filter
        // is set and 2 that the root folder is shown.
        Fax recvRows[] = {{"", "+1 555 0100"}, {"", "+1 555 0101"}, {"Jan", "+1 555 0102"},
                          {"January", "+1 555 0103"}, {"Trash\\Incoming", "+1 555 0104"}};
        for (const auto& f : recvRows)
            db.execute({"kvsrecv"},
                       "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_PAGESINFAX, RF_RESULT, RF_DURATION, "
                       "RF_STATUS, RF_MODEMRECEIVER, RF_READBY, FOLDER) VALUES ('2026-12-14', '08:30:00', ?, 1, 'ok', "
                       "'00:00:48', 'V', 2, 'WS-ALICE 12/14/2026 08:40', ?)",
                       {f.to, f.folder});
        db.execute({"rejects"}, "INSERT INTO rejects (RJ_DATE, RJ_TIME, RJ_CSID) VALUES ('2026-12-13', '07:00:00', 'JUNK FAX')");
        // The usage chart takes its number of modems from this table, so these three rows give it
        // three slices.
        for (int m = 1; m <= 3; ++m)
            db.execute({"kvmodems"}, "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME) VALUES (?, ?)", {m, "Modem " + std::to_string(m)});
    }

    void refreshModemStatus() override { calls.push_back("refreshModemStatus"); }
    void refreshThreadStatus() override { calls.push_back("refreshThreadStatus"); }
    // Changes the state as well as recording the call, because the window reads paused() back to
    // set its button.
    void setPaused(bool p) override {
        isPaused = p;
        calls.push_back(std::string("setPaused ") + (p ? "1" : "0"));
    }
    bool paused() const override { return isPaused; }
    void reinitializeAllModems() override { calls.push_back("reinitializeAllModems"); }
    std::string pauseButtonHint() const override {
        return std::string("<img src=\"hintimage.bmp\"> Server Activity.<br>Status: ") + (isPaused ? "Paused" : "Active");
    }
    void setMonitoring(int modem, bool on) override {
        calls.push_back("setMonitoring " + std::to_string(modem) + (on ? " 1" : " 0"));
    }
    void saveMessageLog() override { calls.push_back("saveMessageLog"); }
    void clearMessageLog() override { calls.push_back("clearMessageLog"); }
    void saveThreadMessages() override { calls.push_back("saveThreadMessages"); }
    bool scanningJobs() const override { return scanning; }
    bool emailForwardingEnabled() const override { return false; }
    // An empty stored password matches nothing, not even empty input; the lock test needs this to
    // show that such a window cannot be locked.
    bool isAdministratorPassword(const std::string& typed) const override { return !password.empty() && typed == password; }
    UsageCounters sentBytesByModem() const override { return sent; }
    UsageCounters receivedBytesByModem() const override { return received; }
    // The count is asked first because at would throw for a key that was never set, and operator[]
    // cannot be used in a const method.
    bool gridAutoRow(const std::string& key) const override { return autoRows.count(key) && autoRows.at(key); }
    int32_t barStyle() const override { return style; }
    void setGridAutoRow(const std::string& key, bool on) override { autoRows[key] = on; }
    int modemCount() override { return int(kv::ui::TableRecordCount(dm.ModemTable.get())); }
    // Only records the command. What a real core would change has to be set by the test itself, as
    // the pause tests do with isPaused.
    void run(Command c) override { commands.push_back(c); }

    // The whole text has to match, arguments included, as in "setMonitoring 2 0".
    bool called(const std::string& c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
    bool ran(Command c) const { return std::find(commands.begin(), commands.end(), c) != commands.end(); }
};

// The values of one field over the rows the grid shows at the moment, so after its filter. They
// are sorted to make the comparison independent of the grid's own order. A null comes out as an
// empty string.
std::vector<std::string> column(MainWindow& w, GridKind k, const char* field) {
    std::vector<std::string> out;
    GridModel* m = w.model(k);
    int c = m->columnOf(field);
    for (int r = 0; r < m->rowCount(); ++r) out.push_back(m->value(r, c).asString());
    std::sort(out.begin(), out.end());
    return out;
}

// Turns a tree path into a screenshot name without separators or blanks: "Message Log" becomes
// "main_Message_Log".
std::string shotName(std::string path) {
    for (char& c : path)
        if (c == '\\' || c == ' ') c = '_';
    return "main_" + path;
}

// Walks one window through the tree paths in turn, so each page is reached from the one before it
// and not from a fresh start. The checks after the loop depend on the order of the rows.
TEST(MainWindow, TreePathsShowTheirPagesAndFilterTheGrids) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    EXPECT_EQ(w.windowTitle(), "Korvel Fax Network Server");
    EXPECT_EQ(w.selectedPath(), "Fax Folders\\Fax Jobs");
    EXPECT_EQ(w.activePage(), JobsPage);
    EXPECT_EQ(w.model(GridKind::Jobs)->rowCount(), 4);

    struct Case {
        const char* path;
        const char* lands;
        int page;
        // For the rows without folder values the grid is only a filler, since it is read inside
        // the check on folders.
        GridKind grid;
        std::vector<std::string> folders;  // FOLDER values the grid shows; empty: no fax grid
        bool popup;
    } cases[] = {
        {"Fax Folders", "Fax Folders\\Fax Jobs", JobsPage, GridKind::Jobs, {}, true},
        {"Fax Folders\\Outgoing Faxes", "Fax Folders\\Outgoing Faxes", SentPage, GridKind::Sent, {"", ""}, true},
        {"Fax Folders\\Incoming Faxes", "Fax Folders\\Incoming Faxes", RecvPage, GridKind::Received, {"", ""}, true},
        {"Fax Folders\\Trash", "Fax Folders\\Trash\\Outgoing", SentPage, GridKind::Sent, {"Trash\\Outgoing"}, false},
        {"Fax Folders\\Trash\\Incoming", "Fax Folders\\Trash\\Incoming", RecvPage, GridKind::Received, {"Trash\\Incoming"}, false},
        {"Fax Folders\\Filter Rejects", "Fax Folders\\Filter Rejects", RejectPage, GridKind::Rejects, {}, true},
        {"Network Clients", "Network Clients\\Client Status", ClientStatusPage, GridKind::Jobs, {}, true},
        {"Network Clients\\Client Statistics", "Network Clients\\Client Statistics", StatsPage, GridKind::Jobs, {}, true},
        {"Modems", "Modems\\Modem Status", PortStatusPage, GridKind::Jobs, {}, true},
        {"Modems\\Modem Usage", "Modems\\Modem Usage", ModemUsagePage, GridKind::Jobs, {}, true},
        {"Threads", "Threads\\Thread Status", ThreadStatusPage, GridKind::Jobs, {}, true},
        {"Threads\\Thread Messages", "Threads\\Thread Messages", ThreadMessagesPage, GridKind::Jobs, {}, true},
        {"Message Log", "Message Log", MessageLogPage, GridKind::Jobs, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(w.selectPath(c.path));
        EXPECT_EQ(w.selectedPath(), c.lands);
        EXPECT_EQ(w.activePage(), c.page);
        if (!c.folders.empty()) {
            EXPECT_EQ(column(w, c.grid, "FOLDER"), c.folders);
            // The popup hangs on the custom context menu policy, which the grids must lose in the
            // trash and regain when an ordinary folder is shown again.
            EXPECT_EQ(w.grid(c.grid)->contextMenuPolicy() == Qt::CustomContextMenu, c.popup);
            // Archiving is offered on the sent and received pages, the trash included.
            EXPECT_EQ(w.action("btnMoveToArchive")->isEnabled(), true);
        }
        kvtest::screenshot(w, shotName(c.lands));
    }
    // Opening a page asks for fresh contents. The modem and thread pages do so by their own calls,
    // the client page by a command, so the two records are searched separately.
    EXPECT_TRUE(core.called("refreshModemStatus"));
    EXPECT_TRUE(core.called("refreshThreadStatus"));
    EXPECT_TRUE(core.ran(Command::RefreshClientStatus));
    // The last path visited was "Message Log", which has no faxes to archive.
    EXPECT_FALSE(w.action("btnMoveToArchive")->isEnabled());
    EXPECT_EQ(w.model(GridKind::Rejects)->rowCount(), 1);
}

TEST(MainWindow, UserFolderNodesFilterExactlyAndPanelsCountTheFilteredRows) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    // Folder nodes come from the folder commands; here they are placed directly.
    ASSERT_TRUE(w.selectPath("Fax Folders\\Outgoing Faxes"));
    // Two of the six sent rows are unfiled, one with an empty folder and one with a null.
    EXPECT_EQ(w.recordPanel(GridKind::Sent)->text(), "  2 Record(s)");
    EXPECT_EQ(w.recordPanel(GridKind::Jobs)->text(), "  4 Record(s)");
    EXPECT_EQ(w.recordPanel(GridKind::Received)->text(), "  5 Record(s)");  // no filter yet
    EXPECT_EQ(w.recordPanel(GridKind::Rejects)->text(), "  1 Record(s)");
    ASSERT_TRUE(w.selectPath("Fax Folders\\Incoming Faxes"));
    EXPECT_EQ(w.recordPanel(GridKind::Received)->text(), "  2 Record(s)");

    // A filter on a folder value is exact: case and sub-folders count.
    kv::db::Table& sent = *core.dm.SendTable;
    // The filter is set on the table directly, which the window does not notice. The model
    // therefore has to be reloaded and the panels updated by hand before either shows the one row
    // left.
    FilterTableToFolder(sent, "Customers");
    w.model(GridKind::Sent)->reload();
    EXPECT_EQ(column(w, GridKind::Sent, "FS_SENTTO"), (std::vector<std::string>{"In Customers"}));
    w.UpdateRecordCountPanels();
    EXPECT_EQ(w.recordPanel(GridKind::Sent)->text(), "  1 Record(s)");

    // The received page shows who imported the focused fax.
    w.selectPath("Fax Folders\\Incoming Faxes");
    QTableView* recv = w.grid(GridKind::Received);
    // Moving the current cell is what focuses a fax, and the memo follows the focus and not the
    // selection. The stored text is the same in all received rows, so any row will do.
    recv->setCurrentIndex(recv->model()->index(0, 1));
    EXPECT_EQ(w.readByMemo()->toPlainText(), "WS-ALICE 12/14/2026 08:40");
    // Durations as "hh:nn:ss", the status as a picture.
    GridModel* m = w.model(GridKind::Received);
    EXPECT_EQ(m->data(m->index(0, m->columnOf("RF_DURATION")), Qt::DisplayRole).toString(), "00:00:48");
    // The picture comes through the decoration role; the stored letter itself is not what is
    // checked.
    EXPECT_FALSE(m->data(m->index(0, m->columnOf("RF_STATUS")), Qt::DecorationRole).isNull());
    kvtest::screenshot(w, "main_received_focused");
}

// A later sort must be stable with regard to the earlier one, and both must outlast a reload of
// the rows.
TEST(MainWindow, GridsSortByOneColumnThenAnotherAndKeepItOverARefresh) {
    FakeCore core;
    MainWindow w(core);
    w.selectPath("Fax Folders\\Fax Jobs");
    GridModel* m = w.model(GridKind::Jobs);
    // Reads the rows as displayed, without the sorting that column applies, since the order is
    // what is tested here.
    auto order = [&] {
        std::vector<std::string> out;
        for (int r = 0; r < m->rowCount(); ++r) out.push_back(m->value(r, m->columnOf("JOB_SENDTO")).asString());
        return out;
    };
    w.grid(GridKind::Jobs)->sortByColumn(m->columnOf("JOB_SENDTO"), Qt::DescendingOrder);
    EXPECT_EQ(order(), (std::vector<std::string>{"Recipient 3", "Recipient 2", "Recipient 1", "Recipient 0"}));
    // Then by computer: equal computers keep the descending recipients.
    w.grid(GridKind::Jobs)->sortByColumn(m->columnOf("JOB_SUBMITTERCOMPUTERNAME"), Qt::AscendingOrder);
    // WS-ALICE comes before ws-bob. Inside each computer the recipients stay as the first sort
    // left them: 3 before 1, then 2 before 0.
    EXPECT_EQ(order(), (std::vector<std::string>{"Recipient 3", "Recipient 1", "Recipient 2", "Recipient 0"}));
    w.RefreshActiveGrid();
    EXPECT_EQ(order(), (std::vector<std::string>{"Recipient 3", "Recipient 1", "Recipient 2", "Recipient 0"}));
    // Column -1 drops all sorting and brings back the table's own order, which is the order in
    // which the jobs were inserted.
    m->sort(-1);
    EXPECT_EQ(order(), (std::vector<std::string>{"Recipient 0", "Recipient 1", "Recipient 2", "Recipient 3"}));
}

// The group rows of a grid as their texts, a data row as "  " and its recipient.
std::vector<std::string> groupLines(GridModel& m) {
    // A group row has no cell values, so it has to be recognised first and read through its own
    // role. The two blanks in front of a data row keep both kinds apart in the expected lists.
    std::vector<std::string> out;
    const int to = m.columnOf("JOB_SENDTO");
    for (int r = 0; r < m.rowCount(); ++r)
        out.push_back(m.isGroupRow(r) ? m.index(r, 0).data(GridModel::GroupTextRole).toString().toStdString()
                                      : "  " + m.value(r, to).asString());
    return out;
}

// A shown window on one page, for the grouping tests.
struct ShownWindow {
    // Declared before the window because members are built in this order and destroyed in reverse:
    // the window takes the core by reference and must not outlive it.
    FakeCore core;
    MainWindow w{core};
    explicit ShownWindow(const char* path) {
        // The size and the showing give the views a layout, without which the mouse positions used
        // by the grouping tests would have no meaning.
        w.resize(1000, 600);
        w.show();
        // A fatal assertion returns from its function and cannot be used in a constructor, so this
        // one only records the failure.
        EXPECT_TRUE(w.selectPath(path));
    }
};

// Runs one grid through its grouping step by step. Every step starts from the open groups, the
// sorting and the row numbers left by the one before, so a step cannot be moved or dropped without
// working out the later row numbers again.
TEST(MainWindow, GroupedRowsShowTheirCountsOpenAndCloseAndKeepOverARefresh) {
    ShownWindow shown("Fax Folders\\Fax Jobs");
    auto& [core, w] = shown;
    GridModel& m = *w.model(GridKind::Jobs);
    auto* view = qobject_cast<GridView*>(w.grid(GridKind::Jobs));
    ASSERT_NE(view, nullptr);
    const int computer = m.columnOf("JOB_SUBMITTERCOMPUTERNAME"), done = m.columnOf("JOB_PROCESSED");
    GroupBy(m, computer);
    // Groups start closed; each counts its rows.
    EXPECT_EQ(groupLines(m), (std::vector<std::string>{"Client Computer : WS-ALICE (2 Items)", "Client Computer : ws-bob (2 Items)"}));
    // Counts the jobs even while both groups are closed and the model shows two rows only.
    EXPECT_EQ(m.dataRowCount(), 4);
    // A group row stands for no stored record: its row id is 0, its cells are empty and it cannot
    // be edited.
    EXPECT_EQ(m.rowid(0), 0);
    EXPECT_EQ(m.text(0, computer), "");
    EXPECT_FALSE(m.flags(m.index(0, m.columnOf("JOB_MEMO"))) & Qt::ItemIsEditable);

    // A click on the sign opens a group; a double click on the row closes it and previews nothing.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->groupSignRect(0).center());
    EXPECT_EQ(groupLines(m), (std::vector<std::string>{"Client Computer : WS-ALICE (2 Items)", "  Recipient 1", "  Recipient 3",
                                                        "Client Computer : ws-bob (2 Items)"}));
    kvtest::screenshot(w, "main_jobs_grouped_open");
    // Aimed at the recipient column to hit the group row away from its sign, so that only the
    // double click can be what closes it.
    const QPoint groupRow = view->visualRect(m.index(0, m.columnOf("JOB_SENDTO"))).center();
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, groupRow);
    EXPECT_EQ(m.rowCount(), 2);
    // A double click on a job would ask for the preview; on a group row it must not.
    EXPECT_FALSE(core.ran(Command::PrintPreview));
    // Opened again so that the sorts below have data rows to order.
    m.setGroupOpen(0, true);

    // Sorting orders the rows inside their groups; sorting by the grouped column orders the groups.
    view->sortByColumn(m.columnOf("JOB_SENDTO"), Qt::DescendingOrder);
    // Sorting by a column that is not grouped leaves the groups where they are and turns only the
    // two rows inside the open one.
    EXPECT_EQ(groupLines(m), (std::vector<std::string>{"Client Computer : WS-ALICE (2 Items)", "  Recipient 3", "  Recipient 1",
                                                        "Client Computer : ws-bob (2 Items)"}));
    // Now the groups change places. WS-ALICE stays open at its new position, and its rows keep the
    // descending recipients.
    view->sortByColumn(computer, Qt::DescendingOrder);
    EXPECT_EQ(groupLines(m), (std::vector<std::string>{"Client Computer : ws-bob (2 Items)", "Client Computer : WS-ALICE (2 Items)",
                                                        "  Recipient 3", "  Recipient 1"}));

    // A second level inside the first; an open group stays open over a refresh.
    GroupBy(m, done);
    // Row 0 is ws-bob, closed, and row 1 is WS-ALICE, open, so row 2 is its first inner group,
    // "Done ? : False". Opening it puts Recipient 1 in row 3 and moves "Done ? : True" to row 4.
    m.setGroupOpen(2, true);
    const std::vector<std::string> twoLevels{"Client Computer : ws-bob (2 Items)", "Client Computer : WS-ALICE (2 Items)",
                                             "Done ? : False (1 Items)", "  Recipient 1", "Done ? : True (1 Items)"};
    EXPECT_EQ(groupLines(m), twoLevels);
    // Levels count from 0, so the inner group is at level 1.
    EXPECT_EQ(m.index(2, 0).data(GridModel::GroupLevelRole).toInt(), 1);
    w.RefreshActiveGrid();
    EXPECT_EQ(groupLines(m), twoLevels);
    // A row selected under an inner group is selected like any other (archive, delete...).
    view->selectionModel()->select(m.index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // The outer group row is selected along with the job to show that it adds no key: neither its
    // own nor those of the jobs below it.
    view->selectionModel()->select(m.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(SelectedKeys(*view, m), std::vector<int64_t>{m.rowid(3)});
    view->clearSelection();
    kvtest::screenshot(w, "main_jobs_grouped_two_levels");
    // Keys: Right opens the focused group, Left closes it.
    view->setFocus();
    // Row 4 is "Done ? : True" with one job inside, so opening it takes the model from five rows
    // to six and closing it back to five.
    view->setCurrentIndex(m.index(4, 0));
    QTest::keyClick(view, Qt::Key_Right);
    EXPECT_EQ(m.rowCount(), 6);
    QTest::keyClick(view, Qt::Key_Left);
    EXPECT_EQ(m.rowCount(), 5);

    // Without grouping the rows are in the order of the sorting alone: computers descending,
    // recipients descending among equal computers.
    m.setGrouping({});
    // The earlier sorts are still in force once the groups are gone: ws-bob with 2 and 0, then
    // WS-ALICE with 3 and 1.
    EXPECT_EQ(groupLines(m), (std::vector<std::string>{"  Recipient 2", "  Recipient 0", "  Recipient 3", "  Recipient 1"}));
}

// The commands act on the keys that SelectedKeys and FocusedKey return, so a group row must not
// reach them, whether it is selected alone or among jobs.
TEST(MainWindow, CommandsOfAGroupedGridTakeOnlyItsSelectedDataRows) {
    ShownWindow shown("Fax Folders\\Fax Jobs");
    MainWindow& w = shown.w;
    GridModel& m = *w.model(GridKind::Jobs);
    QTableView& v = *w.grid(GridKind::Jobs);
    GroupBy(m, m.columnOf("JOB_SUBMITTERCOMPUTERNAME"));
    m.setGroupOpen(1, true);  // ws-bob: rows 2 and 3
    // The enabling is worked out when the popup is prepared and not when the selection changes, so
    // it has to be prepared before every look at an item.
    auto popupEnabled = [&](const char* name) {
        w.prepareGridPopup();
        return w.gridPopup()->findChild<QAction*>(name)->isEnabled();
    };
    // Starts from an empty selection and then adds the rows one by one, in the order given.
    auto select = [&](std::initializer_list<int> rows) {
        v.clearSelection();
        for (int r : rows) v.selectionModel()->select(m.index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    // A group row alone is no selection and no focus.
    select({1});
    // NoUpdate moves the focus and leaves the selection alone, so the two can be checked
    // independently of each other.
    v.selectionModel()->setCurrentIndex(m.index(1, 0), QItemSelectionModel::NoUpdate);
    EXPECT_TRUE(SelectedKeys(v, m).empty());
    EXPECT_FALSE(FocusedKey(v, m).has_value());
    EXPECT_FALSE(popupEnabled("DeleteSelecteditems1"));
    EXPECT_FALSE(popupEnabled("ChangeFaxJobParameters1"));
    // With rows: their keys in display order, the group rows passed over.
    select({3, 1, 2, 0});
    v.selectionModel()->setCurrentIndex(m.index(3, 0), QItemSelectionModel::NoUpdate);
    const int key = m.columnOf("JOB_INDEX");
    // The rows were selected as 3, 1, 2, 0, but the keys come back for row 2 and then row 3; the
    // group rows 0 and 1 give nothing.
    EXPECT_EQ(SelectedKeys(v, m, true), (std::vector<int64_t>{m.value(2, key).asInt(), m.value(3, key).asInt()}));
    EXPECT_EQ(FocusedKey(v, m), m.value(3, key).asInt());
    EXPECT_TRUE(popupEnabled("DeleteSelecteditems1"));
    EXPECT_TRUE(popupEnabled("ChangeFaxJobParameters1"));
    kvtest::screenshot(w, "main_jobs_grouped_selection");
    // The sent grid's count reads with thousands separated.
    GridModel& sent = *w.model(GridKind::Sent);
    ASSERT_TRUE(w.selectPath("Fax Folders\\Outgoing Faxes"));
    GroupBy(sent, sent.columnOf("FS_RESULT"));
    // Both unfiled faxes have the result "OK" and the group is closed, so one row is all there is.
    ASSERT_EQ(sent.rowCount(), 1);
    EXPECT_EQ(sent.index(0, 0).data(GridModel::GroupTextRole).toString(), "Result : OK (2 Items)");
}

// The three ways to group by a column, which are a drop on the panel, the panel's buttons and the
// header's menu, all change the same grouping of the model. Each step continues from the grouping
// the last one left.
TEST(MainWindow, GroupPanelTakesColumnsOfItsOwnGridAndTheHeaderMenuGroupsToo) {
    ShownWindow shown("Fax Folders\\Incoming Faxes");
    MainWindow& w = shown.w;
    EXPECT_EQ(w.groupPanel(GridKind::Rejects), nullptr);
    GroupPanel* panel = w.groupPanel(GridKind::Received);
    ASSERT_NE(panel, nullptr);
    GridModel& recv = *w.model(GridKind::Received);
    kvtest::screenshot(w, "main_received_group_panel_empty");
    auto drop = [&](const GridModel& from, int column) {
        // The same data as in a real column drag. An event does not own its data, so the pointer
        // here has to keep it alive until both events are handled.
        std::unique_ptr<QMimeData> mime(GridView::columnMime(from, column));
        const QPoint at = panel->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, mime.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(panel, &enter);
        // Qt delivers no drop to a widget that refused the drag's entry, so the helper stops here
        // as well.
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, mime.get(), Qt::LeftButton, {});
        QCoreApplication::sendEvent(panel, &dropped);
        return dropped.isAccepted();
    };
    // A column of another grid, or a column past the end, is refused.
    EXPECT_FALSE(drop(*w.model(GridKind::Sent), w.model(GridKind::Sent)->columnOf("FS_RESULT")));
    // The column count is one past the last valid index.
    EXPECT_FALSE(drop(recv, recv.columnCount()));
    EXPECT_TRUE(recv.grouping().empty());
    ASSERT_TRUE(drop(recv, recv.columnOf("RF_MODEMRECEIVER")));
    ASSERT_TRUE(drop(recv, recv.columnOf("RF_RESULT")));
    // The panel's buttons are looked at only after the pending events have run, here and again
    // after the click below.
    QApplication::processEvents();
    ASSERT_EQ(panel->buttons().size(), 2);
    // The triangle pointing up marks the ascending order that a newly dropped column gets. The
    // first column dropped is the outer level and so the first button.
    EXPECT_EQ(panel->buttons()[0]->text(), QString::fromUtf8("Modem # \u25b2"));
    EXPECT_EQ(recv.index(0, 0).data(GridModel::GroupTextRole).toString(), "Modem # : 2 (2 Items)");
    kvtest::screenshot(w, "main_received_grouped");
    // A click on a button turns its groups around; its menu removes it.
    panel->buttons()[0]->click();
    EXPECT_EQ(recv.grouping().front(), (std::pair<int, Qt::SortOrder>{recv.columnOf("RF_MODEMRECEIVER"), Qt::DescendingOrder}));
    // The click changed the grouping, so the buttons are fetched afresh after the events instead
    // of being kept over the change.
    QApplication::processEvents();
    panel->buttons()[0]->actions().front()->trigger();
    EXPECT_EQ(recv.grouping(), (GridModel::Grouping{{recv.columnOf("RF_RESULT"), Qt::AscendingOrder}}));
    // The header's menu: group by a column, remove it, clear all.
    auto* view = qobject_cast<GridView*>(w.grid(GridKind::Received));
    // Returns false when the column has no menu or the menu has no such item, so the same helper
    // also shows that an item is not offered. The menu belongs to the caller and goes away with
    // the pointer.
    auto trigger = [&](int column, const char* action) {
        std::unique_ptr<QMenu> menu(view->makeHeaderMenu(column));
        QAction* a = menu ? menu->findChild<QAction*>(action) : nullptr;
        if (!a) return false;
        a->trigger();
        return true;
    };
    EXPECT_TRUE(trigger(recv.columnOf("RF_RECVFROM"), "GroupByColumn"));
    EXPECT_EQ(recv.grouping().size(), 2u);
    // The column is already grouped, so the menu no longer offers to group by it.
    EXPECT_FALSE(trigger(recv.columnOf("RF_RECVFROM"), "GroupByColumn"));
    EXPECT_TRUE(trigger(recv.columnOf("RF_RESULT"), "RemoveGrouping"));
    EXPECT_EQ(recv.grouping(), (GridModel::Grouping{{recv.columnOf("RF_RECVFROM"), Qt::AscendingOrder}}));
    EXPECT_TRUE(trigger(0, "ClearGrouping"));
    EXPECT_TRUE(recv.grouping().empty());

    // A header dragged up out of the header starts a column drag (the drop is above) and
    // sorts nothing; the header takes clicks as before.
    QHeaderView* header = view->horizontalHeader();
    const int from = recv.columnOf("RF_RECVFROM");
    // The middle of the section, well away from its edges, where a press would start a resize
    // instead.
    const QPoint section(header->sectionViewportPosition(from) + header->sectionSize(from) / 2, header->height() / 2);
    // Noted before the drag, because a drag that leaves the header must change neither the sorting
    // nor the place of the column.
    const int sortedBy = header->sortIndicatorSection(), place = header->visualIndex(from);
    std::vector<int> dragged;
    QObject::connect(view, &GridView::columnDragStarted, view, [&](int c) { dragged.push_back(c); });
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, section);
    // Built by hand to carry the left button as held during the move. With a header 24 pixels high
    // the press is at 12 and this move at 12 - 34 = -22, which is above the header's upper edge.
    QMouseEvent up(QEvent::MouseMove, QPointF(section - QPoint(0, header->height() + 10)),
                   header->viewport()->mapToGlobal(QPointF(section - QPoint(0, header->height() + 10))), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(header->viewport(), &up);
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, section);
    EXPECT_EQ(dragged, std::vector<int>{from});
    // The release is reported inside the section again, and it still must not count as a click.
    EXPECT_EQ(header->sortIndicatorSection(), sortedBy);
    EXPECT_EQ(header->visualIndex(from), place);  // not moved
    // A plain click afterwards sorts by the column and starts no second drag, so no state is left
    // over from the first.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, section);
    EXPECT_EQ(header->sortIndicatorSection(), from);
    EXPECT_EQ(dragged.size(), 1u);
    EXPECT_EQ(qobject_cast<GridView*>(w.grid(GridKind::Rejects))->makeHeaderMenu(0), nullptr);
}

// Editing a phone number or a state flag in the grid would change what is sent, so only note
// columns such as the memo take edits.
TEST(MainWindow, JobCellsThatSteerSendingAreNotEditedInPlace) {
    FakeCore core;
    MainWindow w(core);
    GridModel* m = w.model(GridKind::Jobs);
    ASSERT_EQ(m->rowCount(), 4);
    for (const char* f : {"JOB_FAXPHONE", "JOB_ISINPROGRESS", "JOB_PROCESSED", "JOB_SENDTO", "JOB_ONHOLD"}) {
        QModelIndex i = m->index(0, m->columnOf(f));
        // The flags keep the view from opening an editor, and setData has to refuse too because it
        // can be called without the view.
        EXPECT_FALSE(m->flags(i) & Qt::ItemIsEditable) << f;
        EXPECT_FALSE(m->setData(i, "1", Qt::EditRole)) << f;
    }
    QModelIndex memo = m->index(0, m->columnOf("JOB_MEMO"));
    ASSERT_TRUE(m->flags(memo) & Qt::ItemIsEditable);
    ASSERT_TRUE(m->setData(memo, "call first", Qt::EditRole));
    EXPECT_EQ(m->text(0, m->columnOf("JOB_MEMO")), "call first");
    // A connection of its own to the data file, so the check sees what was stored and not what the
    // model remembers.
    kvtest::RawConn raw(core.folder.path() / "Jobs.Dat");
    EXPECT_EQ(raw.texts("SELECT JOB_MEMO FROM jobs WHERE JOB_INDEX = " + std::to_string(m->rowid(0))),
              (std::vector<std::string>{"call first"}));
    // The phone number still reads as it was filled in, so the refused "1" from the loop did not
    // reach the file either.
    EXPECT_EQ(raw.texts("SELECT JOB_FAXPHONE FROM jobs WHERE JOB_INDEX = " + std::to_string(m->rowid(0))),
              (std::vector<std::string>{"555-0100"}));
    // The priority comes from the submitting client, names compared without case.
    std::map<std::string, std::string> priority;
    // Keyed by the computer name as the job stores it. The priorities were stored under "ws-alice"
    // and "WS-BOB".
    for (int r = 0; r < m->rowCount(); ++r)
        priority[m->value(r, m->columnOf("JOB_SUBMITTERCOMPUTERNAME")).asString()] =
            m->value(r, m->columnOf("JOB_PRIORITY")).asString();
    EXPECT_EQ(priority["WS-ALICE"], "3");
    EXPECT_EQ(priority["ws-bob"], "7");
}

// The view's editor stores a cell from inside Qt: a table that refuses the edit (another
// program's table in its file) is reported, and the cell keeps what is stored.
TEST(MainWindow, AnEditTheTableRefusesIsReportedAndTheCellKeepsItsText) {
    // Held here as well as by the program, so the records can still be read after the edit.
    auto prompts = std::make_shared<kv::HeadlessPrompter>();
    kv::setPrompter(prompts);
    {
        // The block ends the window and the core before the prompter is taken away, so nothing
        // they do while closing runs without it.
        FakeCore core;
        MainWindow w(core);
        GridModel* m = w.model(GridKind::Jobs);
        ASSERT_GT(m->rowCount(), 0);
        const int column = m->columnOf("JOB_MEMO");
        const QString before = m->text(0, column);
        // Renamed through a second connection after the rows were loaded: the grid still shows
        // them, but the update finds no table to write to.
        ASSERT_EQ(kvtest::RawConn(core.folder.path() / "Jobs.Dat").exec("ALTER TABLE jobs RENAME TO jobs_gone"), SQLITE_OK);
        // Starts as true so that the check below fails unless setData really returns false.
        bool stored = true;
        EXPECT_NO_THROW(stored = m->setData(m->index(0, column), "call first", Qt::EditRole));
        EXPECT_FALSE(stored);
        EXPECT_EQ(m->text(0, column), before);
        ASSERT_EQ(prompts->records().size(), 1u);
        EXPECT_EQ(prompts->records()[0].kind, kv::PromptKind::Error);
    }
    kv::setPrompter(nullptr);
}

// Each window is built on the same core and data folder, so one window after another plays a
// restart of the program.
TEST(MainWindow, GridLayoutsSurviveARestartAndADamagedFileIsIgnored) {
    FakeCore core;
    // No window exists yet, so a model made for the moment supplies the column numbers.
    const int memo = GridModel(core.dm, GridKind::Jobs).columnOf("JOB_MEMO");
    const int sender = GridModel(core.dm, GridKind::Jobs).columnOf("JOB_SUBMITTER");
    int defaultWidth = 0;
    {
        MainWindow w(core);
        w.show();
        QTableView* jobs = w.grid(GridKind::Jobs);
        // Taken before any layout has been saved, which makes it the width that the damaged files
        // below must fall back to.
        defaultWidth = jobs->columnWidth(memo);
        jobs->setColumnHidden(sender, true);
        jobs->setColumnWidth(memo, 222);
        // Set on a grid that is not the one shown, because saving has to cover all the grids and
        // not just the active one.
        w.model(GridKind::Sent)->setGrouping({{w.model(GridKind::Sent)->columnOf("FS_RESULT"), Qt::DescendingOrder},
                                              {w.model(GridKind::Sent)->columnOf("FS_MODEMSENDER"), Qt::AscendingOrder}});
        kvtest::screenshot(w, "main_jobs_layout_changed");
        w.SaveGridLayouts();
    }
    EXPECT_TRUE(fs::exists(core.folder.path() / "dxJobGrid.ini"));
    EXPECT_TRUE(fs::exists(core.folder.path() / "dxSendGrid.ini"));
    {
        MainWindow w(core);
        w.show();  // the first activation loads the layouts
        QTableView* jobs = w.grid(GridKind::Jobs);
        EXPECT_TRUE(jobs->isColumnHidden(sender));
        EXPECT_EQ(jobs->columnWidth(memo), 222);
        GridModel* sent = w.model(GridKind::Sent);
        EXPECT_EQ(sent->grouping(), (GridModel::Grouping{{sent->columnOf("FS_RESULT"), Qt::DescendingOrder},
                                                         {sent->columnOf("FS_MODEMSENDER"), Qt::AscendingOrder}}));
        // The jobs grid was saved without groups, so the grouping of the sent grid must not appear
        // in it.
        EXPECT_TRUE(w.model(GridKind::Jobs)->grouping().empty());
        kvtest::screenshot(w, "main_jobs_restored_layout");
    }
    int damaged = 0;
    // The first text is no settings file at all. The second has the form of one, but the value
    // stored as its layout is garbage, so it gets past the reading and has to be refused later.
    for (const char* junk : {"\x01\x02 not an ini [[[", "[settings]\nlayout=@ByteArray(garbage)\n"}) {
        SCOPED_TRACE(junk);
        // Replaces the good file from above, or on the second round the one that the earlier junk
        // went into. The stream closes with the statement, before the window reads the file.
        std::ofstream(core.folder.path() / "dxJobGrid.ini", std::ios::trunc) << junk;
        MainWindow w(core);
        w.show();
        QTableView* jobs = w.grid(GridKind::Jobs);
        EXPECT_FALSE(jobs->isColumnHidden(sender));
        // Ignoring the file means the built-in layout and not every column shown: the cover
        // message stays hidden as it is by default.
        EXPECT_TRUE(jobs->isColumnHidden(GridModel(core.dm, GridKind::Jobs).columnOf("JOB_COVERMESSAGE")));
        EXPECT_EQ(jobs->columnWidth(memo), defaultWidth);
        kvtest::screenshot(w, "main_jobs_damaged_layout_" + std::to_string(++damaged));
    }
}

// The dialog is passed in as a function, so the test can play the user's answer without a modal
// box.
TEST(MainWindow, GridLayoutOptionsShowColumnsAndKeepTheRowHeightSetting) {
    FakeCore core;
    MainWindow w(core);
    QTableView* jobs = w.grid(GridKind::Jobs);
    const int title = w.model(GridKind::Jobs)->columnOf("JOB_COVERTITLE");
    const int memo = w.model(GridKind::Jobs)->columnOf("JOB_MEMO");
    std::vector<std::pair<std::string, bool>> seen;
    // The function gets the lines and the row height setting by reference, changes them in place
    // and returns true for OK. The window applies the changes only after that.
    w.gridLayoutOptions(GridKind::Jobs, [&](auto& lines, bool& autoRow) {
        seen = lines;
        lines[size_t(title)].second = true;
        lines[size_t(memo)].second = false;
        autoRow = true;
        return true;
    });
    // One line per column, hidden ones included, in the order of the model's columns. That is why
    // a column number can serve as the index of a line.
    ASSERT_EQ(seen.size(), 25u);
    EXPECT_EQ(seen[0], (std::pair<std::string, bool>{"Job#", true}));
    EXPECT_EQ(seen[size_t(title)], (std::pair<std::string, bool>{"Cover Page Title", false}));
    EXPECT_FALSE(jobs->isColumnHidden(title));
    EXPECT_TRUE(jobs->isColumnHidden(memo));
    EXPECT_TRUE(core.autoRows["JobGridAutoRow"]);
    // Cancel changes nothing.
    w.gridLayoutOptions(GridKind::Jobs, [&](auto& lines, bool& autoRow) {
        lines[size_t(memo)].second = true;
        autoRow = false;
        return false;
    });
    // The lines were changed before the false was returned, so the window must throw away what it
    // handed out.
    EXPECT_TRUE(jobs->isColumnHidden(memo));
    EXPECT_TRUE(core.autoRows["JobGridAutoRow"]);

    // The dialog itself: its lines follow the check boxes.
    GridLayoutDialog dlg(seen, false, &w);
    // The copy in seen was taken before the changes, so the title column starts unchecked here.
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "Grid Layout Options");
    EXPECT_EQ(dlg.list()->item(title, 1)->text(), "False");
    dlg.list()->item(title, 1)->setCheckState(Qt::Checked);
    EXPECT_EQ(dlg.list()->item(title, 1)->text(), "True");
    EXPECT_TRUE(dlg.columns()[size_t(title)].second);
    EXPECT_EQ(dlg.autoRowBox()->text(), "E&xpand Row Height to accommodate all data");
    kvtest::screenshot(dlg, "main_grid_layout_options");
}

// The popup is one menu shared by the grids, so its captions and its enabling have to be set anew
// for the grid on show.
TEST(MainWindow, PopupFollowsTheActiveGridAndTheTrashHasNone) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    w.selectPath("Fax Folders\\Outgoing Faxes");
    w.grid(GridKind::Sent)->clearSelection();
    w.prepareGridPopup();
    std::set<std::string> enabled;
    // Separators are actions too and are enabled, so they are left out by hand.
    for (QAction* a : w.gridPopup()->actions())
        if (a->isEnabled() && !a->isSeparator()) enabled.insert(a->objectName().toStdString());
    // The grid has rows but no selection. That adds selecting all and exporting to the two items
    // that are enabled even on an empty grid.
    EXPECT_EQ(enabled, (std::set<std::string>{"SelectAll1", "ExportFile1", "GridLayoutOptions1", "ConvertAPFFiletoTifFile1"}));

    w.selectPath("Fax Folders\\Fax Jobs");
    w.grid(GridKind::Jobs)->selectRow(1);
    // While jobs are being scanned, the items that change jobs are off and those that only read
    // them, such as the preview, stay on.
    core.scanning = true;
    w.prepareGridPopup();
    auto* del = w.gridPopup()->findChild<QAction*>("DeleteSelecteditems1");
    EXPECT_EQ(del->text(), "Delete Selected Items");
    EXPECT_FALSE(del->isEnabled());
    EXPECT_FALSE(w.gridPopup()->findChild<QAction*>("ToggleHoldStatus1")->isEnabled());
    EXPECT_TRUE(w.gridPopup()->findChild<QAction*>("PrintPreview1")->isEnabled());
    core.scanning = false;
    w.prepareGridPopup();
    // The action found earlier is still the one in the menu: preparing the popup changes its items
    // and does not make new ones.
    EXPECT_TRUE(del->isEnabled());

    // Select All of the popup selects every row of the grid shown.
    EXPECT_TRUE(w.command(Command::SelectAll));
    EXPECT_EQ(w.grid(GridKind::Jobs)->selectionModel()->selectedRows().size(), 4);
    EXPECT_TRUE(w.command(Command::DeselectAll));
    EXPECT_EQ(w.grid(GridKind::Jobs)->selectionModel()->selectedRows().size(), 0);
    kvtest::screenshot(w, "main_jobs_popup_state");
}

// The hint repeats the cell's text only when the column cuts it, so the test changes nothing but
// the column's width.
TEST(MainWindow, CellHintShowsOnlyTruncatedText) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    w.selectPath("Fax Folders\\Outgoing Faxes");
    QTableView* v = w.grid(GridKind::Sent);
    const int to = w.model(GridKind::Sent)->columnOf("FS_SENTTO");
    QModelIndex cell = w.model(GridKind::Sent)->index(0, to);
    v->setColumnWidth(to, 20);
    // The position is one in the grid's viewport, as a mouse move over the cell would give it.
    w.updateCellHint(GridKind::Sent, v->visualRect(cell).center());
    EXPECT_EQ(w.hintText(), w.model(GridKind::Sent)->text(0, to));
    kvtest::screenshot(w, "main_sent_cell_hint");
    w.ShowPage(RecvPage);  // a page change hides it
    EXPECT_TRUE(w.hintText().isEmpty());
    w.ShowPage(SentPage);
    v->setColumnWidth(to, 400);
    // The text in row 1 is the longer of the two shown, and at 400 pixels it still fits, so no
    // hint is wanted.
    w.updateCellHint(GridKind::Sent, v->visualRect(w.model(GridKind::Sent)->index(1, to)).center());
    EXPECT_TRUE(w.hintText().isEmpty());
}

// Three kinds of commands are kept apart: those with a call of their own in the core, those sent
// through run, and those the window handles by itself.
TEST(MainWindow, CommandsGoToTheCore) {
    FakeCore core;
    MainWindow w(core);
    w.action("btnPauseResume")->trigger();
    EXPECT_TRUE(w.action("btnPauseResume")->isChecked());
    w.action("btnPauseResume")->trigger();
    w.action("ReinitializeAllModems1")->trigger();
    // Pausing and initialising again have their own calls, so run has seen nothing up to here.
    EXPECT_TRUE(core.commands.empty());
    w.action("btnClientOptions")->trigger();  // shares the command of "&Edit Client Data..."
    w.action("btnHelp")->trigger();           // the window's own
    EXPECT_EQ(core.calls, (std::vector<std::string>{"setPaused 1", "setPaused 0", "reinitializeAllModems"}));
    // The help button added to neither record, which shows that the window kept it to itself.
    EXPECT_EQ(core.commands, std::vector<Command>{Command::EditClientData});
    w.selectPath("Modems\\Modem Status");
    // Emits the tree's signal as a click on its check box would, to test the path from there to
    // the core.
    w.findChild<ModemStatusTree*>()->monitoringToggled(2, false);
    w.selectPath("Message Log");
    w.command(Command::SaveMessages);
    w.command(Command::ClearMessages);
    // A command that leaves the server paused (a database utility holding the button down).
    core.isPaused = true;
    // After a command the window asks the core whether it is paused and sets the button
    // accordingly. The fake changes nothing in run, so isPaused is set beforehand.
    w.command(Command::MergeData);
    EXPECT_TRUE(w.action("btnPauseResume")->isChecked());
    core.isPaused = false;
    w.command(Command::MergeData);
    EXPECT_FALSE(w.action("btnPauseResume")->isChecked());
    EXPECT_TRUE(core.ran(Command::MergeData));
    EXPECT_TRUE(core.called("setMonitoring 2 0"));
    EXPECT_TRUE(core.called("saveMessageLog"));
    EXPECT_TRUE(core.called("clearMessageLog"));

    // The core switches commands by their button names; the menu items sharing them follow.
    MainWindowAdminView view(w);
    view.EnableCommand("btnHTMLReport", false);
    EXPECT_FALSE(w.action("btnHTMLReport")->isEnabled());
    EXPECT_FALSE(w.action("btnDoHTMLReport")->isEnabled());
    // A command that is switched off is refused when called directly too, and the refusal shows in
    // the result.
    EXPECT_FALSE(w.command(Command::HtmlReport));
    view.EnableCommand("btnHTMLReport", true);
    EXPECT_TRUE(w.action("btnDoHTMLReport")->isEnabled());
    view.EnableCommand("ArchiveManager1", false);  // a menu item's name switches its command too
    EXPECT_FALSE(w.action("btnArchiveManager")->isEnabled());
    view.EnableCommand("btnArchiveFaxes", true);  // no item of this window: nothing changes
    EXPECT_FALSE(w.action("btnArchiveManager")->isEnabled());
    view.EnableCommand("ArchiveManager1", true);
    EXPECT_TRUE(w.action("btnArchiveManager")->isEnabled());
    view.ShowPage(RecvPage);
    // The page was given as the window's number and comes back as the core's own value for it.
    EXPECT_EQ(view.ActivePage(), kv::server::MainPage::Received);
    view.SetStatusPanelText(6, "Paused");
    EXPECT_EQ(w.statusPanel(6)->text(), "Paused");
    view.SetStatusPanelImage(2, ImageTimerOn);
    EXPECT_EQ(w.statusPanelImage(2), ImageTimerOn);
    EXPECT_FALSE(w.statusPanel(1)->text().isEmpty());  // the clock

    // Help missing from the program folder is said, without naming another system.
    auto prompts = std::make_shared<kv::HeadlessPrompter>();
    {
        // The block limits how long the prompter is in use, while the records are kept alive by
        // the pointer outside it.
        kvtest::ProcessState state;
        state.prompter(prompts);
        w.command(Command::PdfManual);
    }
    ASSERT_FALSE(prompts->records().empty());
    EXPECT_EQ(prompts->records().back().text.rfind("Error Launching File...", 0), 0u);
    EXPECT_EQ(prompts->records().back().text.find("Windows"), std::string::npos);
}

// Band captions span their visible columns; a band whose columns are all hidden is not
// drawn, and a grid with one band or none has no band row.
TEST(MainWindow, BandCaptionsSpanTheirVisibleColumns) {
    // The sent grid is the case with two bands and the received grid the one without a band row.
    FakeCore core;
    MainWindow w(core);
    w.resize(1400, 700);
    w.show();
    w.selectPath("Fax Folders\\Outgoing Faxes");
    auto* sentBands = w.grid(GridKind::Sent)->parentWidget()->findChild<BandHeader*>();
    ASSERT_NE(sentBands, nullptr);
    // Lets the pending layout events run, since the bands take their places from the columns'
    // final positions.
    QTest::qWait(0);
    const QRect transmission = sentBands->bandRect(0), retrieval = sentBands->bandRect(1);
    EXPECT_FALSE(transmission.isEmpty());
    EXPECT_FALSE(retrieval.isEmpty());
    EXPECT_FALSE(transmission.intersects(retrieval));
    kvtest::screenshot(w, "main_sent_bands");
    QTableView* sent = w.grid(GridKind::Sent);
    const GridSpec& spec = GridSpecOf(GridKind::Sent);
    // Hides the second band column by column. Only when the last of them is gone does its
    // rectangle have to be empty, and the first band must not be affected.
    for (size_t c = 0; c < spec.columns.size(); ++c)
        if (spec.columns[c].band == 1) sent->setColumnHidden(int(c), true);
    EXPECT_TRUE(sentBands->bandRect(1).isEmpty());
    EXPECT_FALSE(sentBands->bandRect(0).isEmpty());

    w.selectPath("Fax Folders\\Incoming Faxes");
    auto* recvBands = w.grid(GridKind::Received)->parentWidget()->findChild<BandHeader*>();
    EXPECT_EQ(recvBands, nullptr);
}

// A layout stored with a column dragged out of its band (as one could before the band row
// kept columns in their bands) is read with that column back at its band's nearer edge, the
// other columns keeping the stored order.
TEST(MainWindow, AStoredLayoutWithAColumnOutsideItsBandPutsItBack) {
    // The stored file is made by a real window and not written by hand, so it has the form that
    // SaveGridLayouts gives it.
    FakeCore core;
    const GridSpec& spec = GridSpecOf(GridKind::Jobs);
    const int priority = int(spec.indexOf("JOB_PRIORITY"));
    const int submitter = int(spec.indexOf("JOB_SUBMITTER"));
    const int processed = int(spec.indexOf("JOB_PROCESSED"));
    {
        MainWindow w(core);
        w.show();
        QHeaderView* h = w.grid(GridKind::Jobs)->horizontalHeader();
        const QSignalBlocker unseen(h);  // the band row does not see these moves
        // Takes the priority column from the last band to the far left, the worst case for a
        // column outside its band.
        h->moveSection(h->visualIndex(priority), 0);
        // This move stays inside one band and therefore has to survive the reading.
        h->moveSection(h->visualIndex(submitter), h->visualIndex(processed));
        kvtest::screenshot(w, "main_jobs_layout_out_of_band");
        w.SaveGridLayouts();
    }
    MainWindow w(core);
    w.resize(1400, 700);
    w.show();  // the first activation loads the layouts
    QHeaderView* h = w.grid(GridKind::Jobs)->horizontalHeader();
    std::vector<int> shown;  // the bands of the columns, left to right
    // Walks the visual positions and notes the band of the column standing at each, so a column
    // outside its band breaks the ascending order.
    for (int v = 0; v < h->count(); ++v) shown.push_back(spec.columns[size_t(h->logicalIndex(v))].band);
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    // The priority column comes back from the left, so the nearer edge of band 2 is that band's
    // first position.
    const int firstOfLastBand = int(std::find(shown.begin(), shown.end(), 2) - shown.begin());
    EXPECT_EQ(h->visualIndex(priority), firstOfLastBand);
    EXPECT_EQ(h->visualIndex(submitter) + 1, h->visualIndex(processed));  // moved within its band: kept
    auto* bands = w.grid(GridKind::Jobs)->parentWidget()->findChild<BandHeader*>();
    ASSERT_NE(bands, nullptr);
    // Compares each pair once; overlapping captions would mean that a band's columns are not side
    // by side.
    for (int a = 0; a < bands->bandCount(); ++a)
        for (int b = a + 1; b < bands->bandCount(); ++b)
            EXPECT_FALSE(bands->bandRect(a).intersects(bands->bandRect(b))) << a << " " << b;
    kvtest::screenshot(w, "main_jobs_layout_bands_kept");
}

TEST(MainWindow, ToolAndStatusBarsTakeTheStoredBarStyle) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    QToolBar* bar = w.findChild<QToolBar*>("Main");
    ASSERT_NE(bar, nullptr);
    // Made in the stored look; the settings command applies a changed one.
    EXPECT_TRUE(bar->styleSheet().contains("#9ebfef"));
    // The fake stores style 3, and the window has to take it up while it is being built, without a
    // call from outside.
    EXPECT_TRUE(w.statusBar()->styleSheet().contains("#9ebfef"));
    kvtest::screenshot(w, "main_bar_style_3");
    // The pieces are only fragments that tell one look from another, not whole sheets. Style 99
    // stands for a stored value that is not known and gives the same plain look as 0.
    struct Look {
        int32_t style;
        const char* toolBar;    // a piece of the tool bar's sheet; empty: the desktop's look
        const char* statusBar;
    } looks[] = {{0, "", ""}, {1, "border-radius", "border: none"}, {2, "border: none", "border: none"}, {4, "#e3e1d2", "#e3e1d2"},
                 {99, "", ""}};
    for (const auto& l : looks) {
        SCOPED_TRACE(l.style);
        core.style = l.style;
        // The style is read from the core during this call, so the new value has to be in place
        // before it.
        w.ApplyBarStyles();
        if (*l.toolBar) EXPECT_TRUE(bar->styleSheet().contains(l.toolBar));
        else EXPECT_TRUE(bar->styleSheet().isEmpty());
        if (*l.statusBar) EXPECT_TRUE(w.statusBar()->styleSheet().contains(l.statusBar));
        else EXPECT_TRUE(w.statusBar()->styleSheet().isEmpty());
        if (l.style <= 4) kvtest::screenshot(w, "main_bar_style_" + std::to_string(l.style));
    }
}

// The hint is put together each time it is asked for, from the core's text and from whether the
// picture is there at that moment.
TEST(MainWindow, PauseHintFollowsThePauseStateAndStatusCountCounts) {
    FakeCore core;
    MainWindow w(core);
    EXPECT_TRUE(w.pauseButtonHint().endsWith("Status: Active"));
    // The core's text names a picture, but none is in the data folder, so the tag is dropped
    // instead of showing a broken image.
    EXPECT_FALSE(w.pauseButtonHint().contains("<img"));  // no picture installed
    w.action("btnPauseResume")->trigger();
    EXPECT_TRUE(w.pauseButtonHint().endsWith("Status: Paused"));
    // Two bytes are enough because only the file's presence is checked here. The bare name in the
    // tag then has to become the full path.
    std::ofstream(core.folder.path() / "hintimage.bmp") << "BM";
    EXPECT_TRUE(w.pauseButtonHint().contains(QString::fromStdString((core.folder.path() / "hintimage.bmp").string())));
    w.WmIncStatusCount();
    w.WmIncStatusCount();
    // The count starts at zero and the panel shows the running total, so two messages read "2".
    EXPECT_EQ(w.statusPanel(4)->text(), "2");
}

// The lock works twice over: it disables the menus, buttons and panes, and the handlers refuse as
// well, because a shortcut or a direct call does not pass through a disabled item.
TEST(MainWindow, LockDisablesTheListAndTheHandlersRefuseToo) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    // Ctrl+X is the exit command while unlocked.
    w.activateWindow();
    // A shortcut reaches only an active window, so without this wait the key press could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_X, Qt::ControlModifier);
    EXPECT_TRUE(core.ran(Command::Exit));
    std::string typed;
    bool okEnabled = false;
    // The password box: OK is taken only when the box would enable it.
    w.setPasswordPrompt([&](const std::function<bool(const std::string&)>& accepts) {
        // Stores the answer for the test and returns it, which means that OK can be pressed only
        // when the box would allow it. Both variables are captured by reference, so each attempt
        // just sets typed first.
        okEnabled = accepts(typed);
        return okEnabled;
    });
    typed = "sesame";
    w.action("btnLockApp")->trigger();
    EXPECT_FALSE(okEnabled);
    EXPECT_FALSE(w.locked());
    typed = "Sesame";
    w.action("btnLockApp")->trigger();
    ASSERT_TRUE(w.locked());

    EXPECT_EQ(w.windowTitle(), "Korvel Fax Network Server [LOCKED]");
    EXPECT_TRUE(w.tray()->toolTip().endsWith(" [LOCKED]"));
    for (const char* m : {"&File", "&Utilities", "Modems", "&Help"}) EXPECT_FALSE(w.menu(m)->menuAction()->isEnabled()) << m;
    // This menu stays open, in line with "SettingsMenu" being permitted by the lock.
    EXPECT_TRUE(w.menu("&Settings")->menuAction()->isEnabled());
    EXPECT_EQ(w.action("btnLockApp")->text(), "&UnLock Application");
    EXPECT_TRUE(w.action("btnLockApp")->isEnabled());
    for (const char* a : {"btnOptions", "btnForwardingOptions", "Exit1", "QuitKorvelFaxNetworkServer1", "btnPauseResume",
                          "ReinitializeAllModems1", "tbSettings", "btnHelp"})
        EXPECT_FALSE(w.action(a)->isEnabled()) << a;
    // The tray's command to show the window is one of the two left usable, so a hidden window can
    // still be brought back while locked.
    EXPECT_TRUE(w.action("ShowWindow1")->isEnabled());
    EXPECT_FALSE(w.tree()->isEnabled());
    EXPECT_FALSE(w.pages()->isEnabled());
    kvtest::screenshot(w, "main_locked");

    // Shortcuts and calls that bypass the disabled items are refused by the handlers.
    core.calls.clear();
    // The exit command from before the lock is in the record, so both lists are emptied. Anything
    // found in them later has come through the lock.
    core.commands.clear();
    QTest::keyClick(&w, Qt::Key_X, Qt::ControlModifier);
    EXPECT_FALSE(core.ran(Command::Exit));
    for (Command c : {Command::Exit, Command::Settings, Command::ReinitializeAllModems, Command::PauseResume,
                      Command::SaveMessages, Command::PurgeFaxes})
        EXPECT_FALSE(w.command(c)) << CommandName(c);
    // The tree is disabled, but its signal can still be emitted, so the handler behind it has to
    // check the lock itself.
    w.findChild<ModemStatusTree*>()->monitoringToggled(1, false);
    EXPECT_TRUE(core.calls.empty());
    EXPECT_TRUE(core.commands.empty());
    // A refused pause must not leave the button looking pressed.
    EXPECT_FALSE(w.action("btnPauseResume")->isChecked());

    // Unlocking needs the password again.
    typed = "";
    w.action("btnLockApp")->trigger();
    // A failed attempt leaves the window locked, as a failed attempt to lock left it open.
    EXPECT_TRUE(w.locked());
    typed = "Sesame";
    w.action("btnLockApp")->trigger();
    EXPECT_FALSE(w.locked());
    EXPECT_EQ(w.windowTitle(), "Korvel Fax Network Server");
    EXPECT_TRUE(w.action("Exit1")->isEnabled());
    EXPECT_TRUE(w.command(Command::Exit));
    EXPECT_TRUE(core.ran(Command::Exit));

    // With an empty administrator password the window cannot be locked.
    core.password.clear();
    // The fake accepts nothing while its password is empty, so the box never allows OK. A window
    // locked in that state could not be opened again.
    typed = "";
    w.action("btnLockApp")->trigger();
    EXPECT_FALSE(w.locked());
    // The core locks at start-up through the view.
    MainWindowAdminView(w).SetApplicationEnabled(false);
    // The view's call asks for no password, so it locks even though the stored one is empty at
    // this point.
    EXPECT_TRUE(w.locked());
}

TEST(MainWindow, ModemUsagePieHasASliceAndColourPerModem) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    w.selectPath("Modems\\Modem Usage");
    // Fetches the series anew on every call, because a command or a page change may have put other
    // slices in place of the old ones.
    auto slices = [&] {
        auto series = w.usageChart()->series();
        EXPECT_EQ(series.size(), 1);
        return static_cast<QPieSeries*>(series.at(0))->slices();
    };
    auto s = slices();
    ASSERT_EQ(s.size(), 3);
    EXPECT_EQ(s[0]->label(), "Modem # 1");
    EXPECT_EQ(s[2]->label(), "Modem # 3");
    EXPECT_EQ(s[0]->color(), QColor(255, 255, 0));
    EXPECT_EQ(s[1]->color(), QColor(0, 0, 128));
    EXPECT_EQ(s[2]->color(), QColor(0, 255, 0));
    EXPECT_EQ(s[1]->value(), 3000);
    // The title is rich text, so its blanks appear as entities.
    EXPECT_TRUE(w.usageChart()->title().contains("Bytes&nbsp;Sent"));
    kvtest::screenshot(w, "main_modem_usage_sent");
    w.command(Command::ShowModemUsageReceived);
    EXPECT_EQ(slices()[1]->value(), 800);
    EXPECT_TRUE(w.usageChart()->title().contains("Bytes&nbsp;Received"));
    w.command(Command::ShowModemUsageTotal);
    // Sent and received of modem 2 together: 3000 + 800.
    EXPECT_EQ(slices()[1]->value(), 3800);
    // Coming back to the page shows the outgoing view again.
    w.selectPath("Message Log");
    w.selectPath("Modems\\Modem Usage");
    // The total view chosen before leaving the page is not remembered.
    EXPECT_EQ(slices()[1]->value(), 3000);
}

// A close either hides the window behind the tray icon or leaves it on the screen. Which of the
// two happens depends on whether the platform has a tray, so the test accepts both.
TEST(MainWindow, ClosingNeverLeavesTheWindowUnreachable) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    kvtest::screenshot(w, "main_before_close");
    w.close();
    const bool trayShown = w.tray()->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
    // Hidden behind a tray icon, or still on the screen or the task bar.
    EXPECT_TRUE(trayShown || w.isVisible());
    // The tray's command has to bring the window back from either state, and not minimised.
    w.action("ShowWindow1")->trigger();
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
    // After the exit command has been accepted the window closes.
    w.allowClose();
    // The result tells whether the close event was accepted, which it is only once closing has
    // been allowed.
    EXPECT_TRUE(w.close());
}

// The darkest grey in a widget's picture: a caption drawn enabled is black, one drawn
// disabled much lighter.
int darkestGrey(QWidget* w) {
    // Starts at 255, which is white, and keeps the lowest value found, so an empty picture would
    // count as white.
    const QImage img = w->grab().toImage();
    int darkest = 255;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) darkest = std::min(darkest, qGray(img.pixel(x, y)));
    return darkest;
}

// Pixels drawn in a link's blue.
int bluePixels(QWidget* w) {
    const QImage img = w->grab().toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Adds 1 when blue exceeds both red and green by more than 80. A pure blue pixel
            // counts, while a grey one, with three equal parts, does not.
            n += c.blue() > c.red() + 80 && c.blue() > c.green() + 80;
        }
    return n;
}

TEST(MainWindow, ALockedWindowDrawsItsButtonsAndLinksDisabledInEveryBarStyle) {
    // The grey of a caption depends on the style and the platform, so each style is measured
    // enabled first and then compared with itself disabled.
    FakeCore core;
    MainWindow w(core);
    w.show();
    QWidget* settings = w.findChild<QToolBar*>("Main")->widgetForAction(w.action("tbSettings"));
    ASSERT_NE(settings, nullptr);
    LinkLabel* refresh = nullptr;
    // The link labels have no names of their own to search by, so the one wanted is found by its
    // caption.
    for (auto* l : w.findChildren<LinkLabel*>())
        if (l->caption() == "Refresh Jobs List") refresh = l;
    ASSERT_NE(refresh, nullptr);
    for (int32_t style : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(style);
        core.style = style;
        w.ApplyBarStyles();
        // The previous round left the window locked, so it has to be enabled before the reference
        // value is taken.
        w.SetApplicationEnabled(true);
        const int enabledGrey = darkestGrey(settings);
        EXPECT_GT(bluePixels(refresh), 0);
        w.SetApplicationEnabled(false);
        // Sixty grey levels is the least difference that counts: if the enabled caption is black
        // at 0, the disabled one has to be lighter than 60.
        EXPECT_GT(darkestGrey(settings), enabledGrey + 60);
        EXPECT_EQ(bluePixels(refresh), 0);
        kvtest::screenshot(w, "main_locked_bar_style_" + std::to_string(style));
    }
}

// At the size the window opens with, every tool-bar button is on the bar (none in an
// overflow row over the tree), and the grids, Thread Status and Thread Messages show their
// captions and texts whole.
TEST(MainWindow, AtItsDefaultSizeBarsCaptionsAndThreadTextsShowWhole) {
    FakeCore core;
    // Long names and a large thread number, so that columns sized only for short texts would cut
    // them.
    core.threadMsgs.AddThreadMessage("Auto Archive Thread", "Auto Archive Thread Started");
    core.threads.set({kv::server::ThreadStatus::row("HTML Fax Report Thread", true, 1234567, false)});
    MainWindow w(core);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QToolBar* bar = w.findChild<QToolBar*>("Main");
    for (QAction* a : bar->actions()) {
        if (!a->isSeparator()) {
            EXPECT_TRUE(bar->widgetForAction(a)->isVisible()) << a->text().toStdString();
        }
    }
    // The name Qt gives to the overflow button of a tool bar. The button may not exist, and if it
    // does it has to stay hidden.
    if (auto* more = bar->findChild<QToolButton*>("qt_toolbar_ext_button")) {
        EXPECT_FALSE(more->isVisible());
    }
    for (const char* path : {"Fax Folders\\Fax Jobs", "Fax Folders\\Outgoing Faxes", "Fax Folders\\Incoming Faxes"}) {
        w.selectPath(path);
        // Takes the grid from the page now showing, so the loop needs nothing but the paths.
        const GridKind k = w.activePage() == JobsPage ? GridKind::Jobs : w.activePage() == SentPage ? GridKind::Sent : GridKind::Received;
        EXPECT_EQ(kvtest::cutHeaderCaptions(*w.grid(k)->horizontalHeader()), std::vector<std::string>{}) << path;
    }
    kvtest::screenshot(w, "main_received_default_size");
    w.selectPath("Threads\\Thread Status");
    auto* status = w.findChild<ThreadStatusView*>();
    ASSERT_NE(status, nullptr);
    w.selectPath("Threads\\Thread Messages");
    auto* messages = w.findChild<ThreadMessagesView*>();
    ASSERT_NE(messages, nullptr);
    // The hints below cover only rows that are open, so the texts under closed nodes would go
    // unchecked.
    messages->tree()->expandAll();
    for (QTreeWidget* tree : {static_cast<QTreeWidget*>(status), messages->tree()}) {
        EXPECT_EQ(kvtest::cutHeaderCaptions(*tree->header()), std::vector<std::string>{});
        // The last column is left out of the width check. The hint is asked for through the base
        // class because QTreeView makes this method protected.
        for (int c = 0; c + 1 < tree->columnCount(); ++c)
            EXPECT_GE(tree->columnWidth(c), static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(c)) << c;
    }
    kvtest::screenshot(w, "main_thread_messages_default_size");
    w.selectPath("Threads\\Thread Status");
    kvtest::screenshot(w, "main_thread_status_default_size");
}

// The fax timer's narrow cell shows a receive result whole, and narrows again for its picture.
TEST(MainWindow, TheTimerCellShowsAReceiveResultWhole) {
    FakeCore core;
    MainWindow w(core);
    w.show();
    QLabel* cell = w.statusPanel(2);
    // The width before any text is set, against which the last check measures that the cell has
    // really shrunk back.
    const int narrow = cell->width();
    MainWindowAdminView view(w);
    view.SetStatusPanelText(2, "Fax Receive Failed");
    // Compares with the contents and not the whole cell, since a frame takes some of the width
    // away from the text.
    EXPECT_GE(cell->contentsRect().width(), cell->fontMetrics().horizontalAdvance("Fax Receive Failed"));
    QApplication::processEvents();  // the status bar lays its cells out again
    kvtest::screenshot(w, "main_status_receive_result");
    view.SetStatusPanelImage(2, ImageTimerOn);
    // Setting a picture has to undo the widening, or the cell would stay broad for the rest of the
    // run.
    EXPECT_EQ(cell->width(), narrow);
}

// Modems with no bytes yet have no slice to label: the chart shows no labels on top of each
// other, and the legend still names every modem.
TEST(MainWindow, AnEmptyUsagePieLabelsOnlySlicesItDraws) {
    FakeCore core;
    // Clears both directions before the window is built, so all three modems have a slice of value
    // zero.
    core.sent = {};
    core.received = {};
    MainWindow w(core);
    w.show();
    w.selectPath("Modems\\Modem Usage");
    auto slices = [&] { return static_cast<QPieSeries*>(w.usageChart()->series().at(0))->slices(); };
    // The slices are there even with no bytes, which is what lets the legend list the modems.
    ASSERT_EQ(slices().size(), 3);
    for (QPieSlice* s : slices()) EXPECT_FALSE(s->isLabelVisible()) << s->label().toStdString();
    EXPECT_TRUE(w.usageChart()->legend()->isVisible());
    EXPECT_EQ(w.usageChart()->legend()->markers().size(), 3);
    kvtest::screenshot(w, "main_modem_usage_empty");
    core.sent[2] = 100;
    // Choosing the view again makes the chart read the counters anew. Only modem 2 now has a
    // value, so only its slice gets a label.
    w.command(Command::ShowModemUsageSent);
    EXPECT_FALSE(slices()[0]->isLabelVisible());
    EXPECT_TRUE(slices()[1]->isLabelVisible());
}

// Needs no window: the conversion is a plain function that reports its outcome as a flag and a
// message for the user.
TEST(MainWindow, ApfConvertsToTiff) {
    kvtest::TempDir dir{"kvapf"};
    const std::string apf = (dir.path() / "in.apf").string();
    const std::string tif = (dir.path() / "out.tif").string();
    kvtest::writeStripedApf(apf, 2, 40);
    ApfConversion ok = ConvertApfFileToTif(apf, tif);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.message, "Conversion was successful.  File: " + tif + " created.");
    EXPECT_GT(fs::file_size(tif), 0u);
    // A source that does not exist comes back as a failed result with the reason after a fixed
    // beginning, so the caller has no exception to catch. Only the beginning is compared, since
    // the reason may vary.
    ApfConversion bad = ConvertApfFileToTif((dir.path() / "missing.apf").string(), tif);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message.rfind("Conversion failed with message: ", 0), 0u);
}

}  // namespace
