// What the backup and restore dialog does apart from showing it: the file lists of a set
// or of any zip archive with their types, the rule that keeps a table's files and a fax
// table with its log table selected together, the set list from the backup history, and
// the restore, which unpacks through the one safe extractor into a private temporary
// folder and writes each chosen table back through SQLite, never over a live file.
#pragma once

#include "maintenance/backupset.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv::db {
class Tdm;
}

namespace kv::maintenance {

// One row of a file list.
struct RestoreRow {
    std::string name;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    std::string type;  // "Data File", "Index File", "Blob File"
    bool selected = false;
};

// The type column: in a backup set ".blb" is a blob file, ".idx" an index file and
// anything else a data file; in any other zip ".dat" is a data file, ".idx" an index file
// and anything else a blob file.
std::string SetEntryType(const std::string& name);
std::string ZipEntryType(const std::string& name);

// The rows of an archive's directory, none selected.
std::vector<RestoreRow> ListSetFiles(const std::filesystem::path& archive);
std::vector<RestoreRow> ListZipFiles(const std::filesystem::path& archive);

// After the row `changed` took its state: the same table's ".dat", ".idx" and ".blb" rows
// follow it, and so do the log table's three rows for the sent or received faxes (and the
// other way round). Names compare without regard to case; missing rows are skipped.
void ApplyGroupRule(std::vector<RestoreRow>& rows, size_t changed);

int SelectedCount(const std::vector<RestoreRow>& rows);
// "###,##0 File(s) Selected".
std::string SelectionCountText(const std::vector<RestoreRow>& rows);

// True when `choice` names the data folder itself (trailing separators and "." parts
// aside), where a backup may not go.
bool IsDataFolder(const std::filesystem::path& choice, const std::filesystem::path& dataFolder);

// One row of the backup history.
struct HistoryRow {
    std::string when;      // date and time text
    std::string location;  // folder of the set
    std::string files;     // "###,###,##0"
    std::string totalSize, compressedSize, ratio;
};
// The history file "backuphistory.log": one row per line, the six columns separated by
// tabs. Lines that do not have six columns are skipped.
std::vector<HistoryRow> LoadHistory(const std::filesystem::path& file);
void SaveHistory(const std::filesystem::path& file, const std::vector<HistoryRow>& rows);

// The ratio column: total / compressed with one decimal, the integer part left out when it
// is 0 (".5:1"); "?:?" when it cannot be computed.
std::string RatioText(uint64_t total, uint64_t compressed);
// The history row of a set just written in `folder` from `files` table files: the sizes
// read back from the archive's directory, the compressed size from the archive file.
HistoryRow MakeHistoryRow(const std::string& when, const std::filesystem::path& folder, int files);
// Rows whose sizes are missing (either is 0, or the ratio reads "0:1") get them again from
// their archive when it exists (0 when it cannot be read); other rows stay as they are.
void RefreshHistorySizes(std::vector<HistoryRow>& rows);

// The history file of a data folder: "backuphistory.log" in the parent of the working
// folder, which is the data folder.
std::filesystem::path HistoryFile(const std::filesystem::path& dataFolder);

// A manual backup of every table of `dm` into `folder` at `level`. Complete: the history
// row is appended to `history` and the file saved, section "backup" of the settings file
// records "lastbackup" (`when`) and "lastlocation", and ManualBackupPackLevel is `level`.
// Otherwise `failure` holds the warning: "Backup is aborting, copy phase failed" (a table
// file could not be copied: the copies made so far stay in `folder` and nothing is packed)
// or "Backup Aborted, File compress failed".
struct ManualBackupResult {
    bool complete = false;
    std::string failure;
    BackupOutcome outcome;
};
ManualBackupResult ManualBackup(db::Tdm& dm, const std::filesystem::path& folder, int level, const std::string& when,
                                std::vector<HistoryRow>& history, const BackupProgress& progress = {});

// A set row: the archive path and the history row's date and time.
struct SetRow {
    std::string archive;
    std::string created;
};
// From the newest history row to the oldest, each existing set once.
std::vector<SetRow> BuildSetList(const std::vector<HistoryRow>& history);

struct RestoreEvents {
    std::function<void(const std::string& text)> status;
    std::function<void(int percent)> progress;
    std::function<void(const std::string& text)> warning;
};

struct RestoreOutcome {
    int restored = 0;
    std::vector<std::string> failed;  // file names that could not be replaced
};

// Restores the selected rows' files of `archive` into `dataFolder`. Every entry is
// unpacked into a private temporary folder first, which is removed afterwards. A table
// file is written back through SQLite's backup into the table in place; a restored file
// that is not a table file of ours never replaces one. A file that cannot be restored is
// warned about by name ("File: " + name + " could not be replaced") and the others go on.
// When `dm` is given its tables are closed meanwhile and opened again afterwards, also
// after an error. Throws when the archive cannot be read (after that clean-up).
RestoreOutcome RestoreFiles(const std::filesystem::path& archive, const std::vector<RestoreRow>& rows,
                            const std::filesystem::path& dataFolder, db::Tdm* dm, const RestoreEvents& events);

}  // namespace kv::maintenance
