// The forwarding rule editors: thin widgets over the checks and trees of fwdrules.
#include "ui/fwdeditors.h"
#include "ui/guard.h"

#include "platform/prompter.h"
#include "ui/linklabel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace kv::ui {

namespace {
// An editor's OK: a message keeps it open and not accepted; none accepts and closes it.
void acceptUnless(QDialog& d, bool& accepted, const std::string& error) {
    // Three modal editors for forwarding rules: a date and time window, caller-number filters per
    // recipient, and a pick list of texts. The first two turn their widgets into data when OK is
    // clicked, ask the rule code for an error text, and close only if that text is empty; their
    // own accepted flag records the outcome. The filter editor keeps its data in a tree model and
    // rebuilds the list from it after each change, so list positions double as model positions.
    // The pick list needs no check, because its OK button is enabled only while something is
    // selected.
    accepted = error.empty();
    if (!accepted) {
        prompter().warning(error);
        return;
    }
    d.accept();
}

// A time of day as a fraction of 24 hours: 18:00 is 64800 seconds, and 64800 / 86400.0 gives 0.75.
// The floating-point divisor matters, since an integer division would give 0 for every time.
TDateTime dayFraction(const QTime& t) { return (t.hour() * 3600 + t.minute() * 60 + t.second()) / 86400.0; }
// The time fields are zero, so the date carries no time of day; that travels separately through
// dayFraction().
TDateTime dateValue(const QDate& d) { return encodeDateTime({d.year(), d.month(), d.day(), 0, 0, 0}); }
}  // namespace

// Call this after the dialog has its layout, since layout() is dereferenced. The fixed-size
// constraint keeps the dialog at its layout's size hint, so the user can't resize it.
void FwdWhiteFixedDialog(QDialog& d) {
    d.setAutoFillBackground(true);
    QPalette p = d.palette();
    p.setColor(QPalette::Window, Qt::white);
    d.setPalette(p);
    d.layout()->setSizeConstraint(QLayout::SetFixedSize);
}

// The leading stretch pushes both buttons to the right. The pair comes back in display order,
// which lets callers unpack it with std::tie into their OK and Cancel members.
std::pair<QPushButton*, QPushButton*> FwdButtonRow(QBoxLayout* layout, QWidget* parent, const QString& first,
                                                   const QString& second) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* a = new QPushButton(first, parent);
    auto* b = new QPushButton(second, parent);
    row->addWidget(a);
    row->addWidget(b);
    layout->addLayout(row);
    return {a, b};
}

QLabel* FwdWrappedLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

QLabel* FwdLinkLabel(const QString& text, QWidget* parent, std::function<void()> clicked) {
    return new LinkLabel(text, parent, std::move(clicked), Qt::blue);
}

// --- date and time window ---

TFmDateTimeConstraints::TFmDateTimeConstraints(QWidget* parent) : QDialog(parent) {
    setObjectName("FmDateTimeConstraints");
    setWindowTitle("Set or Remove Constraints");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FwdWrappedLabel("This will set or remove forwarding date and time constraints on all selected recipients.", this));
    CheckBox1 = new QCheckBox("&Always Forward Faxes (Checking this option will remove date and time constraints)", this);
    layout->addWidget(CheckBox1);

    auto* grid = new QGridLayout;
    auto dateEdit = [this] {
        auto* e = new QDateEdit(this);
        e->setCalendarPopup(true);
        e->setDisplayFormat("yyyy-MM-dd");
        // The lowest date stands for an emptied edit.
        e->setMinimumDate(QDate(1900, 1, 1));
        // Qt shows this text in place of the date when the edit stands at its minimum, so
        // 1900-01-01 appears blank. setDate() and date() depend on the same convention.
        e->setSpecialValueText(" ");
        e->setDate(QDate::currentDate());
        return e;
    };
    dxStartDate = dateEdit();
    dxStopDate = dateEdit();
    dxStartTime = new QTimeEdit(this);
    dxStopTime = new QTimeEdit(this);
    for (auto* t : {dxStartTime, dxStopTime}) {
        t->setDisplayFormat("HH:mm");
        // Building the time from hour and minute drops the seconds, which the HH:mm display would
        // hide but result() would still count.
        t->setTime(QTime(QTime::currentTime().hour(), QTime::currentTime().minute()));
    }
    // The loop reads the clock separately for each edit, so a minute could turn between the
    // readings. Copying the start time makes both begin equal.
    dxStopTime->setTime(dxStartTime->time());
    const char* captions[] = {"Start", "Date", "Time", "Stop", "Date", "Time"};
    QLabel* labels[6];
    for (int i = 0; i < 6; ++i) labels[i] = new QLabel(captions[i], this);
    grid->addWidget(labels[0], 0, 0);
    grid->addWidget(labels[1], 0, 1);
    grid->addWidget(dxStartDate, 0, 2);
    grid->addWidget(labels[2], 0, 3);
    grid->addWidget(dxStartTime, 0, 4);
    grid->addWidget(labels[3], 1, 0);
    grid->addWidget(labels[4], 1, 1);
    grid->addWidget(dxStopDate, 1, 2);
    grid->addWidget(labels[5], 1, 3);
    grid->addWidget(dxStopTime, 1, 4);
    layout->addLayout(grid);
    // Everything that the "always" checkbox greys out. The checkbox itself is left out, so that it
    // can be unticked again.
    windowControls_ = {labels[0], labels[1], labels[2], labels[3], labels[4], labels[5],
                       dxStartDate, dxStopDate, dxStartTime, dxStopTime};

    std::tie(btnOk, btnCancel) = FwdButtonRow(layout, this, "Ok", "Cancel");
    btnOk->setDefault(true);
    FwdWhiteFixedDialog(*this);

    connect(CheckBox1, &QCheckBox::toggled, this, guard("CheckBox1Toggled", [this] { applyEnabling(); }));
    connect(btnOk, &QPushButton::clicked, this, guard("btnOkClicked", [this] { okClicked(); }));
    connect(btnCancel, &QPushButton::clicked, this, guard("btnCancelClicked", [this] {
        Accepted = false;
        reject();
    }));
}

// The inverse of date(): no date is stored as the edit's minimum, which shows as blank.
void TFmDateTimeConstraints::setDate(QDateEdit* edit, std::optional<QDate> date) {
    edit->setDate(date ? *date : edit->minimumDate());
}

// The minimum date reads as "no date", so 1900-01-01 itself can't be entered as a constraint.
std::optional<QDate> TFmDateTimeConstraints::date(const QDateEdit* edit) {
    if (edit->date() == edit->minimumDate()) return std::nullopt;
    return edit->date();
}

// Reads the widgets as they stand, including the greyed ones, so dates and times are filled in
// even when `always` is set. A blank date leaves its field at the default, while the times are set
// in every case because a time edit has no blank state.
FwdConstraints TFmDateTimeConstraints::result() const {
    FwdConstraints c;
    c.always = CheckBox1->isChecked();
    if (auto d = date(dxStartDate)) c.startDate = dateValue(*d);
    if (auto d = date(dxStopDate)) c.stopDate = dateValue(*d);
    c.startTime = dayFraction(dxStartTime->time());
    c.stopTime = dayFraction(dxStopTime->time());
    return c;
}

void TFmDateTimeConstraints::applyEnabling() {
    for (auto* w : windowControls_) w->setEnabled(!CheckBox1->isChecked());
}

void TFmDateTimeConstraints::okClicked() {
    // The check works on a fresh result(), so it judges exactly what a caller reading result()
    // after the dialog closes will get.
    acceptUnless(*this, Accepted, FwdConstraintsError(result()));
}

// --- caller-number filters ---

TFmForwardingFilter::TFmForwardingFilter(QWidget* parent) : QDialog(parent) {
    setObjectName("FmForwardingFilter");
    setWindowTitle("Forwarding Filters");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(FwdWrappedLabel("If no filter numbers are entered for a forwarding recipient, all faxes received will be "
                              "forwarded to the recipient.  If filtering numbers are entered then only faxes received "
                              "from those numbers will be forwarded to that recipient.",
                              this));
    dxTreeList1 = new QTreeWidget(this);
    dxTreeList1->setColumnCount(4);
    dxTreeList1->setHeaderLabels({"Index", "Name", "Fax Number", "Faxes Received From"});
    // Column 0 holds the rule index. It is hidden from the user but stays in the items, so the
    // other columns keep the numbers 1 to 3.
    dxTreeList1->setColumnHidden(0, true);
    // The tree's branches stand beside the recipient's name, not in the hidden first column.
    dxTreeList1->setTreePosition(1);
    dxTreeList1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    dxTreeList1->setMinimumSize(520, 220);
    dxTreeList1->header()->resizeSection(1, 160);
    dxTreeList1->header()->resizeSection(2, 140);
    // The hidden rule number goes with the recipient, so no column moves to sit under its band.
    layout->addWidget(BandedList(dxTreeList1, bands, {"Forwarding Recipient", "Filters"}, {0, 0, 0, 1}));
    dxCheckEdit1 = new QCheckBox(
        "Forward all faxes received (checking this option will cause all faxes received to be forwarded, and all "
        "filter numbers will be deleted).",
        this);
    layout->addWidget(dxCheckEdit1);

    auto* add = new QHBoxLayout;
    dxEdit1 = new QLineEdit(this);
    dxEdit1->setMaxLength(100);
    // The pattern accepts digits and also the empty text, so the field can be cleared; the button
    // state, not the validator, keeps an empty number from being added.
    dxEdit1->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), dxEdit1));
    numbersLabel = new QLabel("(Enter numbers only)", this);
    btnAdd = new QPushButton("&Add", this);
    btnAdd->setEnabled(false);
    btnDelete = new QPushButton("&Delete Selected", this);
    btnDeleteAll = new QPushButton("Delete A&ll", this);
    add->addWidget(dxEdit1);
    add->addWidget(numbersLabel);
    add->addWidget(btnAdd);
    add->addWidget(btnDelete);
    add->addWidget(btnDeleteAll);
    layout->addLayout(add);
    layout->addWidget(FwdWrappedLabel("Tip:  You can add a filter number to multiple recipients by first selecting the "
                              "recipients in the list and then entering the number and clicking the add button.  To "
                              "select multiple recipients from the list, hold down the ctrl key when clicking.",
                              this));
    std::tie(Button1, Button2) = FwdButtonRow(layout, this, "Ok", "Cancel");
    FwdWhiteFixedDialog(*this);

    // textChanged also fires for changes made by code, so the clear() at the end of addClicked()
    // disables the Add button again.
    connect(dxEdit1, &QLineEdit::textChanged, this,
            guard("dxEdit1TextChanged", [this] { btnAdd->setEnabled(!dxEdit1->text().isEmpty()); }));
    connect(dxTreeList1, &QTreeWidget::itemSelectionChanged, this,
            guard("dxTreeList1ItemSelectionChanged", [this] { applyEnabling(); }));
    // The current row matters as well as the selection: chosenRecipients() falls back to it when
    // nothing is selected, and moving it need not change the selection.
    connect(dxTreeList1, &QTreeWidget::currentItemChanged, this,
            guard("dxTreeList1CurrentItemChanged", [this] { applyEnabling(); }));
    connect(dxCheckEdit1, &QCheckBox::toggled, this, guard("dxCheckEdit1Toggled", [this] { applyEnabling(); }));
    connect(btnAdd, &QPushButton::clicked, this, guard("btnAddClicked", [this] { addClicked(); }));
    connect(btnDelete, &QPushButton::clicked, this, guard("btnDeleteClicked", [this] { deleteSelectedClicked(); }));
    connect(btnDeleteAll, &QPushButton::clicked, this, guard("btnDeleteAllClicked", [this] { deleteAllClicked(); }));
    connect(Button1, &QPushButton::clicked, this, guard("Button1Clicked", [this] { okClicked(); }));
    connect(Button2, &QPushButton::clicked, this, guard("Button2Clicked", [this] {
        Accepted = false;
        reject();
    }));
}

// Takes over the recipients and replaces what the list showed. Their order here becomes the row
// order that the other methods use as positions.
void TFmForwardingFilter::setRecipients(std::vector<FwdFilterRecipient> recipients) {
    tree_.recipients = std::move(recipients);
    rebuild();
}

// Recreates every row from the model, one top-level row per recipient in model order with its
// numbers as children. Item pointers and the selection from before the call are gone afterwards,
// so callers must save what they need as positions.
void TFmForwardingFilter::rebuild() {
    dxTreeList1->clear();
    for (const auto& r : tree_.recipients) {
        // A recipient without numbers shows the kFwdNoFilters text in the filter column. That text
        // is only on display, on the recipient's own row, and is not a number in the model.
        auto* top = new QTreeWidgetItem(dxTreeList1, {QString::number(r.index), QString::fromStdString(r.name),
                                                      QString::fromStdString(r.faxNumber),
                                                      r.numbers.empty() ? QString(kFwdNoFilters) : QString()});
        for (const auto& n : r.numbers) new QTreeWidgetItem(top, {{}, {}, {}, QString::fromStdString(n)});
    }
    dxTreeList1->expandAll();
    // NoUpdate makes the first recipient current without selecting it. Through the fallback in
    // chosenRecipients() a number can then be typed for it at once.
    if (dxTreeList1->topLevelItemCount() > 0) dxTreeList1->setCurrentItem(dxTreeList1->topLevelItem(0), 0, QItemSelectionModel::NoUpdate);
    applyEnabling();
}

// The positions in tree_.recipients that an added number goes to. With the second and third
// recipients selected the result is {1, 2}; with nothing selected and the first one current it is
// {0}.
std::vector<size_t> TFmForwardingFilter::chosenRecipients() const {
    std::vector<size_t> out;
    for (int i = 0; i < dxTreeList1->topLevelItemCount(); ++i)
        if (dxTreeList1->topLevelItem(i)->isSelected()) out.push_back(size_t(i));
    // Number rows count as a selection too. If only numbers are selected, the fallback is skipped
    // and the result is empty, which disables the entry field.
    const bool anySelected = !dxTreeList1->selectedItems().isEmpty();
    if (!anySelected) {
        QTreeWidgetItem* current = dxTreeList1->currentItem();
        if (current && !current->parent()) out.push_back(size_t(dxTreeList1->indexOfTopLevelItem(current)));
    }
    return out;
}

void TFmForwardingFilter::applyEnabling() {
    const bool all = dxCheckEdit1->isChecked();
    dxTreeList1->setEnabled(!all);
    bands->setEnabled(!all);  // the band row greys out with the list below it
    numbersLabel->setEnabled(!all);
    // Typing needs a recipient to receive the number, and makes no sense while all faxes are
    // forwarded.
    dxEdit1->setEnabled(!all && !chosenRecipients().empty());
}

void TFmForwardingFilter::addClicked() {
    tree_.Add(dxEdit1->text().toStdString(), chosenRecipients());
    // Keep what was selected selected across the rebuild.
    std::vector<size_t> chosen = chosenRecipients();
    // The positions were taken before this call because it destroys the selected rows. They still
    // fit afterwards as long as Add() leaves the recipients in the same order.
    rebuild();
    // A recipient chosen only by being current becomes selected here. Otherwise the next number
    // would go to the first recipient, which rebuild() makes current.
    for (size_t r : chosen) dxTreeList1->topLevelItem(int(r))->setSelected(true);
    dxEdit1->clear();
}

// Collects (recipient, number) positions first and deletes in one call, so each pair refers to the
// list as shown. The second number of the third recipient is {2, 1}. Selected recipient rows have
// no parent item and are passed over.
void TFmForwardingFilter::deleteSelectedClicked() {
    if (!prompter().askYesNo("Delete All selected nodes, Are You Sure ?")) return;
    std::vector<std::pair<size_t, size_t>> chosen;
    for (auto* item : dxTreeList1->selectedItems())
        if (auto* parent = item->parent())
            chosen.emplace_back(size_t(dxTreeList1->indexOfTopLevelItem(parent)), size_t(parent->indexOfChild(item)));
    tree_.DeleteNumbers(std::move(chosen));
    rebuild();
}

void TFmForwardingFilter::deleteAllClicked() {
    if (!prompter().askYesNo("Delete all filter numbers in the list, Are You Sure ?")) return;
    // The recipients stay in the list because the rebuild draws them again from the model.
    tree_.DeleteAll();
    rebuild();
}

void TFmForwardingFilter::okClicked() {
    // The checkbox state has to be in the model before OkError() looks at it; ticking the box by
    // itself only changes which widgets are enabled.
    tree_.forwardAll = dxCheckEdit1->isChecked();
    acceptUnless(*this, Accepted, tree_.OkError());
}

// --- pick list ---

TFmQuickSelect::TFmQuickSelect(const std::vector<std::string>& items, QWidget* parent) : QDialog(parent) {
    setObjectName("FmQuickSelect");
    setWindowTitle("Select Email Addresses");
    auto* layout = new QVBoxLayout(this);
    ListBox1 = new QListWidget(this);
    // In this mode each click toggles one entry, so several can be picked without holding a key.
    ListBox1->setSelectionMode(QAbstractItemView::MultiSelection);
    for (const auto& i : items) ListBox1->addItem(QString::fromStdString(i));
    ListBox1->setMinimumSize(280, 200);
    layout->addWidget(ListBox1);
    auto* links = new QHBoxLayout;
    Label1 = FwdLinkLabel("Select All", this, [this] { selectAll(); });
    Label2 = FwdLinkLabel("Clear Selections", this, [this] { clearSelections(); });
    links->addWidget(Label1);
    links->addWidget(Label2);
    links->addStretch();
    layout->addLayout(links);
    std::tie(btnOk, btnCancel) = FwdButtonRow(layout, this, "OK", "Cancel");
    btnOk->setDefault(true);
    // Nothing is selected at the start, so OK begins disabled; applyEnabling() turns it on with
    // the first selection.
    btnOk->setEnabled(false);
    FwdWhiteFixedDialog(*this);
    connect(ListBox1, &QListWidget::itemSelectionChanged, this,
            guard("ListBox1ItemSelectionChanged", [this] { applyEnabling(); }));
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFmQuickSelect::selectAll() {
    ListBox1->selectAll();
    applyEnabling();
}

void TFmQuickSelect::clearSelections() {
    ListBox1->clearSelection();
    applyEnabling();
}

// The selected texts in list order, whatever the order in which they were clicked. The selection
// is still readable after the dialog closes, as long as the object exists.
std::vector<std::string> TFmQuickSelect::picked() const {
    std::vector<std::string> out;
    for (int i = 0; i < ListBox1->count(); ++i)
        if (ListBox1->item(i)->isSelected()) out.push_back(ListBox1->item(i)->text().toStdString());
    return out;
}

// This is the pick list's whole validation: the OK button is wired straight to accept(), so
// clicking it yields at least one entry.
void TFmQuickSelect::applyEnabling() { btnOk->setEnabled(!ListBox1->selectedItems().isEmpty()); }

}  // namespace kv::ui
