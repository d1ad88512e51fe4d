// What every maintenance thread does alike: busy/idle reports posted to the thread window
// and a pause that reads the main loop's clock (so tests on virtual time control it).
// Their log lines go through server::threadMessageSink.
#pragma once

#include "platform/clock.h"
#include "platform/worker.h"

#include <deque>

namespace kv::maintenance {

// Posts WM_THREADBUSY or WM_THREADIDLE with the worker's id.
void postBusyState(evl::Worker& worker, bool busy);

// Waits `d` on the main loop's clock.
void pauseOnLoopClock(evl::Worker& worker, Duration d);

// A worker whose long passes (archive, purge) stop between rows when the quit message
// waits. Messages taken while looking for it are kept and handled after the pass, in order.
class QuitAwareWorker : public evl::Worker {
protected:
    using evl::Worker::Worker;

    // The next message to handle, a kept one first; false once the quit message is taken
    // (the kept ones are dropped then).
    bool nextMessage(evl::Message& out);
    // Takes the message at the head of the queue: true when it is the quit message; any
    // other is kept for nextMessage.
    bool QuitWaiting();

private:
    std::deque<evl::Message> kept_;
};

}  // namespace kv::maintenance
