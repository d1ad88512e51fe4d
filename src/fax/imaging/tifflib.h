// libtiff, opened on first use: the TIFF reading and writing of the fax images reach it
// through this table, so a program that never touches a TIFF file does not load it (nor
// the codec libraries behind it) at its start.
#pragma once

#include <tiffio.h>

#include "platform/lazylib.h"

#define KV_TIFF_FUNCTIONS(X)                                                                                \
    X(TIFFOpenExt)                                                                                         \
    X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree) X(TIFFOpenOptionsSetErrorHandlerExtR)                   \
    X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFOpenOptionsSetMaxSingleMemAlloc) X(TIFFClose)           \
    X(TIFFGetField) X(TIFFGetFieldDefaulted) X(TIFFSetField) X(TIFFIsTiled) X(TIFFNumberOfDirectories)      \
    X(TIFFCurrentDirectory) X(TIFFReadDirectory) X(TIFFSetDirectory) X(TIFFWriteDirectory)                 \
    X(TIFFNumberOfStrips) X(TIFFRawStripSize) X(TIFFReadRawStrip) X(TIFFWriteRawStrip)                     \
    X(TIFFScanlineSize) X(TIFFScanlineSize64) X(TIFFReadScanline) X(TIFFWriteScanline) X(TIFFDefaultStripSize)                 \
    X(TIFFReadRGBAImageOriented)

namespace kv::fax {

struct TTiffLib {
    KV_TIFF_FUNCTIONS(KV_LAZY_ENTRY)
};

// The table, loading libtiff at the first call (thread-safe). Raises ELibraryUnavailable
// when the library cannot be loaded; a later call tries again.
const TTiffLib& Tiff();

}  // namespace kv::fax
