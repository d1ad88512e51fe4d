// The database-tool dialogs.
#include "ui/dbtools.h"
#include "ui/guard.h"
#include "ui/ellipslabel.h"

#include "maintenance/relocate.h"
#include "maintenance/repair.h"
#include "maintenance/viewers.h"
#include "platform/accessrights.h"
#include "platform/prompter.h"
#include "storage/datamod.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <fstream>

namespace kv::ui {

namespace {
// The dialogs below hold their data as std::string; this reads it as UTF-8, as fromStdString does.
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// ---- Repair ---------------------------------------------------------------------------

RepairDialog::RepairDialog(db::Tdm& dm, std::filesystem::path programFolder, QWidget* parent)
    : QDialog(parent), dm_(dm), programFolder_(std::move(programFolder)) {
    // The constructor only builds the widgets. The table list is filled when the dialog is first
    // shown, and no table is touched until the repair button is clicked.
    setWindowTitle("Repair / Optimize Data Files");
    auto* note = new QLabel(
        "Note:  The database tables can only be repaired and optimized if exclusive access is achieved.  To ensure "
        "that this process is successful, have network users terminate korvel fax until this process is completed.");
    note->setWordWrap(true);
    tree_ = new QTreeWidget;
    tree_->setHeaderLabels({"Table", "Status"});
    tree_->setRootIsDecorated(false);
    tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    current_ = new QProgressBar;
    current_->setRange(0, 100);
    all_ = new QProgressBar;
    all_->setRange(0, 100);
    status_ = new QLabel;
    // The doubled ampersand shows as a single "&"; one alone would be taken as the marker of a
    // shortcut key.
    repair_ = new QPushButton("Repair && Optimize Now");
    close_ = new QPushButton("Cancel");
    connect(repair_, &QPushButton::clicked, this, guard("repair", this, &RepairDialog::repair));
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(repair_);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(note);
    layout->addWidget(tree_);
    layout->addWidget(new QLabel("Progress - Current Table"));
    layout->addWidget(current_);
    layout->addWidget(new QLabel("Progress - All Tables"));
    layout->addWidget(all_);
    layout->addLayout(buttons);
    layout->addWidget(status_);
    setMinimumSize(460, 480);
}

void RepairDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // Qt also sends show events later, for instance when a minimised window is restored. Filling
    // the list once keeps the statuses that a repair has written into it.
    if (!firstActivation_) return;
    firstActivation_ = false;
    tree_->clear();
    // The status column starts empty, and the name in column 0 is the key by which rowOf() later
    // finds the row.
    for (db::Table* t : dm_.tables()) tree_->addTopLevelItem(new QTreeWidgetItem({q(t->name()), QString()}));
}

// Searches the rows in order for an exact match of the name and gives the first one, or nullptr
// when no row has it, so callers must test the result.
QTreeWidgetItem* RepairDialog::rowOf(const std::string& table) const {
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (tree_->topLevelItem(i)->text(0) == q(table)) return tree_->topLevelItem(i);
    return nullptr;
}

// Hands the repair a set of callbacks that write into this dialog, then waits for it to return.
// The button is disabled first so that a second click cannot start another run while this one is
// under way.
void RepairDialog::repair() {
    repair_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    maintenance::RepairEvents ev;
    ev.tableStatus = [this](const std::string& table, const std::string& status) {
        // A status for a table without a row is not shown in the list, but it still moves the
        // progress bar below.
        if (auto* row = rowOf(table)) {
            row->setText(1, q(status));
            tree_->setCurrentItem(row);
        }
        // The bar has just two positions. "Optimized" or "Repaired" puts it at 100, and any other
        // text puts it back to 0, so it shows whether the reported table is done and not how far
        // along it is.
        current_->setValue(status == "Optimized" || status == "Repaired" ? 100 : 0);
    };
    ev.statusBar = [this](const std::string& s) { status_->setText(q(s)); };
    ev.overall = [this](int p) { all_->setValue(p); };
    ev.warning = [](const std::string& s) { prompter().warning(s); };
    maintenance::RepairAndOptimize(dm_, programFolder_, ev);
    // Override cursors form a stack, so each one set needs one restore. Doing it before the
    // message box lets the user answer that with the normal pointer.
    QApplication::restoreOverrideCursor();
    repair_->setEnabled(true);
    prompter().info("Repair/Optimize Complete");
    // Only the label changes. The button is still connected to reject(), so closing after a repair
    // gives the same dialog result as cancelling before it.
    close_->setText("Close");
}

// ---- Database status --------------------------------------------------------------------

TableStatusDialog::TableStatusDialog(db::Tdm& dm, QWidget* parent) : QDialog(parent), dm_(dm) {
    setWindowTitle("Database Status");
    path_ = new TEllipsLabel;
    priv_ = new TEllipsLabel;
    tree_ = new QTreeWidget;
    // The eight headings must stay in the same order and number as the eight values that rebuild()
    // puts into each row.
    tree_->setHeaderLabels({"Table Name", "# Records", "File Size in Bytes", "Open ?", "Exclusive ?", "Read / Write ?",
                            "Security Descriptor", "# Fields"});
    tree_->setRootIsDecorated(false);
    tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    auto* close = new QPushButton("Close");
    openClosed_ = new QPushButton("Open Closed Tables");
    // Stays disabled until rebuild() has found a closed table.
    openClosed_->setEnabled(false);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(openClosed_, &QPushButton::clicked, this,
            guard("openClosedTables", this, &TableStatusDialog::openClosedTables));
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Data Path:"));
    top->addWidget(path_, 1);
    top->addWidget(new QLabel("Priv Dir:"));
    top->addWidget(priv_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(openClosed_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(tree_);
    layout->addLayout(buttons);
    setMinimumSize(900, 480);
}

void TableStatusDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!firstActivation_) return;
    firstActivation_ = false;
    Guarded("FormActivate", [this] { rebuild(); });
}

// Path labels, rows and the button's state all come from one BuildTableStatus result, so they
// describe the same moment. It runs on the first show and again after the closed tables have been
// opened.
void TableStatusDialog::rebuild() {
    const maintenance::TableStatus s = maintenance::BuildTableStatus(dm_);
    path_->setText(q(s.dataPath));
    priv_->setText(q(s.privateFolder));
    // Without this, a rebuild after opening tables would add a second set of rows below the first.
    tree_->clear();
    for (const auto& r : s.rows)
        tree_->addTopLevelItem(new QTreeWidgetItem(
            {q(r.name), q(r.records), q(r.fileSize), q(r.open), q(r.exclusive), q(r.readWrite), q(r.security), q(r.fields)}));
    openClosed_->setEnabled(s.someClosed);
}

void TableStatusDialog::openClosedTables() {
    try {
        dm_.ForceAllTablesOpen();
    } catch (const std::exception& e) {
        prompter().error(e.what());
        // Leaves the list as it was before the attempt; it is rebuilt only when the call
        // succeeded.
        return;
    }
    rebuild();
}

// ---- Maintenance log ----------------------------------------------------------------------

MaintenanceLogDialog::MaintenanceLogDialog(std::filesystem::path dataFolder, QWidget* parent)
    : QDialog(parent), dataFolder_(std::move(dataFolder)) {
    setWindowTitle("Maintenance Log");
    path_ = new TEllipsLabel;
    text_ = new QPlainTextEdit;
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Log File:"));
    top->addWidget(path_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(text_);
    setMinimumSize(640, 420);
}

// There is no first-show test here, so the log is read afresh each time the window is shown and
// picks up entries added since.
void MaintenanceLogDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    load();
}

void MaintenanceLogDialog::load() {
    // This path is for display only. ReadMaintenanceLog receives the folder and not this name, so
    // the two must be kept in step if the log file is ever renamed.
    path_->setText(q((dataFolder_ / "FileLog.log").string()));
    // Clearing before the read means that a failed read leaves an empty view and not the text of
    // an earlier one.
    text_->clear();
    try {
        text_->setPlainText(q(maintenance::ReadMaintenanceLog(dataFolder_).text));
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
}

// ---- Transmission log -----------------------------------------------------------------------

TransmissionLogDialog::TransmissionLogDialog(db::Tdm& dm, bool sent, int64_t index, QWidget* parent)
    : QDialog(parent), dm_(dm), sent_(sent), index_(index) {
    setWindowTitle("Transmission Log");
    text_ = new QPlainTextEdit;
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    save_ = new QPushButton("Save...");
    auto* close = new QPushButton("Close");
    connect(save_, &QPushButton::clicked, this, guard("chooseAndSave", this, &TransmissionLogDialog::chooseAndSave));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addLayout(buttons);
    setMinimumSize(640, 420);
}

void TransmissionLogDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!firstActivation_) return;
    firstActivation_ = false;
    // A log that cannot be read is reported and leaves the window open and empty.
    bool found = true;
    Guarded("FormActivate", [this, &found] { found = load(); });
    // Queued, so the dialog closes from the event loop once this show event has finished; a direct
    // call would hide it while it is still being shown.
    if (!found) QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

// The result says only whether the item has a log, which decides if the window stays. No log gives
// a warning and false, and showEvent then closes the dialog. A log that cannot be extracted gives
// a warning and true, so the window stays open with no text and its general title. Otherwise the
// text and the log's own caption are put in place.
bool TransmissionLogDialog::load() {
    const maintenance::TransmissionLog log = maintenance::LoadTransmissionLog(dm_.database(), sent_, index_);
    if (!log.found) {
        prompter().warning("No Transmission log found for that item");
        return false;
    }
    if (!log.extracted) {
        prompter().warning("The log could not be extracted");
        return true;
    }
    text_->setPlainText(q(log.text));
    setWindowTitle(q(log.caption));
    return true;
}

// Writes the text shown in the window, not the stored record, as UTF-8. Binary mode keeps the line
// ends as they are, and an existing file is replaced. If the file cannot be opened, the stream is
// already in a failed state, the write does nothing and the result is false.
bool TransmissionLogDialog::saveTo(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string text = text_->toPlainText().toStdString();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

void TransmissionLogDialog::chooseAndSave() {
    // The file dialog asks before it replaces an existing file.
    const QString file = QFileDialog::getSaveFileName(this, "Save", QString(), "Text Files (*.txt)");
    // An empty name means that the user cancelled, which is not reported as an error.
    if (file.isEmpty()) return;
    if (!saveTo(file.toStdString())) prompter().error("The log could not be saved to " + file.toStdString());
}

}  // namespace kv::ui

namespace kv::ui {

// ---- Relocation -------------------------------------------------------------------------------

RelocateDialog::RelocateDialog(db::Tdm& dm, QWidget* parent) : QDialog(parent), dm_(dm) {
    setWindowTitle("Relocate Data Files");
    auto* intro = new QLabel(
        "This procedure will relocate the fax server's data files to a new location of your choosing.  Note that "
        "once the relocation is complete, each client must reach the new folder through its network share (a Samba "
        "share of that folder) and have its fax server settings changed accordingly.  This process will attempt to "
        "create the Samba share on the new location; if that fails, add the share to the Samba configuration "
        "yourself.");
    intro->setWordWrap(true);
    // This label is also the dialog's record of the present location: choose() compares new
    // folders with its text, so it must hold the bare path without any decoration.
    current_ = new QLabel(QString::fromStdString(dm.database().folder().string()));
    desired_ = new QLineEdit;
    // Typing is ruled out, so within these methods the field changes only through choose(), after
    // the folder has been checked.
    desired_->setReadOnly(true);
    auto* browse = new QPushButton("Browse...");
    relocate_ = new QPushButton("Relocate Now");
    relocate_->setEnabled(false);
    auto* close = new QPushButton("Close");
    status_ = new QLabel;
    connect(browse, &QPushButton::clicked, this, guard("browse", this, &RelocateDialog::browse));
    // The lambda drops the bool that relocate() returns, which a clicked handler has no use for.
    connect(relocate_, &QPushButton::clicked, this, guard("relocateClicked", [this] { relocate(); }));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    // textChanged is also emitted when code sets the text, unlike textEdited. The button depends
    // on this, since the field is read-only.
    connect(desired_, &QLineEdit::textChanged, this, guard("desiredChanged", this, &RelocateDialog::desiredChanged));
    auto* where = new QHBoxLayout;
    where->addWidget(desired_, 1);
    where->addWidget(browse);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(relocate_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addWidget(new QLabel("Current Data File Location"));
    layout->addWidget(current_);
    auto* desiredLabel = new QLabel("&Desired Data File Location");
    desiredLabel->setBuddy(desired_);  // without a buddy the label shows its "&"
    layout->addWidget(desiredLabel);
    layout->addLayout(where);
    layout->addLayout(buttons);
    layout->addWidget(status_);
    setMinimumWidth(560);
}

// Enables the relocate button only for an existing directory. The error_code overload makes a path
// that cannot be examined count as "no directory" where the other form would throw. The test runs
// when the text changes, not again when the button is clicked.
void RelocateDialog::desiredChanged() {
    std::error_code ec;
    const std::string d = desired_->text().toStdString();
    relocate_->setEnabled(!d.empty() && std::filesystem::is_directory(d, ec));
}

void RelocateDialog::browse() {
    // When the folder prompt gives nothing back, the earlier choice stays in place.
    if (auto folder = prompter().chooseFolder("Browse to folder")) choose(*folder);
}

// Leaves the judgement to CheckRelocateChoice, which gets the new folder, the current one and the
// one already chosen, and acts on its answer. Only Take stores the folder; AlreadyThere and
// Unchanged leave the field as it is.
void RelocateDialog::choose(const std::string& folder) {
    switch (maintenance::CheckRelocateChoice(folder, current_->text().toStdString(), desired_->text().toStdString())) {
        case maintenance::RelocateChoice::AlreadyThere:
            prompter().error("The data files are already in " + folder);
            break;
        case maintenance::RelocateChoice::Unchanged:
            break;
        case maintenance::RelocateChoice::Root:
            // The root folder holds the system, never the shared data.
            prompter().warning("Data files cannot be kept in the root folder /, select another folder");
            // Clearing a filled field emits textChanged, so desiredChanged() disables the relocate
            // button. If "/srv/fax" was chosen before and the answer is now Root, that earlier
            // choice is gone too and a folder must be picked again.
            desired_->clear();
            break;
        case maintenance::RelocateChoice::Take:
            desired_->setText(q(folder));
            break;
    }
}

// Returns true only when the move was confirmed and RelocateData reported success; a refusal at
// the question returns false before anything has started.
bool RelocateDialog::relocate() {
    if (!prompter().askYesNo("This procedure will replace any existing files by the same name without warning, Do "
                             "you want to continue ?"))
        return false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    maintenance::RelocateEvents ev;
    ev.status = [this](const std::string& s) { status_->setText(q(s)); };
    ev.warning = [](const std::string& s) { prompter().warning(s); };
    ev.information = [](const std::string& s) { prompter().info(s); };
    const bool done = maintenance::RelocateData(dm_, desired_->text().toStdString(), shareManager(), ev);
    QApplication::restoreOverrideCursor();
    // The label moves on only after success, so later choices are compared with the new location.
    // After a failure it still names the old folder.
    if (done) current_->setText(desired_->text());
    return done;
}

}  // namespace kv::ui
