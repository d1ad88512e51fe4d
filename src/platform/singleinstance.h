// One server per machine and per data folder: an exclusive flock on a lock file tells a
// second start that a server runs, and a local socket beside the machine's lock file carries
// that start's request to show the running server's window. The lock in the data folder
// keeps out a server whose temp folder (and so machine lock) differs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kv {

class SingleInstance {
public:
    enum class Outcome {
        First,        // we hold the lock; show requests reach `onRequest`
        AnotherRuns,  // another instance holds it
        NotOurs,      // the lock file belongs to another account, or a link stands in its place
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

// The lock a server holds in its data folder for as long as it runs. The file may have been
// made by anyone who can write the folder: it is opened read-only, never through a link,
// and only ever locked, never written.
class DataFolderLock {
public:
    static constexpr const char* kFileName = "KV NETWORK SERVER MUTEX.lock";
    // Null with `why` set when another server holds the folder or the lock cannot be taken.
    static std::unique_ptr<DataFolderLock> acquire(const std::filesystem::path& folder, std::string& why);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

private:
    DataFolderLock() = default;
    int fd_ = -1;
};

}  // namespace kv
