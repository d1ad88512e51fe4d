// pangocairo's table; see pangolib.h.
#include "fax/imaging/pangolib.h"

namespace kv::fax {

KV_LAZY_TABLE(TPangoLib, Pango, KV_PANGOCAIRO_SONAME, KV_PANGO_FUNCTIONS)

}  // namespace kv::fax
