// libzip's table; see ziplib.h.
#include "storage/ziplib.h"

namespace kv {

const TZipLib& Zip() {
    static const TZipLib lib = [] {
        const char* soname = KV_ZIP_SONAME;
        void* handle = OpenSharedLibrary(soname);
        TZipLib table;
        KV_ZIP_FUNCTIONS(KV_LAZY_RESOLVE)
        return table;
    }();
    return lib;
}

}  // namespace kv
