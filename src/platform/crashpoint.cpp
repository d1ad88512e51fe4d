#include "platform/crashpoint.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kv {

void CrashPoint(const char* name) {
    // Read each time: tests of one process set and clear it between cases.
    const char* wanted = std::getenv("KV_TEST_CRASH_AT");
    if (!wanted || std::strcmp(wanted, name) != 0) return;
    ::kill(::getpid(), SIGKILL);
    ::pause();
}

}  // namespace kv
