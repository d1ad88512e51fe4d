// libtiff's table; see tifflib.h.
#include "fax/imaging/tifflib.h"

namespace kv::fax {

const TTiffLib& Tiff() {
    static const TTiffLib lib = [] {
        const char* soname = KV_TIFF_SONAME;
        void* handle = OpenSharedLibrary(soname);
        TTiffLib table;
        KV_TIFF_FUNCTIONS(KV_LAZY_RESOLVE)
        return table;
    }();
    return lib;
}

}  // namespace kv::fax
