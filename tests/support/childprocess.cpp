// A test's child process (see childprocess.h).
#include "support/childprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kvtest {

void ChildProcess::start(const std::vector<std::string>& args, const std::filesystem::path& output) {
    // A child still running from an earlier start is ended first, or its pid would be lost.
    stop();
    exitCode_ = -1;
    // execv wants writable strings, and copy owns them. The array is built before the fork so the
    // child need not allocate memory.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = output.string();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A server must not outlive a test process that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid reveals that.
        if (getppid() != parent) _exit(127);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        // Groups go first, because after setuid the process may no longer change them.
        if (gid_ != static_cast<gid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0)) _exit(126);
        if (uid_ != static_cast<uid_t>(-1) && setuid(uid_) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = pid;
}

bool ChildProcess::exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running.
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return true;
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // exited() also reaps the child and records its exit code, so a normal end needs nothing more.
    while (!exited()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            // SIGKILL can't be ignored, so this wait may block.
            waitpid(pid_, nullptr, 0);
            exitCode_ = -1;
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kvtest
