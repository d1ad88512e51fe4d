// The Modem Status rows and the receive status window follow their models; the monitoring
// box and Cancel reach them.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "server/core/records.h"
#include "ui/modemviews.h"

#include <QSignalSpy>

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

}  // namespace
