// Whole writes to a file descriptor, for the places that create their files with open()
// flags of their own (no following of planted links, exclusive creation).
#pragma once

#include <cstddef>

namespace kv {

// Writes all `n` bytes, resuming after interrupted or partial writes; false on failure.
bool WriteAll(int fd, const void* data, std::size_t n);

}  // namespace kv
