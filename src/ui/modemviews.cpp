// Modem Status rows and the receive status window drawn from their models.
#include "ui/modemviews.h"
#include "ui/guard.h"

#include <QFormLayout>
#include <QVBoxLayout>

namespace kv::ui {

ModemStatusTree::ModemStatusTree(server::ModemStatusView& model, QWidget* parent)
    : QTreeWidget(parent), model_(model), link_(model.changed, [this] { refresh(); }) {
    QStringList headers;
    for (const char* c : server::ModemStatusView::kColumns) headers << QString::fromUtf8(c);
    setHeaderLabels(headers);
    setRootIsDecorated(false);
    connect(this, &QTreeWidget::itemChanged, this, guard("onChanged", this, &ModemStatusTree::onChanged));
    refresh();
}

void ModemStatusTree::refresh() {
    filling_ = true;
    clear();
    for (const auto& r : model_.rows()) {
        auto* item = new QTreeWidgetItem(this);
        const std::string cells[] = {r.number, r.modem, r.configuredFor, r.sender, r.receiver, "", r.usingTapi, r.logState};
        for (int c = 0; c < 8; ++c) item->setText(c, QString::fromStdString(cells[c]));
        // The check box only where the modem receives.
        if (r.receiver != "N/A" && !r.monitoring.empty())
            item->setCheckState(5, r.monitoring == "True" ? Qt::Checked : Qt::Unchecked);
    }
    filling_ = false;
}

void ModemStatusTree::onChanged(QTreeWidgetItem* item, int column) {
    if (filling_ || column != 5) return;
    const int modem = item->text(0).trimmed().toInt();
    const bool on = item->checkState(5) == Qt::Checked;
    // The model is rebuilt from the records afterwards; until then the box shows the click.
    emit monitoringToggled(modem, on);
}

namespace {
const char* const kFields[] = {"lblReceivingFrom", "lblSessionResolution", "lblConnectSpeed",
                               "lblBytesReceived", "lblCurrentPage",       "lblFlow",
                               "Label11",          "lblLogState",          "Label12",
                               "StatusLine"};
const char* const kCaptions[] = {"Receiving From:", "Session Resolution:", "Connect Speed:", "Bytes Received:",
                                 "Current Page #:", "Flow Control:"};
}  // namespace

ReceiverStatusWindow::ReceiverStatusWindow(server::TReceiverStatus& model, QWidget* parent)
    : QDialog(parent), model_(&model), link_(std::make_unique<ModelLink>(model.changed, [this] { refresh(); })) {
    setFixedSize(server::TReceiverStatus::kWidth, server::TReceiverStatus::kHeight);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    for (int i = 0; i < 10; ++i) {
        auto* value = new QLabel(this);
        value->setObjectName(kFields[i]);
        if (i < 6)
            form->addRow(kCaptions[i], value);
        else if (i == 8) {
            abortCaption_ = new QLabel("Abort Timer:", this);
            value->setStyleSheet("color: red; font-weight: bold");
            form->addRow(abortCaption_, value);
        } else
            layout->addWidget(value);
    }
    layout->insertLayout(0, form);
    cancel_ = new QPushButton("Cancel", this);
    layout->addWidget(cancel_);
    connect(cancel_, &QPushButton::clicked, this, guard("cancelClicked", [this] {
        if (model_) model_->Button1Click();
    }));
    refresh();
}

QLabel* ReceiverStatusWindow::label(const char* name) const { return findChild<QLabel*>(name); }

void ReceiverStatusWindow::detach() {
    link_.reset();
    model_ = nullptr;
    cancel_->setEnabled(false);
}

void ReceiverStatusWindow::refresh() {
    if (!model_) return;
    const auto& m = *model_;
    const std::string* values[] = {&m.lblReceivingFrom, &m.lblSessionResolution, &m.lblConnectSpeed,
                                   &m.lblBytesReceived, &m.lblCurrentPage,       &m.lblFlow,
                                   &m.Label11,          &m.lblLogState,          &m.Label12,
                                   &m.StatusLine};
    for (int i = 0; i < 10; ++i) label(kFields[i])->setText(QString::fromStdString(*values[i]));
    setWindowTitle(QString::fromStdString(m.Caption));
    label("Label12")->setVisible(m.WatchdogShown);
    abortCaption_->setVisible(m.WatchdogShown);
    move(m.Left, m.Top);
    setVisible(m.Visible);
}

}  // namespace kv::ui
