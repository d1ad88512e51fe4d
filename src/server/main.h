// `TFmKVServer2Main`: the main window's state, the one object the whole server core works
// on. It owns the hidden thread window and the main-window target on the event loop, the
// worker threads, the timers, the activity views, and (added by their own files) the
// sender and receiver records, devices and the outgoing and incoming roads. Every member
// runs on the main thread; waits keep the loop running, so handlers may be re-entered.
#pragma once

#include "delivery/services.h"
#include "fax/imaging/kvimgadmin.h"
#include "maintenance/services.h"
#include "platform/clock.h"
#include "platform/evl.h"
#include "platform/prompter.h"
#include "platform/singleinstance.h"
#include "platform/worker.h"
#include "server/core/adminview.h"
#include "server/core/incoming.h"
#include "server/core/logs.h"
#include "server/modems/modemstatus.h"
#include "server/core/records.h"
#include "common/threadmsgs.h"
#include "storage/datamod.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::server {

// What the main window works with; all outlive it.
struct ServerParts {
    evl::EventLoop& loop;
    Prompter& prompter;
    db::Tdm& dm;
    AdminView& view;
    delivery::DeliveryServices& delivery;
    maintenance::MaintenanceServices& maintenance;
    evl::WorkerRegistry& workers;  // every thread started here, joined within a bound at the end
};

class TFmKVServer2Main {
public:
    static constexpr const char* kClassName = "TFmKVServer2Main";
    static constexpr const char* kThreadWindowName = "ThreadWindow";
    static constexpr const char* kTitle = "Korvel Fax Network Server";

    // Creates the thread window first, then the main window's own target and timers.
    explicit TFmKVServer2Main(ServerParts parts);
    ~TFmKVServer2Main();
    TFmKVServer2Main(const TFmKVServer2Main&) = delete;
    TFmKVServer2Main& operator=(const TFmKVServer2Main&) = delete;

    evl::EventLoop& loop() const { return loop_; }
    Clock& clock() const { return loop_.clock(); }
    Prompter& prompter() const { return prompter_; }
    db::Tdm& dm() const { return dm_; }
    AdminView& view() const { return view_; }

    // Local date and time for log stamps and the maintenance timers' dates (tests set it).
    LogClock Now = nowWithMilliseconds;
    void setNow(LogClock now);

    // ---- Event-loop targets ----------------------------------------------------------------
    evl::TargetId ThreadWindow = 0;  // hidden window every worker reports to
    evl::TargetId MainWindow = 0;    // the main window's own messages (WM_SHOWSERVER, road messages)
    // The thread window's procedure: handles one worker report and answers 0 (threadwindow.cpp).
    intptr_t ThreadMessageWndProc(evl::Message& m);
    // The main window's procedure for the messages it posts to itself (main.cpp).
    intptr_t MainWindowProc(evl::Message& m);
    void WmShowMainWindow();

    // ---- Activity views (logs.cpp) ---------------------------------------------------------
    MessageLog messageLog;
    ThreadMessages threadMessages;
    ThreadStatus threadStatus;
    // Each new status of a sender's call, as "Fax Sender on Modem 1: Dialing... 200", for a
    // run without the status windows (the program prints them); unset, nothing is made.
    std::function<void(const std::string&)> senderStatusEcho;
    LineWindow FmSplash{"Korvel Fax Network Server"};
    LineWindow FmShutdown{"Performing Shutdown Sequence"};
    void LogMessage(const std::string& text) { messageLog.LogMessage(text); }
    void AddThreadMessage(const std::string& source, const std::string& text) {
        threadMessages.AddThreadMessage(source, text);
    }
    void AddShutdownLine(const std::string& text) { FmShutdown.addLine(text); }
    void SetSplashStatus(const std::string& text) { FmSplash.addLine(text); }
    void RefreshThreadStatus();

    // ---- Worker threads and maintenance timers (threads.cpp) -------------------------------
    static constexpr std::chrono::milliseconds kReadyWait{10000};
    static constexpr std::chrono::milliseconds kQuitWait{5000};
    // The commands that touch the data files, off while a backup runs.
    static constexpr const char* kBackupCommands[] = {"BackuporRestoreData1", "RelocateDataFiles1", "MergeData1"};

    std::shared_ptr<evl::Worker> MailerThread, PrinterThread;
    std::shared_ptr<evl::Worker> PurgeInThread, PurgeOutThread;
    std::shared_ptr<maintenance::BackupThreadBase> BackupThread;
    std::shared_ptr<evl::Worker> ArchiveThread, RemoteAssistantThread;
    std::shared_ptr<maintenance::HtmlThreadBase> HtmlThread;

    bool MailerBusy = false, PrinterBusy = false, PurgeInBusy = false, PurgeOutBusy = false;
    bool AutoBackupBusy = false;
    bool MailerQuitAcknowledged = false;
    bool BackupReady = false, BackupRunning = false;
    bool ArchiveReady = false, ArchiveBusy = false, ArchiveQuitAcknowledged = false;
    bool RemoteAssistantReady = false, RemoteAssistantBusy = false, RemoteAssistantQuitAcknowledged = false;
    bool HtmlReady = false, HtmlBusy = false, HtmlQuitAcknowledged = false;

    std::unique_ptr<evl::Timer> PurgeInTimer, PurgeOutTimer;  // made with the window, off
    std::unique_ptr<evl::Timer> AutoBackupTimer, ArchiveTimer, RemoteAssistantTimer, HtmlTimer;

    void StartMailerThread();
    void StopMailerThread();
    void StartPrinterThread();
    void StopPrinterThread();
    // The updater of a sender's (receiver's) modem, started; the record keeps it.
    std::shared_ptr<evl::Worker> StartSUpdaterThread(int modemNumber);
    std::shared_ptr<evl::Worker> StartRUpdaterThread(int modemNumber);
    void StopUpdaterThread(std::shared_ptr<evl::Worker>& thread);  // quit, forget, no wait
    void StartPurgeIncomingThread();
    void StartPurgeOutgoingThread();
    void StopPurgeIncomingThread();
    void StopPurgeOutgoingThread();
    void PurgeInTimerTimer();
    void PurgeOutTimerTimer();
    void SetAutoBackupTimer(bool on);
    void AutoBackupTimerTimer();
    void EnableArchiveThread(bool on);
    void EnableRemoteAssistant(bool on);
    void EnableHtmlReportUpdater(bool on);
    void StartArchiveThread();
    void StopArchiveThread();
    void StartRemoteAssistantThread();
    void StopRemoteAssistantThread();
    void StartHtmlReportThread();
    void StopHtmlReportThread();
    void ArchiveTimerTimer();
    void RemoteAssistantTimerTimer();
    void HtmlTimerTimer();
    // Interval -1 keeps the timer's interval. Nothing without a timer.
    static void ConfigureTimer(evl::Timer* timer, bool enabled, int intervalMs);
    void EnsureDefaultArchive();
    void CreateRemoteAssistantTables();
    // Program end: every thread still referenced is told to quit; all are joined within
    // `bound`, the rest abandoned with a line each. Returns the abandoned names.
    std::vector<std::string> StopAllThreads(Duration bound);

    // Cached option values the threads are made with (taken at start and after the
    // settings dialog by the start-up code).
    std::string OptPrinterName;       // OPTS_PRINTERNAME
    int OptPaperSize = 0;             // OPTS_PAPERSIZE
    delivery::SUpdaterSettings OptSUpdater;  // the OPTS_ values of a sender's updater

    // ---- Sender and receiver records ---------------------------------------------------------
    // (records.cpp) Absent lists: before the first initialisation and after a shutdown.
    std::optional<SenderList> FaxSenders;
    std::optional<ReceiverList> FaxReceivers;
    std::optional<PortList> ComPortList;
    std::optional<TapiList> TapiDeviceList;
    PortOpenTable PortOpenFlags;
    // Makes every modem port (TtyPort on the loop's clock unless a test hands in another).
    std::function<std::unique_ptr<faxport::Port>()> MakeModemPort;
    bool SendersExist() const { return FaxSenders && !FaxSenders->empty(); }

    void BuildSenderList();
    void BuildReceiverList();
    TFaxSenderRecord* FindSenderByFax(const fax::TFxCustomAbstractFax* fax) const;
    TFaxSenderRecord* FindSenderByJob(int jobIndex) const;
    TFaxSenderRecord* FindSenderByModem(int modemNumber) const;
    TFaxReceiverRecord* FindReceiverByFax(const fax::TFxCustomAbstractFax* fax) const;
    TFaxReceiverRecord* FindReceiverByModem(int modemNumber) const;
    TFaxReceiverRecord* FindReceiverByTapiDevice(const faxport::LineDevice* device) const;
    TFaxReceiverRecord* FindReceiverByUpdaterThread(int64_t threadId) const;
    TFaxSenderRecord* FindSenderByUpdaterThread(int64_t threadId) const;
    faxport::LineDevice* FindTapiDeviceByModem(int modemNumber) const;
    // The record and its position; null and -1 when none.
    static ComPortRecord* FindComPortByModem(PortList* list, int modemNumber, int* position = nullptr);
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
    void ApplyReceiverPortBoost(TFaxReceiverRecord* receiver);
    // Waits `n` ticks with the loop running.
    void WaitTicks(int n);

    // ---- Devices, fax timer, pause and re-initialisation ------------------------------------
    // (devices.cpp, faxtimer.cpp, recvrestart.cpp, tapievents.cpp, shutdown.cpp)
    std::unique_ptr<evl::Timer> FaxTimer;  // made off by the first initialisation
    bool Paused = false;                   // the Pause / Resume button is down
    bool ComPortsValid = true;             // the start-up's com-port check
    // Receive hand-offs running (a counter, so that a nested one cannot clear it early).
    int HandOffInProgress = 0;
    std::unique_ptr<fax::TKVImgAdmin> ImageAdmin;

    void DoInitialization();
    void BuildTapiDeviceList();
    void ConfigureSender(TFaxSenderRecord& sender, int position);
    void ConfigureReceiver(TFaxReceiverRecord& receiver, int position);
    void StartMonitoringAtInitialization(int modemNumber);
    fax::TFaxFinishEvent GetSendFinishHandler(int modemNumber);
    // Gives (on) or removes the receive component's numbered accept handler.
    void SetFaxAcceptHandler(bool on, TFaxReceiverRecord& receiver);
    void ShowForwardingIcon();

    void SetFaxTimer(const std::string& name, bool on);
    void FaxTimerTimer();
    void btnPauseResumeClick(bool down);
    std::string btnPauseResumeHint() const;
    // Deferred to the loop's top level, so that no wait in progress loses its records.
    void ReinitializeAllModems1Click();
    void ReinitializeAllModems();
    bool ReinitPending = false, ClosePending = false;
    // Work deferred to the top level holds this weakly and is dropped once the window is gone.
    std::shared_ptr<int> LifeToken = std::make_shared<int>(0);

    // Receiver restart and the monitoring switch.
    void WmRestartReceiver(int modemNumber);
    // Holds the next restart of a receiver whose last try failed, for a pause that grows
    // with the failures in a row (capped), and logs why.
    void HoldReceiverRestart(TFaxReceiverRecord& receiver, const std::string& why);
    bool StartUpReceiver(TFaxReceiverRecord& receiver);
    bool ResetModem(TFaxReceiverRecord* receiver, bool keepLogState);
    // The "Monitoring ?" check box of a Modem Status row; false when the row refuses it.
    bool dxStatustreeEditing(int modemNumber) const;
    void dxMonitorColumnToggleClick(int modemNumber, bool on);
    // Waits with the loop running until `pred` holds or `bound` passed, in steps of `step` ticks.
    bool WaitTicksUntil(const std::function<bool()>& pred, Duration bound, int step);
    // Opens the receiver's line (when it has a device) and waits as WaitTicksUntil until the
    // line reports open or failed; returns the receiver found again, which the wait may free.
    TFaxReceiverRecord* OpenTapiPortAndWait(TFaxReceiverRecord& receiver, Duration bound, int step);

    // Line-device events: each only raises flags of the device's receiver.
    void FxTapiDeviceTapiPortOpen(faxport::LineDevice& device);
    void FxTapiDeviceTapiPortClose(faxport::LineDevice& device);
    void FxTapiDeviceTapiFail(faxport::LineDevice& device);

    // Close and shutdown.
    void WMQueryEndSession();
    bool FormCloseQuery();
    void FormClose();
    // Exit: the close query and the close event, at the loop's top level; true when the
    // window closed. `closed` tells a headless host to end; it is called once.
    void RequestClose();
    std::function<void()> closed;
    bool CloseDone = false;  // the window has closed: later requests change nothing
    void PerformShutdownSequence();
    void ShutdownReceivers();
    void WaitForReceiveHandOff();

    // ---- Outgoing road: scheduler, send preparation, send events, send completion ------------
    // Bound to every send component by the device initialisation (n = the modem number).
    void FxSendFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last);
    void FxSendFaxFaxFinish(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode);
    // Resets a sender's modem (only when its row asks, with onlyWhenAsked); true also when
    // nothing had to be done.
    bool ResetModem(TFaxSenderRecord* sender, bool onlyWhenAsked);

    // Client upkeep (clientupkeep.cpp). CLIENT_NAME values as stored, in table order.
    std::vector<std::string> ClientNames;
    void LoadClientNameList();
    void CheckLoginTable();
    void FillPrivacyTable();

    // The scheduler (scheduler.cpp). While a job-edit flag is set no scan runs.
    bool ChangingHoldStatus = false, DeletingJobs = false, ChangingJobParams = false;
    bool ResettingInProcessFlags = false, ResettingProcessedFlags = false;
    bool ScanAllowed = true;   // false while a scan runs
    bool ScanningJobs = false; // the due-job selection is being built
    void WmSendAvailableFaxes();
    void SendAvailableFaxes();
    // The due jobs as of `now`, by client priority then job number; and by job number alone.
    std::vector<db::Row> QueryDueJobsByPriority(db::Database& session, TDateTime now);
    std::vector<db::Row> QueryDueJobs(db::Database& session, TDateTime now);
    bool IsSubmitterEnabled(const std::string& workstation) const;
    // Job rows are written by clients. A queued row that cannot be sent as it stands (flags
    // or dates that are no values, a client priority that is text, the forwarding submitter
    // on a job the server did not make, no document, a number no modem can dial) is passed
    // over; still so at the next scan (a client may write a row in two steps), it ends failed
    // with the reason as its result, logged once.
    std::map<int, std::string> UnfitJobs;
    // The tries count each job reached in this run, by job number: rewriting the row cannot
    // set a job's retries back.
    std::map<int, int> SendAttemptsMade;
    // Screens every queued row and gives the due ones as of `now` (by client priority, then
    // job number), as QueryDueJobsByPriority would: one pass over the table, not two.
    std::vector<db::Row> ScreenJobRows(db::Database& session, TDateTime now);
    bool EndJobFailed(db::Database& session, const db::Row& row, const std::string& reason);
    TFaxSenderRecord* GetAvailableSender(const std::string& workstation);
    bool CanSendOnModem(int modemNumber, const std::string& workstation);
    TFaxReceiverRecord* FindMonitoringReceiver(int modemNumber);
    bool AllSendersBusy() const;
    int ResetInProgressFlags();

    // Send preparation (sendprep.cpp).
    void SendFaxJob(TFaxSenderRecord* sender, int jobIndex, int priority);
    void FailSendJob(int modemNumber, int jobIndex, const std::string& message, int code);
    void StartTransmission(TFaxSenderRecord* sender);
    void ResetJobFlags(int jobIndex);
    std::string WriteForwardLeadSheet(int modemNumber);
    std::string GetModemDialPrefix(int modemNumber);
    static int CountApfPages(const std::string& file);
    // Per modem (1 to 32): the serial of the attempt in progress, so that a finish reaches
    // only the attempt that made it, and the pages the receiver must confirm.
    std::array<uint32_t, 33> SendAttemptSerial{};
    std::array<int, 33> SendPagesExpected{};
    static constexpr int kSendSerialShift = 6;  // WM_SENDFINISHED's lparam: serial above the modem number
    static size_t ModemSlot(int modemNumber) {
        return modemNumber >= 1 && modemNumber <= 32 ? static_cast<size_t>(modemNumber) : 0;
    }

    // Send events (sendevents.cpp).
    void ShowSenderStatus(TFaxSenderRecord* sender);
    void UpdatePortTraceForStatus(TFaxSenderRecord* sender, int code);
    void ArmSendWatchdog(TFaxSenderRecord* sender);
    void StopSendPortLog(TFaxSenderRecord* sender);
    // Posts WM_SENDFINISHED for the sender's current attempt.
    void PostSendFinished(TFaxSenderRecord* sender);

    // Send completion (sendcomplete.cpp).
    void WmSendFinished(evl::Message& m);
    void UpdateSentJob(int jobIndex, int modemNumber = 0, uint32_t serial = 0);
    void MarkJobSentInProgress(int jobIndex);
    // The attempt's outcome as the sender holds it (no job-row fields), and those fields.
    TSUpdaterRecord SendOutcomeRecord(const TFaxSenderRecord& sender) const;
    void ReadSentJobFields(TSUpdaterRecord& record);
    // Writes the sender's outcome to its journal entry, synced (sendevents.cpp); with
    // allConfirmed, as the success the far end's last confirmation makes it.
    void JournalSendOutcome(TFaxSenderRecord& sender, bool allConfirmed = false);
    // Hands the record to the sender's updater; restarts a gone updater once.
    bool PostToSentUpdater(TFaxSenderRecord* sender, const TSUpdaterRecord& record);

    // ---- Incoming road: accept filter, receive events, receive completion, restart, forwarding
    // Bound to every receive component by the device initialisation (n = the modem number).
    void FxReceiveFaxFaxAccept(int modemNumber, fax::TFxCustomAbstractFax& cp, bool& accept);
    void FxReceiveFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last);
    void FxReceiveFaxFaxLog(int modemNumber, fax::TFxCustomAbstractFax& cp, int logCode);
    void FxReceiveFaxFaxError(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode);
    void FxReceiveFaxFaxFinish(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode);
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
    std::array<bool, 33> HandOffPending{};
    void WmReceiveFinished(int modemNumber);
    void UpdateRecvJob(int modemNumber);
    void IncomingSavePath(TFaxUpdaterRecord& record);
    bool HasForwardingRules(int modemNumber);

    // Fax-to-fax forwarding (forwarding.cpp). The details of the received fax behind each
    // forwarding job made in this run, by JOB_INDEX, for the job's lead sheet.
    std::map<int, TForwardRequest> ForwardedJobs;
    const TForwardRequest* ForwardDetailsOfJob(int jobIndex) const;
    // Only a job the server made itself is a forwarding job, whatever a row's submitter says.
    // Their numbers are kept in the settings folder, out of the clients' reach, so that they
    // stay forwarding jobs across a restart (without their details).
    bool IsServerForwardingJob(int jobIndex);
    void LoadForwardingJobs();
    void SaveForwardingJobs();
    bool ForwardingJobsLoaded = false;
    void ForwardToFaxJobs(int modemNumber, const TForwardRequest& request);
    // Rule numbers (FF_INDEX) that take the fax, appended to `rules`.
    void SelectFilteredRules(const std::string& digits, TDateTime received, std::vector<int64_t>& rules);
    void SelectUnfilteredRules(int modemNumber, TDateTime received, std::vector<int64_t>& rules);

    // ---- Modem status and usage counters ---------------------------------------------------
    // (modemstatus.cpp) Counters by modem number 1 to 32, from 0 at program start.
    std::array<int64_t, 33> SentBytesByModem{}, ReceivedBytesByModem{};
    ModemStatusView modemStatus;
    void RefreshModemStatus();
    std::pair<std::string, std::string> SenderStatusText(int modemNumber) const;
    std::pair<std::string, std::string> ReceiverStatusText(int modemNumber) const;
    void SetPortLogging(faxport::Port* port, faxport::LogState state);
    void ShowReceiverLogState(TFaxReceiverRecord* receiver);
    void ShowSenderLogState(TFaxSenderRecord* sender);
    void AddSentBytes(TFaxSenderRecord& sender);
    void AddReceivedBytes(TFaxReceiverRecord& receiver);
    // The same with the page byte count the component reported.
    void AddSentBytes(TFaxSenderRecord& sender, long pageBytes);
    void AddReceivedBytes(TFaxReceiverRecord& receiver, long pageBytes);

    // ---- E-mail hand-off and printing --------------------------------------------------------
    // (threaddispatch.cpp) The reports threadwindow.cpp leaves to this file; true when handled.
    bool DispatchThreadReport(evl::Message& m);
    void SubmitPrintJobToThread(const std::string& file, const std::string& printer, bool deleteAfterPrinting);
    // MODEM_PRINTERNAME (when not null) then the lines of MODEM_OTHERPRINTERS; empty without a row.
    std::vector<std::string> ModemPrinterList(int modemNumber);
    void WmPrintIncoming(int faxIndex, int modemNumber);
    void WmPrintOutgoing(int faxIndex, int modemNumber);
    void WmArchiveComplete(int sentRows, int receivedRows);
    void WmForwardMailResult(int faxIndex, const std::string& result);
    void WmRecvUpdated();
    // (mailforward.cpp) One mail forward of a received fax; `recipients` null: the configured ones.
    void SubmitToMailer(const std::string& subject, int faxIndex, int modemNumber, const std::string& attachment,
                        const std::vector<std::string>* recipients = nullptr);
    void ReadModemEmailList(std::vector<std::string>& list, int modemNumber);
    std::string ReceivedFaxStationId(int faxIndex);
    void ClearPhonesTable();

    // ---- Opening the database, start-up and shutdown ---------------------------------------
    bool Closing = false;
    bool ShutdownInProgress = false;
    bool SessionEnding = false;
    // (opendb.cpp, startup.cpp)
    bool NewDatabase = false;  // the build scripts made the options table's file
    bool ForwardingModemColumnAdded = false;
    bool FirstActivation = true;
    // The administrator refused an empty new table, or another server holds the data folder:
    // the program ends once the start-up returns.
    bool TerminateRequested = false;
    // Held from the start-up to the end of the window: one server per data folder.
    std::unique_ptr<DataFolderLock> DataFolderLockHeld;
    bool OptAlwaysPrintReceipt = false;  // copies of OPTS_ALWAYSPRINTRECEIPT, OPTS_PRINTCONFIRMATION
    bool OptPrintConfirmation = false;
    std::string ReceivingFolder, LockFilePath, FileLogPath;
    std::vector<std::string> FileLogList;  // the lines of "FileLog.log"
    static constexpr const char* kShareName = "KORVELFAXSERVER";  // the data folder's share
    // The whole start-up; false when it failed (the window then runs without modems) or the
    // program is to end (TerminateRequested).
    bool FormCreate();
    bool LockDataFolder();  // false (and TerminateRequested) when the folder is not ours to use
    void CheckDataFolderWritable();  // throws when the tables could not be written
    void OpenDataTables();
    void EnsurePrivacyTable();
    void MoveLogBlobsBack();
    void ForceAllTablesOpen() { dm_.ForceAllTablesOpen(); }
    void CleanupLoginTable();
    void CleanupPrivacyTable();
    void CheckComPortAssignments();
    void UpdateModemInitStrings();
    // Takes the option values the threads and print commands work with from the options row.
    void LoadOptionCopies();
    // Outcomes of calls that ended before the last run recorded them: read from the send
    // journal at start (their jobs kept out of the scans), handed to the updaters once
    // the modems are up.
    std::vector<TSUpdaterRecord> ReplayedOutcomes;
    void LoadSendOutcomes();
    void ReplaySendOutcomes();
    // Removes left-over work files (cover bitmaps, documents of ended attempts); at start
    // also the updaters' and the temporary folders, and received work (kept and recorded
    // when it holds a fax). Journal entries and their files stay.
    void ClearWorkFolders(bool atStart);
    void KeepReceivedWork();

private:
    // Writes the thread window and the log sink into a new thread and starts it.
    void launch(const std::shared_ptr<evl::Worker>& thread);
    // Waits with the loop running; true when `flag` was set in time.
    bool waitFlag(const bool& flag, Duration bound);
    // Quit, forget, then wait for the acknowledgement (the archive, gateway and report pattern).
    void stopAndAwait(std::shared_ptr<evl::Worker> thread, bool& acknowledged, const std::string& first,
                      const std::string& awaiting);

    evl::EventLoop& loop_;
    Prompter& prompter_;
    db::Tdm& dm_;
    AdminView& view_;
    delivery::DeliveryServices& delivery_;
    maintenance::MaintenanceServices& maintenance_;
    evl::WorkerRegistry& workers_;
    int linkRefusalTicket_ = 0;  // the message log takes the lines of refused links
};

}  // namespace kv::server
