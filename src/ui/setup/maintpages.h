// The settings dialog's pages that schedule maintenance: the automatic backup, the two
// automatic purges and the automatic archive. They edit the draft's settings variables;
// the rules they apply are in pagerules2.
#pragma once

#include "ui/setup/setuppage.h"

#include <QPointer>

#include <array>
#include <string>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimeEdit;

namespace kv::ui {
class TEllipsLabel;
}

namespace kv::ui::setup {

// Works on the draft each call hands in; this class adds no member to hold one. That leaves
// follow(), which takes no argument, with the page's own state to work from: the controls,
// baseFolder_ and the context.
class SetupBackupPage : public SetupPage {
    Q_OBJECT
public:
    SetupBackupPage(SetupContext& context, QWidget* parent = nullptr);
    QString heading() const override;
    void loadPage(SettingsDraft& draft) override;
    void storePage(SettingsDraft& draft) override;
    bool validatePage(SettingsDraft& draft, Prompter& prompts) override;

    // "Browse..." with the folder already chosen.
    void chooseBaseFolder(const std::string& folder);
    // Refers to the member itself, so the result changes with the page's folder and must not
    // outlive the page.
    const std::string& baseFolder() const { return baseFolder_; }

    // These accessors hand out the page's own controls. A const page still gives pointers through
    // which a control can be changed, so the caller must not delete them.
    QCheckBox* enabled() const { return enabled_; }
    QRadioButton* daily() const { return daily_; }
    QRadioButton* every() const { return every_; }
    QSpinBox* interval() const { return interval_; }
    QTimeEdit* startTime() const { return startTime_; }
    QPushButton* browse() const { return browse_; }
    TEllipsLabel* baseFolderLabel() const { return baseLabel_; }
    QLineEdit* lastDate() const { return lastDate_; }
    QLineEdit* nextDate() const { return nextDate_; }
    TEllipsLabel* nextLocation() const { return nextLocation_; }

private:
    void follow();

    // Held by reference, so the context must outlive the page.
    SetupContext& context_;
    std::string baseFolder_;  // the dialog's backup base folder
    QCheckBox* enabled_;
    QGroupBox* frequency_;
    QRadioButton* daily_;
    QRadioButton* every_;
    QSpinBox* interval_;
    QLabel* days_;
    QTimeEdit* startTime_;
    QLabel* baseCaption_;
    TEllipsLabel* baseLabel_;
    QPushButton* browse_;
    QLineEdit* lastDate_;
    TEllipsLabel* lastLocation_;
    QLineEdit* nextDate_;
    TEllipsLabel* nextLocation_;
};

// Handles both purges with one set of code: each direction has a Group, and follow() is told which
// one to work on.
class SetupPurgePage : public SetupPage {
    Q_OBJECT
public:
    // The values are indexes into groups_, so they must stay 0 and 1 as long as the array has two
    // elements.
    enum Direction { Outgoing = 0, Incoming = 1 };
    // The controls of one direction's group.
    struct Group {
        // The pointers start as null, so a Group holds no usable control until each one has been
        // assigned.
        QGroupBox* box = nullptr;
        QCheckBox* on = nullptr;
        QSpinBox* age = nullptr;
        QRadioButton* daily = nullptr;
        QRadioButton* every = nullptr;
        QSpinBox* interval = nullptr;
        QTimeEdit* performTime = nullptr;
        QDateEdit* firstDate = nullptr;
        QLabel* next = nullptr;
        QLabel* last = nullptr;
    };

    SetupPurgePage(SetupContext& context, QWidget* parent = nullptr);
    QString heading() const override;
    void loadPage(SettingsDraft& draft) override;
    void storePage(SettingsDraft& draft) override;
    bool validatePage(SettingsDraft& draft, Prompter& prompts) override;

    // The index is not checked. Outgoing reads groups_[0] and Incoming groups_[1]; another value
    // cast to Direction would read outside the array.
    const Group& group(Direction d) const { return groups_[d]; }

private:
    void follow(Direction d);
    std::array<Group, 2> groups_;
};

// One switch, enabled_, and one rules box serve both directions, while the day counts and the
// last-run fields are kept apart for sent and received.
class SetupArchivePage : public SetupPage {
    Q_OBJECT
public:
    SetupArchivePage(SetupContext& context, QWidget* parent = nullptr);
    QString heading() const override;
    void loadPage(SettingsDraft& draft) override;
    void storePage(SettingsDraft& draft) override;
    bool validatePage(SettingsDraft& draft, Prompter& prompts) override;

    QCheckBox* enabled() const { return enabled_; }
    QCheckBox* sent() const { return sent_; }
    QCheckBox* received() const { return received_; }
    QSpinBox* sentDays() const { return sentDays_; }
    QSpinBox* receivedDays() const { return receivedDays_; }
    QComboBox* archives() const { return archives_; }

private:
    void follow();
    QCheckBox* enabled_;
    QGroupBox* rules_;
    QCheckBox* sent_;
    QCheckBox* received_;
    QSpinBox* sentDays_;
    QSpinBox* receivedDays_;
    QComboBox* archives_;
    QLineEdit* lastSent_;
    QLineEdit* lastSentItems_;
    QLineEdit* lastReceived_;
    QLineEdit* lastReceivedItems_;
};

}  // namespace kv::ui::setup
