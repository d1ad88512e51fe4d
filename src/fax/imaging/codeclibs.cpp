// The tables of libjpeg and zlib; see codeclibs.h.
#include "fax/imaging/codeclibs.h"

namespace kv::fax {

KV_LAZY_TABLE(TJpegLib, Jpeg, KV_JPEG_SONAME, KV_JPEG_FUNCTIONS)

KV_LAZY_TABLE(TZLib, Zlib, KV_ZLIB_SONAME, KV_ZLIB_FUNCTIONS)

}  // namespace kv::fax
