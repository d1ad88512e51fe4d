// A status window's widget tied to its model's life: when the model goes, the widget lets
// go of it at once and is deleted by the event loop, never under its own Cancel handler.
#include "ui/statuswindows.h"

#include "ui/modemviews.h"
#include "ui/sendstatusview.h"

#include <QPointer>

namespace kv::ui {

namespace {

constexpr Qt::WindowFlags kFlags =
    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinMaxButtonsHint;

template <class Widget>
class Held : public server::StatusView {
public:
    explicit Held(Widget* w) : w_(w) {}
    ~Held() override {
        if (!w_) return;
        w_->detach();
        w_->hide();
        w_->deleteLater();
    }

private:
    QPointer<Widget> w_;
};

template <class Widget, class Model>
std::unique_ptr<server::StatusView> make(Model& model, QWidget* owner) {
    auto* w = new Widget(model);
    w->setParent(owner, kFlags);  // a window of its own, hidden until its model shows
    return std::make_unique<Held<Widget>>(w);
}

}  // namespace

std::unique_ptr<server::StatusView> MakeSendStatusWindow(server::TSenderStatus& model, QWidget* owner) {
    return make<SendStatusView>(model, owner);
}

std::unique_ptr<server::StatusView> MakeReceiveStatusWindow(server::TReceiverStatus& model, QWidget* owner) {
    return make<ReceiverStatusWindow>(model, owner);
}

}  // namespace kv::ui
