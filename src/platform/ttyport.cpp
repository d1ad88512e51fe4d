// A Port on a Linux tty or pseudo-terminal with its dispatcher thread (see ttyport.h).
#include "platform/ttyport.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace kv::faxport {

namespace {

// Runs a tty or pseudo-terminal from one dispatcher thread, which polls the device and a wake
// descriptor, hands bytes read to deliverInput, writes what peekOutput offers and then runs posted
// work. Other threads reach it through post() and invoke(), whose wake() cuts the poll short.
// openDevice takes a lock file and a flock before publishing the descriptor in fd_; closeDevice
// undoes this on the dispatcher. Modem lines go through ioctl, or through a text control socket if
// one lies beside the device path. Separate mutexes guard the descriptor, control socket, lock
// file name and posted work.
constexpr int kControlTimeoutMs = 2000;

// B0 doubles as the mark for an unsupported speed. Callers must refuse it, because termios takes
// B0 as an order to hang up.
speed_t speedFor(long baud) {
    switch (baud) {
    case 300: return B300;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
    }
}

bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int openErrorCode(int err) {
    switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR: return ecNoDevice;
    case EBUSY: return ecAlreadyOpen;
    default: return ecOpenFailed;
    }
}

}  // namespace

TtyPort::TtyPort(Clock& clock) : Port(clock) {
    // Made before the thread starts, since the dispatcher polls it from its first cycle.
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw PortError(ecOpenFailed, std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread(&TtyPort::run, this);
}

TtyPort::~TtyPort() {
    // The port is closed while the dispatcher still runs, and wakeFd_ only after the join, because
    // the thread polls it to the end.
    close();
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    std::lock_guard<std::mutex> lock(ctlMutex_);
    if (ctlFd_ >= 0) ::close(ctlFd_);
}

void TtyPort::setLockDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(lockMutex_);
    lockDir_ = dir;
}

std::string TtyPort::lockDir() const {
    std::lock_guard<std::mutex> lock(lockMutex_);
    return lockDir_;
}

bool TtyPort::usesControlSocket() const {
    std::lock_guard<std::mutex> lock(ctlMutex_);
    return !ctlPath_.empty();
}

// ---- Opening ----

int TtyPort::acquireLock(const std::string& resolved) {
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(lockMutex_);
        dir = lockDir_;
    }
    // A pseudo-terminal gets a lock file only if a lock folder was set. Other devices fall back to
    // /var/lock: "/dev/ttyS0" gives "/var/lock/LCK..ttyS0", and "/dev/pts/3" gives "LCK..pts_3" in
    // the folder set.
    bool pty = resolved.rfind("/dev/pts/", 0) == 0;
    if (dir.empty() && !pty) dir = "/var/lock";
    if (dir.empty()) return ecOK;
    std::string name = resolved.rfind("/dev/", 0) == 0 ? resolved.substr(5) : resolved;
    std::replace(name.begin(), name.end(), '/', '_');
    std::string file = dir + "/LCK.." + name;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // O_EXCL makes creation itself the test, so of two programs starting together only one
        // gets the file.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char buf[16];
            // Ten columns of decimal pid and a line feed, 11 bytes, the customary form that other
            // serial programs read.
            int n = std::snprintf(buf, sizeof buf, "%10d\n", int(::getpid()));
            bool ok = ::write(fd, buf, size_t(n)) == n;
            ::close(fd);
            if (!ok) {
                ::unlink(file.c_str());
                return ecOpenFailed;
            }
            std::lock_guard<std::mutex> lock(lockMutex_);
            lockFile_ = file;
            return ecOK;
        }
        // A lock folder we cannot write only costs the courtesy to other programs.
        if (errno != EEXIST) return ecOK;
        char buf[32] = {};
        int rfd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd >= 0) {
            ssize_t n = ::read(rfd, buf, sizeof buf - 1);
            ::close(rfd);
            if (n < 0) n = 0;
            buf[n] = 0;
        }
        long pid = std::strtol(buf, nullptr, 10);
        // Signal 0 only asks whether the process exists, and EPERM means it does, under another
        // account. Our own pid counts as alive too, so a second port in this process is refused
        // here.
        if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) return ecAlreadyOpen;
        ::unlink(file.c_str());  // stale: its owner is gone
    }
    return ecAlreadyOpen;
}

// lockFile_ is set only after we created the file, so opening without a lock file leaves nothing
// here to delete.
void TtyPort::releaseLock() {
    std::lock_guard<std::mutex> lock(lockMutex_);
    if (!lockFile_.empty()) ::unlink(lockFile_.c_str());
    lockFile_.clear();
}

int TtyPort::openDevice() {
    std::string path = devicePath();
    if (path.empty()) return ecBadId;
    char resolvedBuf[PATH_MAX];
    // Links are resolved first so that two names for one device lead to the same lock file name.
    if (!::realpath(path.c_str(), resolvedBuf)) return openErrorCode(errno);
    std::string resolved = resolvedBuf;
    bool pty = resolved.rfind("/dev/pts/", 0) == 0;

    int rc = acquireLock(resolved);
    if (rc != ecOK) return rc;
    // O_NOCTTY keeps the device from becoming our controlling terminal, and O_NONBLOCK lets the
    // open return without waiting for carrier.
    int fd = ::open(resolved.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        rc = openErrorCode(errno);
        releaseLock();
        return rc;
    }
    auto fail = [&](int code) {
        ::close(fd);
        releaseLock();
        return code;
    };
    if (!::isatty(fd)) return fail(ecNoDevice);
    // Our own ports (in this or another process) hold the device with flock; TIOCEXCL
    // keeps other programs out of a real tty.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? ecAlreadyOpen : ecOpenFailed);
    if (!pty) ::ioctl(fd, TIOCEXCL);

    {
        std::lock_guard<std::mutex> lock(ctlMutex_);
        // Looked up beside the path as configured, not the resolved one: a link /x/modem to
        // /dev/pts/3 is paired with /x/modem.ctl.
        ctlPath_ = isSocket(path + ".ctl") ? path + ".ctl" : std::string();
        if (ctlFd_ >= 0) ::close(ctlFd_);
        ctlFd_ = -1;
    }
    // Both are fetched before fdMutex_ is taken, to keep the order in which the two mutexes are
    // locked.
    unsigned hw = hwFlowOptions();
    long baud = lineSpeed();
    {
        std::lock_guard<std::mutex> lock(fdMutex_);
        cachedHw_ = hw;
        cachedBaud_ = baud;
        fd_ = fd;
        realTty_ = !pty;
        lineDead_ = false;
        rc = applyTermios();
        if (rc != ecOK) {
            // Withdrawn before fail() closes the descriptor, so the dispatcher does not pick up a
            // number that is no longer ours.
            fd_ = -1;
        }
    }
    if (rc != ecOK) return fail(rc);
    ::tcflush(fd, TCIOFLUSH);
    // A tty raises DTR and RTS when it opens and drops DTR when it closes (hanging up a
    // call); an emulated modem is told the same through its control socket.
    if (usesControlSocket()) {
        control("DTR 1");
        control("RTS 1");
    }
    // The dispatcher may be asleep on the wake descriptor alone, for up to a second; this makes it
    // start polling the new device at once.
    wake();
    return ecOK;
}

void TtyPort::closeDevice() {
    // Must come before the work below, which clears ctlPath_ and so ends the use of the control
    // socket.
    if (usesControlSocket()) control("DTR 0");
    const bool discard = discardOnClose();
    // Closing on the dispatcher means it cannot be polling the descriptor at that moment, when the
    // number could be reused for another file.
    invoke([this, discard] {
        {
            std::lock_guard<std::mutex> lock(fdMutex_);
            if (fd_ >= 0) {
                // On the dispatcher nothing more is written after the flush: close() then
                // finds the driver's queue empty and does not wait for it to drain.
                if (discard) ::tcflush(fd_, TCOFLUSH);
                if (realTty_) ::ioctl(fd_, TIOCNXCL);
                ::close(fd_);  // also releases the flock
            }
            fd_ = -1;
        }
        {
            std::lock_guard<std::mutex> lock(ctlMutex_);
            if (ctlFd_ >= 0) ::close(ctlFd_);
            ctlFd_ = -1;
            ctlPath_.clear();
        }
        releaseLock();
    });
}

void TtyPort::discardDeviceOutput() {
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}

// Called with fdMutex_ held. Reads the flow options and speed without taking the port's
// mutex under fdMutex_ (the port's mutex is always taken first).
int TtyPort::applyTermios() {
    // With no device open the settings are only kept, and take effect at the next openDevice.
    if (fd_ < 0) return ecOK;
    struct termios t {};
    if (::tcgetattr(fd_, &t) != 0) return ecNoDevice;
    ::cfmakeraw(&t);
    // HUPCL: closing the port drops DTR, so a modem left mid-call by a stop hangs up and
    // is in command state for the next program.
    t.c_cflag |= CLOCAL | CREAD | HUPCL;
    // CS5 to CS8 are values of one field, not separate flags, so the old size must be cleared
    // before a new one is ORed in. Parity letters other than E and O leave parity off, as cleared
    // here.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (dataBits_) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    default: t.c_cflag |= CS8; break;
    }
    if (parity_ == 'E' || parity_ == 'e') t.c_cflag |= PARENB;
    if (parity_ == 'O' || parity_ == 'o') t.c_cflag |= PARENB | PARODD;
    if (stopBits_ == 2) t.c_cflag |= CSTOPB;
    // On a real tty the kernel does RTS/CTS; software flow is ours (never IXON/IXOFF).
    if (realTty_ && (cachedHw_ & hfRequireCTS)) t.c_cflag |= CRTSCTS;
    // With both at zero a read returns at once, giving 0 if nothing waits. ioCycle reads only
    // after poll reports the device, and takes 0 as the end of the line.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t sp = speedFor(cachedBaud_);
    if (sp == B0) return ecBadArgument;
    ::cfsetispeed(&t, sp);
    ::cfsetospeed(&t, sp);
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return ecBadArgument;
    return ecOK;
}

int TtyPort::setLine(long baud, char parity, int dataBits, int stopBits) {
    // Everything is checked before a field changes: 14400 baud has no entry in speedFor, so it
    // returns ecBadArgument and the old settings stay.
    if (speedFor(baud) == B0 || dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) return ecBadArgument;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        baud_ = baud;
    }
    std::lock_guard<std::mutex> lock(fdMutex_);
    cachedBaud_ = baud;
    parity_ = parity;
    dataBits_ = dataBits;
    stopBits_ = stopBits;
    return applyTermios();
}

void TtyPort::flowOptionsChanged() {
    unsigned hw = hwFlowOptions();
    std::lock_guard<std::mutex> lock(fdMutex_);
    cachedHw_ = hw;
    applyTermios();
}

// ---- Modem lines ----

std::string TtyPort::control(const std::string& command) {
    // Held for the whole exchange, so the answer read belongs to the command sent. Callers must
    // not hold ctlMutex_ already.
    std::lock_guard<std::mutex> lock(ctlMutex_);
    if (ctlPath_.empty()) return {};
    // Connected on first use and again after a failure, since the error paths below reset ctlFd_
    // to -1.
    if (ctlFd_ < 0) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return {};
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (ctlPath_.size() >= sizeof addr.sun_path) {
            ::close(s);
            return {};
        }
        std::memcpy(addr.sun_path, ctlPath_.c_str(), ctlPath_.size() + 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            return {};
        }
        ctlFd_ = s;
    }
    std::string line = command + "\n";
    if (::send(ctlFd_, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(ctlFd_);
        ctlFd_ = -1;
        return {};
    }
    std::string answer;
    char c;
    while (true) {
        pollfd p{ctlFd_, POLLIN, 0};
        // The timeout applies to each byte, not to the whole answer. On timeout the connection is
        // dropped, because a late answer left in it would be read as the reply to the next
        // command.
        if (::poll(&p, 1, kControlTimeoutMs) <= 0 || ::recv(ctlFd_, &c, 1, 0) != 1) {
            ::close(ctlFd_);
            ctlFd_ = -1;
            return {};
        }
        if (c == '\n') break;
        // Bytes past 256 are read but not kept, so an overlong line is still used up to its end.
        if (answer.size() < 256) answer += c;
    }
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

bool TtyPort::modemLine(int bit) {
    if (usesControlSocket()) {
        std::string status = control("STATUS");
        const char* key = bit == TIOCM_CD ? "CD=1" : bit == TIOCM_CTS ? "CTS=1" : bit == TIOCM_DSR ? "DSR=1" : "RI=1";
        // False also covers a failed query. The answer "OK CD=0 CTS=1" gives false for TIOCM_CD
        // and true for TIOCM_CTS.
        if (status.rfind("OK", 0) != 0) return false;
        // Whole-field match: " CD=1" must not be read out of another key.
        return (" " + status + " ").find(std::string(" ") + key + " ") != std::string::npos;
    }
    std::lock_guard<std::mutex> lock(fdMutex_);
    int bits = 0;
    if (fd_ < 0 || ::ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    return (bits & bit) != 0;
}

int TtyPort::setModemLine(int bit, bool on) {
    if (!isOpen()) return ecPortNotOpen;
    if (usesControlSocket()) {
        std::string answer = control(std::string(bit == TIOCM_DTR ? "DTR " : "RTS ") + (on ? "1" : "0"));
        return answer.rfind("OK", 0) == 0 ? ecOK : ecIoError;
    }
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ < 0) return ecPortNotOpen;
    // TIOCMBIS and TIOCMBIC change only the bits given, so switching DTR leaves RTS as it was.
    return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? ecOK : ecIoError;
}

int TtyPort::setDtr(bool on) { return setModemLine(TIOCM_DTR, on); }
int TtyPort::setRts(bool on) { return setModemLine(TIOCM_RTS, on); }
bool TtyPort::checkDcd() { return modemLine(TIOCM_CD); }
bool TtyPort::checkCts() { return modemLine(TIOCM_CTS); }
bool TtyPort::checkDsr() { return modemLine(TIOCM_DSR); }
bool TtyPort::checkRi() { return modemLine(TIOCM_RI); }

// Called with the port's mutex held.
void TtyPort::sendFlowChar(char c) {
    std::lock_guard<std::mutex> lock(fdMutex_);
    if (fd_ < 0) return;
    // Written straight to the device, ahead of output still queued in the port. At 100 tries with
    // waits of 10 ms, a blocked line holds the caller for about a second before the character is
    // given up.
    for (int tries = 0; tries < 100; ++tries) {
        ssize_t n = ::write(fd_, &c, 1);
        if (n == 1) return;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 10);
    }
}

// Called with the port's mutex held.
void TtyPort::setFlowLines(bool on, unsigned opts) {
    bool kernelRts;
    {
        std::lock_guard<std::mutex> lock(fdMutex_);
        // With CRTSCTS on, the kernel drives RTS itself and we must leave it alone. The lock ends
        // with this block because setModemLine takes fdMutex_ again.
        kernelRts = realTty_ && (cachedHw_ & hfRequireCTS);
    }
    if ((opts & hfUseRTS) && !kernelRts) setModemLine(TIOCM_RTS, on);
    if (opts & hfUseDTR) setModemLine(TIOCM_DTR, on);
}

// ---- The dispatcher ----

bool TtyPort::onDispatcherThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void TtyPort::wake() {
    // The eventfd adds writes up until they are read, so several wakes merge into one, and a wake
    // sent before the poll begins still ends it.
    std::uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

void TtyPort::post(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        if (!postsEnded_) {
            posted_.push_back(std::move(fn));
            // A moved-from function has an unspecified state; the test below needs it to be empty.
            fn = nullptr;
        }
    }
    // The dispatcher has taken its last work: run it here rather than lose it.
    if (fn) {
        fn();
        return;
    }
    wake();
}

void TtyPort::invoke(std::function<void()> fn) {
    // On the dispatcher, waiting for posted work would mean waiting for itself, so the function
    // runs directly.
    if (onDispatcherThread() || stop_.load()) {
        fn();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    post([&] {
        fn();
        // Notifying under the lock keeps the caller from returning, and destroying m and cv on its
        // stack, before notify_all is done.
        std::lock_guard<std::mutex> lock(m);
        finished = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return finished; });
}

bool TtyPort::lineLost() {
    std::lock_guard<std::mutex> lock(fdMutex_);
    return fd_ >= 0 && lineDead_;
}

int TtyPort::pollTimeoutMs() {
    // Nested cycles leave posted work in the queue, so a zero timeout for it there would make them
    // spin.
    if (nested_ == 0) {
        std::lock_guard<std::mutex> lock(postMutex_);
        if (!posted_.empty()) return 0;
    }
    // Carrier changes have no descriptor to wait on: look once a tick while one is awaited.
    int cap = anyModemStatusTrigger() ? 55 : 1000;
    // Virtual time moves without telling us: look every millisecond.
    if (!dynamic_cast<SystemClock*>(&clock())) cap = 1;
    TimePoint next = nextTimerDeadline();
    if (next == TimePoint::max()) return cap;
    // Rounded up: 2.3 ms left waits 3 ms, where rounding down would wake early and then poll with
    // zero until the timer is due. The clamp turns an overdue timer into 0, and 400 ms into 55
    // while a carrier change is awaited.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - clock().now()).count();
    return int(std::clamp<long long>(left, 0, cap));
}

void TtyPort::ioCycle(int timeoutMs) {
    int fd;
    bool dead;
    {
        std::lock_guard<std::mutex> lock(fdMutex_);
        fd = fd_;
        dead = lineDead_;
    }
    // With the input buffer full we stop asking for input, and further bytes wait in the kernel
    // until there is room.
    bool wantIn = fd >= 0 && !dead && inBuffFree() > 0;
    char obuf[4096];
    std::size_t nOut = fd >= 0 ? peekOutput(obuf, sizeof obuf) : 0;

    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, short((wantIn ? POLLIN : 0) | (nOut ? POLLOUT : 0)), 0}};
    // A device with no events wanted is left out entirely, because poll reports POLLHUP and
    // POLLERR even unasked and would return at once each time.
    int nfds = (fd >= 0 && fds[1].events) ? 2 : 1;
    int r = ::poll(fds, nfds_t(nfds), timeoutMs);
    if (r > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t v;
        ssize_t n = ::read(wakeFd_, &v, sizeof v);
        (void)n;
    }
    if (r > 0 && nfds == 2) {
        if (wantIn && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char ibuf[4096];
            std::size_t room = std::min(sizeof ibuf, inBuffFree());
            ssize_t n = -1;
            int err = 0;
            {
                std::lock_guard<std::mutex> lock(fdMutex_);
                // fd was copied before the poll, without the lock held since; if fd_ differs now,
                // the port was closed or reopened and the copy must not be used.
                if (fd_ == fd && room > 0) {
                    n = ::read(fd, ibuf, room);
                    err = errno;
                }
            }
            if (n > 0) {
                deliverInput(ibuf, std::size_t(n));
                // Taking inputMutex_ closes the gap in which a waiter has found no input but is
                // not yet asleep, and would miss the notice.
                std::lock_guard<std::mutex> lock(inputMutex_);
                inputCv_.notify_all();
            } else if (n == 0 || (n < 0 && err != EAGAIN && err != EINTR)) {
                // The far side of a pseudo-terminal went away: stop spinning on it.
                std::lock_guard<std::mutex> lock(fdMutex_);
                if (fd_ == fd) lineDead_ = true;
            }
        }
    }
    // Write what is waiting (a non-blocking write simply takes less when the line is full).
    if (fd >= 0) {
        // Fetched again because the queue may have changed during the poll. Only what the device
        // accepts is consumed: if it takes 1000 of 4096 bytes, the other 3096 are offered again
        // next cycle.
        nOut = peekOutput(obuf, sizeof obuf);
        if (nOut > 0) {
            ssize_t w = -1;
            {
                std::lock_guard<std::mutex> lock(fdMutex_);
                if (fd_ == fd) w = ::write(fd, obuf, nOut);
            }
            if (w > 0) consumeOutput(std::size_t(w));
        }
    }
    // Nested cycles run inside a handler that has not finished, so posted work, such as closing
    // the device, waits for the outer cycle.
    if (nested_ > 0) return;
    std::deque<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        // Swapped out so the functions run without postMutex_ and may post more, which then waits
        // for a later cycle.
        posted.swap(posted_);
    }
    for (auto& fn : posted) fn();
}

void TtyPort::run() {
    while (!stop_.load()) {
        ioCycle(pollTimeoutMs());
        dispatchTriggers();
    }
    // Work posted during shutdown still runs, so no invoke() waits for ever; what comes
    // after the last look runs on its caller.
    std::deque<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> lock(postMutex_);
        postsEnded_ = true;
        posted.swap(posted_);
    }
    for (auto& fn : posted) fn();
}

namespace {
struct NestedCycle {
    explicit NestedCycle(int& depth) : depth_(depth) { ++depth_; }
    ~NestedCycle() { --depth_; }
    int& depth_;
};
}  // namespace

void TtyPort::processEvents() {
    // From another thread this only prompts the dispatcher and returns, without waiting for the
    // events to be handled.
    if (!onDispatcherThread()) {
        wake();
        return;
    }
    NestedCycle nested(nested_);
    ioCycle(0);
    dispatchTriggers();
}

void TtyPort::pauseUntil(TimePoint deadline) {
    if (!onDispatcherThread() || !dynamic_cast<SystemClock*>(&clock())) {
        Port::pauseUntil(deadline);
        return;
    }
    // Asleep in poll until the device or a timer has something, not awake every 2 ms.
    NestedCycle nested(nested_);
    for (TimePoint now = clock().now(); now < deadline; now = clock().now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ioCycle(int(std::min<long long>(pollTimeoutMs(), left)));
        dispatchTriggers();
    }
    // One last pass without waiting, so events are served even when the deadline had already
    // passed on entry.
    ioCycle(0);
    dispatchTriggers();
}

bool TtyPort::waitForInput(TimePoint deadline) {
    // Other threads sleep until ioCycle signals input. The dispatcher has to run the cycles
    // itself, as no other thread reads the device.
    if (!onDispatcherThread()) {
        std::unique_lock<std::mutex> lock(inputMutex_);
        return clock().waitUntil(inputCv_, lock, deadline, [this] { return charReady(); });
    }
    NestedCycle nested(nested_);
    while (true) {
        // Checked before the deadline, so input already there is reported even when time is up.
        if (charReady()) return true;
        TimePoint now = clock().now();
        if (now >= deadline) return false;
        int ms = pollTimeoutMs();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        ioCycle(int(std::min<long long>(ms, left)));
        dispatchTriggers();
    }
}

}  // namespace kv::faxport
