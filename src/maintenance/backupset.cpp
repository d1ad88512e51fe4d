// Writing and reading backup sets through SQLite's online backup and libzip.
#include "maintenance/backupset.h"

#include "platform/sharedfiles.h"
#include "platform/text.h"
#include "storage/db.h"
#include "storage/zipblob.h"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {

// A link at the name goes itself; a link on the way to it is never entered.
void removeQuietly(const fs::path& p) { removeFileNoFollow(p.string()); }

// A snapshot needs a moment when no writer commits. Writers hold the file only while they
// commit, so short, frequent tries find such a moment even under a steady stream of
// writes, where the usual tenth of a second between tries would keep missing it.
const db::LockSettings kSnapshotLocks{5000, std::chrono::milliseconds(2)};

}  // namespace

bool SnapshotTableFile(const fs::path& source, const fs::path& target, std::string& error) {
    try {
        // The target is ours alone (a backup folder's copy): a leftover of an earlier run,
        // perhaps not even a table file, must not be written into.
        removeQuietly(target);
        db::copyTableFile(source, target, kSnapshotLocks);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        removeQuietly(target);
        return false;
    }
}

int ZipBackupSet(const fs::path& folder, const std::vector<fs::path>& copies, int level,
                 const std::function<void(int percent)>& packed_) {
    const fs::path archive = folder / kBackupSetName;
    fs::path work = archive;
    work += std::to_string(::getpid()).insert(0, 1, '.') + ".part";
    removeQuietly(work);
    int packed = 0;
    int err = 0;
    // The library writes by name: only into a folder reached without a link.
    zip_t* z = pathHasNoLinks(work.string()) ? zip_open(work.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err) : nullptr;
    if (z) {
        for (const fs::path& copy : copies) {
            zip_source_t* src = zip_source_file(z, copy.c_str(), 0, -1);
            if (!src) continue;
            const zip_int64_t idx =
                zip_file_add(z, copy.filename().c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
            if (idx < 0) {
                zip_source_free(src);
                continue;
            }
            zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                     static_cast<zip_uint32_t>(std::clamp(level, 1, 9)));
            ++packed;
        }
        // The library does the packing while it closes the archive, and says how far it is.
        int shown = -1;
        struct Hearing {
            const std::function<void(int)>* tell;
            int* shown;
        } hearing{&packed_, &shown};
        if (packed_)
            zip_register_progress_callback_with_state(
                z, 0.01,
                [](zip_t*, double done, void* state) {
                    auto* h = static_cast<Hearing*>(state);
                    const int percent = static_cast<int>(done * 100 + 0.5);
                    if (percent != *h->shown) (*h->tell)(*h->shown = percent);
                },
                nullptr, &hearing);
        if (packed == 0 || zip_close(z) != 0) {
            zip_discard(z);
            packed = 0;
        }
    }
    if (packed > 0) {
        // A rename replaces the earlier set of the same day whole (a link at its name too).
        if (!renameNoFollow(work.string(), archive.string())) packed = 0;
    }
    removeQuietly(work);
    return packed;
}

std::vector<ArchiveEntry> ListArchive(const fs::path& archive) {
    int err = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (!z) throw std::runtime_error(archive.string() + ": " + db::zipErrorText(err));
    std::vector<ArchiveEntry> out;
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        ArchiveEntry e;
        if (st.valid & ZIP_STAT_NAME) e.name = st.name;
        if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
        if (st.valid & ZIP_STAT_COMP_SIZE) e.compressedSize = st.comp_size;
        out.push_back(std::move(e));
    }
    zip_discard(z);
    return out;
}

BackupOutcome BackupTableFiles(const std::vector<std::string>& files, const fs::path& dataFolder,
                               const fs::path& folder, int level, OnCopyFailure onCopyFailure,
                               const BackupProgress& progress) {
    auto tell = [&](BackupStep::Kind kind, const std::string& file = {}, int percent = 0) {
        if (progress) progress(BackupStep{kind, file, percent});
    };
    BackupOutcome out;
    out.listed = static_cast<int>(files.size());
    std::vector<fs::path> copies;
    tell(BackupStep::CopyPhase);
    for (size_t i = 0; i < files.size(); ++i) {
        const fs::path name = fs::path(files[i]).filename();
        if (name.empty()) continue;
        tell(BackupStep::Copying, name.string());
        const fs::path target = folder / name;
        std::string error;
        if (SnapshotTableFile(dataFolder / name, target, error)) {
            copies.push_back(target);
            tell(BackupStep::Copied, name.string(), static_cast<int>((i + 1) * 100 / files.size()));
        } else {
            out.failures.push_back(name.string() + ": " + error);
            if (onCopyFailure == OnCopyFailure::Abort) {
                // The administrator is told and finds what was copied; no partial set is made
                // that a restore would later offer as a whole one.
                out.copied = static_cast<int>(copies.size());
                return out;
            }
        }
    }
    out.copied = static_cast<int>(copies.size());
    if (out.listed > 0 && out.copied == out.listed) tell(BackupStep::CopyDone);
    tell(BackupStep::Packing);
    out.packed = copies.empty() ? 0
                                : ZipBackupSet(folder, copies, level, [&](int percent) {
                                      tell(BackupStep::Packed, {}, percent);
                                  });
    tell(BackupStep::Deleting);
    for (size_t i = 0; i < copies.size(); ++i) {
        // A copy named like an archive could be the set itself, which must stay.
        if (lowerAscii(copies[i].extension().string()) != ".zip") removeQuietly(copies[i]);
        tell(BackupStep::Deleted, copies[i].filename().string(), static_cast<int>((i + 1) * 100 / copies.size()));
    }
    return out;
}

}  // namespace kv::maintenance
