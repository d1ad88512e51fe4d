// Hands each line of the server's message log to a test as it is logged, while the watch
// lives: the log's view keeps only its latest lines, so counting them afterwards could
// miss some.
#pragma once

#include "server/core/logs.h"

#include <functional>
#include <string>
#include <utility>

namespace kvtest {

class LogWatch {
public:
    LogWatch(kv::server::MessageLog& log, std::function<void(const std::string& line)> onLine) : log_(log) {
        id_ = log.changed.subscribe([this, f = std::move(onLine)] {
            const auto& lines = log_.lines();
            if (!lines.empty()) f(lines.back());
        });
    }
    ~LogWatch() { log_.changed.unsubscribe(id_); }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

private:
    kv::server::MessageLog& log_;
    int id_ = 0;
};

}  // namespace kvtest
