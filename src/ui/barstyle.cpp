/*
 * Turns the "Bar Style" number into style sheets for tool bars and status bars. BarStylesFor
 * splits the number into one look per kind of bar, the look selects a sheet, and the sheet is set
 * on the bar unless a property on the bar says that it wears this look already. The overloads
 * without a number read it from the settings at each call, so calling them again after a change
 * restyles just the bars whose look differs.
 */
#include "ui/barstyle.h"

#include "storage/settings.h"

#include <QStatusBar>
#include <QToolBar>
#include <QVariant>

namespace kv::ui {

namespace {

// A dynamic property on the bar itself holding the number of the look last set, so no list of
// styled bars has to be kept.
constexpr const char* kLookProperty = "kvBarLook";

const char* toolBarSheet(BarLook look) {
    switch (look) {
        case BarLook::Enhanced:
            return "QToolBar { border: 1px solid palette(mid); border-radius: 3px; spacing: 2px; }"
                   "QToolBar QToolButton { padding: 3px 6px; }";
        case BarLook::Flat:
            return "QToolBar { border: none; background: palette(window); }"
                   "QToolBar::separator { width: 1px; background: palette(mid); margin: 4px 3px; }";
        case BarLook::Office2003:
            // The background has fixed light colours, so the text colours are fixed as well; text
            // from a dark desktop's palette would be light and hard to read on it.
            return "QToolBar { border: none; border-bottom: 1px solid #6f9dd9;"
                   " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e3efff, stop:1 #9ebfef); }"
                   "QToolBar QToolButton { color: #000000; }"
                   "QToolBar QToolButton:disabled { color: #7f8fa6; }"
                   "QToolBar QToolButton:hover { background: #ffd78a; border: 1px solid #000080; }"
                   "QToolBar::separator { width: 1px; background: #6a8ccb; margin: 4px 3px; }";
        case BarLook::XP:
            return "QToolBar { border: none; border-bottom: 1px solid #c5c2b2;"
                   " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fcfcf9, stop:1 #e3e1d2); }"
                   "QToolBar QToolButton { color: #000000; }"
                   "QToolBar QToolButton:disabled { color: #a19f92; }"
                   "QToolBar QToolButton:hover { background: #c1d2ee; border: 1px solid #316ac5; }"
                   "QToolBar::separator { width: 1px; background: #c5c2b2; margin: 4px 3px; }";
        // Listed without a default label, so a compiler that checks switches over enums can report
        // a look added later without a sheet.
        case BarLook::Standard: break;
    }
    return "";  // the desktop's own look
}

const char* statusBarSheet(BarLook look) {
    switch (look) {
        case BarLook::Enhanced: return "QStatusBar::item { border: 1px solid palette(mid); border-radius: 2px; }";
        case BarLook::Flat: return "QStatusBar::item { border: none; }";
        case BarLook::Office2003:
            // The item rule drops the full border and keeps just a line on the right, which serves
            // as the divider between fields.
            return "QStatusBar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #e3efff, stop:1 #9ebfef); }"
                   "QStatusBar QLabel { color: #000000; }"
                   "QStatusBar::item { border: none; border-right: 1px solid #6f9dd9; }";
        case BarLook::XP:
            return "QStatusBar { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #fcfcf9, stop:1 #e3e1d2); }"
                   "QStatusBar QLabel { color: #000000; }"
                   "QStatusBar::item { border: none; border-right: 1px solid #c5c2b2; }";
        case BarLook::Standard: break;
    }
    return "";
}

// Style sheets cost a restyle of the whole bar, so a bar keeps the look it has.
void setLook(QWidget& w, BarLook look, const char* sheet) {
    // An unset property converts to 0, so without isValid a bar that was never styled would pass
    // for one wearing look number 0.
    const QVariant now = w.property(kLookProperty);
    if (now.isValid() && now.toInt() == int(look)) return;
    // The property is what later calls compare, not the sheet itself: a sheet put on the bar by
    // other means stays until a different look is asked for.
    w.setProperty(kLookProperty, int(look));
    w.setStyleSheet(QString::fromLatin1(sheet));
}

}  // namespace

void ApplyBarStyle(QWidget& window, int32_t barStyle) {
    const BarLook look = BarStylesFor(barStyle).toolBars;
    if (auto* bar = qobject_cast<QToolBar*>(&window)) setLook(*bar, look, toolBarSheet(look));
    // findChildren searches all levels below the window but leaves out the window itself, hence
    // the separate cast above for a tool bar passed in directly.
    for (QToolBar* bar : window.findChildren<QToolBar*>()) setLook(*bar, look, toolBarSheet(look));
}

void ApplyStatusBarStyle(QStatusBar& bar, int32_t barStyle) {
    const BarLook look = BarStylesFor(barStyle).statusBar;
    setLook(bar, look, statusBarSheet(look));
}

void ApplyBarStyle(QWidget& window) { ApplyBarStyle(window, Settings().BarStyle); }
void ApplyStatusBarStyle(QStatusBar& bar) { ApplyStatusBarStyle(bar, Settings().BarStyle); }

}  // namespace kv::ui
