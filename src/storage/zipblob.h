// Zipped blob columns: a fax image or call log travels through a blob column as a zip
// archive holding one file, packed at level 4. Extraction reads only the first entry's
// bytes into the target the caller names: an entry's own name never becomes a path.
#pragma once

#include "storage/dbtable.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::db {

// Largest file a blob may unpack to; bigger entries are refused.
constexpr uint64_t kMaxBlobEntrySize = 512ull * 1024 * 1024;

// Packs `file` into the blob column of the table's current row (put into edit when
// browsing); the caller posts. True on success; false when the row could not be edited,
// packing failed or loading the column failed. A missing `file` raises
// std::filesystem::filesystem_error.
bool CompressFileToBlob(Table& table, const std::string& field, const std::filesystem::path& file);
// Unpacks the blob column of the current row into `target`. True when the target holds
// the entry's bytes afterwards.
bool ExtractBlobToFile(Table& table, const std::string& field, const std::filesystem::path& target);
// As ExtractBlobToFile, with the reason of a failure in `message` (untouched on success).
// `blobAtFault`, when given, tells whether the blob itself is unusable (empty, no archive
// of one readable entry, too large, damaged) rather than the target not writable.
bool ExtractBlobToFileChecked(Table& table, const std::string& field, const std::filesystem::path& target,
                              std::string& message, uint64_t maxSize = kMaxBlobEntrySize,
                              bool* blobAtFault = nullptr);
// Empties the blob column of the current row and posts; an empty field name does nothing.
// False when the row could not be edited (held by another program past the lock wait).
bool ClearBlobField(Table& table, const std::string& field);
// Limits of an archive extraction: entries, bytes of one entry, bytes of all of them.
struct ExtractLimits {
    uint64_t maxEntries = 1000;
    uint64_t maxEntrySize = kMaxBlobEntrySize;
    uint64_t maxTotalSize = 8ull * 1024 * 1024 * 1024;
};
// One file an extraction wrote: the entry's base name and where it lies now.
struct ExtractedFile {
    std::string name;
    std::filesystem::path path;
};
// The one way the server unpacks a whole archive (restores, merges, log viewers): every
// file entry goes into `folder` under the base name of its entry name only (folder parts
// of either slash dropped; a name that is empty, "." or ".." is skipped), replacing a file
// of that name there; links planted in the folder are replaced, never followed. Throws
// std::runtime_error when the archive cannot be read, an entry is damaged or the limits
// are passed; files written before stay.
// `progress`, when given, hears each entry's name and how far it is written, in percent
// of its size (from 0 to 100).
using ExtractProgress = std::function<void(const std::string& name, int percent)>;
std::vector<ExtractedFile> ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                          const ExtractLimits& limits = {}, const ExtractProgress& progress = {});
// Writes a zip archive holding the one file under its own name, level 4.
bool ZipFile(const std::filesystem::path& file, const std::filesystem::path& archive);

// libzip's text for an error code (as zip_open reports it).
std::string zipErrorText(int code);

// The work file of a blob: the path with its extension replaced by ".zip", or with ".zip"
// added when that would be the path itself.
std::filesystem::path zipWorkFile(const std::filesystem::path& file);
// Whether a zipped blob holds exactly the bytes of `file` as its one entry.
bool BlobHoldsFile(const Blob& blob, const std::filesystem::path& file);
// The file zipped as a zipped blob column holds it (through its work file, which is
// removed); nothing when zipping fails.
std::optional<Blob> zippedBlob(const std::string& file);

}  // namespace kv::db
