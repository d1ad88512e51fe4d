// `IncomingRoad`: a call from its acceptance (the station-ID screening) through the receive
// events to the receive completion that hands the fax to its modem's updater, forwards it
// to fax jobs and to mail. It reads the receivers and counters of `Modems`, starts
// receive updaters and hands mail to the mailer through the workers' `UpdaterThreads`,
// and keeps the registry of the forwarding jobs it made, which the outgoing road reads.
#pragma once

#include "server/core/context.h"
#include "server/core/incoming.h"
#include "server/core/records.h"
#include "server/incoming/forwardingjobs.h"
#include "server/modems/modems.h"
#include "server/workers/workers.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kv::server {

class IncomingRoad {
public:
    IncomingRoad(ServerCore& core, UpdaterThreads& workers, Modems& modems);
    IncomingRoad(const IncomingRoad&) = delete;
    IncomingRoad& operator=(const IncomingRoad&) = delete;

    // Bound to every receive component by the device initialisation (n = the modem number).
    void FxReceiveFaxFaxAccept(int modemNumber, fax::TFxCustomAbstractFax& cp, bool& accept);
    void FxReceiveFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last);
    void FxReceiveFaxFaxLog(int modemNumber, fax::TFxCustomAbstractFax& cp, int logCode);
    void FxReceiveFaxFaxError(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode);
    void FxReceiveFaxFaxFinish(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode);
    // Gives (on) or removes the receive component's numbered accept handler.
    void SetFaxAcceptHandler(bool on, TFaxReceiverRecord& receiver);
    // Replaces the receiver's status window by a fresh hidden one.
    void ShowReceiverStatus(TFaxReceiverRecord& receiver);

    // Call screening (callaccept.cpp). The station-ID patterns of the filters table, absent
    // until first loaded; rebuilt at start and after the settings dialog.
    std::optional<std::vector<std::string>> FilterList;
    void LoadFilterList();
    bool AcceptCallerId(const std::string& stationId);  // true: take the call
    void AddRejectRecord(const std::string& stationId);

    // The receive events' deferred work (recvevents.cpp); kind 1 first, 2 last, 0 other.
    void WmReceiveStatus(int modemNumber, int kind);
    void WmReceiveLog(int logCode, int modemNumber);
    void ReceiveLogWork(TFaxReceiverRecord& receiver, int logCode);

    // Receive completion (recvcomplete.cpp). A finished call is handed on once: the finish
    // event marks it pending, the hand-off takes the mark.
    int ReceivedFaxCount = 0;
    PerModem<bool> HandOffPending;
    void WmReceiveFinished(int modemNumber);
    void UpdateRecvJob(int modemNumber);
    void IncomingSavePath(TFaxUpdaterRecord& record);
    bool HasForwardingRules(int modemNumber);

    // Fax-to-fax forwarding (forwarding.cpp).
    ForwardingJobs& forwardingJobs() { return forwardingJobs_; }
    void ForwardToFaxJobs(int modemNumber, const TForwardRequest& request);
    // Rule numbers (FF_INDEX) that take the fax, appended to `rules`.
    void SelectFilteredRules(const std::string& digits, TDateTime received, std::vector<int64_t>& rules);
    void SelectUnfilteredRules(int modemNumber, TDateTime received, std::vector<int64_t>& rules);

    // Mail hand-off (mailforward.cpp). One mail forward of a received fax; `recipients`
    // null: the configured ones. True when the request was handed to the mailer (or held
    // for it); otherwise the attachment is still the caller's to remove.
    bool SubmitToMailer(const std::string& subject, int faxIndex, int modemNumber, const std::string& attachment,
                        const std::vector<std::string>* recipients = nullptr);
    void ReadModemEmailList(std::vector<std::string>& list, int modemNumber);
    std::string ReceivedFaxStationId(int faxIndex);
    void ClearPhonesTable();

private:
    ServerCore& core_;
    UpdaterThreads& workers_;
    Modems& modems_;
    ForwardingJobs forwardingJobs_;
};

}  // namespace kv::server
