// The Qt host of the event loop.
#include "platform/qt/qthost.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <climits>

namespace kv::evl {

namespace {

int toTimerMs(Duration d) {
    if (d <= Duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

QtHost::QtHost(EventLoop& loop, int topLevelLoopLevel, QObject* parent)
    : QObject(parent), loop_(loop), topLevel_(topLevelLoopLevel), notifier_(loop.wakeFd(), QSocketNotifier::Read) {
    deadlineTimer_.setSingleShot(true);
    deadlineTimer_.setTimerType(Qt::PreciseTimer);
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { dispatch(); });
    connect(&deadlineTimer_, &QTimer::timeout, this, [this] {
        // Qt got round to the timer: idle enough for a virtual clock to move.
        if (const auto next = loop_.nextDeadline()) loop_.clock().idleUntil(*next);
        dispatch();
    });
    loop_.setHost(this);
    rearm();
}

QtHost::~QtHost() {
    if (loop_.host() == this) loop_.setHost(nullptr);
}

void QtHost::dispatch() {
    loop_.processPending();
    rearm();
}

void QtHost::rearm() {
    std::optional<TimePoint> next = loop_.nextDeadline();
    // Top-level work held back by a Qt loop nested outside our handlers (a modal dialog
    // opened by a widget): look again every tick until it can run.
    if (loop_.topLevelWorkPending()) {
        const TimePoint soon = loop_.clock().now() + kTick;
        next = next ? std::min(*next, soon) : soon;
    }
    if (!next) {
        deadlineTimer_.stop();
        return;
    }
    deadlineTimer_.start(toTimerMs(loop_.clock().sleepBefore(*next)));
}

void QtHost::idleWait(std::optional<TimePoint> deadline) {
    // Our notifier and deadline timer dispatch the loop from inside processEvents; this
    // timer only makes sure processEvents returns by `deadline`.
    QTimer wakeUp;
    wakeUp.setSingleShot(true);
    wakeUp.setTimerType(Qt::PreciseTimer);
    if (deadline) {
        connect(&wakeUp, &QTimer::timeout, this, [this, d = *deadline] { loop_.clock().idleUntil(d); });
        wakeUp.start(toTimerMs(loop_.clock().sleepBefore(*deadline)));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

int QtHost::depth() const {
    return std::max(0, QThread::currentThread()->loopLevel() - topLevel_);
}

void EndNestedWindowLoops() {
    // A menu run by exec() has a loop of its own; closing it ends that loop. Popups stack,
    // so close them until none is left.
    for (QWidget* popup = QApplication::activePopupWidget(); popup; popup = QApplication::activePopupWidget()) {
        popup->close();
        if (QApplication::activePopupWidget() == popup) popup->hide();  // one that would not close
        if (QApplication::activePopupWidget() == popup) break;
    }
    QList<QPointer<QDialog>> dialogs;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->isModal()) dialogs.append(d);
    for (const QPointer<QDialog>& d : dialogs) {
        if (d) d->reject();
        if (d && d->isVisible()) d->hide();
    }
}

}  // namespace kv::evl
