// The base of every worker thread of the server: its own message queue (there from
// construction, so nothing posted before start is lost), a ready report to the main
// thread, the quit message handled after everything posted before it and acknowledged with
// a log line, and a registry that joins every worker within a bound when the server ends.
#pragma once

#include "platform/evl.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::evl {

class WorkerRegistry;

class Worker : public std::enable_shared_from_this<Worker> {
public:
    // `name` is the thread's log source. Made with std::make_shared; settings are written
    // into the object before start(), as the server does with a suspended thread.
    Worker(std::string name, EventLoop& mainLoop);
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    const std::string& name() const { return name_; }
    // A process-unique number standing for the thread in busy and idle reports.
    uint64_t threadId() const { return threadId_; }
    EventLoop& mainLoop() const { return loop_; }

    // Before start(): where the thread reports to, the line it logs when it takes the quit
    // message (empty: none), and where its log lines go (called on the worker thread with
    // the source name and the text; without a sink lines are dropped).
    void setThreadWindow(TargetId target) { threadWindow_ = target; }
    TargetId threadWindow() const { return threadWindow_; }
    void setQuitAcknowledgement(std::string text) { quitAck_ = std::move(text); }
    using LogSink = std::function<void(const std::string& source, const std::string& text)>;
    void setLogSink(LogSink sink) { logSink_ = std::move(sink); }

    // Starts the thread and hands it to `registry` (the process-wide one by default).
    // The thread keeps itself alive until it ends.
    void start(WorkerRegistry& registry);
    void start();
    bool started() const;
    bool finished() const;

    // Any thread. FIFO. Kept when posted before start(); false, with the payload freed,
    // once the thread has ended.
    bool post(Message message);
    // Posts the quit message: the thread handles what was posted before it, acknowledges
    // and ends; what is posted after it is freed unhandled.
    void quit();

    // Set by the thread's ready report; the main thread waits for it with the loop running
    // and gives up after `bound` (10 s for the server's threads).
    bool ready() const { return ready_.load(); }
    bool waitReady(Duration bound);
    // Set once the thread took the quit message (whether or not it logs a line for it).
    bool quitTaken() const { return quitTaken_.load(); }
    bool waitQuitTaken(Duration bound);

protected:
    // The thread's body. The default takes messages until quit and hands each to
    // handleMessage(); a thread with periodic work overrides it and uses the waits below.
    virtual void execute();
    virtual void handleMessage(Message& message);

    // Worker thread. Waits for the next message; false when it was the quit message.
    bool getMessage(Message& out);
    // Worker thread. The next message if one comes within `timeout` (on the main loop's
    // clock); empty on time-out. After the quit message it returns {kQuitMessage} at once.
    std::optional<Message> waitMessage(Duration timeout);
    // Worker thread. Takes a queued message without waiting.
    std::optional<Message> peekMessage();

    // Worker thread: marks the thread ready and tells the main thread, posting `report`
    // to the thread window, or sending it and waiting up to `*sendTimeout` for the
    // answer. A report with id 0 only wakes the main loop.
    void reportReady(Message report = {}, std::optional<Duration> sendTimeout = std::nullopt);
    bool postToMain(Message message);
    std::optional<intptr_t> sendToMain(Message message, Duration timeout);
    void log(const std::string& text) const;

    bool quitReceived() const { return quitTaken_.load(); }

private:
    friend class WorkerRegistry;
    std::optional<Message> takeLocked(std::unique_lock<std::mutex>& lock);
    void threadMain(std::shared_ptr<Worker> self);

    std::string name_;
    EventLoop& loop_;
    uint64_t threadId_;
    TargetId threadWindow_ = 0;
    std::string quitAck_;
    LogSink logSink_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
    bool started_ = false;
    bool finished_ = false;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> quitTaken_{false};
    std::atomic<bool> finishedFlag_{false};  // finished_, readable without the lock
    WorkerRegistry* registry_ = nullptr;
};

// Every started worker, so that none is left running unnoticed at exit. Workers that
// have ended are joined whenever another one starts. The server calls stopAll before its
// main loop ends, since a worker reports to that loop until its last step.
class WorkerRegistry {
public:
    explicit WorkerRegistry(Clock& clock = systemClock());
    ~WorkerRegistry();  // stopAll with 5 s
    WorkerRegistry(const WorkerRegistry&) = delete;
    WorkerRegistry& operator=(const WorkerRegistry&) = delete;

    // Posts quit to every worker still running, joins each one that ends within `bound`,
    // and lets go of the others (they end on their own). Returns the names of those
    // abandoned; empty when all were joined.
    std::vector<std::string> stopAll(Duration bound);
    size_t running() const;

private:
    friend class Worker;
    void add(std::shared_ptr<Worker> worker);
    void finished();
    void reapLocked(std::vector<std::thread>& toJoin, std::vector<std::shared_ptr<Worker>>& done);

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<Worker>> workers_;
};

// The process-wide registry that start() uses by default.
WorkerRegistry& workerRegistry();

}  // namespace kv::evl
