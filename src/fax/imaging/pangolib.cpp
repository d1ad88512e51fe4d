// pangocairo's table; see pangolib.h.
#include "fax/imaging/pangolib.h"

namespace kv::fax {

const TPangoLib& Pango() {
    static const TPangoLib lib = [] {
        const char* soname = KV_PANGOCAIRO_SONAME;
        void* handle = OpenSharedLibrary(soname);
        TPangoLib table;
        KV_PANGO_FUNCTIONS(KV_LAZY_RESOLVE)
        return table;
    }();
    return lib;
}

}  // namespace kv::fax
