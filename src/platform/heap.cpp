// The heap settings of page-by-page work; see heap.h.
#include "platform/heap.h"

#include <malloc.h>

#include <mutex>

namespace kv {

namespace {
// Blocks up to this size come from the heap: a bilevel page raster is well below it.
constexpr int kMapThreshold = 8 << 20;
// Free memory at the heap's top is returned only beyond this: twice the largest block
// served from the heap, as the library's own adaptive rule would set it.
constexpr int kTrimThreshold = 2 * kMapThreshold;
// Each growth of the heap asks for this much more, so growing is rare as well.
constexpr int kTopPad = 1 << 20;
}  // namespace

void KeepHeapForReuse() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        mallopt(M_MMAP_THRESHOLD, kMapThreshold);
        mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
        mallopt(M_TOP_PAD, kTopPad);
    });
}

}  // namespace kv
