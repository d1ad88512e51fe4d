// The C library's heap for work that runs page after page: a conversion that takes and
// frees the same few hundred kilobytes for every page (the PDF writer's compressor above
// all) must not hand that memory back to the kernel and take it again each time: every
// return costs page faults and, with helper threads about, cross-CPU flushes.
#pragma once

namespace kv {

// Keeps freed heap memory up to a bound for reuse instead of returning it at once, and
// serves blocks of a page raster's size from the heap rather than from a mapping of their
// own. Process-wide and once: later calls do nothing. The memory kept stays bounded.
void KeepHeapForReuse() noexcept;

}  // namespace kv
