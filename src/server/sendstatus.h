// The send status window of one sender, as a view-model without widgets: what the device
// initialisation sets when it builds a sender (caption, cascade position, the Cancel
// button's state, the send component). The send road adds what the window shows of a
// transmission.
#pragma once

#include "fax/faxcomponents.h"
#include "server/logs.h"

#include <string>

namespace kv::server {

class TSenderStatus {
public:
    static constexpr int kDesignedLeft = 200;
    static constexpr int kDesignedTop = 150;

    std::string Caption = "Send Fax Status";
    int HomeLeft = kDesignedLeft, HomeTop = kDesignedTop;
    bool CancelEnabled = true;
    fax::TFxSendFax* Fax = nullptr;
    std::string LogStateText;  // "Log State: On" ...

    Notifier changed;
};

}  // namespace kv::server
