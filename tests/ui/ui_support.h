// The one QApplication the widget tests of this program share.
#pragma once

#include <QApplication>

namespace kvtest {

inline QApplication& uiApp() {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    if (auto* a = qobject_cast<QApplication*>(QApplication::instance())) return *a;
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

}  // namespace kvtest
