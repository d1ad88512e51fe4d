// How a stop's time is shared out between its steps. The shutdown sequence sets one
// deadline, kSequence from its start (ServerCore::StopDeadline); each of its waits takes
// what is left of it less the shares of the steps after it. The threads still running
// once the sequence is through are joined within kFinalJoin. So a stop keeps within
// kWhole of its start whatever the modems, the far ends and the threads do: whoever asked
// for it (an administrator, the system ending the session, a service manager) waits less
// than 20 s.
#pragma once

#include "platform/clock.h"

#include <chrono>

namespace kv::server::stopbounds {

using namespace std::chrono_literals;

// The calls: those whose last page has gone out finish their post-page exchange, then the
// receivers' sessions end (all waited for together).
inline constexpr Duration kCalls = 11s;
// Of kCalls, what the last pages' wait leaves for the receivers' stop.
inline constexpr Duration kReceivers = 1s;
// The devices: a hang-up already running when its session is freed runs to its end (the
// longest, a DTR drop, the escape's guard seconds and the hang-up command's second, takes
// about 4 s; the ports' hang-ups run side by side), the line devices get their second, and
// the ports close with what is queued for them flushed.
inline constexpr Duration kDevices = 5s;
// The service threads (mailer, archive, mail gateway, HTML report) acknowledge their quit.
inline constexpr Duration kServiceThreads = 1s;
// What the steps after the calls keep of the sequence's deadline.
inline constexpr Duration kAfterCalls = kDevices + kServiceThreads;
// A modem reset at a stop: the port's opening, the reset command's second and the port's
// close. One begins only while the calls' share still holds it whole.
inline constexpr Duration kModemReset = 2s;
// The threads still running after the sequence (an updater finishing its last work): joined
// within this, the others left to end with the process.
inline constexpr Duration kFinalJoin = 2s;

inline constexpr Duration kSequence = kCalls + kAfterCalls;
inline constexpr Duration kWhole = kSequence + kFinalJoin;

static_assert(kWhole < 20s, "a stop ends within 20 s of its start");
static_assert(kReceivers < kCalls && kModemReset < kCalls, "each wait of the calls has a share of them");

}  // namespace kv::server::stopbounds
