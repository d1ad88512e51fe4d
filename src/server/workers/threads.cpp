// Starting, awaiting and stopping the worker threads, and the maintenance timers that start
// their periodic work. Every thread gets its settings by value and the thread window before
// it starts; the waits keep the loop running so that the thread window sees the reports.
#include "server/workers/workers.h"

#include "maintenance/htmlreportrun.h"

#include "platform/folders.h"
#include "platform/ignored.h"
#include "storage/archivelist.h"
#include "storage/buildtables.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>

namespace kv::server {

Workers::Workers(ServerCore& core, WorkerHooks& hooks) : core_(core), hooks_(hooks) {
    // The thread window exists before any worker thread can be told about it.
    core_.ThreadWindow =
        core_.loop().addTarget(kThreadWindowName, [this](evl::Message& m) { return ThreadMessageWndProc(m); });
    // Both purge timers are made here, switched off, rather than on demand, so that SetPurgeTimer
    // has something to switch: ConfigureTimer ignores a null timer.
    PurgeIn.timer = std::make_unique<evl::Timer>(core_.loop(), [this] { PurgeInTimerTimer(); }, std::chrono::milliseconds(60000), false);
    PurgeOut.timer = std::make_unique<evl::Timer>(core_.loop(), [this] { PurgeOutTimerTimer(); }, std::chrono::milliseconds(60000), false);
}

Workers::~Workers() = default;

// The timers go first, so that no later tick can start another thread or request another run. The
// slots keep their thread pointers here; StopAllThreads is the one that empties them and joins.
void Workers::QuitAll() {
    PurgeIn.timer.reset();
    PurgeOut.timer.reset();
    Backup.timer.reset();
    Archive.timer.reset();
    RemoteAssistant.timer.reset();
    Html.timer.reset();
    for (auto* t : {&Mailer.thread, &Printer.thread, &PurgeIn.thread, &PurgeOut.thread, &Archive.thread,
                    &RemoteAssistant.thread})
        if (*t) (*t)->quit();
    // Backup and Html hold pointers to derived thread types, so their addresses cannot stand in
    // the list above and they are told separately.
    if (Backup.thread) Backup.thread->quit();
    if (Html.thread) Html.thread->quit();
}

using namespace std::chrono_literals;

namespace {
// All in milliseconds: 120000 gives the archive a tick every two minutes, 30000 gives the report
// two ticks a minute.
constexpr int kPurgeInterval = 60000;
constexpr int kBackupInterval = 60000;
constexpr int kArchiveInterval = 120000;
constexpr int kRemoteAssistantInterval = 60000;
constexpr int kHtmlInterval = 30000;
}  // namespace

// The thread must not be null; the callers test what the factory gave them. Window and log sink go
// in before start, because the thread may send its ready report as soon as it runs. Starting it
// with the registry is what lets StopAllThreads join it later, even when no slot refers to it any
// more.
void Workers::launch(const std::shared_ptr<evl::Worker>& thread) {
    thread->setThreadWindow(core_.ThreadWindow);
    thread->setLogSink(ThreadWindowLogSink(core_.loop(), core_.ThreadWindow));
    thread->start(core_.registry());
}

// Expects a filled slot whose ready flag the caller has cleared; a flag left over from an earlier
// thread would end the wait at once. Outside a shutdown a thread that never answers can hold the
// caller for about 15 seconds: 10 for the ready report, then 5 for the quit inside `stop`.
template <class T>
bool Workers::launchAndAwaitReady(Slot<T>& slot, const std::function<void()>& stop) {
    launch(slot.thread);
    // The flag is set by ThreadMessageWndProc, which runs while waitFlag keeps the loop going.
    // Other handlers run then too and may empty the slot, so the thread is tested again before
    // success is reported.
    if (core_.waitFlag(slot.ready, kReadyWait) && slot.thread) return true;
    stop();
    slot.thread.reset();
    // A ready report may still come in while `stop` waits, so the flag is cleared after it.
    slot.ready = false;
    return false;
}

// A work message to a thread; a thread that has ended cannot take it, which is logged.
static bool postWork(ServerCore& w, const std::shared_ptr<evl::Worker>& thread, uint32_t id,
                     const std::string& routine) {
    // A null thread and a post that is refused end in the same log line, with a different reason
    // at its end.
    if (thread && thread->post(evl::Message(id))) return true;
    const auto* info = findThreadMessage(id);
    w.LogMessage("[" + routine + "] " + std::string(info ? info->name : "message") + " not delivered: " +
                 (thread ? thread->name() + " has ended" : std::string("no thread")));
    return false;
}

// The interval is changed only while the timer is off, and the last step then sets the wanted
// state. A running timer at 60000 called with (true, 120000) is switched off, given the new
// interval and switched on again; called with (true, -1) it is not touched at all.
void Workers::ConfigureTimer(evl::Timer* timer, bool enabled, int intervalMs) {
    if (!timer) return;
    if (intervalMs != -1 && timer->interval() != std::chrono::milliseconds(intervalMs)) {
        timer->setEnabled(false);
        timer->setInterval(std::chrono::milliseconds(intervalMs));
    }
    if (timer->enabled() != enabled) timer->setEnabled(enabled);
}

// ---- Mailer and printer ------------------------------------------------------------------

void Workers::StartMailerThread() {
    // A running mailer is kept with the settings it was made with. New account settings reach it
    // only through StopMailerThread followed by this call.
    if (Mailer.thread) return;
    const auto& s = Settings();
    const mail::MailerSettings ms = mail::WithCredentialsInUse(mail::F2EmailAccount(s));
    Mailer.thread = core_.delivery().MakeMailerThread(core_.loop(), ms);
    // Without a new thread the backlog stays as it is, and HoldMailer(false) decides what becomes
    // of it.
    if (!Mailer.thread) return;
    launch(Mailer.thread);
    if (core_.FmSplash.isOpen()) core_.SetSplashStatus("Mailer Thread Started");
    // Requests made while the mailer was held go to the new one, oldest first.
    postMailBacklog();
}

void Workers::postMailBacklog() {
    std::vector<evl::Message> backlog;
    // The swap empties the member before anything is posted, so no request can be handed on twice.
    // Mailer.thread must be set; both callers see to that.
    backlog.swap(mailBacklog_);
    for (auto& m : backlog) Mailer.thread->post(std::move(m));
}

bool Workers::PostToMailer(evl::Message m) {
    // A running mailer takes the request even while the hold is on. The backlog is used only in
    // the gap between two mailers, and true then means kept for later, not yet posted.
    if (Mailer.thread) return Mailer.thread->post(std::move(m));
    if (!mailHeld_) return false;
    mailBacklog_.push_back(std::move(m));
    return true;
}

// The usual order is hold, stop, start, release. StartMailerThread has then already emptied the
// backlog, and the release only clears the flag.
void Workers::HoldMailer(bool hold) {
    mailHeld_ = hold;
    if (hold || mailBacklog_.empty()) return;
    // Released without a new mailer (its start failed or never came): nothing else would
    // ever hand these on.
    if (Mailer.thread) {
        postMailBacklog();
        return;
    }
    // One line gives the number for the whole backlog: three waiting requests are logged as 3, not
    // as three lines.
    core_.LogMessage("[HoldMailer] " + std::to_string(mailBacklog_.size()) +
                     " mail request(s) dropped: no mailer is running");
    mailBacklog_.clear();
}

void Workers::StopMailerThread() {
    if (!Mailer.thread) return;
    try {
        // Cleared before the quit is sent, so that an acknowledgement from an earlier mailer
        // cannot end the wait below.
        Mailer.quitAcknowledged = false;
        Mailer.thread->quit();
        core_.AddThreadMessage(std::string(kMainThreadSource), "Stopping Mailer Thread...");
        core_.AddShutdownLine("Shutting Down Mailer Thread...");
        // The slot is emptied before the wait. The loop runs during it, and a mail request
        // arriving then must find no mailer, so that PostToMailer puts it in the backlog when the
        // hold is on instead of giving it to the thread that is ending.
        Mailer.thread.reset();
        // The acknowledgement is matched by the name of its source and not by the thread pointer,
        // so it still arrives with the slot empty.
        if (core_.waitFlag(Mailer.quitAcknowledged, quitWait())) {
            core_.AddShutdownLine("Thread Terminated");
        } else {
            core_.AddShutdownLine("Thread Shutdown Timed Out");
            core_.LogMessage("[StopMailerThread] Thread Shutdown Timed Out");
        }
    } catch (...) {
        kv::ignoreError("stopping the mailer never fails the caller");
    }
}

void Workers::StartPrinterThread() {
    if (Printer.thread) return;
    // The cached options are read only here, so a changed printer or paper size takes effect with
    // the next thread that is started.
    Printer.thread = core_.delivery().MakePrinterThread(core_.loop(), delivery::PrinterSettings{OptPrinterName, OptPaperSize == 6, OptPaperSize});
    if (!Printer.thread) return;
    launch(Printer.thread);
    if (core_.FmSplash.isOpen()) core_.SetSplashStatus("Printer Thread Started");
}

void Workers::StopPrinterThread() {
    if (!Printer.thread) return;
    // Unlike the mailer, the printer is not waited for: it is told to quit and forgotten, and the
    // registry still knows it.
    Printer.thread->quit();
    Printer.thread.reset();
    core_.AddShutdownLine("Stopping Printer Thread...");
}

// ---- Updaters ----------------------------------------------------------------------------

std::shared_ptr<evl::Worker> Workers::StartSUpdaterThread(int modemNumber) {
    // Works on a copy, so the values for one modem do not get into the cached options that the
    // next updater starts from.
    delivery::SUpdaterSettings s = OptSUpdater;
    s.modemNumber = modemNumber;
    s.dataFolder = DataPath;
    // The modem number is part of the folder name, so each modem's updater works in its own
    // folder: modem 3 gets one ending in SUpdater3. The folder is ensured before the thread is
    // made.
    s.workFolder = AddTrailingBackslash(DataPath) + "SUpdater" + std::to_string(modemNumber);
    EnsureFolder(s.workFolder);
    s.useSerial = Settings().OutUseSerial;
    s.serial = Settings().OutSerial;
    auto thread = core_.delivery().MakeSUpdaterThread(core_.loop(), s);
    // No slot refers to this thread. The caller keeps the pointer, which is null when none was
    // made, and busy reports find their record through the hooks.
    if (thread) launch(thread);
    return thread;
}

std::shared_ptr<evl::Worker> Workers::StartRUpdaterThread(int modemNumber) {
    const auto& st = Settings();
    // The setting is stored the other way round: NoSaveAllPages set to true passes false as the
    // last value.
    auto thread = core_.delivery().MakeRUpdaterThread(
        core_.loop(), delivery::RUpdaterSettings{modemNumber, DataPath, DataPath, st.SplitPages, !st.NoSaveAllPages});
    if (thread) launch(thread);
    return thread;
}

// Takes the caller's pointer by reference, so the slot or record itself becomes null. The thread
// may still be finishing its work when this returns.
void Workers::StopUpdaterThread(std::shared_ptr<evl::Worker>& thread) {
    if (!thread) return;
    thread->quit();
    thread.reset();
}

// ---- Purge -------------------------------------------------------------------------------

void Workers::StartPurgeIncomingThread() {
    // An earlier thread may have been dropped while busy. Its idle report no longer matches the
    // slot, so the flag has to be cleared here.
    PurgeIn.busy = false;
    // Expects an empty slot, which the timer's tick checks; a thread already there would be
    // replaced without being told to quit.
    PurgeIn.thread =
        core_.maintenance().MakePurgeIncomingThread(core_.loop(), maintenance::PurgeSettings{DataPath, Settings().IncomingFaxAgeInDays});
    // There is no wait for readiness here: the purge begins when the thread's WM_PURGEINREADY
    // arrives and the thread window answers it with the start message.
    if (PurgeIn.thread) launch(PurgeIn.thread);
    RefreshThreadStatus();
}

void Workers::StartPurgeOutgoingThread() {
    PurgeOut.busy = false;
    PurgeOut.thread =
        core_.maintenance().MakePurgeOutgoingThread(core_.loop(), maintenance::PurgeSettings{DataPath, Settings().OutgoingFaxAgeInDays});
    if (PurgeOut.thread) launch(PurgeOut.thread);
    RefreshThreadStatus();
}

void Workers::StopPurgeIncomingThread() {
    StopUpdaterThread(PurgeIn.thread);
}

void Workers::StopPurgeOutgoingThread() {
    StopUpdaterThread(PurgeOut.thread);
}

namespace {
// Due when the planned date is today or earlier and the day's time has come.
bool purgeDue(TDateTime nextDate, TDateTime performTime, TDateTime now) {
    // Date and time of day are compared separately. A purge planned for the 10th at 22:00 that was
    // missed is not due on the 12th at 08:00, but it is on the 12th from 22:00 on.
    return dateOf(nextDate) <= dateOf(now) && timeOf(performTime) <= timeOf(now);
}
}  // namespace

void Workers::PurgeInTimerTimer() {
    const auto& s = Settings();
    // The filled slot keeps a second purge from starting while the first is there. The settings
    // are read on each tick, so a new plan counts from the next one.
    if (!PurgeIn.thread && purgeDue(s.IncomingNextPurgeDate, s.IncomingPerformTime, core_.Now())) StartPurgeIncomingThread();
}

void Workers::PurgeOutTimerTimer() {
    const auto& s = Settings();
    if (!PurgeOut.thread && purgeDue(s.OutgoingNextPurgeDate, s.OutgoingPerformTime, core_.Now())) StartPurgeOutgoingThread();
}

void Workers::SetPurgeTimer(bool incoming, bool on) { ConfigureTimer((incoming ? PurgeIn : PurgeOut).timer.get(), on, -1); }

// ---- Backup ------------------------------------------------------------------------------

void Workers::EnableBackupTimer(bool on) { ConfigureTimer(Backup.timer.get(), on, -1); }

void Workers::QuitBackupThread() {
    if (Backup.thread) Backup.thread->quit();
    Backup.thread.reset();
}

void Workers::SetAutoBackupTimer(bool on) {
    if (on) {
        // An existing timer is left in its present state; EnableBackupTimer is the way to switch
        // it.
        if (Backup.timer) return;
        Backup.timer = std::make_unique<evl::Timer>(core_.loop(), std::function<void()>{},
                                                       std::chrono::milliseconds(kBackupInterval), false);
        Backup.timer->setOnTimer([this] { AutoBackupTimerTimer(); });
        // Switched on last, when the callback is in place, and only if the setting asks for it.
        Backup.timer->setEnabled(Settings().AutoBackupEnabled);
    } else {
        Backup.timer.reset();
    }
}

void Workers::AutoBackupTimerTimer() {
    if (backupRunning_ || !Backup.timer) return;
    // Off for the whole attempt. The wait for readiness below runs the loop, and backupRunning_ is
    // not set until later, so another tick could otherwise start a second backup thread.
    Backup.timer->setEnabled(false);
    // Whole date and time values are compared, unlike the purge's separate test, and the moment
    // must have passed: at exactly the start time the backup waits for the next tick.
    if (!(core_.Now() > Settings().AutoBackupStartTime)) {
        Backup.timer->setEnabled(true);
        backupRunning_ = false;
        return;
    }
    // The commands go off before the wait, because the loop still handles other events during it.
    for (const char* c : kBackupCommands) core_.view().EnableCommand(c, false);
    // Cleared before the launch, so that only the new thread's report can end the wait.
    Backup.ready = false;
    Backup.busy = false;
    Backup.thread = core_.maintenance().MakeBackupThread(core_.loop(), maintenance::BackupSettings{DataPath, GetAutoBackupFolder()});
    if (Backup.thread) launch(Backup.thread);
    // As after a failed backup: the commands come back and the next tick tries again.
    auto giveUp = [this] {
        Backup.thread.reset();
        backupRunning_ = false;
        for (const char* c : kBackupCommands) core_.view().EnableCommand(c, true);
        // The timer may have been removed by SetAutoBackupTimer(false) while the loop waited,
        // hence the test; the setting is read again for the same reason.
        if (Backup.timer) Backup.timer->setEnabled(Settings().AutoBackupEnabled);
    };
    // Noted before the wait. Afterwards an empty slot alone could mean that no thread was made,
    // which needs giveUp, or that a report has dropped it, which needs nothing more.
    const bool made = Backup.thread != nullptr;
    const bool ready = made && core_.waitFlag(Backup.ready, kReadyWait);
    // A failure reported while the loop waited has already put commands and timer back.
    if (made && !Backup.thread) return;
    if (!ready) {
        core_.AddThreadMessage(std::string(kAutoBackupSource), "Start TIMED OUT");
        if (Backup.thread) Backup.thread->quit();
        giveUp();
        return;
    }
    // Only table files that exist are listed. The error_code form of exists does not throw, and a
    // file that cannot be checked counts as absent.
    std::vector<std::string> files;
    if (core_.dm().hasFolder()) {
        for (db::Table* t : core_.dm().tables()) {
            const std::string file = AddTrailingBackslash(DataPath) + t->info().fileName;
            std::error_code ec;
            if (std::filesystem::exists(file, ec)) files.push_back(file);
        }
    }
    // The list must be in place before WM_STARTBACKUP is posted, since the thread may take up the
    // message at once. The early returns above guarantee a thread here.
    Backup.thread->files.set(std::move(files));
    backupRunning_ = true;
    if (!postWork(core_, Backup.thread, WM_STARTBACKUP, "AutoBackupTimerTimer")) giveUp();
}

// ---- Archive, mail gateway, HTML report --------------------------------------------------

Duration Workers::quitWait() const {
    // The service threads are the stop's last waits: they take what is left of its deadline.
    return core_.ShutdownInProgress ? std::min<Duration>(kQuitWait, core_.StopTimeLeft(Duration::zero())) : kQuitWait;
}

// The callers move the slot's pointer into `thread`, so the slot is already empty while this waits
// and a timer tick finds nothing to send work to. `acknowledged` is the slot's own flag, which the
// thread window sets.
void Workers::stopAndAwait(std::shared_ptr<evl::Worker> thread, bool& acknowledged, const std::string& first,
                                    const std::string& awaiting) {
    core_.AddShutdownLine(first);
    // Must come before the quit, or a flag still set from an earlier stop would end the wait at
    // once.
    acknowledged = false;
    thread->quit();
    thread.reset();
    core_.AddShutdownLine(awaiting);
    // Normally the wait is five seconds at most. During a shutdown with two seconds left it is
    // two, and with nothing left it is zero.
    if (core_.waitFlag(acknowledged, quitWait())) {
        core_.AddShutdownLine("Thread Terminated");
    } else {
        core_.AddShutdownLine("Thread Termination Timed Out");
        // Left to end on its own; the registry joins or abandons it at program end.
        core_.LogMessage("[StopThread] " + first + " Thread Termination Timed Out");
    }
}

void Workers::StartArchiveThread() {
    if (Archive.thread) return;
    // launchAndAwaitReady relies on this flag being false beforehand.
    Archive.ready = false;
    const auto& s = Settings();
    maintenance::ArchiveSettings as{s.AutoArchiveName, GetArchivePath(s.AutoArchiveName), s.AutoArchiveSent,
                                    s.AutoArchiveSentDays, s.AutoArchiveRecv, s.AutoArchiveRecvDays, DataPath};
    Archive.thread = core_.maintenance().MakeArchiveThread(core_.loop(), as);
    if (!Archive.thread) return;
    launchAndAwaitReady(Archive, [this] { StopArchiveThread(); });
}

void Workers::StopArchiveThread() {
    if (!Archive.thread) return;
    stopAndAwait(std::move(Archive.thread), Archive.quitAcknowledged, "Shutting down Archive Manager...",
                 "Awaiting Thread Termination...");
}

void Workers::StartRemoteAssistantThread() {
    if (RemoteAssistant.thread) return;
    RemoteAssistant.ready = false;
    const auto& s = Settings();
    // Hosts, POP port, SSL and the sender's address come from the general mail settings; the
    // logins, the SMTP port and the page limit come from separate RA settings.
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
    // One setting becomes two flags: 1 selects the login, 2 selects POP before SMTP, and with any
    // other value both are false.
    rs.smtpLogin = s.RASmtpAuth == 1;
    rs.popBeforeSmtp = s.RASmtpAuth == 2;
    rs.maxPages = s.RAMaxPages;
    RemoteAssistant.thread = core_.delivery().MakeRemoteAssistantThread(core_.loop(), rs);
    if (!RemoteAssistant.thread) return;
    if (launchAndAwaitReady(RemoteAssistant, [this] { StopRemoteAssistantThread(); }))
        RemoteAssistant.quitAcknowledged = false;
}

void Workers::StopRemoteAssistantThread() {
    if (!RemoteAssistant.thread) return;
    stopAndAwait(std::move(RemoteAssistant.thread), RemoteAssistant.quitAcknowledged, "Shutting down Remote Assistant...",
                 "Awaiting Thread Termination...");
}

void Workers::StartHtmlReportThread() {
    if (Html.thread) return;
    // The contacts are the key names of the section, not their values. They are read before the
    // launch and handed over only after the thread has reported ready.
    std::vector<std::string> contacts = SettingsIni().sectionKeys("Remote Assistant Contacts");
    Html.ready = false;
    const auto& s = Settings();
    const maintenance::HtmlSettings hs = maintenance::ReportSettingsFrom(s, DataPath);
    Html.thread = core_.maintenance().MakeHtmlThread(core_.loop(), hs);
    if (!Html.thread) return;
    if (launchAndAwaitReady(Html, [this] { StopHtmlReportThread(); })) Html.thread->contacts.set(std::move(contacts));
}

void Workers::StopHtmlReportThread() {
    if (!Html.thread) return;
    stopAndAwait(std::move(Html.thread), Html.quitAcknowledged, "Shutting Down HTML Thread...",
                 "Awainting Thread Termination...");
}

namespace {
// The enable pattern of the three optional threads.
void enableThread(bool on, std::unique_ptr<evl::Timer>& timer, evl::EventLoop& loop, int interval,
                  const std::function<void()>& start, const std::function<void()>& stop,
                  const std::function<void()>& tick) {
    // Starting does nothing when the thread runs already, so switching on twice is harmless. The
    // timer is made even if the start failed; its ticks then find no thread, and a later call with
    // `on` tries the start again.
    if (on) {
        start();
        // An existing timer is not switched on again, because it may be off for a run that
        // requestRun has in progress.
        if (!timer) {
            timer = std::make_unique<evl::Timer>(loop, std::function<void()>{}, std::chrono::milliseconds(interval), false);
            timer->setOnTimer(tick);
            Workers::ConfigureTimer(timer.get(), true, interval);
        }
    } else {
        // The timer goes off before the stop, which runs the loop while it waits and would
        // otherwise let ticks through.
        Workers::ConfigureTimer(timer.get(), false, -1);
        stop();
        timer.reset();
    }
}
}  // namespace

void Workers::EnableArchiveThread(bool on) {
    enableThread(on, Archive.timer, core_.loop(), kArchiveInterval, [this] { StartArchiveThread(); },
                 [this] { StopArchiveThread(); }, [this] { ArchiveTimerTimer(); });
}

void Workers::EnableRemoteAssistant(bool on) {
    enableThread(on, RemoteAssistant.timer, core_.loop(), kRemoteAssistantInterval, [this] { StartRemoteAssistantThread(); },
                 [this] { StopRemoteAssistantThread(); }, [this] { RemoteAssistantTimerTimer(); });
}

void Workers::EnableHtmlReportUpdater(bool on) {
    enableThread(on, Html.timer, core_.loop(), kHtmlInterval, [this] { StartHtmlReportThread(); },
                 [this] { StopHtmlReportThread(); }, [this] { HtmlTimerTimer(); });
}

namespace {
// The tick of a thread that works on request: one run at a time, its commands and its
// timer off until the thread reports the run's end. A thread that has ended cannot take
// the request: that is logged and everything is as before.
void requestRun(ServerCore& w, AdminView& view, const std::shared_ptr<evl::Worker>& thread, bool ready,
                bool& busy, evl::Timer* timer, std::initializer_list<const char*> commands, uint32_t work,
                const std::string& routine) {
    if (!thread || !ready || busy) return;
    // Set together with the disabled commands and timer before the post, so the state is complete
    // when the thread takes the work. If the post fails, all three are put back and the next tick
    // tries again.
    busy = true;
    for (const char* c : commands) view.EnableCommand(c, false);
    Workers::ConfigureTimer(timer, false, -1);
    if (!postWork(w, thread, work, routine)) {
        busy = false;
        for (const char* c : commands) view.EnableCommand(c, true);
        Workers::ConfigureTimer(timer, true, -1);
    }
}
}  // namespace

void Workers::ArchiveTimerTimer() {
    requestRun(core_, core_.view(), Archive.thread, Archive.ready, Archive.busy, Archive.timer.get(),
               {"btnArchiveManager", "ArchiveManager1", "btnArchiveFaxes"}, WM_AUTOARCHIVE, "ArchiveTimerTimer");
}

void Workers::RemoteAssistantTimerTimer() {
    // The empty command list means that only the busy flag and the stopped timer hold back a
    // second run.
    requestRun(core_, core_.view(), RemoteAssistant.thread, RemoteAssistant.ready, RemoteAssistant.busy,
               RemoteAssistant.timer.get(), {}, WM_PROCESSREMOTEMAIL, "RemoteAssistantTimerTimer");
}

void Workers::HtmlTimerTimer() {
    requestRun(core_, core_.view(), Html.thread, Html.ready, Html.busy, Html.timer.get(), {"btnDoHTMLReport", "btnHTMLReport"},
               WM_UPDATEHTMLREPORT, "HtmlTimerTimer");
}

// ---- Archive and gateway tables ----------------------------------------------------------

void Workers::EnsureDefaultArchive() {
    // The same folder goes into the archive list and to both table builds, so the entry points to
    // where the tables are made.
    const std::string folder = GetArchivePath(kDefaultArchive);
    AddArchive(kDefaultArchive, folder);
    std::string message;
    CreateArchiveTables(folder, "S", message);
    CreateArchiveTables(folder, "R", message);
}

void Workers::CreateRemoteAssistantTables() {
    const std::filesystem::path script = programFolder() / "BuildRADB.sql";
    std::error_code ec;
    // A check that fails with an error counts as a missing script and leads to the warning instead
    // of an exception.
    if (!std::filesystem::exists(script, ec)) {
        core_.prompter().warning("Remote Assistant data files could not be created\n\nThe SQL File: " + script.string() +
                          " is missing.");
        return;
    }
    db::runBuildScript(DataPath, "remotesubmits", programFolder());
}

// ---- Program end -------------------------------------------------------------------------

std::vector<std::string> Workers::StopAllThreads(Duration bound) {
    // Every slot is told to quit before anything is joined. The threads can then wind down side by
    // side, and `bound` limits the whole stop rather than each thread.
    for (auto* t : {&Mailer.thread, &Printer.thread, &PurgeIn.thread, &PurgeOut.thread, &Archive.thread,
                    &RemoteAssistant.thread})
        StopUpdaterThread(*t);
    if (Backup.thread) Backup.thread->quit();
    Backup.thread.reset();
    if (Html.thread) Html.thread->quit();
    Html.thread.reset();
    // The registry also covers threads that have no slot, such as the modems' updaters and those
    // dropped earlier without a wait. An empty result means that all ended in time.
    auto abandoned = core_.registry().stopAll(bound);
    for (const auto& name : abandoned)
        core_.LogMessage("[StopAllThreads] " + name + " did not end in time and was left to end on its own");
    return abandoned;
}

}  // namespace kv::server
