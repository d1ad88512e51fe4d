// The event loop under a host: posts and sends across threads, payload ownership, timers
// on virtual time, waits that keep dispatching and top-level work. Built into the headless
// and the Qt test programs alike.
#include "platform/evl.h"

#include "evl_host.h"
#include "gated_payload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

using namespace kv;
using namespace kv::evl;
using namespace std::chrono_literals;
using kvtest::Gate;
using kvtest::Gated;

namespace {

// A record that counts its own destruction, so a test sees who freed it.
struct Counted : Payload {
    explicit Counted(std::atomic<int>& freed, int sender = 0, int seq = 0)
        : freed(freed), sender(sender), seq(seq) {}
    ~Counted() override { ++freed; }
    std::atomic<int>& freed;
    int sender;
    int seq;
};

Message counted(std::atomic<int>& freed, uint32_t id = kUserMessageBase, int sender = 0, int seq = 0) {
    return Message(id, 0, 0, std::make_unique<Counted>(freed, sender, seq));
}

bool wakeSignalled(const EventLoop& loop) {
    pollfd p{loop.wakeFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

class EvlLoop : public ::testing::Test {
protected:
    ManualClock clock{TimePoint(std::chrono::hours(1)), false};
    EventLoop loop{clock};
    std::unique_ptr<kvtest::LoopDriver> driver = kvtest::makeLoopDriver(loop);

    void TearDown() override { driver.reset(); }
    Duration elapsedSince(TimePoint t) const { return clock.now() - t; }
};

TEST_F(EvlLoop, PostsFromEightThreadsArriveInPerSenderOrderAndAlwaysWakeTheHost) {
    constexpr int kSenders = 8, kEach = 500, kRounds = 20;
    std::atomic<int> freed{0};
    std::vector<int> last(kSenders, -1);
    int received = 0, outOfOrder = 0;
    const TargetId target = loop.addTarget("thread window", [&](Message& m) {
        auto* c = m.payloadAs<Counted>();
        if (!c || c->seq != last[c->sender] + 1) ++outOfOrder;
        if (c) last[c->sender] = c->seq;
        ++received;
        return 0;
    });
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> running{kSenders};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&, s] {
                for (int i = 0; i < kEach; ++i)
                    loop.post(target, counted(freed, kUserMessageBase, s, round * kEach + i));
                --running;
            });
        // A host dispatches only when the wake-up descriptor says so; a wake-up lost
        // between dispatch and post would strand messages here.
        while (running.load() > 0)
            if (wakeSignalled(loop)) loop.processPending();
        for (auto& t : senders) t.join();
        while (wakeSignalled(loop)) loop.processPending();
        ASSERT_EQ(received, (round + 1) * kSenders * kEach) << "round " << round;
    }
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(freed.load(), kRounds * kSenders * kEach);
}

TEST_F(EvlLoop, AFailedPostOrSendFreesItsPayload) {
    struct Case {
        const char* what;
        std::function<bool(EventLoop&, Message)> deliver;  // true: accepted
    };
    const TargetId live = loop.addTarget("live", [](Message&) { return 0; });
    const TargetId removed = loop.addTarget("removed", [](Message&) { return 0; });
    loop.removeTarget(removed);
    const Case cases[] = {
        {"post to no target", [](EventLoop& l, Message m) { return l.post(0, std::move(m)); }},
        {"post to a removed target", [&](EventLoop& l, Message m) { return l.post(removed, std::move(m)); }},
        {"send to a removed target", [&](EventLoop& l, Message m) { return l.send(removed, std::move(m), 1s).has_value(); }},
        {"send from a thread to a removed target", [&](EventLoop& l, Message m) {
             bool ok = true;
             std::thread([&] { ok = l.send(removed, std::move(m), 1s).has_value(); }).join();
             return ok;
         }},
    };
    for (const auto& c : cases) {
        std::atomic<int> freed{0};
        EXPECT_FALSE(c.deliver(loop, counted(freed))) << c.what;
        EXPECT_EQ(freed.load(), 1) << c.what;
    }

    // Queued for a target that goes away before dispatch: freed, never handled.
    std::atomic<int> freed{0};
    int handled = 0;
    const TargetId doomed = loop.addTarget("doomed", [&](Message&) { return ++handled; });
    EXPECT_TRUE(loop.post(doomed, counted(freed)));
    EXPECT_TRUE(loop.post(live, counted(freed)));
    loop.removeTarget(doomed);
    EXPECT_EQ(freed.load(), 1);
    loop.processPending();
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(freed.load(), 2);

    // Closing the loop frees what is queued and refuses what comes later.
    EXPECT_TRUE(loop.post(live, counted(freed)));
    loop.close();
    EXPECT_EQ(freed.load(), 3);
    EXPECT_FALSE(loop.post(live, counted(freed)));
    EXPECT_EQ(freed.load(), 4);
}

// Whoever sees the loop closed finds what was queued freed; while close() still frees it,
// posts are refused already and free their own records.
TEST_F(EvlLoop, ALoopSeenClosedHasFreedWhatWasQueued) {
    Gate gate;
    std::atomic<int> freed{0};
    const TargetId live = loop.addTarget("live", [](Message&) { return 0; });
    EXPECT_TRUE(loop.post(live, Message(kUserMessageBase, 0, 0, std::make_unique<Gated>(gate, freed))));
    std::thread closer([&] { loop.close(); });
    const bool freeing = gate.waitEntered();
    EXPECT_TRUE(freeing);
    if (freeing) {
        EXPECT_FALSE(loop.closed());
        EXPECT_FALSE(loop.post(live, counted(freed)));
        EXPECT_EQ(freed.load(), 1);
    }
    gate.release();
    closer.join();
    EXPECT_TRUE(loop.closed());
    EXPECT_EQ(freed.load(), 2);
}

TEST_F(EvlLoop, ThreadSendIsHandledWhileTheLoopSitsInANestedWait) {
    std::atomic<bool> sendDone{false};
    std::optional<intptr_t> answer;
    std::thread worker;
    const TargetId threadWindow = loop.addTarget("thread window", [&](Message& m) { return m.wparam * 2; });
    const TargetId mainWindow = loop.addTarget("main window", [&](Message&) {
        worker = std::thread([&] {
            answer = loop.send(threadWindow, Message(1154, 21), 10s);
            sendDone = true;
            loop.wake();
        });
        // The main thread waits for the worker's report with the loop running.
        return loop.waitUntil([&] { return sendDone.load(); }, 10s) ? 1 : 0;
    });
    EXPECT_EQ(loop.send(mainWindow, Message(1), 1s), 1);  // inline on the loop thread
    worker.join();
    EXPECT_EQ(answer, 42);
}

TEST_F(EvlLoop, ASendThatTimedOutBeforeItStartedNeverRuns) {
    std::atomic<int> freed{0};
    int handled = 0;
    const TargetId target = loop.addTarget("component window", [&](Message&) { return ++handled; });
    std::optional<intptr_t> answer = 7;
    loop.processPending();  // from here on the wake-up descriptor tells that the send is queued
    std::thread sender([&] { answer = loop.send(target, counted(freed), ticks(18)); });
    // The loop is busy elsewhere; the sender's time runs out on the clock.
    while (!wakeSignalled(loop)) std::this_thread::yield();
    clock.advance(ticks(18));
    sender.join();
    EXPECT_FALSE(answer.has_value());
    clock.setAutoAdvance(true);
    driver->runUntil([] { return false; }, ticks(2));
    clock.setAutoAdvance(false);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(freed.load(), 1);

    // One that the loop takes in time returns the handler's result.
    std::thread sender2([&] { answer = loop.send(target, counted(freed), 10s); });
    EXPECT_TRUE(driver->runUntil([&] { return handled == 1; }, 10s));
    sender2.join();
    EXPECT_EQ(answer, 1);
}

TEST_F(EvlLoop, TimersBehaveLikeFormTimers) {
    clock.setAutoAdvance(true);
    using Record = std::function<void()>;
    struct Case {
        const char* what;
        std::function<void(Timer&, const Record&)> at600;  // done 600 ms after the start
        Duration firstTick;                                  // from the start
    };
    const Case cases[] = {
        {"untouched", [](Timer&, const Record&) {}, 1000ms},
        {"enabling an enabled timer does not restart it", [](Timer& t, const Record&) { t.setEnabled(true); }, 1000ms},
        {"the same interval does not restart it", [](Timer& t, const Record&) { t.setInterval(1000ms); }, 1000ms},
        {"a new interval restarts it", [](Timer& t, const Record&) { t.setInterval(2000ms); }, 2600ms},
        {"off and on again restarts it", [](Timer& t, const Record&) { t.setEnabled(false); t.setEnabled(true); }, 1600ms},
        {"a new handler restarts it", [](Timer& t, const Record& r) { t.setOnTimer(r); }, 1600ms},
    };
    for (const auto& c : cases) {
        std::vector<Duration> tickedAt;
        const TimePoint start = clock.now();
        const Record record = [&] { tickedAt.push_back(clock.now() - start); };
        Timer timer(loop, record);  // created enabled, 1000 ms
        driver->runUntil([] { return false; }, 600ms);
        c.at600(timer, record);
        ASSERT_TRUE(driver->runUntil([&] { return tickedAt.size() == 2; }, 10s)) << c.what;
        EXPECT_EQ(tickedAt[0], c.firstTick) << c.what;
        EXPECT_EQ(tickedAt[1] - tickedAt[0], timer.interval()) << c.what;
    }
}

TEST_F(EvlLoop, LateTimerTicksOnceAndDoesNotPileUp) {
    int ticked = 0;
    Timer timer(loop, [&] { ++ticked; }, ticks(10));
    clock.advance(ticks(55));  // the loop was busy for five and a half intervals
    loop.processPending();
    loop.processPending();
    EXPECT_EQ(ticked, 1);
    ASSERT_TRUE(loop.nextDeadline());
    EXPECT_EQ(*loop.nextDeadline() - clock.now(), ticks(10));
}

TEST_F(EvlLoop, StoppedTimersHaveNoDeadlineAndATimerMayFreeItself) {
    {
        Timer zero(loop, [] {}, Duration::zero());
        Timer noHandler(loop, {}, 1000ms);
        Timer disabled(loop, [] {}, 1000ms, false);
        EXPECT_FALSE(loop.nextDeadline());
    }
    clock.setAutoAdvance(true);
    // A handler that frees its own timer, as the backup timer's switch-off does.
    int ticked = 0;
    auto self = std::make_unique<Timer>(loop, nullptr, 1000ms);
    self->setOnTimer([&] {
        ++ticked;
        self.reset();
    });
    driver->runUntil([] { return false; }, 5000ms);
    EXPECT_EQ(ticked, 1);
    EXPECT_FALSE(loop.nextDeadline());
}

TEST_F(EvlLoop, WaitsKeepDispatchingAndEndAtTheirBound) {
    clock.setAutoAdvance(true);
    int handled = 0, ticked = 0;
    const TargetId target = loop.addTarget("w", [&](Message&) { return ++handled; });
    Timer timer(loop, [&] { ++ticked; }, ticks(2));
    loop.post(target, Message(1));

    TimePoint t = clock.now();
    loop.pumpFor(ticks(10));
    EXPECT_EQ(elapsedSince(t), ticks(10));
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(ticked, 5);

    // A flag that never comes: the wait gives up exactly at its bound.
    t = clock.now();
    EXPECT_FALSE(loop.waitUntil([] { return false; }, ticks(182)));
    EXPECT_EQ(elapsedSince(t), ticks(182));

    // A flag set by a handler ends the wait at once.
    clock.setAutoAdvance(false);
    bool flag = false;
    const TargetId setter = loop.addTarget("setter", [&](Message&) { return flag = true; });
    std::thread([&] { loop.post(setter, Message(2)); }).join();
    t = clock.now();
    EXPECT_TRUE(loop.waitUntil([&] { return flag; }, 10s));
    EXPECT_EQ(elapsedSince(t), Duration::zero());
}

// The pause inside long work: nothing waiting costs no clock time and handles nothing;
// a post, a send from another thread or a timer that fell due is handled at once.
TEST_F(EvlLoop, YieldHandlesOnlyWhatWaitsAndLetsNoTimePass) {
    clock.setAutoAdvance(true);
    int handled = 0, ticked = 0;
    const TargetId target = loop.addTarget("y", [&](Message&) { return ++handled; });
    Timer timer(loop, [&] { ++ticked; }, ticks(4));
    loop.processPending();  // the wake-up from making the timer is used up

    const TimePoint t = clock.now();
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(loop.yieldIfBusy());
    EXPECT_EQ(elapsedSince(t), Duration::zero());
    EXPECT_EQ(handled + ticked, 0);

    loop.post(target, Message(1));
    EXPECT_TRUE(loop.yieldIfBusy());
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(loop.yieldIfBusy());

    std::thread([&] { loop.post(target, Message(2)); }).join();
    EXPECT_TRUE(loop.yieldIfBusy());
    EXPECT_EQ(handled, 2);

    clock.advance(ticks(4));
    EXPECT_TRUE(loop.yieldIfBusy());
    EXPECT_EQ(ticked, 1);
    EXPECT_FALSE(loop.yieldIfBusy());
    EXPECT_EQ(elapsedSince(t), ticks(4));
}

TEST_F(EvlLoop, TopLevelWorkWaitsUntilNoNestedWaitIsActive) {
    clock.setAutoAdvance(true);
    std::vector<std::string> trace;
    const TargetId inner = loop.addTarget("inner", [&](Message&) {
        trace.push_back("inner at depth " + std::to_string(loop.depth()));
        return 0;
    });
    const TargetId outer = loop.addTarget("outer", [&](Message&) {
        trace.push_back("outer at depth " + std::to_string(loop.depth()));
        loop.atTopLevel([&] { trace.push_back("work"); });
        loop.post(inner, Message(2));
        loop.waitUntil([&] { return trace.size() == 2; }, 10s);
        loop.pumpFor(ticks(1));
        trace.push_back("outer done");
        return 0;
    });
    loop.post(outer, Message(1));
    ASSERT_TRUE(driver->runUntil([&] { return trace.size() == 4; }, 10s));
    EXPECT_EQ(trace, (std::vector<std::string>{"outer at depth 1", "inner at depth 2", "outer done", "work"}));
    EXPECT_EQ(loop.depth(), 0);

    // Asked for at the top level, it runs on the next dispatch.
    bool ran = false;
    loop.atTopLevel([&] { ran = true; });
    EXPECT_TRUE(driver->runUntil([&] { return ran; }, 10s));
}

TEST_F(EvlLoop, AThrowingHandlerIsReportedAndTheLoopGoesOn) {
    std::vector<std::string> reported;
    loop.setExceptionHandler([&](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            reported.push_back(ex.what());
        }
    });
    int after = 0;
    const TargetId bad = loop.addTarget("bad", [](Message&) -> intptr_t { throw std::runtime_error("boom"); });
    const TargetId good = loop.addTarget("good", [&](Message&) { return ++after; });
    loop.post(bad, Message(1));
    loop.post(good, Message(2));
    EXPECT_TRUE(driver->runUntil([&] { return after == 1; }, 10s));
    EXPECT_EQ(reported, std::vector<std::string>{"boom"});
    EXPECT_EQ(loop.depth(), 0);
}

TEST_F(EvlLoop, TargetsAreFoundByNameAndIdsAreNeverReused) {
    const TargetId a = loop.addTarget("ThreadWindow", [](Message&) { return 0; });
    EXPECT_EQ(loop.find("ThreadWindow"), a);
    EXPECT_EQ(loop.find("threadwindow"), 0u);
    loop.removeTarget(a);
    EXPECT_EQ(loop.find("ThreadWindow"), 0u);
    const TargetId b = loop.addTarget("ThreadWindow", [](Message&) { return 0; });
    EXPECT_NE(a, b);
    EXPECT_FALSE(loop.hasTarget(a));
}

}  // namespace
