// The shared context's waits and clock.
#include "server/core/context.h"

#include <algorithm>

namespace kv::server {

ServerCore::ServerCore(ServerParts parts)
    : loop_(parts.loop),
      prompter_(parts.prompter),
      dm_(parts.dm),
      view_(parts.view),
      delivery_(parts.delivery),
      maintenance_(parts.maintenance),
      registry_(parts.workers) {}

// The two logs keep copies of the clock, so assigning Now directly would leave them stamping with
// the old one.
void ServerCore::setNow(LogClock now) {
    Now = now;
    messageLog.setClock(now);
    threadMessages.setClock(std::move(now));
}

Duration ServerCore::StopTimeLeft(Duration keptForLater) const {
    // With 10 s left and 4 s kept, the caller gets 6 s; with 3 s left it gets zero.
    return std::max<Duration>(Duration::zero(), StopDeadline - keptForLater - clock().now());
}

void ServerCore::WaitTicks(int n) { loop_.pumpFor(ticks(n)); }

bool ServerCore::WaitTicksUntil(const std::function<bool()>& pred, Duration bound, int step) {
    const auto end = clock().now() + bound;
    while (!pred()) {
        // Time is checked only between steps, so a wait can overrun the bound by a step, but the
        // predicate is looked at once more first.
        if (clock().now() > end) return false;
        loop_.pumpFor(ticks(step));
    }
    return true;
}

bool ServerCore::waitFlag(const bool& flag, Duration bound) {
    return loop_.waitUntil([&flag] { return flag; }, bound);
}

}  // namespace kv::server
