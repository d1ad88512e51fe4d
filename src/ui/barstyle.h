// "Bar Style": the look of tool bars and status bars, set on a window when it is made and
// again after the settings command.
#pragma once

#include <cstdint>

class QStatusBar;
class QWidget;

namespace kv::ui {

// Every tool bar of `window` (the window itself when it is one) takes the tool-bar look of
// `barStyle`; a bar that has the look already is left alone.
void ApplyBarStyle(QWidget& window, int32_t barStyle);
// The status bar takes the status-bar look of `barStyle`, when it has another.
void ApplyStatusBarStyle(QStatusBar& bar, int32_t barStyle);
// The same with "Bar Style" as the settings hold it now.
void ApplyBarStyle(QWidget& window);
void ApplyStatusBarStyle(QStatusBar& bar);

}  // namespace kv::ui
