// The label that the backup, maintenance-log, merge, table-status and settings windows use
// for folder paths: a label that draws its caption itself, optionally shortened with an
// ellipsis (ui/ellipsis.h), and engraved when disabled.
#pragma once

#include "ui/ellipsis.h"

#include <QLabel>

namespace kv::ui {

class TEllipsLabel : public QLabel {
    Q_OBJECT
public:
    explicit TEllipsLabel(const QString& text = {}, QWidget* parent = nullptr);

    TEllipsType EllipsType() const { return ellipsType_; }
    // A different value is kept and the label repainted.
    void setEllipsType(TEllipsType type);
    // On, "&" marks the next character as the accelerator (drawn underlined); off, as a
    // label without a buddy, "&" is drawn as it is, so a folder named "R&D" reads right.
    bool ShowAccelChar() const { return showAccelChar_; }
    void setShowAccelChar(bool on);

    // The caption as it is drawn into the label's width now.
    QString drawnText() const;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    TEllipsType ellipsType_ = TEllipsType::etNone;
    bool showAccelChar_ = false;
};

}  // namespace kv::ui
