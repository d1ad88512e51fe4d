// What every maintenance thread does alike: log lines and busy/idle reports posted to the
// thread window, and a pause that reads the main loop's clock (so tests on virtual time
// control it).
#pragma once

#include "platform/clock.h"
#include "platform/worker.h"

namespace kv::maintenance {

// Posts each line as WM_THREADMESSAGE with a TThreadMessage under the worker's name.
evl::Worker::LogSink threadWindowSink(evl::Worker& worker);

// Posts WM_THREADBUSY or WM_THREADIDLE with the worker's id.
void postBusyState(evl::Worker& worker, bool busy);

// Waits `d` on the main loop's clock.
void pauseOnLoopClock(evl::Worker& worker, Duration d);

}  // namespace kv::maintenance
