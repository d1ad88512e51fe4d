// `Workers`: the worker threads (mailer, printer, purges, backup, archive, remote
// assistant, report updater, and the updaters the modems' records keep), their timers,
// and the hidden thread window with its dispatcher of the threads' reports. It talks to
// the shared context only; what a report needs of the modems' records or of the mail
// hand-off it asks through `WorkerHooks`.
#pragma once

#include "common/threadmsgs.h"
#include "delivery/services.h"
#include "maintenance/services.h"
#include "platform/evl.h"
#include "platform/worker.h"
#include "server/core/context.h"
#include "server/core/records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::server {

// What the thread window's reports need from the owners above the workers.
class WorkerHooks {
public:
    virtual ~WorkerHooks() = default;
    virtual TFaxSenderRecord* FindSenderByUpdaterThread(int64_t threadId) const = 0;
    virtual TFaxReceiverRecord* FindReceiverByUpdaterThread(int64_t threadId) const = 0;
    virtual TFaxReceiverRecord* FindReceiverByModem(int modemNumber) const = 0;
    // The updater of each sender (receiver) record, in list order, for the Thread Status view.
    struct UpdaterState {
        bool running = false;  // the record has an updater thread
        uint64_t threadId = 0;
        bool busy = false;     // the record's UpdaterBusy
    };
    virtual std::vector<UpdaterState> SenderUpdaters() const = 0;
    virtual std::vector<UpdaterState> ReceiverUpdaters() const = 0;
    // True when posted; otherwise the attachment is left to the caller.
    virtual bool SubmitToMailer(const std::string& subject, int faxIndex, int modemNumber,
                                const std::string& attachment, const std::vector<std::string>* recipients) = 0;
};

// What the roads need of the workers: the modems' updater threads and the mailer.
class UpdaterThreads {
public:
    virtual ~UpdaterThreads() = default;
    // The updater of a sender's (receiver's) modem, started; the record keeps it.
    virtual std::shared_ptr<evl::Worker> StartSUpdaterThread(int modemNumber) = 0;
    virtual std::shared_ptr<evl::Worker> StartRUpdaterThread(int modemNumber) = 0;
    virtual void StopUpdaterThread(std::shared_ptr<evl::Worker>& thread) = 0;  // quit, forget, no wait
    // Hands a request to the mailer; false when there is none to take it (the request is
    // then dropped). A mailer stopped only for a while keeps its requests for the next one.
    virtual bool PostToMailer(evl::Message m) = 0;
};

class Workers : public UpdaterThreads {
public:
    static constexpr const char* kThreadWindowName = "ThreadWindow";
    static constexpr std::chrono::milliseconds kReadyWait{10000};
    static constexpr std::chrono::milliseconds kQuitWait{5000};
    // The commands that touch the data files, off while a backup runs.
    static constexpr const char* kBackupCommands[] = {"BackuporRestoreData1", "RelocateDataFiles1", "MergeData1"};

    // Makes the thread window and the purge timers (off).
    Workers(ServerCore& core, WorkerHooks& hooks);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // The thread window's procedure: handles one worker report and answers 0 (threadwindow.cpp).
    intptr_t ThreadMessageWndProc(evl::Message& m);
    void RefreshThreadStatus();

    // The threads the workers keep, one slot each; the workers alone change a slot, the
    // other owners read it.
    enum class Thread { Mailer, Printer, PurgeIn, PurgeOut, Backup, Archive, RemoteAssistant, Html };
    struct ThreadState {
        std::shared_ptr<evl::Worker> thread;  // null when not running
        bool ready = false;                   // the thread reported it is ready for work
        bool busy = false;                    // a run is in progress (the thread's own report or a request)
        bool quitAcknowledged = false;        // the thread answered its quit
        const evl::Timer* timer = nullptr;    // the timer that starts its periodic work, if any (read at once)
    };
    ThreadState State(Thread which) const;
    // A backup run was started and has not reported its end.
    bool BackupRunning() const { return backupRunning_; }
    // The incoming (outgoing) purge timer, made with the thread window, and the backup timer,
    // when there is one, switched on or off.
    void SetPurgeTimer(bool incoming, bool on);
    void EnableBackupTimer(bool on);
    // The backup thread told to quit and forgotten, no wait.
    void QuitBackupThread();

    void StartMailerThread();
    void StopMailerThread();
    void StartPrinterThread();
    void StopPrinterThread();
    std::shared_ptr<evl::Worker> StartSUpdaterThread(int modemNumber) override;
    std::shared_ptr<evl::Worker> StartRUpdaterThread(int modemNumber) override;
    void StopUpdaterThread(std::shared_ptr<evl::Worker>& thread) override;
    // While held (the settings dialog replaces the mailer), mail requests wait in the
    // backlog and the next mailer started takes them, in order. Released with no new mailer
    // started, the running one (if any) takes them, else they are dropped and logged.
    bool PostToMailer(evl::Message m) override;
    void HoldMailer(bool hold);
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
    // Every thread still referenced is told to quit, no wait (a window that goes without
    // its shutdown sequence).
    void QuitAll();

    // Cached option values the threads are made with (taken at start and after the
    // settings dialog by the start-up code).
    std::string OptPrinterName;       // OPTS_PRINTERNAME
    int OptPaperSize = 0;             // OPTS_PAPERSIZE
    delivery::SUpdaterSettings OptSUpdater;  // the OPTS_ values of a sender's updater

    // ---- Printing (threaddispatch.cpp) -------------------------------------------------------
    void SubmitPrintJobToThread(const std::string& file, const std::string& printer, bool deleteAfterPrinting);
    // MODEM_PRINTERNAME (when not null) then the lines of MODEM_OTHERPRINTERS; empty without a row.
    std::vector<std::string> ModemPrinterList(int modemNumber);

private:
    // One slot per thread: the thread (null when not running) and what the server knows of it.
    template <class T = evl::Worker>
    struct Slot {
        std::shared_ptr<T> thread;
        bool ready = false;
        bool busy = false;
        bool quitAcknowledged = false;
        std::unique_ptr<evl::Timer> timer;
    };
    Slot<> Mailer, Printer, PurgeIn, PurgeOut;  // the purge timers are made with the window, off
    Slot<maintenance::BackupThreadBase> Backup;
    Slot<> Archive, RemoteAssistant;
    Slot<maintenance::HtmlThreadBase> Html;
    bool backupRunning_ = false;

    // ---- The thread window's reports (threaddispatch.cpp) -----------------------------------
    // The reports threadwindow.cpp leaves to this file; true when handled.
    bool DispatchThreadReport(evl::Message& m);
    void WmPrintIncoming(int faxIndex, int modemNumber);
    void WmPrintOutgoing(int faxIndex, int modemNumber);
    void WmArchiveComplete(int sentRows, int receivedRows);
    void WmForwardMailResult(int faxIndex, const std::string& result);
    void WmRecvUpdated();

    // Writes the thread window and the log sink into a new thread and starts it.
    void launch(const std::shared_ptr<evl::Worker>& thread);
    // Launches the slot's new thread and waits until it reports ready; one that does not is
    // stopped with `stop` and forgotten. True when the thread is ready.
    template <class T>
    bool launchAndAwaitReady(Slot<T>& slot, const std::function<void()>& stop);
    // Quit, forget, then wait for the acknowledgement (the archive, gateway and report pattern).
    void stopAndAwait(std::shared_ptr<evl::Worker> thread, bool& acknowledged, const std::string& first,
                      const std::string& awaiting);
    // How long a quit's acknowledgement is waited for: kQuitWait, within a stop no longer
    // than the stop has left.
    Duration quitWait() const;

    void postMailBacklog();  // to the running mailer, oldest first

    ServerCore& core_;
    WorkerHooks& hooks_;
    bool mailHeld_ = false;
    std::vector<evl::Message> mailBacklog_;
};

}  // namespace kv::server
