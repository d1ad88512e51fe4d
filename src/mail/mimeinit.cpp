// GMime's one-time set-up, shared by every thread that builds or reads mail.
#include "mail/mimeinit.h"

#include <gmime/gmime.h>

#include <mutex>

namespace kv::mail {

void InitGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace kv::mail
