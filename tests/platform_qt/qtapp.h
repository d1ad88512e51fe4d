// The one application object of this suite's process, made by whichever test needs it first.
#pragma once

#include <QApplication>

namespace kvtest {

// Lives until the process ends: destroyed among the exit handlers, after a menu has been
// shown, Qt's input devices would outlive what they need.
inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "test_platform_qt";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

}  // namespace kvtest
