// faxmodemsim: serves emulated fax modems on pseudo-terminals for tests and demos.
// Each modem appears as <dir>/<name> (a symlink to its pty) with its control socket
// <dir>/<name>.ctl; a virtual exchange joins their calls in real time.

#include "config.h"
#include "exchange.h"
#include "simmodem.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Serves the modems from a single-threaded poll loop. After the options are read and the ports and
// control sockets exist, each round handles the timer that drives the exchange, then the modems'
// ports, then new and existing control clients. The poll list is rebuilt each round and read back
// in the order it was filled, so both halves must change together. Signals only set this flag,
// which ends the loop and leads to the common cleanup.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// One control connection. Here in holds bytes still waiting for a newline and out holds answers
// the socket has not yet taken; an fd of -1 marks a closed client until the end of the round.
struct ControlClient {
    int fd;
    kv::sim::SimModem* modem;
    std::string in;
    std::string out;
};

struct ControlListener {
    int fd;
    std::filesystem::path path;
    kv::sim::SimModem* modem;
};

int listenOn(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    // The address field has a fixed size and must also hold the terminating zero, so a path
    // exactly as long as the field is refused.
    if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    std::error_code ec;
    // A socket file left by an earlier run would make bind fail. The error is ignored because
    // usually there is nothing to remove.
    std::filesystem::remove(path, ec);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen on " + p + ": " + std::strerror(errno));
    return fd;
}

void usage() {
    std::fprintf(stderr,
                 "usage: faxmodemsim --dir DIR [--config FILE] [--line 'CONFIG LINE']... [--max-seconds N] [--verbose]\n"
                 "       see README.md for the configuration lines and the control commands\n");
}

}  // namespace

int main(int argc, char** argv) {
    kv::sim::Config cfg;
    std::filesystem::path dir;
    double maxSeconds = 0;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value and moves i past it, so the loop does not read the value as an
        // option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        std::string err;
        if (a == "--dir")
            dir = next();
        else if (a == "--config")
            err = cfg.loadFile(next());
        else if (a == "--line")
            err = cfg.addLine(next());
        else if (a == "--max-seconds")
            maxSeconds = std::atof(next().c_str());
        else if (a == "--verbose")
            verbose = true;
        else {
            usage();
            return 2;
        }
        if (!err.empty()) {
            std::fprintf(stderr, "faxmodemsim: %s\n", err.c_str());
            return 2;
        }
    }
    if (dir.empty() || cfg.modems.empty()) {
        usage();
        return 2;
    }

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A control client may close before its answer is written; the write then returns an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::filesystem::path readyFile = dir / "faxmodemsim.ready";
    std::vector<std::unique_ptr<kv::sim::SimModem>> modems;
    std::vector<ControlListener> listeners;
    std::vector<ControlClient> clients;
    int timer = -1;
    int rc = 0;
    {
        // The modems refer to the exchange but are declared outside this scope, so they have to be
        // cleared before it closes.
        kv::sim::Exchange exchange(cfg, verbose);
        try {
            std::filesystem::create_directories(dir);
            for (const auto& mc : cfg.modems) {
                modems.push_back(std::make_unique<kv::sim::SimModem>(mc, exchange, dir, verbose));
                // The raw pointers stay valid while the vector grows, because the modems
                // themselves are on the heap.
                exchange.addModem(modems.back().get());
                std::filesystem::path ctl = dir / (mc.name + ".ctl");
                listeners.push_back({listenOn(ctl), ctl, modems.back().get()});
            }
            timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            itimerspec its{};
            its.it_interval.tv_nsec = 20'000'000;
            its.it_value.tv_nsec = 20'000'000;
            timerfd_settime(timer, 0, &its, nullptr);
            // Readiness is announced only after each port and socket exists, so a waiting program
            // can connect at once.
            std::ofstream(readyFile) << "READY\n";
            std::printf("READY\n");
            std::fflush(stdout);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "faxmodemsim: %s\n", e.what());
            // A failed setup skips the loop but still passes through the cleanup below, which
            // removes what was already created.
            g_stop = 1;
            rc = 1;
        }

        auto started = std::chrono::steady_clock::now();
        std::vector<pollfd> fds;
        while (!g_stop) {
            if (maxSeconds > 0 && std::chrono::steady_clock::now() - started > std::chrono::duration<double>(maxSeconds)) {
                std::fprintf(stderr, "faxmodemsim: time limit reached\n");
                break;
            }
            fds.clear();
            fds.push_back({timer, POLLIN, 0});
            for (auto& m : modems) {
                // A modem that wants neither direction still gets its entry, since the code below
                // counts two entries per modem.
                short ev = 0;
                if (m->wantsRead()) ev |= POLLIN;
                if (m->wantsWrite()) ev |= POLLOUT;
                fds.push_back({m->masterFd(), ev, 0});
                fds.push_back({m->watchFd(), POLLIN, 0});
            }
            for (auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
            for (auto& c : clients) fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            // The timeout lets the time limit be checked even when nothing happens.
            if (poll(fds.data(), fds.size(), 100) < 0) {
                // A signal interrupts poll; going back to the loop condition lets g_stop take
                // effect.
                if (errno == EINTR) continue;
                break;
            }
            size_t k = 0;
            if (fds[k++].revents & POLLIN) {
                uint64_t expirations = 0;
                // The read gives the number of periods since the last one. A 70 ms stall yields 3
                // ticks; after a full second, 10 of the 50 are run and the rest are dropped.
                if (read(timer, &expirations, sizeof expirations) == sizeof expirations) {
                    // Catch up after a stall, but never by more than a fraction of a second.
                    for (uint64_t t = 0; t < std::min<uint64_t>(expirations, 10); ++t) exchange.tick();
                }
            }
            for (auto& m : modems) {
                short re = fds[k++].revents;
                // Opens and closes first: a program's bytes come after its open.
                if (fds[k++].revents & POLLIN) m->onPortOpenedOrClosed();
                // Asked again because the ticks or a port event in this round may have changed the
                // answer.
                if ((re & POLLIN) && m->wantsRead()) m->onReadable();
                if (re & POLLOUT) m->onWritable();
            }
            for (auto& l : listeners) {
                if (fds[k++].revents & POLLIN) {
                    int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd >= 0) clients.push_back({fd, l.modem, {}, {}});
                }
            }
            // Clients accepted just above have no poll entry yet. With two polled and one new,
            // this is 2, and the new one waits for the next round.
            size_t nClients = fds.size() - k;
            for (size_t i = 0; i < nClients; ++i) {
                ControlClient& c = clients[i];
                short re = fds[k + i].revents;
                if (re & (POLLIN | POLLHUP | POLLERR)) {
                    char buf[1024];
                    ssize_t n = read(c.fd, buf, sizeof buf);
                    if (n <= 0) {
                        close(c.fd);
                        // The entry is only marked here; erasing it now would shift the later
                        // clients away from their poll entries.
                        c.fd = -1;
                        continue;
                    }
                    c.in.append(buf, static_cast<size_t>(n));
                    // One read can bring several commands or part of one. Complete lines are
                    // answered in order, and the remainder waits in c.in.
                    for (size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
                        std::string line = c.in.substr(0, nl);
                        c.in.erase(0, nl + 1);
                        c.out += c.modem->control(line) + "\n";
                    }
                    // Only an unfinished line is left here, so this bounds what a client that
                    // sends no newline can pile up.
                    if (c.in.size() > 4096) c.in.clear();
                }
                if (!c.out.empty()) {
                    ssize_t w = write(c.fd, c.out.data(), c.out.size());
                    // The socket does not block and may take only part; the remainder stays and
                    // makes the next round ask for POLLOUT.
                    if (w > 0) c.out.erase(0, static_cast<size_t>(w));
                }
            }
            std::erase_if(clients, [](const ControlClient& c) { return c.fd < 0; });
        }
        for (auto& c : clients) close(c.fd);
        for (auto& l : listeners) {
            close(l.fd);
            std::error_code ec;
            std::filesystem::remove(l.path, ec);
        }
        // Calls point to their modems, so they are ended while the modems still exist.
        exchange.shutdown();
        modems.clear();
    }
    if (timer >= 0) close(timer);
    std::error_code ec;
    std::filesystem::remove(readyFile, ec);
    return rc;
}
