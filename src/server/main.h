// `TFmKVServer2Main`: the main window's state, the one object the whole server core works
// on. It owns the hidden thread window and the main-window target on the event loop, the
// worker threads, the timers, the activity views, and (added by their own files) the
// sender and receiver records, devices and the outgoing and incoming roads. Every member
// runs on the main thread; waits keep the loop running, so handlers may be re-entered.
#pragma once

#include "delivery/services.h"
#include "maintenance/services.h"
#include "platform/clock.h"
#include "platform/evl.h"
#include "platform/prompter.h"
#include "platform/worker.h"
#include "server/adminview.h"
#include "server/logs.h"
#include "server/threadmsgs.h"
#include "storage/datamod.h"

#include <chrono>
#include <functional>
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

    // ---- Devices, fax timer, pause and re-initialisation ------------------------------------

    // ---- Outgoing road: scheduler, send preparation, send events, send completion ------------

    // ---- Incoming road: accept filter, receive events, receive completion, restart, forwarding

    // ---- Modem status and usage counters ---------------------------------------------------

    // ---- E-mail hand-off and printing --------------------------------------------------------

    // ---- Opening the database, start-up and shutdown ---------------------------------------
    bool Closing = false;
    bool ShutdownInProgress = false;
    bool SessionEnding = false;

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
};

}  // namespace kv::server
