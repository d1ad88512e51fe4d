// Log lines, busy reports and pauses of the maintenance threads.
#include "maintenance/threadlog.h"

#include "common/threadmsgs.h"

#include <condition_variable>
#include <mutex>

namespace kv::maintenance {

void postBusyState(evl::Worker& worker, bool busy) {
    worker.mainLoop().post(worker.threadWindow(), evl::Message(busy ? server::WM_THREADBUSY : server::WM_THREADIDLE,
                                                               static_cast<intptr_t>(worker.threadId()), 0));
}

bool QuitAwareWorker::nextMessage(evl::Message& out) {
    if (!quitReceived()) {
        if (!kept_.empty()) {
            out = std::move(kept_.front());
            kept_.pop_front();
            return true;
        }
        if (getMessage(out)) return true;
    }
    kept_.clear();
    return false;
}

bool QuitAwareWorker::QuitWaiting() {
    // Taking the quit message marks it taken: the loop ends once the pass has reported.
    std::optional<evl::Message> m = peekMessage();
    if (!m) return false;
    if (m->id == evl::kQuitMessage) return true;
    kept_.push_back(std::move(*m));
    return false;
}

void pauseOnLoopClock(evl::Worker& worker, Duration d) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    worker.mainLoop().clock().waitFor(cv, lock, d, [] { return false; });
}

}  // namespace kv::maintenance
