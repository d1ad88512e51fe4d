/*
 * Reports an exception that a catch block swallows, as one line to the sink set by setDebugSink or
 * else to standard error. The sink is shared between threads under a mutex.
 */
#include "platform/ignored.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace kv {

namespace {
std::mutex sinkMutex;
DebugSink debugSink;
}  // namespace

void setDebugSink(DebugSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    debugSink = std::move(sink);
}

void ignoreError(const char* why) noexcept {
    try {
        std::string what = "unknown error";
        try {
            // Rethrowing is how the text of the exception in flight is reached; without one,
            // "unknown error" stands.
            if (auto current = std::current_exception()) std::rethrow_exception(current);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        const std::string line = std::string("ignored: ") + why + ": " + what;
        // Copied under the lock and called after it, so a sink that calls back into this code does
        // not deadlock.
        DebugSink sink;
        {
            std::lock_guard<std::mutex> lock(sinkMutex);
            sink = debugSink;
        }
        if (sink)
            sink(line);
        else if (std::getenv("KV_DEBUG"))
            std::fprintf(stderr, "%s\n", line.c_str());
    } catch (...) {
        // Nothing may leave a catch block's clean-up; a lost debug line is the lesser harm.
    }
}

}  // namespace kv
