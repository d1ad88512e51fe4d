// The instance guard: one holder of the lock at a time, show requests through the socket,
// and lock files that are not ours refused. The data-folder lock: one holder per folder,
// whoever made its file, and never through a link.
#include <gtest/gtest.h>

#include "platform/singleinstance.h"
#include "support/tempdir.h"

#include <atomic>
#include <functional>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using kv::SingleInstance;
using Outcome = SingleInstance::Outcome;

// Waits up to about 5 seconds, 5000 rounds of at least 1 ms, for something that happens outside
// the calling thread. The last call catches a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

TEST(SingleInstance, OneHolderAtATimeAndRequestsReachIt) {
    kvtest::TempDir dir("kvinstance");
    const auto lock = dir / "server.lock";
    // Atomic because the request callback stores it while this thread polls. It is declared before
    // the guard, so it also outlives the callback that refers to it.
    std::atomic<uint32_t> got{0};
    Outcome first;
    auto guard = SingleInstance::acquire(lock, first, [&](uint32_t m) { got = m; });
    ASSERT_EQ(first, Outcome::First);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->listening());

    Outcome second;
    // No guard comes back, and the outcome tells a running holder apart from a lock file that was
    // refused.
    EXPECT_FALSE(SingleInstance::acquire(lock, second, {}));
    EXPECT_EQ(second, Outcome::AnotherRuns);
    EXPECT_TRUE(SingleInstance::signalRunning(lock, 1132));
    EXPECT_TRUE(eventually([&] { return got.load() == 1132u; }));

    guard.reset();  // lock released, socket gone
    EXPECT_FALSE(std::filesystem::exists(SingleInstance::socketFor(lock)));
    EXPECT_FALSE(SingleInstance::signalRunning(lock, 1132));
    Outcome again;
    // The lock can be taken again as soon as its holder is gone.
    EXPECT_TRUE(SingleInstance::acquire(lock, again, {}));
    EXPECT_EQ(again, Outcome::First);
}

TEST(SingleInstance, AStaleSocketIsReplacedAndALinkInPlaceOfTheLockIsNotFollowed) {
    kvtest::TempDir dir("kvinstance");
    const auto lock = dir / "server.lock";
    // An ordinary file stands where the socket belongs, as a leftover would; the request below
    // arrives only if it was replaced by a working socket.
    kvtest::writeFile(SingleInstance::socketFor(lock), "left over");
    std::atomic<int> requests{0};
    Outcome o;
    {
        auto guard = SingleInstance::acquire(lock, o, [&](uint32_t) { ++requests; });
        ASSERT_EQ(o, Outcome::First);
        EXPECT_TRUE(SingleInstance::signalRunning(lock, 1132));
        EXPECT_TRUE(eventually([&] { return requests.load() == 1; }));
    }

    const auto linked = dir / "linked.lock";
    kvtest::writeFile(dir / "target", "keep");
    std::filesystem::create_symlink(dir / "target", linked);
    EXPECT_FALSE(SingleInstance::acquire(linked, o, {}));
    EXPECT_EQ(o, Outcome::NotOurs);
    EXPECT_EQ(kvtest::readFile(dir / "target"), "keep");
}

TEST(SingleInstance, ASocketPathTooLongStillHoldsTheLock) {
    kvtest::TempDir dir("kvinstance");
    // A Unix socket address holds only about a hundred bytes of path, which this 120-character
    // folder name exceeds.
    const auto deep = dir / std::string(120, 'd');
    std::filesystem::create_directories(deep);
    Outcome o;
    auto guard = SingleInstance::acquire(deep / "server.lock", o, {});
    ASSERT_EQ(o, Outcome::First);
    // Without a socket the guard cannot receive show requests, but it still keeps a second holder
    // out.
    EXPECT_FALSE(guard->listening());
    Outcome second;
    EXPECT_FALSE(SingleInstance::acquire(deep / "server.lock", second, {}));
    EXPECT_EQ(second, Outcome::AnotherRuns);
}

TEST(DataFolderLock, OneServerPerFolderWhoeverMadeTheFile) {
    kvtest::TempDir dir("kvfolderlock");
    const auto file = dir / kv::DataFolderLock::kFileName;
    std::string why;
    {
        auto first = kv::DataFolderLock::acquire(dir.path(), why);
        ASSERT_TRUE(first) << why;
        // Both attempts come from the same process, so the lock must conflict within it too; a
        // POSIX record lock taken through fcntl would not.
        EXPECT_FALSE(kv::DataFolderLock::acquire(dir.path(), why));
        EXPECT_NE(why.find("Another fax server is running on the data folder " + dir.path().string()), std::string::npos)
            << why;
    }
    // Released with its holder; a file that is read-only (as one another account made would
    // be) is only ever read.
    ::chmod(file.c_str(), 0444);
    auto again = kv::DataFolderLock::acquire(dir.path(), why);
    EXPECT_TRUE(again) << why;
    // Let go before the link is planted, so the last refusal can come only from the link and not
    // from a lock still held.
    again.reset();

    std::filesystem::remove(file);
    kvtest::writeFile(dir / "elsewhere", "keep");
    std::filesystem::create_symlink(dir / "elsewhere", file);
    EXPECT_FALSE(kv::DataFolderLock::acquire(dir.path(), why));
    EXPECT_NE(why.find("cannot be opened"), std::string::npos) << why;
    // The file behind the link must keep its content, so a refusal that came only after writing
    // would be caught.
    EXPECT_EQ(kvtest::readFile(dir / "elsewhere"), "keep");
}

}  // namespace
