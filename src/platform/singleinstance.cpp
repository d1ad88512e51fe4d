// The lock file is opened without following links and must belong to us; the socket is
// made only while we hold the lock, so one found there is stale and may go. Requests are
// read as one 32-bit message number each; nothing else arrives through the socket.
#include "platform/singleinstance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv {

namespace {
// Takes flock locks so that one server runs per lock file and per data folder, and carries 32-bit
// messages from a later start to the running one. SingleInstance::acquire opens, checks and locks
// the file, then listen() binds a socket beside it and starts a thread that passes complete
// messages to the callback. signalRunning derives the socket path from the lock file too, so both
// starts must use the same path. The destructor joins the thread before closing what it polls, and
// gives up the lock last. DataFolderLock uses the lock alone and explains a failure in words.
bool socketAddress(const std::filesystem::path& path, sockaddr_un& addr) {
    const std::string p = path.string();
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path needs room for its final zero: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 are refused, not cut short.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Resetting to -1 makes a repeated close harmless, so the destructor may pass descriptors that
// were never opened.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

std::filesystem::path SingleInstance::defaultLockFile() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return dir / "KV NETWORK SERVER MUTEX.lock";
}

std::filesystem::path SingleInstance::socketFor(const std::filesystem::path& lockFile) {
    auto p = lockFile;
    p.replace_extension(".sock");
    return p;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::filesystem::path& lockFile, Outcome& outcome,
                                                        std::function<void(uint32_t)> onRequest) {
    // An existing file is normal: only the flock shows that a server runs. O_CLOEXEC matters
    // because a child that inherited the descriptor would keep the lock after we exit.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another account's lock file, or a link planted in its place: refused, never followed.
        outcome = (errno == EACCES || errno == EPERM || errno == ELOOP) ? Outcome::NotOurs : Outcome::Unprotected;
        return nullptr;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file examined is the one locked
    // below.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
        ::close(fd);
        outcome = Outcome::NotOurs;
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close() may overwrite errno, which decides between the two outcomes.
        const int err = errno;
        ::close(fd);
        outcome = err == EWOULDBLOCK ? Outcome::AnotherRuns : Outcome::Unprotected;
        return nullptr;
    }
    std::unique_ptr<SingleInstance> guard(new SingleInstance);
    guard->lockFd_ = fd;
    guard->socket_ = socketFor(lockFile);
    // A failure to listen is not an error here: the lock is held and the outcome stays First,
    // while listening() returns false.
    guard->listen(std::move(onRequest));
    outcome = Outcome::First;
    return guard;
}

void SingleInstance::listen(std::function<void(uint32_t)> onRequest) {
    sockaddr_un addr{};
    if (!socketAddress(socket_, addr)) return;
    ::unlink(socket_.c_str());  // stale: we hold the lock, so nobody listens there
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    // bind() creates the socket file under the umask, so 0077 leaves access to the owner alone.
    // The umask belongs to the whole process, hence the restore right after.
    const mode_t old = ::umask(0077);
    const bool bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(listenFd_, 8) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        closeFd(listenFd_);
        return;
    }
    // The thread uses `this`, so the guard must outlive it; the destructor's join ensures that.
    listener_ = std::thread([this, onRequest = std::move(onRequest)] {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the socket, so a waiting connection cannot delay the stop.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // A peer that says nothing within a second is dropped.
            pollfd in{c, POLLIN, 0};
            uint32_t message = 0;
            // MSG_WAITALL gathers a split message; a peer that closes after two bytes gives 2, not
            // 4, and no callback.
            if (::poll(&in, 1, 1000) == 1 && ::recv(c, &message, sizeof message, MSG_WAITALL) == sizeof message &&
                onRequest)
                onRequest(message);
            ::close(c);
        }
    });
}

bool SingleInstance::signalRunning(const std::filesystem::path& lockFile, uint32_t message) {
    sockaddr_un addr{};
    if (!socketAddress(socketFor(lockFile), addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, &message, sizeof message, MSG_NOSIGNAL) == sizeof message;
    ::close(fd);
    return ok;
}

SingleInstance::~SingleInstance() {
    // onRequest must not destroy the guard, since a thread cannot join itself.
    if (listener_.joinable()) {
        const char b = 1;
        [[maybe_unused]] auto n = ::write(stopPipe_[1], &b, 1);
        listener_.join();
    }
    closeFd(stopPipe_[0]);
    closeFd(stopPipe_[1]);
    // Removed while the lock is still held, so this cannot delete a successor's socket.
    if (listenFd_ >= 0) {
        closeFd(listenFd_);
        ::unlink(socket_.c_str());
    }
    closeFd(lockFd_);  // releases the lock
}

std::unique_ptr<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& folder, std::string& why) {
    const auto file = folder / kFileName;
    // flock needs no write access, and O_NONBLOCK keeps the open from hanging on a FIFO of this
    // name.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "The lock file " + file.string() + " cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "The lock file " + file.string() + " is not a plain file";
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        why = err == EWOULDBLOCK ? "Another fax server is running on the data folder " + folder.string() +
                                       " (it holds " + file.string() + ")"
                                 : "The lock file " + file.string() + " cannot be locked: " + std::strerror(err);
        return nullptr;
    }
    std::unique_ptr<DataFolderLock> lock(new DataFolderLock);
    lock->fd_ = fd;
    return lock;
}

DataFolderLock::~DataFolderLock() {
    closeFd(fd_);  // releases the lock; the file stays for the next start
}

}  // namespace kv
