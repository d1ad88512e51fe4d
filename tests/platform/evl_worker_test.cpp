// Worker threads against the main loop: queue before start, ready reports, quit after
// earlier messages with its acknowledgement, bounded waits, and the registry at exit.
#include "platform/worker.h"

#include "evl_host.h"
#include "gated_payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace kv;
using namespace kv::evl;
using namespace std::chrono_literals;
using kvtest::Gate;
using kvtest::Gated;

namespace {

struct Counted : Payload {
    explicit Counted(std::atomic<int>& freed) : freed(freed) {}
    ~Counted() override { ++freed; }
    std::atomic<int>& freed;
};

// Collects log lines from any thread.
struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    Worker::LogSink sink() {
        return [this](const std::string& source, const std::string& text) {
            std::lock_guard<std::mutex> g(mutex);
            lines.push_back(source + ": " + text);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(mutex);
        return lines;
    }
};

// Logs every message it handles; reports ready with `readyId` when that is not 0.
class EchoWorker : public Worker {
public:
    EchoWorker(EventLoop& loop, uint32_t readyId = 0, bool sendReady = false)
        : Worker("Echo Thread", loop), readyId_(readyId), sendReady_(sendReady) {}
    std::optional<intptr_t> readyAnswer;

protected:
    void execute() override {
        if (readyId_) {
            if (sendReady_)
                readyAnswer = sendToMain(Message(readyId_), 10s);
            else
                reportReady(Message(readyId_));
            if (sendReady_) reportReady();
        }
        Worker::execute();
    }
    void handleMessage(Message& m) override { log("message " + std::to_string(m.id)); }

private:
    uint32_t readyId_;
    bool sendReady_;
};

class EvlWorker : public ::testing::Test {
protected:
    ManualClock clock{TimePoint(std::chrono::hours(1)), false};
    EventLoop loop{clock};
    std::unique_ptr<kvtest::LoopDriver> driver = kvtest::makeLoopDriver(loop);
    WorkerRegistry registry{clock};
    std::vector<Message> reports;  // what reached the thread window
    TargetId threadWindow = loop.addTarget("ThreadWindow", [this](Message& m) {
        reports.push_back(std::move(m));
        return 0;
    });

    void TearDown() override {
        clock.setAutoAdvance(false);  // the workers' ends are real events, not deadlines
        EXPECT_TRUE(registry.stopAll(10s).empty());
        driver.reset();
    }
};

TEST_F(EvlWorker, QuitIsTakenAfterEarlierMessagesAndAcknowledgedWithItsLine) {
    struct Case {
        std::string ack;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"WM_QUIT Acknowledged", {"Echo Thread: message 1141", "Echo Thread: message 1146", "Echo Thread: WM_QUIT Acknowledged"}},
        {"Quit Acknowledged", {"Echo Thread: message 1141", "Echo Thread: message 1146", "Echo Thread: Quit Acknowledged"}},
        {"", {"Echo Thread: message 1141", "Echo Thread: message 1146"}},  // the printer and purge threads
    };
    for (const auto& c : cases) {
        LogLines log;
        std::atomic<int> freed{0};
        auto w = std::make_shared<EchoWorker>(loop);
        w->setLogSink(log.sink());
        w->setQuitAcknowledgement(c.ack);
        // Posted while the thread is still suspended: kept, and handled before the quit.
        EXPECT_TRUE(w->post(Message(1141, 0, 0, std::make_unique<Counted>(freed))));
        EXPECT_TRUE(w->post(Message(1146)));
        w->quit();
        EXPECT_TRUE(w->post(Message(1180, 0, 0, std::make_unique<Counted>(freed))));  // after quit: never handled
        w->start(registry);
        EXPECT_TRUE(w->waitQuitTaken(10s)) << c.ack;
        ASSERT_TRUE(loop.waitUntil([&] { return w->finished(); }, 10s));
        EXPECT_EQ(log.get(), c.lines) << c.ack;
        EXPECT_EQ(freed.load(), 2) << c.ack;
        // Once the thread has ended a post fails and frees its record.
        EXPECT_FALSE(w->post(Message(1141, 0, 0, std::make_unique<Counted>(freed))));
        EXPECT_EQ(freed.load(), 3) << c.ack;
    }
}

// Whoever sees the thread finished finds every record left in its queue freed; while it
// still frees them, posts are refused already and free their own records.
TEST_F(EvlWorker, AThreadSeenFinishedHasFreedWhatWasLeftInItsQueue) {
    Gate gate;
    std::atomic<int> freed{0};
    auto w = std::make_shared<EchoWorker>(loop);
    w->quit();
    EXPECT_TRUE(w->post(Message(1180, 0, 0, std::make_unique<Gated>(gate, freed))));  // after quit: a leftover
    w->start(registry);
    const bool freeing = gate.waitEntered();
    EXPECT_TRUE(freeing);
    if (freeing) {
        EXPECT_FALSE(w->finished());
        EXPECT_FALSE(w->post(Message(1141, 0, 0, std::make_unique<Counted>(freed))));
        EXPECT_EQ(freed.load(), 1);
    }
    gate.release();
    ASSERT_TRUE(loop.waitUntil([&] { return w->finished(); }, 10s));
    EXPECT_EQ(freed.load(), 2);
}

TEST_F(EvlWorker, ReadyReportsReachTheThreadWindow) {
    // Posted, as the purge, mail-gateway and report threads do.
    auto posted = std::make_shared<EchoWorker>(loop, 1155);
    posted->setThreadWindow(threadWindow);
    posted->start(registry);
    EXPECT_TRUE(posted->waitReady(10s));
    EXPECT_TRUE(driver->runUntil([&] { return !reports.empty(); }, 10s));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, 1155u);

    // Sent, as the backup and archive threads do: the thread gets the window's answer.
    auto sent = std::make_shared<EchoWorker>(loop, 1154, true);
    sent->setThreadWindow(threadWindow);
    sent->start(registry);
    EXPECT_TRUE(sent->waitReady(10s));
    EXPECT_EQ(sent->readyAnswer, 0);
    EXPECT_EQ(reports.back().id, 1154u);
}

TEST_F(EvlWorker, WaitingForAnAbsentReadyReportGivesUpAtItsBound) {
    clock.setAutoAdvance(true);
    auto silent = std::make_shared<EchoWorker>(loop);  // never reports
    silent->start(registry);
    const TimePoint t = clock.now();
    EXPECT_FALSE(silent->waitReady(ticks(182)));
    EXPECT_EQ(clock.now() - t, ticks(182));
    EXPECT_FALSE(silent->ready());
}

TEST_F(EvlWorker, TimedMessageWaitsRunOnTheClock) {
    // A worker that does periodic work between messages, waiting on the loop's clock.
    class Periodic : public Worker {
    public:
        using Worker::Worker;
        std::mutex mutex;
        std::vector<Duration> timedOutAfter;
        std::vector<uint32_t> got;
        size_t timeouts() {
            std::lock_guard<std::mutex> g(mutex);
            return timedOutAfter.size();
        }

    protected:
        void execute() override {
            Clock& clock = mainLoop().clock();
            for (;;) {
                const TimePoint before = clock.now();
                auto m = waitMessage(60s);
                std::lock_guard<std::mutex> g(mutex);
                if (!m)
                    timedOutAfter.push_back(clock.now() - before);
                else if (m->id == kQuitMessage)
                    return;
                else
                    got.push_back(m->id);
            }
        }
    };
    auto w = std::make_shared<Periodic>("Periodic", loop);
    w->start(registry);
    w->post(Message(1170));
    while (w->timeouts() < 2) {  // virtual minutes pass in real milliseconds
        clock.advance(5s);
        std::this_thread::sleep_for(1ms);
    }
    w->quit();
    ASSERT_TRUE(loop.waitUntil([&] { return w->finished(); }, 10s));
    EXPECT_EQ(w->got, std::vector<uint32_t>{1170});
    for (Duration d : w->timedOutAfter) EXPECT_GE(d, 60s);
}

TEST_F(EvlWorker, RegistryJoinsEveryWorkerAndAbandonsOneThatHangs) {
    std::atomic<bool> release{false};
    class Stuck : public Worker {
    public:
        Stuck(EventLoop& loop, std::atomic<bool>& release) : Worker("Stuck Thread", loop), release_(release) {}

    protected:
        void execute() override {
            while (!release_.load()) std::this_thread::sleep_for(1ms);
        }

    private:
        std::atomic<bool>& release_;
    };
    WorkerRegistry local(clock);
    auto a = std::make_shared<EchoWorker>(loop);
    auto b = std::make_shared<EchoWorker>(loop);
    auto stuck = std::make_shared<Stuck>(loop, release);
    a->start(local);
    b->start(local);
    stuck->start(local);
    EXPECT_EQ(local.running(), 3u);

    // The bound passes on the clock once the two that could end have ended. The clock goes
    // on moving until stopAll returns: its wait may begin only after the first step.
    std::atomic<bool> stopped{false};
    std::thread timeKeeper([&] {
        while (!a->finished() || !b->finished()) std::this_thread::sleep_for(1ms);
        while (!stopped.load()) {
            clock.advance(1s);
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_EQ(local.stopAll(5s), std::vector<std::string>{"Stuck Thread"});
    stopped = true;
    timeKeeper.join();
    EXPECT_TRUE(a->finished());
    EXPECT_TRUE(b->finished());
    EXPECT_EQ(local.running(), 0u);

    // The abandoned thread still ends on its own and lets go of itself.
    release = true;
    while (!stuck->finished() || stuck.use_count() > 1) std::this_thread::sleep_for(1ms);
}

}  // namespace
