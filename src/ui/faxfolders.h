// Fax folders and the trash: the FOLDER column of the sent and received tables and its
// mirror below the two roots of the navigation tree. The rules (names, node paths, drops)
// and the statements are UI-free; `FolderCommands` joins them to the main window's tree.
#pragma once

#include "ui/commands.h"
#include "ui/gridcolumns.h"
#include "ui/navtree.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv {
class IniFile;
}
namespace kv::db {
class Database;
}

namespace kv::ui {

class CoreControl;
class MainWindow;
class MainWindowAdminView;
class TFmprogress;

// The sent ("S") or the received ("R") side.
enum class FolderKind { Sent, Received };

extern const char* const kOutgoingFolderRoot;  // "Fax Folders\Outgoing Faxes"
extern const char* const kIncomingFolderRoot;  // "Fax Folders\Incoming Faxes"
const char* FolderRootPath(FolderKind kind);
// "Trash\Outgoing" or "Trash\Incoming".
const char* TrashValue(FolderKind kind);
bool IsTrashValue(const std::string& value);
// The node path of a FOLDER value: "Fax Folders\" and a trash value, else below the root.
std::string FolderNodePath(const std::string& value, FolderKind kind);
// The side a node belongs to, by its root (or its trash node); nothing for other nodes.
std::optional<FolderKind> FolderKindOfNode(const NavTree& tree, int node);
// A user folder: below one of the two roots.
bool IsUserFolderNode(const NavTree& tree, int node);

// "New Folder", else "New Folder(n)" with the smallest n whose name is free below `parent`.
std::string NewFolderName(const NavTree& tree, int parent);

enum class FolderNameCheck { Ok, Empty, Separator, Duplicate, Trash };
// Whether `node` (a user folder) may be named `name`: not empty, without "\", unique
// among its siblings (exactly, letter case included), and not "Trash" right below a root,
// whose rows would read as the trash.
FolderNameCheck CheckFolderName(const NavTree& tree, int node, const std::string& name);
// The warning for a refused name.
std::string FolderNameMessage(FolderNameCheck check);

// Whether rows of a grid may be dropped on a node: their own trash, or, when the node is not
// the selected one, their own root and its folders.
bool FolderDropAccepted(const NavTree& tree, int node, FolderKind source, int selectedNode);
// The FOLDER value rows dropped on a node get: the trash value of their side on a trash
// node, empty on a root, else the folder's value.
std::string FolderDropValue(const NavTree& tree, int node, FolderKind source);

// The folder statements on the sent and received tables; every value bound.
class FolderRows {
public:
    explicit FolderRows(db::Database& db) : db_(db) {}
    // The row with the key goes to its side's trash; the rows changed (0: gone).
    int64_t MoveToTrash(FolderKind kind, int64_t key);
    // A rename: the folder's rows and those of its sub-folders in one statement; the rows
    // changed.
    int64_t RenameFolderRows(const std::string& oldValue, const std::string& newValue, FolderKind kind);
    // Rows in the folder or below it.
    int64_t CountFolderRows(const std::string& value, FolderKind kind);
    // Moves those rows to the trash; the rows changed.
    int64_t MoveFolderRowsToTrash(const std::string& value, FolderKind kind);
    // Rows in the trash, by the same test the emptying deletes by.
    int64_t CountTrashRows(FolderKind kind);
    // Empties the images and logs of the trash rows, then deletes them; the rows deleted.
    // `progress` hears the percentage done.
    int64_t EmptyTrashRows(FolderKind kind, const std::function<void(int)>& progress = {});
    // Distinct non-empty FOLDER values in ascending order.
    std::vector<std::string> FolderValues(FolderKind kind);
    // Sets FOLDER on the rows with these keys; the rows changed.
    int64_t MoveRowsToFolder(FolderKind kind, const std::vector<int64_t>& keys, const std::string& value);

private:
    db::Database& db_;
};

// The user folders kept in the settings file: `Folders_Incoming` and `Folders_Outgoing`.
struct SavedFolder {
    FolderKind kind;
    std::string value;
};
// The incoming entries, then the outgoing ones; absent and empty keys are skipped.
std::vector<SavedFolder> ReadSavedFolders(const IniFile& ini);
// Writes the user folders of each side whose root exists, in tree order.
void WriteSavedFolders(const NavTree& tree, IniFile& ini);

// The folder commands of the tree on the main window.
class FolderCommands {
public:
    FolderCommands(MainWindow& window, db::Database& db, std::function<IniFile()> settingsFile);

    void NewFolder();
    void RemoveFolder();
    void EmptyTrash();
    void CheckFolderIntegrity();
    // The node's text was edited in place.
    void Rename(int node, const std::string& text);
    bool DragOver(GridKind source, int node) const;
    // Moves the selected rows of the source grid to the node's folder.
    void Drop(GridKind source, int node);

    // The side's FOLDER values that have no node in the tree.
    std::vector<std::string> MissingFolders(FolderKind kind);
    int CountMissingFolders(FolderKind kind) { return int(MissingFolders(kind).size()); }
    void AddMissingFolders(const std::vector<std::string>& values, FolderKind kind);
    void AddFolderPath(const std::string& value, FolderKind kind);
    void SyncFolderTree();
    void BuildFolderTree();
    void LoadFolderTree();
    void SaveFolderTree();

    // Sees the progress window of the emptying once it shows (tests picture it).
    std::function<void(TFmprogress&)> progressShown;

private:
    MainWindow& w_;
    FolderRows rows_;
    std::function<IniFile()> settingsFile_;
};

// Gives the tree popup's folder commands, the in-place rename, the drops and the window's
// folder-tree operations to the folder commands on the program's data module.
std::shared_ptr<FolderCommands> installFolderCommands(CommandHandlers& commands,
                                                      MainWindow& window, MainWindowAdminView& view, db::Database& db,
                                                      std::function<IniFile()> settingsFile,
                                                      std::function<void(const std::string&)> log);
// The same on the program's core: its command handlers, data module, settings file and message log.
std::shared_ptr<FolderCommands> installFolderCommands(CoreControl& control, MainWindow& window,
                                                      MainWindowAdminView& view);

}  // namespace kv::ui
