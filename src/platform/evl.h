// The main thread's message loop: named targets (the main window, the hidden thread window,
// each component's hidden window) that receive posted and sent messages, timers that tick
// like the form library's, and waits that keep dispatching. A host drives the loop through
// its wake-up descriptor and next deadline: headless by poll, or from Qt's event loop.
#pragma once

#include "platform/clock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kv::evl {

// The platform's message numbers that the server relies on; the server's own start at
// the user base.
constexpr uint32_t kQuitMessage = 0x0012;
constexpr uint32_t kUserMessageBase = 1024;

// A record that travels with a message. The sender allocates it, the receiver owns it
// once the post succeeded; a failed post frees it at once.
struct Payload {
    virtual ~Payload() = default;
};

struct Message {
    uint32_t id = 0;
    intptr_t wparam = 0;
    intptr_t lparam = 0;
    std::unique_ptr<Payload> payload;

    Message() = default;
    Message(uint32_t id_, intptr_t w = 0, intptr_t l = 0, std::unique_ptr<Payload> p = nullptr)
        : id(id_), wparam(w), lparam(l), payload(std::move(p)) {}

    // The payload as its record type; null when there is none or it is of another type.
    template <class T>
    T* payloadAs() const {
        return dynamic_cast<T*>(payload.get());
    }
    // Takes the payload over as its record type; leaves it in place when the type differs.
    template <class T>
    std::unique_ptr<T> takePayload() {
        if (!dynamic_cast<T*>(payload.get())) return nullptr;
        return std::unique_ptr<T>(static_cast<T*>(payload.release()));
    }
};

// A target's message procedure; its result answers a send (posts ignore it).
using Handler = std::function<intptr_t(Message&)>;
using TargetId = uint64_t;  // 0 = none; an id is never reused
using TimerId = uint64_t;

class EventLoop {
public:
    // What drives the loop from outside: the Qt host installs itself so that the loop's own
    // waits keep the host's windows and dialogs working.
    class Host {
    public:
        virtual ~Host() = default;
        // Blocks the loop thread until the wake-up descriptor is signalled, `deadline` (when
        // given) is reached, or the host has handled events of its own.
        virtual void idleWait(std::optional<TimePoint> deadline) = 0;
        // Nested loops of the host (a modal dialog) that the loop does not see itself.
        virtual int depth() const { return 0; }
    };

    // The loop belongs to the thread that creates it.
    explicit EventLoop(Clock& clock = systemClock());
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Targets: any thread. A name need not be unique; find returns the oldest match.
    TargetId addTarget(std::string name, Handler handler);
    void removeTarget(TargetId id);  // queued messages for it are freed, not delivered
    TargetId find(std::string_view name) const;
    bool hasTarget(TargetId id) const;

    // Any thread. FIFO per target (and per sender). False, with the payload freed, when the
    // target is gone or the loop is closed.
    bool post(TargetId target, Message message);

    // Any thread. On the loop thread the handler runs inline. From another thread the
    // caller waits up to `timeout` (on the clock) for the loop to handle it, sent messages
    // before posted ones; a send whose time ran out before it started never runs later.
    // Empty when it timed out, the target is gone or the loop is closed.
    std::optional<intptr_t> send(TargetId target, Message message, Duration timeout);

    // Loop thread. Handles what is due now: sent messages, posted messages that were
    // queued when it started, due timers (one tick each at most), and top-level work when
    // no dispatch is in progress. True when it handled anything.
    bool processPending();
    // Loop thread. Keep dispatching for `d` of clock time.
    void pumpFor(Duration d);
    // Loop thread. A pause inside long work: handles what waits now (as processPending)
    // when anything does, and returns at once otherwise, without waiting, polling or
    // letting clock time pass. True when it handled anything.
    bool yieldIfBusy();
    // Loop thread. Keep dispatching until `pred()` holds or `timeout` passed; returns pred().
    bool waitUntil(const std::function<bool()>& pred, Duration timeout);

    // Any thread. Runs `work` on the loop thread once no dispatch is in progress (work
    // that must not run inside a nested wait, such as tearing down what the wait uses).
    void atTopLevel(std::function<void()> work);
    bool topLevelWorkPending() const;
    // Dispatches in progress on the loop thread (plus the host's own nested loops):
    // 0 between messages at the top level, 1 inside a handler called from there, more
    // inside a handler called from a wait inside a handler.
    int depth() const;

    // For hosts. The descriptor becomes readable when something was queued or a timer
    // changed; processPending() resets it. The next deadline is the earliest armed timer
    // or the end of the innermost wait in progress.
    int wakeFd() const { return wakeFd_; }
    std::optional<TimePoint> nextDeadline() const;
    void wake();  // any thread
    void setHost(Host* host);  // null: poll on the wake-up descriptor
    Host* host() const { return host_; }
    // Waits as the host does (or by poll) until woken or `deadline`.
    void idleWait(std::optional<TimePoint> deadline);

    // Headless host: dispatch until quit(); polls the wake-up descriptor up to the next
    // deadline in between.
    void run();
    void quit();  // any thread
    // Ends the loop's life: later posts and sends fail and queued messages are freed.
    void close();
    bool closed() const;

    Clock& clock() const { return clock_; }
    bool isLoopThread() const { return std::this_thread::get_id() == thread_; }

    // A handler, timer or top-level work that throws is reported here and the loop goes
    // on; without a handler the text goes to standard error.
    void setExceptionHandler(std::function<void(std::exception_ptr)> handler);

private:
    friend class Timer;
    struct Target {
        TargetId id;
        std::string name;
        std::shared_ptr<Handler> handler;
    };
    struct SendState;
    struct Posted {
        TargetId target;
        Message message;
        std::shared_ptr<SendState> send;  // set for sent messages
    };
    struct TimerEntry {
        std::shared_ptr<std::function<void()>> onTimer;
        Duration interval{};
        TimePoint due{};
        bool armed = false;
    };

    // Timers: loop thread only.
    TimerId createTimer();
    void destroyTimer(TimerId id);
    void armTimer(TimerId id, std::shared_ptr<std::function<void()>> onTimer, Duration interval, bool armed);

    bool dispatchOneSent();
    bool dispatchTimers();
    bool runTopLevelWork();
    intptr_t invoke(const std::shared_ptr<Handler>& handler, Message& message);
    void report(std::exception_ptr e);
    void resetWake();

    Clock& clock_;
    std::thread::id thread_;
    int wakeFd_ = -1;
    std::atomic<bool> signalled_{false};
    std::atomic<bool> quit_{false};
    Host* host_ = nullptr;
    int dispatchDepth_ = 0;

    mutable std::mutex mutex_;
    bool closed_ = false;      // refuses posts and sends
    bool closeDone_ = false;   // and what was queued is freed
    TargetId nextTargetId_ = 1;
    std::map<TargetId, Target> targets_;
    std::deque<Posted> posted_;
    std::deque<Posted> sent_;
    std::deque<std::function<void()>> topLevel_;

    std::vector<TimePoint> waitDeadlines_;  // of the waits in progress, innermost last

    TimerId nextTimerId_ = 1;
    std::map<TimerId, TimerEntry> timers_;

    std::function<void(std::exception_ptr)> exceptionHandler_;
};

// A timer with the form library's behaviour: created enabled with a 1000 ms interval;
// enabling an enabled timer does not restart it; a new interval (or a new handler)
// restarts it; an interval of zero or no handler stops it; a late tick fires once and
// the next one follows a whole interval later, so ticks never pile up. Loop thread only.
// Destroying the timer, also from its own handler, stops it.
class Timer {
public:
    explicit Timer(EventLoop& loop, std::function<void()> onTimer = {},
                   Duration interval = std::chrono::milliseconds(1000), bool enabled = true);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }
    void setInterval(Duration interval);
    Duration interval() const { return interval_; }
    void setOnTimer(std::function<void()> onTimer);

private:
    void update();

    EventLoop& loop_;
    TimerId id_;
    std::shared_ptr<std::function<void()>> onTimer_;
    Duration interval_;
    bool enabled_;
};

}  // namespace kv::evl
