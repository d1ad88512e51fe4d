// Pages of the settings dialog for what the server sends out of itself: Email Settings (5),
// Printing Options (6) and Folder Permissions (8). Each edits the draft only; pagerules1
// holds their checks.
#pragma once

#include "ui/setup/generalpages.h"

#include <string>
#include <vector>

// Declares three settings pages that share one contract: loadPage fills the widgets from a
// SettingsDraft, validatePage may refuse with a message, and storePage writes the widgets back.
// The widgets are public members, while the handlers and helper state stay private. The Qt widget
// classes are only named ahead here, since the header holds nothing but pointers to them.
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kv::ui::setup {

class SetupEmailPage : public SetupEditingPage {
public:
    explicit SetupEmailPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "Email Settings"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft& d) override;
    bool validatePage(SettingsDraft& d, Prompter& p) override;

    // Created in the constructor with a Qt parent, which deletes them; these pointers do not own.
    QLineEdit *ebSmtpServer, *ebSmtpPort, *ebSenderAddress;
    QRadioButton *rbNoAuth, *rbAuth, *rbPopAuth;
    QLineEdit *ebSMTPUserName, *ebsmtppassword, *ebPopServer, *ebPopUserName, *ebPopPassword;
    QCheckBox* cbUseSSL;

private:
    int auth() const;  // -1 while no button is chosen
    void rbNoAuthClick();
    QList<QWidget*> smtpUser_, pop_;  // boxes with their labels
};

// Needs loadPage before its paper size link can do anything, because the link edits the remembered
// draft.
class SetupPrintingPage : public SetupEditingPage {
public:
    explicit SetupPrintingPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "Printing Options"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft& d) override;
    bool validatePage(SettingsDraft& d, Prompter& p) override;

    QPushButton* lblPaperSize;
    QComboBox* Printerlist;
    QCheckBox *dbPrintAck, *cbPrintAckOKOnly, *DBCbPrintConfirmation, *DBCbAlwaysPrintconfirm, *dbAutoPrint,
        *cbPrintStatus;

private:
    void lblPaperSizeClick();
    std::vector<std::string> installedPrinters() const;
    // Borrowed, so the context must outlive the page.
    SetupContext& ctx_;
    // Not owned; null until loadPage sets it.
    SettingsDraft* draft_ = nullptr;
};

class SetupPermissionsPage : public SetupEditingPage {
public:
    explicit SetupPermissionsPage(SetupContext& ctx, QWidget* parent = nullptr);
    QString heading() const override { return "Folder Permissions"; }
    void loadPage(SettingsDraft& d) override;
    void storePage(SettingsDraft& d) override;
    // One checkbox has no invalid state, so there is nothing to refuse.
    bool validatePage(SettingsDraft&, Prompter&) override { return true; }

    QCheckBox* cbNoPermissions;
};

}  // namespace kv::ui::setup
