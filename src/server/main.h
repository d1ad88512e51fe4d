// `TFmKVServer2Main`: the composition root of the server core. It is the shared context
// (`ServerCore`: loop, clock, prompter, data module, window, activity views, life flags)
// and owns the six owners that do the work, each with one job:
//   workers()  - the worker threads, their timers and the thread window,
//   modems()   - the sender/receiver/port/line records, device initialisation, restarts,
//   incoming() - call screening, receive events and completion, forwarding, mail hand-off,
//   outgoing() - client upkeep, scheduler, send preparation, events and completion,
//   runtime()  - start-up, database opening, fax timer, pause, close and shutdown,
//   admin()    - the operations the administration window asks of the running server.
// The owners below reach the ones above only through the narrow hooks this root answers
// (`WorkerHooks`, `ModemHooks`). Every member runs on the main thread; waits keep the
// loop running, so handlers may be re-entered.
#pragma once

#include "server/admin/admin.h"
#include "server/core/context.h"
#include "server/incoming/incomingroad.h"
#include "server/modems/modems.h"
#include "server/outgoing/outgoingroad.h"
#include "server/runtime/runtime.h"
#include "server/workers/workers.h"

namespace kv::server {

class TFmKVServer2Main : public ServerCore, private WorkerHooks, private ModemHooks {
public:
    static constexpr const char* kClassName = Runtime::kClassName;
    static constexpr const char* kThreadWindowName = Workers::kThreadWindowName;
    static constexpr const char* kTitle = Runtime::kTitle;

    // Creates the thread window first, then the main window's own target and timers.
    explicit TFmKVServer2Main(ServerParts parts);
    ~TFmKVServer2Main();

    Workers& workers() { return workers_; }
    Modems& modems() { return modems_; }
    IncomingRoad& incoming() { return incoming_; }
    OutgoingRoad& outgoing() { return outgoing_; }
    Runtime& runtime() { return runtime_; }
    Admin& admin() { return admin_; }
    const Workers& workers() const { return workers_; }
    const Modems& modems() const { return modems_; }
    const IncomingRoad& incoming() const { return incoming_; }
    const OutgoingRoad& outgoing() const { return outgoing_; }
    const Runtime& runtime() const { return runtime_; }

private:
    // WorkerHooks
    TFaxSenderRecord* FindSenderByUpdaterThread(int64_t threadId) const override;
    TFaxReceiverRecord* FindReceiverByUpdaterThread(int64_t threadId) const override;
    TFaxReceiverRecord* FindReceiverByModem(int modemNumber) const override;
    std::vector<UpdaterState> SenderUpdaters() const override;
    std::vector<UpdaterState> ReceiverUpdaters() const override;
    bool SubmitToMailer(const std::string& subject, int faxIndex, int modemNumber, const std::string& attachment,
                        const std::vector<std::string>* recipients) override;
    // ModemHooks
    fax::TFaxFinishEvent GetSendFinishHandler(int modemNumber) override;
    void FxSendFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last) override;
    void FxReceiveFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last) override;
    void FxReceiveFaxFaxLog(int modemNumber, fax::TFxCustomAbstractFax& cp, int logCode) override;
    void FxReceiveFaxFaxError(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode) override;
    void FxReceiveFaxFaxFinish(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode) override;
    void SetFaxAcceptHandler(bool on, TFaxReceiverRecord& receiver) override;
    void ShowReceiverStatus(TFaxReceiverRecord& receiver) override;
    void SetFaxTimerInterval(int seconds) override;

    Workers workers_;
    Modems modems_;
    IncomingRoad incoming_;
    OutgoingRoad outgoing_;
    Runtime runtime_;
    Admin admin_;
    int linkRefusalTicket_ = 0;  // the message log takes the lines of refused links
};

}  // namespace kv::server
