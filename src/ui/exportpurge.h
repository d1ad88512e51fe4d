// Three small dialogs of the database tools: the export dialog (delimiter and target file;
// its command does the export), the manual purge dialog (which faxes and their age; its
// command purges), and the notice shown while a new field definition is being updated.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

namespace kv::ui {

class ExportDialog : public QDialog {
    Q_OBJECT
public:
    // `caption`: "Export Job Data", "Export Sent Fax Data", ...
    explicit ExportDialog(const QString& caption, QWidget* parent = nullptr);
    QRadioButton* comma() const { return comma_; }
    QRadioButton* tab() const { return tab_; }
    QLineEdit* file() const { return file_; }
    QPushButton* exportButton() const { return export_; }
    bool tabDelimited() const { return tab_->isChecked(); }

private:
    QRadioButton* comma_;
    QRadioButton* tab_;
    QLineEdit* file_;
    QPushButton* export_;
};

class PurgeDialog : public QDialog {
    Q_OBJECT
public:
    explicit PurgeDialog(QWidget* parent = nullptr);
    QCheckBox* outgoing() const { return out_; }
    QCheckBox* incoming() const { return in_; }
    QSpinBox* outgoingDays() const { return outDays_; }
    QSpinBox* incomingDays() const { return inDays_; }
    QPushButton* purgeButton() const { return purge_; }

private:
    void follow();
    QCheckBox* out_;
    QCheckBox* in_;
    QSpinBox* outDays_;
    QSpinBox* inDays_;
    QLabel* outLabel_;
    QLabel* inLabel_;
    QPushButton* purge_;
};

// Shown without waiting while the schema upgrade works; freed by its caller when done.
class UpdateFieldNotice : public QDialog {
    Q_OBJECT
public:
    explicit UpdateFieldNotice(QWidget* parent = nullptr);
};

}  // namespace kv::ui
