// What the sent-fax and received-fax updater threads share as worker threads: their quit
// acknowledgement, log lines posted to the thread window, busy and idle reports around
// each request, and the lock waits of the database session each request opens.
#pragma once

#include "delivery/outcopies.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"
#include "storage/db.h"

#include <memory>
#include <string>

namespace kv::delivery {

class UpdaterThread : public evl::Worker {
public:
    // Before start(): the lock waits of the thread's own database session.
    void setLockSettings(db::LockSettings locks) { locks_ = locks; }

protected:
    UpdaterThread(std::string source, evl::EventLoop& mainLoop) : Worker(std::move(source), mainLoop) {
        setQuitAcknowledgement(std::string(server::kWmQuitAcknowledged));
        setLogSink(server::threadMessageSink(*this));
    }

    bool postToWindow(uint32_t id, intptr_t wparam = 0, intptr_t lparam = 0,
                      std::unique_ptr<evl::Payload> payload = nullptr) {
        return postToMain(evl::Message(id, wparam, lparam, std::move(payload)));
    }
    void PostBusyState(bool busy) {
        postToWindow(busy ? server::WM_THREADBUSY : server::WM_THREADIDLE, intptr_t(threadId()));
    }
    // Busy while it lives, idle when it goes, whichever way the request ends.
    struct BusyScope {
        explicit BusyScope(UpdaterThread& t) : thread(t) { thread.PostBusyState(true); }
        ~BusyScope() { thread.PostBusyState(false); }
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;
        UpdaterThread& thread;
    };

    db::LockSettings locks_;
};

}  // namespace kv::delivery
