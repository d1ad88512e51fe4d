// The activity views on a fixed clock: message log lines and their limit, the log file
// they mirror, the thread-messages tree and its pruning, thread status rows, line windows
// and the result texts.
#include <gtest/gtest.h>

#include "server/core/logs.h"
#include "support/tempdir.h"

namespace kvtest {
namespace {

using namespace kv::server;

const kv::TDateTime kMorning = kv::encodeDateTime({2024, 3, 5, 9, 7, 3}) + 42.0 / 86400000.0;
const kv::TDateTime kEvening = kv::encodeDateTime({2024, 12, 31, 23, 59, 58}) + 999.0 / 86400000.0;

TEST(MessageLogView, LinesCarryDateAndTimeInBracketsAndRestartPastTheLimit) {
    kv::TDateTime now = kMorning;
    MessageLog log([&] { return now; });
    int notified = 0;
    log.changed.subscribe([&] { ++notified; });
    log.LogMessage("[SendAvailableFaxes] Reentrancy denied");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "[ 03/05/2024 09:07:03 ][SendAvailableFaxes] Reentrancy denied");
    now = kEvening;
    for (int i = 2; i <= 1000; ++i) log.LogMessage("line " + std::to_string(i));
    EXPECT_EQ(log.lines().size(), 1000u);
    EXPECT_EQ(log.lines().back(), "[ 12/31/2024 23:59:58 ]line 1000");
    log.LogMessage("line 1001");  // the 1001st entry empties the box first
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[ 12/31/2024 23:59:58 ]Messages cleared",
                                                     "[ 12/31/2024 23:59:58 ]line 1001"}));
    EXPECT_EQ(notified, 1001);
}

TEST(MessageLogView, TheMirrorFileKeepsEveryLineAndSavingWritesTheView) {
    TempDir dir("kvlogs");
    MessageLog log([] { return kMorning; });
    log.LogMessage("before the mirror");
    ASSERT_TRUE(log.mirrorTo((dir / "server.log").string()));
    for (int i = 0; i < 1001; ++i) log.LogMessage("m" + std::to_string(i));
    const std::string mirrored = readFile(dir / "server.log");
    EXPECT_EQ(mirrored.find("before the mirror"), std::string::npos);
    EXPECT_EQ(mirrored.rfind("[ 03/05/2024 09:07:03 ]m0\n", 0), 0u);
    EXPECT_NE(mirrored.find("]Messages cleared\n"), std::string::npos);
    EXPECT_NE(mirrored.find("]m1000\n"), std::string::npos);
    ASSERT_TRUE(log.save((dir / "saved.txt").string()));
    EXPECT_EQ(readFile(dir / "saved.txt"),
              "[ 03/05/2024 09:07:03 ]Messages cleared\n[ 03/05/2024 09:07:03 ]m999\n"
              "[ 03/05/2024 09:07:03 ]m1000\n");
    EXPECT_FALSE(log.mirrorTo((dir / "missing" / "x.log").string()));
}

// A listener is the one subscribed, not a copy of it made for each notification: what
// it keeps (shown once, counted) lasts from one notification to the next. One that goes
// away before its turn is not called; one that goes away while it runs finishes its run.
TEST(ViewNotifier, ListenersKeepTheirStateAndMayLeaveDuringANotification) {
    Notifier n;
    std::vector<std::string> said;
    bool up = true;
    n.subscribe([&, was = false]() mutable {
        if (up && !was) said.push_back("shown");
        was = up;
    });
    int second = 0, third = 0;
    n.subscribe([&, count = 0]() mutable { second = ++count; });
    n.subscribe([&] { ++third; });
    for (int i = 0; i < 5; ++i) n.notify();
    up = false;
    n.notify();
    up = true;
    n.notify();
    EXPECT_EQ(said, (std::vector<std::string>{"shown", "shown"}));
    EXPECT_EQ(second, 7);
    EXPECT_EQ(third, 7);

    // The first listener takes the third away: the third is no longer called.
    Notifier m;
    int calls = 0, thirdId = 0, selfId = 0;
    std::string leaver = "captured";
    m.subscribe([&] { m.unsubscribe(thirdId); });
    thirdId = m.subscribe([&] { ++calls; });
    selfId = m.subscribe([&, text = leaver] {
        m.unsubscribe(selfId);
        leaver = text + " after leaving";  // its own capture still there
    });
    m.notify();
    m.notify();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(leaver, "captured after leaving");
}

TEST(ThreadMessagesView, NodesCountTheirRowsAndAreCutBackBehindAMarker) {
    kv::TDateTime now = kMorning;
    ThreadMessages tree([&] { return now; });
    tree.AddThreadMessage("Mailer Thread", "Quit Acknowledged");
    ASSERT_EQ(tree.nodes().size(), 1u);
    EXPECT_EQ(tree.nodes()[0].countText(), "1 Message");
    EXPECT_EQ(tree.nodes()[0].rows[0].time, "03/05/2024   09:07:03.042 am");
    now = kEvening;
    tree.AddThreadMessage("Main Thread", "x");
    EXPECT_EQ(tree.nodes()[1].rows[0].time, "12/31/2024   11:59:58.999 pm");

    for (int i = 2; i <= 50; ++i) tree.AddThreadMessage("Mailer Thread", "msg " + std::to_string(i));
    EXPECT_EQ(tree.nodes()[0].rows.size(), 50u);
    tree.AddThreadMessage("Mailer Thread", "msg 51");
    const auto& rows = tree.nodes()[0].rows;
    ASSERT_EQ(rows.size(), 31u);
    EXPECT_EQ(rows[0].time, "");
    EXPECT_EQ(rows[0].text, "...Earlier Messages Pruned...");
    EXPECT_EQ(rows[1].text, "msg 22");
    EXPECT_EQ(rows[30].text, "msg 51");
    EXPECT_EQ(tree.nodes()[0].countText(), "31 Messages");
    // It grows to 51 again and the old marker goes with the oldest rows.
    for (int i = 52; i <= 71; ++i) tree.AddThreadMessage("Mailer Thread", "msg " + std::to_string(i));
    EXPECT_EQ(tree.nodes()[0].rows.size(), 31u);
    EXPECT_EQ(tree.nodes()[0].rows[0].text, "...Earlier Messages Pruned...");
    EXPECT_EQ(tree.nodes()[0].rows[1].text, "msg 42");
    EXPECT_EQ(tree.nodes()[1].rows.size(), 1u);  // other nodes untouched
}

TEST(ThreadMessagesView, ExportsCaptionsThenEachNodeAndItsRows) {
    ThreadMessages tree([] { return kMorning; });
    tree.AddThreadMessage("Main Thread", "Stopping Mailer Thread...");
    tree.AddThreadMessage("Mailer Thread", "Quit Acknowledged");
    EXPECT_EQ(tree.exportText(),
              "Thread\tDate / Time\tMessage\n\n"
              "Main Thread\t1 Message\t\n\t03/05/2024   09:07:03.042 am\tStopping Mailer Thread...\n"
              "Mailer Thread\t1 Message\t\n\t03/05/2024   09:07:03.042 am\tQuit Acknowledged\n");
}

TEST(ThreadStatusView, RowsShowIdentifierAndStateOrNilAndUnassigned) {
    EXPECT_EQ(ThreadStatus::row("Mailer Thread", false, 7, true).id, "nil");
    EXPECT_EQ(ThreadStatus::row("Mailer Thread", false, 7, true).status, "Unassigned");
    const auto busy = ThreadStatus::row("Printer Thread", true, 42, true);
    EXPECT_EQ(busy.id, "42");
    EXPECT_EQ(busy.status, "Busy");
    EXPECT_TRUE(busy.busy());
    EXPECT_FALSE(ThreadStatus::row("Printer Thread", true, 42, false).busy());
}

TEST(LineWindows, TakeLinesOnlyWhileOpen) {
    LineWindow shutdown("Performing Shutdown Sequence");
    shutdown.addLine("Stopping Printer Thread...");
    EXPECT_TRUE(shutdown.lines().empty());
    shutdown.open();
    shutdown.addLine("Shutting Down Mailer Thread...");
    shutdown.addLine("Thread Terminated");
    EXPECT_EQ(shutdown.status(), "Thread Terminated");
    EXPECT_EQ(shutdown.lines().size(), 2u);
    shutdown.close();
    EXPECT_FALSE(shutdown.isOpen());
    EXPECT_TRUE(shutdown.lines().empty());
}

TEST(ResultTexts, ServerCodesEngineCodesAndNone) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {{9001, "Fax Job Image is Corrupt"}, {9002, "Convert to Fax Format Failed"},
                          {9003, ""}, {9004, ""}, {1, ""}, {0, "OK"}};
    for (const auto& c : cases) EXPECT_EQ(FaxErrorText(c.code), c.text) << c.code;
    EXPECT_FALSE(FaxErrorText(-6005).empty());
}

}  // namespace
}  // namespace kvtest
