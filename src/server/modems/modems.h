// `Modems`: the sender, receiver, com-port and line-device records and the port open
// table; the device initialisation that builds them from the modems table; opening and
// closing the modem ports; receiver restart and the monitoring switch; the Modem Status
// view and the usage counters. It starts the modems' updater, mailer and printer threads
// through `Workers`; the roads' event handlers it binds to the components and the fax
// timer it asks for through `ModemHooks`.
#pragma once

#include "fax/imaging/kvimgadmin.h"
#include "platform/evl.h"
#include "server/core/context.h"
#include "server/core/records.h"
#include "server/modems/modemstatus.h"
#include "server/workers/workers.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::server {

// What the device initialisation and the receiver restart need from the roads and the
// runtime: the numbered event handlers of the components, and the fax timer.
class ModemHooks {
public:
    virtual ~ModemHooks() = default;
    virtual fax::TFaxFinishEvent GetSendFinishHandler(int modemNumber) = 0;
    virtual void FxSendFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last) = 0;
    virtual void FxReceiveFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last) = 0;
    virtual void FxReceiveFaxFaxLog(int modemNumber, fax::TFxCustomAbstractFax& cp, int logCode) = 0;
    virtual void FxReceiveFaxFaxError(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode) = 0;
    virtual void FxReceiveFaxFaxFinish(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode) = 0;
    virtual void SetFaxAcceptHandler(bool on, TFaxReceiverRecord& receiver) = 0;
    virtual void ShowReceiverStatus(TFaxReceiverRecord& receiver) = 0;
    // Makes the fax timer when missing (off) and sets its interval.
    virtual void SetFaxTimerInterval(int seconds) = 0;
};

class Modems {
public:
    Modems(ServerCore& core, Workers& workers, ModemHooks& hooks);
    ~Modems();
    Modems(const Modems&) = delete;
    Modems& operator=(const Modems&) = delete;

    // ---- Records (records.cpp) -----------------------------------------------------------------
    // Absent lists: before the first initialisation and after a shutdown.
    std::optional<SenderList> FaxSenders;
    std::optional<ReceiverList> FaxReceivers;
    std::optional<PortList> ComPortList;
    std::optional<TapiList> TapiDeviceList;
    PortOpenTable PortOpenFlags;
    // Makes every modem port (TtyPort on the loop's clock unless a test hands in another).
    std::function<std::unique_ptr<faxport::Port>()> MakeModemPort;
    bool SendersExist() const { return FaxSenders && !FaxSenders->empty(); }
    // A receiver (sender) record is in use: a call is being received (a fax sent).
    bool FaxReceptionInProgress() const;
    bool FaxTransmissionInProgress() const;

    TFaxSenderRecord* FindSenderByFax(const fax::TFxCustomAbstractFax* fax) const;
    TFaxSenderRecord* FindSenderByJob(int64_t jobIndex) const;
    TFaxSenderRecord* FindSenderByModem(int modemNumber) const;
    TFaxReceiverRecord* FindReceiverByFax(const fax::TFxCustomAbstractFax* fax) const;
    TFaxReceiverRecord* FindReceiverByModem(int modemNumber) const;
    TFaxReceiverRecord* FindReceiverByUpdaterThread(int64_t threadId) const;
    TFaxSenderRecord* FindSenderByUpdaterThread(int64_t threadId) const;
    // The updater of every sender (with `senders`) or receiver record, in list order.
    std::vector<WorkerHooks::UpdaterState> UpdaterStates(bool senders) const;
    faxport::LineDevice* FindTapiDeviceByModem(int modemNumber) const;
    void FreeSenders();
    void FreeReceivers();
    void FreeComPorts();
    void FreeTapiDevices();
    // The only ways the server opens and closes a modem's port.
    void PortOpenCallback(faxport::Port& port, bool opened);
    bool IsPortOpen(const faxport::Port& port) const { return PortOpenFlags.get(port.comNumber()); }
    void OpenModemPort(faxport::Port& port);
    void CloseModemPort(faxport::Port& port);
    void ApplySenderPortBoost(TFaxSenderRecord* sender);
    // After a wait. The loop runs during every wait and may free records and ports, so a
    // handler that waits keeps the modem number across it, never a record or port pointer,
    // and finds what it works on again with these (null: gone meanwhile).
    TFaxSenderRecord* SenderAfterWait(int modemNumber, int ticks);  // waits `ticks`, then finds
    TFaxReceiverRecord* ReceiverAfterWait(int modemNumber, int ticks);
    faxport::Port* ModemPort(int modemNumber) const;  // the modem's port as listed now
    void ApplyReceiverPortBoost(TFaxReceiverRecord* receiver);

    // ---- Device initialisation (devices.cpp, tapievents.cpp) -----------------------------------
    bool ComPortsValid = true;  // the start-up's com-port check
    std::unique_ptr<fax::TKVImgAdmin> ImageAdmin;
    void DoInitialization();
    void ShowForwardingIcon();
    // Line-device events: each only raises flags of the device's receiver.
    void FxTapiDeviceTapiPortOpen(faxport::LineDevice& device);
    void FxTapiDeviceTapiPortClose(faxport::LineDevice& device);
    void FxTapiDeviceTapiFail(faxport::LineDevice& device);

    // ---- Receiver restart and the monitoring switch (recvrestart.cpp) ---------------------------
    void WmRestartReceiver(int modemNumber);
    bool StartUpReceiver(TFaxReceiverRecord& receiver);
    // Puts a serial-port receiver back to answering calls: its port in plain mode and opened
    // by the server only, its boost, its log on (with logOn, when it keeps logs), a new
    // receive session. The one way the roads re-arm a receiver after a call, a send or the
    // monitoring switch.
    bool RearmReceiver(int modemNumber, bool logOn = true);
    // The same for a line-device receiver: its port handed to the line, its boost, the line
    // opened anew (waiting up to `bound` in steps of `step` ticks) and, once it is open, its
    // log on and (with startSession) a new receive session. MonitoringCalls says whether the
    // line opened. Returns the receiver found again (null: gone meanwhile).
    TFaxReceiverRecord* RearmLineReceiver(int modemNumber, Duration bound, int step, bool startSession = true);
    bool ResetModem(TFaxReceiverRecord* receiver, bool keepLogState);
    // The "Monitoring ?" check box of a Modem Status row; false when the row refuses it.
    bool dxStatustreeEditing(int modemNumber) const;
    void dxMonitorColumnToggleClick(int modemNumber, bool on);

    // ---- Modem status and usage counters (modemstatus.cpp) --------------------------------------
    // Counters by modem number, from 0 at program start.
    PerModem<int64_t> SentBytesByModem, ReceivedBytesByModem;
    ModemStatusView modemStatus;
    void RefreshModemStatus();
    void SetPortLogging(faxport::Port* port, faxport::LogState state);
    void ShowReceiverLogState(TFaxReceiverRecord* receiver);
    void ShowSenderLogState(TFaxSenderRecord* sender);
    void AddSentBytes(TFaxSenderRecord& sender);
    void AddReceivedBytes(TFaxReceiverRecord& receiver);
    // The same with the page byte count the component reported.
    void AddSentBytes(TFaxSenderRecord& sender, long pageBytes);
    void AddReceivedBytes(TFaxReceiverRecord& receiver, long pageBytes);

private:
    // Opens the receiver's line (when it has a device) and waits as WaitTicksUntil until the
    // line reports open or failed; returns the receiver found again, which the wait may free.
    TFaxReceiverRecord* OpenTapiPortAndWait(TFaxReceiverRecord& receiver, Duration bound, int step);
    // The device initialisation's steps (devices.cpp, records.cpp).
    void BuildSenderList();
    void BuildReceiverList();
    void BuildTapiDeviceList();
    void ConfigureSender(TFaxSenderRecord& sender, int position);
    void ConfigureReceiver(TFaxReceiverRecord& receiver, int position);
    void StartMonitoringAtInitialization(int modemNumber);
    // The record and its position; null and -1 when none.
    static ComPortRecord* FindComPortByModem(PortList* list, int modemNumber, int* position = nullptr);
    TFaxReceiverRecord* FindReceiverByTapiDevice(const faxport::LineDevice* device) const;
    // The Modem Status texts of a modem's sender and receiver (modemstatus.cpp).
    std::pair<std::string, std::string> SenderStatusText(int modemNumber) const;
    std::pair<std::string, std::string> ReceiverStatusText(int modemNumber) const;
    // Restart pause (recvrestart.cpp).
    // Holds the next restart of a receiver whose last try failed, for a pause that grows
    // with the failures in a row (capped), and logs why.
    void HoldReceiverRestart(TFaxReceiverRecord& receiver, const std::string& why);

    ServerCore& core_;
    Workers& workers_;
    ModemHooks& hooks_;
};

}  // namespace kv::server
