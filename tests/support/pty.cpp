/*
 * Opens the master side of a pseudo-terminal without blocking and keeps the slave's path for the
 * code under test to open. Reads and writes poll with 1 ms pauses, since a non-blocking master
 * returns at once when it has nothing to give or no room. After watchFlushes() each read carries a
 * leading status byte, so from then on readUntilClosed() is the reader to use, not read().
 */
#include "support/pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace kvtest {

using namespace std::chrono_literals;

Pty::Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::ptsname(master);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() { ::close(master); }

void Pty::write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(master, s.data() + done, s.size() - done);
        if (n > 0) done += std::size_t(n);
        else std::this_thread::sleep_for(1ms);
    }
}

// May return more than `want`, since each read takes whatever is there, or less once the time is
// up.
std::string Pty::read(std::size_t want, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) got.append(buf, std::size_t(n));
        else std::this_thread::sleep_for(1ms);
    }
    return got;
}

void Pty::watchFlushes() {
    int on = 1;
    EXPECT_EQ(::ioctl(master, TIOCPKT, &on), 0);
}

Pty::Closed Pty::readUntilClosed(std::chrono::milliseconds limit) {
    Closed out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Each read gives one packet: a status byte alone, or TIOCPKT_DATA and the data.
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        // Flush reports add up: one seen at any point stays set in the result.
        if (n == 1 && buf[0] != TIOCPKT_DATA) {
            out.flushed = out.flushed || (buf[0] & TIOCPKT_FLUSHWRITE);
        } else if (n > 1) {
            out.data.append(buf + 1, std::size_t(n - 1));
        } else if (n < 0 && errno == EIO) {
            // On Linux the master reads EIO once the slave side is closed and its remaining output
            // has been taken, so the data is complete here.
            out.closed = true;
            break;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return out;
}

}  // namespace kvtest
