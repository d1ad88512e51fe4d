/*
 * Checks the tick conversions and how long waits last on the two clocks. ManualClock stands still
 * until advance() moves it or, with auto-advance on, jumps to the deadline of a wait, so hours
 * pass at once. SystemClock runs in real time and is checked for its sleep times only.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kv;

TEST(Clock, TicksAreAnEighteenPointTwoHertzPeriod) {
    // 182 ticks at 18.2 per second are 10 seconds.
    EXPECT_NEAR(std::chrono::duration<double>(ticks(182)).count(), 10.0, 1e-6);
    EXPECT_EQ(toTicks(ticks(3)), 3);
    // A started tick counts as a whole one: 3 ticks and a nanosecond give 4.
    EXPECT_EQ(toTicks(ticks(3) + std::chrono::nanoseconds(1)), 4);
    EXPECT_EQ(toTicks(Duration::zero()), 0);
}

TEST(Clock, ManualClockWakesWaiterWhenAdvancedPastDeadline) {
    ManualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool timedOut = false;
    const TimePoint deadline = clock.now() + std::chrono::seconds(5);
    std::thread t([&] {
        std::unique_lock<std::mutex> lk(m);
        timedOut = !clock.waitUntil(cv, lk, deadline, [] { return false; });
    });
    // May run before or after the thread starts to wait; the deadline was fixed earlier, so both
    // orders time out.
    clock.advance(std::chrono::seconds(5));
    t.join();
    EXPECT_TRUE(timedOut);
}

TEST(Clock, ManualClockAutoAdvanceJumpsToDeadline) {
    ManualClock clock(TimePoint(std::chrono::hours(1)), true);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    TimePoint start = clock.now();
    EXPECT_FALSE(clock.waitFor(cv, lk, std::chrono::hours(2), [] { return false; }));
    EXPECT_EQ(clock.now() - start, std::chrono::hours(2));
}

TEST(Clock, IdleHostsSleepAsTheClockSays) {
    const TimePoint start(std::chrono::hours(1));
    struct Case {
        const char* what;
        bool autoAdvance;
        Duration ahead;
        Duration sleep;
        Duration moved;
    };
    const Case cases[] = {
        {"auto-advance jumps to the deadline", true, std::chrono::seconds(10), Duration::zero(), std::chrono::seconds(10)},
        {"manual: look again soon", false, std::chrono::seconds(10), std::chrono::milliseconds(1), Duration::zero()},
        {"deadline passed: no sleep", false, -std::chrono::seconds(1), Duration::zero(), Duration::zero()},
    };
    for (const auto& c : cases) {
        ManualClock clock(start, c.autoAdvance);
        EXPECT_EQ(clock.idleUntil(start + c.ahead), c.sleep) << c.what;
        EXPECT_EQ(clock.now() - start, c.moved) << c.what;
    }
    SystemClock sys;
    EXPECT_EQ(sys.idleUntil(sys.now() - std::chrono::seconds(1)), Duration::zero());
    // The one second of slack covers the time between the two clock readings.
    EXPECT_GT(sys.idleUntil(sys.now() + std::chrono::seconds(10)), std::chrono::seconds(9));
}
