// Line-device events: a line's port opened, closed or failed. Each only raises flags in the
// receiver record of that device; the operations that open or close a line wait for them.
#include "server/modems/modems.h"

namespace kv::server {

void Modems::FxTapiDeviceTapiPortOpen(faxport::LineDevice& device) {
    if (auto* r = FindReceiverByTapiDevice(&device)) r->TapiPortOpened = true;
}

void Modems::FxTapiDeviceTapiPortClose(faxport::LineDevice& device) {
    if (auto* r = FindReceiverByTapiDevice(&device)) {
        r->TapiPortClosed = true;
        r->FaxFinished = true;
    }
}

void Modems::FxTapiDeviceTapiFail(faxport::LineDevice& device) {
    if (auto* r = FindReceiverByTapiDevice(&device)) r->TapiFailed = true;
}

}  // namespace kv::server
