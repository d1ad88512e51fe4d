// Reaching files below the shared data folder without following links planted there.
#include "platform/sharedfiles.h"

#include "platform/fdio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace kv {

namespace {

// Guards the folder list, the sink and its ticket. It is not recursive, so nothing that may come
// back into these functions runs while it is held.
std::mutex registryMutex;
std::vector<std::string> sharedFolders;
LinkRefusalSink refusalSink;
int sinkTicket = 0;

// Works on the text alone, apart from the current directory for a relative path: "/data/a/../b/"
// becomes "/data/b", and "/" stays. Registered folders and looked-up paths both pass through here,
// so they can be compared as strings.
std::string normalPath(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) p = path;
    p = p.lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

void report(const std::string& line) {
    LinkRefusalSink sink;
    {
        // The sink is copied and the lock dropped before the call, since a sink that came back
        // into this registry would otherwise deadlock.
        std::lock_guard<std::mutex> lock(registryMutex);
        sink = refusalSink;
    }
    if (sink)
        sink(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// A failed fstatat counts as no link and overwrites errno, so a caller that still needs its
// earlier error must save it first.
bool isLinkAt(int dirFd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

std::string specialFileText(const std::string& path) { return "Refused special file: " + path; }

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

void addSharedFolder(const std::string& folder) {
    if (folder.empty()) return;
    const std::string p = normalPath(folder);
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto& f : sharedFolders)
        if (f == p) return;
    sharedFolders.push_back(p);
}

std::string sharedFolderOf(const std::string& path) {
    if (path.empty()) return {};
    const std::string p = normalPath(path);
    std::lock_guard<std::mutex> lock(registryMutex);
    std::string best;
    for (const auto& f : sharedFolders) {
        // The trailing slash keeps "/data" from matching "/database/x", and the size test leaves
        // out the folder itself. The longest match wins: with "/data" and "/data/in" registered,
        // "/data/in/a" yields "/data/in".
        const std::string prefix = f == "/" ? f : f + "/";
        if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 && f.size() > best.size()) best = f;
    }
    return best;
}

int setLinkRefusalSink(LinkRefusalSink sink) {
    std::lock_guard<std::mutex> lock(registryMutex);
    refusalSink = std::move(sink);
    // Each call gets a higher number, so an earlier owner that clears late does no harm: after
    // tickets 1 and 2, clearing 1 leaves the second sink in place.
    return ++sinkTicket;
}

void clearLinkRefusalSink(int ticket) {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (ticket == sinkTicket) refusalSink = nullptr;
}

std::string linkRefusalText(const std::string& link) { return "Refused link: " + link; }

namespace {
std::mutex toldMutex;
std::set<std::string> toldLinks;
}  // namespace

void reportLinkRefusal(const std::string& link, bool once) {
    if (once) {
        std::lock_guard<std::mutex> lock(toldMutex);
        // The normalised path is the key, so two spellings of one link are told once. The lock
        // ends with this block, before the sink is called.
        if (!toldLinks.insert(normalPath(link)).second) return;
    }
    report(linkRefusalText(link));
}

void forgetLinkRefusal(const std::string& link) {
    std::lock_guard<std::mutex> lock(toldMutex);
    if (!toldLinks.empty()) toldLinks.erase(normalPath(link));
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        // The old descriptor is closed before the new one is taken over, and release() empties the
        // source, so a descriptor has one owner at a time.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

// Below a shared folder the walk opens each component relative to the descriptor of the one
// before, so renaming a folder meanwhile cannot redirect it. For "/data/in/a.tif" under "/data" it
// opens "/data", then "in", and returns that with leaf "a.tif". The leaf itself is neither opened
// nor checked; callers do that relative to the returned descriptor.
UniqueFd openParentFolder(const std::string& path, std::string& leaf, bool create) {
    leaf.clear();
    if (path.empty()) {
        errno = ENOENT;
        return UniqueFd();
    }
    const fs::path p = normalPath(path);
    // The path "/" gives an empty leaf, which the removing functions test for.
    leaf = p.filename().string();
    const fs::path parent = p.parent_path();
    const std::string root = sharedFolderOf(p.string());
    if (root.empty()) {
        if (create) {
            std::error_code ec;
            // The error is dropped because the open below fails in turn and sets errno.
            fs::create_directories(parent, ec);
        }
        return UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // No O_NOFOLLOW here: the shared folder's own path may be a link. It is not created here
    // either, even with `create`.
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return dir;
    std::string walked = root;
    // When the file lies directly in the shared folder the relative path is ".", which is skipped,
    // and the root descriptor is returned.
    for (const auto& part : parent.lexically_relative(root)) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        walked = joined(walked, name);
        // The second round exists only for a folder just made. If it is missing again by then, the
        // call fails instead of looping.
        for (int attempt = 0;; ++attempt) {
            const int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                dir = UniqueFd(fd);
                break;
            }
            // Saved because the link test makes its own system call. The link is looked for
            // explicitly since the open may report it as ENOTDIR as well as ELOOP.
            const int err = errno;
            if (isLinkAt(dir.get(), name)) {
                report(linkRefusalText(walked));
                errno = ELOOP;
                return UniqueFd();
            }
            if (err == ENOENT && create && attempt == 0) {
                // EEXIST means someone else made the name in between; the next open decides
                // whether it is a real folder.
                if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return UniqueFd();
                continue;
            }
            errno = err;
            return UniqueFd();
        }
    }
    return dir;
}

int openNoFollow(const std::string& path, int flags, mode_t mode) {
    if (sharedFolderOf(path).empty()) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
    std::string leaf;
    UniqueFd dir = openParentFolder(path, leaf);
    if (!dir) return -1;
    // O_TRUNC counts as writing even with O_RDONLY, because it would destroy the contents.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
    // Truncation waits until the file is known to be ours alone; a FIFO planted there must
    // not block the open.
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | (writing ? O_NONBLOCK : 0);
    UniqueFd fd(::openat(dir.get(), leaf.c_str(), openFlags, mode));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        // A write-only, non-blocking open of a FIFO without a reader fails rather than waits, so
        // special files must be recognised here as well as after a successful open.
        const bool there = ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && S_ISLNK(st.st_mode)) {
            report(linkRefusalText(path));
            errno = ELOOP;
        } else if (there && writing && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            report(specialFileText(path));
            errno = err;
        } else {
            errno = err;
        }
        return -1;
    }
    if (writing) {
        struct stat st {};
        // The open descriptor is examined, not the name, so the file checked is the very one that
        // will be written.
        if (::fstat(fd.get(), &st) != 0) return -1;
        // A link count of 2 means the same file has another name, possibly outside the shared
        // folder; a file just created has 1.
        if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
            report(S_ISREG(st.st_mode) ? linkRefusalText(path) : specialFileText(path));
            errno = ELOOP;
            return -1;
        }
        // O_NONBLOCK was added for the open alone and is taken off again unless the caller asked
        // for it.
        if (!(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        if ((flags & O_TRUNC) && ::ftruncate(fd.get(), 0) != 0) return -1;
    }
    return fd.release();
}

// On any failure fd_ stays or becomes -1, so callers must test ok() before writing. The temporary
// file is made in the target's own folder so that the final rename stays in one directory.
FileReplacement::FileReplacement(const std::string& path, mode_t newFileMode, bool forceMode, bool exactNewMode) {
    std::string target = path;
    const bool shared = !sharedFolderOf(path).empty();
    if (!shared) {
        // Outside the shared folder a link names the file meant: its target is replaced.
        std::error_code ec;
        if (fs::is_symlink(path, ec)) {
            const fs::path resolved = fs::canonical(path, ec);
            // A link whose target is missing cannot be resolved; the target then remains the link
            // itself, and the check below refuses it with ELOOP.
            if (!ec) target = resolved.string();
        }
    }
    dir_ = openParentFolder(target, leaf_);
    if (!dir_) return;
    struct stat st {};
    // A new file takes the process's umask unless its mode is to be exact.
    std::optional<mode_t> mode;
    // A set mode is applied exactly by fchmod; an unset one leaves the umask to act. With 0666 and
    // umask 022 a new file gets 0644, or 0666 when exact.
    if (forceMode || exactNewMode) mode = newFileMode;
    if (::fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            report(linkRefusalText(path));
            errno = ELOOP;
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            if (shared) report(specialFileText(path));
            errno = EISDIR;
            return;
        }
        // Replaces an exact new mode too, since that applies only when no file existed: a 0640
        // file stays 0640.
        if (!forceMode) mode = static_cast<mode_t>(st.st_mode & 07777);
    }
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = "." + leaf_ + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(rd() % 1000000) + ".tmp";
        // O_EXCL guarantees a fresh file. When a final mode is to be set, the file starts as 0600
        // so that others cannot open it before fchmod.
        fd_ = ::openat(dir_.get(), temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode ? 0600 : newFileMode);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // Cleared so that the destructor does not unlink a name this object never created.
        temp_.clear();
        return;
    }
    if (mode && ::fchmod(fd_, *mode) != 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
        temp_.clear();
    }
}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    // Also cleans up after a failed commit; a successful one has emptied temp_.
    if (!temp_.empty() && dir_) ::unlinkat(dir_.get(), temp_.c_str(), 0);
}

bool FileReplacement::commit() {
    if (fd_ < 0) return false;
    // The data is synced before the rename, so a crash cannot leave the new name on unwritten
    // contents. Closing is a separate statement so that it happens even when the sync failed.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    // Forgotten whatever close returned, so the destructor cannot close a number that may since
    // have been reused.
    fd_ = -1;
    if (!synced || !closed || ::renameat(dir_.get(), temp_.c_str(), dir_.get(), leaf_.c_str()) != 0) return false;
    temp_.clear();
    ::fsync(dir_.get());  // the rename itself must survive a crash too
    return true;
}

bool writeWholeFile(const std::string& path, std::string_view bytes, mode_t newFileMode) {
    FileReplacement r(path, newFileMode);
    // The order matters: a failed write stops before commit, and the old file stays untouched.
    return r.ok() && WriteAll(r.fd(), bytes.data(), bytes.size()) && r.commit();
}

bool copyFileInto(const std::string& from, const std::string& to) {
    UniqueFd in(openNoFollow(from, O_RDONLY));
    if (!in) return false;
    FileReplacement r(to);
    if (!r.ok()) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Returning before commit leaves `to` as it was; the destructor drops the partial copy.
        if (n < 0) return false;
        if (n == 0) break;
        if (!WriteAll(r.fd(), buf, static_cast<size_t>(n))) return false;
    }
    return r.commit();
}

bool removeFileNoFollow(const std::string& path) {
    std::string leaf;
    UniqueFd dir = openParentFolder(path, leaf);
    if (!dir || leaf.empty()) return false;
    struct stat st {};
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return false;
    if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0) return false;
    // Uses the type read before the unlink, as the entry is gone by now. Links outside a shared
    // folder are removed silently.
    if (S_ISLNK(st.st_mode) && !sharedFolderOf(path).empty()) report("Removed link: " + path);
    return true;
}

namespace {
bool removeEntryAt(int dirFd, const std::string& name) {
    struct stat st {};
    // An entry already gone counts as removed.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name.c_str(), 0) == 0;
    // If the folder was exchanged for a link since the check above, this open fails rather than
    // entering it.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // From here the stream owns fd and closedir closes it; only a failed fdopendir leaves that to
    // this function.
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    // Names are gathered first, because deleting entries during readdir may upset the listing.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    bool ok = true;
    // The recursive call stands before `&& ok` so that one failure does not keep the remaining
    // entries from being tried.
    for (const auto& n : names) ok = removeEntryAt(::dirfd(d), n) && ok;
    ::closedir(d);
    return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}
}  // namespace

bool removeTreeNoFollow(const std::string& folder) {
    std::string leaf;
    UniqueFd dir = openParentFolder(folder, leaf);
    if (!dir || leaf.empty()) return false;
    // A link goes this way so that its removal is reported; removeEntryAt would unlink it without
    // a word.
    if (isLinkAt(dir.get(), leaf)) return removeFileNoFollow(folder);
    return removeEntryAt(dir.get(), leaf);
}

bool renameNoFollow(const std::string& from, const std::string& to) {
    std::string fromLeaf, toLeaf;
    UniqueFd fromDir = openParentFolder(from, fromLeaf);
    if (!fromDir) return false;
    UniqueFd toDir = openParentFolder(to, toLeaf);
    if (!toDir) return false;
    if (isLinkAt(fromDir.get(), fromLeaf) && !sharedFolderOf(from).empty()) {
        report(linkRefusalText(from));
        errno = ELOOP;
        return false;
    }
    // A link at the destination name is itself replaced, not followed. The destination folder must
    // already exist.
    return ::renameat(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str()) == 0;
}

bool makeFoldersNoFollow(const std::string& folder) {
    if (folder.empty()) return false;
    const std::string root = sharedFolderOf(folder);
    std::error_code ec;
    if (root.empty()) {
        fs::create_directories(folder, ec);
        // Asked separately because create_directories returns false for a folder that was already
        // there.
        return fs::is_directory(folder, ec);
    }
    // The data folder itself is the administrator's path, made as given on a first start;
    // only what lies below it is reached without following links.
    if (!fs::exists(root, ec)) fs::create_directories(root, ec);
    std::string leaf;
    UniqueFd dir = openParentFolder(folder, leaf, true);
    if (!dir) return false;
    // EEXIST may also mean a file or a link holds the name; the open below accepts only a real
    // folder.
    if (::mkdirat(dir.get(), leaf.c_str(), 0777) != 0 && errno != EEXIST) return false;
    UniqueFd made(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made && isLinkAt(dir.get(), leaf)) report(linkRefusalText(normalPath(folder)));
    return static_cast<bool>(made);
}

bool pathHasNoLinks(const std::string& path, bool quiet) {
    const std::string root = sharedFolderOf(path);
    if (root.empty()) return true;
    std::string walked = root;
    // Each longer prefix is tested in turn, since lstat spares only the last component from being
    // followed: "/data/in/a.db" under "/data" tests "/data/in", then the file.
    for (const auto& part : fs::path(normalPath(path)).lexically_relative(root)) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        walked = joined(walked, name);
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) return true;  // nothing further exists to follow
        if (S_ISLNK(st.st_mode)) {
            if (!quiet) report(linkRefusalText(walked));
            return false;
        }
    }
    return true;
}

}  // namespace kv
