// Worker threads: the queue, the ready report, quit handling and the registry that joins
// them at exit.
#include "platform/worker.h"

#include <stdexcept>

namespace kv::evl {

namespace {
std::atomic<uint64_t> nextWorkerId{1};
}

Worker::Worker(std::string name, EventLoop& mainLoop)
    : name_(std::move(name)), loop_(mainLoop), threadId_(nextWorkerId++) {}

Worker::~Worker() {
    if (thread_.joinable()) {
        // Only reached when the thread itself let go of the last reference.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void Worker::start() {
    start(workerRegistry());
}

void Worker::start(WorkerRegistry& registry) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (started_) throw std::logic_error("worker started twice: " + name_);
        started_ = true;
        // Set before the thread is launched, because threadMain reads it at its end and a short
        // body may get there before start() returns.
        registry_ = &registry;
    }
    // Needs a shared_ptr owner already, otherwise shared_from_this throws. The thread receives its
    // own reference, so the object survives even when the caller drops its pointer at once.
    auto self = shared_from_this();
    thread_ = std::thread(&Worker::threadMain, this, self);
    registry.add(std::move(self));
}

bool Worker::started() const {
    std::lock_guard<std::mutex> g(mutex_);
    return started_;
}

bool Worker::finished() const {
    return finishedFlag_.load();
}

// Ends in a fixed order: body, queue closed, leftovers freed, end made visible, main loop woken,
// own reference dropped. An exception from the body is logged and the same steps follow.
void Worker::threadMain(std::shared_ptr<Worker> self) {
    try {
        execute();
    } catch (const std::exception& e) {
        log(std::string("Unhandled exception: ") + e.what());
    } catch (...) {
        log("Unhandled exception");
    }
    std::deque<Message> leftovers;  // records still queued are freed by their receiver: us
    {
        // Emptying the queue and refusing posts happen in one locked step, so a message posted at
        // the same time is either in leftovers or turned away, and none stays behind in the queue.
        std::lock_guard<std::mutex> g(mutex_);
        leftovers.swap(queue_);
        finished_ = true;  // from here on posts are refused and free their own records
    }
    // Freed outside the lock (a payload's destructor may post to us), but before anyone can
    // see us finished: whoever sees that finds every record we were given freed.
    leftovers.clear();
    {
        std::lock_guard<std::mutex> g(mutex_);
        finishedFlag_ = true;
        // Told under our lock, so that a registry that lets go of us cannot vanish meanwhile.
        if (registry_) registry_->finished();
    }
    cv_.notify_all();
    loop_.wake();
    // Must stay last: this may be the final reference, and then the destructor runs here on the
    // worker's own thread.
    self.reset();
}

bool Worker::post(Message message) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (finished_) return false;  // `message` frees its payload
        queue_.push_back(std::move(message));
    }
    cv_.notify_one();
    return true;
}

void Worker::quit() {
    post(Message(kQuitMessage));
}

bool Worker::waitReady(Duration bound) {
    return loop_.waitUntil([this] { return ready_.load(); }, bound);
}

bool Worker::waitQuitTaken(Duration bound) {
    return loop_.waitUntil([this] { return quitTaken_.load(); }, bound);
}

void Worker::execute() {
    Message m;
    while (getMessage(m)) handleMessage(m);
}

void Worker::handleMessage(Message&) {}

// Called with the lock held. An empty queue leaves it held; once a message is out it is released,
// so the log sink and the loop's wake-up run without it. quitTaken_ is set before that wake-up, so
// waitQuitTaken finds it true.
std::optional<Message> Worker::takeLocked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (m.id == kQuitMessage) {
        quitTaken_ = true;
        if (!quitAck_.empty()) log(quitAck_);
        loop_.wake();
    }
    return m;
}

bool Worker::getMessage(Message& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (quitTaken_) return false;
    cv_.wait(lock, [this] { return !queue_.empty(); });
    out = *takeLocked(lock);
    return out.id != kQuitMessage;
}

std::optional<Message> Worker::waitMessage(Duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (quitTaken_) return Message(kQuitMessage);
    Clock& clock = loop_.clock();
    if (!clock.waitUntil(cv_, lock, clock.now() + timeout, [this] { return !queue_.empty(); }))
        return std::nullopt;
    return takeLocked(lock);
}

std::optional<Message> Worker::peekMessage() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (quitTaken_) return Message(kQuitMessage);
    return takeLocked(lock);
}

void Worker::reportReady(Message report, std::optional<Duration> sendTimeout) {
    // Set before the report goes out, so a main thread woken by it already finds ready() true.
    ready_ = true;
    if (report.id == 0)
        loop_.wake();
    else if (sendTimeout)
        sendToMain(std::move(report), *sendTimeout);
    else
        postToMain(std::move(report));
}

bool Worker::postToMain(Message message) {
    return loop_.post(threadWindow_, std::move(message));
}

std::optional<intptr_t> Worker::sendToMain(Message message, Duration timeout) {
    return loop_.send(threadWindow_, std::move(message), timeout);
}

void Worker::log(const std::string& text) const {
    if (logSink_) logSink_(name_, text);
}

WorkerRegistry::WorkerRegistry(Clock& clock) : clock_(clock) {}

WorkerRegistry::~WorkerRegistry() {
    stopAll(std::chrono::seconds(5));
}

void WorkerRegistry::add(std::shared_ptr<Worker> worker) {
    std::vector<std::thread> toJoin;
    std::vector<std::shared_ptr<Worker>> done;
    {
        std::lock_guard<std::mutex> g(mutex_);
        reapLocked(toJoin, done);
        workers_.push_back(std::move(worker));
    }
    // Joined after the lock is released: a worker counts as finished slightly before it calls
    // finished(), which needs this same lock, so joining under it could block both for good.
    for (auto& t : toJoin) t.join();
}

// With A running, B ended and C running, workers_ keeps A and C, and B's thread goes to toJoin.
// done holds the references, so no worker is destroyed while the registry is locked.
void WorkerRegistry::reapLocked(std::vector<std::thread>& toJoin, std::vector<std::shared_ptr<Worker>>& done) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->finishedFlag_.load()) {
            toJoin.push_back(std::move((*it)->thread_));
            done.push_back(std::move(*it));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void WorkerRegistry::finished() {
    std::lock_guard<std::mutex> g(mutex_);
    cv_.notify_all();
}

size_t WorkerRegistry::running() const {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const auto& w : workers_)
        if (!w->finishedFlag_.load()) ++n;
    return n;
}

std::vector<std::string> WorkerRegistry::stopAll(Duration bound) {
    std::vector<std::shared_ptr<Worker>> all;
    {
        std::lock_guard<std::mutex> g(mutex_);
        all = workers_;
    }
    // Works on a copy with the registry unlocked: quit() takes the worker's lock, and an ending
    // worker takes the registry's lock while holding its own, so the opposite order here could
    // deadlock.
    for (auto& w : all)
        if (!w->finished()) w->quit();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        clock_.waitUntil(cv_, lock, clock_.now() + bound, [this] {
            for (const auto& w : workers_)
                if (!w->finishedFlag_.load()) return false;
            return true;
        });
        all.clear();
        all.swap(workers_);
    }
    std::vector<std::string> abandoned;
    std::vector<std::thread> toJoin;
    for (auto& w : all) {
        std::unique_lock<std::mutex> wl(w->mutex_);
        // finished_ is set before finishedFlag_, so a worker still freeing its leftovers at the
        // time limit is joined and not abandoned.
        if (w->finished_) {
            toJoin.push_back(std::move(w->thread_));
        } else {
            // Left to end on its own; it keeps itself alive and no longer reports to us.
            w->registry_ = nullptr;
            abandoned.push_back(w->name_);
            std::thread t = std::move(w->thread_);
            wl.unlock();
            t.detach();
        }
    }
    // No worker lock is held here, since a thread being joined may still need its own to finish;
    // all keeps the objects alive until the joins are done.
    for (auto& t : toJoin) t.join();
    return abandoned;
}

WorkerRegistry& workerRegistry() {
    static WorkerRegistry registry;
    return registry;
}

}  // namespace kv::evl
