// Whole writes to a file descriptor, for the places that create their files with open()
// flags of their own (no following of planted links, exclusive creation).
#pragma once

#include <cstddef>
#include <string>

namespace kv {

// Writes all `n` bytes, resuming after interrupted or partial writes; false on failure.
bool WriteAll(int fd, const void* data, std::size_t n);

// Writes `text` over a regular file from its start, padded with line ends to the file's
// length: the blocks are there already, so a full disk cannot refuse it. One write, synced.
// False when the file is missing, too short, or the write failed.
bool OverwriteInPlace(const std::string& file, const std::string& text);

// Writes `bytes` real line ends (not a hole) as a new file at `path`, synced, so that
// OverwriteInPlace can later use its room; a file there already is left as it is. True
// when a file of at least that size stands at `path` afterwards.
bool MakeSpareFile(const std::string& path, std::size_t bytes);

// Flushes a folder's entries (a rename into it) to the disk; errors are ignored.
void SyncFolder(const std::string& folder);

}  // namespace kv
