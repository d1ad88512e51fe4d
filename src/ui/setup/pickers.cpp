// The settings pages' pickers and their rules.
#include "ui/setup/pickers.h"
#include "ui/setup/setuppage.h"
#include "ui/guard.h"

#include "platform/text.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kv::ui::setup {

namespace {

// Only the text is lowered, so the word must be passed in lower case: "apf fax" finds "APF Fax
// Printer", while "APF" would find nothing.
bool contains(const std::string& text, const char* word) { return lowerAscii(text).find(word) != std::string::npos; }

// Clicking accepts at once with no check of its own. A picker with a condition must keep this
// button disabled until the condition holds, as the network and password pickers do.
QPushButton* okButton(QDialog* d, const char* caption) {
    auto* b = new QPushButton(caption, d);
    QObject::connect(b, &QPushButton::clicked, d, &QDialog::accept);
    return b;
}

QPushButton* cancelButton(QDialog* d) {
    auto* b = new QPushButton("Cancel", d);
    QObject::connect(b, &QPushButton::clicked, d, &QDialog::reject);  // Escape rejects as well
    return b;
}

// The leading stretch takes the spare width and keeps both buttons at the right. The row has no
// parent until the caller adds it to a layout, which then owns it.
QHBoxLayout* buttonRow(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

// Only the Window colour of a palette copy changes, so text and button colours stay as they were.
void whiteForm(QDialog* d) {
    QPalette p = d->palette();
    p.setColor(QPalette::Window, Qt::white);
    d->setPalette(p);
    d->setAutoFillBackground(true);
}

// The result follows list order and is read from the displayed text, so a caller gets a name
// exactly as addCheckItem was given it. Nothing checked gives an empty vector.
std::vector<std::string> checkedItems(const QListWidget* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked) out.push_back(list->item(i)->text().toStdString());
    return out;
}

// The constructor already puts the item into the list, so the two calls after it raise itemChanged
// on that list. The explicit unchecked state is needed as well as the flag: without a check state
// Qt draws no box.
void addCheckItem(QListWidget* list, const std::string& text) {
    auto* item = new QListWidgetItem(QString::fromStdString(text), list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
}

}  // namespace

// Searching backwards from position 0 can match only at the very start. \\DESK1 becomes DESK1; a
// name with one leading backslash, or with two further inside, is returned unchanged.
std::string networkComputerName(const std::string& remoteName) {
    return remoteName.rfind("\\\\", 0) == 0 ? remoteName.substr(2) : remoteName;
}

// All comparisons are exact, case included. Where no password is set yet, an empty old box matches
// it, but an empty new password is refused even when the confirmation is empty too.
bool passwordChangeAllowed(const std::string& current, const std::string& typedOld, const std::string& typedNew,
                           const std::string& confirm) {
    return typedOld == current && typedNew == confirm && !typedNew.empty();
}

// Fax printers are recognised by part of their name in any case, whereas leaveOut must equal the
// whole name exactly. With Office, APF Fax Printer and Lab installed and Lab left out, only Office
// remains.
std::vector<std::string> selectablePrinters(const std::vector<std::string>& installed, const std::string& leaveOut) {
    std::vector<std::string> out;
    for (const auto& p : installed)
        if (!contains(p, "apf fax") && !contains(p, "print to fax") && p != leaveOut) out.push_back(p);
    return out;
}

// The phrases are longer than those in selectablePrinters, so fewer printers drop out: one named
// "Print to Fax 2" is offered here but not there. Installed order is kept in both.
std::vector<std::string> primaryPrinterChoices(const std::vector<std::string>& installed) {
    std::vector<std::string> out;
    for (const auto& p : installed)
        if (!contains(p, "apf fax printer") && !contains(p, "print to fax on printfax")) out.push_back(p);
    return out;
}

// ---- network names ----------------------------------------------------------------------

TFmNetworkNames::TFmNetworkNames(std::function<std::vector<std::string>()> find, QWidget* parent)
    : QDialog(parent), find_(std::move(find)) {
    setWindowTitle("Find Network Computer Names");
    whiteForm(this);
    auto* note = new QLabel(
        "This process will search your local network for the names of its computers.  This may take a few "
        "minutes, please be patient.",
        this);
    note->setWordWrap(true);
    Button1 = new QPushButton("&Find Network Computers", this);
    ListBox1 = new QListWidget(this);
    Label2 = new QLabel("Check the computers you want to enable and click Ok.", this);
    Label2->setStyleSheet("color: blue");
    // The hint stays hidden until a search has ended, because before that there is nothing to
    // check.
    Label2->hide();
    StatusBar1 = new QLabel(this);
    StatusBar1->setFrameShape(QFrame::StyledPanel);
    Button2 = okButton(this, "Ok");
    Button2->setEnabled(false);
    Button3 = cancelButton(this);
    auto* box = new QVBoxLayout(this);
    box->addWidget(note);
    box->addWidget(Button1);
    box->addWidget(ListBox1, 1);
    box->addWidget(Label2);
    box->addLayout(buttonRow(Button2, Button3));
    box->addWidget(StatusBar1);
    resize(380, 420);
    // The search runs in this same thread and blocks the window. Disabling the buttons first and
    // then processing events draws them as disabled, and a second click already waiting cannot
    // start a search inside this one.
    connect(Button1, &QPushButton::clicked, this, guard("Button1Clicked", [this] {
        for (QPushButton* b : {Button1, Button2, Button3}) b->setEnabled(false);
        QApplication::processEvents();
        FindNetworkComputers();
        StatusBar1->setText(QString::number(ListBox1->count()) + " Computers found");
        Button1->setEnabled(true);
        Button3->setEnabled(true);
        Label2->show();
        // Ok is not simply switched back on like the other two: fresh items are unchecked, so it
        // stays disabled until the user checks one.
        Button2->setEnabled(AnyComputerChecked());
    }));
    // This also runs while a search fills the list, since adding an item raises the signal; the
    // items are still unchecked then, so Ok stays off.
    connect(ListBox1, &QListWidget::itemChanged, this,
            guard("ListBox1ItemChanged", [this] { Button2->setEnabled(AnyComputerChecked()); }));
}

// The old names go first, so a repeated search also discards the checks made after the previous
// one.
void TFmNetworkNames::FindNetworkComputers() {
    ListBox1->clear();
    // Qt stacks override cursors, so this needs exactly one matching restore. Catching the
    // search's exception below lets the code reach it; otherwise the wait cursor would remain for
    // the whole application.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::vector<std::string> names;
    try {
        // A picker built without a search function ends up with an empty list instead of calling
        // an empty std::function, which throws.
        if (find_) names = find_();
    } catch (const std::exception&) {
        names.clear();  // a failed search lists nothing
    }
    QApplication::restoreOverrideCursor();
    // The leading backslashes are removed before the name enters the list, so checkedComputers
    // returns the short names too.
    for (const auto& n : names) addCheckItem(ListBox1, networkComputerName(n));
}

bool TFmNetworkNames::AnyComputerChecked() const { return !checkedItems(ListBox1).empty(); }
std::vector<std::string> TFmNetworkNames::checkedComputers() const { return checkedItems(ListBox1); }

// ---- password -----------------------------------------------------------------------------

TFmPassword::TFmPassword(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Change Password");
    // Customising the hints and asking for the title alone leaves out the close button; Cancel and
    // Escape still end the dialog.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    whiteForm(this);
    auto* grid = new QVBoxLayout(this);
    // The edit is taken as a reference to the member pointer, so each call below fills in one
    // member. The change handler captures only this, because the locals here are gone when it
    // runs. It uses Button1, which is created after the fields, so no text may be set before then.
    const auto field = [&](const char* label, QLineEdit*& edit) {
        edit = new QLineEdit(this);
        edit->setEchoMode(QLineEdit::Password);
        auto* l = new QLabel(label, this);
        // The buddy link makes the letter marked with & in the label move the focus to this box.
        l->setBuddy(edit);
        grid->addWidget(l);
        grid->addWidget(edit);
        connect(edit, &QLineEdit::textChanged, this, guard("editTextChanged", [this] { dxOldPassChange(); }));
    };
    field("&Old Password:", dxOldPass);
    field("&New Password:", dxNewPass);
    field("&Confirm New Password:", dxConfirm);
    Button1 = okButton(this, "Ok");
    Button1->setEnabled(false);
    Button2 = cancelButton(this);
    grid->addLayout(buttonRow(Button1, Button2));
}

// Each of the three boxes leads here, so the whole rule is tested again whichever one changed.
// Setting the current password does not run this test, so it belongs before the user types.
void TFmPassword::dxOldPassChange() {
    Button1->setEnabled(passwordChangeAllowed(current_, dxOldPass->text().toStdString(), dxNewPass->text().toStdString(),
                                              dxConfirm->text().toStdString()));
}

// The text is the raw content of the box; it has met the rule only once the dialog was accepted.
std::string TFmPassword::newPassword() const { return dxNewPass->text().toStdString(); }

// ---- paper size ---------------------------------------------------------------------------

const char* TFmPrinterPaperSize::caption(int choice) {
    // The position fixes the meaning of a choice number: choice 4 reads entry 3, Letter or Legal
    // by length. Reordering the captions would change what a number kept elsewhere means.
    static const char* captions[] = {"Always Use &Letter Size (8.5 inches by 11 inches)",
                                     "Always Use &A4 Size (210 mm by 297 mm)",
                                     "Always &Use Legal Size (8.5 inches by 14 inches)",
                                     "Auto-&Select Letter or Legal size depending on Length of Image",
                                     "Au&to-Select A4 or Legal Size depending on Length of Image",
                                     "&Original Size, image will not be scaled"};
    return choice >= 1 && choice <= 6 ? captions[choice - 1] : "";
}

TFmPrinterPaperSize::TFmPrinterPaperSize(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Select Desired Paper Size");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    whiteForm(this);
    auto* box = new QVBoxLayout(this);
    auto* explain = new QLabel(
        "Incoming Fax images may vary in length depending on the sending fax machine.  This makes it difficult to "
        "determine the paper size that should be used when printing images.  Select the paper size option below for "
        "printing fax images.  ",
        this);
    explain->setWordWrap(true);
    box->addWidget(explain);
    auto* group = new QGroupBox("  Paper Size for Printing  ", this);
    auto* inner = new QVBoxLayout(group);
    // Counting starts at 1 to match the choice numbers, so choice i sits at buttons[i - 1];
    // setChoice relies on this.
    for (int i = 1; i <= 6; ++i) {
        auto* b = new QRadioButton(caption(i), group);
        inner->addWidget(b);
        buttons.push_back(b);
        // Switching options raises toggled twice, once for the button going off and once for the
        // one going on. Only the latter is recorded, so their order does not matter.
        connect(b, &QRadioButton::toggled, this, guard("bToggled", [this, i](bool on) {
            if (on) choice_ = i;
        }));
    }
    box->addWidget(group);
    auto* note = new QLabel("Note:  If an image is larger than the paper size selected, it will be scaled to fit the paper size.", this);
    note->setWordWrap(true);
    box->addWidget(note);
    btnOk = okButton(this, "Ok");
    btnOk->setDefault(true);
    btnCancel = cancelButton(this);
    box->addLayout(buttonRow(btnOk, btnCancel));
}

void TFmPrinterPaperSize::setChoice(int choice) {
    if (choice >= 1 && choice <= 6) {
        // choice_ is not written here: checking the button raises toggled, whose handler records
        // it. If the button was already checked, choice_ holds the number already.
        buttons[static_cast<size_t>(choice - 1)]->setChecked(true);
        return;
    }
    // Qt does not let the checked button of an exclusive group be unchecked, so each button leaves
    // the exclusive mode for a moment.
    for (QRadioButton* b : buttons) {
        b->setAutoExclusive(false);
        b->setChecked(false);
        b->setAutoExclusive(true);
    }
    // The toggled handler ignores buttons going off, so the old number would survive without this
    // reset.
    choice_ = 0;
}

// ---- extra printers -----------------------------------------------------------------------

TFmSelectPrinters::TFmSelectPrinters(std::vector<std::string> installed, std::string leaveOut, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("Select Printers");
    auto* box = new QVBoxLayout(this);
    box->addWidget(new QLabel("Check the printers you want to use", this));
    Label2 = new QPushButton("Check All", this);
    Label3 = new QPushButton("Uncheck All", this);
    for (QPushButton* link : {Label2, Label3}) SetupStyleLink(link);
    auto* links = new QHBoxLayout;
    links->addWidget(Label2);
    links->addWidget(Label3);
    links->addStretch();
    box->addLayout(links);
    CheckListBox1 = new QListWidget(this);
    box->addWidget(CheckListBox1, 1);
    btnOk = okButton(this, "Ok");
    btnCancel = cancelButton(this);
    box->addLayout(buttonRow(btnOk, btnCancel));
    // The filter runs before the list is filled, so "Check All" can reach only printers that may
    // be chosen.
    for (const auto& p : selectablePrinters(installed, leaveOut)) addCheckItem(CheckListBox1, p);
    connect(Label2, &QPushButton::clicked, this, guard("Label2Clicked", [this] { checkAll(true); }));
    connect(Label3, &QPushButton::clicked, this, guard("Label3Clicked", [this] { checkAll(false); }));
}

void TFmSelectPrinters::checkAll(bool on) {
    for (int i = 0; i < CheckListBox1->count(); ++i) CheckListBox1->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

// Ok has no condition in this picker, so an accepted dialog can return an empty list.
std::vector<std::string> TFmSelectPrinters::checkedPrinters() const { return checkedItems(CheckListBox1); }

// ---- primary printer ----------------------------------------------------------------------

TFmModemPrinterSelect::TFmModemPrinterSelect(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Select Default Printer for Modem");
    whiteForm(this);
    auto* box = new QVBoxLayout(this);
    box->addWidget(new QLabel("Select the destination printer for printing  faxes received on this modem", this));
    auto* modemRow = new QHBoxLayout;
    modemRow->addWidget(new QLabel("Modem:", this));
    Label3 = new QLabel(this);
    QFont f = Label3->font();
    f.setBold(true);
    Label3->setFont(f);
    modemRow->addWidget(Label3, 1);
    box->addLayout(modemRow);
    box->addWidget(new QLabel("Available Printers:", this));
    PrinterCombo = new QComboBox(this);
    box->addWidget(PrinterCombo);
    Button1 = okButton(this, "OK");
    Button2 = cancelButton(this);
    box->addLayout(buttonRow(Button1, Button2));
}

// The combo box is cleared first, so the same dialog can be filled again for another modem.
void TFmModemPrinterSelect::fill(const std::vector<std::string>& installed, const std::string& modemName,
                                 const std::string& current) {
    Label3->setText(QString::fromStdString(modemName));
    PrinterCombo->clear();
    for (const auto& p : primaryPrinterChoices(installed)) PrinterCombo->addItem(QString::fromStdString(p));
    // A current printer that is not offered gives index -1, which leaves the box without a
    // selection. Without this line Qt would preselect the first printer added, and Ok would assign
    // it unasked.
    PrinterCombo->setCurrentIndex(PrinterCombo->findText(QString::fromStdString(current)));
}

// With nothing selected the text is empty, so a caller must expect an empty name even after OK.
std::string TFmModemPrinterSelect::chosen() const { return PrinterCombo->currentText().toStdString(); }

}  // namespace kv::ui::setup
