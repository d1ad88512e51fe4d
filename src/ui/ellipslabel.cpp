// Painting: the background unless transparent, the frame, then the caption with the label's
// alignment, wrapping, layout and ellipsis; a disabled caption twice, in the highlight
// colour one pixel right and down and in the shadow colour in place.
#include "ui/ellipslabel.h"

#include <QPainter>
#include <QStyle>

namespace kv::ui {

TEllipsLabel::TEllipsLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void TEllipsLabel::setEllipsType(TEllipsType type) {
    if (type == ellipsType_) return;
    ellipsType_ = type;
    update();
}

void TEllipsLabel::setShowAccelChar(bool on) {
    if (on == showAccelChar_) return;
    showAccelChar_ = on;
    update();
}

QString TEllipsLabel::drawnText() const {
    if (wordWrap() || ellipsType_ == TEllipsType::etNone) return text();
    const QFontMetrics fm(font());
    const auto measure = [&fm](const std::string& s) { return fm.horizontalAdvance(QString::fromStdString(s)); };
    return QString::fromStdString(
        EllipsText(text().toStdString(), ellipsType_, contentsRect().width(), measure));
}

void TEllipsLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect r = contentsRect();
    if (autoFillBackground()) p.fillRect(r, palette().color(backgroundRole()));
    drawFrame(&p);

    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    int flags = static_cast<int>(align & (Qt::AlignHorizontal_Mask | Qt::AlignVertical_Mask));
    flags |= wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine;
    if (showAccelChar_) flags |= Qt::TextShowMnemonic;
    const QString caption = drawnText();

    p.setFont(font());
    p.setClipRect(r);
    if (isEnabled()) {
        p.setPen(palette().color(QPalette::Active, foregroundRole()));
        p.drawText(r, flags, caption);
        return;
    }
    p.setPen(palette().color(QPalette::Light));
    p.drawText(r.translated(1, 1), flags, caption);
    p.setPen(palette().color(QPalette::Dark));
    p.drawText(r, flags, caption);
}

}  // namespace kv::ui
