// The tool bar controls both previews (fax images and reports) share: text buttons, and
// First, Previous, "Page n of m", Next and Last with the buttons that lead nowhere disabled.
#pragma once

class QLabel;
class QString;
class QToolBar;
class QToolButton;

namespace kv::ui {

// A text button added at the end of the tool bar.
QToolButton* AddToolButton(QToolBar* bar, const QString& text);

struct PageButtons {
    QToolButton* first = nullptr;
    QToolButton* previous = nullptr;
    QLabel* label = nullptr;
    QToolButton* next = nullptr;
    QToolButton* last = nullptr;

    // Adds them to `bar` in that order.
    static PageButtons AddTo(QToolBar* bar);
    // Shows page `page` (counted from 1) of `count`.
    void Show(int page, int count) const;
};

}  // namespace kv::ui
