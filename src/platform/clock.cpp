// Steady and manual clocks behind the Clock seam.
#include "platform/clock.h"

namespace kv {

// Supplies the time and the waits behind the Clock interface, once from the steady system clock
// and once from a value that is moved by hand. ManualClock guards its time and its auto-advance
// flag with its own mutex, apart from the lock a waiter passes in. A waiter polls that time in
// short real sleeps, so moving the clock needs no notification.
TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

bool SystemClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline, const std::function<bool()>& pred) {
    return cv.wait_until(lock, deadline, pred);
}

Duration Clock::idleUntil(TimePoint deadline) {
    const Duration left = deadline - now();
    return left > Duration::zero() ? left : Duration::zero();
}

Duration Clock::sleepBefore(TimePoint deadline) const {
    const Duration left = deadline - now();
    return left > Duration::zero() ? left : Duration::zero();
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(TimePoint start, bool autoAdvance) : now_(start), autoAdvance_(autoAdvance) {}

TimePoint ManualClock::now() const {
    std::lock_guard<std::mutex> g(mutex_);
    return now_;
}

bool ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            TimePoint deadline, const std::function<bool()>& pred) {
    for (;;) {
        // The predicate is tested before the deadline, so a condition met exactly at the deadline
        // still returns true. It runs without mutex_ held and may therefore read this clock.
        if (pred()) return true;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (now_ >= deadline) return false;
            if (autoAdvance_) {
                now_ = deadline;
                // Loops once more so that the predicate is tried at the new time before the wait
                // reports false.
                continue;
            }
        }
        // Releases the caller's lock for up to a millisecond, which lets other threads change what
        // the predicate reads.
        cv.wait_for(lock, std::chrono::milliseconds(1));
    }
}

Duration ManualClock::idleUntil(TimePoint deadline) {
    std::lock_guard<std::mutex> g(mutex_);
    if (now_ >= deadline) return Duration::zero();
    if (autoAdvance_) {
        now_ = deadline;
        return Duration::zero();
    }
    return std::chrono::milliseconds(1);
}

Duration ManualClock::sleepBefore(TimePoint deadline) const {
    std::lock_guard<std::mutex> g(mutex_);
    // With auto-advance the host is told not to sleep, and moving the time is left to idleUntil.
    if (now_ >= deadline || autoAdvance_) return Duration::zero();
    return std::chrono::milliseconds(1);
}

void ManualClock::advance(Duration d) {
    std::lock_guard<std::mutex> g(mutex_);
    now_ += d;
}

void ManualClock::set(TimePoint t) {
    std::lock_guard<std::mutex> g(mutex_);
    if (t > now_) now_ = t;
}

void ManualClock::setAutoAdvance(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    autoAdvance_ = on;
}

bool ManualClock::autoAdvance() const {
    std::lock_guard<std::mutex> g(mutex_);
    return autoAdvance_;
}

}  // namespace kv
