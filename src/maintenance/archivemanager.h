// The archive manager apart from its window: the archives with their row counts, the fax
// folders of an archive as a tree, the rows of one folder, and the commands on selected
// rows (delete, restore into the working tables, move into another archive), each row in
// one transaction. Creating and deleting archives, with their refusals. Questions go to the
// caller through `Ask`; the texts are the window's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv::db {
class Connection;
class Row;
}  // namespace kv::db

namespace kv::maintenance {

enum class ArchivePage { Sent, Received };

// A yes/no question; true for Yes.
using Ask = std::function<bool(const std::string& question)>;
// After each handled key: its position (from 1), the count, the progress text.
using ArchiveProgress = std::function<void(int index, int count, const std::string& text)>;

struct ArchiveSummaryRow {
    std::string name, location, recvCount, sentCount;  // counts "###,###,###,##0"
};

struct FolderNode {
    std::string text;
    std::vector<FolderNode> children;
};

// The distinct folders split at "\" into a tree, each level once, children in order of
// their first appearance (the folders come sorted).
std::vector<FolderNode> BuildFolderTree(const std::vector<std::string>& folders);

// The folder a node path of the window's tree stands for: "Archives\Incoming Faxes\A\B" is
// "A\B"; "Archives\Outgoing Faxes" is "".
std::string FolderOfNodePath(const std::string& nodePath);

// Counts as the summary shows them: "1,234".
std::string FormatRecordCount(int64_t n);

// Where the outcome of a create or delete goes: a warning (the dialog stays), or the
// information shown when it was done.
struct ArchiveOutcome {
    bool done = false;
    std::string warning;
    std::string information;
};

// Creates the archive `name` in `folder` from the two build scripts in the program folder.
// Refuses a name already listed (without case) and a folder that is not there and is not
// to be created.
ArchiveOutcome CreateArchive(const std::string& name, const std::string& folder, const Ask& ask);

class ArchiveManager {
public:
    // `dataFolder`: the working tables that restore writes into.
    explicit ArchiveManager(std::filesystem::path dataFolder);
    ~ArchiveManager();

    // The archive named; false when its folder does not exist (nothing changes). Adds the
    // sent archive's newer column to an archive table made before it.
    bool OpenArchive(const std::string& name);
    const std::string& currentName() const { return name_; }
    const std::string& currentFolder() const { return folder_; }

    // Distinct non-empty folders of the page's archive table, ascending.
    std::vector<std::string> Folders(ArchivePage page);
    // The rows of one folder ("" for those without), blobs left out, in key order.
    std::vector<db::Row> Rows(ArchivePage page, const std::string& folder);
    // Every archive of the list with its row counts.
    std::vector<ArchiveSummaryRow> Summary();

    // The commands on selected keys; keys whose row is gone are skipped. Each returns the
    // rows handled; a failing row ends the command with the error (earlier rows stay done).
    int DeleteRows(ArchivePage page, const std::vector<int64_t>& keys, const ArchiveProgress& progress = {});
    int RestoreRows(ArchivePage page, const std::vector<int64_t>& keys, const ArchiveProgress& progress = {});
    // Into the archive `target`; a target whose folder is missing gives the warning and
    // moves nothing.
    int MoveRows(ArchivePage page, const std::vector<int64_t>& keys, const std::string& target,
                 std::string& warning, const ArchiveProgress& progress = {});

    // The question the window asks before each command.
    static std::string DeleteQuestion(int n);
    static std::string RestoreQuestion();
    std::string MoveQuestion(const std::string& target) const;

    // The zipped fax image of a row written to `apfFile` and unpacked to the same name with
    // ".tif": the TIFF's path, or empty with `warning` set. A page that cannot be decoded is
    // left out of the TIFF and named in `leftOut` (empty when every page is there).
    std::filesystem::path ExtractImage(ArchivePage page, int64_t key, const std::filesystem::path& apfFile,
                                       std::string& warning, std::string* leftOut = nullptr);

    // Deletes the archive of a summary row. `lastArchive` and `autoArchiveName` (settings)
    // fall back to the default archive when they named it; the manager reopens `lastArchive`.
    ArchiveOutcome DeleteArchive(const ArchiveSummaryRow& row, const Ask& ask, std::string& lastArchive,
                                 std::string& autoArchiveName);

    // Set once rows were restored into the sent or the received table.
    bool sentRestored = false;
    bool receivedRestored = false;

private:
    std::filesystem::path archiveFile(ArchivePage page) const;

    std::filesystem::path dataFolder_;
    std::string name_, folder_;
};

}  // namespace kv::maintenance
