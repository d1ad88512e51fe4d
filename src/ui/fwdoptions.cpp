// The forwarding options window: three pages over fwdrules, the e-mail lists held until OK.
#include "ui/fwdoptions.h"
#include "ui/guard.h"

#include "platform/inifile.h"
#include "platform/prompter.h"
#include "storage/settings.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace kv::ui {

namespace {
// Strings from lists_, patterns_ and rules_ are decoded as UTF-8 here and encoded as UTF-8 again
// by toStdString, so they are taken to be UTF-8 on both ways.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Cells of dates and times as the grid shows and takes them.
QString dateText(const std::optional<TDateTime>& d) {
    // No date gives an empty cell, and dateOfText turns an empty cell back into no date, so an
    // unset date survives being shown and read back.
    if (!d) return {};
    const auto c = decodeDateTime(*d);
    return QDate(c.year, c.month, c.day).toString("yyyy-MM-dd");
}
// The time counterpart of dateText: an unset time is an empty cell, while midnight is shown as
// 00:00, so the two stay distinct in the grid.
QString timeText(const std::optional<TDateTime>& t) {
    if (!t) return {};
    const auto c = decodeDateTime(*t);
    return QTime(c.hour, c.minute, c.second).toString("HH:mm");
}
// Takes exactly the form dateText writes and gives the date at midnight. Anything else, such as
// 2024-02-30 or an empty cell, yields no date rather than an error.
std::optional<TDateTime> dateOfText(const QString& s) {
    const QDate d = QDate::fromString(s.trimmed(), "yyyy-MM-dd");
    if (!d.isValid()) return std::nullopt;
    return encodeDateTime({d.year(), d.month(), d.day(), 0, 0, 0});
}
// A time is stored as a fraction of a day: 18:00 is 64800 seconds, and 64800 / 86400 gives 0.75.
// 0:00 gives 0.0, which is a set time and not the same as none. The seconds form is tried second,
// so both 8:30 and 8:30:15 are accepted.
std::optional<TDateTime> timeOfText(const QString& s) {
    QTime t = QTime::fromString(s.trimmed(), "H:mm");
    if (!t.isValid()) t = QTime::fromString(s.trimmed(), "H:mm:ss");
    if (!t.isValid()) return std::nullopt;
    return (t.hour() * 3600 + t.minute() * 60 + t.second()) / 86400.0;
}

// A cell that holds a check box and no text. Qt::ItemIsEditable is left out so that a double click
// or a key opens no text editor over it; with editable false the user cannot toggle the box
// either, though the row can still be selected through it.
QTableWidgetItem* checkItem(bool on, bool editable) {
    auto* i = new QTableWidgetItem;
    i->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled | (editable ? Qt::ItemIsUserCheckable : Qt::NoItemFlags));
    i->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    return i;
}

// Where the shared attachment options stand on an e-mail page; room is kept for them
// whichever page holds them.
void optionsSlot(QWidget* slot) {
    // The stretch keeps the pair at the left, since showPage inserts the boxes before it at
    // positions 0 and 1. The minimum height is measured from a throwaway check box, so the page
    // does not shrink when the pair moves to the other page.
    auto* row = new QHBoxLayout(slot);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    slot->setMinimumHeight(QCheckBox("X").sizeHint().height() + 8);
}

void enableAll(const std::vector<QWidget*>& widgets, bool on) {
    for (auto* w : widgets) w->setEnabled(on);
}
}  // namespace

// Builds the widgets and their connections; the stored data is read later, by activate, when the
// window is first shown. The tree's children and the stacked pages must be added in the same
// order, because showPage uses one index for both.
TFmFaxForwardingOptions::TFmFaxForwardingOptions(FwdContext& context, QWidget* parent)
    : QDialog(parent), context_(context), patterns_(context.db), rules_(context.db) {
    setObjectName("FmFaxForwardingOptions");
    setWindowTitle("Fax Forwarding Options");
    auto* layout = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    TreeView1 = new QTreeWidget(this);
    TreeView1->setHeaderHidden(true);
    TreeView1->setFixedWidth(190);
    auto* root = new QTreeWidgetItem(TreeView1, {"Forward To"});
    for (const char* n : {"Email Addresses", "Selective Forwarding", "Other Fax Machines"}) new QTreeWidgetItem(root, {n});
    TreeView1->expandAll();
    body->addWidget(TreeView1);
    PageControl1 = new QStackedWidget(this);
    PageControl1->addWidget(buildEmailPage());
    PageControl1->addWidget(buildSelectivePage());
    PageControl1->addWidget(buildFaxPage());
    body->addWidget(PageControl1, 1);
    layout->addLayout(body);
    // The row is made before the loop below, so that Ok and Cancel lose their auto-default
    // behaviour along with the buttons on the pages. Otherwise Enter in an address box could press
    // one of them.
    std::tie(btnOk, Button1) = FwdButtonRow(layout, this, "Ok", "Cancel");
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Enter belongs to the edit boxes here, never to a button.
    for (auto* b : findChildren<QPushButton*>()) b->setAutoDefault(false);

    connect(TreeView1, &QTreeWidget::currentItemChanged, this,
            guard("TreeView1CurrentItemChanged", [this, root](QTreeWidgetItem* item) {
        // The current item can be null when the tree loses it, and then the page in front stays.
        if (!item) return;
        // The root is a heading with no page of its own, so choosing it moves on to the first
        // child. That raises this signal again, and the nested call shows the page.
        if (item == root) {
            TreeView1->setCurrentItem(root->child(0));
            return;
        }
        showPage(root->indexOfChild(item));
    }));
    // Ok goes through okClicked rather than straight to accept, because okClicked may refuse and
    // keep the window open.
    connect(btnOk, &QPushButton::clicked, this, guard("btnOkClicked", [this] { okClicked(); }));
    // Cancel bypasses okClicked, so lists_ and the mail settings are not saved. Calls already made
    // on patterns_ and rules_ while editing are not taken back here.
    connect(Button1, &QPushButton::clicked, this, &QDialog::reject);
    TreeView1->setCurrentItem(root->child(0));
    showPage(0);
}

// Builds page 0. The address book on the left and the modem tree on the right are views of lists_,
// refilled by rebuildBook and rebuildDistribution after a change; the handlers change lists_ first
// and then the widgets.
QWidget* TFmFaxForwardingOptions::buildEmailPage() {
    auto* page = new QWidget(this);
    page->setObjectName("EmailTab");
    auto* grid = new QGridLayout(page);
    cbEnableMail = new QCheckBox("&Enable Forwarding to Email", page);
    grid->addWidget(cbEnableMail, 0, 0, 1, 3);
    auto* step1 = new QLabel("Step 1 - Build a list of email addresses (type an address and click \"Add to List\").", page);
    auto* step2 = new QLabel("Step 2 - Select one or more addresses in the list.", page);
    auto* step3 = new QLabel("Step 3 - Select the receiving modem in the distribution list.", page);
    auto* step4 = new QLabel("Step 4 - Click \"Add >>\".", page);
    for (auto* l : {step1, step2, step3, step4}) l->setWordWrap(true);
    auto* newLabel = new QLabel("&New Address:", page);
    ebEmail = new QLineEdit(page);
    newLabel->setBuddy(ebEmail);
    btnAddToList = new QPushButton("Add to List", page);
    grid->addWidget(step1, 1, 0, 1, 3);
    grid->addWidget(newLabel, 2, 0);
    grid->addWidget(ebEmail, 2, 1);
    grid->addWidget(btnAddToList, 2, 2);
    auto* bookLabel = new QLabel("Email Addresses", page);
    auto* listLabel = new QLabel("Distribution List", page);
    grid->addWidget(step2, 3, 0, 1, 3);
    grid->addWidget(bookLabel, 4, 0, 1, 2);
    grid->addWidget(listLabel, 4, 3);
    ListBox1 = new QListWidget(page);
    ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListBox1->setMinimumSize(220, 200);
    grid->addWidget(ListBox1, 5, 0, 1, 2);
    btnAdd = new QPushButton("Add >>", page);
    grid->addWidget(btnAdd, 5, 2, Qt::AlignCenter);
    dxTreeList1 = new QTreeWidget(page);
    dxTreeList1->setHeaderLabels({"Modem #", "Forward to"});
    dxTreeList1->setMinimumSize(300, 200);
    dxTreeList1->setContextMenuPolicy(Qt::CustomContextMenu);
    grid->addWidget(dxTreeList1, 5, 3);
    Label4 = FwdLinkLabel("Delete Selected Items", page, [this] { deleteSelectedItems(); });
    grid->addWidget(Label4, 6, 0, 1, 2);
    Label9 = FwdLinkLabel("Clear Distribution List", page, [this] { clearDistributionList(); });
    Label10 = FwdLinkLabel("Distribute all incoming faxes to the above email addresses", page, [this] { distributeAll(); });
    auto* links = new QVBoxLayout;
    links->addWidget(Label9);
    links->addWidget(Label10);
    grid->addLayout(links, 6, 3);
    grid->addWidget(step3, 7, 0, 1, 4);
    grid->addWidget(step4, 8, 0, 1, 4);
    // cbPDF and cbZip are created here but put into no layout. showPage places them in the slot of
    // whichever e-mail page is in front, so there is one state for both pages.
    cbPDF = new QCheckBox("Use &PDF Format", page);
    cbZip = new QCheckBox("&Zip File Attachment", page);
    emailOptionsSlot_ = new QWidget(page);
    optionsSlot(emailOptionsSlot_);
    grid->addWidget(emailOptionsSlot_, 9, 0, 1, 4);
    // btnAddToList, Label4 and Label10 are left out because each needs more than the check box: a
    // valid address, a selection or a filled book. applyEmailEnabling sets those three on its own.
    emailControls_ = {step1, step2, step3, step4, newLabel, ebEmail, btnAdd, bookLabel, listLabel, Label9, dxTreeList1, ListBox1};

    connect(cbEnableMail, &QCheckBox::clicked, this, guard("cbEnableMailClicked", [this] { applyEmailEnabling(); }));
    // This runs on programmatic changes as well as typing, so the button is also re-evaluated when
    // addToList clears the box.
    connect(ebEmail, &QLineEdit::textChanged, this,
            guard("ebEmailTextChanged",
                  [this] { btnAddToList->setEnabled(cbEnableMail->isChecked() && IsValidAddress(ebEmail->text().toStdString())); }));
    // Enter does not go through the button and its IsValidAddress test. The text reaches AddToBook
    // directly, and whatever error that returns is shown; an empty box is ignored.
    connect(ebEmail, &QLineEdit::returnPressed, this, guard("ebEmailReturnPressed", [this] {
        if (!ebEmail->text().isEmpty()) addToList();
    }));
    connect(btnAddToList, &QPushButton::clicked, this, guard("btnAddToListClicked", [this] { addToList(); }));
    connect(ListBox1, &QListWidget::itemSelectionChanged, this, guard("ListBox1ItemSelectionChanged", [this] {
        const bool any = !ListBox1->selectedItems().isEmpty();
        btnAdd->setEnabled(cbEnableMail->isChecked() && any);
        Label4->setEnabled(cbEnableMail->isChecked() && any);
    }));
    connect(btnAdd, &QPushButton::clicked, this, guard("btnAddClicked", [this] { addToModem(); }));
    // The position arrives in viewport coordinates, so it is the viewport that maps it to the
    // screen. A dismissed menu returns null, which never equals del, and nothing is deleted.
    connect(dxTreeList1, &QWidget::customContextMenuRequested, this,
            guard("dxTreeList1CustomContextMenuRequested", [this](const QPoint& at) {
        QMenu menu(this);
        QAction* del = menu.addAction("Delete Selected Item");
        del->setEnabled(dxTreeList1->currentItem() != nullptr);
        if (menu.exec(dxTreeList1->viewport()->mapToGlobal(at)) == del) deleteTreeItem();
    }));
    return page;
}

// Builds page 1. The left list holds the patterns and the right one the addresses of the current
// pattern. Unlike the e-mail page, edits here go to patterns_ at once and the lists are then
// reloaded from it, so the widgets show what patterns_ holds.
QWidget* TFmFaxForwardingOptions::buildSelectivePage() {
    auto* page = new QWidget(this);
    page->setObjectName("SelectiveTab");
    auto* grid = new QGridLayout(page);
    cbSelective = new QCheckBox("&Enable Selective Forwarding", page);
    grid->addWidget(cbSelective, 0, 0, 1, 4);
    auto* patternLabel = new QLabel("&Pattern:", page);
    ebPattern = new QLineEdit(page);
    ebPattern->setMaxLength(20);
    // The expression permits an empty box, so text can be cleared. A refused key, such as a
    // letter, leaves the text as it was and raises inputRejected, which beeps. The validator
    // covers this box; an edit made inside the list is judged by RenamePattern instead.
    ebPattern->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9%_]*"), ebPattern));
    patternLabel->setBuddy(ebPattern);
    btnAddPattern = new QPushButton("Add Pattern", page);
    btnAddPattern->setEnabled(false);
    auto* emailLabel = new QLabel("&Email Address:", page);
    ebEmailAddress = new QLineEdit(page);
    ebEmailAddress->setMaxLength(40);
    emailLabel->setBuddy(ebEmailAddress);
    btnAddEmail = new QPushButton("Add Email", page);
    btnAddEmail->setEnabled(false);
    grid->addWidget(patternLabel, 1, 0);
    grid->addWidget(ebPattern, 1, 1);
    grid->addWidget(btnAddPattern, 1, 2);
    grid->addWidget(emailLabel, 1, 3);
    grid->addWidget(ebEmailAddress, 1, 4);
    grid->addWidget(btnAddEmail, 1, 5);
    auto* patternsLabel = new QLabel("Patterns on File", page);
    auto* emailsLabel = new QLabel("Forwarding Emails", page);
    grid->addWidget(patternsLabel, 2, 0, 1, 3);
    grid->addWidget(emailsLabel, 2, 3, 1, 3);
    dxDBGrid1 = new QListWidget(page);
    dxDBGrid3 = new QListWidget(page);
    for (auto* l : {dxDBGrid1, dxDBGrid3}) {
        // Editing in place starts with the platform edit key, F2 as the page's text says; a double
        // click does not open an editor.
        l->setEditTriggers(QAbstractItemView::EditKeyPressed);
        l->setMinimumSize(220, 180);
    }
    dxDBGrid3->setContextMenuPolicy(Qt::CustomContextMenu);
    grid->addWidget(dxDBGrid1, 3, 0, 1, 3);
    grid->addWidget(dxDBGrid3, 3, 3, 1, 3);
    grid->addWidget(FwdWrappedLabel("Valid characters are 0 through 9, Percent symbol % and underscore character _", page), 4, 0, 1, 3);
    grid->addWidget(FwdWrappedLabel("Hint: Right-click on list to add quickly from other known email addresses", page), 4, 3, 1, 3);
    grid->addWidget(FwdWrappedLabel("Select with mouse and use F2 to edit.  Press Ctrl-Del to delete selected item ", page), 5, 0, 1, 6);
    auto* note = new QLabel(
        "A pattern is matched against the digits of the calling station ID (CSID) of a received fax. % stands for any "
        "run of characters and _ for one character; a pattern without them must match the whole CSID. A fax whose CSID "
        "matches a pattern is mailed to that pattern's addresses.",
        page);
    note->setWordWrap(true);
    note->setFrameShape(QFrame::StyledPanel);
    grid->addWidget(note, 6, 0, 1, 6);
    auto* help = FwdLinkLabel("Help with Patterns", page, [this] { patternHelp(); });
    grid->addWidget(help, 7, 0, 1, 3);
    selectiveOptionsSlot_ = new QWidget(page);
    optionsSlot(selectiveOptionsSlot_);
    grid->addWidget(selectiveOptionsSlot_, 8, 0, 1, 6);
    // btnAddPattern is in this group although it also needs text in ebPattern.
    // applySelectiveEnabling narrows it again after switching the group, so that order matters.
    selectiveControls_ = {patternLabel, emailLabel, patternsLabel, emailsLabel, ebPattern, ebEmailAddress,
                          dxDBGrid1,    dxDBGrid3,  btnAddPattern};

    connect(cbSelective, &QCheckBox::clicked, this, guard("cbSelectiveClicked", [this] { applySelectiveEnabling(); }));
    connect(ebPattern, &QLineEdit::inputRejected, this, guard("ebPatternInputRejected", [] { QApplication::beep(); }));
    connect(ebPattern, &QLineEdit::textChanged, this,
            guard("ebPatternTextChanged", [this] { btnAddPattern->setEnabled(!ebPattern->text().isEmpty()); }));
    connect(ebEmailAddress, &QLineEdit::textChanged, this, guard("ebEmailAddressTextChanged", [this] {
        // An address is added to a pattern, so a valid address alone is not enough: at least one
        // pattern must be in the list. reloadPatterns repeats this test, because it changes the
        // count.
        btnAddEmail->setEnabled(IsValidAddress(ebEmailAddress->text().toStdString()) && dxDBGrid1->count() > 0);
    }));
    connect(btnAddPattern, &QPushButton::clicked, this, guard("btnAddPatternClicked", [this] { addPattern(); }));
    connect(btnAddEmail, &QPushButton::clicked, this, guard("btnAddEmailClicked", [this] { addEmail(); }));
    connect(dxDBGrid1, &QListWidget::currentItemChanged, this, guard("dxDBGrid1CurrentItemChanged", [this] {
        // While reloadPatterns clears and refills the list, the current item changes several
        // times. The flag suppresses those, and reloadPatterns reloads the addresses once at its
        // end.
        if (!loading_) reloadEmails();
    }));
    connect(dxDBGrid1, &QListWidget::itemChanged, this, guard("dxDBGrid1ItemChanged", [this](QListWidgetItem* item) {
        // Filling the list also changes items, and without this test each fill would be taken for
        // a rename by the user.
        if (loading_) return;
        // The item keeps the stored pattern under Qt::UserRole while its text is what the user
        // typed. After editing 555% into 556%, from is 555% and to is 556%. Both are copied out
        // first, because the reload deletes the item.
        const std::string from = item->data(Qt::UserRole).toString().toStdString();
        const std::string to = item->text().toStdString();
        const std::string error = patterns_.RenamePattern(from, to);
        if (!error.empty()) warn(error);
        // On failure the list is reloaded around the old pattern, which also puts its old text
        // back; on success the renamed one stays current.
        reloadPatterns(error.empty() ? to : from);
    }));
    connect(dxDBGrid3, &QListWidget::itemChanged, this, guard("dxDBGrid3ItemChanged", [this](QListWidgetItem* item) {
        if (loading_) return;
        // An address is identified by its pattern together with its stored text, so both are
        // passed along with the new text. The reload afterwards shows the stored address, whether
        // or not the change was accepted.
        const std::string error = patterns_.ChangeEmail(currentPattern(), item->data(Qt::UserRole).toString().toStdString(),
                                                        item->text().toStdString());
        if (!error.empty()) warn(error);
        reloadEmails();
    }));
    // Ctrl+Delete is bound separately in this list, the address list and the rules grid.
    // Qt::WidgetShortcut makes it act only in the one that has the focus; with a wider context the
    // same keys would be ambiguous.
    auto* delPattern = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete), dxDBGrid1, nullptr, nullptr, Qt::WidgetShortcut);
    connect(delPattern, &QShortcut::activated, this, guard("delPatternActivated", [this] { deleteCurrentPattern(); }));
    auto* delEmail = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete), dxDBGrid3, nullptr, nullptr, Qt::WidgetShortcut);
    connect(delEmail, &QShortcut::activated, this, guard("delEmailActivated", [this] { deleteCurrentEmail(); }));
    connect(dxDBGrid3, &QWidget::customContextMenuRequested, this,
            guard("dxDBGrid3CustomContextMenuRequested", [this](const QPoint& at) {
        QMenu menu(this);
        QAction* add = menu.addAction("Add From Known Addresses");
        if (menu.exec(dxDBGrid3->viewport()->mapToGlobal(at)) == add) addFromKnownAddresses();
    }));
    return page;
}

// Builds page 2, a grid with one row per rule. Cell edits, the shortcuts, the links and the
// context menu end in methods that call rules_ and then reloadRules, so the grid is redrawn from
// the stored rules rather than patched in place.
QWidget* TFmFaxForwardingOptions::buildFaxPage() {
    auto* page = new QWidget(this);
    page->setObjectName("FaxMachineTab");
    auto* layout = new QVBoxLayout(page);
    cbEnableToFax = new QCheckBox("&Enable Forwarding to Other Fax Machines", page);
    DBCheckBox1 = new QCheckBox("Use Fax &Header on Forwarded Faxes", page);
    cbLeadSheet = new QCheckBox("&When Forwarding, Send Lead Sheet", page);
    for (auto* c : {cbEnableToFax, DBCheckBox1, cbLeadSheet}) layout->addWidget(c);
    layout->addWidget(FwdWrappedLabel("Each checked recipient gets a new fax job for every fax received on the chosen modem, "
                              "within the date and time window when one is set, and only from the filter numbers when "
                              "the recipient has filters.",
                              page));
    dxDBGrid2 = new QTableWidget(0, RuleColumnCount, page);
    // Bands above the captions.
    dxDBGrid2->setHorizontalHeaderLabels({"Forward To\nForward ?", "Forward To\nFax #", "Forward To\nRecipient Name",
                                          "Date\nStart", "Date\nStop", "Time\nStart", "Time\nStop",
                                          "Parameters\nUse Date/Time", "Parameters\nFiltered ?",
                                          "Faxes Received On\nModem #"});
    dxDBGrid2->setSelectionBehavior(QAbstractItemView::SelectRows);
    dxDBGrid2->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Typing over a cell starts editing at once. addRule counts on this when it leaves the new
    // row's fax number as the current cell.
    dxDBGrid2->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                               QAbstractItemView::AnyKeyPressed);
    dxDBGrid2->verticalHeader()->hide();
    dxDBGrid2->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    dxDBGrid2->setMinimumSize(900, 220);
    dxDBGrid2->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(dxDBGrid2);
    auto* links = new QHBoxLayout;
    lblAddF = FwdLinkLabel("Add New Record (Insert)", page, [this] { addRule(); });
    lblDeleteF = FwdLinkLabel("Delete Selected (Ctrl+Delete)", page, [this] { deleteSelectedRules(); });
    links->addWidget(lblAddF);
    links->addWidget(lblDeleteF);
    links->addStretch();
    layout->addLayout(links);
    layout->addWidget(FwdWrappedLabel("Right-click the list to select recipients, set date and time constraints, set "
                              "forwarding filters or see which numbers are forwarded to whom.",
                              page));

    // These clicks change only what is enabled; the three options are handed to rules_ by
    // okClicked.
    for (auto* c : {cbEnableToFax, DBCheckBox1, cbLeadSheet})
        connect(c, &QCheckBox::clicked, this, guard("cClicked", [this] { applyFaxEnabling(); }));
    connect(dxDBGrid2, &QTableWidget::itemChanged, this,
            guard("dxDBGrid2ItemChanged", [this](QTableWidgetItem* item) { ruleEdited(item); }));
    auto* insert = new QShortcut(QKeySequence(Qt::Key_Insert), dxDBGrid2, nullptr, nullptr, Qt::WidgetShortcut);
    connect(insert, &QShortcut::activated, this, guard("insertActivated", [this] { addRule(); }));
    auto* del = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete), dxDBGrid2, nullptr, nullptr, Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, guard("delActivated", [this] { deleteSelectedRules(); }));
    // One table serves both the shortcuts and the context menu, so an action added here appears in
    // both. needsSelection marks the actions that work on the selected rules.
    struct Item {
        const char* text;
        QKeySequence keys;
        std::function<void()> run;
        bool needsSelection;
    };
    const std::vector<Item> items = {
        {"Select All", QKeySequence(Qt::CTRL | Qt::Key_A), [this] { dxDBGrid2->selectAll(); }, false},
        {"Clear Selections", QKeySequence(Qt::CTRL | Qt::Key_D), [this] { dxDBGrid2->clearSelection(); }, false},
        {"Set / Remove Constraints", QKeySequence(Qt::CTRL | Qt::Key_T), [this] { setConstraints(); }, true},
        {"Set Forwarding Filters", QKeySequence(Qt::CTRL | Qt::Key_F), [this] { setFilters(); }, true},
        {"Display Reverse Filter Detail", QKeySequence(Qt::CTRL | Qt::Key_R), [this] { reverseFilterDetail(); }, false},
    };
    for (const auto& i : items) {
        auto* s = new QShortcut(i.keys, dxDBGrid2, nullptr, nullptr, Qt::WidgetShortcut);
        // The entry is captured by copy because the table is a local that is gone by the time a
        // key is pressed. The selection is tested at that moment, not when the shortcut is made.
        connect(s, &QShortcut::activated, this, guard("sActivated", [this, i] {
            if (!i.needsSelection || !selectedRules().empty()) i.run();
        }));
    }
    connect(dxDBGrid2, &QWidget::customContextMenuRequested, this,
            guard("dxDBGrid2CustomContextMenuRequested", [this, items](const QPoint& at) {
        QMenu menu(this);
        std::vector<std::pair<QAction*, std::function<void()>>> actions;
        for (const auto& i : items) {
            QAction* a = menu.addAction(i.text);
            a->setShortcut(i.keys);
            a->setEnabled(!i.needsSelection || !selectedRules().empty());
            actions.emplace_back(a, i.run);
        }
        QAction* chosen = menu.exec(dxDBGrid2->viewport()->mapToGlobal(at));
        for (auto& [a, run] : actions)
            if (a == chosen) run();
    }));
    return page;
}

void TFmFaxForwardingOptions::warn(const std::string& text) { prompter().warning(text); }

// Brings a page to the front and keeps the tree in step. Changing the tree's item calls this
// method again through its signal; the nested call finds the item already current, which ends the
// loop. From okClicked, for example, showPage(2) selects the third child, whose handler calls
// showPage(2) once more and stops.
void TFmFaxForwardingOptions::showPage(int page) {
    PageControl1->setCurrentIndex(page);
    auto* root = TreeView1->topLevelItem(0);
    if (TreeView1->currentItem() != root->child(page)) TreeView1->setCurrentItem(root->child(page));
    // The attachment options are one pair, shown on whichever e-mail page is in front.
    if (page == 0 || page == 1) {
        QWidget* slot = page == 0 ? emailOptionsSlot_ : selectiveOptionsSlot_;
        // The cast holds because optionsSlot gives each slot a QHBoxLayout.
        auto* row = static_cast<QHBoxLayout*>(slot->layout());
        // Inserting into the other page's row gives the box a new parent, and Qt hides a widget
        // when its parent changes, hence the show calls below. Positions 0 and 1 keep PDF before
        // Zip and both ahead of the stretch.
        row->insertWidget(0, cbPDF);
        row->insertWidget(1, cbZip);
        cbPDF->show();
        cbZip->show();
        // On the e-mail page the pair follows cbEnableMail alone; on the selective page either
        // kind of forwarding is enough. With mail off and selective on, the pair is disabled on
        // page 0 and enabled on page 1.
        const bool on = page == 0 ? cbEnableMail->isChecked() : cbSelective->isChecked() || cbEnableMail->isChecked();
        cbPDF->setEnabled(on);
        cbZip->setEnabled(on);
    }
}

// A window can be shown more than once, so the loading sits in activate, which lets just the first
// call through.
void TFmFaxForwardingOptions::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    Guarded("FormActivate", [this] { activate(); });
}

// Loads everything the pages display. Running it again would replace edits in lists_ that have not
// been saved, which is why the flag is cleared before any work starts.
void TFmFaxForwardingOptions::activate() {
    if (!firstActivation_) return;
    firstActivation_ = false;
    IniFile ini(context_.settingsFile);
    // The modems must be read first: listing the receiving ones and migrating the port lists both
    // work from modems_.
    modems_ = FwdReadModems(context_.db);
    lists_.LoadAddressBook(ini);
    rebuildBook();
    const bool receiving = listReceivingModems();
    const auto& s = Settings();
    // With no receiving modem, forwarding to e-mail is switched off and its check box locked,
    // while the selective box is merely cleared and can be ticked again. okClicked stores the
    // boxes as they then stand.
    if (!receiving) {
        cbEnableMail->setChecked(false);
        cbEnableMail->setEnabled(false);
        cbSelective->setChecked(false);
        cbPDF->setChecked(false);
        cbZip->setChecked(false);
    } else {
        // Migration works on the same settings object that the next line reads, so it has to come
        // before the lists are loaded. The tree is then rebuilt, because listReceivingModems drew
        // it before the addresses were there.
        FwdEmailLists::MigrateComPortLists(ini, modems_);
        lists_.LoadDistributionLists(ini);
        rebuildDistribution();
        cbEnableMail->setChecked(s.F2EmailEnabled);
        cbSelective->setChecked(s.F2EmailSelectiveEnabled);
        cbPDF->setChecked(s.F2EmailUsePdf);
        cbZip->setChecked(s.F2EmailZip);
    }
    // setChecked does not raise clicked, so the handlers that normally adjust the controls have
    // not run and must be called here.
    applyEmailEnabling();
    applySelectiveEnabling();
    reloadPatterns();
    cbEnableToFax->setChecked(rules_.Option("OPTS_ENABLEFORWARDING"));
    DBCheckBox1->setChecked(rules_.Option("OPTS_SENDFORWARDHEADER"));
    cbLeadSheet->setChecked(rules_.Option("OPTS_SENDLEADSHEET"));
    reloadRules();
    applyFaxEnabling();
    // Shown again now that the boxes have their stored states, so that the PDF and Zip options are
    // enabled to match the page in front.
    showPage(PageControl1->currentIndex());
}

// --- e-mail page ---

void TFmFaxForwardingOptions::rebuildBook() {
    // Row n of the list is entry n of lists_.book. Deleting and distributing pass plain row
    // numbers to lists_, so the list must not be sorted or filtered on its own.
    ListBox1->clear();
    for (const auto& a : lists_.book) ListBox1->addItem(qs(a));
    // The link that distributes to all addresses depends on the book being empty or not, and the
    // old selection is gone, so the enabling is worked out again.
    applyEmailEnabling();
}

void TFmFaxForwardingOptions::rebuildDistribution() {
    // Top-level position is the index in lists_.modems and child position the index in its
    // addresses; addToModem and deleteTreeItem rely on both. The first modem becomes current, so a
    // caller that wants another one must set it afterwards.
    dxTreeList1->clear();
    for (const auto& m : lists_.modems) {
        auto* node = new QTreeWidgetItem(dxTreeList1, {"Modem " + QString::number(m.number)});
        for (const auto& a : m.addresses) new QTreeWidgetItem(node, {QString(), qs(a)});
    }
    dxTreeList1->expandAll();
    if (dxTreeList1->topLevelItemCount() > 0) dxTreeList1->setCurrentItem(dxTreeList1->topLevelItem(0));
}

// Has lists_ list its receiving modems anew and redraws the tree before any warning, so the window
// behind the message is already up to date. Returns whether any modem receives.
bool TFmFaxForwardingOptions::listReceivingModems() {
    const bool any = lists_.ListReceivingModems(modems_);
    rebuildDistribution();
    if (!any) {
        QApplication::beep();
        warn(kFwdNoReceivingModems);
    }
    return any;
}

void TFmFaxForwardingOptions::applyEmailEnabling() {
    const bool on = cbEnableMail->isChecked();
    enableAll(emailControls_, on);
    // Only the e-mail page's rule is applied here. On the selective page the pair may stay enabled
    // without cbEnableMail, and showPage recomputes it on every switch.
    if (PageControl1->currentIndex() == 0) {
        cbPDF->setEnabled(on);
        cbZip->setEnabled(on);
    }
    btnAddToList->setEnabled(on && IsValidAddress(ebEmail->text().toStdString()));
    Label4->setEnabled(on && !ListBox1->selectedItems().isEmpty());
    Label10->setEnabled(on && !lists_.book.empty());
}

void TFmFaxForwardingOptions::addToList() {
    const std::string address = ebEmail->text().toStdString();
    const std::string error = lists_.AddToBook(address);
    // On an error the typed address is left in the box for correction.
    if (!error.empty()) {
        warn(error);
        return;
    }
    rebuildBook();
    // The new address is expected at the end of the book: with three entries before, row 3 is
    // selected. Clearing the selection first means a following "Add >>" sends just the new
    // address.
    ListBox1->clearSelection();
    ListBox1->item(ListBox1->count() - 1)->setSelected(true);
    ebEmail->clear();
    ebEmail->setFocus();
}

void TFmFaxForwardingOptions::deleteSelectedItems() {
    // The items are turned into row numbers before the book changes, since rebuildBook deletes
    // them. Qt does not promise that the selection comes in list order, so neither are the rows
    // sorted.
    std::vector<int> rows;
    for (auto* item : ListBox1->selectedItems()) rows.push_back(ListBox1->row(item));
    lists_.DeleteFromBook(rows);
    rebuildBook();
}

void TFmFaxForwardingOptions::addToModem() {
    QTreeWidgetItem* node = dxTreeList1->currentItem();
    if (!node) {
        QApplication::beep();
        warn("First Select the Incoming Com Port, then click Add to create a distribution list for that com port");
        return;
    }
    // An address may be current instead of its modem; the modem above it is then the target.
    if (node->parent()) node = node->parent();
    // The index is kept rather than the node, because rebuildDistribution deletes the nodes and
    // makes the first modem current. With an address under the second modem chosen, modem is 1,
    // and that modem is current again afterwards.
    const int modem = dxTreeList1->indexOfTopLevelItem(node);
    std::vector<int> rows;
    for (auto* item : ListBox1->selectedItems()) rows.push_back(ListBox1->row(item));
    lists_.AddToModem(size_t(modem), rows);
    rebuildDistribution();
    dxTreeList1->setCurrentItem(dxTreeList1->topLevelItem(modem));
}

void TFmFaxForwardingOptions::clearDistributionList() {
    // Clearing is done by listing the modems afresh, so the modem nodes stay, and the warning
    // appears again if none receives. Like other list edits, it lasts only if OK saves lists_.
    listReceivingModems();
}

void TFmFaxForwardingOptions::distributeAll() {
    // The modems are listed afresh before the book is spread over them. The second rebuild is
    // needed because the tree was drawn before DistributeAll changed lists_.
    listReceivingModems();
    lists_.DistributeAll();
    rebuildDistribution();
}

void TFmFaxForwardingOptions::deleteTreeItem() {
    QTreeWidgetItem* node = dxTreeList1->currentItem();
    if (!node || !prompter().askYesNo("Delete the selected item, Are You Sure ?")) return;
    // A node with a parent is an address and is removed by position: the third address of the
    // second modem is modems[1], element 2. A modem node loses its addresses but stays in the
    // tree. No selection, or a No, changes nothing.
    if (QTreeWidgetItem* parent = node->parent()) {
        auto& list = lists_.modems[size_t(dxTreeList1->indexOfTopLevelItem(parent))].addresses;
        list.erase(list.begin() + parent->indexOfChild(node));
    } else {
        lists_.modems[size_t(dxTreeList1->indexOfTopLevelItem(node))].addresses.clear();
    }
    rebuildDistribution();
}

// --- selective page ---

void TFmFaxForwardingOptions::applySelectiveEnabling() {
    // The group is switched first and btnAddPattern narrowed afterwards; the other way round, the
    // group would enable it with an empty pattern box.
    enableAll(selectiveControls_, cbSelective->isChecked());
    btnAddPattern->setEnabled(cbSelective->isChecked() && !ebPattern->text().isEmpty());
    if (PageControl1->currentIndex() == 1) {
        cbPDF->setEnabled(cbSelective->isChecked() || cbEnableMail->isChecked());
        cbZip->setEnabled(cbPDF->isEnabled());
    }
}

// Returns the stored pattern and not the visible text, so it remains a valid key for patterns_
// while the text is being edited. An empty string means no pattern is current, and callers test
// for that.
std::string TFmFaxForwardingOptions::currentPattern() const {
    const QListWidgetItem* item = dxDBGrid1->currentItem();
    return item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
}

void TFmFaxForwardingOptions::reloadPatterns(const std::string& current) {
    loading_ = true;
    // The pattern to keep must be read before the list is cleared. A caller names one after adding
    // or renaming; otherwise the current one is kept.
    const std::string keep = current.empty() ? currentPattern() : current;
    dxDBGrid1->clear();
    for (const auto& p : patterns_.Patterns()) {
        auto* item = new QListWidgetItem(qs(p), dxDBGrid1);
        item->setData(Qt::UserRole, qs(p));
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        if (p == keep) dxDBGrid1->setCurrentItem(item);
    }
    // Reached with no current item when the kept pattern is gone, as after a deletion; the first
    // pattern then takes over, so that the address list has something to show.
    if (!dxDBGrid1->currentItem() && dxDBGrid1->count() > 0) dxDBGrid1->setCurrentRow(0);
    loading_ = false;
    btnAddEmail->setEnabled(IsValidAddress(ebEmailAddress->text().toStdString()) && dxDBGrid1->count() > 0);
    // Called last and explicitly, because the change of current item was suppressed. The flag does
    // not nest: reloadEmails clears it when done, so calling it during the fill would let the
    // remaining changes through as edits.
    reloadEmails();
}

void TFmFaxForwardingOptions::reloadEmails() {
    loading_ = true;
    dxDBGrid3->clear();
    const std::string pattern = currentPattern();
    // With no pattern the address list is simply left empty.
    if (!pattern.empty())
        for (const auto& e : patterns_.Emails(pattern)) {
            auto* item = new QListWidgetItem(qs(e), dxDBGrid3);
            item->setData(Qt::UserRole, qs(e));
            item->setFlags(item->flags() | Qt::ItemIsEditable);
        }
    loading_ = false;
}

void TFmFaxForwardingOptions::addPattern() {
    // Switched off until the box has text again; clearing the box below raises textChanged, which
    // keeps it off. A refused pattern is cleared as well, after its error has been shown.
    btnAddPattern->setEnabled(false);
    const std::string pattern = ebPattern->text().toStdString();
    const std::string error = patterns_.AddPattern(pattern);
    if (!error.empty())
        warn(error);
    else
        reloadPatterns(pattern);
    ebPattern->clear();
    ebPattern->setFocus();
}

void TFmFaxForwardingOptions::addEmail() {
    btnAddEmail->setEnabled(false);
    const std::string pattern = currentPattern();
    if (!pattern.empty()) {
        const std::string error = patterns_.AddEmail(pattern, ebEmailAddress->text().toStdString());
        if (!error.empty()) {
            warn(error);
        } else {
            // The address is cleared once it has been accepted; after an error it remains in the
            // box.
            ebEmailAddress->clear();
            reloadEmails();
        }
    }
    ebPattern->clear();
    ebPattern->setFocus();
}

void TFmFaxForwardingOptions::addFromKnownAddresses() {
    const auto known = patterns_.KnownAddresses();
    if (known.empty()) {
        warn("There are no other known email addresses");
        return;
    }
    TFmQuickSelect pick(known, this);
    // A caller can set runQuickSelect to drive the dialog itself, and its result then stands for
    // OK or Cancel. runConstraints and runFilters work the same way for their dialogs.
    const bool ok = runQuickSelect ? runQuickSelect(pick) : pick.exec() == QDialog::Accepted;
    const std::string pattern = currentPattern();
    if (!ok || pattern.empty()) return;
    patterns_.AddKnown(pattern, pick.picked());
    reloadEmails();
}

void TFmFaxForwardingOptions::deleteCurrentPattern() {
    const std::string pattern = currentPattern();
    if (pattern.empty() || !prompter().askOkCancel("Delete record?")) return;
    patterns_.DeletePattern(pattern);
    // The deleted pattern is still the current item at this point, but it is no longer among the
    // stored ones, so reloadPatterns falls back to the first row.
    reloadPatterns();
}

void TFmFaxForwardingOptions::deleteCurrentEmail() {
    const QListWidgetItem* item = dxDBGrid3->currentItem();
    if (!item || !prompter().askOkCancel("Delete record?")) return;
    patterns_.DeleteEmail(currentPattern(), item->data(Qt::UserRole).toString().toStdString());
    reloadEmails();
}

void TFmFaxForwardingOptions::patternHelp() {
    const auto file = context_.programFolder / "patternhelp.htm";
    // With an error code passed in, a failing file check throws nothing and ends in the same
    // message as a missing file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        prompter().error("The help file " + file.string() + " is missing.");
        return;
    }
    // An opener given in the context replaces the desktop's own; either way a false result is
    // reported to the user.
    const bool opened = context_.openFile ? context_.openFile(file)
                                          : QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    if (!opened) prompter().error("The desktop could not open " + file.string() + ".");
}

// --- fax page ---

void TFmFaxForwardingOptions::applyFaxEnabling() {
    // Unticking the box locks the grid and its two links; the rules themselves are not touched.
    dxDBGrid2->setEnabled(cbEnableToFax->isChecked());
    lblAddF->setEnabled(dxDBGrid2->isEnabled());
    lblDeleteF->setEnabled(dxDBGrid2->isEnabled());
}

// Redraws the grid from rules_ and restores the selection by rule index, since a rule may land on
// a different row. loading_ is set while cells are filled, or ruleEdited would take each new cell
// for an edit and write back half-filled rows.
void TFmFaxForwardingOptions::reloadRules() {
    const auto keep = selectedRules();
    loading_ = true;
    dxDBGrid2->clearContents();
    const auto rules = rules_.Load();
    dxDBGrid2->setRowCount(int(rules.size()));
    for (int row = 0; row < int(rules.size()); ++row) {
        const auto& r = rules[size_t(row)];
        auto* selected = checkItem(r.selected, true);
        // The rule's index rides along on the first check box cell. It is what ties a row to its
        // rule, and the selection, editing and adding code all read it from there.
        selected->setData(Qt::UserRole, qlonglong(r.index));
        dxDBGrid2->setItem(row, ColSelected, selected);
        dxDBGrid2->setItem(row, ColFaxNumber, new QTableWidgetItem(qs(r.faxNumber)));
        dxDBGrid2->setItem(row, ColRecipient, new QTableWidgetItem(qs(r.recipient)));
        dxDBGrid2->setItem(row, ColBeginDate, new QTableWidgetItem(dateText(r.beginDate)));
        dxDBGrid2->setItem(row, ColEndDate, new QTableWidgetItem(dateText(r.endDate)));
        dxDBGrid2->setItem(row, ColBeginTime, new QTableWidgetItem(timeText(r.beginTime)));
        dxDBGrid2->setItem(row, ColEndTime, new QTableWidgetItem(timeText(r.endTime)));
        dxDBGrid2->setItem(row, ColUseDateTime, checkItem(r.useDateTime, true));
        // This box is for display: it cannot be toggled in the grid and ruleEdited does not read
        // it. Filters are changed through setFilters.
        dxDBGrid2->setItem(row, ColFiltered, checkItem(r.filtered, false));
        // A rule without a modem number has an empty cell, which ruleEdited reads back as no
        // number.
        dxDBGrid2->setItem(row, ColModem, new QTableWidgetItem(r.modemNumber ? QString::number(*r.modemNumber) : QString()));
    }
    loading_ = false;
    selectRules(keep);
}

// Gives rule indexes, not row numbers, in the order of the rows. A row counts when it is selected
// across all its columns, and one without its first cell is passed over.
std::vector<int64_t> TFmFaxForwardingOptions::selectedRules() const {
    std::vector<int64_t> out;
    for (int row = 0; row < dxDBGrid2->rowCount(); ++row)
        if (dxDBGrid2->selectionModel()->isRowSelected(row, {}) && dxDBGrid2->item(row, ColSelected))
            out.push_back(dxDBGrid2->item(row, ColSelected)->data(Qt::UserRole).toLongLong());
    return out;
}

void TFmFaxForwardingOptions::selectRules(const std::vector<int64_t>& rules) {
    // The old selection is dropped once, and matching rows are then added to it one by one. The
    // Rows flag widens the single cell to the full row, which isRowSelected in selectedRules
    // requires. Indexes with no row, such as deleted rules, are ignored.
    dxDBGrid2->clearSelection();
    for (int row = 0; row < dxDBGrid2->rowCount(); ++row) {
        const int64_t index = dxDBGrid2->item(row, ColSelected)->data(Qt::UserRole).toLongLong();
        if (std::find(rules.begin(), rules.end(), index) != rules.end())
            dxDBGrid2->selectionModel()->select(dxDBGrid2->model()->index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

void TFmFaxForwardingOptions::ruleEdited(QTableWidgetItem* item) {
    // Changes made by reloadRules itself are not edits.
    if (loading_) return;
    const int row = item->row();
    auto text = [&](int col) { return dxDBGrid2->item(row, col) ? dxDBGrid2->item(row, col)->text() : QString(); };
    auto checked = [&](int col) { return dxDBGrid2->item(row, col) && dxDBGrid2->item(row, col)->checkState() == Qt::Checked; };
    // UpdateRule takes a whole rule, so the rule is rebuilt from the row's cells even if a single
    // one changed. The helper lambdas treat a missing cell as empty or unchecked.
    FwdRule r;
    r.index = dxDBGrid2->item(row, ColSelected)->data(Qt::UserRole).toLongLong();
    r.selected = checked(ColSelected);
    r.faxNumber = text(ColFaxNumber).toStdString();
    r.recipient = text(ColRecipient).toStdString();
    r.beginDate = dateOfText(text(ColBeginDate));
    r.endDate = dateOfText(text(ColEndDate));
    r.beginTime = timeOfText(text(ColBeginTime));
    r.endTime = timeOfText(text(ColEndTime));
    r.useDateTime = checked(ColUseDateTime);
    // The number is kept only if the entire trimmed text is one: " 3 " gives 3, while an empty
    // cell or "two" leaves the modem unset.
    bool number = false;
    const qlonglong modem = text(ColModem).trimmed().toLongLong(&number);
    if (number) r.modemNumber = modem;
    // The reload that follows is queued and not called directly, because it deletes the cells,
    // including the one whose change is still being reported.
    rules_.UpdateRule(r);
    // Show what was stored (a date or time that could not be read is empty).
    QMetaObject::invokeMethod(this, guard("reloadRules", [this] { reloadRules(); }), Qt::QueuedConnection);
}

void TFmFaxForwardingOptions::addRule() {
    // The new rule is found again by its index, as its row depends on the order in which Load
    // returns the rules. Its fax number becomes the current cell and the grid takes the focus, so
    // the user can type at once.
    const int64_t rule = rules_.AddRule();
    reloadRules();
    selectRules({rule});
    for (int row = 0; row < dxDBGrid2->rowCount(); ++row)
        if (dxDBGrid2->item(row, ColSelected)->data(Qt::UserRole).toLongLong() == rule)
            dxDBGrid2->setCurrentCell(row, ColFaxNumber);
    dxDBGrid2->setFocus();
}

void TFmFaxForwardingOptions::deleteSelectedRules() {
    const auto rules = selectedRules();
    if (rules.empty() || !prompter().askYesNo("Delete all selected records, Are You Sure ?")) return;
    // The selection still names the deleted rules when reloadRules saves it, which is harmless, as
    // they match no row.
    rules_.DeleteRules(rules);
    reloadRules();
}

void TFmFaxForwardingOptions::setConstraints() {
    const auto rules = selectedRules();
    if (rules.empty()) return;
    TFmDateTimeConstraints dlg(this);
    // The comma runs the dialog and then takes its Accepted flag as the answer, so the return
    // value of exec is not used. The one set of constraints is applied to all selected rules.
    const bool ok = runConstraints ? runConstraints(dlg) : (dlg.exec(), dlg.Accepted);
    if (!ok) return;
    rules_.SetConstraints(rules, dlg.result());
    reloadRules();
}

void TFmFaxForwardingOptions::setFilters() {
    const auto chosen = selectedRules();
    if (chosen.empty()) return;
    const auto all = rules_.Load();
    // These pointers refer into all, which must therefore stay alive and unchanged while picked is
    // in use.
    std::vector<const FwdRule*> picked;
    for (const auto& r : all)
        if (std::find(chosen.begin(), chosen.end(), r.index) != chosen.end()) picked.push_back(&r);
    // The blank-entry check comes before the dialog opens, so the user is told at once and does
    // not enter filters that would then be turned down.
    const std::string error = FwdBlankEntryError(picked);
    if (!error.empty()) {
        warn(error);
        return;
    }
    TFmForwardingFilter dlg(this);
    // The same chosen rules are used to fill the dialog and to store its result; the grid's
    // selection is not read again in between.
    dlg.setRecipients(rules_.FilterRecipients(chosen));
    const bool ok = runFilters ? runFilters(dlg) : (dlg.exec(), dlg.Accepted);
    if (!ok) return;
    rules_.SetFilters(chosen, dlg.tree());
    reloadRules();
}

void TFmFaxForwardingOptions::reverseFilterDetail() {
    TFmFilterDetail detail(rules_.ReverseDetail(), this);
    if (showDetail)
        showDetail(detail);
    else
        detail.exec();
}

bool TFmFaxForwardingOptions::okClicked() {
    rules_.SetOption("OPTS_ENABLEFORWARDING", cbEnableToFax->isChecked());
    rules_.SetOption("OPTS_SENDFORWARDHEADER", DBCheckBox1->isChecked());
    rules_.SetOption("OPTS_SENDLEADSHEET", cbLeadSheet->isChecked());
    // The check uses the rules as stored, not the grid's cells. Both the full set and the selected
    // ones are passed, along with the modems read at activation.
    const auto all = rules_.Load();
    const auto chosen = selectedRules();
    std::vector<const FwdRule*> picked;
    for (const auto& r : all)
        if (std::find(chosen.begin(), chosen.end(), r.index) != chosen.end()) picked.push_back(&r);
    const std::string error = FwdRulesOkError(all, picked, cbEnableToFax->isChecked(), modems_);
    if (!error.empty()) {
        warn(error);
        // The error concerns the fax rules, so their page is brought to the front, whichever one
        // OK was pressed on. False tells the caller that the window is still open.
        showPage(2);
        return false;
    }
    // The e-mail lists and settings are written only after the rules have passed, so a refused OK
    // leaves them unsaved.
    IniFile ini(context_.settingsFile);
    lists_.Save(ini);
    // The reference matters: the save below writes the shared settings object, and changes to a
    // copy would be lost.
    auto& s = Settings();
    s.F2EmailEnabled = cbEnableMail->isChecked();
    s.F2EmailSelectiveEnabled = cbSelective->isChecked();
    s.F2EmailUsePdf = cbPDF->isChecked();
    s.F2EmailZip = cbZip->isChecked();
    // The context may supply its own way of saving; SaveSettings is the default.
    if (context_.saveSettings)
        context_.saveSettings();
    else
        SaveSettings();
    accept();
    return true;
}

// --- reverse detail ---

TFmFilterDetail::TFmFilterDetail(const std::vector<FwdReverseEntry>& entries, QWidget* parent) : QDialog(parent) {
    setObjectName("FmFilterDetail");
    setWindowTitle("Fax Forwarding Filter Detail");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("This detail is for information purposes only and cannot be edited here.", this));
    tree = new QTreeWidget(this);
    tree->setHeaderLabels({"Fax Received From\nFax Number", "Will be Forwarded to\nName", "Will be Forwarded to\nFax Number"});
    tree->setMinimumSize(480, 240);
    // A single placeholder row, so that an empty table is not mistaken for one that failed to
    // load.
    if (entries.empty()) new QTreeWidgetItem(tree, {"No Forwarding Filters on file"});
    for (const auto& e : entries) {
        auto* top = new QTreeWidgetItem(tree, {qs(e.fromNumber)});
        // The first column is left blank under each sending number, so the name and number fall
        // under the "Will be Forwarded to" captions.
        for (const auto& [name, number] : e.recipients) new QTreeWidgetItem(top, {QString(), qs(name), qs(number)});
    }
    tree->expandAll();
    layout->addWidget(tree);
    auto* close = new QPushButton("Close", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(close, 0, Qt::AlignRight);
}

// Blocks until the window closes. True means okClicked got through its checks and saved; closing
// the window in another way gives false.
bool runFaxForwardingOptions(FwdContext& context, QWidget* parent) {
    TFmFaxForwardingOptions dlg(context, parent);
    return dlg.exec() == QDialog::Accepted;
}

}  // namespace kv::ui
