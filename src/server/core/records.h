// The per-modem records of the running server: one sender record per modem that sends, one
// receiver record per modem that receives, the serial ports (one per modem, shared by its
// two roles) and the line devices. The main window owns the four lists; they are built by
// the device initialisation and freed by the shutdown sequence, and never change length
// in between. Main thread only.
#pragma once

#include "common/modemnumbers.h"
#include "fax/protocol/faxcomponents.h"
#include "platform/datetime.h"
#include "platform/evl.h"
#include "platform/faxport.h"
#include "platform/linedevice.h"
#include "platform/worker.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::server {

class TSenderStatus;    // sendstatus.h
class TReceiverStatus;  // recvstatus.h

// Modem function codes of MODEM_FUNCTION.
enum ModemFunction : int { mfSendOnly = 0, mfReceiveOnly = 1, mfSendAndReceive = 2 };
inline bool FunctionSends(int64_t f) { return f == mfSendOnly || f == mfSendAndReceive; }
inline bool FunctionReceives(int64_t f) { return f == mfReceiveOnly || f == mfSendAndReceive; }

// "AT" at the front, in any letter case, is dropped; the rest stays as it is.
std::string StripLeadingAT(const std::string& s);
// The current time of day as a date-time value with integer part 0.
double TimeOfDayNow();

struct TFaxSenderRecord {
    TFaxSenderRecord();
    ~TFaxSenderRecord();  // destroys the component before the status window
    TFaxSenderRecord(const TFaxSenderRecord&) = delete;
    TFaxSenderRecord& operator=(const TFaxSenderRecord&) = delete;

    int ModemNumber = 0;
    bool InUse = false;  // a job was taken and its result not yet handed to the updater
    std::unique_ptr<fax::TFxSendFax> SendFax;
    int FaxErrorCode = 0;
    // Why the job's fax cannot be made at all (its document, its work folder): the attempt
    // ends the job at once with this as its result. Empty for every other outcome.
    std::string FinalFailure;
    // The attempt's own result text when its code's text would not name the cause (a full
    // disk, an exception); the job is tried again as the code says. Empty: the code's text.
    std::string FailureReason;
    // The attempt stopped before the line for want of room on the data folder's disk: the
    // server's own condition, so it is no attempt of the job's, which waits uncounted.
    bool NoRoomHeld = false;
    // Its last start failed before dialling (a port that cannot be opened, a modem
    // unplugged): it is offered jobs after the other senders until a start succeeds.
    bool StartFailed = false;
    bool FaxFinished = false;
    std::unique_ptr<TSenderStatus> StatusWindow;
    double DurationBegin = 0, DurationEnd = 0;  // times of day
    std::string FaxFile, CoverFile;             // short texts (255)
    int64_t JobIndex = 0;  // 0: none
    bool CoverOnly = false, OmitHeader = false;
    int TriesCompleted = 0;
    std::string Submitter, SubmitterComputer, StationID;
    double InitTime = 0;
    double SendingTime = 0;  // duration of the last transmission
    std::string SendInitString;
    bool SilenceModem = false, YieldCPU = false, UseTapi = false;
    faxport::LineDevice* TapiDevice = nullptr;  // owned by the line-device list
    bool ResetModem = false;
    int PagesAcked = 0;
    uint8_t PortPriorityBoost = 0;
    int PagesInFile = 0;
    std::shared_ptr<evl::Worker> UpdaterThread;
    bool UpdaterBusy = false;
    bool DetectBusy = false, UseLogs = false;
    int BytesSent = 0;
    bool SoftwareFlow = false;
    std::string CustomHeader;  // short text (150)
    // The page byte count last seen on this sender's own call (usage counters).
    long LastSentBytes = 0;
};

struct TFaxReceiverRecord {
    TFaxReceiverRecord();
    ~TFaxReceiverRecord();
    TFaxReceiverRecord(const TFaxReceiverRecord&) = delete;
    TFaxReceiverRecord& operator=(const TFaxReceiverRecord&) = delete;

    int ModemNumber = 0;
    bool InUse = false;  // a call is being received
    std::unique_ptr<fax::TFxReceiveFax> ReceiveFax;
    bool MonitoringCalls = false;
    bool FaxFinished = false;
    int FaxErrorCode = 0;
    std::unique_ptr<TReceiverStatus> StatusWindow;
    double DurationBegin = 0, DurationEnd = 0, InitTime = 0;
    double ReceivingTime = 0;  // all calls since the record was built
    std::string RecvInitString, DistinctiveRing;
    // While set, the end of a call starts no hand-off and no restart.
    bool CancellingMonitor = false;
    std::string FaxFile;
    bool SilenceModem = false, UseTapi = false;
    faxport::LineDevice* TapiDevice = nullptr;
    bool TapiFailed = false, TapiPortClosed = false, TapiPortOpened = false;
    bool ResetModem = false;
    uint8_t PortPriorityBoost = 0;
    std::string LastCSID, PrinterName;
    std::shared_ptr<evl::Worker> UpdaterThread;
    bool BadTransmission = false, UpdaterBusy = false, UseLogs = false;
    int BytesReceived = 0;
    bool UserCancelled = false, Rejected = false, HangupSeen = false, SoftwareFlow = false;
    // The session has taken a call (its first status): only then does its end make a row.
    bool CallTaken = false;
    long LastReceivedBytes = 0;
    // Restarts that failed in a row (the modem did not initialise, or its port did not
    // open); each failure doubles the pause before the next try. The timer holds that try.
    int RestartFailures = 0;
    bool RestartPaused = false;  // the restart now due has had its pause
    std::unique_ptr<evl::Timer> RestartTimer;

    faxport::Port* Port() const { return ReceiveFax ? ReceiveFax->ComPort() : nullptr; }
};

struct ComPortRecord {
    int ModemNumber = 0;
    int ComNumber = 0;  // 0 on a send-capable line-device modem
    std::unique_ptr<faxport::Port> Port;
    int OpenCallbackId = 0;
};

struct TapiDeviceRecord {
    int ModemNumber = 0;
    std::unique_ptr<faxport::LineDevice> Device;
};

using SenderList = std::vector<std::unique_ptr<TFaxSenderRecord>>;
using ReceiverList = std::vector<std::unique_ptr<TFaxReceiverRecord>>;
using PortList = std::vector<ComPortRecord>;
using TapiList = std::vector<TapiDeviceRecord>;

// Port numbers 1 to kMaxModems are recorded; any other number reads as closed.
using PortOpenTable = PerModem<bool>;

}  // namespace kv::server
