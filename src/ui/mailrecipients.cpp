/*
 * Lets the user build a list of email addresses from known defaults and typed entries. The
 * defaults are read from the database and the settings when the dialog is first shown, and fill
 * the left tree; the add commands copy from there or from the edit box into ListBox1, which is
 * itself the result that recipients() reads. Duplicates are judged without regard to letter case
 * throughout, but copied defaults are skipped silently while a typed duplicate is put to the user.
 * Changes to the lists and selections end in updateStates, which sets the selection-dependent
 * controls.
 */
#include "ui/mailrecipients.h"
#include "ui/guard.h"

#include "platform/prompter.h"
#include "storage/db.h"
#include "storage/settings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace kv::ui {

// Builds the controls and connections but reads no data; db and prompter are kept as references
// and must outlive the dialog.
TFmMailRecipients::TFmMailRecipients(db::Database& db, Prompter& prompter, QWidget* parent)
    : QDialog(parent), db_(db), prompter_(prompter) {
    setObjectName("FmMailRecipients");
    setWindowTitle(tr("Select Email Recipients"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    dxTreeList1 = new QTreeWidget(this);
    dxTreeList1->setColumnCount(1);
    dxTreeList1->setHeaderLabels({tr("Email Address")});
    dxTreeList1->setRootIsDecorated(false);
    dxTreeList1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListBox1 = new QListWidget(this);
    ListBox1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    Edit1 = new QLineEdit(this);
    // Sends the box's key presses through eventFilter, which turns Enter into an add.
    Edit1->installEventFilter(this);
    auto* editLabel = new QLabel(tr("&Email Address to Add: "), this);
    editLabel->setBuddy(Edit1);
    Button5 = new QPushButton(tr("&Add"), this);
    Button3 = new QPushButton(tr("A&dd All >>"), this);
    Button4 = new QPushButton(tr("Add &Selected >>"), this);
    Label4 = new QLabel(tr("Delete Selected Entries"), this);
    Label4->setCursor(Qt::PointingHandCursor);
    Button1 = new QPushButton(tr("Ok"), this);
    Button2 = new QPushButton(tr("Cancel"), this);
    // Enter belongs to the address box, never to a default button.
    for (QPushButton* b : {Button1, Button2, Button3, Button4, Button5}) b->setAutoDefault(false);
    // Nothing is typed or selected yet, so these start disabled; textChanged and updateStates
    // enable them later.
    Button5->setEnabled(false);
    Button4->setEnabled(false);
    Label4->setEnabled(false);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(tr("Default Email Entries"), this), 0, 0);
    grid->addWidget(new QLabel(tr("Recipient List"), this), 0, 2);
    grid->addWidget(dxTreeList1, 1, 0);
    auto* middle = new QVBoxLayout;
    middle->addStretch();
    middle->addWidget(Button3);
    middle->addWidget(Button4);
    middle->addStretch();
    grid->addLayout(middle, 1, 1);
    grid->addWidget(ListBox1, 1, 2);
    grid->addWidget(Label4, 2, 2, Qt::AlignRight);
    auto* add = new QHBoxLayout;
    add->addWidget(editLabel);
    add->addWidget(Edit1, 1);
    add->addWidget(Button5);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto* top = new QVBoxLayout(this);
    top->addLayout(grid, 1);
    top->addLayout(add);
    top->addLayout(buttons);
    setFixedSize(620, 400);

    connect(Edit1, &QLineEdit::textChanged, this,
            guard("Edit1TextChanged", [this] { Button5->setEnabled(!Edit1->text().isEmpty()); }));
    connect(dxTreeList1, &QTreeWidget::itemSelectionChanged, this,
            guard("dxTreeList1ItemSelectionChanged", [this] { updateStates(); }));
    connect(ListBox1, &QListWidget::itemSelectionChanged, this,
            guard("ListBox1ItemSelectionChanged", [this] { updateStates(); }));
    connect(Button5, &QPushButton::clicked, this, guard("Button5Clicked", [this] { Button5Click(); }));
    connect(Button3, &QPushButton::clicked, this, guard("Button3Clicked", [this] { Button3Click(); }));
    connect(Button4, &QPushButton::clicked, this, guard("Button4Clicked", [this] { Button4Click(); }));
    connect(Label4, &QLabel::linkActivated, this, guard("Label4LinkActivated", [this] { Label4Click(); }));
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

// The flag is cleared before loading, so the defaults are read at most once even if the dialog is
// hidden and shown again, or the load fails.
void TFmMailRecipients::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!firstActivation_) return;
    firstActivation_ = false;
    Guarded("FormActivate", [this] { LoadDefaultEntries(); });
}

// Handles both Enter keys, main and keypad, as a click on Add. The empty check stands in for the
// button's disabled state, because Button5Click itself does not test for empty text.
bool TFmMailRecipients::eventFilter(QObject* o, QEvent* e) {
    if (o == Edit1 && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            if (!Edit1->text().isEmpty()) Guarded("Edit1KeyPress", [this] { Button5Click(); });
            // The key is consumed even with an empty box, so neither the line edit nor the dialog
            // acts on it.
            return true;
        }
    }
    return QDialog::eventFilter(o, e);
}

// Collects the addresses in a local list, sorts them and then fills the tree. The tree is not
// cleared and duplicates are checked only within this one list, so a second call would show each
// address twice; showEvent's flag prevents that for its own call.
void TFmMailRecipients::LoadDefaultEntries() {
    std::vector<QString> entries;
    // Drops empty addresses and keeps the first spelling met: after "Info", a later "info" is
    // ignored. Modem lists are read first, so their spelling wins over a pattern's.
    auto add = [&entries](const std::string& address) {
        if (address.empty()) return;
        const QString a = QString::fromStdString(address);
        for (const QString& e : entries)
            if (e.compare(a, Qt::CaseInsensitive) == 0) return;
        entries.push_back(a);
    };
    // Every configured modem's list, whatever gaps its numbers have.
    const auto ini = SettingsIni();
    // The modem numbers come from the table, while the addresses for each number come from the
    // settings ini.
    for (const auto& row : db_.select({"kvmodems"}, "SELECT MODEM_NUMBER FROM kvmodems ORDER BY MODEM_NUMBER"))
        for (const auto& address : ModemEmailAddresses(ini, int(row[0].asInt()))) add(address);
    // The addresses of every pattern, not only of one.
    for (const auto& row : db_.select({"pemails"}, "SELECT EMAIL FROM pemails ORDER BY rowid")) add(row[0].asString());
    // Sorted as people read addresses, without regard to case.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    for (const QString& e : entries) new QTreeWidgetItem(dxTreeList1, {e});
    updateStates();
}

// A linear search of the recipient list that ignores letter case; addDefaults and Button5Click
// share it, so both mean the same by a duplicate.
bool TFmMailRecipients::listed(const QString& address) const {
    for (int i = 0; i < ListBox1->count(); ++i)
        if (ListBox1->item(i)->text().compare(address, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Copies entries in tree order, and the defaults stay in the tree. Because listed() looks at the
// recipients as they grow, pressing the button twice adds nothing the second time.
void TFmMailRecipients::addDefaults(bool selectedOnly) {
    for (int i = 0; i < dxTreeList1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = dxTreeList1->topLevelItem(i);
        if (selectedOnly && !item->isSelected()) continue;
        if (!listed(item->text(0))) ListBox1->addItem(item->text(0));
    }
    updateStates();
}

void TFmMailRecipients::Button3Click() { addDefaults(false); }
void TFmMailRecipients::Button4Click() { addDefaults(true); }

// Adds the typed text as it stands. The question is asked only for a duplicate, and answering yes
// puts a second equal entry in the list.
void TFmMailRecipients::Button5Click() {
    const QString text = Edit1->text();
    if (!listed(text) || prompter_.askYesNo("Duplicate entry, add anyway ?")) ListBox1->addItem(text);
    // The box is emptied also when the duplicate was declined; clearing it fires textChanged,
    // which disables Add again.
    Edit1->clear();
    Edit1->setFocus();
    updateStates();
}

void TFmMailRecipients::Label4Click() {
    // Runs from the last row to the first, because taking a row moves those below it up: removing
    // row 2 of 5 leaves rows 0 and 1 in place for the next steps. takeItem hands the item to the
    // caller, so it must be deleted here.
    for (int i = ListBox1->count() - 1; i >= 0; --i)
        if (ListBox1->item(i)->isSelected()) delete ListBox1->takeItem(i);
    updateStates();
}

// Returns copies in display order, including duplicates the user agreed to. It does not look at
// how the dialog ended, so the caller checks for OK first.
std::vector<std::string> TFmMailRecipients::recipients() const {
    std::vector<std::string> out;
    for (int i = 0; i < ListBox1->count(); ++i) out.push_back(ListBox1->item(i)->text().toStdString());
    return out;
}

// Add Selected depends on the left selection, and the delete link on the right one.
void TFmMailRecipients::updateStates() {
    Button4->setEnabled(!dxTreeList1->selectedItems().isEmpty());
    const bool any = !ListBox1->selectedItems().isEmpty();
    Label4->setEnabled(any);
    // A link keeps its colour when disabled; plain text greys.
    const QString caption = tr("Delete Selected Entries");
    // As plain text the label has no link to activate, so Label4Click cannot be reached from it
    // without a selection.
    Label4->setText(any ? QStringLiteral("<a href=\"#\">%1</a>").arg(caption) : caption);
}

}  // namespace kv::ui
