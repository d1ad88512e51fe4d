// Cost of the main event loop against a bare mutex-and-condition-variable queue: the
// throughput of posted messages from worker threads, and the round trip of a send from a
// worker to the loop thread. Prints the median ratio of alternating runs of each pair.
#include "platform/evl.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kv;
using namespace kv::evl;
using namespace std::chrono_literals;

namespace {

constexpr int kBatch = 20000;  // messages per iteration, spread over the producers

// Allocated anew for each message by makeMessage, so both queues carry the same heap payload and
// its cost does not favour either.
struct Record : Payload {
    int seq = 0;
};

// The reference: what a hand-written thread queue costs.
class BareQueue {
public:
    void push(Message m) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            queue_.push_back(std::move(m));
        }
        // Notifying after the lock is released keeps the woken consumer from blocking at once on a
        // mutex the producer still holds.
        cv_.notify_one();
    }
    Message pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wakeups and also a message pushed before the consumer
        // began to wait, whose notification nobody received.
        cv_.wait(lock, [this] { return !queue_.empty(); });
        Message m = std::move(queue_.front());
        queue_.pop_front();
        return m;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
};

Message makeMessage(int seq) {
    auto r = std::make_unique<Record>();
    r->seq = seq;
    return Message(kUserMessageBase + 145, seq, 0, std::move(r));
}

// One batch of kBatch messages posted by `producers` threads and handled by the loop.
bool evlBatch(EventLoop& loop, TargetId target, int& received, int producers) {
    // The same loop serves many batches, so the count starts over before any producer can post.
    received = 0;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < kBatch / producers; ++i) loop.post(target, makeMessage(i));
        });
    // Integer division can drop a remainder, so the target is computed from what is really posted:
    // 8 producers send 2,500 each, 20,000 in all, while 3 would send 6,666 each, 19,998 in all.
    const int expected = kBatch / producers * producers;
    // The count has no lock, so the handler has to run on the thread that waits here. If messages
    // are missing after 60 seconds, the batch returns false and the caller reports a failure.
    loop.waitUntil([&] { return received == expected; }, 60s);
    // The producers hold references to this call's parameters, so they must end before it returns,
    // whether the batch succeeded or not.
    for (auto& t : threads) t.join();
    return received == expected;
}

// The same batch through the bare queue.
void bareBatch(BareQueue& queue, int producers) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < kBatch / producers; ++i) queue.push(makeMessage(i));
        });
    const int expected = kBatch / producers * producers;
    // The calling thread is the only consumer and pops exactly as many messages as are pushed;
    // asking for one more would block forever, since pop has no time limit.
    for (int i = 0; i < expected; ++i) {
        Message m = queue.pop();
        benchmark::DoNotOptimize(m.payload.get());
    }
    for (auto& t : threads) t.join();
}

// An event loop that counts what it is posted.
struct CountingLoop {
    // The order of these members matters: the initializer of target calls into loop, so loop must
    // be constructed first. The handler keeps this object's address, so the object must stay where
    // it was made.
    EventLoop loop;
    int received = 0;
    TargetId target = loop.addTarget("ThreadWindow", [this](Message& m) {
        benchmark::DoNotOptimize(m.payload.get());
        ++received;
        return 0;
    });
};

void BM_EvlPostThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    CountingLoop c;
    for (auto _ : state)
        if (!evlBatch(c.loop, c.target, c.received, producers)) state.SkipWithError("messages lost");
    state.SetItemsProcessed(state.iterations() * (kBatch / producers * producers));
}

void BM_ReferencePostThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    BareQueue queue;
    for (auto _ : state) bareBatch(queue, producers);
    state.SetItemsProcessed(state.iterations() * (kBatch / producers * producers));
}

// The loop on its own thread, as the main thread runs it; the caller is the worker.
class EvlServer {
public:
    EvlServer() {
        thread_ = std::thread([this] {
            // The loop is created on the thread that runs it. Storing target_ comes after loop_ is
            // set, so once the constructor sees a nonzero target_ the pointer is ready for use by
            // other threads; this relies on addTarget giving a nonzero id.
            loop_ = std::make_unique<EventLoop>();
            target_ = loop_->addTarget("ThreadWindow", [](Message& m) { return m.wparam + 1; });
            loop_->run();
        });
        while (target_.load() == 0) std::this_thread::yield();
    }
    ~EvlServer() {
        // The loop is told to end before the join, which would otherwise wait forever; loop_
        // itself is destroyed only after its thread is gone.
        loop_->quit();
        thread_.join();
    }
    bool ask(intptr_t n) {
        // No answer within 10 seconds counts as a failure, and so does a wrong one: asking 7 must
        // bring back 8.
        auto answer = loop_->send(target_, Message(kUserMessageBase + 130, n), 10s);
        return answer && *answer == n + 1;
    }

private:
    std::unique_ptr<EventLoop> loop_;
    std::atomic<TargetId> target_{0};
    std::thread thread_;
};

// The reference: a thread answering through a mutex and a condition variable.
class BareServer {
public:
    BareServer() {
        thread_ = std::thread([this] {
            // The thread holds the mutex except while it waits, so the flags and values are only
            // touched under the lock. There is one slot for a request and one for an answer, so
            // only one caller may ask at a time.
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                cv_.wait(lock, [&] { return hasRequest_ || stop_; });
                // Stopping is checked before the request, so a request still pending at shutdown
                // is left unanswered.
                if (stop_) return;
                hasRequest_ = false;
                answer_ = request_ + 1;
                hasAnswer_ = true;
                cv_.notify_all();
            }
        });
    }
    ~BareServer() {
        {
            // Setting the flag under the lock means the thread cannot miss it between testing its
            // predicate and going to sleep. The lock is released before the join because the
            // thread needs it to wake up.
            std::lock_guard<std::mutex> g(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    bool ask(intptr_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        request_ = n;
        hasRequest_ = true;
        cv_.notify_all();
        // Waiting releases the mutex, which is what lets the server thread take the request.
        cv_.wait(lock, [&] { return hasAnswer_; });
        // Cleared so that the next call waits for its own answer instead of taking this one.
        hasAnswer_ = false;
        return answer_ == n + 1;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool hasRequest_ = false, hasAnswer_ = false, stop_ = false;
    intptr_t request_ = 0, answer_ = 0;
    std::thread thread_;
};

template <class Server>
void roundTrips(benchmark::State& state) {
    // The server and its thread start before the timed loop, so only the round trips are measured.
    // The number asked changes each time, so a stale answer would not match.
    Server server;
    intptr_t n = 0;
    for (auto _ : state)
        if (!server.ask(n++)) state.SkipWithError("send failed");
    state.SetItemsProcessed(state.iterations());
}
void BM_EvlSendRoundTrip(benchmark::State& state) { roundTrips<EvlServer>(state); }
void BM_ReferenceSendRoundTrip(benchmark::State& state) { roundTrips<BareServer>(state); }

// Much of the work happens on other threads, which the calling thread's processor time would not
// show, so these are measured by wall time.
BENCHMARK(BM_EvlPostThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferencePostThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvlSendRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceSendRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Median ratios of alternating runs: batches of posts, and series of round trips.
bool summary() {
    constexpr int kPairs = 9, kTrips = 2000;
    bool ok = true;
    std::printf("\nEvent loop over a bare queue:\n");
    for (const int producers : {1, 8}) {
        // One loop and one queue serve all nine pairs for a producer count, which keeps their
        // setup out of the measured times.
        CountingLoop c;
        BareQueue queue;
        const auto v = kvbench::alternate(
            kPairs, [&] { return evlBatch(c.loop, c.target, c.received, producers); },
            [&] { bareBatch(queue, producers); });
        const std::string what = std::to_string(kBatch) + " posts from " + std::to_string(producers) + " thread(s): ";
        // The print call stands before "&& ok" so that a later result is still printed after an
        // earlier failure.
        ok = kvbench::printAlternating(what.c_str(), v, "bare queue", kPairs) && ok;
    }
    EvlServer evl;
    BareServer bare;
    auto trips = [](auto& server) {
        // One timed run is the whole series, so a printed 10 ms would mean 5 microseconds per
        // round trip. The first failed send ends the series and marks the comparison as failed.
        for (intptr_t n = 0; n < kTrips; ++n)
            if (!server.ask(n)) return false;
        return true;
    };
    const auto v = kvbench::alternate(kPairs, [&] { return trips(evl); }, [&] { return trips(bare); });
    const std::string what = std::to_string(kTrips) + " send round trips: ";
    return kvbench::printAlternating(what.c_str(), v, "bare queue", kPairs) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The exit status tells whether the summary's runs completed; a high ratio does not change it.
    return summary() ? 0 : 1;
}
