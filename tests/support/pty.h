// A pseudo-terminal pair whose master side the test holds: it plays the modem, or reads
// nothing, so that what a port writes on the slave side waits in the driver.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kvtest {

struct Pty {
    int master = -1;  // non-blocking
    std::string slave;
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void write(const std::string& s);
    // What arrives until `want` bytes are in or `limit` has passed.
    std::string read(std::size_t want, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // Packet mode on the master: from now on a flush of the slave side's output is reported
    // (TIOCPKT_FLUSHWRITE) ahead of the data, which the pseudo-terminal keeps whatever the flush.
    void watchFlushes();
    struct Closed {
        bool closed = false;   // the slave side closed and everything written was read
        bool flushed = false;  // the slave side flushed its output meanwhile
        std::string data;
    };
    // Reads in packet mode until the slave side has closed, or `limit` has passed.
    Closed readUntilClosed(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
};

}  // namespace kvtest
