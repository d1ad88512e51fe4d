// The Qt host: the shared event-loop suite runs with Qt's loop as the host, and our
// messages, timers and top-level work behave inside Qt's nested loops (modal dialogs),
// which the end of a session ends, menus and dialogs that refuse to cancel included.
#include "platform/qt/qthost.h"

#include "evl_host.h"
#include "qtapp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QMenu>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace kv;
using namespace kv::evl;
using namespace std::chrono_literals;

namespace {

QApplication& app() { return kvtest::qtApp(); }

}  // namespace

namespace kvtest {

namespace {
// Qt's loop drives ours: the loop is dispatched only by the host's notifier and timer.
class QtDriver final : public LoopDriver {
public:
    explicit QtDriver(EventLoop& loop) : loop_(loop), host_(loop, 0) {}
    bool runUntil(const std::function<bool()>& pred, Duration timeout) override {
        // The run's bound is one of the loop's own timers, so the host wakes for it too.
        bool expired = false;
        Timer bound(loop_, [&] { expired = true; }, timeout);
        while (!pred() && !expired) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        return pred();
    }

private:
    EventLoop& loop_;
    QtHost host_;
};
}  // namespace

std::unique_ptr<LoopDriver> makeLoopDriver(EventLoop& loop) {
    app();
    return std::make_unique<QtDriver>(loop);
}

}  // namespace kvtest

namespace {

TEST(EvlQtHost, MessagesAndTimersAreDispatchedInsideAModalDialog) {
    app();
    ManualClock clock(TimePoint(std::chrono::hours(1)), true);
    EventLoop loop(clock);
    QtHost host(loop, 0);
    QDialog dialog;
    int ticked = 0;
    std::vector<std::string> trace;
    Timer timer(loop, [&] { ++ticked; }, ticks(5));
    const TargetId target = loop.addTarget("ThreadWindow", [&](Message& m) {
        trace.push_back("message " + std::to_string(m.id) + " at depth " + std::to_string(loop.depth()));
        if (m.id == 1152) dialog.done(QDialog::Accepted);
        return 0;
    });
    // Opened from a widget's slot, not from one of our handlers: only Qt knows it nests.
    QTimer::singleShot(0, &dialog, [&] {
        loop.atTopLevel([&] { trace.push_back("top-level work"); });
        std::thread([&] {
            loop.post(target, Message(1147));
            loop.post(target, Message(1152));
        }).detach();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(trace, (std::vector<std::string>{"message 1147 at depth 2", "message 1152 at depth 2"}));
    // Back at the top: the deferred work runs on the next dispatch, timers go on.
    const int before = ticked;
    kvtest::makeLoopDriver(loop)->runUntil([&] { return trace.size() == 3 && ticked > before; }, 10s);
    EXPECT_EQ(trace.back(), "top-level work");
    EXPECT_GT(ticked, before);
}

TEST(EvlQtHost, AHandlerThatOpensAModalDialogStillGetsMessagesInsideIt) {
    app();
    EventLoop loop;
    QtHost host(loop, 0);
    std::vector<std::string> trace;
    TargetId threadWindow = 0;
    threadWindow = loop.addTarget("ThreadWindow", [&](Message& m) {
        trace.push_back("report " + std::to_string(m.id));
        return 0;
    });
    std::thread worker;
    std::optional<intptr_t> answer;
    const TargetId mainWindow = loop.addTarget("MainWindow", [&](Message&) {
        // A message box shown by one of our handlers, with a worker reporting meanwhile.
        QDialog box;
        worker = std::thread([&] {
            loop.post(threadWindow, Message(1169));
            answer = loop.send(threadWindow, Message(1162), 10s);
            QMetaObject::invokeMethod(&box, [&box] { box.accept(); }, Qt::QueuedConnection);
        });
        box.exec();
        trace.push_back("box closed");
        return 0;
    });
    loop.post(mainWindow, Message(1137));
    kvtest::makeLoopDriver(loop);  // the application object
    while (std::find(trace.begin(), trace.end(), "box closed") == trace.end())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    worker.join();
    EXPECT_EQ(answer, 0);
    // Sent messages go before posted ones, so the two reports may come either way round.
    ASSERT_EQ(trace.size(), 3u);
    std::sort(trace.begin(), trace.begin() + 2);
    EXPECT_EQ(trace, (std::vector<std::string>{"report 1162", "report 1169", "box closed"}));
}

TEST(EvlQtHost, TheLoopsOwnWaitsKeepQtEventsFlowing) {
    app();
    ManualClock clock(TimePoint(std::chrono::hours(1)), false);
    EventLoop loop(clock);
    QtHost host(loop, 0);
    bool qtTimerFired = false;
    QTimer::singleShot(0, [&] { qtTimerFired = true; });
    // A nested wait of ours (a thread's ready report) while a Qt event is due.
    EXPECT_TRUE(loop.waitUntil([&] { return qtTimerFired; }, 10s));
}

// A dialog that will not be cancelled, as a "please wait" box may be.
class RefusingDialog : public QDialog {
public:
    void reject() override {}
};

TEST(EvlQtHost, EndingTheNestedWindowLoopsLetsTopLevelWorkRun) {
    app();
    EventLoop loop;
    QtHost host(loop, 0);
    std::vector<std::string> trace;
    const TargetId sessionEnd = loop.addTarget("SessionEnd", [&](Message&) {
        loop.atTopLevel([&] { trace.push_back("close"); });
        EndNestedWindowLoops();
        return 0;
    });
    const TargetId mainWindow = loop.addTarget("MainWindow", [&](Message&) {
        RefusingDialog dialog;
        QTimer::singleShot(0, &dialog, [&] {
            // Inside the dialog, a menu runs its own loop when the session ends.
            QMenu menu;
            menu.addAction("Item");
            QTimer::singleShot(0, &menu, [&] { loop.post(sessionEnd, Message(1)); });
            trace.push_back(menu.exec(QPoint(10, 10)) ? "menu item" : "menu closed");
        });
        dialog.exec();
        trace.push_back("dialog ended");
        return 0;
    });
    loop.post(mainWindow, Message(1137));
    // Should the loops stay, the test ends them itself after a while, and fails.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&trace] {
        trace.push_back("still open after 30 s");
        QCoreApplication::exit(1);
    });
    watchdog.start(30s);
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (std::find(trace.begin(), trace.end(), "close") == trace.end() && std::chrono::steady_clock::now() < bound)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    EXPECT_EQ(trace, (std::vector<std::string>{"menu closed", "dialog ended", "close"}));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
