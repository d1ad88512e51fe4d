// The small editors the forwarding options open over the selected rules: the date and
// time window, the caller-number filters, and the pick list of known addresses. Each
// holds only what its caller puts in and reads back; questions go through the Prompter.
#pragma once

#include "ui/bandedgrid.h"
#include "ui/fwdrules.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimeEdit>
#include <QTreeWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kv::ui {

class TFmDateTimeConstraints : public QDialog {
    Q_OBJECT
public:
    explicit TFmDateTimeConstraints(QWidget* parent = nullptr);

    QCheckBox* CheckBox1 = nullptr;  // "Always Forward Faxes"
    QDateEdit* dxStartDate = nullptr;
    QDateEdit* dxStopDate = nullptr;
    QTimeEdit* dxStartTime = nullptr;
    QTimeEdit* dxStopTime = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;
    bool Accepted = false;

    // A date edit holds a date or, emptied, none.
    static void setDate(QDateEdit* edit, std::optional<QDate> date);
    static std::optional<QDate> date(const QDateEdit* edit);
    // What the caller reads after an accepted OK.
    FwdConstraints result() const;
    void okClicked();

private:
    void applyEnabling();
    std::vector<QWidget*> windowControls_;
};

class TFmForwardingFilter : public QDialog {
    Q_OBJECT
public:
    explicit TFmForwardingFilter(QWidget* parent = nullptr);

    QTreeWidget* dxTreeList1 = nullptr;
    // "Forwarding Recipient" over the recipient's columns, "Filters" over the filter numbers.
    BandHeader* bands = nullptr;
    QCheckBox* dxCheckEdit1 = nullptr;  // "Forward all faxes received ..."
    QLineEdit* dxEdit1 = nullptr;
    QLabel* numbersLabel = nullptr;
    QPushButton* btnAdd = nullptr;
    QPushButton* btnDelete = nullptr;
    QPushButton* btnDeleteAll = nullptr;
    QPushButton* Button1 = nullptr;  // Ok
    QPushButton* Button2 = nullptr;  // Cancel
    bool Accepted = false;

    // The recipients and their numbers, as the caller filled them and the user edited them.
    void setRecipients(std::vector<FwdFilterRecipient> recipients);
    const FwdFilterTree& tree() const { return tree_; }

    void addClicked();
    void deleteSelectedClicked();
    void deleteAllClicked();
    void okClicked();

private:
    void rebuild();
    void applyEnabling();
    // Recipients chosen: the selected ones, else the focused one.
    std::vector<size_t> chosenRecipients() const;
    FwdFilterTree tree_;
};

class TFmQuickSelect : public QDialog {
    Q_OBJECT
public:
    explicit TFmQuickSelect(const std::vector<std::string>& items, QWidget* parent = nullptr);

    QListWidget* ListBox1 = nullptr;
    QLabel* Label1 = nullptr;  // "Select All"
    QLabel* Label2 = nullptr;  // "Clear Selections"
    QPushButton* btnOk = nullptr;
    QPushButton* btnCancel = nullptr;

    void selectAll();
    void clearSelections();
    // The selected items in list order.
    std::vector<std::string> picked() const;

private:
    void applyEnabling();
};

// The button row at the bottom right of a dialog: its two buttons, in order.
std::pair<QPushButton*, QPushButton*> FwdButtonRow(QBoxLayout* layout, QWidget* parent, const QString& first,
                                                   const QString& second);
// A white dialog whose size follows its contents.
void FwdWhiteFixedDialog(QDialog& d);

QLabel* FwdWrappedLabel(const QString& text, QWidget* parent);
// A link-like label (blue, underlined, hand cursor) that runs `clicked` when activated.
QLabel* FwdLinkLabel(const QString& text, QWidget* parent, std::function<void()> clicked);

}  // namespace kv::ui
