// Link labels that look disabled when they are.
#include "ui/linklabel.h"
#include "ui/guard.h"

#include <QEvent>

namespace kv::ui {

// With an empty clicked function no connection is made, so the label only displays its caption.
LinkLabel::LinkLabel(const QString& caption, QWidget* parent, std::function<void()> clicked, QColor colour)
    : QLabel(parent), caption_(caption), colour_(colour) {
    setCursor(Qt::PointingHandCursor);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    if (clicked) connect(this, &QLabel::linkActivated, this, guard("linkActivated", [f = std::move(clicked)] { f(); }));
    refresh();
}

void LinkLabel::setCaption(const QString& caption) {
    caption_ = caption;
    refresh();
}

// Qt also sends EnabledChange when a parent window is disabled or enabled, so the label follows
// the window's state. The base class handles the event first.
void LinkLabel::changeEvent(QEvent* e) {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::EnabledChange || e->type() == QEvent::PaletteChange) refresh();
}

void LinkLabel::refresh() {
    const QColor c = isEnabled() ? (colour_.isValid() ? colour_ : palette().color(QPalette::Active, QPalette::Link))
                                 : palette().color(QPalette::Disabled, QPalette::WindowText);
    // Escaping keeps a caption's own characters out of the markup: "A & B" goes in as "A &amp; B".
    setText(QStringLiteral("<a href=\"#\" style=\"color:%1\">%2</a>").arg(c.name(), caption_.toHtmlEscaped()));
}

}  // namespace kv::ui
