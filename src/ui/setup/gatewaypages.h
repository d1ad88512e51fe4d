// The settings dialog's publishing pages: the mail gateway's mailbox and SMTP account
// ("Remote Assistant") and the HTML fax report's look, publishing path and contacts. They
// edit the draft's settings variables; their rules are in pagerules2.
#pragma once

#include "maintenance/htmlreportrun.h"
#include "ui/setup/pagerules2.h"
#include "ui/setup/setuppage.h"

#include <functional>
#include <optional>
#include <string>

// Declares two settings pages that follow one cycle: loadPage, storePage and validatePage each
// receive the draft as a parameter, and neither class keeps a pointer to it. Between those calls
// the user's input lives in the child widgets, and on the HTML page also in a few plain members
// such as the two FTP values. Each page's fields() returns one record by value, and follow() takes
// no argument, so it has to work from the page's current state. The accessors let code outside the
// classes reach the widgets directly.
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

namespace kv::ui::setup {

// All its members are widgets: it keeps no reference to the SetupContext it is built with, and a
// loaded value has to sit in a box or button to be there again when storePage runs.
class SetupGatewayPage : public SetupPage {
    Q_OBJECT
public:
    SetupGatewayPage(SetupContext& context, QWidget* parent = nullptr);
    QString heading() const override;
    void loadPage(SettingsDraft& draft) override;
    void storePage(SettingsDraft& draft) override;
    bool validatePage(SettingsDraft& draft, Prompter& prompts) override;

    // The accessors hand out plain pointers without ownership. A change made through one changes
    // the page itself, as if the user had made it.
    QCheckBox* enabled() const { return enabled_; }
    QLineEdit* popHost() const { return popHost_; }
    QLineEdit* popPort() const { return popPort_; }
    QLineEdit* popUser() const { return popUser_; }
    QLineEdit* popPass() const { return popPass_; }
    QLineEdit* popAddress() const { return popAddress_; }
    QLineEdit* smtpHost() const { return smtpHost_; }
    QLineEdit* smtpPort() const { return smtpPort_; }
    QLineEdit* from() const { return from_; }
    QRadioButton* noAuth() const { return noAuth_; }
    QRadioButton* login() const { return login_; }
    QRadioButton* popBefore() const { return popBefore_; }
    QLineEdit* smtpUser() const { return smtpUser_; }
    QLineEdit* smtpPass() const { return smtpPass_; }
    QCheckBox* ssl() const { return ssl_; }
    QLabel* restartNote() const { return restartNote_; }

private:
    void follow();
    GatewayFields fields() const;
    int32_t auth() const;

    // None of these pointers has an initialiser, so the constructor must assign each one before
    // follow(), fields() or an accessor may use it.
    QCheckBox* enabled_;
    QLineEdit *popHost_, *popPort_, *popUser_, *popPass_, *popAddress_;
    QLineEdit *smtpHost_, *smtpPort_, *from_;
    QRadioButton *noAuth_, *login_, *popBefore_;
    QLabel *smtpUserLabel_, *smtpPassLabel_;
    QLineEdit *smtpUser_, *smtpPass_;
    QCheckBox* ssl_;
    QLabel* restartNote_;
};

// Holds more than widgets, because changeColour(), testSettings() and the two contact methods get
// no draft: they have to work from the page's own members or from what context_ reaches.
class SetupHtmlPage : public SetupPage {
    Q_OBJECT
public:
    // The colour dialog: the chosen colour, nothing when cancelled.
    using ColourChooser = std::function<std::optional<Rgb>(const Rgb& current)>;

    SetupHtmlPage(SetupContext& context, QWidget* parent = nullptr);
    QString heading() const override;
    void loadPage(SettingsDraft& draft) override;
    void storePage(SettingsDraft& draft) override;
    bool validatePage(SettingsDraft& draft, Prompter& prompts) override;

    // Replaces the whole chooser, so a caller can supply a colour without a dialog on the screen.
    void setColourChooser(ColourChooser chooser) { chooseColour_ = std::move(chooser); }
    // "Change...": a chosen colour is the report's colour at once, also if the dialog is
    // cancelled later.
    void changeColour();
    // "Test Settings": the FTP test's results in an information box.
    void testSettings();
    // "Add New" and "Delete Selected Contact".
    void addContact();
    void deleteSelectedContact();

    QCheckBox* enabled() const { return enabled_; }
    QCheckBox* automate() const { return automate_; }
    QLineEdit* company() const { return company_; }
    QComboBox* font() const { return font_; }
    QFrame* colourShape() const { return shape_; }
    // Returns a reference into the page. Copy the text if it has to outlast the page or the next
    // colour change.
    const std::string& colour() const { return colour_; }
    QCheckBox* tableBorder() const { return tableBorder_; }
    QLineEdit* file() const { return file_; }
    QLineEdit* ftpAddress() const { return ftpAddress_; }
    QLineEdit* ftpUser() const { return ftpUser_; }
    QLineEdit* ftpPass() const { return ftpPass_; }
    QLineEdit* ftpPath() const { return ftpPath_; }
    QLineEdit* ftpPort() const { return ftpPort_; }
    QCheckBox* webOnNetwork() const { return webOnNetwork_; }
    QLineEdit* netPath() const { return netPath_; }
    QPushButton* netBrowse() const { return netBrowse_; }
    QLineEdit* webUrl() const { return webUrl_; }
    QPushButton* test() const { return test_; }
    QCheckBox* notify() const { return notify_; }
    QLineEdit* newMail() const { return newMail_; }
    QPushButton* addMail() const { return addMail_; }
    QListWidget* contactList() const { return contactList_; }
    QLabel* restartNote() const { return restartNote_; }

private:
    void follow();
    void paintShape();
    HtmlFields fields() const;

    // Held by reference, so the context must outlive the page.
    SetupContext& context_;
    ColourChooser chooseColour_;
    // Kept as text while ColourChooser takes and returns Rgb, so the two forms need converting;
    // white, for instance, is "#ffffff" here.
    std::string colour_;  // "#rrggbb"
    // Neither this value nor the host below has a widget, so the user cannot edit them here. The
    // page only carries them.
    bool ftpRequireTls_ = false;         // the settings' own, for "Test Settings"
    std::string ftpAllowUntrustedHost_;  // likewise
    // The contacts as data, beside the contactList_ widget that displays entries. Adding or
    // deleting has to keep the two in step.
    maintenance::ReportContacts contacts_;
    QCheckBox *enabled_, *automate_;
    QLineEdit* company_;
    QComboBox* font_;
    QFrame* shape_;
    QPushButton* change_;
    QCheckBox* tableBorder_;
    QLineEdit* file_;
    QLineEdit *ftpAddress_, *ftpUser_, *ftpPass_, *ftpPath_, *ftpPort_;
    QCheckBox* webOnNetwork_;
    QLabel* netLabel_;
    QLineEdit* netPath_;
    QPushButton* netBrowse_;
    QLineEdit* webUrl_;
    QPushButton* test_;
    QCheckBox* notify_;
    QLineEdit* newMail_;
    QPushButton* addMail_;
    QListWidget* contactList_;
    QLabel* restartNote_;
};

}  // namespace kv::ui::setup
