// The send status window's widget: a grid of captions and values, the progress bar, the
// elapsed time, the log state, the step line and the Cancel button.
#include "ui/sendstatusview.h"
#include "ui/guard.h"

#include <QGridLayout>
#include <QVBoxLayout>

namespace kv::ui {

namespace {
// Shows the state of a running send by mirroring a sender status model into labels, a progress bar
// and a Cancel button. A table ties each caption to a model field and drives both the building of
// the grid and its refreshing. The model's change notification leads to refresh, which copies
// everything again; the click on Cancel goes the other way, into the model. Call detach before the
// model goes away, since the view holds a plain pointer to it.
struct Row {
    const char* caption;
    std::string server::TSenderStatus::*field;
};
// Captions are also the keys of values_, so each must be unique; a repeated one would leave the
// earlier label without updates.
const Row kRows[] = {
    {"Job #:", &server::TSenderStatus::lbljobnumber},
    {"Job Priority:", &server::TSenderStatus::lblPriority},
    {"Submitted By:", &server::TSenderStatus::lblSubmittedBy},
    {"Sending To:", &server::TSenderStatus::lblSendto},
    {"Phone:", &server::TSenderStatus::lblPhone},
    {"Page:", &server::TSenderStatus::lblCurrentPage},
    {"of", &server::TSenderStatus::lblTotalPages},
    {"Page Length:", &server::TSenderStatus::lblPageLength},
    {"Bytes Sent:", &server::TSenderStatus::lblBytesSent},
    {"Resolution:", &server::TSenderStatus::lblResolution},
    {"Speed:", &server::TSenderStatus::lblspeed},
    {"Pages Acknowledged:", &server::TSenderStatus::lblPagesAcked},
    {"Flow Control:", &server::TSenderStatus::lblFlow},
};
}  // namespace

SendStatusView::SendStatusView(server::TSenderStatus& model, QWidget* parent)
    : QWidget(parent), model_(&model), link_(std::make_unique<ModelLink>(model.changed, [this] { refresh(); })) {
    // The white window colour is painted for a child widget only with this flag set.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    auto* grid = new QGridLayout;
    int r = 0;
    for (const auto& row : kRows) {
        grid->addWidget(new QLabel(QString::fromUtf8(row.caption)), r, 0);
        auto* v = new QLabel;
        grid->addWidget(v, r++, 1);
        values_[row.caption] = v;
    }
    grid->addWidget(new QLabel("Progress:"), r, 0);
    progress_ = new QProgressBar;
    progress_->setRange(0, 100);
    grid->addWidget(progress_, r++, 1);
    elapsed_ = new QLabel;
    grid->addWidget(elapsed_, r++, 1);
    logState_ = new QLabel;
    grid->addWidget(logState_, r++, 0, 1, 2);
    auto* box = new QVBoxLayout(this);
    box->addLayout(grid);
    cancel_ = new QPushButton("Cancel");
    box->addWidget(cancel_);
    status_ = new QLabel;
    box->addWidget(status_);
    connect(cancel_, &QPushButton::clicked, this, guard("cancelClicked", [this] {
        if (model_) model_->btnCancelClick();
    }));
    // Comes last because it writes to every label and button created above.
    refresh();
}

// Uses find, so an unknown caption gives null and adds no empty entry to the map.
QLabel* SendStatusView::value(const std::string& caption) const {
    auto it = values_.find(caption);
    return it == values_.end() ? nullptr : it->second;
}

void SendStatusView::detach() {
    // The link goes first, so no change can call refresh any more. The last values stay on screen,
    // and Cancel is disabled.
    link_.reset();
    model_ = nullptr;
    cancel_->setEnabled(false);
}

void SendStatusView::refresh() {
    if (!model_) return;
    const auto& m = *model_;
    setWindowTitle(QString::fromStdString(m.Caption));
    for (const auto& row : kRows) values_[row.caption]->setText(QString::fromStdString(m.*row.field));
    // QProgressBar ignores values outside its range of 0 to 100 and keeps the previous one.
    progress_->setValue(m.Progress);
    elapsed_->setText(QString::fromStdString(m.Elapsed));
    logState_->setText(QString::fromStdString(m.LogStateText));
    status_->setText(QString::fromStdString(m.StatusText));
    cancel_->setEnabled(m.CancelEnabled);
    // Place and visibility follow the model too, so each refresh puts the widget back at its home
    // position.
    move(m.HomeLeft, m.HomeTop);
    setVisible(m.Showing);
}

}  // namespace kv::ui
