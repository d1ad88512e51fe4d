// Placeholder bodies of the send and receive roads' event handlers, so that the devices
// can be bound to them before the roads exist. Each road deletes its placeholders here as
// it implements the handler in its own file.
#include "server/main.h"

namespace kv::server {

// ---- Outgoing road ----
void TFmKVServer2Main::FxSendFaxFaxStatus(int, fax::TFxCustomAbstractFax&, bool, bool) {}
void TFmKVServer2Main::FxSendFaxFaxFinish(int, fax::TFxCustomAbstractFax&, int) {}
bool TFmKVServer2Main::ResetModem(TFaxSenderRecord*, bool) { return true; }


}  // namespace kv::server
