// The wizard's widgets: they show the flow's lists and forward the buttons to it.
#include "ui/wizard.h"
#include "ui/guard.h"

#include "platform/accessrights.h"
#include "platform/linedevice.h"
#include "platform/printtarget.h"
#include "platform/prompter.h"
#include "storage/funcs.h"

#include <QApplication>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QScopeGuard>
#include <QVBoxLayout>

#include <algorithm>

namespace kv::ui {

namespace {

// Puts the setup wizard's six pages on screen and carries values between their widgets and the
// WizardFlow, which decides where each button leads. Next, Back and Finish first copy the lists
// into the flow, then let it judge and perhaps change its page, after which showPage draws the
// result. The searches go the other way: they fill the flow's vectors, and the fill methods
// rebuild a table with one row per element, so a row number is also the vector's index. Prompts,
// searches, printers and the share are reached through env_. Storing waits until the dialog has
// closed, and then depends on the flow's Finished flag.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Without a parent the label belongs to nobody until a layout installed on a widget takes it, so a
// caller has to add it to one.
QLabel* wrapped(const QString& text, QWidget* parent = nullptr) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// The hourglass while a search or the share runs.
class BusyCursor {
public:
    // Qt keeps override cursors on a stack, so each one set needs exactly one restore. Tying the
    // pair to a scope keeps that balance on early returns and exceptions as well.
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
};

// Equal numbers for different tables: this one is the check box column of dxClientList, the next
// the drop-down column of dxModemList. Both must follow the header labels set in the constructor.
constexpr int kEnableColumn = 2;
constexpr int kUseColumn = 2;
// In the order of dxPrivacyList's header labels. fillPrivacyList writes the check boxes by these
// numbers and takeLists reads them back by the same ones.
enum PrivacyColumn { PvClient = 0, PvModem, PvSend, PvView, PvAdmin };

}  // namespace

// The result holds a pointer to `prompts`, so the prompter has to outlive the wizard that uses it.
// The strings are copied and may go away.
WizardEnvironment WizardSystemEnvironment(Prompter& prompts, const std::string& dataFolder, const std::string& iniPath) {
    WizardEnvironment env;
    env.prompts = &prompts;
    env.shares = &shareManager();
    env.dataFolder = dataFolder;
    env.computerName = GetLocalComputerName();
    env.iniPath = iniPath;
    // The path is captured by value because the function runs long after this call has returned.
    // The settings file is read at each search, so mappings changed in between are seen.
    env.ports = [iniPath] { return WizardOfferedPorts(iniPath); };
    // A lambda rather than the function's address: it leaves the answer wait at its default, which
    // a pointer to the function could not carry.
    env.probe = [](const std::string& device) { return WizardProbePort(device); };
    // The first call yields a function and the second runs it, both at the time of the search.
    env.lineDevices = [iniPath] { return faxport::iniLineDeviceTable(iniPath)(); };
    env.search = [] { return WizardSearchNetwork(); };
    env.printers = [] { return CupsPrintTarget::PrinterNames(); };
    env.defaultPrinter = [] { return CupsPrintTarget::DefaultPrinter(); };
    return env;
}

// CustomizeWindowHint turns off the default title bar buttons and WindowTitleHint brings back the
// title alone, so the user leaves through the wizard's own buttons or Escape.
TFmWizard::TFmWizard(WizardEnvironment env, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), env_(std::move(env)) {
    setObjectName("FmWizard");
    setWindowTitle("Korvel Fax Network Server - Setup Wizard");
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    resize(640, 480);

    // Pages are found by position: showPage passes flow.page as the index. The addWidget calls
    // below must therefore keep the order of the flow's page numbers, from 0 for the welcome to 5
    // for the completion.
    dxPageControl1 = new QStackedWidget;

    // 0: welcome
    auto* first = new QWidget;
    {
        auto* v = new QVBoxLayout(first);
        auto* title = new QLabel("Korvel Fax Network Server Setup Wizard");
        QFont f = title->font();
        f.setPointSize(f.pointSize() + 6);
        f.setBold(true);
        title->setFont(f);
        v->addWidget(title);
        v->addWidget(wrapped("Welcome to the Setup Wizard.  The Wizard will help speed up the setup process.  Click the "
                             "Next button to begin."));
        v->addStretch();
    }
    dxPageControl1->addWidget(first);

    // 1: modems
    auto* modems = makePage("Find Modems",
                            "The setup wizard can automatically find your modems.  Note: if your modem is installed but "
                            "not detected then it may be a modem that is accessible only with tapi.  Tapi only modems "
                            "cannot be detected here but can be configured in settings to use tapi.  Click the \"Find "
                            "Modems\" button to begin.");
    {
        // The cast holds because makePage installs a QVBoxLayout on the pages it returns. The
        // other pages made by it rely on the same.
        auto* v = static_cast<QVBoxLayout*>(modems->layout());
        btnFind = new QPushButton("Find Modems");
        // Starts with no rows; fillModemList makes them after a search. Column 2 gets a combo box
        // as its cell widget, the other columns plain items.
        dxModemList = new QTableWidget(0, 4);
        dxModemList->setHorizontalHeaderLabels({"Modem", "Com Port", "Use Modem For", "Fax Classes"});
        dxModemList->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int c = 1; c < 4; ++c) dxModemList->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
        dxModemList->verticalHeader()->hide();
        lblModemsBusy = new QLabel("Looking for Modems , please wait...");
        lblModemsBusy->hide();
        auto* h = new QHBoxLayout;
        h->addWidget(btnFind);
        h->addWidget(lblModemsBusy);
        h->addStretch();
        v->addLayout(h);
        v->addWidget(dxModemList, 1);
        v->addWidget(wrapped("Note: you can set a modem for sending only or receiving only by clicking in the \"Use "
                             "Modem Column\" and selecting that item in the drop-down list for that modem."));
        connect(btnFind, &QPushButton::clicked, this, guard("FindModemPorts", this, &TFmWizard::FindModemPorts));
    }
    dxPageControl1->addWidget(modems);

    // 2: clients
    auto* clients = makePage("Enable Network Clients",
                             "The fax server will only process fax jobs for \"enabled\" network clients.  Click the "
                             "\"Find Network Computers\" button to find network computers and select those that you "
                             "want to enable.");
    {
        auto* v = static_cast<QVBoxLayout*>(clients->layout());
        btnFindClients = new QPushButton("Find Network Computers");
        dxClientList = new QTableWidget(0, 3);
        dxClientList->setHorizontalHeaderLabels({"Computer Name", "IP Address", "Enable This Client ?"});
        // Hidden, not dropped: fillClientList still writes the address into column 1, and the
        // check box stays in column 2, where kEnableColumn expects it.
        dxClientList->setColumnHidden(1, true);
        dxClientList->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        dxClientList->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
        dxClientList->verticalHeader()->hide();
        lblClientsBusy = new QLabel("Looking for Network Computers , please wait...");
        lblClientsBusy->hide();
        auto* h = new QHBoxLayout;
        h->addWidget(btnFindClients);
        h->addWidget(lblClientsBusy);
        h->addStretch();
        v->addLayout(h);
        v->addWidget(dxClientList, 1);
        v->addWidget(wrapped("Note:  The server's computer name will appear in the list above.  You do not need to "
                             "enable it unless you will also be running korvel fax on the server as a client to submit "
                             "jobs to the server."));
        connect(btnFindClients, &QPushButton::clicked, this,
                guard("FindClientComputers", this, &TFmWizard::FindClientComputers));
    }
    dxPageControl1->addWidget(clients);

    // 3: privacy
    auto* privacy = makePage("Privacy Options",
                             "You can designate privacy rights to certain clients, if desired.  For example, you can "
                             "reserve a specific modem for use by a particulay client or prevent a client from viewing "
                             "incoming faxes on the server.  ");
    {
        auto* v = static_cast<QVBoxLayout*>(privacy->layout());
        // A client's first modem is a top-level item and its further modems are children of that
        // item, as fillPrivacyList builds them.
        dxPrivacyList = new QTreeWidget;
        dxPrivacyList->setHeaderLabels({"Client Computer", "Modem", "Can Send ?", "Can View Rec'd ?", "Admin Privs ?"});
        dxPrivacyList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        // Both boxes are read by takeOptions at Finish, not on page changes.
        cbDelete = new QCheckBox("&Allow clients to delete their sent faxes from the server");
        cbHide = new QCheckBox("&Hide private incoming faxes from other clients");
        v->addWidget(dxPrivacyList, 1);
        v->addWidget(cbDelete);
        v->addWidget(cbHide);
    }
    dxPageControl1->addWidget(privacy);

    // 4: other options
    auto* other = makePage("Other General Options", "Other options, check the desired options below.");
    {
        auto* v = static_cast<QVBoxLayout*>(other->layout());
        cbAutoPrint = new QCheckBox("&Automatically Print Incoming Faxes");
        lblPrinter = new QLabel("&Default Printer ");
        PrinterList = new QComboBox;
        // The buddy gives the label's underlined letter its effect: the shortcut moves the focus
        // to the list. The password labels below work in the same way.
        lblPrinter->setBuddy(PrinterList);
        cbSilent = new QCheckBox("&Use Silent mode (don't show progress screens)");
        cbAutoStart = new QCheckBox("&Start Automatically when the desktop session starts");
        cbSaveIncoming = new QCheckBox("&Save incoming faxes as .tif file to folder");
        lblFolder = new QLabel("Folder");
        ebFolderName = new QLineEdit;
        btnBrowse = new QPushButton("...");
        btnBrowse->setFixedWidth(32);
        ebAdminPassword = new QLineEdit;
        ebAdminPassword->setEchoMode(QLineEdit::Password);
        // The two entries are compared in WizardFlow::finish, not while the user types.
        ebAdminPasswordAgain = new QLineEdit;
        ebAdminPasswordAgain->setEchoMode(QLineEdit::Password);
        // The click handlers run only when a box changes, so the controls that depend on the two
        // unchecked boxes need their disabled state set here. The list names QWidget* because the
        // pointers have different types.
        for (QWidget* w : std::initializer_list<QWidget*>{lblPrinter, PrinterList, lblFolder, ebFolderName, btnBrowse})
            w->setEnabled(false);

        v->addWidget(cbAutoPrint);
        auto* hp = new QHBoxLayout;
        hp->addSpacing(20);
        hp->addWidget(lblPrinter);
        hp->addWidget(PrinterList, 1);
        v->addLayout(hp);
        v->addWidget(cbSilent);
        v->addWidget(cbAutoStart);
        v->addWidget(cbSaveIncoming);
        auto* note = wrapped("(Note: the fax server automatically saves all images to its database, check this option "
                             "if you would also like to save the images as individual files)");
        note->setContentsMargins(20, 0, 0, 0);
        v->addWidget(note);
        auto* hf = new QHBoxLayout;
        hf->addSpacing(20);
        hf->addWidget(lblFolder);
        hf->addWidget(ebFolderName, 1);
        hf->addWidget(btnBrowse);
        v->addLayout(hf);
        auto* g = new QGridLayout;
        g->addWidget(wrapped("The administrator password locks and unlocks the server's window:"), 0, 0, 1, 2);
        auto* passwordLabel = new QLabel("Administrator &password");
        passwordLabel->setBuddy(ebAdminPassword);
        auto* againLabel = new QLabel("&Confirm password");
        againLabel->setBuddy(ebAdminPasswordAgain);
        g->addWidget(passwordLabel, 1, 0);
        g->addWidget(ebAdminPassword, 1, 1);
        g->addWidget(againLabel, 2, 0);
        g->addWidget(ebAdminPasswordAgain, 2, 1);
        v->addSpacing(8);
        v->addLayout(g);
        v->addStretch();
        // toggled rather than clicked: it is also emitted when code changes the box, so the
        // dependent controls follow in that case too.
        connect(cbAutoPrint, &QCheckBox::toggled, this, guard("cbAutoPrintClick", this, &TFmWizard::cbAutoPrintClick));
        connect(cbSaveIncoming, &QCheckBox::toggled, this,
                guard("cbSaveIncomingClick", this, &TFmWizard::cbSaveIncomingClick));
        connect(btnBrowse, &QPushButton::clicked, this, guard("btnBrowseClicked", [this] {
            if (!env_.prompts) return;
            // A cancelled choice returns no value, and the folder already typed stays.
            if (auto folder = env_.prompts->chooseFolder("Browse to Folder")) ebFolderName->setText(q(*folder));
        }));
    }
    dxPageControl1->addWidget(other);

    // 5: complete
    auto* complete = makePage("Congratulations !",
                              "You have completed the setup wizard, please read the information below.");
    {
        auto* v = static_cast<QVBoxLayout*>(complete->layout());
        auto* heading = new QLabel("Setting up clients:");
        QFont f = heading->font();
        f.setBold(true);
        heading->setFont(f);
        v->addWidget(heading);
        v->addWidget(wrapped("The fax server will create its data files in the folder:"));
        // Set once from the environment; the two share labels below stay empty until showPage
        // first reaches this page.
        lblDataFolder = new QLabel(q(env_.dataFolder));
        lblDataFolder->setFont(f);
        lblDataFolder->setTextInteractionFlags(Qt::TextSelectableByMouse);
        v->addWidget(lblDataFolder);
        v->addWidget(wrapped("Note: If you want to change the data file location, you can use 'Utilities | Relocate "
                             "data' on the main menu."));
        lblShareText = wrapped({});
        lblShareText->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lblClientPath = wrapped({});
        lblClientPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
        v->addWidget(lblShareText);
        v->addWidget(lblClientPath);
        v->addStretch();
    }
    dxPageControl1->addWidget(complete);

    btnBack = new QPushButton("<< Back");
    btnNext = new QPushButton("Next >>");
    btnFinish = new QPushButton("Finish");
    btnCancel = new QPushButton("Cancel");
    btnNext->setDefault(true);
    connect(btnBack, &QPushButton::clicked, this, guard("btnBackClick", this, &TFmWizard::btnBackClick));
    connect(btnNext, &QPushButton::clicked, this, guard("btnNextClick", this, &TFmWizard::btnNextClick));
    connect(btnFinish, &QPushButton::clicked, this, guard("btnFinishClick", this, &TFmWizard::btnFinishClick));
    connect(btnCancel, &QPushButton::clicked, this, guard("btnCancelClick", this, &TFmWizard::btnCancelClick));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnBack);
    buttons->addWidget(btnNext);
    buttons->addWidget(btnFinish);
    buttons->addSpacing(12);
    buttons->addWidget(btnCancel);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    // Installing the layout on the dialog makes the page stack, the line and the four buttons its
    // children, so they are deleted together with it.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(dxPageControl1, 1);
    layout->addWidget(line);
    layout->addLayout(buttons);

    // Until a search has run, leaving the modem page with an empty list brings the question about
    // skipping the step instead of the one about no designated modem.
    flow.modemsSearched = false;
    // Comes last because it sets the state of the buttons, which have to exist by now.
    showPage();
}

// Returns a page with its header frame on top and room below for the caller's widgets. The page
// has no parent yet; the caller hands it to the stack, which then owns it.
QWidget* TFmWizard::makePage(const QString& title, const QString& text) {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    auto* header = new QFrame;
    header->setAutoFillBackground(true);
    QPalette pal = header->palette();
    pal.setColor(QPalette::Window, Qt::white);
    header->setPalette(pal);
    header->setFrameShape(QFrame::StyledPanel);
    auto* hv = new QVBoxLayout(header);
    auto* t = new QLabel(title);
    QFont f = t->font();
    f.setBold(true);
    f.setPointSize(f.pointSize() + 2);
    t->setFont(f);
    hv->addWidget(t);
    hv->addWidget(wrapped(text));
    v->addWidget(header);
    return page;
}

// Null when the row has no cell widget there, since qobject_cast passes a null pointer through;
// takeLists tests for it.
QComboBox* TFmWizard::useBox(int row) const { return qobject_cast<QComboBox*>(dxModemList->cellWidget(row, kUseColumn)); }

// Draws the flow's current page and leaves flow.page as it is. It has to follow each change of the
// page, because the enabled buttons are asked from the flow here and nowhere else.
void TFmWizard::showPage() {
    dxPageControl1->setCurrentIndex(flow.page);
    btnBack->setEnabled(flow.backEnabled());
    btnNext->setEnabled(flow.nextEnabled());
    btnFinish->setEnabled(flow.finishEnabled());
    // Rebuilt at each arrival, because next makes new rows whenever the client page is left
    // forwards. On the way back from the options page the same rows return with the choices
    // takeLists saved.
    if (flow.page == WizardFlow::TabPrivacy) fillPrivacyList();
    // Sharing is done once per wizard, however often this page is reached. Without a share manager
    // both labels stay empty.
    if (flow.page == WizardFlow::TabComplete && !shared_ && env_.shares) {
        BusyCursor busy;
        const WizardShareTexts t = WizardShareDataFolder(*env_.shares, env_.dataFolder, env_.computerName);
        lblShareText->setText(q(t.shareText));
        lblClientPath->setText(q(t.clientPathText));
        dxPageControl1->currentWidget()->layout()->activate();  // the new texts wrap at once
        // Set after the work, so an exception from sharing leaves it false and the next arrival
        // tries again.
        shared_ = true;
    }
}

// Has to run before the flow reads its rows, as the widgets hold the user's latest choices and do
// not report single changes.
void TFmWizard::takeLists() {
    // Bounded by both counts. Before the first search both are 0 and nothing is copied.
    for (int r = 0; r < dxModemList->rowCount() && r < static_cast<int>(flow.modems.size()); ++r)
        if (auto* box = useBox(r)) flow.modems[r].use = box->currentText().toStdString();
    // The item is not tested for null, because fillClientList gives each row an item in this
    // column.
    for (int r = 0; r < dxClientList->rowCount() && r < static_cast<int>(flow.clients.size()); ++r)
        flow.clients[r].enabled = dxClientList->item(r, kEnableColumn)->checkState() == Qt::Checked;
    // The privacy tree's check boxes, in the order the tree was built from the rows.
    size_t i = 0;
    // Top item first, then its children, which repeats the order of flow.privacy. With two clients
    // and two modems the first client's item is row 0 and its child row 1, the second client's
    // item row 2 and its child row 3.
    for (int t = 0; t < dxPrivacyList->topLevelItemCount(); ++t) {
        QTreeWidgetItem* top = dxPrivacyList->topLevelItem(t);
        std::vector<QTreeWidgetItem*> items = {top};
        for (int c = 0; c < top->childCount(); ++c) items.push_back(top->child(c));
        for (QTreeWidgetItem* it : items) {
            // The tree can hold more items than there are rows. If the user goes back from the
            // privacy page, unticks the clients and goes on, next empties flow.privacy but skips
            // the page, so the old items are still in the tree.
            if (i >= flow.privacy.size()) return;
            auto& p = flow.privacy[i++];
            p.canSend = it->checkState(PvSend) == Qt::Checked;
            p.canView = it->checkState(PvView) == Qt::Checked;
            p.admin = it->checkState(PvAdmin) == Qt::Checked;
        }
    }
}

// Called from Finish alone; until then flow.options does not reflect what is typed or ticked.
void TFmWizard::takeOptions() {
    auto& o = flow.options;
    o.allowDelete = cbDelete->isChecked();
    o.hidePrivate = cbHide->isChecked();
    o.autoPrint = cbAutoPrint->isChecked();
    // An empty string when the list is empty, as it is until the auto-print box has been ticked
    // for the first time.
    o.printer = PrinterList->currentText().toStdString();
    o.silent = cbSilent->isChecked();
    o.autoStart = cbAutoStart->isChecked();
    o.saveIncoming = cbSaveIncoming->isChecked();
    o.saveFolder = ebFolderName->text().toStdString();
    o.adminPassword = ebAdminPassword->text().toStdString();
    o.adminPasswordAgain = ebAdminPasswordAgain->text().toStdString();
}

void TFmWizard::btnNextClick() {
    // next judges the modems' use and the clients' ticks, so these have to be in the flow before
    // it is asked.
    takeLists();
    // When next refuses, the page is unchanged and nothing needs drawing.
    if (env_.prompts && flow.next(*env_.prompts)) showPage();
}

void TFmWizard::btnBackClick() {
    // Keeps the privacy ticks, which would otherwise be lost when showPage rebuilds the tree from
    // the flow.
    takeLists();
    flow.back();
    showPage();
}

void TFmWizard::btnFinishClick() {
    takeLists();
    takeOptions();
    if (!env_.prompts) return;
    // Acceptance only closes the dialog; the answers stay in `flow` for RunSetupWizard to store.
    if (flow.finish(*env_.prompts)) {
        accept();
        return;
    }
    showPage();  // a missing password shows the options page
    // An empty password puts the cursor in the first box, a given one in the confirmation box.
    if (flow.page == WizardFlow::TabOther)
        (flow.options.adminPassword.empty() ? ebAdminPassword : ebAdminPasswordAgain)->setFocus();
}

void TFmWizard::btnCancelClick() {
    // The base class must be named: plain reject() is overridden to call this method, and the two
    // would call each other without end.
    if (env_.prompts && flow.cancel(*env_.prompts)) QDialog::reject();
}

// Qt calls this directly for Escape, not through one of the connections wrapped by guard, so the
// wrapping is done here.
void TFmWizard::reject() { Guarded("btnCancelClick", [this] { btnCancelClick(); }); }

void TFmWizard::FindModemPorts() {
    BusyCursor busy;
    lblModemsBusy->show();
    btnFind->setEnabled(false);
    // A search that fails leaves the button to try again.
    const auto ready = qScopeGuard([this] {
        btnFind->setEnabled(true);
        lblModemsBusy->hide();
    });
    // Lets the label and the disabled button be painted before the search blocks this thread. User
    // input is held back so that no click is handled in the middle of this method.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // An unset source counts as an empty list, and the search then finds nothing.
    const auto ports = env_.ports ? env_.ports() : std::vector<WizardPort>{};
    const auto lines = env_.lineDevices ? env_.lineDevices() : std::vector<std::pair<std::string, std::string>>{};
    flow.findModems(ports, env_.probe, lines);
    // Also right after a failed search: findModems catches the exception and leaves the list
    // empty, so old rows vanish from the table.
    fillModemList();
}

void TFmWizard::FindClientComputers() {
    BusyCursor busy;
    lblClientsBusy->show();
    const auto ready = qScopeGuard([this] { lblClientsBusy->hide(); });
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // An unset search is replaced by one that finds nothing, so that findClients still gives its
    // warning. Without a prompter no search runs and the rows stay as they were.
    if (env_.prompts) flow.findClients(env_.search ? env_.search : WizardNetworkSearch([] {
        return std::vector<std::string>{};
    }), *env_.prompts);
    // The rows were made anew, so ticks from before the search are not carried over.
    fillClientList();
}

void TFmWizard::fillModemList() {
    // Going through 0 removes the old items and combo boxes, so no row keeps a widget of the
    // previous search.
    dxModemList->setRowCount(0);
    dxModemList->setRowCount(static_cast<int>(flow.modems.size()));
    for (int r = 0; r < static_cast<int>(flow.modems.size()); ++r) {
        const auto& m = flow.modems[r];
        auto* name = new QTableWidgetItem(q(m.name));
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        // The path has no column of its own; the tooltip is where the user can see which device a
        // row stands for.
        name->setToolTip(q(m.device));
        auto* port = new QTableWidgetItem(QString::number(m.comPort));
        port->setFlags(port->flags() & ~Qt::ItemIsEditable);
        auto* classes = new QTableWidgetItem(q(m.classes));
        classes->setFlags(classes->flags() & ~Qt::ItemIsEditable);
        dxModemList->setItem(r, 0, name);
        dxModemList->setItem(r, 1, port);
        dxModemList->setItem(r, 3, classes);
        auto* box = new QComboBox;
        for (const auto& c : WizardUseChoices()) box->addItem(q(c));
        // The box is not editable, so this selects the entry with the same text. A text outside
        // the choices would leave the first entry selected, which means sending and receiving.
        box->setCurrentText(q(m.use));
        // The table takes ownership of the box; useBox finds it again by row.
        dxModemList->setCellWidget(r, kUseColumn, box);
        dxModemList->setColumnWidth(kUseColumn, std::max(dxModemList->columnWidth(kUseColumn), box->sizeHint().width()));
    }
}

void TFmWizard::fillClientList() {
    dxClientList->setRowCount(0);
    dxClientList->setRowCount(static_cast<int>(flow.clients.size()));
    for (int r = 0; r < static_cast<int>(flow.clients.size()); ++r) {
        const auto& c = flow.clients[r];
        auto* name = new QTableWidgetItem(q(c.name));
        name->setFlags(name->flags() & ~Qt::ItemIsEditable);
        auto* address = new QTableWidgetItem(q(c.address));
        auto* enable = new QTableWidgetItem;
        // Just these two flags: the cell can be ticked but neither edited nor selected.
        enable->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        enable->setCheckState(c.enabled ? Qt::Checked : Qt::Unchecked);
        dxClientList->setItem(r, 0, name);
        dxClientList->setItem(r, 1, address);
        dxClientList->setItem(r, kEnableColumn, enable);
    }
}

void TFmWizard::fillPrivacyList() {
    // Deletes the old items, which is why `top` starts at null instead of pointing into the
    // earlier tree.
    dxPrivacyList->clear();
    QTreeWidgetItem* top = nullptr;
    for (const auto& p : flow.privacy) {
        auto* it = new QTreeWidgetItem;
        // The name appears on the client's first row only; the rows below it show just their
        // modem.
        it->setText(PvClient, p.top ? q(p.client) : QString());
        it->setText(PvModem, q(WizardPrivacyModemText(p.comPort)));
        it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        it->setCheckState(PvSend, p.canSend ? Qt::Checked : Qt::Unchecked);
        it->setCheckState(PvView, p.canView ? Qt::Checked : Qt::Unchecked);
        it->setCheckState(PvAdmin, p.admin ? Qt::Checked : Qt::Unchecked);
        // A row becomes a top item also when none exists yet, so addChild is never called on a
        // null pointer.
        if (p.top || !top) {
            dxPrivacyList->addTopLevelItem(it);
            top = it;
        } else {
            top->addChild(it);
        }
    }
    // Acts on the items present, so it has to come after the loop.
    dxPrivacyList->expandAll();
}

void TFmWizard::cbAutoPrintClick() {
    const bool on = cbAutoPrint->isChecked();
    lblPrinter->setEnabled(on);
    PrinterList->setEnabled(on);
    // Unticking leaves the entries in the list; ticking again reads the printers anew and replaces
    // the earlier choice with the default.
    if (!on) return;
    PrinterList->clear();
    if (env_.printers)
        for (const auto& p : env_.printers()) PrinterList->addItem(q(p));
    if (env_.defaultPrinter) {
        // findText gives -1 when the default is not among the names, and the first printer then
        // stays selected.
        const int i = PrinterList->findText(q(env_.defaultPrinter()));
        if (i >= 0) PrinterList->setCurrentIndex(i);
    }
}

// The typed folder survives unticking. WizardFlow::finish asks for it only while the box is
// ticked.
void TFmWizard::cbSaveIncomingClick() {
    const bool on = cbSaveIncoming->isChecked();
    lblFolder->setEnabled(on);
    ebFolderName->setEnabled(on);
    btnBrowse->setEnabled(on);
}

void RunSetupWizard(db::Database& db, const WizardEnvironment& env, QWidget* parent) {
    TFmWizard wizard(env, parent);
    wizard.exec();
    // Decides by the flow's flag, not by exec's result. The wizard is a local object, so its flow
    // can still be read after the window has closed.
    if (wizard.Finished()) WizardStoreAnswers(db, wizard.flow, env.iniPath);
}

}  // namespace kv::ui
