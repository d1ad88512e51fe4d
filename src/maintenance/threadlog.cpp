// Log lines, busy reports and pauses of the maintenance threads.
#include "maintenance/threadlog.h"

#include "common/threadmsgs.h"

#include <condition_variable>
#include <mutex>

namespace kv::maintenance {

evl::Worker::LogSink threadWindowSink(evl::Worker& worker) {
    return [&worker](const std::string& source, const std::string& text) {
        worker.mainLoop().post(worker.threadWindow(),
                               evl::Message(server::WM_THREADMESSAGE, 0, 0,
                                            std::make_unique<server::TThreadMessage>(source, text)));
    };
}

void postBusyState(evl::Worker& worker, bool busy) {
    worker.mainLoop().post(worker.threadWindow(), evl::Message(busy ? server::WM_THREADBUSY : server::WM_THREADIDLE,
                                                               static_cast<intptr_t>(worker.threadId()), 0));
}

void pauseOnLoopClock(evl::Worker& worker, Duration d) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    worker.mainLoop().clock().waitFor(cv, lock, d, [] { return false; });
}

}  // namespace kv::maintenance
