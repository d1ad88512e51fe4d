// The one QApplication the widget tests of this program share, and the pictures of the
// interface: with KV_SCREENS_DIR set, each test writes a PNG of every window it opens and
// a list of the windows it opened, so that a check after the suite finds any window that
// was opened and never pictured.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QHeaderView>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

namespace screens {

inline const char* folder() {
    const char* dir = std::getenv("KV_SCREENS_DIR");
    return dir && *dir ? dir : nullptr;
}

// A window opened or pictured during the current test.
struct Window {
    QPointer<QWidget> widget;
    std::string what;     // class and caption
    std::string picture;  // the PNG's name without ".png"; empty while none was written
};

inline std::vector<Window>& windows() {
    static std::vector<Window> w;
    return w;
}

inline std::string describe(const QWidget& w) {
    return std::string(w.metaObject()->className()) + " \"" + w.windowTitle().toStdString() + "\"";
}

inline Window& entry(QWidget& w) {
    for (auto& e : windows())
        if (e.widget == &w) return e;
    windows().push_back({&w, describe(w), {}});
    return windows().back();
}

// Notes every window that is shown; menus, drop-down lists and tool tips are parts of the
// window they open from.
class ShowWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Show && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            const Qt::WindowType type = w->windowType();
            if (w->isWindow() && type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop) entry(*w);
        }
        return false;
    }
};

// After each test: one line per window, "<picture>\t<what>", in windows/<test>.txt; an
// empty picture marks a window that was opened and not pictured. A test that opened no
// window leaves an empty list: it ran, and there is nothing to picture.
class Manifest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& test) override {
        auto& list = windows();
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        for (char& c : name)
            if (c == '/') c = '_';
        const std::string dir = std::string(folder()) + "/windows";
        QDir().mkpath(QString::fromStdString(dir));
        std::ofstream out(dir + "/" + name + ".txt");
        for (const auto& w : list) out << w.picture << '\t' << w.what << '\n';
        list.clear();
    }
};

// Every test of the suite leaves its list, also one that never makes the application.
inline const bool manifestInstalled = [] {
    if (folder()) ::testing::UnitTest::GetInstance()->listeners().Append(new Manifest);
    return true;
}();

}  // namespace screens

inline QApplication& uiApp() {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    if (auto* a = qobject_cast<QApplication*>(QApplication::instance())) return *a;
    static QApplication* a = new QApplication(argc, argv);
    if (screens::folder()) a->installEventFilter(new screens::ShowWatcher(a));
    return *a;
}

// With KV_SCREENS_DIR set, a picture of the widget as shown goes there as NAME.png; a
// widget that was never shown is first given its natural size. The picture counts for the
// window the widget belongs to.
inline void screenshot(QWidget& w, const std::string& name) {
    const char* dir = screens::folder();
    if (!dir) return;
    if (!w.isVisible()) w.adjustSize();
    const bool saved = w.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
    EXPECT_TRUE(saved) << "the picture " << name << " could not be written to " << dir;
    auto& e = screens::entry(*w.window());
    e.what = screens::describe(*w.window());
    if (saved) e.picture = name;
}

// The captions of the visible columns of a header that are narrower than their caption
// needs (a cut "Forwarded to Email ?"); empty when every caption can be read whole.
inline std::vector<std::string> cutHeaderCaptions(const QHeaderView& header) {
    std::vector<std::string> cut;
    for (int c = 0; c < header.count(); ++c)
        if (!header.isSectionHidden(c) && header.sectionSize(c) < header.sectionSizeHint(c))
            cut.push_back(header.model()->headerData(c, header.orientation()).toString().toStdString());
    return cut;
}

// Runs `step` on the modal dialog of type T once it is up (checked from the dialog's loop).
template <class T>
void whenModal(std::function<void(T&)> step) {
    auto* timer = new QTimer(QApplication::instance());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, step] {
        auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!w) return;
        timer->stop();
        timer->deleteLater();
        step(*w);
    });
    timer->start();
}

}  // namespace kvtest
