// One-file zip archives in blob columns, through libzip.
#include "storage/zipblob.h"

#include "platform/fdio.h"
#include "platform/sharedfiles.h"
#include "storage/funcs.h"
#include "storage/ziplib.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace kv::db {

namespace fs = std::filesystem;

fs::path zipWorkFile(const fs::path& file) {
    fs::path p = file;
    p.replace_extension(".zip");
    // A file that is itself named ".zip" must not be its own work file.
    if (p == file) p += ".zip";
    return p;
}

std::string zipErrorText(int code) {
    zip_error_t ze;
    Zip().zip_error_init_with_code(&ze, code);
    std::string msg = Zip().zip_error_strerror(&ze);
    Zip().zip_error_fini(&ze);
    return msg;
}

namespace {

void removeQuietly(const fs::path& p) {
    removeFileNoFollow(p.string());  // a link goes itself, never what it points to
}

// Owner write permission on a file we are about to replace (our stand-in for clearing
// the read-only attribute); failures are swallowed. A symbolic link is left alone: its
// target may lie anywhere.
void clearReadOnly(const fs::path& p) {
    std::error_code ec;
    if (!pathHasNoLinks(p.string(), true)) return;
    if (fs::symlink_status(p, ec).type() == fs::file_type::regular)
        fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
}

// Creates `p` as a new file; whatever sits at the path (a link planted there included)
// makes it fail rather than be followed. -1 on failure.
int createNew(const fs::path& p) {
    return openNoFollow(p.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
}

// A new file beside `target` under a name of its own, to be renamed over the target when
// complete; a rename replaces a link at the target's path instead of following it.
int createBeside(const fs::path& target, fs::path& work) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        work = target;
        work += std::to_string(::getpid()).insert(0, 1, '.') + "-" + std::to_string(counter++) + "-" +
                std::to_string(rd() % 1000000) + ".part";
        const int fd = createNew(work);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool packOne(const fs::path& file, const fs::path& archive) {
    if (!pathHasNoLinks(archive.string())) return false;  // the library writes by name
    int err = 0;
    zip_t* z = Zip().zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return false;
    zip_source_t* src = Zip().zip_source_file(z, file.c_str(), 0, -1);
    if (!src) {
        Zip().zip_discard(z);
        return false;
    }
    zip_int64_t idx = Zip().zip_file_add(z, file.filename().c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        Zip().zip_source_free(src);
        Zip().zip_discard(z);
        return false;
    }
    Zip().zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 4);
    if (Zip().zip_close(z) != 0) {
        Zip().zip_discard(z);
        removeQuietly(archive);
        return false;
    }
    return true;
}

// How writing one entry out ended.
enum class EntryWrite { Done, Damaged, TooLarge, CannotCreate, CannotWrite };

// Writes the open entry `f` into `target` through a file beside it, put in place only when
// the whole entry was read and written; the partial file goes on any failure.
// `withinLimits` is told each block's size and says whether the bytes so far may go on.
EntryWrite writeEntry(zip_file_t* f, const fs::path& target, const std::function<bool(uint64_t)>& withinLimits) {
    fs::path work;
    const int fd = createBeside(target, work);
    if (fd < 0) return EntryWrite::CannotCreate;
    EntryWrite result = EntryWrite::Done;
    char buf[65536];
    while (result == EntryWrite::Done) {
        const zip_int64_t got = Zip().zip_fread(f, buf, sizeof buf);
        if (got < 0) {  // includes a CRC mismatch at the end of the entry
            result = EntryWrite::Damaged;
            break;
        }
        if (got == 0) break;
        if (!withinLimits(static_cast<uint64_t>(got))) {  // the stored size may lie
            result = EntryWrite::TooLarge;
            break;
        }
        if (!WriteAll(fd, buf, static_cast<size_t>(got))) result = EntryWrite::CannotWrite;
    }
    if (::close(fd) != 0 && result == EntryWrite::Done) result = EntryWrite::CannotWrite;
    if (result == EntryWrite::Done && !renameNoFollow(work.string(), target.string()))
        result = EntryWrite::CannotCreate;
    if (result != EntryWrite::Done) removeQuietly(work);
    return result;
}

// Whether a libzip error lies in the archive's bytes rather than in the system reading them.
bool archiveAtFault(int zipError) {
    switch (zipError) {
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
        case ZIP_ER_WRITE:
        case ZIP_ER_SEEK:
        case ZIP_ER_MEMORY:
        case ZIP_ER_TMPOPEN:
        case ZIP_ER_CLOSE:
        case ZIP_ER_REMOVE:
        case ZIP_ER_RENAME:
        case ZIP_ER_TELL:
        case ZIP_ER_INTERNAL: return false;
        default: return true;
    }
}

// Unpacks the archive's first entry into target. Returns "" on success, else the reason;
// `atFault` tells whether the archive itself is the cause.
std::string unpackFirst(const fs::path& archive, const fs::path& target, uint64_t maxSize, bool& noEntries,
                        bool& atFault) {
    noEntries = false;
    atFault = true;
    int err = 0;
    zip_t* z = Zip().zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (!z) {
        atFault = archiveAtFault(err);
        return zipErrorText(err);
    }
    zip_int64_t n = Zip().zip_get_num_entries(z, 0);
    if (n <= 0) {
        Zip().zip_discard(z);
        noEntries = true;
        return "Compressed Blob is empty";
    }
    if (n > 1) {
        // A blob holds exactly one file; several entries are not ours to choose from.
        Zip().zip_discard(z);
        return "Compressed Blob holds " + std::to_string(n) + " files; a blob holds one";
    }
    zip_stat_t st;
    Zip().zip_stat_init(&st);
    if (Zip().zip_stat_index(z, 0, 0, &st) != 0) {
        std::string msg = Zip().zip_strerror(z);
        atFault = archiveAtFault(Zip().zip_error_code_zip(Zip().zip_get_error(z)));
        Zip().zip_discard(z);
        return msg;
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > maxSize) {
        Zip().zip_discard(z);
        return "Compressed Blob entry is too large";
    }
    zip_file_t* f = Zip().zip_fopen_index(z, 0, 0);
    if (!f) {
        std::string msg = Zip().zip_strerror(z);
        atFault = archiveAtFault(Zip().zip_error_code_zip(Zip().zip_get_error(z)));
        Zip().zip_discard(z);
        return msg;
    }
    uint64_t total = 0;
    const EntryWrite written = writeEntry(f, target, [&](uint64_t got) { return (total += got) <= maxSize; });
    std::string reason;
    switch (written) {
        case EntryWrite::Done: break;
        case EntryWrite::Damaged: reason = Zip().zip_file_strerror(f); break;
        case EntryWrite::TooLarge: reason = "Compressed Blob entry is too large"; break;
        case EntryWrite::CannotCreate: reason = "Cannot create " + target.string(); break;
        case EntryWrite::CannotWrite: reason = "Cannot write " + target.string(); break;
    }
    atFault = written != EntryWrite::CannotCreate && written != EntryWrite::CannotWrite;
    Zip().zip_fclose(f);
    Zip().zip_discard(z);
    return reason;
}

// The last path component of an entry name, by either slash; empty when unusable.
std::string entryBaseName(const std::string& entry) {
    const size_t cut = entry.find_last_of("/\\");
    std::string base = cut == std::string::npos ? entry : entry.substr(cut + 1);
    if (base == "." || base == "..") return {};
    return base;
}

}  // namespace

std::vector<ExtractedFile> ExtractArchive(const fs::path& archive, const fs::path& folder, const ExtractLimits& limits,
                                          const ExtractProgress& progress) {
    int err = 0;
    zip_t* z = Zip().zip_open(archive.c_str(), ZIP_RDONLY, &err);
    if (!z) throw std::runtime_error(archive.string() + ": " + zipErrorText(err));
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { Zip().zip_discard(p); });
    const zip_int64_t n = Zip().zip_get_num_entries(z, 0);
    if (n < 0 || static_cast<uint64_t>(n) > limits.maxEntries)
        throw std::runtime_error(archive.string() + " holds more than " + std::to_string(limits.maxEntries) + " entries");
    std::vector<ExtractedFile> out;
    uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* raw = Zip().zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        if (!raw) continue;
        const std::string base = entryBaseName(raw);
        if (base.empty()) continue;  // a folder entry, or a name that is no file name
        zip_file_t* f = Zip().zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        if (!f) throw std::runtime_error(archive.string() + ": entry " + base + " cannot be read");
        const fs::path target = folder / base;
        uint64_t size = 0;
        uint64_t expected = 0;  // the directory's word for it, only to show progress by
        if (progress) {
            zip_stat_t st;
            Zip().zip_stat_init(&st);
            if (Zip().zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
                expected = st.size;
            progress(base, 0);
        }
        int shown = 0;
        const EntryWrite written = writeEntry(f, target, [&](uint64_t got) {
            size += got;
            total += got;
            if (progress && expected > 0) {
                const int percent = static_cast<int>(std::min<uint64_t>(size, expected) * 100 / expected);
                if (percent != shown) progress(base, shown = percent);
            }
            return size <= limits.maxEntrySize && total <= limits.maxTotalSize;
        });
        Zip().zip_fclose(f);
        switch (written) {
            case EntryWrite::Done: break;
            case EntryWrite::Damaged: throw std::runtime_error(archive.string() + ": entry " + base + " is damaged");
            case EntryWrite::TooLarge:
                throw std::runtime_error(archive.string() + " unpacks to more than the allowed size");
            case EntryWrite::CannotCreate: throw std::runtime_error("Cannot create " + target.string());
            case EntryWrite::CannotWrite: throw std::runtime_error("Cannot write " + target.string());
        }
        if (progress && shown != 100) progress(base, 100);
        out.push_back({base, target});
    }
    return out;
}

bool ZipFile(const fs::path& file, const fs::path& archive) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    removeQuietly(archive);
    return packOne(file, archive);
}

bool CompressFileToBlob(Table& table, const std::string& field, const fs::path& file) {
    if (table.state() == TableState::Browse && !table.edit()) return false;
    // A missing source is the caller's error, not a quiet false.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw fs::filesystem_error("Cannot compress into a blob", file, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    fs::path archive = zipWorkFile(file);
    clearReadOnly(archive);
    removeQuietly(archive);
    bool ok = false;
    if (packOne(file, archive)) {
        try {
            table.setBlob(field, {});
            table.loadBlobFromFile(field, archive);
            ok = true;
        } catch (const std::exception&) {
            ok = false;  // an error while loading the column gives false
        }
    }
    removeQuietly(archive);
    return ok;
}

bool ExtractBlobToFileChecked(Table& table, const std::string& field, const fs::path& target, std::string& message,
                              uint64_t maxSize, bool* blobAtFault) {
    bool atFault = false;
    struct Tell {
        bool& from;
        bool* to;
        ~Tell() {
            if (to) *to = from;
        }
    } tell{atFault, blobAtFault};
    fs::path archive = zipWorkFile(target);
    clearReadOnly(archive);
    clearReadOnly(target);
    removeQuietly(archive);
    removeQuietly(target);
    std::string bytes;
    try {
        if (table.blobSize(field) == 0) {
            message = "Blob Size is Zero";
            atFault = true;
            return false;
        }
        bytes = table.blob(field);
        const int fd = createNew(archive);
        int err = fd < 0 ? errno : 0;
        const bool written = fd >= 0 && WriteAll(fd, bytes.data(), bytes.size());
        if (fd >= 0 && !written) err = errno;
        if (fd >= 0 && ::close(fd) != 0 && written) {
            message = "Cannot write " + archive.string() + ": " + std::strerror(errno);
            return false;
        }
        if (!written) {
            // The system's reason (a full or read-only disk) is the one to act on.
            message = (fd < 0 ? "Cannot create " : "Cannot write ") + archive.string() + ": " + std::strerror(err);
            return false;
        }
    } catch (const std::exception& e) {
        message = e.what();
        return false;
    }
    bool noEntries = false;
    std::string reason = unpackFirst(archive, target, maxSize, noEntries, atFault);
    std::error_code ec;
    if (!reason.empty() || !fs::exists(target, ec)) {
        message = reason.empty() ? "Uncompressed Blob file does not exist" : reason;
        if (reason.empty()) atFault = false;
        return false;  // the work file stays for inspection
    }
    atFault = false;
    removeQuietly(archive);
    return true;
}

bool ExtractBlobToFile(Table& table, const std::string& field, const fs::path& target) {
    std::string message;
    return ExtractBlobToFileChecked(table, field, target, message);
}

bool ClearBlobField(Table& table, const std::string& field) {
    if (field.empty()) return true;
    if (table.state() == TableState::Browse && !table.edit()) return false;
    table.setBlob(field, {});
    table.post();
    return true;
}

bool BlobHoldsFile(const Blob& blob, const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || blob.bytes.empty()) return false;
    zip_error_t ze;
    Zip().zip_error_init(&ze);
    zip_source_t* src = Zip().zip_source_buffer_create(blob.bytes.data(), blob.bytes.size(), 0, &ze);
    Zip().zip_error_fini(&ze);
    if (!src) return false;
    zip_t* z = Zip().zip_open_from_source(src, ZIP_RDONLY, nullptr);
    if (!z) {
        Zip().zip_source_free(src);
        return false;
    }
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(z, [](zip_t* p) { Zip().zip_discard(p); });
    zip_stat_t st;
    Zip().zip_stat_init(&st);
    if (Zip().zip_get_num_entries(z, 0) != 1 || Zip().zip_stat_index(z, 0, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size != size)
        return false;
    zip_file_t* f = Zip().zip_fopen_index(z, 0, 0);
    if (!f) return false;
    std::ifstream in(file, std::ios::binary);
    char a[65536], b[65536];
    bool same = static_cast<bool>(in);
    uint64_t left = size;
    while (same && left > 0) {
        const zip_int64_t got = Zip().zip_fread(f, a, sizeof a);
        if (got <= 0) {
            same = false;
            break;
        }
        in.read(b, got);
        same = in.gcount() == got && std::memcmp(a, b, static_cast<size_t>(got)) == 0;
        left -= static_cast<uint64_t>(got);
    }
    Zip().zip_fclose(f);
    return same;
}

std::optional<Blob> zippedBlob(const std::string& file) {
    const std::filesystem::path zip = zipWorkFile(file);
    std::optional<Blob> blob;
    if (ZipFile(file, zip)) {
        std::ifstream in(zip, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in) blob = Blob{bytes.str()};
    }
    ForceDeleteFile(zip.string());
    return blob;
}

}  // namespace kv::db
