// A message record whose freeing stops half-way until the test lets it go on, so that a
// test can look at its owner (a loop, a worker) while that owner frees what it holds.
#pragma once

#include "platform/evl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kvtest {

struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    void enter() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(60), [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mutex);
        released = true;
        cv.notify_all();
    }
};

struct Gated : kv::evl::Payload {
    Gated(Gate& gate, std::atomic<int>& freed) : gate(gate), freed(freed) {}
    ~Gated() override {
        gate.enter();
        ++freed;
    }
    Gate& gate;
    std::atomic<int>& freed;
};

}  // namespace kvtest
