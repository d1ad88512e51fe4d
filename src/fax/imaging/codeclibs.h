// libjpeg and zlib, opened on first use: only the grey JPEG of a page and colour pages in a
// PDF need them, so the tools that convert fax pages or make calls start without them.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>
#include <zlib.h>

#include "platform/lazylib.h"

#define KV_JPEG_FUNCTIONS(X)                                                                           \
    X(jpeg_std_error) X(jpeg_CreateCompress) X(jpeg_stdio_dest) X(jpeg_set_defaults) X(jpeg_set_quality) \
    X(jpeg_start_compress) X(jpeg_write_scanlines) X(jpeg_finish_compress) X(jpeg_destroy_compress)

#define KV_ZLIB_FUNCTIONS(X) X(compressBound) X(compress2)

namespace kv::fax {

struct TJpegLib {
    KV_JPEG_FUNCTIONS(KV_LAZY_ENTRY)
};

struct TZLib {
    KV_ZLIB_FUNCTIONS(KV_LAZY_ENTRY)
};

// The tables, loading their library at the first call (thread-safe). Raise
// ELibraryUnavailable when it cannot be loaded; a later call tries again.
const TJpegLib& Jpeg();
const TZLib& Zlib();

}  // namespace kv::fax
