// The main thread's message loop: one queue for posted and one for sent messages, the
// timer table, top-level work, and an eventfd that tells a host there is something to do.
#include "platform/evl.h"
#include "platform/ignored.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kv::evl {

struct EventLoop::SendState {
    enum class State { Queued, Running, Done, Failed, Abandoned };
    std::mutex mutex;
    std::condition_variable cv;
    State state = State::Queued;
    intptr_t result = 0;

    void finish(State s, intptr_t r = 0) {
        {
            std::lock_guard<std::mutex> g(mutex);
            state = s;
            result = r;
        }
        cv.notify_all();
    }
};

namespace {

// Counts a dispatch on the loop thread for as long as it runs, also when it throws.
struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
};

int toPollTimeout(Duration d) {
    if (d <= Duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

EventLoop::EventLoop(Clock& clock) : clock_(clock), thread_(std::this_thread::get_id()) {
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

EventLoop::~EventLoop() {
    close();
    ::close(wakeFd_);
}

TargetId EventLoop::addTarget(std::string name, Handler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    const TargetId id = nextTargetId_++;
    targets_.emplace(id, Target{id, std::move(name), std::make_shared<Handler>(std::move(handler))});
    return id;
}

void EventLoop::removeTarget(TargetId id) {
    std::deque<Posted> dropped;
    Target gone;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = targets_.find(id);
        if (it == targets_.end()) return;
        gone = std::move(it->second);
        targets_.erase(it);
        for (auto* q : {&posted_, &sent_}) {
            for (auto p = q->begin(); p != q->end();) {
                if (p->target == id) {
                    dropped.push_back(std::move(*p));
                    p = q->erase(p);
                } else {
                    ++p;
                }
            }
        }
    }
    // Payloads and the handler are released outside the lock (their destructors may post),
    // and before any sender hears of its failure: a sender that sees it finds its record freed.
    std::vector<std::shared_ptr<SendState>> failed;
    for (auto& p : dropped)
        if (p.send) failed.push_back(std::move(p.send));
    dropped.clear();
    gone = Target{};
    for (auto& state : failed) state->finish(SendState::State::Failed);
}

TargetId EventLoop::find(std::string_view name) const {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [id, t] : targets_)
        if (t.name == name) return id;
    return 0;
}

bool EventLoop::hasTarget(TargetId id) const {
    std::lock_guard<std::mutex> g(mutex_);
    return targets_.count(id) != 0;
}

bool EventLoop::post(TargetId target, Message message) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed_ || targets_.count(target) == 0) return false;  // `message` frees its payload
        posted_.push_back(Posted{target, std::move(message), nullptr});
    }
    wake();
    return true;
}

std::optional<intptr_t> EventLoop::send(TargetId target, Message message, Duration timeout) {
    if (isLoopThread()) {
        std::shared_ptr<Handler> handler;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (closed_) return std::nullopt;
            auto it = targets_.find(target);
            if (it == targets_.end()) return std::nullopt;
            handler = it->second.handler;
        }
        return invoke(handler, message);
    }
    const TimePoint deadline = clock_.now() + timeout;  // the time-out counts from the call
    auto state = std::make_shared<SendState>();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed_ || targets_.count(target) == 0) return std::nullopt;
        sent_.push_back(Posted{target, std::move(message), state});
    }
    wake();
    std::unique_lock<std::mutex> lock(state->mutex);
    using State = SendState::State;
    clock_.waitUntil(state->cv, lock, deadline,
                     [&] { return state->state == State::Done || state->state == State::Failed; });
    if (state->state == State::Done) return state->result;
    // Not started yet: it must never run now that the caller has given up on it.
    if (state->state == State::Queued) state->state = State::Abandoned;
    return std::nullopt;
}

intptr_t EventLoop::invoke(const std::shared_ptr<Handler>& handler, Message& message) {
    DepthGuard guard(dispatchDepth_);
    try {
        return (*handler)(message);
    } catch (...) {
        report(std::current_exception());
    }
    return 0;
}

void EventLoop::report(std::exception_ptr e) {
    if (exceptionHandler_) {
        try {
            exceptionHandler_(e);
        } catch (...) {
            kv::ignoreError("an exception handler that fails itself has nobody left to report to");
        }
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::cerr << "evl: unhandled exception: " << ex.what() << '\n';
    } catch (...) {
        std::cerr << "evl: unhandled exception\n";
    }
}

void EventLoop::setExceptionHandler(std::function<void(std::exception_ptr)> handler) {
    exceptionHandler_ = std::move(handler);
}

bool EventLoop::dispatchOneSent() {
    Posted p;
    std::shared_ptr<Handler> handler;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (sent_.empty()) return false;
        p = std::move(sent_.front());
        sent_.pop_front();
        auto it = targets_.find(p.target);
        if (it != targets_.end()) handler = it->second.handler;
    }
    using State = SendState::State;
    {
        std::lock_guard<std::mutex> g(p.send->mutex);
        if (p.send->state == State::Abandoned) return true;  // the caller gave up: never run
        p.send->state = handler ? State::Running : State::Failed;
    }
    if (!handler) {
        p.send->cv.notify_all();
        return true;
    }
    const intptr_t result = invoke(handler, p.message);
    p.send->finish(State::Done, result);
    return true;
}

bool EventLoop::dispatchTimers() {
    const TimePoint now = clock_.now();
    std::vector<std::pair<TimePoint, TimerId>> due;
    for (const auto& [id, t] : timers_)
        if (t.armed && t.due <= now) due.emplace_back(t.due, id);
    std::sort(due.begin(), due.end());
    bool did = false;
    for (const auto& [when, id] : due) {
        auto it = timers_.find(id);
        if (it == timers_.end() || !it->second.armed || it->second.due > now) continue;
        // One tick however late it is; the next follows a whole interval from now.
        it->second.due = clock_.now() + it->second.interval;
        auto onTimer = it->second.onTimer;  // the timer may be destroyed by its own handler
        did = true;
        DepthGuard guard(dispatchDepth_);
        try {
            (*onTimer)();
        } catch (...) {
            report(std::current_exception());
        }
    }
    return did;
}

bool EventLoop::runTopLevelWork() {
    size_t n;
    {
        std::lock_guard<std::mutex> g(mutex_);
        n = topLevel_.size();
    }
    bool did = false;
    for (size_t i = 0; i < n && depth() == 0; ++i) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (topLevel_.empty()) break;
            work = std::move(topLevel_.front());
            topLevel_.pop_front();
        }
        did = true;
        DepthGuard guard(dispatchDepth_);
        try {
            work();
        } catch (...) {
            report(std::current_exception());
        }
    }
    return did;
}

bool EventLoop::processPending() {
    resetWake();
    bool did = false;
    while (dispatchOneSent()) did = true;
    size_t n;
    {
        std::lock_guard<std::mutex> g(mutex_);
        n = posted_.size();
    }
    // Only what was queued on entry, so that a handler that posts cannot starve the host.
    for (size_t i = 0; i < n; ++i) {
        while (dispatchOneSent()) did = true;
        Posted p;
        std::shared_ptr<Handler> handler;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (posted_.empty()) break;
            p = std::move(posted_.front());
            posted_.pop_front();
            auto it = targets_.find(p.target);
            if (it != targets_.end()) handler = it->second.handler;
        }
        did = true;
        if (handler) invoke(handler, p.message);
    }
    if (dispatchTimers()) did = true;
    if (depth() == 0 && runTopLevelWork()) did = true;
    return did;
}

void EventLoop::idleWait(std::optional<TimePoint> deadline) {
    if (host_) {
        host_->idleWait(deadline);
        return;
    }
    const int timeout = deadline ? toPollTimeout(clock_.idleUntil(*deadline)) : -1;
    pollfd p{wakeFd_, POLLIN, 0};
    ::poll(&p, 1, timeout);  // EINTR: the caller looks again anyway
}

bool EventLoop::waitUntil(const std::function<bool()>& pred, Duration timeout) {
    const TimePoint deadline = clock_.now() + timeout;
    // The innermost wait's end is one of the loop's deadlines, so a host wakes for it.
    struct WaitScope {
        std::vector<TimePoint>& waits;
        WaitScope(std::vector<TimePoint>& w, TimePoint d) : waits(w) { waits.push_back(d); }
        ~WaitScope() { waits.pop_back(); }
    } scope(waitDeadlines_, deadline);
    for (;;) {
        processPending();
        if (pred()) return true;
        if (clock_.now() >= deadline) return false;
        const auto next = nextDeadline();
        idleWait(next ? std::min(*next, deadline) : deadline);
    }
}

void EventLoop::pumpFor(Duration d) {
    waitUntil([] { return false; }, d);
}

bool EventLoop::yieldIfBusy() {
    // Whatever is queued or changes a timer sets the flag; a timer that became due as
    // time passed does not, so those are looked at too.
    bool waiting = signalled_.load();
    if (!waiting && !timers_.empty()) {
        const TimePoint now = clock_.now();
        for (const auto& [id, t] : timers_)
            if (t.armed && t.due <= now) {
                waiting = true;
                break;
            }
    }
    return waiting && processPending();
}

void EventLoop::atTopLevel(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed_) return;
        topLevel_.push_back(std::move(work));
    }
    wake();
}

bool EventLoop::topLevelWorkPending() const {
    std::lock_guard<std::mutex> g(mutex_);
    return !topLevel_.empty();
}

int EventLoop::depth() const {
    return dispatchDepth_ + (host_ ? host_->depth() : 0);
}

std::optional<TimePoint> EventLoop::nextDeadline() const {
    // Only the innermost wait counts: the outer ones cannot end before it does.
    std::optional<TimePoint> next;
    if (!waitDeadlines_.empty()) next = waitDeadlines_.back();
    for (const auto& [id, t] : timers_)
        if (t.armed && (!next || t.due < *next)) next = t.due;
    return next;
}

void EventLoop::wake() {
    if (!signalled_.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

void EventLoop::resetWake() {
    // Read first, then clear: a poster that finds the flag still set relies on a write
    // that this read has not taken yet, or on its message being in the coming snapshot.
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &value, sizeof value);
    signalled_.store(false);
}

void EventLoop::setHost(Host* host) {
    host_ = host;
    wake();
}

void EventLoop::run() {
    // A quit asked for before run() started still ends it; it is used up on the way out.
    for (;;) {
        processPending();
        if (quit_.exchange(false)) return;
        idleWait(nextDeadline());
    }
}

void EventLoop::quit() {
    quit_ = true;
    wake();
}

void EventLoop::close() {
    std::deque<Posted> posted, sent;
    std::deque<std::function<void()>> work;
    std::map<TargetId, Target> targets;
    {
        std::lock_guard<std::mutex> g(mutex_);
        closed_ = true;  // from here on posts and sends are refused
        posted.swap(posted_);
        sent.swap(sent_);
        work.swap(topLevel_);
        targets.swap(targets_);
    }
    // What was queued is freed outside the lock (a destructor may post), but before the loop
    // counts as closed and before a waiting sender hears of its failure: whoever sees either
    // finds every record freed.
    std::vector<std::shared_ptr<SendState>> failed;
    for (auto& p : sent) failed.push_back(std::move(p.send));
    posted.clear();
    sent.clear();
    work.clear();
    targets.clear();
    {
        std::lock_guard<std::mutex> g(mutex_);
        closeDone_ = true;
    }
    for (auto& state : failed) state->finish(SendState::State::Failed);
}

bool EventLoop::closed() const {
    std::lock_guard<std::mutex> g(mutex_);
    return closeDone_;
}

TimerId EventLoop::createTimer() {
    const TimerId id = nextTimerId_++;
    timers_.emplace(id, TimerEntry{});
    return id;
}

void EventLoop::destroyTimer(TimerId id) {
    timers_.erase(id);
}

void EventLoop::armTimer(TimerId id, std::shared_ptr<std::function<void()>> onTimer, Duration interval,
                         bool armed) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    TimerEntry& t = it->second;
    t.onTimer = std::move(onTimer);
    t.interval = interval;
    t.armed = armed;
    if (armed) t.due = clock_.now() + interval;
    wake();
}

Timer::Timer(EventLoop& loop, std::function<void()> onTimer, Duration interval, bool enabled)
    : loop_(loop),
      id_(loop.createTimer()),
      onTimer_(onTimer ? std::make_shared<std::function<void()>>(std::move(onTimer)) : nullptr),
      interval_(interval),
      enabled_(enabled) {
    update();
}

Timer::~Timer() {
    loop_.destroyTimer(id_);
}

void Timer::update() {
    loop_.armTimer(id_, onTimer_, interval_, enabled_ && interval_ > Duration::zero() && onTimer_);
}

void Timer::setEnabled(bool enabled) {
    if (enabled == enabled_) return;  // enabling an enabled timer does not restart it
    enabled_ = enabled;
    update();
}

void Timer::setInterval(Duration interval) {
    if (interval == interval_) return;
    interval_ = interval;
    update();
}

void Timer::setOnTimer(std::function<void()> onTimer) {
    onTimer_ = onTimer ? std::make_shared<std::function<void()>>(std::move(onTimer)) : nullptr;
    update();
}

}  // namespace kv::evl
