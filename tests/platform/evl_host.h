// What the event-loop suite needs of a host, so that the same tests run under the
// headless host (test_platform) and the Qt host (test_platform_qt).
#pragma once

#include "platform/evl.h"

#include <functional>
#include <memory>

namespace kvtest {

class LoopDriver {
public:
    virtual ~LoopDriver() = default;
    // Runs the host's own top-level loop (not a wait of the event loop) until pred() holds
    // or `timeout` of the loop's clock has passed; returns pred().
    virtual bool runUntil(const std::function<bool()>& pred, kv::Duration timeout) = 0;
};

// Installs the suite's host on `loop`; each test executable defines it once.
std::unique_ptr<LoopDriver> makeLoopDriver(kv::evl::EventLoop& loop);

}  // namespace kvtest
