// Named points where a test can have the process die at once, as a power cut or kill -9
// would: with KV_TEST_CRASH_AT set to a point's name the process sends itself SIGKILL when
// it gets there. Without the variable a point costs one comparison.
#pragma once

namespace kv {

void CrashPoint(const char* name);

}  // namespace kv
