// The headless host (poll on the wake-up descriptor) and what only it does: run and quit.
#include "platform/evl.h"

#include "evl_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <poll.h>

using namespace kv;
using namespace kv::evl;

namespace kvtest {

namespace {
class HeadlessDriver final : public LoopDriver {
public:
    // Keeps only a reference, so the loop must outlive the driver.
    explicit HeadlessDriver(EventLoop& loop) : loop_(loop) {}
    bool runUntil(const std::function<bool()>& pred, Duration timeout) override {
        const TimePoint deadline = loop_.clock().now() + timeout;
        for (;;) {
            // Work is dispatched before pred is asked, and pred before the deadline is checked, so
            // even a zero timeout handles what is queued and a result that arrives just in time
            // counts as success.
            loop_.processPending();
            if (pred()) return true;
            if (loop_.clock().now() >= deadline) return false;
            const auto next = loop_.nextDeadline();
            // Waits for the next timer or the deadline, whichever is nearer; with no timer set,
            // only the deadline limits the wait.
            loop_.idleWait(next ? std::min(*next, deadline) : deadline);
        }
    }

private:
    EventLoop& loop_;
};
}  // namespace

std::unique_ptr<LoopDriver> makeLoopDriver(EventLoop& loop) {
    return std::make_unique<HeadlessDriver>(loop);
}

}  // namespace kvtest

namespace {

bool readable(int fd) {
    // A zero timeout makes poll report the present state without blocking, and nothing is read
    // from the descriptor.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(EvlHeadless, WakeDescriptorSignalsWorkAndIsResetByDispatch) {
    EventLoop loop;
    int handled = 0;
    const TargetId t = loop.addTarget("w", [&](Message&) { return ++handled; });
    EXPECT_FALSE(readable(loop.wakeFd()));
    loop.post(t, Message(1));
    loop.post(t, Message(2));
    EXPECT_TRUE(readable(loop.wakeFd()));
    // One call handles both messages and returns true; the second call below finds nothing and
    // returns false.
    EXPECT_TRUE(loop.processPending());
    EXPECT_EQ(handled, 2);
    EXPECT_FALSE(readable(loop.wakeFd()));
    EXPECT_FALSE(loop.processPending());
}

TEST(EvlHeadless, RunDispatchesTimersAndPostsUntilQuitFromAnotherThread) {
    ManualClock clock(TimePoint(std::chrono::hours(1)), true);
    EventLoop loop(clock);
    const TimePoint start = clock.now();
    std::atomic<int> ticksSeen{0};
    std::atomic<int> posts{0};
    // With a period of 10 ticks, three firings need at least 30 ticks of virtual time, which is
    // checked at the end.
    Timer timer(loop, [&] { ++ticksSeen; }, ticks(10));
    const TargetId t = loop.addTarget("w", [&](Message& m) {
        // The handler still finishes after asking for the quit, so the second message is counted
        // too.
        if (m.id == 2) loop.quit();
        ++posts;
        return 0;
    });
    // Virtual time jumps timer to timer; a thread posts and finally stops the loop.
    std::thread poster([&] {
        loop.post(t, Message(1));
        while (ticksSeen < 3) std::this_thread::yield();
        // Message 2 carries the quit, so holding it back until the third tick keeps the loop from
        // ending early.
        loop.post(t, Message(2));
    });
    loop.run();
    poster.join();
    EXPECT_EQ(posts.load(), 2);
    EXPECT_GE(ticksSeen, 3);
    EXPECT_GE(clock.now() - start, ticks(30));
}

TEST(EvlHeadless, AQuitAskedForBeforeRunStillEndsIt) {
    EventLoop loop;
    std::atomic<int> handled{0};
    const TargetId t = loop.addTarget("w", [&](Message&) { return ++handled; });
    loop.post(t, Message(1));
    // The join makes sure the quit has been asked for before run() starts.
    std::thread([&] { loop.quit(); }).join();
    loop.run();  // handles what is queued, then returns
    EXPECT_EQ(handled, 1);
    loop.post(t, Message(2));
    std::thread stopper([&] {
        while (handled < 2) std::this_thread::yield();
        // Asked for only once the second message is handled, so the loop cannot end before it.
        loop.quit();
    });
    loop.run();  // the first quit was used up: this one needs its own
    stopper.join();
    EXPECT_EQ(handled, 2);
}

}  // namespace
