// Export, purge and field-update dialogs.
#include "ui/exportpurge.h"
#include "ui/guard.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace kv::ui {

// Accepting the dialog writes no file: the caller reads file() and tabDelimited() afterwards.
// Comma starts checked, so a choice exists before the user touches the group.
ExportDialog::ExportDialog(const QString& caption, QWidget* parent) : QDialog(parent) {
    setWindowTitle(caption);
    comma_ = new QRadioButton("&Comma Delimited");
    tab_ = new QRadioButton("&Tab Delimited");
    comma_->setChecked(true);
    auto* group = new QGroupBox(" Export File Type ");
    auto* g = new QVBoxLayout(group);
    g->addWidget(comma_);
    g->addWidget(tab_);
    file_ = new QLineEdit;
    auto* browse = new QPushButton("...");
    export_ = new QPushButton("Export");
    auto* cancel = new QPushButton("Cancel");
    // Disabled by hand because the path starts empty and textChanged reports changes only, so the
    // handler below would not set this first state.
    export_->setEnabled(false);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(file_, 1);
    fileRow->addWidget(browse);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(export_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(fileRow);
    layout->addLayout(buttons);
    connect(file_, &QLineEdit::textChanged, this,
            guard("fileTextChanged", [this](const QString& t) { export_->setEnabled(!t.isEmpty()); }));
    connect(browse, &QPushButton::clicked, this, guard("browseClicked", [this] {
        // A cancelled file dialog returns an empty string, so the typed path stays. A picked path
        // goes through setText, whose textChanged signal enables the export button like typing
        // does.
        const QString f = QFileDialog::getSaveFileName(this, "Export File", file_->text(), "All Files (*.*)");
        if (!f.isEmpty()) file_->setText(f);
    }));
    connect(export_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

PurgeDialog::PurgeDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Purge Faxes");
    out_ = new QCheckBox("&Purge Outgoing Faxes older than:");
    in_ = new QCheckBox("P&urge Incoming Faxes older than:");
    outDays_ = new QSpinBox;
    inDays_ = new QSpinBox;
    for (QSpinBox* s : {outDays_, inDays_}) {
        // With 1 as the lower limit, an age of 0 days cannot be entered.
        s->setRange(1, 360);
        s->setValue(30);
    }
    outLabel_ = new QLabel("days");
    inLabel_ = new QLabel("days");
    purge_ = new QPushButton("Purge Now");
    auto* cancel = new QPushButton("Cancel");
    auto* grid = new QGridLayout;
    grid->addWidget(out_, 0, 0);
    grid->addWidget(outDays_, 0, 1);
    grid->addWidget(outLabel_, 0, 2);
    grid->addWidget(in_, 1, 0);
    grid->addWidget(inDays_, 1, 1);
    grid->addWidget(inLabel_, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(purge_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    connect(out_, &QCheckBox::toggled, this, guard("follow", this, &PurgeDialog::follow));
    connect(in_, &QCheckBox::toggled, this, guard("follow", this, &PurgeDialog::follow));
    connect(purge_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // toggled reports changes only, so this call sets the starting state: both boxes unchecked,
    // the day fields greyed out and the purge button disabled.
    follow();
}

// Derives every enabled state from the two check boxes and keeps no state of its own, so it may
// run at any time. Each age follows its own box, while one checked box is enough for the purge.
void PurgeDialog::follow() {
    outDays_->setEnabled(out_->isChecked());
    outLabel_->setEnabled(out_->isChecked());
    inDays_->setEnabled(in_->isChecked());
    inLabel_->setEnabled(in_->isChecked());
    purge_->setEnabled(out_->isChecked() || in_->isChecked());
}

UpdateFieldNotice::UpdateFieldNotice(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Updating New Field Definition...");
    // CustomizeWindowHint drops the default title bar buttons and WindowTitleHint brings back the
    // title alone, so the notice offers no close button during the update.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("A new field definition is being updated, please wait..."));
}

}  // namespace kv::ui
