// The send status window follows its model under the offscreen platform: labels, progress,
// step line, visibility, and the Cancel button's state.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/sendstatusview.h"


namespace {

TEST(SendStatusView, ShowsTheTransmissionAndFollowsTheCancelState) {
    kvtest::uiApp();
    kv::server::TSenderStatus model;
    model.Caption = "Fax Sender on Modem 2";
    kv::ui::SendStatusView view(model);
    EXPECT_FALSE(view.isVisible());

    model.lbljobnumber = "42";
    model.lblPageLength = "10,000";
    model.lblBytesSent = "2,500";
    model.Progress = 25;
    model.CancelEnabled = false;
    model.Show();
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.windowTitle(), "Fax Sender on Modem 2");
    EXPECT_EQ(view.value("Job #:")->text(), "42");
    EXPECT_EQ(view.value("Page Length:")->text(), "10,000");
    EXPECT_EQ(view.value("Bytes Sent:")->text(), "2,500");
    EXPECT_EQ(view.value("Flow Control:")->text(), "Hardware");
    EXPECT_EQ(view.progress()->value(), 25);
    EXPECT_FALSE(view.cancelButton()->isEnabled());

    model.CancelEnabled = true;
    model.SetStatus("Dialing...");
    EXPECT_TRUE(view.cancelButton()->isEnabled());
    EXPECT_EQ(view.status()->text(), "Dialing...");
    kvtest::screenshot(view, "sender_status");
    view.cancelButton()->click();  // no component: nothing to cancel, nothing breaks

    model.Hide();
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(view.value("Job #:")->text(), "");
    EXPECT_EQ(view.elapsed()->text(), "  00:00:00  ");
    EXPECT_FALSE(view.cancelButton()->isEnabled());
}

}  // namespace
