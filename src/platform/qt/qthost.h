// Drives the main event loop from Qt's: the loop's wake-up descriptor feeds a socket
// notifier and its next deadline a single-shot timer, so our messages and timers are
// dispatched inside every Qt loop, modal dialogs included; the loop's own waits keep
// Qt's windows working.
#pragma once

#include "platform/evl.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace kv::evl {

class QtHost final : public QObject, public EventLoop::Host {
    Q_OBJECT
public:
    // `topLevelLoopLevel`: Qt's loop level at which the loop counts as not nested (1 while
    // the application's exec() runs; 0 when nothing calls exec()). Needs a Qt application
    // object; must not outlive the loop.
    explicit QtHost(EventLoop& loop, int topLevelLoopLevel = 1, QObject* parent = nullptr);
    ~QtHost() override;

    void idleWait(std::optional<TimePoint> deadline) override;
    int depth() const override;
    // The host's loop level changes when the application's exec() starts.
    void setTopLevelLoopLevel(int level) { topLevel_ = level; }

private:
    void dispatch();
    void rearm();

    EventLoop& loop_;
    int topLevel_;
    QSocketNotifier notifier_;
    QTimer deadlineTimer_;
};

// Ends every window loop nested in Qt's loop on this thread, so that work held back until
// the loop is back at its top level (the close at the end of a session) can run: open
// menus and other popups are closed, and every modal dialog is rejected, which gives its
// cancelling answer; a dialog that refuses is hidden, which ends its loop all the same.
void EndNestedWindowLoops();

}  // namespace kv::evl
