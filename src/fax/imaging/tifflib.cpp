// libtiff's table; see tifflib.h.
#include "fax/imaging/tifflib.h"

namespace kv::fax {

KV_LAZY_TABLE(TTiffLib, Tiff, KV_TIFF_SONAME, KV_TIFF_FUNCTIONS)

}  // namespace kv::fax
