// The page controls both previews (fax images and reports) put on their tool bars: First,
// Previous, "Page n of m", Next and Last, the buttons that lead nowhere disabled.
#pragma once

class QLabel;
class QToolBar;
class QToolButton;

namespace kv::ui {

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
