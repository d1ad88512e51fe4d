// A server or tool run by a test as a child process: it dies with the test process, and
// stop() (or the destructor) ends it, SIGTERM first and SIGKILL after 5 s, and reaps it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // args[0] is the program's full path; standard output and error go to `output`.
    void start(const std::vector<std::string>& args, const std::filesystem::path& output);
    // Later starts run under this account (needs root): file permissions then hold for it.
    void runAs(uid_t uid, gid_t gid) {
        uid_ = uid;
        gid_ = gid;
    }
    void stop();
    bool exited();  // reaps it when it has ended
    pid_t pid() const { return pid_; }
    // The exit code of the child reaped last; -1 when it was killed by a signal.
    int exitCode() const { return exitCode_; }

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
};

}  // namespace kvtest
