// Bytes as text for test expectations: upper-case hex pairs separated by spaces, so a
// failing comparison shows which byte differs.
#pragma once

#include <cstddef>
#include <string>

namespace kvtest {

// "41 50 46" for the bytes 0x41 0x50 0x46.
std::string hex(const void* data, size_t n);

}  // namespace kvtest
