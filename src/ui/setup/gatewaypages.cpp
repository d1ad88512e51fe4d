// The mail-gateway and HTML report pages: thin widgets over the draft's settings variables.
#include "ui/setup/gatewaypages.h"
#include "ui/guard.h"

#include "storage/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <filesystem>

namespace kv::ui::setup {

namespace {

// Both helpers convert as UTF-8, so names outside ASCII come back unchanged when a value goes from
// the draft to a box and back.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QLineEdit* e) { return e->text().toStdString(); }

// A port box's value at OK; a box that holds no port keeps the former value (the page's
// check refuses it while the setting is in use).
int32_t portOr(const QLineEdit* box, int32_t former) { return ParsePort(s(box)).value_or(former); }

// Every control of the page follows `on`, but the page's own switch.
void enableAllBut(QWidget& page, QWidget* keep, bool on) {
    // findChildren walks all descendants, so boxes inside group boxes are set too. A container
    // that holds `keep` is skipped, because Qt disables children along with their parent and the
    // switch could then not be used to turn the page on again. Finer states set before this call
    // are overwritten, so callers apply their exceptions afterwards.
    for (QWidget* w : page.findChildren<QWidget*>())
        if (w != keep && !w->isAncestorOf(keep)) w->setEnabled(on);
}

QLabel* restartLabel(const char* text) {
    QLabel* l = SetupNote(text);
    l->setStyleSheet("color: red");
    return l;
}

// Used wherever the held colour text cannot be read as a colour. It is the same blue as the
// "#0000FF" that the HTML page loads for an empty setting.
constexpr Rgb kDefaultColour{0, 0, 255};

}  // namespace

// ---- Remote Assistant -----------------------------------------------------------------------

SetupGatewayPage::SetupGatewayPage(SetupContext&, QWidget* parent) : SetupPage(parent) {
    // The widgets are made without a parent. Adding them to the layouts that end up on the page or
    // on a group box gives them their parent, which then also deletes them.
    enabled_ = new QCheckBox("Enable &Remote Assistant");
    popHost_ = new QLineEdit;
    popPort_ = new QLineEdit;
    popUser_ = new QLineEdit;
    popPass_ = SetupPasswordBox();
    popAddress_ = new QLineEdit;
    smtpHost_ = new QLineEdit;
    smtpPort_ = new QLineEdit;
    from_ = new QLineEdit;
    noAuth_ = new QRadioButton("S&erver does not require authentication");
    login_ = new QRadioButton("Server re&quires user name and password authentication");
    popBefore_ = new QRadioButton("Server requires &mail login (pop before smtp) authentication");
    smtpUser_ = new QLineEdit;
    smtpPass_ = SetupPasswordBox();
    smtpUserLabel_ = new QLabel("SMTP User &Name:");
    smtpPassLabel_ = new QLabel("SM&TP Password:");
    smtpUserLabel_->setBuddy(smtpUser_);
    smtpPassLabel_->setBuddy(smtpPass_);
    ssl_ = new QCheckBox("Ser&ver requires SSL (Secure Sockets Layer)");
    restartNote_ = restartLabel("Note: If email information is changed, you will need to restart the fax server");
    // Without a checked button auth() would fall through to 2, so one is chosen before anything is
    // loaded.
    noAuth_->setChecked(true);
    for (QLineEdit* port : {popPort_, smtpPort_}) port->setMaximumWidth(80);

    auto* form = new QFormLayout;
    // The buddy lets the caption's & letter move the focus to its box. With a hint, box and hint
    // share one row, and the stretch keeps them together at the left.
    auto row = [&](const char* label, QWidget* box, const char* hint = nullptr) {
        auto* l = new QLabel(label);
        l->setBuddy(box);
        if (!hint) return form->addRow(l, box);
        auto* h = new QHBoxLayout;
        h->addWidget(box);
        h->addWidget(new QLabel(hint));
        h->addStretch();
        form->addRow(l, h);
    };
    row("&Incoming Mail (POP) Server:", popHost_);
    row("Pop Por&t:", popPort_, "(Note: use 995 for gmail)");
    row("&User Name:", popUser_);
    row("&Password:", popPass_);
    row("&Email Address:", popAddress_);
    row("&SMTP Mail Server (outgoing mail):", smtpHost_);
    row("SMTP P&ort:", smtpPort_, "(Note: use 587 for gmail)");
    auto* fromLabel = new QLabel(
        "\"&From\" Email Address - will show as email originator to recipient. Required by most mail servers.");
    fromLabel->setWordWrap(true);
    fromLabel->setBuddy(from_);

    // Qt makes radio buttons exclusive among siblings of one parent. All three sit in this group
    // box, so checking one releases the others, although the user name and password rows stand
    // between them.
    auto* authBox = new QGroupBox("  Server Authentication Method  ");
    auto* auth = new QGridLayout(authBox);
    auth->addWidget(noAuth_, 0, 0, 1, 2);
    auth->addWidget(login_, 1, 0, 1, 2);
    auth->addWidget(smtpUserLabel_, 2, 0);
    auth->addWidget(smtpUser_, 2, 1);
    auth->addWidget(smtpPassLabel_, 3, 0);
    auth->addWidget(smtpPass_, 3, 1);
    auth->addWidget(popBefore_, 4, 0, 1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Enter the settings below for the email box that Remote Assistant should use for "
                                 "receiving remote fax jobs and responding with status messages."));
    layout->addWidget(enabled_);
    layout->addLayout(form);
    layout->addWidget(fromLabel);
    layout->addWidget(from_);
    layout->addWidget(authBox);
    layout->addWidget(ssl_);
    layout->addWidget(restartNote_);
    layout->addStretch();

    // A change of method reports twice, from the button released and from the one checked. That
    // does not matter, since follow() works out the states from the widgets alone and gives the
    // same result when repeated.
    connect(enabled_, &QCheckBox::toggled, this, guard("enabledToggled", [this] { follow(); }));
    for (QRadioButton* b : {noAuth_, login_, popBefore_})
        connect(b, &QRadioButton::toggled, this, guard("bToggled", [this] { follow(); }));
    // Comes after the layouts are in place: follow() reaches the controls as descendants of the
    // page, which they become only once the layout is installed.
    follow();
}

QString SetupGatewayPage::heading() const { return "Remote Assistant"; }

void SetupGatewayPage::follow() {
    const bool on = enabled_->isChecked();
    enableAllBut(*this, enabled_, on);
    // Has to follow enableAllBut, which has just set these four like the rest. They are usable
    // only while the page is on and the login method is chosen.
    for (QWidget* w : std::initializer_list<QWidget*>{smtpUserLabel_, smtpUser_, smtpPassLabel_, smtpPass_})
        w->setEnabled(on && login_->isChecked());
    restartNote_->setVisible(on);
}

// These numbers are the ones kept in RASmtpAuth, and loadPage() maps them back. A stored value
// other than 0 or 1 selects the third button there, so a 5 in the settings is written back as 2.
int32_t SetupGatewayPage::auth() const { return noAuth_->isChecked() ? 0 : login_->isChecked() ? 1 : 2; }

// Takes the boxes as typed, with the ports still as text, so that the check in validatePage()
// judges the input itself and not a value that portOr() has already replaced.
GatewayFields SetupGatewayPage::fields() const {
    GatewayFields f;
    f.enabled = enabled_->isChecked();
    f.popHost = s(popHost_);
    f.popPort = s(popPort_);
    f.popUser = s(popUser_);
    f.popPass = s(popPass_);
    f.popAddress = s(popAddress_);
    f.smtpHost = s(smtpHost_);
    f.smtpPort = s(smtpPort_);
    f.from = s(from_);
    f.auth = auth();
    f.smtpUser = s(smtpUser_);
    f.smtpPass = s(smtpPass_);
    return f;
}

void SetupGatewayPage::loadPage(SettingsDraft& draft) {
    const SettingsVariables& v = draft.settings;
    enabled_->setChecked(v.UseRA);
    popHost_->setText(q(v.PopHost));
    popPort_->setText(QString::number(v.PopPort));
    popUser_->setText(q(v.RAPopUser));
    popPass_->setText(q(v.RAPopPass));
    popAddress_->setText(q(v.PopAddress));
    smtpHost_->setText(q(v.SmtpHost));
    smtpPort_->setText(QString::number(v.RASmtpPort));
    from_->setText(q(v.SmtpFromMail));
    (v.RASmtpAuth == 0 ? noAuth_ : v.RASmtpAuth == 1 ? login_ : popBefore_)->setChecked(true);
    smtpUser_->setText(q(v.RASmtpUser));
    smtpPass_->setText(q(v.RASmtpPass));
    ssl_->setChecked(v.UseSSL);
    // setChecked() emits toggled only when the state really changes, so loading values equal to
    // the current ones would run no handler. This call settles the enabled states in either case.
    follow();
}

void SetupGatewayPage::storePage(SettingsDraft& draft) {
    SettingsVariables& v = draft.settings;
    v.UseRA = enabled_->isChecked();
    v.PopHost = s(popHost_);
    // The draft's own value is the fallback: with 995 in the draft and text that ParsePort rejects
    // in the box, 995 stays. The SMTP port below works the same way.
    v.PopPort = portOr(popPort_, v.PopPort);
    v.RAPopUser = s(popUser_);
    v.RAPopPass = s(popPass_);
    v.PopAddress = s(popAddress_);
    v.SmtpHost = s(smtpHost_);
    v.RASmtpPort = portOr(smtpPort_, v.RASmtpPort);
    v.SmtpFromMail = s(from_);
    v.RASmtpAuth = auth();
    v.RASmtpUser = s(smtpUser_);
    v.RASmtpPass = s(smtpPass_);
    v.UseSSL = ssl_->isChecked();
}

// A page that is switched off passes without a look at its boxes, so half-filled settings do not
// hold up OK while the feature is unused.
bool SetupGatewayPage::validatePage(SettingsDraft& draft, Prompter& prompts) {
    if (!enabled_->isChecked()) return true;
    if (const auto problem = GatewayPageProblem(fields())) {
        prompts.warning(*problem);
        return false;
    }
    // SSL needs an account to log in with.
    if (ssl_->isChecked() && noAuth_->isChecked()) {
        // Both the box and the draft are cleared, so the result is the same whether storePage()
        // runs before or after this check. The page still passes, and the administrator gets no
        // message about it.
        ssl_->setChecked(false);
        draft.settings.UseSSL = false;
    }
    return true;
}

// ---- HTML Fax Reporting ---------------------------------------------------------------------

SetupHtmlPage::SetupHtmlPage(SetupContext& context, QWidget* parent) : SetupPage(parent), context_(context) {
    // Qt returns an invalid QColor when the dialog is cancelled. That becomes nullopt here, which
    // changeColour() takes as "keep the present colour".
    chooseColour_ = [this](const Rgb& current) -> std::optional<Rgb> {
        const QColor c = QColorDialog::getColor(QColor(current.red, current.green, current.blue), this);
        if (!c.isValid()) return std::nullopt;
        return Rgb{c.red(), c.green(), c.blue()};
    };
    enabled_ = new QCheckBox("&Enable HTML Fax Reporting");
    automate_ = new QCheckBox("&Automate HTML Fax Reporting");
    company_ = new QLineEdit;
    font_ = new QComboBox;
    // An editable box accepts any text, so a font name from the settings that is not installed on
    // this machine is still shown and stored. In a fixed list setCurrentText() would ignore a name
    // it does not contain.
    font_->setEditable(true);
    font_->addItems(QFontDatabase::families());
    shape_ = new QFrame;
    shape_->setFrameShape(QFrame::Box);
    shape_->setFixedSize(40, 20);
    // A child widget normally lets its parent's background show through. With this set the frame
    // fills itself from its palette, which is what paintShape() changes to show the colour.
    shape_->setAutoFillBackground(true);
    change_ = new QPushButton("Change...");
    tableBorder_ = new QCheckBox("Use Table &Border");
    file_ = new QLineEdit;
    ftpAddress_ = new QLineEdit;
    ftpUser_ = new QLineEdit;
    ftpPass_ = SetupPasswordBox();
    ftpPath_ = new QLineEdit;
    ftpPort_ = new QLineEdit;
    ftpPort_->setMaximumWidth(80);
    webOnNetwork_ = new QCheckBox("&Web Server is on my network,  FTP access is not required");
    netLabel_ = new QLabel("Networ&k Path:");
    netPath_ = new QLineEdit;
    netLabel_->setBuddy(netPath_);
    netBrowse_ = new QPushButton("Browse...");
    webUrl_ = new QLineEdit;
    test_ = new QPushButton("Test Settings");
    notify_ = new QCheckBox("&Notify My contacts by email when the fax report changes");
    newMail_ = new QLineEdit;
    addMail_ = new QPushButton("Add New");
    contactList_ = new QListWidget;
    // Makes the list emit customContextMenuRequested on a right click; the handler connected below
    // builds the menu.
    contactList_->setContextMenuPolicy(Qt::CustomContextMenu);
    restartNote_ = restartLabel("Note: If this information is changed, you will need to restart the fax server");

    auto labelled = [](const char* text, QWidget* buddy) {
        auto* l = new QLabel(text);
        l->setBuddy(buddy);
        return l;
    };

    auto* output = new QGroupBox("  HTML Output Options  ");
    auto* og = new QGridLayout(output);
    og->addWidget(labelled("&Company Name (for report header)", company_), 0, 0);
    og->addWidget(company_, 0, 1, 1, 2);
    og->addWidget(labelled("&Font", font_), 1, 0);
    og->addWidget(font_, 1, 1, 1, 2);
    og->addWidget(new QLabel("HTML Text Color:"), 2, 0);
    og->addWidget(shape_, 2, 1);
    og->addWidget(change_, 2, 2);
    og->addWidget(tableBorder_, 3, 0, 1, 3);
    og->addWidget(labelled("HT&ML Filename:", file_), 4, 0);
    og->addWidget(file_, 4, 1, 1, 2);

    auto* ftp = new QGroupBox("  FTP Settings  ");
    auto* fg = new QGridLayout(ftp);
    fg->addWidget(labelled("F&TP Address:", ftpAddress_), 0, 0);
    fg->addWidget(ftpAddress_, 0, 1);
    fg->addWidget(new QLabel("(example: ftp.example.com or 192.168.0.10)"), 1, 1);
    fg->addWidget(labelled("&User Name:", ftpUser_), 2, 0);
    fg->addWidget(ftpUser_, 2, 1);
    fg->addWidget(labelled("&Password:", ftpPass_), 3, 0);
    fg->addWidget(ftpPass_, 3, 1);
    fg->addWidget(labelled("Ser&ver Path:", ftpPath_), 4, 0);
    fg->addWidget(ftpPath_, 4, 1);
    fg->addWidget(new QLabel("(must exist)"), 4, 2);
    fg->addWidget(new QLabel("Port:"), 5, 0);
    fg->addWidget(ftpPort_, 5, 1);
    fg->addWidget(webOnNetwork_, 6, 0, 1, 3);
    fg->addWidget(netLabel_, 7, 0);
    fg->addWidget(netPath_, 7, 1);
    fg->addWidget(netBrowse_, 7, 2);
    fg->addWidget(labelled("Web UR&L:", webUrl_), 8, 0);
    fg->addWidget(webUrl_, 8, 1, 1, 2);
    fg->addWidget(new QLabel("Full URL is required including the html filename specified above.\n"
                             "(example: http://www.example.com/faxes/faxreport.htm)"),
                  9, 1, 1, 2);
    fg->addWidget(test_, 10, 1);
    // The empty row under the last one takes up the spare height, so the rows above stay together
    // at the top when the group box grows.
    fg->setRowStretch(11, 1);

    auto* mail = new QGroupBox("  Email Notifications  ");
    auto* mg = new QGridLayout(mail);
    mg->addWidget(notify_, 0, 0, 1, 3);
    mg->addWidget(labelled("New A&ddress", newMail_), 1, 0);
    mg->addWidget(newMail_, 1, 1);
    mg->addWidget(addMail_, 1, 2);
    mg->addWidget(new QLabel("Contacts List"), 2, 0);
    mg->addWidget(contactList_, 3, 0, 1, 3);
    mg->addWidget(new QLabel("Note: Right click on the contacts list to delete a contact"), 4, 0, 1, 3);

    auto* columns = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    left->addWidget(output);
    left->addWidget(mail);
    columns->addLayout(left);
    columns->addWidget(ftp);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(enabled_);
    layout->addWidget(automate_);
    layout->addLayout(columns);
    layout->addWidget(restartNote_);
    layout->addStretch();

    connect(enabled_, &QCheckBox::toggled, this, guard("enabledToggled", [this] { follow(); }));
    connect(webOnNetwork_, &QCheckBox::toggled, this, guard("webOnNetworkToggled", [this] { follow(); }));
    // The text of these boxes bears on whether Test Settings or Add New can be pressed, so the
    // states are worked out again after every edit.
    for (QLineEdit* e : {ftpAddress_, ftpUser_, ftpPass_, ftpPath_, ftpPort_, newMail_})
        connect(e, &QLineEdit::textChanged, this, guard("eTextChanged", [this] { follow(); }));
    connect(change_, &QPushButton::clicked, this, guard("changeClicked", [this] { changeColour(); }));
    connect(test_, &QPushButton::clicked, this, guard("testClicked", [this] { testSettings(); }));
    connect(addMail_, &QPushButton::clicked, this, guard("addMailClicked", [this] { addContact(); }));
    connect(netBrowse_, &QPushButton::clicked, this, guard("netBrowseClicked", [this] {
        const auto chosen = context_.prompter().chooseFolder("Browse to Folder");
        std::error_code ec;
        // The error_code form reports a path that cannot be examined as "not a directory" instead
        // of throwing. A cancelled dialog or such a path leaves the box as it was.
        if (chosen && std::filesystem::is_directory(*chosen, ec)) netPath_->setText(q(*chosen));
    }));
    connect(contactList_, &QListWidget::customContextMenuRequested, this,
            guard("contactListCustomContextMenuRequested", [this](const QPoint& at) {
        QMenu menu(this);
        QAction* remove = menu.addAction("Delete Selected Contact");
        // The entry still appears when nothing is selected, but greyed out.
        remove->setEnabled(contactList_->currentItem() != nullptr);
        // The position arrives in coordinates of the list's viewport, so it is mapped from there
        // and not from the list itself. exec() returns null when the menu is dismissed, which does
        // not equal `remove`, so nothing is deleted then.
        if (menu.exec(contactList_->viewport()->mapToGlobal(at)) == remove) deleteSelectedContact();
    }));
    follow();
}

QString SetupHtmlPage::heading() const { return "HTML Fax Reporting"; }

// Collects the present contents of the boxes for the FTP test, its availability and the page
// check, so all three see unsaved edits. The two TLS flags have no control on this page:
// loadPage() copies them in, and storePage() leaves the draft's values alone.
HtmlFields SetupHtmlPage::fields() const {
    HtmlFields f;
    f.enabled = enabled_->isChecked();
    f.webOnNetwork = webOnNetwork_->isChecked();
    f.netPath = s(netPath_);
    f.ftpAddress = s(ftpAddress_);
    f.ftpUser = s(ftpUser_);
    f.ftpPass = s(ftpPass_);
    f.ftpPath = s(ftpPath_);
    f.ftpPort = s(ftpPort_);
    f.file = s(file_);
    f.ftpRequireTls = ftpRequireTls_;
    f.ftpAllowUntrustedHost = ftpAllowUntrustedHost_;
    return f;
}

void SetupHtmlPage::follow() {
    const bool on = enabled_->isChecked();
    enableAllBut(*this, enabled_, on);
    // Runs after enableAllBut for the same reason as on the gateway page: the network path
    // controls need both the page switch and the "on my network" box. The Add New and Test
    // Settings buttons below are narrowed in the same way.
    for (QWidget* w : std::initializer_list<QWidget*>{netLabel_, netPath_, netBrowse_})
        w->setEnabled(on && webOnNetwork_->isChecked());
    addMail_->setEnabled(on && maintenance::ReportContacts::CanAdd(s(newMail_)));
    test_->setEnabled(on && FtpTestAvailable(fields()));
    restartNote_->setVisible(on);
}

void SetupHtmlPage::paintShape() {
    // Colour text that cannot be parsed is painted in the default blue. changeColour() opens its
    // dialog with the same fallback and storePage() writes it, so the swatch shows what would be
    // stored.
    const Rgb rgb = HtmlColorToRgb(colour_).value_or(kDefaultColour);
    QPalette p = shape_->palette();
    p.setColor(QPalette::Window, QColor(rgb.red, rgb.green, rgb.blue));
    shape_->setPalette(p);
}

void SetupHtmlPage::changeColour() {
    const auto chosen = chooseColour_(HtmlColorToRgb(colour_).value_or(kDefaultColour));
    if (!chosen) return;
    colour_ = RgbToHtmlColor(*chosen);
    Settings().HTMLColor = colour_;
    paintShape();
}

void SetupHtmlPage::testSettings() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The built-in attempt is the default; a test function supplied by the context takes its
    // place. Either way FtpTestReport drives the attempt and words the result.
    FtpAttempt attempt = FtpAttemptOnce;
    if (context_.ftpTest)
        attempt = [this](const maintenance::FtpLogin& l, const std::string& folder) {
            // The values are matched by position, so their order here must stay that of the fields
            // in the type that ftpTest takes. Several neighbours are strings, and a swap among
            // them would still compile.
            return context_.ftpTest({l.host, l.port, l.user, l.password, folder, l.requireTls, l.allowUntrustedHost});
        };
    // Tests what the boxes hold now and not the draft, so settings can be tried before they are
    // stored. The call returns only when the test is over, hence the wait cursor around it.
    const std::string report = FtpTestReport(fields(), attempt);
    // Restored before the report is shown, so the message box does not appear under a wait cursor.
    QApplication::restoreOverrideCursor();
    context_.prompter().info(report);
}

void SetupHtmlPage::addContact() {
    const std::string address = s(newMail_);
    // The same condition enables the Add New button in follow(); it is repeated here so that the
    // method holds to it however it is called.
    if (!maintenance::ReportContacts::CanAdd(address)) return;
    // Add() returns a text when it has an objection. The visible list is then left alone, and so
    // is the typed address, which can be corrected. List rows and positions in contacts_ have to
    // agree, because deleteSelectedContact() uses the row number as the index.
    if (const auto warning = contacts_.Add(address)) {
        context_.prompter().warning(*warning);
        return;
    }
    contactList_->addItem(q(address));
    newMail_->clear();
    newMail_->setFocus();
    addMail_->setEnabled(false);
}

void SetupHtmlPage::deleteSelectedContact() {
    // currentRow() is -1 when no row is current. It must be ruled out before the cast below, which
    // would turn it into a huge index.
    const int row = contactList_->currentRow();
    if (row < 0) return;
    contacts_.Remove(size_t(row));
    // takeItem() removes the row and passes ownership of the item to the caller, so it has to be
    // deleted here. The row and the entry in contacts_ go together to keep their numbering equal.
    delete contactList_->takeItem(row);
}

void SetupHtmlPage::loadPage(SettingsDraft& draft) {
    const SettingsVariables& v = draft.settings;
    enabled_->setChecked(v.UseHTML);
    automate_->setChecked(v.AutomateHTML);
    company_->setText(q(v.HTMLCompany));
    font_->setCurrentText(q(v.HTMLFont));
    // An empty setting is given the default as text, so colour_ holds a colour even if the
    // administrator never opens the colour dialog.
    colour_ = v.HTMLColor.empty() ? "#0000FF" : v.HTMLColor;
    paintShape();
    tableBorder_->setChecked(v.HTMLUseTableBorder);
    file_->setText(q(v.HTMLFile));
    ftpAddress_->setText(q(v.HTMLFTPAddress));
    ftpUser_->setText(q(v.HTMLFTPUser));
    ftpPass_->setText(q(v.HTMLFTPPass));
    ftpPath_->setText(q(v.HTMLFTPPath));
    ftpPort_->setText(QString::number(v.HTMLFTPPort));
    ftpRequireTls_ = v.HTMLFTPRequireTLS;
    ftpAllowUntrustedHost_ = v.HTMLFTPAllowUntrustedHost;
    webOnNetwork_->setChecked(v.HTMLWebOnNetwork);
    netPath_->setText(q(v.HTMLNetPath));
    webUrl_->setText(q(v.HTMLWebURL));
    notify_->setChecked(v.HTMLNotify);
    // Emptied first, so that loading the page a second time does not add the contacts to those
    // already held.
    contacts_ = {};
    // A section already in the draft wins over the settings file, because it carries contacts
    // stored by this page that are not yet written. The addresses are the keys of that section.
    // The `else` belongs to this `if`, not to the loop, so the file is read only when the draft
    // has no such section.
    if (const auto kept = draft.sections.find(maintenance::kContactsSection); kept != draft.sections.end())
        for (const auto& entry : kept->second) contacts_.Add(entry.first);
    else
        contacts_.Load(SettingsIni());
    // The rows are rebuilt from items() in its own order, which gives each row the index that a
    // later delete passes to contacts_.
    contactList_->clear();
    for (const std::string& c : contacts_.items()) contactList_->addItem(q(c));
    follow();
}

void SetupHtmlPage::storePage(SettingsDraft& draft) {
    SettingsVariables& v = draft.settings;
    v.UseHTML = enabled_->isChecked();
    v.AutomateHTML = automate_->isChecked();
    v.HTMLCompany = s(company_);
    v.HTMLFont = font_->currentText().toStdString();
    // Goes through Rgb and back, so the draft gets one uniform notation, and text that is not a
    // colour is replaced by the default blue.
    v.HTMLColor = RgbToHtmlColor(HtmlColorToRgb(colour_).value_or(kDefaultColour));
    v.HTMLUseTableBorder = tableBorder_->isChecked();
    v.HTMLFile = s(file_);
    v.HTMLFTPAddress = s(ftpAddress_);
    v.HTMLFTPUser = s(ftpUser_);
    v.HTMLFTPPass = s(ftpPass_);
    v.HTMLFTPPath = s(ftpPath_);
    // Blank and wrong input are told apart. An empty box, or one with spaces only, means the
    // standard FTP port 21. Other text that is not a port keeps the draft's value: if that was
    // 2121, it stays 2121.
    v.HTMLFTPPort = ftpPort_->text().trimmed().isEmpty() ? 21 : portOr(ftpPort_, v.HTMLFTPPort);
    v.HTMLWebOnNetwork = webOnNetwork_->isChecked();
    v.HTMLNetPath = s(netPath_);
    v.HTMLWebURL = s(webUrl_);
    v.HTMLNotify = notify_->isChecked();
    // The section is created even when no contact is left. SettingsDraft::commit() erases each
    // section named in the draft before writing its values, so an empty one is what removes the
    // last contact from the file.
    IniSection& contacts = draft.sections[maintenance::kContactsSection];
    // The page may be stored more than once on the same draft; without this the addresses would be
    // listed again each time.
    contacts.clear();
    for (const std::string& c : contacts_.items()) contacts.emplace_back(c, "");
}

bool SetupHtmlPage::validatePage(SettingsDraft& draft, Prompter& prompts) {
    // A copy that can be changed: HtmlPageProblem may adjust the file name in it, which is why the
    // name is compared with the box afterwards.
    HtmlFields f = fields();
    const HtmlCheck check = HtmlPageProblem(f);
    // An adjusted name goes to the box and to the draft, so both agree whichever of storing and
    // checking comes first. This happens before the message is looked at, so the new name stays
    // even when the page is then refused.
    if (f.file != s(file_)) {
        file_->setText(q(f.file));
        draft.settings.HTMLFile = f.file;
    }
    if (check.message.empty()) return true;
    prompts.warning(check.message);
    // Moves the focus to the box at fault once the warning has been given. With None the focus
    // stays where it was.
    switch (check.focus) {
        case HtmlCheck::Focus::NetPath: netPath_->setFocus(); break;
        case HtmlCheck::Focus::FtpPort: ftpPort_->setFocus(); break;
        case HtmlCheck::Focus::File: file_->setFocus(); break;
        case HtmlCheck::Focus::None: break;
    }
    return false;
}

// The page is made without a Qt parent, so the returned pointer is its owner. The gateway page
// makes no use of the context, while the HTML page below turns to it for prompts, folder choice
// and the FTP test.
std::unique_ptr<SetupPage> makeGatewayPage(SetupContext& context) {
    return std::make_unique<SetupGatewayPage>(context);
}
std::unique_ptr<SetupPage> makeHtmlReportPage(SetupContext& context) {
    return std::make_unique<SetupHtmlPage>(context);
}

}  // namespace kv::ui::setup
