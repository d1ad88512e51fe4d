// The widgets of pages 5, 6 and 8. The mail passwords are shown only in masked boxes and go
// to the settings variables, which store them encoded.
#include "ui/setup/mailprintpages.h"
#include "ui/guard.h"

#include "platform/prompter.h"
#include "ui/setup/draft.h"
#include "ui/setup/generalpages.h"
#include "ui/setup/pagerules1.h"
#include "ui/setup/pickers.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <memory>

namespace kv::ui::setup {
namespace {

// Builds the mail, printing and folder permission pages of a settings dialog and moves their
// values between the widgets and a shared SettingsDraft. A page is filled by loadPage, judged by
// validatePage from what its widgets hold at that moment, and written back by storePage. The rules
// come from helper functions such as SetupCheckEmail and SetupCheckPrinter, so the code here
// mostly gathers input and shows the result. The printing page departs from this pattern: its
// paper size and printer name reach the draft through a click handler and validatePage, not
// through storePage.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

}  // namespace

// ---- Email Settings ----------------------------------------------------------------------

SetupEmailPage::SetupEmailPage(SetupContext&, QWidget* parent) : SetupEditingPage(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout;
    int row = 0;
    // Adds one caption and edit box as the next grid row and sets the page's pointer through the
    // reference. The buddy link lets the Alt key of a caption's ampersand move the focus into its
    // box.
    const auto box = [&](const QString& caption, QLineEdit*& edit, bool masked) {
        auto* label = new QLabel(caption, this);
        label->setWordWrap(true);
        edit = masked ? SetupPasswordBox(this) : new QLineEdit(this);
        label->setBuddy(edit);
        grid->addWidget(label, row, 0);
        grid->addWidget(edit, row, 1);
        ++row;
        return label;
    };
    box("&SMTP Mail Server (outgoing mail):", ebSmtpServer, false);
    box("SMTP &Port:", ebSmtpPort, false);
    // The port row has just been added and row already points past it, so row - 1 puts the note
    // beside the port box: the port is in row 1 and row is 2 here.
    grid->addWidget(new QLabel("(Note: use 587 for gmail)", this), row - 1, 2);
    ebSmtpPort->setMaxLength(10);
    box("\"&From\" Email Address - will show as email originator to recipient. Required by most mail servers.",
        ebSenderAddress, false);
    layout->addLayout(grid);

    auto* group = new QGroupBox("  Server Authentication Method  ", this);
    auto* g = new QGridLayout(group);
    rbNoAuth = new QRadioButton("S&erver does not require authentication", group);
    rbAuth = new QRadioButton("Server &requires user name and password authentication", group);
    rbPopAuth = new QRadioButton("Server requires &mail login (pop before smtp) authentication", group);
    // The button group makes the three choices exclusive and does not depend on where the buttons
    // stand in the layout.
    auto* buttons = new QButtonGroup(this);
    buttons->setExclusive(true);
    for (auto* b : {rbNoAuth, rbAuth, rbPopAuth}) buttons->addButton(b);
    g->addWidget(rbNoAuth, 0, 0, 1, 2);
    g->addWidget(rbAuth, 1, 0, 1, 2);
    // Unlike box above, this takes its row from the caller, because the radio buttons stand
    // between the edits: rows 0, 1 and 4 hold buttons, 2 and 3 the SMTP login, 5 to 7 the POP
    // login. It returns label and edit together so that both can be greyed as one.
    const auto groupBox = [&](int r, const QString& caption, QLineEdit*& edit, bool masked) {
        auto* label = new QLabel(caption, group);
        edit = masked ? SetupPasswordBox(group) : new QLineEdit(group);
        label->setBuddy(edit);
        g->addWidget(label, r, 0);
        g->addWidget(edit, r, 1);
        return QList<QWidget*>{label, edit};
    };
    smtpUser_ = groupBox(2, "SMTP User &Name:", ebSMTPUserName, false) +
                groupBox(3, "SM&TP Password:", ebsmtppassword, true);
    g->addWidget(rbPopAuth, 4, 0, 1, 2);
    pop_ = groupBox(5, "Pop Ser&ver (Incoming Mail)", ebPopServer, false) +
           groupBox(6, "POP &User Name:", ebPopUserName, false) + groupBox(7, "POP Pass&word:", ebPopPassword, true);
    layout->addWidget(group);
    // Encryption is its own choice: it holds whatever the authentication.
    cbUseSSL = new QCheckBox("Ser&ver requires SSL (Secure Sockets Layer)", this);
    layout->addWidget(cbUseSSL);
    layout->addWidget(SetupNote("These settings are used to forward incoming faxes by e-mail and to notify the submitters "
                           "of faxes.  The list of addresses that receive forwarded faxes is kept under the fax "
                           "forwarding options of the main menu.  Forwarding faxes by e-mail needs a permanent "
                           "internet connection.",
                           this));
    layout->addStretch();
    // A change of choice toggles two buttons, the old one off and the new one on, so the handler
    // runs twice. That does no harm, since it works from the current state of the buttons and not
    // from the signal's argument.
    for (auto* b : {rbNoAuth, rbAuth, rbPopAuth}) connect(b, &QRadioButton::toggled, this,
                                                          guard("bToggled", [this] { rbNoAuthClick(); }));
    // No button is chosen yet, so this sets the login boxes to the state that SetupAuthEnables
    // gives for -1.
    rbNoAuthClick();
}

// The numbers are the positions in loadPage's byAuth array, so the two must change together. For
// example, a stored 2 checks rbPopAuth there, and rbPopAuth gives 2 here.
int SetupEmailPage::auth() const {
    if (rbNoAuth->isChecked()) return 0;
    if (rbAuth->isChecked()) return 1;
    if (rbPopAuth->isChecked()) return 2;
    return -1;
}

// Enables or greys the two login blocks by the rule in SetupAuthEnables. Only the enabled state
// changes: text typed into a block stays there when it is greyed, and storePage still saves it.
void SetupEmailPage::rbNoAuthClick() {
    const auto on = SetupAuthEnables(auth());
    for (auto* w : smtpUser_) w->setEnabled(on.smtpUser);
    for (auto* w : pop_) w->setEnabled(on.pop);
}

void SetupEmailPage::loadPage(SettingsDraft& d) {
    // Called before the widgets are filled, as on the other pages of this file that use the draft.
    rememberShown(d);
    const SettingsVariables& st = d.settings;
    ebSmtpServer->setText(q(st.SmtpServer));
    ebSmtpPort->setText(QString::number(st.F2EmailSmtpPort));
    ebSenderAddress->setText(q(st.FromAddress));
    ebSMTPUserName->setText(q(st.F2EmailSmtpUser));
    ebsmtppassword->setText(q(st.F2EmailSmtpPass));
    ebPopServer->setText(q(st.PopServer));
    ebPopUserName->setText(q(st.F2EmailPopUser));
    ebPopPassword->setText(q(st.F2EmailPopPass));
    // Another stored value chooses no button.
    QRadioButton* const byAuth[] = {rbNoAuth, rbAuth, rbPopAuth};
    // The range test also guards the array: a stored value of 3 or -1 would index outside byAuth.
    if (st.F2EmailSmtpAuth >= 0 && st.F2EmailSmtpAuth <= 2) byAuth[st.F2EmailSmtpAuth]->setChecked(true);
    cbUseSSL->setChecked(st.SmtpUseSSL);
    // setChecked sends no toggled signal when the button already has that state, so the greying is
    // brought up to date here in any case.
    rbNoAuthClick();
}

// Writes every box, also those greyed by the chosen authentication, so a login survives a switch
// to another method and back. Two values are not passed on as they stand: the port text goes
// through SetupSmtpPort to become a number, and the choice goes through SetupSmtpAuth, which must
// cope with -1 when no button is chosen.
void SetupEmailPage::storePage(SettingsDraft& d) {
    storeSetting(d, &SettingsVariables::SmtpServer, s(ebSmtpServer->text()));
    storeSetting(d, &SettingsVariables::F2EmailSmtpPort, SetupSmtpPort(s(ebSmtpPort->text())));
    storeSetting(d, &SettingsVariables::FromAddress, s(ebSenderAddress->text()));
    storeSetting(d, &SettingsVariables::F2EmailSmtpAuth, SetupSmtpAuth(auth()));
    storeSetting(d, &SettingsVariables::F2EmailSmtpUser, s(ebSMTPUserName->text()));
    storeSetting(d, &SettingsVariables::F2EmailSmtpPass, s(ebsmtppassword->text()));
    storeSetting(d, &SettingsVariables::PopServer, s(ebPopServer->text()));
    storeSetting(d, &SettingsVariables::F2EmailPopUser, s(ebPopUserName->text()));
    storeSetting(d, &SettingsVariables::F2EmailPopPass, s(ebPopPassword->text()));
    storeSetting(d, &SettingsVariables::SmtpUseSSL, cbUseSSL->isChecked());
}

// Checks what is in the widgets now, not the draft, which is why the draft parameter is unnamed.
// The port is handed over as text so that the check sees exactly what was typed, before storePage
// turns it into a number.
bool SetupEmailPage::validatePage(SettingsDraft&, Prompter& p) {
    SetupEmailFields f;
    f.smtpServer = s(ebSmtpServer->text());
    f.smtpPort = s(ebSmtpPort->text());
    f.fromAddress = s(ebSenderAddress->text());
    f.auth = auth();
    f.smtpUser = s(ebSMTPUserName->text());
    f.smtpPassword = s(ebsmtppassword->text());
    f.popServer = s(ebPopServer->text());
    f.popUser = s(ebPopUserName->text());
    f.popPassword = s(ebPopPassword->text());
    f.useTls = cbUseSSL->isChecked();
    const auto problem = SetupCheckEmail(f);
    if (!problem) return true;
    p.warning(problem->message);
    // Only a port problem moves the focus; after other messages it stays where it was.
    if (problem->focusPort) ebSmtpPort->setFocus();
    return false;
}

// ---- Printing Options --------------------------------------------------------------------

SetupPrintingPage::SetupPrintingPage(SetupContext& ctx, QWidget* parent) : SetupEditingPage(parent), ctx_(ctx) {
    // The page keeps a reference to ctx, so the context must outlive it. The printer list stays
    // empty until loadPage fills it.
    auto* layout = new QVBoxLayout(this);
    lblPaperSize = SetupMakeLink("Paper Size:", this);
    layout->addWidget(lblPaperSize);
    auto* printerLabel = new QLabel("Default Printer for &Hard Copy:", this);
    Printerlist = new QComboBox(this);
    printerLabel->setBuddy(Printerlist);
    layout->addWidget(printerLabel);
    layout->addWidget(Printerlist);
    dbPrintAck = new QCheckBox("Print Acknowledgement after &Sending Faxes", this);
    cbPrintAckOKOnly = new QCheckBox("Print for successful trans&missions only", this);
    DBCbPrintConfirmation = new QCheckBox("Print Confirmation after &Receiving a Fax", this);
    DBCbAlwaysPrintconfirm =
        new QCheckBox("Al&ways Print Acknowledgement or Confirmation When Image is Printed", this);
    dbAutoPrint = new QCheckBox("&Automatically print incoming faxes.", this);
    cbPrintStatus = new QCheckBox(
        "Print &Status Line on Image when printing sent faxes (Status line will print at top of image)", this);
    layout->addWidget(dbPrintAck);
    auto* indented = new QHBoxLayout;
    indented->addSpacing(20);
    indented->addWidget(cbPrintAckOKOnly);
    layout->addLayout(indented);
    for (auto* c : {DBCbPrintConfirmation, DBCbAlwaysPrintconfirm, dbAutoPrint, cbPrintStatus}) layout->addWidget(c);
    layout->addWidget(SetupNote("Note: You must also indicate which printer(s) you want incoming faxes printed to for each "
                           "modem that is configured for receiving.  If the print option is not set in the modem "
                           "configuration record, no printing will occur.",
                           this));
    layout->addStretch();
    // The "successful only" box has a meaning only while acknowledgements are printed, so it
    // follows dbPrintAck directly, without a handler of its own.
    connect(dbPrintAck, &QCheckBox::toggled, cbPrintAckOKOnly, &QWidget::setEnabled);
    connect(lblPaperSize, &QPushButton::clicked, this, guard("lblPaperSizeClicked", [this] { lblPaperSizeClick(); }));
}

void SetupPrintingPage::loadPage(SettingsDraft& d) {
    rememberShown(d);
    // Kept for lblPaperSizeClick, which runs later and gets no draft passed in. The draft must
    // therefore live as long as the page can be clicked.
    draft_ = &d;
    const DraftRow& o = d.options;
    lblPaperSize->setText(q(SetupPaperSizeCaption(o.num("OPTS_PAPERSIZE"))));
    // Cleared first because a page can be loaded more than once, and the names would otherwise
    // pile up.
    Printerlist->clear();
    for (const auto& name : installedPrinters()) Printerlist->addItem(q(name));
    // An index of -1 leaves the list without a selection, both when no name is stored and when
    // findText does not find the stored printer among the installed ones. currentText is then
    // empty, and validatePage hands that empty name to SetupCheckPrinter.
    Printerlist->setCurrentIndex(o.str("OPTS_PRINTERNAME").empty() ? -1 : Printerlist->findText(q(o.str("OPTS_PRINTERNAME"))));
    dbPrintAck->setChecked(o.flag("OPTS_PRINTACKNOWLEDGEMENT"));
    cbPrintAckOKOnly->setChecked(o.flag("OPTS_PRINTACKOKONLY"));
    // Set by hand because the connection in the constructor acts only when dbPrintAck changes. If
    // it was unchecked and stays unchecked, no signal comes.
    cbPrintAckOKOnly->setEnabled(dbPrintAck->isChecked());
    DBCbPrintConfirmation->setChecked(o.flag("OPTS_PRINTCONFIRMATION"));
    DBCbAlwaysPrintconfirm->setChecked(o.flag("OPTS_ALWAYSPRINTRECEIPT"));
    dbAutoPrint->setChecked(o.flag("OPTS_PRINTINCOMIING"));
    cbPrintStatus->setChecked(d.settings.PrintStatusOnImage);
}

// The context may have no printer function set; calling an empty one would throw, so an empty list
// stands in for it.
std::vector<std::string> SetupPrintingPage::installedPrinters() const {
    return ctx_.printers ? ctx_.printers() : std::vector<std::string>{};
}

// Paper size and printer name are absent on purpose of this split: lblPaperSizeClick and
// validatePage have put them into the draft themselves. The column keys must stay the same strings
// as in loadPage and validatePage, or a box would load from one column and save to another.
void SetupPrintingPage::storePage(SettingsDraft& d) {
    storeOption(d, "OPTS_PRINTACKNOWLEDGEMENT", dbPrintAck->isChecked());
    storeOption(d, "OPTS_PRINTACKOKONLY", cbPrintAckOKOnly->isChecked());
    storeOption(d, "OPTS_PRINTCONFIRMATION", DBCbPrintConfirmation->isChecked());
    storeOption(d, "OPTS_ALWAYSPRINTRECEIPT", DBCbAlwaysPrintconfirm->isChecked());
    storeOption(d, "OPTS_PRINTINCOMIING", dbAutoPrint->isChecked());
    storeSetting(d, &SettingsVariables::PrintStatusOnImage, cbPrintStatus->isChecked());
}

bool SetupPrintingPage::validatePage(SettingsDraft& d, Prompter& p) {
    // The printers are asked for again rather than taken from the list widget, so one added or
    // removed since loadPage counts. An unset defaultPrinter function is passed on as an empty
    // name.
    const auto check = SetupCheckPrinter(installedPrinters(), s(Printerlist->currentText()),
                                         ctx_.defaultPrinter ? ctx_.defaultPrinter() : std::string());
    switch (check.outcome) {
        case SetupPrinterCheck::NoPrinters:
            // Nothing can print on this machine: the options that print go off.
            for (auto* c : {dbAutoPrint, dbPrintAck, DBCbAlwaysPrintconfirm}) c->setChecked(false);
            // Boxes and draft are both changed, so the options stay off whether storePage runs
            // before or after this check. Unchecking dbPrintAck also greys the "successful only"
            // box through its connection.
            for (const char* column : {"OPTS_PRINTINCOMIING", "OPTS_PRINTACKNOWLEDGEMENT", "OPTS_ALWAYSPRINTRECEIPT"})
                d.options.set(column, false);
            break;
        // The name stored is the one the check returns, which need not be the text selected in the
        // list.
        case SetupPrinterCheck::Store: d.options.set("OPTS_PRINTERNAME", check.printer); break;
        case SetupPrinterCheck::NoDefault:
            p.warning("Please select a default printer for hard copy");
            return false;
    }
    // Reached after NoPrinters and Store alike, but after NoPrinters dbAutoPrint is already off
    // and the question is skipped. Otherwise the user's answer becomes the result, so Cancel makes
    // the validation fail.
    if (dbAutoPrint->isChecked() && SetupSomeModemPrintsNothing(d)) return p.askOkCancel(SetupModemPrintingQuestion());
    return true;
}

// Lets the user pick a paper size and writes it into the draft at once, then refreshes the link's
// caption. Before the first loadPage there is no draft and the click does nothing.
void SetupPrintingPage::lblPaperSizeClick() {
    if (!draft_) return;
    TFmPrinterPaperSize picker(this);
    picker.setChoice(static_cast<int>(draft_->options.num("OPTS_PAPERSIZE")));
    // The dialog is run through the context instead of calling exec here. Any result but Accepted
    // leaves draft and caption as they were.
    if (ctx_.run(picker) != QDialog::Accepted) return;
    draft_->options.set("OPTS_PAPERSIZE", int64_t{picker.choice()});
    lblPaperSize->setText(q(SetupPaperSizeCaption(picker.choice())));
}

// ---- Folder Permissions ------------------------------------------------------------------

SetupPermissionsPage::SetupPermissionsPage(SetupContext&, QWidget* parent) : SetupEditingPage(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(SetupNote("The fax server software will automatically grant the fax group full control on its data "
                           "folders (the group named by FaxGroup in the settings file, else the data folder's own "
                           "group).   If you check the option below, no permissions will be set "
                           "on any folders and you will be responsible for setting your own security and "
                           "permissions.  Do not set this option unless security is a concern.",
                           this));
    cbNoPermissions = new QCheckBox("&Do not set any permissions, I will set my own permissions", this);
    layout->addWidget(cbNoPermissions);
    layout->addStretch();
}

void SetupPermissionsPage::loadPage(SettingsDraft& d) {
    rememberShown(d);
    cbNoPermissions->setChecked(d.settings.NoSetPermissions);
}

// The box is worded as a refusal and so is the setting: checked means that no permissions are set,
// and no inversion is needed on load or store.
void SetupPermissionsPage::storePage(SettingsDraft& d) {
    storeSetting(d, &SettingsVariables::NoSetPermissions, cbNoPermissions->isChecked());
}

// The factories hand out pages as the base type and without a Qt parent, so the unique_ptr owns
// the page until the caller passes it on.
std::unique_ptr<SetupPage> makeEmailPage(SetupContext& ctx) { return std::make_unique<SetupEmailPage>(ctx); }
std::unique_ptr<SetupPage> makePrintingPage(SetupContext& ctx) { return std::make_unique<SetupPrintingPage>(ctx); }
std::unique_ptr<SetupPage> makePermissionsPage(SetupContext& ctx) { return std::make_unique<SetupPermissionsPage>(ctx); }

}  // namespace kv::ui::setup
