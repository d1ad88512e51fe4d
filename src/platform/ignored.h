// Errors a routine lets pass on purpose go through ignoreError, called inside the catch
// block with the reason, so that every such place says why and leaves a trace: the error's
// text and the reason are written to the debug log (standard error when KV_DEBUG is set).
#pragma once

#include <functional>
#include <string>

namespace kv {

// Call only inside a catch block.
void ignoreError(const char* why) noexcept;

// Where the debug lines go (tests read them); unset: standard error when KV_DEBUG is set.
using DebugSink = std::function<void(const std::string& line)>;
void setDebugSink(DebugSink sink);

}  // namespace kv
