// Whole writes to a file descriptor.
#include "platform/fdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kv {

// Moves bytes to disk with raw POSIX calls and reports failure through a bool. MakeSpareFile uses
// WriteAll to fill a temporary file with line ends, links it to its final name and has SyncFolder
// flush the new folder entry. OverwriteInPlace can later write into that room without changing the
// file's length.
bool WriteAll(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool OverwriteInPlace(const std::string& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // The size test comes before the padding because resize() to a smaller length would cut the
    // text.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= text.size();
    if (ok) {
        std::string padded = text;
        // A 10-byte text over a 4096-byte file gets 4086 line ends, so nothing of a longer earlier
        // text stays behind it.
        padded.resize(static_cast<size_t>(st.st_size), '\n');
        size_t done = 0;
        while (ok && done < padded.size()) {
            const ssize_t n = ::pwrite(fd, padded.data() + done, padded.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        ok = ok && ::fdatasync(fd) == 0;
    }
    ::close(fd);
    return ok;
}

bool MakeSpareFile(const std::string& path, std::size_t bytes) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= bytes;
    // Made whole under a name of its own and linked into place, which never replaces a spare
    // another thread is writing into.
    static std::atomic<unsigned> serial{0};
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary sits in the same folder, as link() cannot cross file systems; process id and
    // serial keep names apart between processes and threads.
    const std::string temp =
        folder + "." + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    const std::string fill(bytes, '\n');
    const bool written = WriteAll(fd, fill.data(), fill.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // EEXIST means another maker was first; its file counts, and the lstat() below judges its
    // size. errno is read here, before unlink() can change it.
    const bool placed = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    if (placed) SyncFolder(folder.empty() ? "." : folder);
    return placed && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) >= bytes;
}

void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace kv
