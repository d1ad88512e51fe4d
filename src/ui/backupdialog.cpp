// The backup and restore dialog.
#include "ui/backupdialog.h"
#include "ui/guard.h"
#include "ui/ellipslabel.h"

#include "maintenance/threadpurge.h"
#include "platform/datetime.h"
#include "platform/inifile.h"
#include "platform/prompter.h"
#include "storage/datamod.h"
#include "storage/settings.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <system_error>

namespace fs = std::filesystem;

namespace kv::ui {

namespace {
// Strings from the maintenance and storage code are read as UTF-8, which is how fromStdString
// decodes them.
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

// Builds the three pages first, then fills them from what is stored on disk. The order matters:
// showHistory, buildSetList and showSet write into widgets that the build functions create, and
// buildSetList works from historyRows_, so the history must be loaded before it.
BackupRestoreDialog::BackupRestoreDialog(db::Tdm& dm, QWidget* parent)
    : QDialog(parent), dm_(dm), dataFolder_(dm.database().folder()) {
    setWindowTitle("Backup or Restore Data Files");
    // Row numbers in this list double as page indexes in pages_, so the captions and the addWidget
    // calls below must stay in the same order.
    nav_ = new QListWidget;
    nav_->addItems({"Backup Data", "Restore From Backup Set", "Restore From Zip File"});
    // The width is measured from the captions, so the items have to be added first. A widest
    // caption of 150 pixels and a frame of 1 give 150 + 2 + 8 = 160.
    nav_->setFixedWidth(nav_->sizeHintForColumn(0) + 2 * nav_->frameWidth() + 8);
    pages_ = new QStackedWidget;
    pages_->addWidget(buildBackupPage());
    pages_->addWidget(buildFilePage(setFiles_, false));
    pages_->addWidget(buildFilePage(zipFiles_, true));
    connect(nav_, &QListWidget::currentRowChanged, this, guard("navCurrentRowChanged", [this](int row) {
        if (row >= 0 && row != pages_->currentIndex()) pages_->setCurrentIndex(row);
    }));
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(nav_);
    layout->addWidget(pages_, 1);
    setMinimumSize(780, 540);

    // What earlier backups left: the history, the last backup, the sets.
    historyRows_ = maintenance::LoadHistory(maintenance::HistoryFile(dataFolder_));
    maintenance::RefreshHistorySizes(historyRows_);
    showHistory();
    // Each widget's present text serves as the default, so with no stored entry the label keeps
    // reading "No Backups Performed" and the location stays blank.
    IniFile ini = SettingsIni();
    lastBackup_->setText(q(ini.readString("backup", "lastbackup", lastBackup_->text().toStdString())));
    lastLocation_->setText(q(ini.readString("backup", "lastlocation", lastLocation_->text().toStdString())));
    buildSetList();
    // The first set's files are listed at once. With no sets the page keeps its empty list, and
    // its restore button stays disabled as buildFilePage left it.
    if (!setRows_.empty()) showSet(0);
    nav_->setCurrentRow(0);
}

// Creates the widgets without parents; the layout hands them to the page, and the page goes to
// pages_, so nothing here is deleted by hand. The members set here are used by showHistory,
// startBackup and showStep.
QWidget* BackupRestoreDialog::buildBackupPage() {
    auto* page = new QWidget;
    lastBackup_ = new QLabel("No Backups Performed");
    lastLocation_ = new QLineEdit;
    lastLocation_->setReadOnly(true);
    location_ = new QLineEdit;
    location_->setReadOnly(true);
    auto* choose = new QPushButton("Choose...");
    level_ = new QSpinBox;
    level_->setRange(1, 9);
    // A stored level outside 1 to 9 becomes 4. Without the test the spin box would clamp it to the
    // nearer end, so 0 would turn into 1 and 12 into 9.
    level_->setValue(Settings().ManualBackupPackLevel >= 1 && Settings().ManualBackupPackLevel <= 9
                         ? Settings().ManualBackupPackLevel
                         : 4);
    start_ = new QPushButton("Start Backup");
    start_->setEnabled(false);
    historyTree_ = new QTreeWidget;
    historyTree_->setRootIsDecorated(false);
    historyTree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    historyTree_->setHeaderLabels({"Date / Time", "Backup Location", "# Files", "Total Size", "Compressed Size", "Ratio"});
    backupProgress_ = new QProgressBar;
    backupProgress_->setRange(0, 100);
    backupProgress_->hide();
    backupStatus_ = new QStatusBar;
    backupStatus_->setSizeGripEnabled(false);
    // When no folder comes back from the prompt, the location chosen before stays as it is.
    connect(choose, &QPushButton::clicked, this, guard("chooseClicked", [this] {
        if (auto folder = prompter().chooseFolder("Select Folder")) chooseLocation(*folder);
    }));
    // The field is read-only, so its text changes only from code. Tying the button to the text
    // means chooseLocation need not touch the button: setting a folder enables it, clearing the
    // field disables it.
    connect(location_, &QLineEdit::textChanged, this,
            guard("locationTextChanged", [this] { start_->setEnabled(!location_->text().isEmpty()); }));
    connect(start_, &QPushButton::clicked, this, guard("startBackup", this, &BackupRestoreDialog::startBackup));
    auto* where = new QHBoxLayout;
    where->addWidget(location_, 1);
    where->addWidget(choose);
    auto* levelRow = new QHBoxLayout;
    levelRow->addWidget(new QLabel("Compression level"));
    levelRow->addWidget(level_);
    levelRow->addWidget(new QLabel("(1 = lowest, 9 = highest)"));
    levelRow->addStretch();
    levelRow->addWidget(start_);
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel("Last Backup"));
    layout->addWidget(lastBackup_);
    layout->addWidget(lastLocation_);
    layout->addWidget(new QLabel("Backup Location"));
    layout->addLayout(where);
    layout->addLayout(levelRow);
    layout->addWidget(historyTree_, 1);
    layout->addWidget(backupProgress_);
    layout->addWidget(backupStatus_);
    return page;
}

// Builds either restore page around the given FileList. Only the upper part differs, a zip picker
// or the tree of backup sets; the file tree, buttons and progress widgets are stored in the list,
// so fillFiles, recount and restore work on both pages alike.
QWidget* BackupRestoreDialog::buildFilePage(FileList& list, bool zipPage) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    if (zipPage) {
        auto* browse = new QPushButton("Browse...");
        zipPath_ = new TEllipsLabel;
        connect(browse, &QPushButton::clicked, this, guard("browseClicked", [this] {
            const QString file = QFileDialog::getOpenFileName(this, "Open", QString(), "Zip Files (*.zip)");
            if (file.isEmpty()) {
                zipFiles_.restore->setEnabled(false);
                return;
            }
            chooseZip(file.toStdString());
        }));
        auto* top = new QHBoxLayout;
        top->addWidget(browse);
        top->addWidget(zipPath_, 1);
        layout->addLayout(top);
    } else {
        setsTree_ = new QTreeWidget;
        setsTree_->setRootIsDecorated(false);
        setsTree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
        setsTree_->setHeaderLabels({"Backup Set", "Created"});
        chosenSet_ = new QLineEdit;
        chosenSet_->setReadOnly(true);
        // The current item also changes while buildSetList clears and refills the tree, and it is
        // null once the tree is empty. Both tests are needed so that only a real choice loads a
        // set.
        connect(setsTree_, &QTreeWidget::currentItemChanged, this,
                guard("setsTreeCurrentItemChanged", [this](QTreeWidgetItem* item) {
            if (item && !filling_) showSet(setsTree_->indexOfTopLevelItem(item));
        }));
        layout->addWidget(setsTree_);
        layout->addWidget(chosenSet_);
        layout->addWidget(new QLabel("Note: some file selections will be enforced if synchronization is required"));
    }
    list.tree = new QTreeWidget;
    list.tree->setRootIsDecorated(false);
    list.tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list.tree->setHeaderLabels({"Restore ?", "File Name", "Size", "Compressed Size", "Type"});
    list.count = new QLabel("0 File(s) selected");
    list.checkAll = new QPushButton("Check All");
    list.uncheckAll = new QPushButton("Uncheck All");
    list.restore = new QPushButton(zipPage ? "Restore From Zip" : "Restore Now");
    list.restore->setEnabled(false);
    list.footer = new QLabel;
    list.progress = new QProgressBar;
    list.progress->setRange(0, 100);
    list.progress->hide();
    list.status = new QLabel;
    // The handlers run long after this function has returned, so they keep a pointer to the
    // dialog's own FileList. A copy would miss the rows loaded later.
    FileList* l = &list;
    connect(list.tree, &QTreeWidget::itemChanged, this,
            guard("treeItemChanged", [this, l](QTreeWidgetItem* item, int column) {
        // Code that sets check boxes raises this signal as well. The filling_ test stops recount
        // from calling setChecked, which would call recount again. Only column 0 carries a check
        // box.
        if (filling_ || column != 0) return;
        setChecked(*l, l->tree->indexOfTopLevelItem(item), item->checkState(0) == Qt::Checked);
    }));
    connect(list.checkAll, &QPushButton::clicked, this, guard("checkAllClicked", [this, l] { checkAll(*l, true); }));
    connect(list.uncheckAll, &QPushButton::clicked, this,
            guard("uncheckAllClicked", [this, l] { checkAll(*l, false); }));
    connect(list.restore, &QPushButton::clicked, this, guard("restoreClicked", [this, l] { restore(*l); }));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(list.count);
    buttons->addWidget(list.checkAll);
    buttons->addWidget(list.uncheckAll);
    buttons->addStretch();
    buttons->addWidget(list.restore);
    layout->addWidget(list.tree, 1);
    layout->addLayout(buttons);
    layout->addWidget(list.progress);
    layout->addWidget(list.footer);
    layout->addWidget(list.status);
    return page;
}

void BackupRestoreDialog::showHistory() {
    historyTree_->clear();
    for (const auto& r : historyRows_)
        historyTree_->addTopLevelItem(new QTreeWidgetItem(
            {q(r.when), q(r.location), q(r.files), q(r.totalSize), q(r.compressedSize), q(r.ratio)}));
}

// Rows go into the tree in the order of setRows_, because showSet uses the tree index to look up
// the set. filling_ keeps the refill from loading a set for each change of the current item.
void BackupRestoreDialog::buildSetList() {
    filling_ = true;
    setRows_ = maintenance::BuildSetList(historyRows_);
    setsTree_->clear();
    for (const auto& s : setRows_) setsTree_->addTopLevelItem(new QTreeWidgetItem({q(s.archive), q(s.created)}));
    filling_ = false;
}

// The folder is shown before it is tested, which enables the start button for a moment. For the
// data folder itself the field is cleared after the warning, and its textChanged handler disables
// the button again.
void BackupRestoreDialog::chooseLocation(const std::string& folder) {
    location_->setText(q(folder));
    if (maintenance::IsDataFolder(folder, dataFolder_)) {
        prompter().warning("Backup to the application data folder is not allowed, please choose another folder.");
        location_->clear();
    }
}

// Runs the backup on the calling thread, with showStep as its progress callback. Declining to
// replace an existing set leaves before anything on disk or in the window has changed.
void BackupRestoreDialog::startBackup() {
    const fs::path target = location_->text().toStdString();
    const fs::path archive = target / maintenance::kBackupSetName;
    std::error_code ec;
    if (fs::exists(archive, ec)) {
        if (!prompter().askYesNo("Do you want to replace the existing backup set in that location ?")) return;
        fs::remove(archive, ec);
    }
    // Override cursors stack, so this call needs its matching restore below. An std::exception
    // from the backup is turned into result.failure, which lets the button, bar and cursor be
    // reset on failure too.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    start_->setEnabled(false);
    backupProgress_->show();
    // Taken once before the work begins, so the time handed to the backup and the one shown as the
    // last backup are the same text, however long the run takes.
    const std::string when = formatDateShortTime(nowDateTime());
    maintenance::ManualBackupResult result;
    try {
        result = maintenance::ManualBackup(dm_, target, level_->value(), when, historyRows_,
                                           [this](const maintenance::BackupStep& step) { showStep(step); });
    } catch (const std::exception& e) {
        result.failure = e.what();
    }
    start_->setEnabled(true);
    backupProgress_->hide();
    QApplication::restoreOverrideCursor();
    if (result.complete) {
        showHistory();
        prompter().info("Backup Complete");
        lastLocation_->setText(q(target.string()));
        lastBackup_->setText(q(when));
    } else {
        prompter().warning(result.failure);
    }
    backupStatus_->clearMessage();
    // The sets are derived from historyRows_, which the backup was given, so the list is rebuilt
    // whatever the outcome.
    buildSetList();
}

// Turns the backup's steps into status text and bar positions. The bar is reset to 0 at the start
// of copying, packing and deleting, so it runs up once per phase and does not show the progress of
// the whole backup.
void BackupRestoreDialog::showStep(const maintenance::BackupStep& step) {
    using Step = maintenance::BackupStep;
    switch (step.kind) {
        case Step::CopyPhase: backupProgress_->setValue(0); break;
        case Step::Copying: backupStatus_->showMessage(q("Copying " + step.file + "...")); break;
        case Step::Copied:
            backupStatus_->showMessage(q(step.file + " Copied"));
            backupProgress_->setValue(step.percent);
            break;
        case Step::CopyDone: backupStatus_->showMessage("Copy complete"); break;
        case Step::Packing:
            backupProgress_->setValue(0);
            backupStatus_->showMessage("Compressing Files...");
            break;
        case Step::Packed: backupProgress_->setValue(step.percent); break;
        case Step::Deleting:
            backupStatus_->showMessage("Deleting temporary files...");
            backupProgress_->setValue(0);
            break;
        case Step::Deleted: backupProgress_->setValue(step.percent); break;
    }
    // Each step is painted as it happens; the administrator's clicks wait for the end.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Loads the files of one set into setFiles_. An index outside setRows_ is ignored, including the
// -1 that an item not in the tree gives.
void BackupRestoreDialog::showSet(int index) {
    if (index < 0 || index >= int(setRows_.size())) return;
    const auto& s = setRows_[size_t(index)];
    chosenSet_->setText(q(s.archive + "  Created " + s.created));
    setFiles_.archive = s.archive;
    try {
        setFiles_.rows = maintenance::ListSetFiles(s.archive);
    } catch (const std::exception& e) {
        // The rows of the set shown before must go, or they would be listed, and could be
        // restored, under the new archive's name.
        setFiles_.rows.clear();
        prompter().error(e.what());
    }
    fillFiles(setFiles_);
    setFiles_.footer->setText(q(maintenance::FormatCount(int64_t(setFiles_.rows.size())) + " Files in Backup Set"));
}

void BackupRestoreDialog::chooseZip(const std::string& file) {
    zipPath_->setText(q(file));
    zipFiles_.archive = file;
    try {
        zipFiles_.rows = maintenance::ListZipFiles(file);
    } catch (const std::exception& e) {
        zipFiles_.rows.clear();
        prompter().error(e.what());
    }
    fillFiles(zipFiles_);
    zipFiles_.footer->setText(q(maintenance::FormatCount(int64_t(zipFiles_.rows.size())) + " Files in Zip File"));
    zipFiles_.restore->setEnabled(true);
    zipFiles_.checkAll->setEnabled(!zipFiles_.rows.empty());
}

// Rebuilds the tree with one item per row in the same order; setChecked and recount rely on item i
// standing for list.rows[i]. Sorting the tree would break that link.
void BackupRestoreDialog::fillFiles(FileList& list) {
    filling_ = true;
    list.tree->clear();
    for (const auto& r : list.rows) {
        auto* item = new QTreeWidgetItem({QString(), q(r.name), q(maintenance::FormatCount(int64_t(r.size))),
                                          q(maintenance::FormatCount(int64_t(r.compressedSize))), q(r.type)});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, r.selected ? Qt::Checked : Qt::Unchecked);
        list.tree->addTopLevelItem(item);
    }
    filling_ = false;
    // Called after filling_ is cleared, since recount sets and clears the same plain flag itself;
    // it does not nest.
    recount(list);
}

// Brings the check boxes, the count text and the buttons in line with list.rows, which holds the
// real selection. With 3 rows selected, Uncheck All and the restore button are enabled; with none,
// both are disabled. Restoring also needs an archive name.
void BackupRestoreDialog::recount(FileList& list) {
    filling_ = true;
    for (int i = 0; i < list.tree->topLevelItemCount() && i < int(list.rows.size()); ++i)
        list.tree->topLevelItem(i)->setCheckState(0, list.rows[size_t(i)].selected ? Qt::Checked : Qt::Unchecked);
    filling_ = false;
    const int n = maintenance::SelectedCount(list.rows);
    list.count->setText(q(maintenance::SelectionCountText(list.rows)));
    list.uncheckAll->setEnabled(n > 0);
    list.restore->setEnabled(n > 0 && !list.archive.empty());
}

// The flag is stored before the group rule runs, since the rule works from the rows. It receives
// the whole list and may select more than the clicked row, so recount redraws all boxes.
void BackupRestoreDialog::setChecked(FileList& list, int row, bool checked) {
    if (row < 0 || row >= int(list.rows.size())) return;
    list.rows[size_t(row)].selected = checked;
    maintenance::ApplyGroupRule(list.rows, size_t(row));
    recount(list);
}

// Gives each row the same flag directly, without the group rule, and redraws once at the end.
void BackupRestoreDialog::checkAll(FileList& list, bool checked) {
    for (auto& r : list.rows) r.selected = checked;
    recount(list);
}

// Asks first, then restores from the list's archive into the data folder. Returns the number of
// files restored, which is 0 when the question is declined or the restore throws.
int BackupRestoreDialog::restore(FileList& list) {
    const std::string question = " Selected Files will be restored to " + dataFolder_.string() +
                                 ".  This will overwrite all existing files in that path. \r\rDo you want to continue ?";
    if (!prompter().askYesNo(question)) return 0;
    list.progress->show();
    // The callbacks hold the list by reference, which holds good because it is a member of the
    // dialog and outlasts this call.
    maintenance::RestoreEvents ev;
    ev.status = [&list](const std::string& s) { list.status->setText(q(s)); };
    ev.progress = [&list](int p) { list.progress->setValue(p); };
    ev.warning = [](const std::string& s) { prompter().warning(s); };
    int restored = 0;
    try {
        // The full row list is passed, not just the ticked rows; the selected flags in it carry
        // the choice.
        restored = maintenance::RestoreFiles(list.archive, list.rows, dataFolder_, &dm_, ev).restored;
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
    list.progress->hide();
    list.status->clear();
    prompter().info(std::to_string(restored) + " Files were restored");
    return restored;
}

// Qt sends accept, reject and closing the window through done, so the level is kept however the
// dialog ends, even if no backup was run.
void BackupRestoreDialog::done(int r) {
    // The compression level chosen lasts.
    Settings().ManualBackupPackLevel = level_->value();
    Guarded("FormClose", [] { SaveSettings(); });
    QDialog::done(r);
}

}  // namespace kv::ui
