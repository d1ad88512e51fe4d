// One server per machine: an exclusive flock on a lock file tells a second start that a
// server runs, and a local socket beside the lock file carries that start's request to
// show the running server's window. The second start then ends without creating anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace kv {

class SingleInstance {
public:
    enum class Outcome {
        First,        // we hold the lock; show requests reach `onRequest`
        AnotherRuns,  // another instance holds it, or its lock file is not ours to open
        Unprotected,  // the lock could not be taken for another reason: run without it
    };

    // The lock file every start of this machine uses (in the system temp folder).
    static std::filesystem::path defaultLockFile();
    static std::filesystem::path socketFor(const std::filesystem::path& lockFile);

    // Takes the lock. While the returned guard lives, every show request that arrives on
    // the socket calls `onRequest` with its message number, on the guard's own thread.
    // Null unless the outcome is First.
    static std::unique_ptr<SingleInstance> acquire(const std::filesystem::path& lockFile, Outcome& outcome,
                                                   std::function<void(uint32_t)> onRequest);

    // A second start: sends `message` to the running instance. False when none listens.
    static bool signalRunning(const std::filesystem::path& lockFile, uint32_t message);

    ~SingleInstance();  // stops listening, removes the socket, releases the lock
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool listening() const { return listenFd_ >= 0; }

private:
    SingleInstance() = default;
    void listen(std::function<void(uint32_t)> onRequest);

    int lockFd_ = -1;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::filesystem::path socket_;
    std::thread listener_;
};

}  // namespace kv
