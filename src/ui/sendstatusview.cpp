// The send status window's widget: a grid of captions and values, the progress bar, the
// elapsed time, the log state, the step line and the Cancel button.
#include "ui/sendstatusview.h"

#include <QGridLayout>
#include <QVBoxLayout>

namespace kv::ui {

namespace {
struct Row {
    const char* caption;
    std::string server::TSenderStatus::*field;
};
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
    : QWidget(parent), model_(model), link_(model.changed, [this] { refresh(); }) {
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
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.btnCancelClick(); });
    refresh();
}

QLabel* SendStatusView::value(const std::string& caption) const {
    auto it = values_.find(caption);
    return it == values_.end() ? nullptr : it->second;
}

void SendStatusView::refresh() {
    setWindowTitle(QString::fromStdString(model_.Caption));
    for (const auto& row : kRows) values_[row.caption]->setText(QString::fromStdString(model_.*row.field));
    progress_->setValue(model_.Progress);
    elapsed_->setText(QString::fromStdString(model_.Elapsed));
    logState_->setText(QString::fromStdString(model_.LogStateText));
    status_->setText(QString::fromStdString(model_.StatusText));
    cancel_->setEnabled(model_.CancelEnabled);
    move(model_.HomeLeft, model_.HomeTop);
    setVisible(model_.Showing);
}

}  // namespace kv::ui
