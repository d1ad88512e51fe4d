// Starting, awaiting and stopping the worker threads, and the maintenance timers that start
// their periodic work. Every thread gets its settings by value and the thread window before
// it starts; the waits keep the loop running so that the thread window sees the reports.
#include "server/main.h"

#include "maintenance/htmlreportrun.h"

#include "platform/folders.h"
#include "storage/archivelist.h"
#include "storage/buildtables.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <filesystem>
#include <initializer_list>

namespace kv::server {

using namespace std::chrono_literals;

namespace {
constexpr int kPurgeInterval = 60000;
constexpr int kBackupInterval = 60000;
constexpr int kArchiveInterval = 120000;
constexpr int kRemoteAssistantInterval = 60000;
constexpr int kHtmlInterval = 30000;
}  // namespace

void TFmKVServer2Main::launch(const std::shared_ptr<evl::Worker>& thread) {
    thread->setThreadWindow(ThreadWindow);
    thread->setLogSink(ThreadWindowLogSink(loop_, ThreadWindow));
    thread->start(workers_);
}

bool TFmKVServer2Main::waitFlag(const bool& flag, Duration bound) {
    return loop_.waitUntil([&flag] { return flag; }, bound);
}

// A work message to a thread; a thread that has ended cannot take it, which is logged.
static bool postWork(TFmKVServer2Main& w, const std::shared_ptr<evl::Worker>& thread, uint32_t id,
                     const std::string& routine) {
    if (thread && thread->post(evl::Message(id))) return true;
    const auto* info = findThreadMessage(id);
    w.LogMessage("[" + routine + "] " + std::string(info ? info->name : "message") + " not delivered: " +
                 (thread ? thread->name() + " has ended" : std::string("no thread")));
    return false;
}

void TFmKVServer2Main::ConfigureTimer(evl::Timer* timer, bool enabled, int intervalMs) {
    if (!timer) return;
    if (intervalMs != -1 && timer->interval() != std::chrono::milliseconds(intervalMs)) {
        timer->setEnabled(false);
        timer->setInterval(std::chrono::milliseconds(intervalMs));
    }
    if (timer->enabled() != enabled) timer->setEnabled(enabled);
}

// ---- Mailer and printer ------------------------------------------------------------------

void TFmKVServer2Main::StartMailerThread() {
    if (MailerThread) return;
    const auto& s = Settings();
    delivery::MailerSettings ms;
    ms.smtpServer = s.SmtpServer;
    ms.smtpPort = s.F2EmailSmtpPort;
    ms.fromAddress = s.FromAddress;
    ms.useSsl = s.SmtpUseSSL;
    ms.smtpLogin = s.F2EmailSmtpAuth == 1;
    if (ms.smtpLogin) {
        ms.smtpUser = s.F2EmailSmtpUser;
        ms.smtpPassword = s.F2EmailSmtpPass;
    }
    ms.popBeforeSmtp = s.F2EmailSmtpAuth == 2;
    if (ms.popBeforeSmtp) {
        ms.popServer = s.PopServer;
        ms.popUser = s.F2EmailPopUser;
        ms.popPassword = s.F2EmailPopPass;
    }
    MailerThread = delivery_.MakeMailerThread(loop_, ms);
    if (!MailerThread) return;
    launch(MailerThread);
    if (FmSplash.isOpen()) SetSplashStatus("Mailer Thread Started");
}

void TFmKVServer2Main::StopMailerThread() {
    if (!MailerThread) return;
    try {
        MailerQuitAcknowledged = false;
        MailerThread->quit();
        AddThreadMessage(std::string(kMainThreadSource), "Stopping Mailer Thread...");
        AddShutdownLine("Shutting Down Mailer Thread...");
        MailerThread.reset();
        if (waitFlag(MailerQuitAcknowledged, kQuitWait)) {
            AddShutdownLine("Thread Terminated");
        } else {
            AddShutdownLine("Thread Shutdown Timed Out");
            LogMessage("[StopMailerThread] Thread Shutdown Timed Out");
        }
    } catch (...) {
        // Stopping the mailer never fails the caller.
    }
}

void TFmKVServer2Main::StartPrinterThread() {
    if (PrinterThread) return;
    PrinterThread = delivery_.MakePrinterThread(loop_, delivery::PrinterSettings{OptPrinterName, OptPaperSize == 6, OptPaperSize});
    if (!PrinterThread) return;
    launch(PrinterThread);
    if (FmSplash.isOpen()) SetSplashStatus("Printer Thread Started");
}

void TFmKVServer2Main::StopPrinterThread() {
    if (!PrinterThread) return;
    PrinterThread->quit();
    PrinterThread.reset();
    AddShutdownLine("Stopping Printer Thread...");
}

// ---- Updaters ----------------------------------------------------------------------------

std::shared_ptr<evl::Worker> TFmKVServer2Main::StartSUpdaterThread(int modemNumber) {
    delivery::SUpdaterSettings s = OptSUpdater;
    s.modemNumber = modemNumber;
    s.dataFolder = DataPath;
    s.workFolder = AddTrailingBackslash(DataPath) + "SUpdater" + std::to_string(modemNumber);
    EnsureFolder(s.workFolder);
    s.useSerial = Settings().OutUseSerial;
    s.serial = Settings().OutSerial;
    auto thread = delivery_.MakeSUpdaterThread(loop_, s);
    if (thread) launch(thread);
    return thread;
}

std::shared_ptr<evl::Worker> TFmKVServer2Main::StartRUpdaterThread(int modemNumber) {
    const auto& st = Settings();
    auto thread = delivery_.MakeRUpdaterThread(
        loop_, delivery::RUpdaterSettings{modemNumber, DataPath, DataPath, st.SplitPages, !st.NoSaveAllPages});
    if (thread) launch(thread);
    return thread;
}

void TFmKVServer2Main::StopUpdaterThread(std::shared_ptr<evl::Worker>& thread) {
    if (!thread) return;
    thread->quit();
    thread.reset();
}

// ---- Purge -------------------------------------------------------------------------------

void TFmKVServer2Main::StartPurgeIncomingThread() {
    PurgeInBusy = false;
    PurgeInThread =
        maintenance_.MakePurgeIncomingThread(loop_, maintenance::PurgeSettings{DataPath, Settings().IncomingFaxAgeInDays});
    if (PurgeInThread) launch(PurgeInThread);
    RefreshThreadStatus();
}

void TFmKVServer2Main::StartPurgeOutgoingThread() {
    PurgeOutBusy = false;
    PurgeOutThread =
        maintenance_.MakePurgeOutgoingThread(loop_, maintenance::PurgeSettings{DataPath, Settings().OutgoingFaxAgeInDays});
    if (PurgeOutThread) launch(PurgeOutThread);
    RefreshThreadStatus();
}

void TFmKVServer2Main::StopPurgeIncomingThread() {
    StopUpdaterThread(PurgeInThread);
}

void TFmKVServer2Main::StopPurgeOutgoingThread() {
    StopUpdaterThread(PurgeOutThread);
}

namespace {
// Due when the planned date is today or earlier and the day's time has come.
bool purgeDue(TDateTime nextDate, TDateTime performTime, TDateTime now) {
    return dateOf(nextDate) <= dateOf(now) && timeOf(performTime) <= timeOf(now);
}
}  // namespace

void TFmKVServer2Main::PurgeInTimerTimer() {
    const auto& s = Settings();
    if (!PurgeInThread && purgeDue(s.IncomingNextPurgeDate, s.IncomingPerformTime, Now())) StartPurgeIncomingThread();
}

void TFmKVServer2Main::PurgeOutTimerTimer() {
    const auto& s = Settings();
    if (!PurgeOutThread && purgeDue(s.OutgoingNextPurgeDate, s.OutgoingPerformTime, Now())) StartPurgeOutgoingThread();
}

// ---- Backup ------------------------------------------------------------------------------

void TFmKVServer2Main::SetAutoBackupTimer(bool on) {
    if (on) {
        if (AutoBackupTimer) return;
        AutoBackupTimer = std::make_unique<evl::Timer>(loop_, std::function<void()>{},
                                                       std::chrono::milliseconds(kBackupInterval), false);
        AutoBackupTimer->setOnTimer([this] { AutoBackupTimerTimer(); });
        AutoBackupTimer->setEnabled(Settings().AutoBackupEnabled);
    } else {
        AutoBackupTimer.reset();
    }
}

void TFmKVServer2Main::AutoBackupTimerTimer() {
    if (BackupRunning || !AutoBackupTimer) return;
    AutoBackupTimer->setEnabled(false);
    if (!(Now() > Settings().AutoBackupStartTime)) {
        AutoBackupTimer->setEnabled(true);
        BackupRunning = false;
        return;
    }
    for (const char* c : kBackupCommands) view_.EnableCommand(c, false);
    BackupReady = false;
    AutoBackupBusy = false;
    BackupThread = maintenance_.MakeBackupThread(loop_, maintenance::BackupSettings{DataPath, GetAutoBackupFolder()});
    if (BackupThread) launch(BackupThread);
    // As after a failed backup: the commands come back and the next tick tries again.
    auto giveUp = [this] {
        BackupThread.reset();
        BackupRunning = false;
        for (const char* c : kBackupCommands) view_.EnableCommand(c, true);
        if (AutoBackupTimer) AutoBackupTimer->setEnabled(Settings().AutoBackupEnabled);
    };
    const bool made = BackupThread != nullptr;
    const bool ready = made && waitFlag(BackupReady, kReadyWait);
    // A failure reported while the loop waited has already put commands and timer back.
    if (made && !BackupThread) return;
    if (!ready) {
        AddThreadMessage(std::string(kAutoBackupSource), "Start TIMED OUT");
        if (BackupThread) BackupThread->quit();
        giveUp();
        return;
    }
    std::vector<std::string> files;
    if (dm_.hasFolder()) {
        for (db::Table* t : dm_.tables()) {
            const std::string file = AddTrailingBackslash(DataPath) + t->info().fileName;
            std::error_code ec;
            if (std::filesystem::exists(file, ec)) files.push_back(file);
        }
    }
    BackupThread->files.set(std::move(files));
    BackupRunning = true;
    if (!postWork(*this, BackupThread, WM_STARTBACKUP, "AutoBackupTimerTimer")) giveUp();
}

// ---- Archive, mail gateway, HTML report --------------------------------------------------

void TFmKVServer2Main::stopAndAwait(std::shared_ptr<evl::Worker> thread, bool& acknowledged, const std::string& first,
                                    const std::string& awaiting) {
    AddShutdownLine(first);
    acknowledged = false;
    thread->quit();
    thread.reset();
    AddShutdownLine(awaiting);
    if (waitFlag(acknowledged, kQuitWait)) {
        AddShutdownLine("Thread Terminated");
    } else {
        AddShutdownLine("Thread Termination Timed Out");
        // Left to end on its own; the registry joins or abandons it at program end.
        LogMessage("[StopThread] " + first + " Thread Termination Timed Out");
    }
}

void TFmKVServer2Main::StartArchiveThread() {
    if (ArchiveThread) return;
    ArchiveReady = false;
    const auto& s = Settings();
    maintenance::ArchiveSettings as{s.AutoArchiveName, GetArchivePath(s.AutoArchiveName), s.AutoArchiveSent,
                                    s.AutoArchiveSentDays, s.AutoArchiveRecv, s.AutoArchiveRecvDays, DataPath};
    ArchiveThread = maintenance_.MakeArchiveThread(loop_, as);
    if (!ArchiveThread) return;
    launch(ArchiveThread);
    if (!waitFlag(ArchiveReady, kReadyWait)) {
        StopArchiveThread();
        ArchiveThread.reset();
        ArchiveReady = false;
    }
}

void TFmKVServer2Main::StopArchiveThread() {
    if (!ArchiveThread) return;
    stopAndAwait(std::move(ArchiveThread), ArchiveQuitAcknowledged, "Shutting down Archive Manager...",
                 "Awaiting Thread Termination...");
}

void TFmKVServer2Main::StartRemoteAssistantThread() {
    if (RemoteAssistantThread) return;
    RemoteAssistantReady = false;
    const auto& s = Settings();
    delivery::RemoteAssistantSettings rs;
    rs.tempFolder = GetWindowsTempPath();
    rs.dataFolder = DataPath;
    rs.popHost = s.PopHost;
    rs.popUser = s.RAPopUser;
    rs.popPassword = s.RAPopPass;
    rs.popPort = s.PopPort;
    rs.useSsl = s.UseSSL;
    rs.popAddress = s.PopAddress;
    rs.smtpHost = s.SmtpHost;
    rs.smtpPort = s.RASmtpPort;
    rs.smtpFromMail = s.SmtpFromMail;
    rs.smtpUser = s.RASmtpUser;
    rs.smtpPassword = s.RASmtpPass;
    rs.smtpLogin = s.RASmtpAuth == 1;
    rs.popBeforeSmtp = s.RASmtpAuth == 2;
    rs.maxPages = s.RAMaxPages;
    RemoteAssistantThread = delivery_.MakeRemoteAssistantThread(loop_, rs);
    if (!RemoteAssistantThread) return;
    launch(RemoteAssistantThread);
    if (!waitFlag(RemoteAssistantReady, kReadyWait)) {
        StopRemoteAssistantThread();
        RemoteAssistantThread.reset();
        RemoteAssistantReady = false;
    } else {
        RemoteAssistantQuitAcknowledged = false;
    }
}

void TFmKVServer2Main::StopRemoteAssistantThread() {
    if (!RemoteAssistantThread) return;
    stopAndAwait(std::move(RemoteAssistantThread), RemoteAssistantQuitAcknowledged, "Shutting down Remote Assistant...",
                 "Awaiting Thread Termination...");
}

void TFmKVServer2Main::StartHtmlReportThread() {
    if (HtmlThread) return;
    std::vector<std::string> contacts = SettingsIni().sectionKeys("Remote Assistant Contacts");
    HtmlReady = false;
    const auto& s = Settings();
    const maintenance::HtmlSettings hs = maintenance::ReportSettingsFrom(s, DataPath);
    HtmlThread = maintenance_.MakeHtmlThread(loop_, hs);
    if (!HtmlThread) return;
    launch(HtmlThread);
    if (waitFlag(HtmlReady, kReadyWait) && HtmlThread) {
        HtmlThread->contacts.set(std::move(contacts));
    } else {
        StopHtmlReportThread();
        HtmlThread.reset();
        HtmlReady = false;
    }
}

void TFmKVServer2Main::StopHtmlReportThread() {
    if (!HtmlThread) return;
    stopAndAwait(std::move(HtmlThread), HtmlQuitAcknowledged, "Shutting Down HTML Thread...",
                 "Awainting Thread Termination...");
}

namespace {
// The enable pattern of the three optional threads.
void enableThread(bool on, std::unique_ptr<evl::Timer>& timer, evl::EventLoop& loop, int interval,
                  const std::function<void()>& start, const std::function<void()>& stop,
                  const std::function<void()>& tick) {
    if (on) {
        start();
        if (!timer) {
            timer = std::make_unique<evl::Timer>(loop, std::function<void()>{}, std::chrono::milliseconds(interval), false);
            timer->setOnTimer(tick);
            TFmKVServer2Main::ConfigureTimer(timer.get(), true, interval);
        }
    } else {
        TFmKVServer2Main::ConfigureTimer(timer.get(), false, -1);
        stop();
        timer.reset();
    }
}
}  // namespace

void TFmKVServer2Main::EnableArchiveThread(bool on) {
    enableThread(on, ArchiveTimer, loop_, kArchiveInterval, [this] { StartArchiveThread(); },
                 [this] { StopArchiveThread(); }, [this] { ArchiveTimerTimer(); });
}

void TFmKVServer2Main::EnableRemoteAssistant(bool on) {
    enableThread(on, RemoteAssistantTimer, loop_, kRemoteAssistantInterval, [this] { StartRemoteAssistantThread(); },
                 [this] { StopRemoteAssistantThread(); }, [this] { RemoteAssistantTimerTimer(); });
}

void TFmKVServer2Main::EnableHtmlReportUpdater(bool on) {
    enableThread(on, HtmlTimer, loop_, kHtmlInterval, [this] { StartHtmlReportThread(); },
                 [this] { StopHtmlReportThread(); }, [this] { HtmlTimerTimer(); });
}

namespace {
// The tick of a thread that works on request: one run at a time, its commands and its
// timer off until the thread reports the run's end. A thread that has ended cannot take
// the request: that is logged and everything is as before.
void requestRun(TFmKVServer2Main& w, AdminView& view, const std::shared_ptr<evl::Worker>& thread, bool ready,
                bool& busy, evl::Timer* timer, std::initializer_list<const char*> commands, uint32_t work,
                const std::string& routine) {
    if (!thread || !ready || busy) return;
    busy = true;
    for (const char* c : commands) view.EnableCommand(c, false);
    TFmKVServer2Main::ConfigureTimer(timer, false, -1);
    if (!postWork(w, thread, work, routine)) {
        busy = false;
        for (const char* c : commands) view.EnableCommand(c, true);
        TFmKVServer2Main::ConfigureTimer(timer, true, -1);
    }
}
}  // namespace

void TFmKVServer2Main::ArchiveTimerTimer() {
    requestRun(*this, view_, ArchiveThread, ArchiveReady, ArchiveBusy, ArchiveTimer.get(),
               {"btnArchiveManager", "ArchiveManager1", "btnArchiveFaxes"}, WM_AUTOARCHIVE, "ArchiveTimerTimer");
}

void TFmKVServer2Main::RemoteAssistantTimerTimer() {
    requestRun(*this, view_, RemoteAssistantThread, RemoteAssistantReady, RemoteAssistantBusy,
               RemoteAssistantTimer.get(), {}, WM_PROCESSREMOTEMAIL, "RemoteAssistantTimerTimer");
}

void TFmKVServer2Main::HtmlTimerTimer() {
    requestRun(*this, view_, HtmlThread, HtmlReady, HtmlBusy, HtmlTimer.get(), {"btnDoHTMLReport", "btnHTMLReport"},
               WM_UPDATEHTMLREPORT, "HtmlTimerTimer");
}

// ---- Archive and gateway tables ----------------------------------------------------------

void TFmKVServer2Main::EnsureDefaultArchive() {
    const std::string folder = GetArchivePath(kDefaultArchive);
    AddArchive(kDefaultArchive, folder);
    std::string message;
    CreateArchiveTables(folder, "S", message);
    CreateArchiveTables(folder, "R", message);
}

void TFmKVServer2Main::CreateRemoteAssistantTables() {
    const std::filesystem::path script = programFolder() / "BuildRADB.sql";
    std::error_code ec;
    if (!std::filesystem::exists(script, ec)) {
        prompter_.warning("Remote Assistant data files could not be created\n\nThe SQL File: " + script.string() +
                          " is missing.");
        return;
    }
    db::runBuildScript(DataPath, "remotesubmits", programFolder());
}

// ---- Program end -------------------------------------------------------------------------

std::vector<std::string> TFmKVServer2Main::StopAllThreads(Duration bound) {
    for (auto* t : {&MailerThread, &PrinterThread, &PurgeInThread, &PurgeOutThread, &ArchiveThread,
                    &RemoteAssistantThread})
        StopUpdaterThread(*t);
    if (BackupThread) BackupThread->quit();
    BackupThread.reset();
    if (HtmlThread) HtmlThread->quit();
    HtmlThread.reset();
    auto abandoned = workers_.stopAll(bound);
    for (const auto& name : abandoned)
        LogMessage("[StopAllThreads] " + name + " did not end in time and was left to end on its own");
    return abandoned;
}

}  // namespace kv::server
