// Cost of the main event loop against a bare mutex-and-condition-variable queue: the
// throughput of posted messages from worker threads, and the round trip of a send from a
// worker to the loop thread. Prints the ratio of each pair after the runs.
#include "platform/evl.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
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
        cv_.notify_one();
    }
    Message pop() {
        std::unique_lock<std::mutex> lock(mutex_);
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

void BM_EvlPostThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    EventLoop loop;
    int received = 0;
    const TargetId target = loop.addTarget("ThreadWindow", [&](Message& m) {
        benchmark::DoNotOptimize(m.payload.get());
        ++received;
        return 0;
    });
    for (auto _ : state) {
        received = 0;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&] {
                for (int i = 0; i < kBatch / producers; ++i) loop.post(target, makeMessage(i));
            });
        const int expected = kBatch / producers * producers;
        loop.waitUntil([&] { return received == expected; }, 60s);
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * (kBatch / producers * producers));
}

void BM_ReferencePostThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    BareQueue queue;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([&] {
                for (int i = 0; i < kBatch / producers; ++i) queue.push(makeMessage(i));
            });
        const int expected = kBatch / producers * producers;
        for (int i = 0; i < expected; ++i) {
            Message m = queue.pop();
            benchmark::DoNotOptimize(m.payload.get());
        }
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * (kBatch / producers * producers));
}

void BM_EvlSendRoundTrip(benchmark::State& state) {
    // The loop runs on its own thread, as the main thread does; this thread is the worker.
    std::unique_ptr<EventLoop> loop;
    std::atomic<TargetId> target{0};
    std::thread mainThread([&] {
        loop = std::make_unique<EventLoop>();
        target = loop->addTarget("ThreadWindow", [](Message& m) { return m.wparam + 1; });
        loop->run();
    });
    while (target.load() == 0) std::this_thread::yield();
    intptr_t n = 0;
    for (auto _ : state) {
        auto answer = loop->send(target, Message(kUserMessageBase + 130, n), 10s);
        if (!answer || *answer != n + 1) state.SkipWithError("send failed");
        ++n;
    }
    loop->quit();
    mainThread.join();
    state.SetItemsProcessed(state.iterations());
}

void BM_ReferenceSendRoundTrip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    bool hasRequest = false, hasAnswer = false, stop = false;
    intptr_t request = 0, answer = 0;
    std::thread mainThread([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return hasRequest || stop; });
            if (stop) return;
            hasRequest = false;
            answer = request + 1;
            hasAnswer = true;
            cv.notify_all();
        }
    });
    intptr_t n = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(mutex);
        request = n;
        hasRequest = true;
        cv.notify_all();
        cv.wait(lock, [&] { return hasAnswer; });
        hasAnswer = false;
        if (answer != n + 1) state.SkipWithError("bad answer");
        ++n;
    }
    {
        std::lock_guard<std::mutex> g(mutex);
        stop = true;
    }
    cv.notify_all();
    mainThread.join();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EvlPostThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferencePostThroughput)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvlSendRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceSendRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Remembers each run's time per iteration so the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (!r.error_occurred && r.iterations > 0) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void printRatios() const {
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_EvlPostThroughput/1/real_time", "BM_ReferencePostThroughput/1/real_time"},
            {"BM_EvlPostThroughput/8/real_time", "BM_ReferencePostThroughput/8/real_time"},
            {"BM_EvlSendRoundTrip/real_time", "BM_ReferenceSendRoundTrip/real_time"},
        };
        for (const auto& [evl, ref] : pairs) {
            auto a = times.find(evl), b = times.find(ref);
            if (a == times.end() || b == times.end() || b->second <= 0) continue;
            std::printf("ratio %s / %s = %.2f\n", evl, ref, a->second / b->second);
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
