// The tables of libjpeg and zlib; see codeclibs.h.
#include "fax/imaging/codeclibs.h"

namespace kv::fax {

const TJpegLib& Jpeg() {
    static const TJpegLib lib = [] {
        const char* soname = KV_JPEG_SONAME;
        void* handle = OpenSharedLibrary(soname);
        TJpegLib table;
        KV_JPEG_FUNCTIONS(KV_LAZY_RESOLVE)
        return table;
    }();
    return lib;
}

const TZLib& Zlib() {
    static const TZLib lib = [] {
        const char* soname = KV_ZLIB_SONAME;
        void* handle = OpenSharedLibrary(soname);
        TZLib table;
        KV_ZLIB_FUNCTIONS(KV_LAZY_RESOLVE)
        return table;
    }();
    return lib;
}

}  // namespace kv::fax
