// A CUPS scheduler of the test's own: private configuration, spool and logs in a temp
// folder, listening on a private socket, with queues whose device stores each job's PDF
// ("<queue>-<job id>.pdf") and title; and the client environment that points this process
// at it.
#pragma once

#include "support/tempdir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kCupsd = "/usr/sbin/cupsd";
inline constexpr const char* kCupsExec = "/usr/lib/cups/daemon/cups-exec";

// Empty when the print server the tests start is installed; otherwise the package to install.
inline std::string CupsMissing() {
    if (std::filesystem::exists(kCupsd) && std::filesystem::exists(kCupsExec)) return "";
    return "cupsd is not installed: Debian package cups-daemon (scripts/install-deps.sh installs it)";
}

// The queues' device: writes the job's document to "<queue>-<job id>.pdf" and its title to
// "<queue>-<job id>.title" in the folder its device address names.
inline constexpr const char* kBackend = R"(#!/bin/sh
[ $# -eq 0 ] && { echo 'direct kvpdf "Unknown" "PDF file"'; exit 0; }
dir=${DEVICE_URI#kvpdf:}
out="$dir/$PRINTER-$1.pdf"
printf '%s' "$3" > "$dir/$PRINTER-$1.title"
if [ -n "$6" ]; then cat "$6" > "$out.part"; else cat > "$out.part"; fi && mv "$out.part" "$out"
)";

// A cupsd of our own, stopped (and never left behind) when this goes.
class CupsDaemon {
public:
    // The first queue is the default one.
    CupsDaemon(const fs::path& root, const std::vector<std::string>& queues) : root_(root) {
        for (const char* d : {"conf", "spool/tmp", "cache", "state", "log", "bin/backend", "bin/daemon", "pdf"})
            fs::create_directories(root / d);
        std::ofstream(root / "conf/cupsd.conf") << "Listen " << Socket().string() << "\n"
                                                << "LogLevel info\nWebInterface No\nBrowsing No\n"
                                                << "DefaultAuthType None\n"
                                                << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n";
        std::ofstream(root / "conf/cups-files.conf")
            << "ServerRoot " << (root / "conf").string() << "\nServerBin " << (root / "bin").string()
            << "\nRequestRoot " << (root / "spool").string() << "\nTempDir " << (root / "spool/tmp").string()
            << "\nCacheDir " << (root / "cache").string() << "\nStateDir " << (root / "state").string()
            << "\nErrorLog " << (root / "log/error_log").string() << "\nAccessLog "
            << (root / "log/access_log").string() << "\nPageLog " << (root / "log/page_log").string()
            << "\nPrintcap " << (root / "state/printcap").string() << "\n";
        std::ofstream printers(root / "conf/printers.conf");
        for (size_t i = 0; i < queues.size(); ++i) {
            const char* tag = i == 0 ? "DefaultPrinter" : "Printer";
            printers << "<" << tag << " " << queues[i] << ">\nDeviceURI kvpdf:" << Output().string()
                     << "\nState Idle\nAccepting Yes\nShared No\n</" << tag << ">\n";
        }
        printers.close();
        const fs::path backend = root / "bin/backend/kvpdf";
        std::ofstream(backend) << kBackend;
        // Owner only: the scheduler runs such a device as its own user.
        fs::permissions(backend, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_symlink(kCupsExec, root / "bin/daemon/cups-exec");
        // Run from here: a host's confinement profile for the installed daemon would keep
        // it from starting a device in a temp folder.
        fs::copy_file(kCupsd, root / "bin/cupsd");
    }
    ~CupsDaemon() { Stop(); }

    bool Start() {
        const std::string conf = (root_ / "conf/cupsd.conf").string(), files = (root_ / "conf/cups-files.conf").string();
        const std::string out = (root_ / "log/stdout").string(), daemon = (root_ / "bin/cupsd").string();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, whatever happens to it
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(daemon.c_str(), "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) return false;
        // Up once its socket takes connections.
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (connects()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    fs::path Socket() const { return root_ / "cups.sock"; }
    fs::path Output() const { return root_ / "pdf"; }
    std::string Log() const {
        return readFile(root_ / "log/stdout") + readFile(root_ / "log/error_log");
    }

private:
    bool connects() const {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = Socket().string();
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        return ok;
    }

    fs::path root_;
    pid_t pid_ = -1;
};

// Points the CUPS client of this process at our scheduler, and back afterwards.
class CupsClientEnv {
public:
    CupsClientEnv(const fs::path& socket, const fs::path& root) {
        set("CUPS_SERVER", socket.string());
        set("CUPS_SERVERROOT", (root / "client").string());  // no system lpoptions or client.conf
        set("HOME", root.string());                          // no user lpoptions
        set("LPDEST", std::nullopt);
        set("PRINTER", std::nullopt);
    }
    ~CupsClientEnv() {
        for (auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    void set(const std::string& name, std::optional<std::string> value) {
        const char* old = getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The first file in `folder` whose name starts with `prefix`, once one is there.
inline std::optional<fs::path> waitForFile(const fs::path& folder, const std::string& prefix) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".pdf") return e.path();
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

}  // namespace kvtest
