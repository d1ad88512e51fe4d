/*
 * Keeps the fax folders of the navigation tree in step with the FOLDER column of the sent and
 * received fax tables. A folder's value is its path below its side's root, with backslashes
 * between the parts, and the free functions translate between such values and tree nodes. User
 * commands check the selected or given node first, then change the rows through FolderRows, and
 * touch the tree or view last, so a failing statement leaves the tree as it was. Folders without
 * faxes leave no trace in the tables, so the tree is also saved to and loaded from the settings
 * file. The install functions connect all this to the menu, the window's hooks and the
 * administration view.
 */
#include "ui/faxfolders.h"

#include "platform/inifile.h"
#include "platform/prompter.h"
#include "server/admin/admin.h"
#include "server/core/logs.h"
#include "storage/datamod.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "ui/adminviewadapter.h"
#include "ui/corecontrol.h"
#include "ui/gridmodel.h"
#include "ui/guard.h"
#include "ui/mainwindow.h"
#include "ui/smallwindows.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>

namespace kv::ui {

// Both roots are compared for equality with the tree's own node paths, so they must match the
// captions of the tree's nodes exactly.
const char* const kOutgoingFolderRoot = "Fax Folders\\Outgoing Faxes";
const char* const kIncomingFolderRoot = "Fax Folders\\Incoming Faxes";

namespace {

const char* const kTrashNode = "Fax Folders\\Trash";
const char* const kNewFolder = "New Folder";

// Names of a fax table and its key, image and log columns. They are joined into the SQL text,
// which is acceptable because they come from the constants in tableOf alone; folder values and
// keys are bound as parameters.
struct FolderTable {
    const char* table;
    const char* key;
    const char* image;
    const char* log;
};
const FolderTable& tableOf(FolderKind kind) {
    static const FolderTable sent{"kvssent", "FS_INDEX", "FS_APFBLOB", "FS_LOG"};
    static const FolderTable recv{"kvsrecv", "RF_INDEX", "RF_APFBLOB", "RF_LOG"};
    return kind == FolderKind::Sent ? sent : recv;
}

// A folder and everything below it. The prefix is compared by characters, never with LIKE,
// so "%" and "_" in names are plain letters. Binds: value, value + "\", value + "\".
const char* const kFolderAndBelow = "(FOLDER = ? OR substr(FOLDER, 1, length(?)) = ?)";
// The backslash added to the prefix keeps siblings apart: for "Work" the prefix is "Work\", which
// matches "Work\2023" but not "Workshop". The three values must stay in the order of the question
// marks in kFolderAndBelow.
db::Params folderAndBelow(const std::string& value) {
    const std::string prefix = value + "\\";
    return {value, prefix, prefix};
}
// The trash rows: what the emptying question counts is what the emptying deletes.
const char* const kInTrash = "FOLDER = ?";

// Strips spaces only, not tabs or line ends; a text of nothing but spaces becomes empty.
std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Splits at each backslash and keeps empty parts: "A\B" gives "A" and "B", while an empty value
// gives one empty part, so the result has at least one element.
std::vector<std::string> components(const std::string& value) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t end = value.find('\\', start);
        out.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

// Any grid other than Sent counts as Received here, so a caller must rule out the other grids
// first, as DragOver does.
FolderKind kindOfGrid(GridKind g) { return g == GridKind::Sent ? FolderKind::Sent : FolderKind::Received; }
GridKind gridOfKind(FolderKind k) { return k == FolderKind::Sent ? GridKind::Sent : GridKind::Received; }

// The hourglass while rows are read or written.
struct WaitCursor {
    // Qt stacks override cursors, so each set needs its own restore. Doing it in the destructor
    // also covers an exception thrown by a statement.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

const char* FolderRootPath(FolderKind kind) { return kind == FolderKind::Sent ? kOutgoingFolderRoot : kIncomingFolderRoot; }

const char* TrashValue(FolderKind kind) { return server::TrashFolderValue(kind == FolderKind::Sent); }

bool IsTrashValue(const std::string& value) {
    return value == TrashValue(FolderKind::Sent) || value == TrashValue(FolderKind::Received);
}

// Trash values hang directly below "Fax Folders" and other values below their side's root: "A\B"
// of a sent fax becomes "Fax Folders\Outgoing Faxes\A\B".
std::string FolderNodePath(const std::string& value, FolderKind kind) {
    if (IsTrashValue(value)) return "Fax Folders\\" + value;
    return std::string(FolderRootPath(kind)) + "\\" + value;
}

// The branch at level 1 decides for ordinary folders. The trash lies outside both branches, so its
// nodes are recognised by their full path; a node that is neither, such as "Fax Folders\Trash"
// itself, gives no kind.
std::optional<FolderKind> FolderKindOfNode(const NavTree& tree, int node) {
    const std::string side = tree.GetNodePath(tree.AncestorAtLevel(node, 1));
    if (side == kOutgoingFolderRoot) return FolderKind::Sent;
    if (side == kIncomingFolderRoot) return FolderKind::Received;
    const std::string path = tree.GetNodePath(node);
    for (FolderKind k : {FolderKind::Sent, FolderKind::Received})
        if (path == FolderNodePath(TrashValue(k), k)) return k;
    return std::nullopt;
}

// Levels below 2 are excluded because the two side roots sit at level 1 and may not be renamed or
// removed. True also guarantees that FolderKindOfNode has a value, which Rename and RemoveFolder
// rely on when they dereference it.
bool IsUserFolderNode(const NavTree& tree, int node) {
    if (node < 0 || node >= tree.size() || tree.node(node).level < 2) return false;
    const std::string side = tree.GetNodePath(tree.AncestorAtLevel(node, 1));
    return side == kOutgoingFolderRoot || side == kIncomingFolderRoot;
}

// Tries "New Folder", then "New Folder(1)", "New Folder(2)" and so on. The tree is finite, so a
// free name turns up.
std::string NewFolderName(const NavTree& tree, int parent) {
    const std::string base = tree.GetNodePath(parent) + "\\" + kNewFolder;
    for (int n = 0;; ++n) {
        std::string suffix;
        if (n > 0) suffix.append("(").append(std::to_string(n)).append(")");
        if (tree.FindFolderNode(base + suffix) < 0) return kNewFolder + suffix;
    }
}

// The node must exist and have a parent, since both are read without a check. Its own present name
// is no duplicate, so confirming an edit without a change passes. Names are compared exactly, so
// case matters.
FolderNameCheck CheckFolderName(const NavTree& tree, int node, const std::string& name) {
    if (name.empty()) return FolderNameCheck::Empty;
    if (name.find('\\') != std::string::npos) return FolderNameCheck::Separator;
    const int parent = tree.node(node).parent;
    // "Trash" is refused only directly below a side's root; deeper down, as in "Clients\Trash", it
    // is allowed.
    if (name == "Trash" && tree.node(parent).level == 1) return FolderNameCheck::Trash;
    // Nodes are stored with each parent directly before its whole subtree, so the scan ends at the
    // first node that is no deeper than the parent. Grandchildren lie in that range too, hence the
    // test of each node's parent.
    for (int i = parent + 1; i < tree.size() && tree.node(i).level > tree.node(parent).level; ++i)
        if (i != node && tree.node(i).parent == parent && tree.node(i).text == name) return FolderNameCheck::Duplicate;
    return FolderNameCheck::Ok;
}

std::string FolderNameMessage(FolderNameCheck check) {
    switch (check) {
        case FolderNameCheck::Empty: return "A folder needs a name";
        case FolderNameCheck::Separator: return "Folder names cannot contain \"\\\"";
        case FolderNameCheck::Duplicate: return "Duplicate Folder Names are not allowed";
        case FolderNameCheck::Trash: return "\"Trash\" is the name of the trash and cannot be a folder's name here";
        case FolderNameCheck::Ok: break;
    }
    return {};
}

bool FolderDropAccepted(const NavTree& tree, int node, FolderKind source, int selectedNode) {
    if (node < 0 || node >= tree.size()) return false;
    // The trash is tested before the selected node, so faxes may be dropped on their own side's
    // trash even while it is selected. Any other selected node is refused, and so is a folder of
    // the opposite side.
    if (tree.GetNodePath(node) == FolderNodePath(TrashValue(source), source)) return true;
    if (node == selectedNode) return false;
    return tree.GetNodePath(tree.AncestorAtLevel(node, 1)) == FolderRootPath(source);
}

// Dropping on any trash node yields the trash value of the faxes' own side. A side's root yields
// an empty value, meaning the fax lies in no subfolder.
std::string FolderDropValue(const NavTree& tree, int node, FolderKind source) {
    const std::string path = tree.GetNodePath(node);
    const std::string value = FolderOfNodePath(path);
    if (path == kTrashNode || IsTrashValue(value)) return TrashValue(source);
    if (tree.node(node).level == 1) return {};
    return value;
}

// --- statements ---

int64_t FolderRows::MoveToTrash(FolderKind kind, int64_t key) {
    // The old folder value is overwritten and kept nowhere, so the row itself cannot tell where
    // the fax came from.
    const FolderTable& t = tableOf(kind);
    return db_.execute({t.table}, std::string("UPDATE ") + t.table + " SET FOLDER = ? WHERE " + t.key + " = ?",
                {TrashValue(kind), key});
}

// Swaps the leading part of each value and keeps the rest. Renaming "Work" to "Jobs" turns
// "Work\2023" into "Jobs" plus everything from character 5, which is "\2023"; a plain "Work"
// leaves nothing after the cut and becomes "Jobs". The new and old names are bound before the
// three values of the condition.
int64_t FolderRows::RenameFolderRows(const std::string& oldValue, const std::string& newValue, FolderKind kind) {
    const FolderTable& t = tableOf(kind);
    db::Params p{newValue, oldValue};
    for (auto& v : folderAndBelow(oldValue)) p.push_back(v);
    return db_.execute({t.table},
                       std::string("UPDATE ") + t.table + " SET FOLDER = ? || substr(FOLDER, length(?) + 1) WHERE " +
                           kFolderAndBelow,
                       p);
}

int64_t FolderRows::CountFolderRows(const std::string& value, FolderKind kind) {
    const FolderTable& t = tableOf(kind);
    // count(*) without grouping returns one row even when nothing matches, so front() has a row to
    // read.
    return db_.select({t.table}, std::string("SELECT count(*) FROM ") + t.table + " WHERE " + kFolderAndBelow,
                      folderAndBelow(value))
        .front()[0]
        .asInt();
}

// Rows from subfolders all receive the same trash value, so the folder structure below is lost in
// the move. The condition is that of CountFolderRows, so the number asked about and the rows moved
// follow one rule.
int64_t FolderRows::MoveFolderRowsToTrash(const std::string& value, FolderKind kind) {
    const FolderTable& t = tableOf(kind);
    db::Params p{TrashValue(kind)};
    for (auto& v : folderAndBelow(value)) p.push_back(v);
    return db_.execute({t.table}, std::string("UPDATE ") + t.table + " SET FOLDER = ? WHERE " + kFolderAndBelow, p);
}

int64_t FolderRows::CountTrashRows(FolderKind kind) {
    const FolderTable& t = tableOf(kind);
    return db_.select({t.table}, std::string("SELECT count(*) FROM ") + t.table + " WHERE " + kInTrash, {TrashValue(kind)})
        .front()[0]
        .asInt();
}

// Clearing the blobs and deleting the rows share one transaction, so a failure in the second
// statement does not leave rows stripped of their image and log. The progress callback may be
// empty; 50 means the blobs are cleared and 100 comes after the commit.
int64_t FolderRows::EmptyTrashRows(FolderKind kind, const std::function<void(int)>& progress) {
    const FolderTable& t = tableOf(kind);
    db::Transaction tx(db_, {t.table});
    // The blobs go first, so that the deletion itself moves little.
    tx.execute(std::string("UPDATE ") + t.table + " SET " + t.image + " = NULL, " + t.log + " = NULL WHERE " + kInTrash,
               {TrashValue(kind)});
    if (progress) progress(50);
    const int64_t deleted =
        tx.execute(std::string("DELETE FROM ") + t.table + " WHERE " + kInTrash, {TrashValue(kind)});
    tx.commit();
    if (progress) progress(100);
    return deleted;
}

// Rows with a NULL or empty folder lie directly in their side's root and need no node, so they are
// left out. Trash values are included.
std::vector<std::string> FolderRows::FolderValues(FolderKind kind) {
    const FolderTable& t = tableOf(kind);
    std::vector<std::string> out;
    for (const db::Row& r : db_.select({t.table}, std::string("SELECT DISTINCT FOLDER FROM ") + t.table +
                                                      " WHERE FOLDER IS NOT NULL AND FOLDER <> '' ORDER BY FOLDER"))
        out.push_back(r[0].asString());
    return out;
}

// All keys move in one transaction, so a failure part way does not leave half of the selection
// behind. An empty list moves nothing and returns 0.
int64_t FolderRows::MoveRowsToFolder(FolderKind kind, const std::vector<int64_t>& keys, const std::string& value) {
    const FolderTable& t = tableOf(kind);
    db::Transaction tx(db_, {t.table});
    int64_t moved = 0;
    for (int64_t key : keys)
        moved += tx.execute(std::string("UPDATE ") + t.table + " SET FOLDER = ? WHERE " + t.key + " = ?", {value, key});
    tx.commit();
    return moved;
}

// --- settings file ---

namespace {
struct FolderSection {
    const char* name;
    FolderKind kind;
};
const FolderSection kSections[] = {{"Folders_Incoming", FolderKind::Received}, {"Folders_Outgoing", FolderKind::Sent}};
}  // namespace

std::vector<SavedFolder> ReadSavedFolders(const IniFile& ini) {
    const IniDocument doc = ini.load();
    std::vector<SavedFolder> out;
    for (const auto& s : kSections) {
        if (!doc.sectionExists(s.name)) continue;
        int32_t count = 0;
        // A count that is no number is treated as 0, which skips the section instead of failing
        // the load.
        if (!parseIniInteger(doc.get(s.name, "count", "0"), count)) count = 0;
        for (int32_t i = 1; i <= count; ++i) {
            // Entries are numbered from 1. An empty one is passed over without ending the list, so
            // later folders are still read.
            std::string v = doc.get(s.name, "Folder" + std::to_string(i));
            if (!v.empty()) out.push_back({s.kind, std::move(v)});
        }
    }
    return out;
}

void WriteSavedFolders(const NavTree& tree, IniFile& ini) {
    ini.update([&](IniDocument& doc) {
        for (const auto& s : kSections) {
            const int root = tree.FindFolderNode(FolderRootPath(s.kind));
            // Without its root in the tree a side has nothing to say, so its saved section stays
            // untouched instead of being replaced by an empty list.
            if (root < 0) continue;
            std::vector<std::string> values;
            // Takes the whole subtree in tree order, parents before children. With a folder "A"
            // holding "B", the section gets count=2, Folder1=A and Folder2=A\B.
            for (int i = root + 1; i < tree.size() && tree.node(i).level > tree.node(root).level; ++i)
                values.push_back(FolderOfNodePath(tree.GetNodePath(i)));
            // Erased first because a shorter list would otherwise leave higher numbered entries of
            // the previous one in the file.
            doc.eraseSection(s.name);
            doc.set(s.name, "count", std::to_string(values.size()));
            for (size_t i = 0; i < values.size(); ++i) doc.set(s.name, "Folder" + std::to_string(i + 1), values[i]);
        }
    });
}

// --- commands on the window ---

FolderCommands::FolderCommands(MainWindow& window, db::Database& db, std::function<IniFile()> settingsFile)
    : w_(window), rows_(db), settingsFile_(std::move(settingsFile)) {}

// New folders may be made below a side's root or a user folder, not in the trash. No row is
// written: the folder lives in the tree alone until faxes are moved into it or the tree is saved.
// The name typed in the editor comes back through the edited hook to Rename.
void FolderCommands::NewFolder() {
    const NavTree& tree = w_.navTree();
    const int parent = w_.selectedNode();
    if (parent < 0) return;
    const std::string path = tree.GetNodePath(parent);
    const bool root = path == kOutgoingFolderRoot || path == kIncomingFolderRoot;
    if (!root && !IsUserFolderNode(tree, parent)) return;
    const int node = w_.addTreeNode(parent, NewFolderName(tree, parent), true);
    w_.editTreeNode(node);
}

// A refused name returns before anything is changed.
void FolderCommands::Rename(int node, const std::string& text) {
    const NavTree& tree = w_.navTree();
    if (!IsUserFolderNode(tree, node)) return;
    const FolderKind kind = *FolderKindOfNode(tree, node);
    if (FolderNameCheck c = CheckFolderName(tree, node, text); c != FolderNameCheck::Ok) {
        prompter().warning(FolderNameMessage(c));
        return;
    }
    const std::string oldValue = FolderOfNodePath(tree.GetNodePath(node));
    const size_t slash = oldValue.rfind('\\');
    // Only the last part changes: for "A\B" and the text "C" the slash is at 1, the first two
    // characters "A\" stay and the result is "A\C". A top level folder has no slash and becomes
    // the text alone.
    const std::string newValue = (slash == std::string::npos ? std::string() : oldValue.substr(0, slash + 1)) + text;
    // The rows are changed before the node's caption, so if the statement throws, the tree still
    // shows the name the rows carry.
    rows_.RenameFolderRows(oldValue, newValue, kind);
    w_.setTreeNodeText(node, text);
    // The view filters by the new name once the edit has ended.
    QTimer::singleShot(0, &w_, guard("selectRenamedFolder", [&w = w_] {
                           // The path is read when the timer fires, so it already holds the new
                           // name. The window is the timer's context, so the call is dropped if
                           // the window goes first.
                           const std::string path = w.selectedPath();
                           if (!path.empty()) w.selectPath(path);
                       }));
}

void FolderCommands::RemoveFolder() {
    const NavTree& tree = w_.navTree();
    const int node = w_.selectedNode();
    if (!IsUserFolderNode(tree, node)) return;
    const FolderKind kind = *FolderKindOfNode(tree, node);
    if (tree.hasChildren(node)) {
        prompter().warning(
            "This folder has subfolders and cannot be removed\n\nFolders with subfolders cannot be removed until\nthe "
            "subfolders have been removed.");
        return;
    }
    // Value and name are copied now because the node is gone by the end of the command.
    const std::string value = FolderOfNodePath(tree.GetNodePath(node));
    const std::string name = tree.node(node).text;
    // This counts by value, not by tree node, so rows in subfolders that have no node are included
    // in the question and in the move.
    const int64_t n = rows_.CountFolderRows(value, kind);
    const std::string question =
        n == 0 ? "Delete folder \"" + name + "\", Are You Sure ?"
               : "Delete folder \"" + name + "\" and all of its contents, Are You Sure ?\n\n" + std::to_string(n) +
                     " records will be moved to trash";
    if (!prompter().askYesNo(question)) return;
    const int64_t moved = rows_.MoveFolderRowsToTrash(value, kind);
    w_.removeTreeNode(node);
    // Reports what the statement moved, which can differ from the number in the question if faxes
    // arrived or left while it was open.
    if (n > 0) prompter().info(std::to_string(moved) + " records were moved to trash");
}

// The progress window is created first but shown only after the user agrees; every early return
// destroys it unseen.
void FolderCommands::EmptyTrash() {
    TFmprogress progress(&w_);
    progress.setWindowTitle("Deleting Records...");
    const NavTree& tree = w_.navTree();
    const int node = w_.selectedNode();
    if (node < 0) return;
    const std::string path = tree.GetNodePath(node);
    std::optional<FolderKind> kind;
    // Only the trash node of one side qualifies. With the common "Fax Folders\Trash" node
    // selected, kind stays empty and nothing is deleted.
    for (FolderKind k : {FolderKind::Sent, FolderKind::Received})
        if (path == FolderNodePath(TrashValue(k), k)) kind = k;
    if (!kind) return;
    const int64_t n = rows_.CountTrashRows(*kind);
    if (!prompter().askYesNo(std::to_string(n) +
                             " records will be PERMANENTLY deleted, Continue ?\n\nRecords that are permanently deleted "
                             "cannot be recovered !"))
        return;
    progress.Label1->hide();
    progress.setWindowTitle("Emptying Trash...");
    progress.show();
    if (progressShown) progressShown(progress);
    const int64_t deleted = rows_.EmptyTrashRows(*kind, [](int p) { SetQueryProgressBar(p); });
    progress.close();
    w_.RefreshGrid(gridOfKind(*kind));
    // The footer counts the emptied view before the message stands over it.
    w_.UpdateRecordCountPanels();
    prompter().info(std::to_string(deleted) + " records were permanently deleted");
}

// Lists folder values that rows use but the tree lacks, without changing either.
std::vector<std::string> FolderCommands::MissingFolders(FolderKind kind) {
    WaitCursor wait;
    std::vector<std::string> missing;
    for (const std::string& v : rows_.FolderValues(kind))
        if (w_.navTree().FindFolderNode(FolderNodePath(v, kind)) < 0) missing.push_back(v);
    return missing;
}

void FolderCommands::AddMissingFolders(const std::vector<std::string>& values, FolderKind kind) {
    // A value's parents may have come with an earlier one; adding finds what is there.
    for (const std::string& v : values) AddFolderPath(v, kind);
}

// Walks down from the side's root, reusing nodes that exist and adding the others: for "A\B" with
// "A" present, just "B" is added. Each lookup uses the path built so far, so a node added in one
// step is the parent in the next.
void FolderCommands::AddFolderPath(const std::string& value, FolderKind kind) {
    const NavTree& tree = w_.navTree();
    std::string path = FolderRootPath(kind);
    int parent = tree.FindFolderNode(path);
    if (parent < 0) return;
    for (const std::string& part : components(trimmed(value))) {
        path += "\\" + part;
        int node = tree.FindFolderNode(path);
        if (node < 0) node = w_.addTreeNode(parent, part);
        parent = node;
    }
}

// Both sides are checked before the single question. The repair adds nodes to the tree and leaves
// the rows alone.
void FolderCommands::CheckFolderIntegrity() {
    const auto a = MissingFolders(FolderKind::Sent);
    const auto b = MissingFolders(FolderKind::Received);
    if (a.empty() && b.empty()) {
        prompter().info("Folder integrity check passed");
        return;
    }
    if (!prompter().askYesNo("The Folders tree is out of sync with the database.\n\nDo you want to repair the Folder "
                             "tree now ?"))
        return;
    AddMissingFolders(a, FolderKind::Sent);
    AddMissingFolders(b, FolderKind::Received);
}

void FolderCommands::SyncFolderTree() {
    AddMissingFolders(MissingFolders(FolderKind::Sent), FolderKind::Sent);
    AddMissingFolders(MissingFolders(FolderKind::Received), FolderKind::Received);
}

// Both sources only add nodes, so the tree ends up with the folders used by faxes and the saved
// ones together. Expanding comes last so that it covers the nodes just added.
void FolderCommands::BuildFolderTree() {
    SyncFolderTree();
    LoadFolderTree();
    w_.tree()->expandAll();
}

// Brings back folders that hold no faxes, which SyncFolderTree cannot find in the tables.
void FolderCommands::LoadFolderTree() {
    for (const SavedFolder& f : ReadSavedFolders(settingsFile_()))
        if (w_.navTree().FindFolderNode(std::string(FolderRootPath(f.kind)) + "\\" + f.value) < 0)
            AddFolderPath(f.value, f.kind);
}

void FolderCommands::SaveFolderTree() {
    IniFile ini = settingsFile_();
    WriteSavedFolders(w_.navTree(), ini);
}

bool FolderCommands::DragOver(GridKind source, int node) const {
    // Other grids are turned away before kindOfGrid, which would take them for Received.
    if (source != GridKind::Sent && source != GridKind::Received) return false;
    return FolderDropAccepted(w_.navTree(), node, kindOfGrid(source), w_.selectedNode());
}

void FolderCommands::Drop(GridKind source, int node) {
    // Repeats the test of DragOver, so a drop is refused by the same rule even if the hover test
    // was not asked first.
    if (!DragOver(source, node)) return;
    const FolderKind kind = kindOfGrid(source);
    const std::string selected = w_.selectedPath();
    const std::string value = FolderDropValue(w_.navTree(), node, kind);
    // The keys are collected before the move, while the selection still refers to the rows shown.
    const std::vector<int64_t> keys = SelectedKeys(*w_.grid(source), *w_.model(source));
    {
        WaitCursor wait;
        rows_.MoveRowsToFolder(kind, keys, value);
    }
    // Selecting the remembered path again makes the view filter anew, now that the moved rows
    // belong elsewhere.
    w_.selectPath(selected);
}

std::shared_ptr<FolderCommands> installFolderCommands(CommandHandlers& commands,
                                                      MainWindow& window, MainWindowAdminView& view, db::Database& db,
                                                      std::function<IniFile()> settingsFile,
                                                      std::function<void(const std::string&)> log) {
    // Each handler and hook holds its own copy of this pointer, so the commands live as long as
    // any of them, even if the caller drops the result.
    auto f = std::make_shared<FolderCommands>(window, db, std::move(settingsFile));
    // A failing statement leaves the view as it was and is logged, like the core's own routines.
    auto guarded = [log](const char* name, std::function<void()> run) {
        // The name is kept as a bare pointer, so it has to be a string literal or otherwise
        // outlive the handler.
        return [log, name, run = std::move(run)] {
            try {
                run();
            } catch (const std::exception& e) {
                if (log) log(std::string("[") + name + "] " + e.what());
            }
        };
    };
    commands[Command::NewFolder] = guarded("NewFolder1Click", [f] { f->NewFolder(); });
    commands[Command::RemoveFolder] = guarded("RemoveFolder1Click", [f] { f->RemoveFolder(); });
    commands[Command::EmptyTrash] = guarded("EmptyTrash1Click", [f] { f->EmptyTrash(); });
    commands[Command::CheckFolderIntegrity] = guarded("CheckFolderIntegrity1Click", [f] { f->CheckFolderIntegrity(); });
    view.buildFolderTree = guarded("BuildFolderTree", [f] { f->BuildFolderTree(); });
    view.syncFolderTree = guarded("SyncFolderTree", [f] { f->SyncFolderTree(); });
    view.saveFolderTree = guarded("SaveFolderTree", [f] { f->SaveFolderTree(); });
    window.folderHooks.edited = [f, guarded](int node, const std::string& text) {
        // The inner lambda may capture by reference because the guarded call runs at once, within
        // the hook's own call.
        guarded("TreeView1Edited", [&] { f->Rename(node, text); })();
    };
    // Not wrapped like the others: guarded takes a routine without a result, and this hook has to
    // return its answer.
    window.folderHooks.dropAccepted = [f](GridKind source, int node) { return f->DragOver(source, node); };
    window.folderHooks.dropped = [f, guarded](GridKind source, int node) {
        guarded("TreeView1DragDrop", [&] { f->Drop(source, node); })();
    };
    window.folderHooks.addMissingFolders = [f, guarded](bool sent) {
        guarded("AddMissingFolders", [&] {
            const FolderKind kind = sent ? FolderKind::Sent : FolderKind::Received;
            const auto missing = f->MissingFolders(kind);
            if (!missing.empty()) f->AddMissingFolders(missing, kind);
        })();
    };
    return f;
}

std::shared_ptr<FolderCommands> installFolderCommands(CoreControl& control, MainWindow& window,
                                                      MainWindowAdminView& view) {
    // The log handler refers to control, which must therefore outlive the installed handlers.
    // SettingsIni is called anew at each load or save instead of being kept.
    return installFolderCommands(
        control.handlers, window, view, control.data().database(), [] { return SettingsIni(); },
        [&control](const std::string& line) { control.messageLog().LogMessage(line); });
}

}  // namespace kv::ui
