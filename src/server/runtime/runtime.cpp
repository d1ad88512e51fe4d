// The runtime's own life and the main window's procedure for the messages it posts to
// itself: each goes to the owner that does the work.
#include "server/runtime/runtime.h"

namespace kv::server {

// Ties the runtime to the owners it was given by reference, which must outlive it. The constructor
// installs two callbacks: the core's timer switch leads to SetFaxTimer, and the outgoing road's
// JobsTableBuilt leads to ContinueJobNumbers. After that, control comes in through MainWindowProc,
// which unpacks each message's parameters and calls one owner.
Runtime::Runtime(ServerCore& core, Workers& workers, Modems& modems, IncomingRoad& incoming, OutgoingRoad& outgoing)
    : core_(core), workers_(workers), modems_(modems), incoming_(incoming), outgoing_(outgoing) {
    core_.faxTimerSwitch = [this](const std::string& name, bool on) { SetFaxTimer(name, on); };
    outgoing_.JobsTableBuilt = [this] { ContinueJobNumbers(); };
}

// Both callbacks capture this, so they are emptied before the object goes; the core and the
// outgoing road may live on.
Runtime::~Runtime() {
    core_.faxTimerSwitch = nullptr;
    outgoing_.JobsTableBuilt = nullptr;
}

intptr_t Runtime::MainWindowProc(evl::Message& m) {
    switch (m.id) {
        case WM_SHOWSERVER:
            WmShowMainWindow();
            break;
        case WM_RESTARTRECEIVER:
            modems_.WmRestartReceiver(static_cast<int>(m.wparam));
            break;
        case WM_RECEIVESTATUS:
            incoming_.WmReceiveStatus(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            break;
        case WM_RECEIVELOG:
            incoming_.WmReceiveLog(static_cast<int>(m.wparam), static_cast<int>(m.lparam));
            break;
        case WM_RECEIVEFINISHED:
            incoming_.WmReceiveFinished(static_cast<int>(m.wparam));
            break;
        case WM_FORWARDTOFAX:
            // The request travels as the message's payload; without one of this type nothing is
            // forwarded.
            if (auto request = m.takePayload<TForwardRequest>())
                incoming_.ForwardToFaxJobs(static_cast<int>(m.wparam), *request);
            break;
        case WM_SENDAVAILABLEFAXES:
            outgoing_.WmSendAvailableFaxes();
            break;
        case WM_SENDFINISHED:
            outgoing_.WmSendFinished(m);
            break;
        // Unknown messages are ignored and also return 0.
        default:
            break;
    }
    return 0;
}

void Runtime::WmShowMainWindow() { core_.view().ShowMainWindow(); }

}  // namespace kv::server
