// The previews' tool buttons, page buttons and page label.
#include "ui/pagebuttons.h"

#include <QLabel>
#include <QToolBar>
#include <QToolButton>

namespace kv::ui {

QToolButton* AddToolButton(QToolBar* bar, const QString& text) {
    auto* b = new QToolButton(bar);
    b->setText(text);
    bar->addWidget(b);
    return b;
}

PageButtons PageButtons::AddTo(QToolBar* bar) {
    PageButtons p;
    p.first = AddToolButton(bar, "First");
    p.previous = AddToolButton(bar, "Previous");
    p.label = new QLabel(bar);
    p.label->setAlignment(Qt::AlignCenter);
    // Short texts such as "Page 1 of 2" leave the label at this width, so Next and Last keep their
    // place.
    p.label->setMinimumWidth(90);
    bar->addWidget(p.label);
    p.next = AddToolButton(bar, "Next");
    p.last = AddToolButton(bar, "Last");
    return p;
}

// Going back needs a page above 1 and going forward a page below count, so "Page 1 of 1" disables
// all four buttons and page 2 of 3 enables them all.
void PageButtons::Show(int page, int count) const {
    label->setText(QString("Page %1 of %2").arg(page).arg(count));
    first->setEnabled(page > 1);
    previous->setEnabled(page > 1);
    next->setEnabled(page < count);
    last->setEnabled(page < count);
}

}  // namespace kv::ui
