// The clock every timer, wait and time-out of the server reads. Production code uses
// the steady system clock; tests swap in a ManualClock and run on virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kv {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// The platform's tick: 1/18.2 s, about 55 ms. Waits and port timers count in ticks.
constexpr Duration kTick = std::chrono::nanoseconds(54945055);
constexpr Duration ticks(int64_t n) { return kTick * n; }
// Whole ticks in a duration, rounded up so that a wait never ends early.
constexpr int64_t toTicks(Duration d) { return (d.count() + kTick.count() - 1) / kTick.count(); }

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;

    // Waits on `cv` (with `lock` held on entry and exit) until `pred()` holds or the clock
    // reaches `deadline`. Returns pred(). The only way code here blocks on time, so that a
    // manual clock can wake every waiter when it moves.
    virtual bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline, const std::function<bool()>& pred) = 0;

    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration d,
                 const std::function<bool()>& pred) {
        return waitUntil(cv, lock, now() + d, pred);
    }

    // For a host that sleeps in real time (poll, a Qt timer) while it has nothing to do
    // before `deadline`: how long it may sleep before it looks at the clock again.
    virtual Duration idleUntil(TimePoint deadline);
    // The same without moving any clock: how long a host may sleep before it calls
    // idleUntil(deadline) (for a host that cannot tell until then whether it is idle).
    virtual Duration sleepBefore(TimePoint deadline) const;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline, const std::function<bool()>& pred) override;
};

// The process-wide system clock.
Clock& systemClock();

// Virtual time for tests. Time moves only through advance()/set(); with autoAdvance on, a
// waiter that would block until a deadline moves the clock there at once (the clock
// "jumps to the next deadline when idle"), which suits single-threaded tests. Waiters
// re-check the clock every millisecond of real time, so a move needs no registry of them.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(1)), bool autoAdvance = false);
    TimePoint now() const override;
    bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   TimePoint deadline, const std::function<bool()>& pred) override;
    // With auto-advance the clock moves to `deadline` and the host need not sleep;
    // otherwise the host looks again after a millisecond.
    Duration idleUntil(TimePoint deadline) override;
    Duration sleepBefore(TimePoint deadline) const override;

    void advance(Duration d);
    void set(TimePoint t);  // never moves backwards
    void setAutoAdvance(bool on);
    bool autoAdvance() const;

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    bool autoAdvance_;
};

}  // namespace kv
