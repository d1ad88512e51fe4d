// The HTML report dialog.
#include "ui/htmlreportdialog.h"
#include "ui/guard.h"

#include "platform/prompter.h"
#include "ui/barstyle.h"
#include "storage/settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QVBoxLayout>

namespace kv::ui {

namespace {

// Both ends of the range go to the report as midnight of the picked day, so 5 March 2024 becomes
// {2024, 3, 5, 0, 0, 0} and no time of day travels with the request.
TDateTime toDateTime(const QDate& d) { return encodeDateTime({d.year(), d.month(), d.day(), 0, 0, 0}); }

}  // namespace

// `db` is kept by reference and must outlive the dialog, because start() and finish() both hand it
// to a report run. The widgets are built and filled first and the signals connected last, so
// nothing set during construction reaches a handler.
HtmlReportDialog::HtmlReportDialog(db::Database& db, maintenance::HtmlSettings settings, QWidget* parent)
    : QDialog(parent), db_(db), settings_(std::move(settings)) {
    setWindowTitle("HTML Fax Reporting");

    auto* range = new QGroupBox(this);
    rbAll_ = new QRadioButton("Process &All Faxes", range);
    rbRange_ = new QRadioButton("Date &Range", range);
    // The two radio buttons share the group box as parent, so Qt makes them exclusive: checking
    // one clears the other. The rest of the code therefore needs to ask rbAll_ alone.
    rbAll_->setChecked(true);
    label1_ = new QLabel("Start &Date:", range);
    label2_ = new QLabel("&End Date:", range);
    begDate_ = new QDateEdit(QDate::currentDate(), range);
    endDate_ = new QDateEdit(QDate::currentDate(), range);
    for (QDateEdit* e : {begDate_, endDate_}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat("MM/dd/yyyy");
    }
    label1_->setBuddy(begDate_);
    label2_->setBuddy(endDate_);
    auto* rangeGrid = new QGridLayout(range);
    rangeGrid->addWidget(rbAll_, 0, 0, 1, 2);
    rangeGrid->addWidget(rbRange_, 1, 0, 1, 2);
    rangeGrid->addWidget(label1_, 2, 0);
    rangeGrid->addWidget(begDate_, 2, 1);
    rangeGrid->addWidget(label2_, 3, 0);
    rangeGrid->addWidget(endDate_, 3, 1);
    auto* note = new QLabel("Note:  Only images that have not previously been uploaded to the server will be processed",
                            this);
    note->setWordWrap(true);
    cbNotify_ = new QCheckBox("&Notify Contacts", this);
    cbNotify_->setChecked(true);
    btnStart_ = new QPushButton("Start", this);

    tree_ = new QTreeWidget(this);
    tree_->setColumnCount(1);
    tree_->setHeaderLabels({"Process / Status"});
    // fixedLine() finds a step's line by using the enum value as an index, so kReportStepNames
    // must stay in the order of ReportStep. Nothing else may be inserted at the top level of this
    // tree.
    for (const char* name : maintenance::kReportStepNames) tree_->addTopLevelItem(new QTreeWidgetItem({name}));
    tree_->setMinimumSize(420, 240);
    label3_ = new QLabel("This File:", this);
    label4_ = new QLabel("All Files:", this);
    fileBar_ = new QProgressBar(this);
    allBar_ = new QProgressBar(this);
    // The labels and bars stay hidden until the run's `bars` callback shows them.
    for (QWidget* w : std::initializer_list<QWidget*>{label3_, label4_, fileBar_, allBar_}) w->setVisible(false);
    status_ = new QStatusBar(this);
    status_->setSizeGripEnabled(false);
    ApplyStatusBarStyle(*status_);

    auto* contactsBox = new QGroupBox("Email Contacts", this);
    contacts_ = new QListWidget(contactsBox);
    contacts_->setContextMenuPolicy(Qt::CustomContextMenu);
    auto* mailLabel = new QLabel("Ne&w Email", contactsBox);
    ebNewMail_ = new QLineEdit(contactsBox);
    mailLabel->setBuddy(ebNewMail_);
    btnAddMail_ = new QPushButton("Add >>", contactsBox);
    // The edit box starts empty, so the button starts disabled; from then on the textChanged
    // handler decides.
    btnAddMail_->setEnabled(false);
    auto* deleteNote = new QLabel("Note: Right click on the contacts list to delete a contact", contactsBox);
    deleteNote->setWordWrap(true);
    auto* contactsLayout = new QVBoxLayout(contactsBox);
    contactsLayout->addWidget(mailLabel);
    auto* addRow = new QHBoxLayout;
    addRow->addWidget(ebNewMail_);
    addRow->addWidget(btnAddMail_);
    contactsLayout->addLayout(addRow);
    contactsLayout->addWidget(contacts_);
    contactsLayout->addWidget(deleteNote);
    contactsBox->setMinimumWidth(260);
    auto* close = new QPushButton("Close", this);

    auto* left = new QVBoxLayout;
    left->addWidget(range);
    left->addWidget(note);
    left->addWidget(cbNotify_);
    left->addWidget(btnStart_);
    left->addStretch();
    auto* middle = new QVBoxLayout;
    middle->addWidget(tree_);
    auto* bars = new QGridLayout;
    bars->addWidget(label3_, 0, 0);
    bars->addWidget(fileBar_, 0, 1);
    bars->addWidget(label4_, 1, 0);
    bars->addWidget(allBar_, 1, 1);
    middle->addLayout(bars);
    auto* right = new QVBoxLayout;
    right->addWidget(contactsBox);
    right->addWidget(close);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addLayout(middle, 1);
    columns->addLayout(right);
    auto* outer = new QVBoxLayout(this);
    outer->addLayout(columns);
    outer->addWidget(status_);

    // List rows and stored contacts run in parallel: row 2 of contacts_ is item 2 of contactData_.
    // deleteSelectedContact() passes a row number as the index, so the list must not be sorted or
    // filtered on its own.
    contactData_.Load(SettingsIni());
    for (const std::string& c : contactData_.items()) contacts_->addItem(QString::fromStdString(c));
    // Called by hand because the toggled signals are not connected yet; without it the date fields
    // would start enabled while all faxes are chosen.
    chooseRange();

    // A switch of choice toggles both buttons, so chooseRange() runs twice. It only reads the
    // present state, so the second run changes nothing.
    connect(rbAll_, &QRadioButton::toggled, this, guard("rbAllToggled", [this] { chooseRange(); }));
    connect(rbRange_, &QRadioButton::toggled, this, guard("rbRangeToggled", [this] { chooseRange(); }));
    connect(btnStart_, &QPushButton::clicked, this, guard("btnStartClicked", [this] { start(); }));
    connect(ebNewMail_, &QLineEdit::textChanged, this, guard("ebNewMailTextChanged", [this](const QString& t) {
        btnAddMail_->setEnabled(maintenance::ReportContacts::CanAdd(t.toStdString()));
    }));
    connect(btnAddMail_, &QPushButton::clicked, this, guard("btnAddMailClicked", [this] { addContact(); }));
    connect(contacts_, &QListWidget::customContextMenuRequested, this,
            guard("contactsCustomContextMenuRequested", [this](const QPoint& at) {
        // exec() blocks until the menu closes, so the menu can live on the stack. The point
        // arrives in the viewport's coordinates, hence the mapping through viewport() and not
        // through the list itself.
        QMenu menu(this);
        menu.addAction("Delete Selected Contact", this, guard("deleteSelectedContact", [this] { deleteSelectedContact(); }));
        menu.exec(contacts_->viewport()->mapToGlobal(at));
    }));
    // The local button named `close` hides QWidget::close() here, so the call has to go through
    // `this`.
    connect(close, &QPushButton::clicked, this, guard("closeClicked", [this] { this->close(); }));
}

void HtmlReportDialog::chooseRange() {
    const bool range = !rbAll_->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{label1_, label2_, begDate_, endDate_}) w->setEnabled(range);
}

QTreeWidgetItem* HtmlReportDialog::fixedLine(maintenance::ReportStep step) const {
    return tree_->topLevelItem(static_cast<int>(step));
}

// The run works on the UI thread and does not return until it ends. Its progress comes back
// through the four callbacks set up below, which capture this dialog and so must not outlive it.
void HtmlReportDialog::start() {
    // takeChildren() detaches the lines of the last run and passes their ownership here, so they
    // are deleted by hand; the fixed lines stay. added_ points to those same items and has to be
    // emptied along with them.
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) qDeleteAll(tree_->topLevelItem(i)->takeChildren());
    added_.clear();
    maintenance::ReportProgress progress;
    // The number returned is the line's index in added_, counted across all steps and not per
    // step. The first line of a run gets 0, and the third gets 2 whichever step it belongs to;
    // setLine later takes that number to find the item again.
    progress.addLine = [this](maintenance::ReportStep step, const std::string& text) {
        auto* item = new QTreeWidgetItem({QString::fromStdString(text)});
        item->setForeground(0, Qt::red);
        fixedLine(step)->addChild(item);
        fixedLine(step)->setExpanded(true);
        added_.push_back(item);
        // The run holds the UI thread, so a new line is painted only if events are processed here.
        QApplication::processEvents();
        return int(added_.size()) - 1;
    };
    progress.setLine = [this](int id, const std::string& text) {
        // A number that no line of this run has, such as -1, is ignored.
        if (id >= 0 && size_t(id) < added_.size()) added_[size_t(id)]->setText(0, QString::fromStdString(text));
    };
    progress.status = [this](const std::string& text) {
        if (text.empty())
            status_->clearMessage();
        else
            status_->showMessage(QString::fromStdString(text));
    };
    progress.bars = [this](bool visible, int file, int all) {
        // Compared before the values are set, since afterwards they would always be equal. A
        // repeated report of 40 and 10 processes no events, while 40 going to 41 does. User input
        // is left out, so clicks and keys stay queued while the bars repaint.
        const bool moved = fileBar_->value() != file || allBar_->value() != all || fileBar_->isVisible() != visible;
        for (QWidget* w : std::initializer_list<QWidget*>{label3_, label4_, fileBar_, allBar_}) w->setVisible(visible);
        fileBar_->setValue(file);
        allBar_->setValue(all);
        // The bars move while a file is being sent: painted as they go.
        if (moved) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
    maintenance::HtmlPageStyle style;
    style.company = settings_.company;
    style.font = settings_.font;
    style.color = settings_.color;
    style.tableBorder = settings_.tableBorder;
    maintenance::HtmlReportRun run(db_, settings_, style, progress);
    maintenance::ReportRequest request;
    // The dates are filled in even when all faxes are chosen; allFaxes tells the run which case it
    // has.
    request.allFaxes = rbAll_->isChecked();
    request.begin = toDateTime(begDate_->date());
    request.end = toDateTime(endDate_->date());
    request.notify = cbNotify_->isChecked();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    run.Run(request, contactData_.items());
    QApplication::restoreOverrideCursor();
}

void HtmlReportDialog::addContact() {
    const std::string address = ebNewMail_->text().toStdString();
    // The button is disabled for such text, but this method is public and can be called without
    // it, so the check is made again.
    if (!maintenance::ReportContacts::CanAdd(address)) return;
    // Add() returns a warning when it turns the address down. The text then stays in the box to be
    // corrected, and the visible list gains a row only after the contact data took the address,
    // which keeps the two in step.
    if (auto warning = contactData_.Add(address)) {
        prompter().warning(*warning);
        return;
    }
    contacts_->addItem(QString::fromStdString(address));
    ebNewMail_->clear();
    ebNewMail_->setFocus();
    btnAddMail_->setEnabled(false);
}

void HtmlReportDialog::deleteSelectedContact() {
    const int row = contacts_->currentRow();
    // A list can keep a current row after its selection is cleared, so the row must be selected as
    // well before it is deleted.
    if (row < 0 || !contacts_->currentItem() || !contacts_->currentItem()->isSelected()) return;
    contactData_.Remove(size_t(row));
    // takeItem() removes the row and gives up ownership of the item, so it is deleted here. The
    // contact data loses its entry first, while the row number still fits both.
    delete contacts_->takeItem(row);
}

// Closing the window reaches this twice, since QDialog::closeEvent() rejects a visible dialog and
// that leads to done(); Escape comes through done() alone. The flag is set before the work, so
// contacts are saved and the folder emptied at most once, even if a step fails.
void HtmlReportDialog::finish() {
    if (finished_) return;
    finished_ = true;
    // Caught here and not left to the outer guard, so that a failed save is shown and the work
    // folder is still emptied.
    try {
        IniFile ini = SettingsIni();
        contactData_.Save(ini);
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
    // This run only empties the folder, so it gets a default style and no progress callbacks.
    maintenance::HtmlReportRun(db_, settings_, {}, {}).EmptyWorkFolder();
}

void HtmlReportDialog::closeEvent(QCloseEvent* e) {
    // Guarded() swallows a failure of finish(), so the base class is still called and the dialog
    // still closes.
    Guarded("FormClose", [this] { finish(); });
    QDialog::closeEvent(e);
}

void HtmlReportDialog::done(int r) {
    Guarded("FormClose", [this] { finish(); });
    QDialog::done(r);
}

}  // namespace kv::ui
