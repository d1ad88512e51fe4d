// The Modem Status rows and the receive status window follow their models; the monitoring
// box and Cancel reach them.
#include <gtest/gtest.h>

#include "coreview_fixture.h"
#include "ui_support.h"
#include "ui/mainwindow.h"
#include "server/core/records.h"
#include "ui/modemviews.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>

namespace {

using namespace kv::server;
using namespace kv::ui;

TEST(ModemViews, RowsShowAndTheMonitoringBoxIsForwarded) {
    kvtest::uiApp();
    ModemStatusView model;
    ModemStatusTree tree(model);
    const int gen = model.beginRebuild();
    model.addRow(gen, {"1", "Modem 1", "Receive Only", "N/A", "Monitoring Calls", "True", "No", "On"});
    model.addRow(gen, {"3", "Modem 3", "Send Only", "Idle", "N/A", "", "No", "Off"});
    ASSERT_EQ(tree.topLevelItemCount(), 2);
    EXPECT_EQ(tree.headerItem()->text(5), "Monitoring ?");
    auto* row = tree.topLevelItem(0);
    EXPECT_EQ(row->text(4), "Monitoring Calls");
    EXPECT_EQ(row->checkState(5), Qt::Checked);
    EXPECT_FALSE(tree.topLevelItem(1)->data(5, Qt::CheckStateRole).isValid());  // no box without a receiver
    kvtest::screenshot(tree, "modem_status");
    QSignalSpy spy(&tree, &ModemStatusTree::monitoringToggled);
    row->setCheckState(5, Qt::Unchecked);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1);
    EXPECT_FALSE(spy.at(0).at(1).toBool());
}

// The widest texts each column shows, in rows as the server builds them.
void fillWidestRows(ModemStatusView& model) {
    const int gen = model.beginRebuild();
    model.addRow(gen, {"1", "U.S. Robotics 56K Faxmodem", "Send + Receive", "Sending Fax", "", "", "No", "Append"});
    model.addRow(gen, {"2", "Modem 2", "Receive Only", "N/A", "Idle (Not Monitoring)", "False", "Yes", "Paused"});
    model.addRow(gen, {"3", "Modem 3", "Send + Receive", "Idle", "Monitoring Calls", "True", "No", "On"});
    model.addRow(gen, {"32", "Modem 32", "Send Only", "Idle", "N/A", "", "No", "Off"});
}

int columnsWidth(const QTreeWidget& tree) {
    int total = 0;
    for (int c = 0; c < tree.columnCount(); ++c) total += tree.columnWidth(c);
    return total;
}

// Every caption and cell whose text is wider than its column leaves: what it needs besides
// its letters are the text margins, and the check box in "Monitoring ?".
std::vector<std::string> cutTexts(const QTreeWidget& tree) {
    std::vector<std::string> cut;
    const QFontMetrics cells(tree.font());
    const QFontMetrics captions(tree.header()->font());
    const int margins = 2 * (tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &tree) + 1);
    const int box = tree.style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &tree);
    for (int c = 0; c < tree.columnCount(); ++c) {
        const int width = tree.columnWidth(c);
        const QString caption = tree.headerItem()->text(c);
        if (captions.horizontalAdvance(caption) + margins > width) cut.push_back("caption " + caption.toStdString());
        for (int r = 0; r < tree.topLevelItemCount(); ++r) {
            const QTreeWidgetItem* item = tree.topLevelItem(r);
            const int extra = item->data(c, Qt::CheckStateRole).isValid() ? box : 0;
            if (cells.horizontalAdvance(item->text(c)) + margins + extra > width)
                cut.push_back(item->text(c).toStdString() + " (column " + std::to_string(c) + ")");
        }
    }
    return cut;
}

// The two band captions stand over their columns, "#" and "Modem", then the rest, each whole.
void expectBandsOverTheirColumns(BandHeader& bands, const QTreeWidget& tree) {
    ASSERT_TRUE(bands.isVisible());
    const QRect description = bands.bandRect(0);
    const QRect state = bands.bandRect(1);
    EXPECT_EQ(description.width(), tree.columnWidth(0) + tree.columnWidth(1));
    EXPECT_EQ(state.left(), description.right() + 1);
    EXPECT_EQ(state.right() - description.left() + 1, columnsWidth(tree));
    const struct {
        QRect rect;
        const char* caption;
    } captions[] = {{description, ModemStatusView::kBands[0]}, {state, ModemStatusView::kBands[1]}};
    for (const auto& c : captions)
        EXPECT_LE(bands.fontMetrics().horizontalAdvance(QString::fromUtf8(c.caption)), c.rect.width()) << c.caption;
}

TEST(ModemViews, StatusFillsItsPanelWithBandsAndEveryCellWhole) {
    kvtest::uiApp();
    ModemStatusView model;
    ModemStatusPanel panel(model);
    fillWidestRows(model);
    ModemStatusTree* tree = panel.tree();
    // Sizes a page takes: as the main window opens, wider, and too narrow for the texts.
    const struct {
        int width;
        bool scrolls;
    } sizes[] = {{890, false}, {1300, false}, {420, true}};
    for (const auto& size : sizes) {
        panel.resize(size.width, 420);
        panel.show();
        QApplication::processEvents();
        EXPECT_EQ(cutTexts(*tree), std::vector<std::string>{}) << size.width;
        // Wide enough, the columns fill the list: no empty half beside them, no scrolling.
        if (!size.scrolls) {
            EXPECT_EQ(columnsWidth(*tree), tree->viewport()->width()) << size.width;
        }
        EXPECT_EQ(tree->horizontalScrollBar()->isVisible(), size.scrolls) << size.width;
        expectBandsOverTheirColumns(*panel.bands(), *tree);
        kvtest::screenshot(panel, "modem_status_panel_" + std::to_string(size.width));
    }
}

TEST(ModemViews, StatusPageOfTheMainWindowShowsEveryCellWhole) {
    kvtest::CoreViewFixture core;
    MainWindow w(core);
    w.show();
    w.selectPath("Modems\\Modem Status");
    fillWidestRows(core.modems);
    QApplication::processEvents();
    auto* panel = w.findChild<ModemStatusPanel*>();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(cutTexts(*panel->tree()), std::vector<std::string>{});
    EXPECT_EQ(columnsWidth(*panel->tree()), panel->tree()->viewport()->width());
    expectBandsOverTheirColumns(*panel->bands(), *panel->tree());
    kvtest::screenshot(w, "main_modem_status");
}

TEST(ModemViews, ReceiverWindowShowsItsModelAndCancels) {
    kvtest::uiApp();
    kv::evl::EventLoop loop;
    TFaxReceiverRecord receiver;
    TReceiverStatus model(loop);
    model.Receiver = &receiver;
    model.Caption = "Fax Receiver on Modem 2";
    ReceiverStatusWindow win(model);
    model.BeginSession(true);
    model.BeginPageData(true);
    model.SetBytesReceived(12345);
    EXPECT_EQ(win.label("lblBytesReceived")->text(), "12,345");
    EXPECT_EQ(win.label("Label12")->text(), "00:00:30");
    EXPECT_FALSE(win.label("Label12")->isHidden());
    EXPECT_EQ(win.windowTitle(), "Fax Receiver on Modem 2");
    kvtest::screenshot(win, "receiver_status");
    win.cancelButton()->click();
    EXPECT_TRUE(receiver.UserCancelled);
    EXPECT_EQ(win.label("StatusLine")->text(), "Cancelling Please Wait...");
    EXPECT_TRUE(win.label("Label12")->isHidden());
}

// A core whose rebuild skips a view that is not shown, as the server's does, and counts the
// rebuilds it made.
struct RebuildCountingCore : kvtest::CoreViewFixture {
    int rebuilds = 0;
    void refreshModemStatus() override {
        if (!modems.shown) return;
        ++rebuilds;
        const int gen = modems.beginRebuild();
        modems.addRow(gen, {"1", "Modem " + std::to_string(rebuilds), "Send Only", "Idle", "N/A", "", "No", "Off"});
    }
};

TEST(ModemViews, StatusIsRebuiltOnlyWhileItsNodeIsSelectedAndAgainWhenItComesBack) {
    RebuildCountingCore core;
    MainWindow w(core);
    EXPECT_FALSE(core.modems.shown) << "the window opens on Fax Jobs";
    // Each node is selected, then a fax event asks for a rebuild: on Modem Status both the
    // selection and the event rebuild, elsewhere neither does.
    const struct {
        const char* path;
        bool shown;
    } cases[] = {
        {"Modems\\Modem Status", true},
        {"Modems\\Modem Usage", false},
        {"Modems\\Modem Status", true},
        {"Fax Folders\\Outgoing Faxes", false},
        {"Modems", true},  // the heading passes the selection on to Modem Status
        {"Threads\\Thread Status", false},
        {"Message Log", false},
    };
    for (const auto& c : cases) {
        const int before = core.rebuilds;
        ASSERT_TRUE(w.selectPath(c.path)) << c.path;
        core.refreshModemStatus();
        EXPECT_EQ(core.modems.shown, c.shown) << c.path;
        EXPECT_EQ(core.rebuilds - before, c.shown ? 2 : 0) << c.path;
    }
    // The rows on the page are the last rebuild's.
    auto* panel = w.findChild<ModemStatusPanel*>();
    ASSERT_TRUE(panel);
    ASSERT_EQ(panel->tree()->topLevelItemCount(), 1);
    EXPECT_EQ(panel->tree()->topLevelItem(0)->text(1).toStdString(), "Modem " + std::to_string(core.rebuilds));
}

}  // namespace
