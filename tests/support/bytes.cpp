// Bytes as text for test expectations (see bytes.h).
#include "support/bytes.h"

#include <cstdint>

namespace kvtest {

std::string hex(const void* data, size_t n) {
    static const char* d = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace kvtest
