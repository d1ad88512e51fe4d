// The merge and client import windows.
#include "ui/mergeimport.h"
#include "ui/guard.h"
#include "ui/ellipslabel.h"

#include "platform/prompter.h"

#include <QApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

namespace kv::ui {

namespace {
// Builds two dialogs over the maintenance logic: one merges fax records from another data folder
// or zip into the current data, the other imports a client's data files. In the merge dialog the
// logic object owns the rows and the tree is only a picture of them, matched by position. Ticks
// therefore have to be read back into the rows before the logic uses them, and the tree is redrawn
// after the logic changes them. The import dialog keeps no rows: it checks a folder, runs the
// import on the calling thread and shows the counts handed to its callback.
QString q(const std::string& s) { return QString::fromStdString(s); }
// Wraps the prompter in a callback, so the merge logic can ask its questions without knowing about
// any window. The prompter is fetched at each question, not when the callback is made.
maintenance::Ask yesNo() {
    return [](const std::string& question) { return prompter().askYesNo(question); };
}
}  // namespace

MergeDataDialog::MergeDataDialog(const std::filesystem::path& dataFolder, QWidget* parent)
    : QDialog(parent), merge_logic_(dataFolder) {
    setWindowTitle("Merge Data Files");
    auto* intro = new QLabel(
        "This procedure will merge data from another fax server data file into your current data file.  You may "
        "find this useful where you have changed computers and need to merge the data with your new computer's data.");
    intro->setWordWrap(true);
    sent_ = new QRadioButton("&Sent Faxes");
    received_ = new QRadioButton("&Received Faxes");
    sent_->setChecked(true);
    auto* browse = new QPushButton("Browse...");
    auto* zip = new QPushButton("Merge From Zip File...");
    source_ = new TEllipsLabel;
    count_ = new QLabel("Record Count: 0");
    selected_ = new QLabel("0 Records selected");
    auto* checkAll = new QPushButton("Check All");
    auto* uncheckAll = new QPushButton("Uncheck All");
    auto* uncheckFailures = new QPushButton("Uncheck Failures");
    list_ = new QTreeWidget;
    list_->setRootIsDecorated(false);
    // Other methods address these columns by number: 0 holds the tick, 1 gets its caption replaced
    // by showRows, and 7 is rewritten by merge while it runs. Moving a column means changing those
    // numbers and the band list below.
    list_->setHeaderLabels({"Merge ?", "Sent To", "Fax Number", "Date", "Time", "Result", "Key", "Merge Status"});
    list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The columns already stand in band order, so none is moved to sit under its band.
    QWidget* listPage = BandedList(list_, bands_, {"Select", "Fax Record Data", "Status"}, {0, 1, 1, 1, 1, 1, 1, 2});
    progressLabel_ = new QLabel;
    progressBar_ = new QProgressBar;
    progressBar_->setRange(0, 100);
    showProgress(false);
    merge_ = new QPushButton("Merge Now");
    // Stays off until showRows finds that the logic has a source folder.
    merge_->setEnabled(false);
    auto* close = new QPushButton("Close");

    auto* form = new QFormLayout;
    form->addRow("Current data folder:", new QLabel(q(dataFolder.string())));
    form->addRow("Source:", source_);
    auto* kindRow = new QHBoxLayout;
    kindRow->addWidget(sent_);
    kindRow->addWidget(received_);
    kindRow->addStretch();
    kindRow->addWidget(browse);
    kindRow->addWidget(zip);
    auto* checks = new QHBoxLayout;
    checks->addWidget(checkAll);
    checks->addWidget(uncheckAll);
    checks->addWidget(uncheckFailures);
    checks->addStretch();
    checks->addWidget(count_);
    checks->addWidget(selected_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(progressLabel_);
    buttons->addWidget(progressBar_, 1);
    buttons->addStretch();
    buttons->addWidget(merge_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addLayout(kindRow);
    layout->addLayout(checks);
    layout->addWidget(listPage, 1);
    layout->addLayout(buttons);
    setMinimumSize(760, 480);

    connect(browse, &QPushButton::clicked, this, guard("browseClicked", [this] {
        const auto folder = prompter().chooseFolder("Browse to folder");
        // A cancelled browse is not dropped here: it goes on as an empty string, and the logic
        // decides what that means and whether to warn.
        chooseFolder(folder ? *folder : std::string());
    }));
    connect(zip, &QPushButton::clicked, this, guard("zipClicked", [this] {
        const QString f = QFileDialog::getOpenFileName(this, "Merge From Zip File", {}, "Zip Files (*.zip)");
        // Cancelling the file dialog gives an empty name, which leaves the present source and rows
        // alone.
        if (!f.isEmpty()) chooseZip(f.toStdString());
    }));
    // Watching one button is enough. The two exclude each other, so choosing either one flips
    // received_ and this runs once, with the flag telling which kind is now wanted.
    connect(received_, &QRadioButton::toggled, this, guard("receivedToggled", [this](bool on) { setReceived(on); }));
    connect(checkAll, &QPushButton::clicked, this, guard("checkAllClicked", [this] {
        merge_logic_.CheckAll(true);
        showRows();
    }));
    connect(uncheckAll, &QPushButton::clicked, this, guard("uncheckAllClicked", [this] {
        merge_logic_.CheckAll(false);
        showRows();
    }));
    connect(uncheckFailures, &QPushButton::clicked, this, guard("uncheckFailuresClicked", [this] {
        // The rows must hold the user's latest ticks first, because showRows redraws from the rows
        // and would wipe out a tick they had not received.
        takeChecks();
        merge_logic_.UncheckFailures();
        showRows();
    }));
    // Fires for a change to any cell, so code that fills or edits the list has to block the list's
    // signals. Each click rereads all ticks rather than finding the one that changed.
    connect(list_, &QTreeWidget::itemChanged, this, guard("listItemChanged", [this] {
        takeChecks();
        showSelected();
    }));
    connect(merge_, &QPushButton::clicked, this, guard("merge", this, &MergeDataDialog::merge));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

void MergeDataDialog::chooseFolder(const std::string& folder) {
    // An empty string means there is nothing to warn about. The rows are redrawn in either case,
    // so the window follows whatever source the logic now holds.
    const std::string warning = merge_logic_.ChooseFolder(folder);
    if (!warning.empty()) prompter().warning(warning);
    showRows();
}

// Shows or hides the label and bar together. The bar goes to 0 both ways, so a new run does not
// open with the percentage of the last one.
void MergeDataDialog::showProgress(bool on) {
    progressLabel_->setVisible(on);
    progressBar_->setVisible(on);
    // Back at rest, not a step of any progress.
    const QSignalBlocker quiet(progressBar_);
    progressBar_->setValue(0);
}

void MergeDataDialog::chooseZip(const std::string& zip) {
    progressLabel_->setText("Extracting...");
    showProgress(true);
    std::string warning;
    try {
        // Runs on this thread, so the bar moves only because the callback handles paint events
        // itself. The callback's first argument is not used; the label keeps saying
        // "Extracting...".
        warning = merge_logic_.ChooseZip(zip, [this](const std::string&, int percent) {
            progressBar_->setValue(percent);
            // Painted, but no click reaches the dialog while the zip is unpacked.
            QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        });
    } catch (...) {
        // The progress row must not stay on show after a failed extraction; the exception itself
        // still goes on to the caller.
        showProgress(false);
        throw;
    }
    showProgress(false);
    if (!warning.empty()) prompter().warning(warning);
    showRows();
}

void MergeDataDialog::setReceived(bool received) {
    // Without the blockers, setting received_ from code would fire its toggled signal and enter
    // this method a second time.
    const QSignalBlocker b1(sent_), b2(received_);
    // Both buttons are set because Qt refuses to uncheck the checked button of an exclusive pair.
    // When going back to sent faxes this call is ignored, and it is checking sent_ that clears
    // received_.
    received_->setChecked(received);
    sent_->setChecked(!received);
    const std::string warning =
        merge_logic_.SetKind(received ? maintenance::MergeKind::Received : maintenance::MergeKind::Sent);
    if (!warning.empty()) prompter().warning(warning);
    showRows();
}

void MergeDataDialog::showRows() {
    // Setting a tick emits itemChanged, so without this takeChecks would run for each row added,
    // over a half-filled list. The view itself still updates, as only the tree widget's own
    // signals are held back.
    const QSignalBlocker block(list_);
    list_->headerItem()->setText(1, q(merge_logic_.SecondColumnCaption()));
    list_->clear();
    // Items are added in row order, so item i stands for rows()[i]. takeChecks and merge rely on
    // that; sorting the list would tie ticks and statuses to the wrong records.
    for (const auto& r : merge_logic_.rows()) {
        auto* item = new QTreeWidgetItem(list_, {"", q(r.sentTo), q(r.faxNumber), q(r.date), q(r.time), q(r.result),
                                                 QString::number(r.key), q(r.status)});
        item->setCheckState(0, r.merge ? Qt::Checked : Qt::Unchecked);
    }
    source_->setText(q(merge_logic_.sourceFolder().string()));
    count_->setText(q(merge_logic_.RecordCountText()));
    // Depends on the source alone, not on how many rows are ticked or whether there are any.
    merge_->setEnabled(!merge_logic_.sourceFolder().empty());
    showSelected();
}

void MergeDataDialog::takeChecks() {
    // Taken by reference, so the ticks land in the logic's own rows. The loop stops at the shorter
    // of the two: with 5 items and 3 rows, only the first 3 are read.
    auto& rows = merge_logic_.rows();
    for (int i = 0; i < list_->topLevelItemCount() && i < static_cast<int>(rows.size()); ++i)
        rows[size_t(i)].merge = list_->topLevelItem(i)->checkState(0) == Qt::Checked;
}

// The text is worked out from the logic's rows, not from the tree, so takeChecks has to come first
// when a tick has just changed.
void MergeDataDialog::showSelected() { selected_->setText(q(merge_logic_.SelectedText())); }

// Runs the whole merge before returning. The callback keeps the window painted and the row
// statuses current, and the messages wait until the progress row and cursor are back to normal.
void MergeDataDialog::merge() {
    takeChecks();
    // Override cursors stack, so this call needs its one matching restore below.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    progressLabel_->clear();
    showProgress(true);
    maintenance::MergeOutcome out;
    try {
        out = merge_logic_.Merge(yesNo(), [this](const maintenance::MergeProgress& p) {
            progressLabel_->setText(q(p.label));
            progressBar_->setValue(p.percent);
            // The row's status as it stands, so that the commit question is answered seeing
            // which rows merged and which failed.
            if (auto* item = list_->topLevelItem(static_cast<int>(p.row))) {
                // Changing the text emits itemChanged, which would write ticks into the rows while
                // Merge is still working through them.
                const QSignalBlocker block(list_);
                item->setText(7, q(merge_logic_.rows()[p.row].status));
            }
            // Painted, but a second "Merge Now" or a Close cannot start mid-merge.
            QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        });
    } catch (const std::exception& e) {
        // A failure becomes the warning text instead of leaving the method, so the cleanup below
        // still runs and the user sees it like any other warning.
        out.warning = e.what();
    }
    showProgress(false);
    QApplication::restoreOverrideCursor();
    if (!out.warning.empty()) prompter().warning(out.warning);
    if (!out.information.empty()) prompter().info(out.information);
    // Without a commit the button stays on, so the same merge can be tried again.
    if (out.committed) merge_->setEnabled(false);
    // The statuses stay on show; the ticks too.
    const bool enabled = merge_->isEnabled();
    showRows();
    // showRows turns the button on whenever a source is set, which would undo the switch-off after
    // a commit, so the state from before the redraw is put back.
    merge_->setEnabled(enabled);
}

ImportClientDialog::ImportClientDialog(const std::filesystem::path& dataFolder, QWidget* parent)
    : QDialog(parent), dataFolder_(dataFolder) {
    setWindowTitle("Import Korvel Fax Client Data");
    auto* intro = new QLabel(
        "This procedure will import fax data from a Korvel Fax 2000 client's data files.  Use the Browse button to "
        "find the path to the client data files.");
    intro->setWordWrap(true);
    auto* warning = new QLabel(
        "This process may take a few minutes, please be patient.  Do not attempt to interrupt the import process.");
    warning->setWordWrap(true);
    path_ = new QLineEdit;
    // The path can then come only through chooseFolder, which checks it. The import reads folder_,
    // not this text.
    path_->setReadOnly(true);
    auto* browse = new QPushButton("Browse...");
    sent_ = new QRadioButton("&Sent Fax Data");
    received_ = new QRadioButton("&Received Fax Data");
    both_ = new QRadioButton("&Both");
    sent_->setChecked(true);
    importing_ = new QLabel;
    inFile_ = new QLabel;
    imported_ = new QLabel;
    skipped_ = new QLabel;
    percent_ = new QLabel;
    status_ = new QLabel;
    import_ = new QPushButton("Import Now");
    import_->setEnabled(false);
    close_ = new QPushButton("Close");

    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(path_, 1);
    pathRow->addWidget(browse);
    auto* kinds = new QHBoxLayout;
    kinds->addWidget(sent_);
    kinds->addWidget(received_);
    kinds->addWidget(both_);
    auto* counts = new QFormLayout;
    counts->addRow("Importing:", importing_);
    counts->addRow("Records in File:", inFile_);
    counts->addRow("Records Imported:", imported_);
    counts->addRow("Records Skipped:", skipped_);
    counts->addRow("Percent Done:", percent_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(import_);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(pathRow);
    layout->addLayout(kinds);
    layout->addWidget(warning);
    layout->addLayout(counts);
    layout->addLayout(buttons);
    layout->addWidget(status_);

    connect(browse, &QPushButton::clicked, this, guard("browseClicked", [this] {
        // Unlike in the merge dialog, a cancelled browse changes nothing here and an earlier
        // folder stays chosen.
        if (auto folder = prompter().chooseFolder("Browse to Folder")) chooseFolder(*folder);
    }));
    connect(import_, &QPushButton::clicked, this, guard("import", this, &ImportClientDialog::import));
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
}

// Keeps folder_, the shown path and the button in step. A rejected folder also clears one accepted
// earlier, so the button is never on without a folder that passed the check.
void ImportClientDialog::chooseFolder(const std::string& folder) {
    const std::string error = maintenance::CheckClientFolder(folder);
    if (!error.empty()) {
        prompter().error(error);
        folder_.clear();
        path_->clear();
        import_->setEnabled(false);
        return;
    }
    folder_ = folder;
    path_->setText(q(folder));
    import_->setEnabled(true);
}

void ImportClientDialog::import() {
    // The callback below lets user input through, so with these buttons on, a click could start a
    // second import inside this one or close the dialog in the middle.
    import_->setEnabled(false);
    close_->setEnabled(false);
    maintenance::ClientImport imp(dataFolder_, folder_);
    // Serves both kinds of data. Handling events at the end is what gets the new counts painted,
    // since the import occupies this thread.
    auto show = [this](const std::string& what, const maintenance::ImportCounts& c) {
        importing_->setText(q(what));
        inFile_->setText(q(maintenance::FormatRecordCount(c.inFile)));
        imported_->setText(QString::number(c.imported));
        skipped_->setText(QString::number(c.skipped));
        percent_->setText(q(c.percentDone()));
        QApplication::processEvents();
    };
    try {
        // "Both" satisfies this test and the next, so sent data goes first and received data
        // follows through the same import object.
        if (sent_->isChecked() || both_->isChecked()) imp.ImportSent(show);
        if (received_->isChecked() || both_->isChecked()) imp.ImportReceived(show);
    } catch (const std::exception& e) {
        // An exception from the sent data skips the received data as well. It ends here, so the
        // buttons are switched on again afterwards.
        prompter().error(e.what());
    }
    import_->setEnabled(true);
    close_->setEnabled(true);
    status_->setText("Import Complete");
}

}  // namespace kv::ui
