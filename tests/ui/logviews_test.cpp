// Each activity view follows its model under the offscreen platform and forwards clicks.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/logviews.h"

#include <QSignalSpy>

namespace {

using namespace kv::server;
using namespace kv::ui;

// A fixed clock makes the stamps predictable. Just past noon also tests the 12-hour form, where
// the hour must stay 12 and read pm.
const kv::TDateTime kNoon = kv::encodeDateTime({2024, 3, 5, 12, 0, 1});

TEST(LogViews, MessageLogShowsTheLinesAndForwardsSave) {
    kvtest::uiApp();
    MessageLog model([] { return kNoon; });
    // The view is attached while the log is empty, so the text it shows must arrive through the
    // model's change notices.
    MessageLogView view(model);
    model.LogMessage("[SetFaxTimer] [Start][Timer On]");
    model.LogMessage("second");
    EXPECT_EQ(view.text()->toPlainText(),
              "[ 03/05/2024 12:00:01 ][SetFaxTimer] [Start][Timer On]\n[ 03/05/2024 12:00:01 ]second");
    kvtest::screenshot(view, "message_log");
    // The view does no saving of its own: a click becomes one signal, and whoever listens does the
    // work.
    QSignalSpy spy(&view, &MessageLogView::saveRequested);
    view.saveButton()->click();
    EXPECT_EQ(spy.count(), 1);
}

TEST(LogViews, ThreadMessagesShowOneNodePerSource) {
    kvtest::uiApp();
    ThreadMessages model([] { return kNoon; });
    ThreadMessagesView view(model);
    model.AddThreadMessage("Mailer Thread", "Quit Acknowledged");
    model.AddThreadMessage("Main Thread", "Stopping Mailer Thread...");
    model.AddThreadMessage("Mailer Thread", "again");
    auto* tree = view.tree();
    // Three messages from two sources make two nodes, in order of each source's first message. The
    // later "again" joins the existing mailer node as its second child and raises the count to 2.
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), "Mailer Thread");
    EXPECT_EQ(tree->topLevelItem(0)->text(1), "2 Messages");
    ASSERT_EQ(tree->topLevelItem(0)->childCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->child(1)->text(2), "again");
    EXPECT_EQ(tree->topLevelItem(0)->child(1)->text(1), "03/05/2024   12:00:01.000 pm");
    EXPECT_EQ(tree->topLevelItem(1)->text(1), "1 Message");
    kvtest::screenshot(view, "thread_messages");
}

TEST(LogViews, ThreadStatusDrawsBusyInRed) {
    kvtest::uiApp();
    ThreadStatus model;
    ThreadStatusView view(model);
    // The second row has no thread assigned, so its id of 0 is shown as "nil" and its state as
    // "Unassigned".
    model.set({ThreadStatus::row("Mailer Thread", true, 12, true), ThreadStatus::row("Printer Thread", false, 0, false)});
    ASSERT_EQ(view.topLevelItemCount(), 2);
    EXPECT_EQ(view.topLevelItem(0)->text(1), "12");
    EXPECT_EQ(view.topLevelItem(0)->text(2), "Busy");
    EXPECT_EQ(view.topLevelItem(0)->foreground(2).color(), QColor(Qt::red));
    EXPECT_EQ(view.topLevelItem(1)->text(1), "nil");
    EXPECT_EQ(view.topLevelItem(1)->text(2), "Unassigned");
    // Red is kept for the busy state, so an unassigned thread must not be drawn in it.
    EXPECT_NE(view.topLevelItem(1)->foreground(2).color(), QColor(Qt::red));
    kvtest::screenshot(view, "thread_status");
}

}  // namespace
