// libzip's table; see ziplib.h.
#include "storage/ziplib.h"

namespace kv {

KV_LAZY_TABLE(TZipLib, Zip, KV_ZIP_SONAME, KV_ZIP_FUNCTIONS)

}  // namespace kv
