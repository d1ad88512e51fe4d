// The one QApplication the widget tests of this program share.
#pragma once

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <string>

namespace kvtest {

inline QApplication& uiApp() {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    if (auto* a = qobject_cast<QApplication*>(QApplication::instance())) return *a;
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// With KV_SCREENS_DIR set, a picture of the widget as shown goes there as NAME.png.
inline void screenshot(QWidget& w, const std::string& name) {
    const char* dir = std::getenv("KV_SCREENS_DIR");
    if (!dir || !*dir) return;
    w.adjustSize();
    w.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

}  // namespace kvtest
