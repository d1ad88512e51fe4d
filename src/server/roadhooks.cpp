// Placeholder bodies of the send and receive roads' event handlers, so that the devices
// can be bound to them before the roads exist. Each road deletes its placeholders here as
// it implements the handler in its own file.
#include "server/main.h"

namespace kv::server {


}  // namespace kv::server
