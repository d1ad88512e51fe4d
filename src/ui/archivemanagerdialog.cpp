// The archive manager window.
#include "ui/archivemanagerdialog.h"
#include "ui/guard.h"

#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/archivelist.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "ui/imgprintpreview.h"
#include "ui/mainwindow.h"
#include "ui/smallwindows.h"

#include <QCoreApplication>
#include <QProgressBar>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QMenu>
#include <QSplitter>
#include <QVBoxLayout>

#include <vector>

namespace kv::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Tree nodes keep their backslash-separated path under this role, and showNode reads it back. Grid
// rows keep their key under Qt::UserRole itself.
constexpr int kPathRole = Qt::UserRole + 1;

using maintenance::ArchivePage;

// The columns each grid shows, key first (hidden).
const char* const kSentColumns[] = {"FS_INDEX",    "FS_DATEARCHIVED", "FS_TIMEARCHIVED", "FS_DATESENT",
                                    "FS_TIMESENT", "FS_SENTTO",       "FS_FAXNUMBER",    "FS_SENTFROM",
                                    "FS_RESULT",   "FS_PAGESINFAX"};
// The order must match the headers given to makeGrid, since fillGrid adds the cells by position.
const char* const kRecvColumns[] = {"RF_INDEX",    "RF_DATEARCHIVED", "RF_TIMEARCHIVED", "RF_DATERECV",
                                    "RF_TIMERECV", "RF_RECVFROM",     "RF_PAGESINFAX",   "RF_RESULT"};

// Both grids: the archive date and time under the first band, the fax's own columns under
// the second. The hidden key goes with the first, so no column moves to sit under its band.
const std::vector<const char*> kGridBands = {"When Archived", "Fax Details"};
// Starts with every column in band 1, then moves the first three (key, archive date, archive time)
// to band 0. The 8 columns of the received grid give 0,0,0,1,1,1,1,1.
std::vector<int> gridColumnBands(int columns) {
    std::vector<int> bands(size_t(columns), 1);
    for (size_t c = 0; c < 3 && c < bands.size(); ++c) bands[c] = 0;
    return bands;
}

// The summary: name and location, then the received count and the sent count, each under
// its own band so both can carry the same caption.
const std::vector<const char*> kSummaryBands = {"Archive Information", "Incoming", "Outgoing"};
const std::vector<int> kSummaryColumnBands = {0, 0, 1, 2};

// Adds the nodes and, by recursion, their children. Each path is the parent's path, a backslash
// and the node's text: "Jones" under "Archives\Outgoing Faxes" gets "Archives\Outgoing
// Faxes\Jones". showNode later derives the folder to list from it.
void addFolderNodes(QTreeWidgetItem* parent, const std::vector<maintenance::FolderNode>& nodes,
                    const QString& path) {
    for (const auto& n : nodes) {
        auto* item = new QTreeWidgetItem(parent, {q(n.text)});
        const QString p = path + "\\" + q(n.text);
        item->setData(0, kPathRole, p);
        addFolderNodes(item, n.children, p);
    }
}

}  // namespace

CreateArchiveDialog::CreateArchiveDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Create New Archive");
    name_ = new QLineEdit;
    path_ = new QLineEdit;
    auto* browse = new QPushButton("Browse...");
    ok_ = new QPushButton("Ok");
    auto* cancel = new QPushButton("Cancel");
    ok_->setEnabled(false);
    auto* form = new QFormLayout;
    form->addRow("&Archive Name:", name_);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(path_, 1);
    pathRow->addWidget(browse);
    form->addRow("&Path:", pathRow);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    // Runs on each change of either field, so Ok is enabled only while both hold text. Further
    // checks are left to CreateArchive.
    auto enable = [this] { ok_->setEnabled(!name_->text().isEmpty() && !path_->text().isEmpty()); };
    connect(name_, &QLineEdit::textChanged, this, guard("nameTextChanged", enable));
    connect(path_, &QLineEdit::textChanged, this, guard("pathTextChanged", enable));
    connect(browse, &QPushButton::clicked, this, guard("browseClicked", [this] {
        // A cancelled folder choice keeps the typed path. setText fires textChanged, so Ok is
        // updated here as well.
        if (auto folder = prompter().chooseFolder("Select Folder")) path_->setText(q(*folder));
    }));
    connect(cancel, &QPushButton::clicked, this, guard("cancelClicked", [this] {
        created_ = false;
        reject();
    }));
    connect(ok_, &QPushButton::clicked, this, guard("tryCreate", this, &CreateArchiveDialog::tryCreate));
}

// A warning and the outcome are separate: a warning is shown whether or not the archive was made.
// When it was not made, the dialog stays open with both fields as typed, so the user can correct
// them and try again.
void CreateArchiveDialog::tryCreate() {
    const auto out = maintenance::CreateArchive(name_->text().toStdString(), path_->text().toStdString(),
                                                [](const std::string& question) { return prompter().askYesNo(question); });
    if (!out.warning.empty()) prompter().warning(out.warning);
    if (!out.done) return;
    created_ = true;
    prompter().info(out.information);
    accept();
}

// Builds the window and fills the archive list and the summary, but opens no archive;
// RunArchiveManager does that with OpenArchive afterwards. The grids have to exist before their
// banded pages, which take the column count from them.
ArchiveManagerDialog::ArchiveManagerDialog(const std::filesystem::path& dataFolder, QWidget* parent)
    : QDialog(parent), manager_(dataFolder) {
    setWindowTitle("Archive Manager");
    combo_ = new QComboBox;
    auto* create = new QPushButton("Create New Archive");
    restore_ = new QPushButton("Restore Items From Archive");
    delete_ = new QPushButton("Delete Selected Items");
    restore_->setEnabled(false);
    delete_->setEnabled(false);
    auto* toolbar = new QHBoxLayout;
    toolbar->addWidget(new QLabel("Archive:"));
    toolbar->addWidget(combo_);
    toolbar->addWidget(create);
    toolbar->addWidget(restore_);
    toolbar->addWidget(delete_);
    toolbar->addStretch();

    tree_ = new QTreeWidget;
    tree_->setHeaderHidden(true);
    sentGrid_ = makeGrid({"Key", "Date", "Time", "Date Sent", "Time Sent", "Sent To", "Fax Number", "Sent From",
                          "Result", "# Pages"});
    recvGrid_ = makeGrid({"Key", "Date", "Time", "Date", "Time", "From", "# Pages", "Result"});
    summary_ = new QTreeWidget;
    summary_->setRootIsDecorated(false);
    summary_->setHeaderLabels({"Archive Name", "Location", "# Records", "# Records"});
    summary_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    summary_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(summary_, &QWidget::customContextMenuRequested, this,
            guard("summaryCustomContextMenuRequested", [this](const QPoint& pos) {
        QMenu menu;
        QAction* del = menu.addAction("Delete Archive");
        // A dismissed menu returns null and so deletes nothing. With no current item the index is
        // -1, which deleteArchive turns away.
        if (menu.exec(summary_->viewport()->mapToGlobal(pos)) == del)
            deleteArchive(summary_->indexOfTopLevelItem(summary_->currentItem()));
    }));

    // The stack holds the banded pages, not the grids inside them, so code asking what is shown
    // compares with sentPage_, recvPage_ and summaryPage_.
    pages_ = new QStackedWidget;
    sentPage_ = BandedList(sentGrid_, sentBands_, kGridBands, gridColumnBands(sentGrid_->columnCount()));
    recvPage_ = BandedList(recvGrid_, recvBands_, kGridBands, gridColumnBands(recvGrid_->columnCount()));
    summaryPage_ = BandedList(summary_, summaryBands_, kSummaryBands, kSummaryColumnBands);
    pages_->addWidget(sentPage_);
    pages_->addWidget(recvPage_);
    pages_->addWidget(summaryPage_);
    auto* splitter = new QSplitter;
    splitter->addWidget(tree_);
    splitter->addWidget(pages_);
    splitter->setStretchFactor(1, 1);

    // Where the administrator learns that an archived fax opens with a double click.
    viewHint_ = new QLabel("  Double click an item to view it");
    viewHint_->setObjectName("Panel1");
    viewHint_->setFrameShape(QFrame::StyledPanel);
    location_ = new QLabel("Location: ");
    count_ = new QLabel;
    auto* status = new QHBoxLayout;
    status->addWidget(location_, 1);
    status->addWidget(count_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(toolbar);
    layout->addWidget(splitter, 1);
    layout->addWidget(viewHint_);
    layout->addLayout(status);
    setMinimumSize(900, 520);

    connect(create, &QPushButton::clicked, this, guard("createClicked", [this] {
        CreateArchiveDialog dlg(this);
        if (dlg.exec() == QDialog::Accepted && dlg.created()) {
            refillCombo(dlg.nameEdit()->text().toStdString());
            refreshSummary();
        }
    }));
    connect(restore_, &QPushButton::clicked, this,
            guard("restoreSelected", this, &ArchiveManagerDialog::restoreSelected));
    connect(delete_, &QPushButton::clicked, this, guard("deleteSelected", this, &ArchiveManagerDialog::deleteSelected));
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            guard("treeCurrentItemChanged", [this](QTreeWidgetItem* item) { showNode(item); }));
    // activated fires only for a choice made by the user, so setting the index from code does not
    // open an archive a second time.
    connect(combo_, &QComboBox::activated, this,
            guard("comboActivated", [this](int) { OpenArchive(combo_->currentText().toStdString()); }));

    // The default viewer, held in a member so that it can be replaced. It reads previewPaperSize
    // when it runs, not now, which lets RunArchiveManager set the size after construction. exec
    // returns only once the viewer is closed, and viewFocused relies on that.
    preview = [this](const std::string& tiff) {
        ImgPrintPreview p(tiff, previewPaperSize, delivery::SystemPrinters(), this);
        p.setStatusText({});
        p.SetPrintStatusOption(false);
        p.exec();
    };
    refillCombo({});
    refreshSummary();
}

// Opens the current row of the shown grid: its key leads manager_ to the image, which is extracted
// into a temporary folder and handed to preview. On the summary page there is no grid, so nothing
// happens.
void ArchiveManagerDialog::viewFocused() {
    QTreeWidget* grid = currentGrid();
    QTreeWidgetItem* item = grid ? grid->currentItem() : nullptr;
    if (!item) return;
    const int64_t key = item->data(0, Qt::UserRole).toLongLong();
    try {
        // The image and its TIFF live in a private folder that goes with them.
        PrivateTempFolder temp("archive-view");
        std::string warning, leftOut;
        const auto tiff = manager_.ExtractImage(currentPage(), key, temp.path() / "zzzzz1.apf", warning, &leftOut);
        // A warning ends the viewing here, unlike leftOut below, which is reported and still lets
        // the readable pages be shown.
        if (!warning.empty()) {
            prompter().warning(warning);
            return;
        }
        if (tiff.empty()) return;  // the row is gone
        // The readable pages are shown; the viewer is told which page is missing from them.
        if (!leftOut.empty()) prompter().warning("A page of this fax could not be decoded and is not shown: " + leftOut);
        // preview must be finished with the file when it returns, because the folder goes away at
        // the end of this block.
        if (preview) preview(tiff.string());
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
}

// Returns a callback that creates the progress window at its first call, so work that reports no
// progress shows none. The callback holds a reference to the caller's pointer, which must
// therefore outlive the work; the window closes when that pointer goes out of scope.
maintenance::ArchiveProgress ArchiveManagerDialog::progressIn(std::unique_ptr<TFmprogress>& window,
                                                              const QString& caption) {
    return [this, &window, caption](int index, int count, const std::string& text) {
        if (!window) {
            window = std::make_unique<TFmprogress>(this);
            window->setWindowTitle(caption);
            window->btnCancel->setVisible(false);
        }
        window->Label1->setText(q(text));
        // Integer percent: index 3 of 8 gives 37. A count of zero would divide by zero, so it
        // shows 0.
        window->Gauge1->setValue(count > 0 ? index * 100 / count : 0);
        if (!window->isVisible()) {
            window->show();
            if (progressShown) progressShown(*window);
        }
        // The work runs on this same thread, so the window is painted only if events are handled
        // here. User input is held back so that no click can start another operation in the middle
        // of this one.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
}

// Makes the sent or received grid with the shared behaviour: several rows can be selected, a
// double click views a fax, and each change of selection updates the buttons and the count. Column
// 0 is the hidden key, by which the rows are sorted at first.
QTreeWidget* ArchiveManagerDialog::makeGrid(const QStringList& headers) {
    auto* grid = new QTreeWidget;
    grid->setRootIsDecorated(false);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->setHeaderLabels(headers);
    grid->setSortingEnabled(true);
    grid->sortByColumn(0, Qt::AscendingOrder);
    grid->setColumnHidden(0, true);
    grid->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid, &QTreeWidget::itemSelectionChanged, this,
            guard("updateStatus", this, &ArchiveManagerDialog::updateStatus));
    connect(grid, &QTreeWidget::itemDoubleClicked, this, guard("gridItemDoubleClicked", [this] { viewFocused(); }));
    connect(grid, &QWidget::customContextMenuRequested, this,
            guard("gridCustomContextMenuRequested", [this, grid](const QPoint& pos) { gridMenu(grid, pos); }));
    return grid;
}

void ArchiveManagerDialog::gridMenu(QTreeWidget* grid, const QPoint& pos) {
    QMenu menu;
    QAction* all = menu.addAction("Select All");
    QAction* clear = menu.addAction("Clear Selections");
    QAction* move = menu.addAction("Move Items to Another Archive...");
    all->setEnabled(grid->topLevelItemCount() > 0);
    clear->setEnabled(grid->topLevelItemCount() > 0);
    std::vector<std::string> others;
    GetArchiveList(others);
    // The open archive is no target for its own items, so it is dropped from the list, whatever
    // the case of its name.
    std::erase_if(others, [this](const std::string& n) { return db::equalsNoCase(n, manager_.currentName()); });
    move->setEnabled(!others.empty() && !grid->selectedItems().isEmpty());
    // A dismissed menu returns null, which matches none of the three actions below.
    QAction* chosen = menu.exec(grid->viewport()->mapToGlobal(pos));
    if (chosen == all) grid->selectAll();
    if (chosen == clear) grid->clearSelection();
    if (chosen == move) {
        QStringList names;
        for (const auto& n : others) names << q(n);
        bool ok = false;
        // The list is not editable (the false argument), so the target is one of the names
        // offered; ok stays false on cancel.
        const QString target = QInputDialog::getItem(this, "Archive Faxes", "Select &Archive", names, 0, false, &ok);
        if (ok) moveSelected(target.toStdString());
    }
}

// Reloads the archive names with the combo's signals blocked. The name to select is matched
// without regard to case; when it is not found, the combo keeps the entry Qt made current while
// filling, which is the first.
void ArchiveManagerDialog::refillCombo(const std::string& select) {
    std::vector<std::string> list;
    GetArchiveList(list);
    const QSignalBlocker block(combo_);
    combo_->clear();
    for (const auto& n : list) combo_->addItem(q(n));
    const int at = combo_->findText(q(select), Qt::MatchFixedString);
    if (at >= 0) combo_->setCurrentIndex(at);
}

// Opens an archive and shows its incoming faxes. rebuildTree works with the tree's signals
// blocked, so it is the setCurrentItem below that triggers showNode and fills the grid. When
// opening fails, the combo, the location and the tree are not updated.
void ArchiveManagerDialog::OpenArchive(const std::string& name) {
    if (manager_.OpenArchive(name)) {
        const QSignalBlocker block(combo_);
        const int at = combo_->findText(q(name), Qt::MatchFixedString);
        if (at >= 0) combo_->setCurrentIndex(at);
        // Taken from the combo rather than from name, so the setting gets the spelling of the
        // list: opening "OLD" when the list says "Old" stores "Old".
        Settings().LastArchive = combo_->currentText().toStdString();
        location_->setText(q("Location: " + manager_.currentFolder()));
        if (pages_->currentWidget() == summaryPage_) pages_->setCurrentWidget(sentPage_);
        rebuildTree();
    }
    // "Incoming Faxes", the item after the root.
    if (tree_->topLevelItemCount() > 0 && tree_->topLevelItem(0)->childCount() > 0)
        tree_->setCurrentItem(tree_->topLevelItem(0)->child(0));
    tree_->setFocus();
}

// Builds the tree anew from the folders of the open archive. Signals are blocked so that showNode
// does not run on a half-built tree; the caller must therefore select a node or fill a grid
// itself, as OpenArchive and moveSelected do.
void ArchiveManagerDialog::rebuildTree() {
    const QSignalBlocker block(tree_);
    tree_->clear();
    auto* root = new QTreeWidgetItem(tree_, {"Archives"});
    // The root carries no path either, so showNode changes no page for it.
    root->setFlags(root->flags() & ~Qt::ItemIsSelectable);
    // Must stay the first child of the root, because OpenArchive selects child 0 as the incoming
    // node.
    auto* incoming = new QTreeWidgetItem(root, {"Incoming Faxes"});
    incoming->setData(0, kPathRole, "Archives\\Incoming Faxes");
    auto* outgoing = new QTreeWidgetItem(root, {"Outgoing Faxes"});
    outgoing->setData(0, kPathRole, "Archives\\Outgoing Faxes");
    auto* summary = new QTreeWidgetItem(tree_, {"Archive Summary"});
    summary->setData(0, kPathRole, "Archive Summary");
    // When the folders cannot be read, the error is shown and the fixed nodes above remain usable.
    try {
        addFolderNodes(outgoing, maintenance::BuildFolderTree(manager_.Folders(ArchivePage::Sent)),
                       "Archives\\Outgoing Faxes");
        addFolderNodes(incoming, maintenance::BuildFolderTree(manager_.Folders(ArchivePage::Received)),
                       "Archives\\Incoming Faxes");
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
    tree_->expandAll();
}

// Turns the chosen node into a page: the summary, or a grid filled with the faxes of the node's
// folder. The item can be null, as the tree reports when it has no current item.
void ArchiveManagerDialog::showNode(QTreeWidgetItem* item) {
    if (!item) return;
    const std::string path = item->data(0, kPathRole).toString().toStdString();
    if (path == "Archive Summary") {
        pages_->setCurrentWidget(summaryPage_);
    } else if (!path.empty()) {
        // The fixed part of the path decides the kind: "Archives\Incoming Faxes\Jones" lists
        // received faxes, while a path without that part lists sent ones.
        const bool incoming = path.find("Archives\\Incoming Faxes") != std::string::npos;
        fillGrid(incoming ? ArchivePage::Received : ArchivePage::Sent, maintenance::FolderOfNodePath(path));
    }
    updateStatus();
}

// Shows one folder of one kind and remembers both in shownPage_ and shownFolder_, so that
// deleting, restoring and moving can refill the same view afterwards.
void ArchiveManagerDialog::fillGrid(ArchivePage page, const std::string& folder) {
    shownPage_ = page;
    shownFolder_ = folder;
    QTreeWidget* grid = page == ArchivePage::Sent ? sentGrid_ : recvGrid_;
    pages_->setCurrentWidget(page == ArchivePage::Sent ? sentPage_ : recvPage_);
    // With sorting on, the grid would sort again while rows are being added; it is switched back
    // on after the last one.
    grid->setSortingEnabled(false);
    grid->clear();
    if (manager_.currentFolder().empty()) return;
    try {
        for (const db::Row& r : manager_.Rows(page, folder)) {
            QStringList cells;
            if (page == ArchivePage::Sent)
                for (const char* c : kSentColumns) cells << q(r[c].asString());
            else
                for (const char* c : kRecvColumns) cells << q(r[c].asString());
            auto* item = new QTreeWidgetItem(grid, cells);
            item->setData(0, Qt::DisplayRole, static_cast<qlonglong>(r[0].asInt()));  // sorts as a number
            // The key that selectedKeys and viewFocused read back. It travels with the item, so it
            // stays right however the user sorts the grid.
            item->setData(0, Qt::UserRole, static_cast<qlonglong>(r[0].asInt()));
        }
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
    grid->setSortingEnabled(true);
}

// Null means that the summary page is shown; callers have to check for it.
QTreeWidget* ArchiveManagerDialog::currentGrid() const {
    if (pages_->currentWidget() == sentPage_) return sentGrid_;
    if (pages_->currentWidget() == recvPage_) return recvGrid_;
    return nullptr;
}

// Anything but the sent page counts as received, even the summary. Callers therefore make sure
// first that a grid is shown, through currentGrid or a non-empty selectedKeys.
ArchivePage ArchiveManagerDialog::currentPage() const {
    return pages_->currentWidget() == sentPage_ ? ArchivePage::Sent : ArchivePage::Received;
}

// Gathers the keys from top to bottom as the grid is sorted now, not in the order of selection.
// Empty on the summary page, which stops the callers early.
std::vector<int64_t> ArchiveManagerDialog::selectedKeys() const {
    std::vector<int64_t> keys;
    QTreeWidget* grid = currentGrid();
    if (!grid) return keys;
    for (int i = 0; i < grid->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = grid->topLevelItem(i);
        if (item->isSelected()) keys.push_back(item->data(0, Qt::UserRole).toLongLong());
    }
    return keys;
}

void ArchiveManagerDialog::updateStatus() {
    QTreeWidget* grid = currentGrid();
    if (!grid) {
        restore_->setEnabled(false);
        delete_->setEnabled(false);
        count_->setText("Archives Summary");
        return;
    }
    // Counts all rows of the grid, not the selected ones.
    count_->setText(q(maintenance::FormatRecordCount(grid->topLevelItemCount()) + " Item(s)"));
    const bool selected = !grid->selectedItems().isEmpty();
    restore_->setEnabled(selected);
    delete_->setEnabled(selected);
}

// Row i of the list shows summaryRows_[i], and deleteArchive depends on this match. A failed read
// empties the vector, so both end up empty together.
void ArchiveManagerDialog::refreshSummary() {
    summary_->clear();
    try {
        summaryRows_ = manager_.Summary();
    } catch (const std::exception& e) {
        summaryRows_.clear();
        prompter().error(e.what());
    }
    for (const auto& r : summaryRows_)
        new QTreeWidgetItem(summary_, {q(r.name), q(r.location), q(r.recvCount), q(r.sentCount)});
}

void ArchiveManagerDialog::deleteSelected() {
    const auto keys = selectedKeys();
    if (keys.empty()) return;
    if (!prompter().askYesNo(maintenance::ArchiveManager::DeleteQuestion(static_cast<int>(keys.size())))) return;
    {
        // Declared in a block of its own so that the progress window is gone before the grid is
        // filled again.
        std::unique_ptr<TFmprogress> progress;
        try {
            manager_.DeleteRows(currentPage(), keys, progressIn(progress, "Deleting Records"));
        } catch (const std::exception& e) {
            prompter().error(e.what());
        }
    }
    // Runs after a failure too, so the grid shows what the archive holds now.
    fillGrid(shownPage_, shownFolder_);
    refreshSummary();
    updateStatus();
}

// Same course as deleteSelected. What was restored is noted in manager_, where RunArchiveManager
// reads it after the dialog has run, to refresh the main window.
void ArchiveManagerDialog::restoreSelected() {
    const auto keys = selectedKeys();
    if (keys.empty()) return;
    if (!prompter().askYesNo(maintenance::ArchiveManager::RestoreQuestion())) return;
    {
        std::unique_ptr<TFmprogress> progress;
        try {
            manager_.RestoreRows(currentPage(), keys, progressIn(progress, "Restoring records"));
        } catch (const std::exception& e) {
            prompter().error(e.what());
        }
    }
    fillGrid(shownPage_, shownFolder_);
    refreshSummary();
    updateStatus();
}

// Like the other two operations, but it rebuilds the folder tree as well, since moving items can
// change which folders the archive has.
void ArchiveManagerDialog::moveSelected(const std::string& target) {
    const auto keys = selectedKeys();
    if (keys.empty()) return;
    if (!prompter().askYesNo(manager_.MoveQuestion(target))) return;
    std::string warning;
    {
        std::unique_ptr<TFmprogress> progress;
        try {
            manager_.MoveRows(currentPage(), keys, target, warning, progressIn(progress, "Moving Records..."));
        } catch (const std::exception& e) {
            prompter().error(e.what());
        }
    }
    // Held back until the progress window has closed.
    if (!warning.empty()) prompter().warning(warning);
    rebuildTree();
    // rebuildTree has raised no signal, so the folder shown before has to be filled in explicitly.
    fillGrid(shownPage_, shownFolder_);
    refreshSummary();
    updateStatus();
}

// Takes a row of the summary list. Rows outside summaryRows_ are ignored, including the -1 that
// stands for no current item.
void ArchiveManagerDialog::deleteArchive(int summaryRow) {
    if (summaryRow < 0 || summaryRow >= static_cast<int>(summaryRows_.size())) return;
    auto& s = Settings();
    try {
        const auto out = manager_.DeleteArchive(
            summaryRows_[size_t(summaryRow)], [](const std::string& question) { return prompter().askYesNo(question); },
            s.LastArchive, s.AutoArchiveName);
        if (!out.warning.empty()) prompter().warning(out.warning);
        // Not done, for instance after a "no" to a question, leaves the list and the open archive
        // as they are.
        if (!out.done) return;
        // The combo is refilled first because OpenArchive looks up the name in it. LastArchive is
        // read after the deletion and names the archive to show next.
        refillCombo(s.LastArchive);
        OpenArchive(s.LastArchive);
        refreshSummary();
        prompter().info(out.information);
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
}

// Accepting, rejecting and closing the window all pass through here, so the open archive is
// remembered in each case. It is stored only if it still exists, so that the next start does not
// ask for a deleted one.
void ArchiveManagerDialog::done(int r) {
    Guarded("FormClose", [this] {
        if (!manager_.currentName().empty() && ArchiveExists(manager_.currentName()))
            Settings().LastArchive = manager_.currentName();
    });
    QDialog::done(r);
}

// Runs the manager over the main window; run, when given, takes the place of the modal exec. The
// restore flags are copied out while the dialog still lives, and the main window is refreshed only
// after it is gone.
void RunArchiveManager(MainWindow& window, const std::filesystem::path& dataFolder, int32_t paperSize,
                       const std::function<void(ArchiveManagerDialog&)>& run) {
    const std::string node = window.selectedPath();
    bool sent = false, received = false;
    {
        ArchiveManagerDialog d(dataFolder, &window);
        d.previewPaperSize = paperSize;
        d.OpenArchive(Settings().LastArchive);
        if (run)
            run(d);
        else
            d.exec();
        sent = d.manager().sentRestored;
        received = d.manager().receivedRestored;
    }
    if (sent) window.RefreshGrid(GridKind::Sent);
    if (received) window.RefreshGrid(GridKind::Received);
    // The hook may be unset. Its argument is true for the sent folders and false for the received
    // ones, and it is called only for a kind that had items restored.
    if (window.folderHooks.addMissingFolders) {
        if (sent) window.folderHooks.addMissingFolders(true);
        if (received) window.folderHooks.addMissingFolders(false);
    }
    // Selects the node noted at the start again, now that the grids and folders are up to date.
    window.selectPath(node);
}

}  // namespace kv::ui
