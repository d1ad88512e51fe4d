// The backup set: one zip archive "KVSRVBackupSet.zip" in a backup folder, one flat entry
// per table file. Each entry is a consistent snapshot of its table taken through SQLite
// while the server and the clients go on writing, never a copy of the live file. The
// automatic backup thread and the backup dialog write the same format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv::maintenance {

inline constexpr const char* kBackupSetName = "KVSRVBackupSet.zip";

// Takes a snapshot of the table file `source` into `target` (a private file: whatever lay
// there before is replaced). False with the reason in `error` when the source cannot be
// read as one of our table files or the target cannot be written.
bool SnapshotTableFile(const std::filesystem::path& source, const std::filesystem::path& target, std::string& error);

// Packs the copies into `folder`/KVSRVBackupSet.zip: deflate at `level` (1 to 9), file
// names only. The new set is written beside the old one and replaces it only when
// complete, so a failed packing leaves the earlier set as it was. The copies stay; the
// backup deletes them. Answers the number of files packed (0 when the archive could not
// be written). `packed`, when given, hears how far the packing is, in percent.
int ZipBackupSet(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& copies, int level,
                 const std::function<void(int percent)>& packed = {});

// One entry of a set or of any zip archive, from the archive's directory.
struct ArchiveEntry {
    std::string name;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
};
// The archive's entries in directory order; throws std::runtime_error when it cannot be read.
std::vector<ArchiveEntry> ListArchive(const std::filesystem::path& archive);

// A step of a backup, as it happens.
struct BackupStep {
    enum Kind {
        CopyPhase,  // the copies begin
        Copying,    // `file` is being copied
        Copied,     // `file` is copied; `percent` of the listed files are handled
        CopyDone,   // every listed file is copied
        Packing,    // the copies are being packed into the set
        Packed,     // `percent` of the packing is done
        Deleting,   // the copies are being deleted
        Deleted,    // the copy of `file` is deleted; `percent` of the copies are handled
    };
    Kind kind;
    std::string file;  // the table file's name
    int percent = 0;
};
using BackupProgress = std::function<void(const BackupStep&)>;

// What one backup did.
struct BackupOutcome {
    int listed = 0;
    int copied = 0;
    int packed = 0;
    std::vector<std::string> failures;  // one line per file that could not be copied
    // Every listed file was snapshotted and packed; a backup of nothing is no backup.
    bool complete() const { return listed > 0 && copied == listed && packed == copied; }
};

// What a backup does with a table file that cannot be copied.
enum class OnCopyFailure {
    PackTheRest,  // go on with the others and pack what was copied (the automatic backup)
    Abort,        // end there: the copies made so far stay in the folder, nothing is packed
};

// Snapshots every listed table file (full paths; only their file names are used, read from
// `dataFolder`) into `folder`, packs them into the set there and deletes the copies,
// packed or not: they are private snapshots. `folder` must exist.
BackupOutcome BackupTableFiles(const std::vector<std::string>& files, const std::filesystem::path& dataFolder,
                               const std::filesystem::path& folder, int level, OnCopyFailure onCopyFailure,
                               const BackupProgress& progress = {});

}  // namespace kv::maintenance
