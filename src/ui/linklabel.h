// The window's link labels ("Refresh Jobs List", "Expand Tree", "Help with Patterns"): a
// caption drawn as a link that runs a command, and drawn in the disabled text colour while
// the label or a window around it is disabled (a locked window), like every other control.
#pragma once

#include <QColor>
#include <QLabel>

#include <functional>

namespace kv::ui {

class LinkLabel : public QLabel {
    Q_OBJECT
public:
    // `colour` is the link's colour while enabled; invalid: the palette's link colour.
    LinkLabel(const QString& caption, QWidget* parent, std::function<void()> clicked = {}, QColor colour = {});
    const QString& caption() const { return caption_; }
    void setCaption(const QString& caption);

protected:
    void changeEvent(QEvent* e) override;

private:
    // A link's colour is fixed when its text is read, so the text is made anew on each change.
    void refresh();

    QString caption_;
    QColor colour_;
};

}  // namespace kv::ui
