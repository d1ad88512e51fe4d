// The settings and exit commands and the suspend-and-run pattern of the database
// utilities. After the settings dialog closes, the running server is brought in line with
// what changed, in a fixed order: timers, client list, privacy rows, then either a full
// re-initialisation (modem rows touched) or new settings records for the updater threads,
// call screening, mailer, service threads, purge and backup.
#include "server/admin/admin.h"

#include "platform/prompter.h"
#include "server/incoming/incomingroad.h"
#include "server/modems/modems.h"
#include "server/outgoing/outgoingroad.h"
#include "server/runtime/runtime.h"
#include "server/workers/workers.h"
#include "storage/settings.h"

namespace kv::server {

// The fields are, in order, the name given to the fax timer and the log, the refusal during a
// reception, the refusal during a transmission, and the question asked before the server is
// suspended.
const SuspendSpec kSuspendBackup{
    "BackuporRestoreData1Click", "Backup and Restore cannot be performed when a fax reception is in progress",
    "Backup and Restore cannot be performed when a fax transmission is in progress",
    "When backing up or restoring data, all call monitoring and other server activity will be suspended, Do you "
    "want to continue ?"};
const SuspendSpec kSuspendRelocate{
    "RelocateDataClick", "Relocate data cannot be performed while receiving a fax",
    "Relocate data cannot be performed while sending a fax",
    "When relocating data, all call monitoring and other server activity will be suspended, Do you want to "
    "continue ?"};
const SuspendSpec kSuspendMerge{
    "MergeData", "Merge data cannot be performed while receiving a fax", "Merge data cannot be performed while sending a fax",
    "When merging data, all call monitoring and other server activity will be suspended, Do you want to continue ?"};
const SuspendSpec kSuspendImport{
    "ImportClientDataClick1", "Import data cannot be performed while receiving a fax",
    "Import data cannot be performed while sending a fax",
    "When importing data, all call monitoring and other server activity will be suspended, Do you want to continue ?"};
// With null in place of the warnings suspendRefused does not look at the modems, so this command
// goes straight to its question.
const SuspendSpec kSuspendHtmlReport{
    "HTMLReport", nullptr, nullptr,
    "Due to the time consuming nature of this process, incoming\rand outgoing fax activity will be suspended.\r\rDo "
    "you want to continue ?"};

namespace {

// The name under which the settings command switches the fax timer.
constexpr const char* kCaller = "btnOptionsClick";
// How long a re-initialisation waits for a call to end before it asks again.
constexpr auto kCallWait = std::chrono::seconds(60);

}  // namespace

// Reads the option table as it is loaded now. A change made in the dialog shows up only after the
// table has been refreshed.
bool Admin::optUseFilter() { return IncomingOptions(*core_.dm().OptTable).asBool("OPTS_USEFILTER"); }

int Admin::modemRowCount() {
    return int(core_.dm().database().select({"kvmodems"}, "SELECT COUNT(*) FROM kvmodems").at(0)[0].asInt());
}

// Runs the work with the fax timer off and sets the timer again on both ways out; an exception
// travels on to the caller. Without a restore value the timer comes on if there are senders,
// otherwise the given value decides.
void Admin::RunWithFaxTimerOff(const std::string& caller, const std::function<void()>& work, std::optional<bool> restore) {
    runtime_.SetFaxTimer(caller, false);
    try {
        work();
    } catch (...) {
        runtime_.SetFaxTimer(caller, restore ? *restore : modems_.SendersExist());
        throw;
    }
    runtime_.SetFaxTimer(caller, restore ? *restore : modems_.SendersExist());
}

// ---- Settings -------------------------------------------------------------------------------

namespace {

// Whether a purge timer runs now.
bool purgeTimerOn(const Workers& w, bool in) {
    // A timer that was never created counts as off.
    const auto* t = w.State(in ? Workers::Thread::PurgeIn : Workers::Thread::PurgeOut).timer;
    return t && t->enabled();
}
// Running means that the thread exists; busy below means that it is working on something, which is
// what Exit asks about.
bool running(const Workers& w, Workers::Thread which) { return w.State(which).thread != nullptr; }
bool busy(const Workers& w, Workers::Thread which) { return w.State(which).busy; }

}  // namespace

// Notes the present state, quiets the background work, runs the dialog and then brings the server
// back in line. The follow-up also runs after a Cancel or an exception from the dialog, because
// the timers and the mailer were stopped before it.
void Admin::RunSettings(const std::function<SettingsDialogResult()>& dialog, const std::function<void()>& applyBarStyles) {
    if (!dialog) {
        core_.LogMessage("btnOptions is not available yet");
        return;
    }
    // Must be read before the dialog can change it; the follow-up compares the two values.
    const bool filterBefore = optUseFilter();
    // Noted before the next two lines switch both timers off, else the follow-up would have
    // nothing to restore.
    const bool purgeIn = purgeTimerOn(workers_, true), purgeOut = purgeTimerOn(workers_, false);
    workers_.SetPurgeTimer(true, false);
    workers_.SetPurgeTimer(false, false);
    workers_.EnableBackupTimer(false);
    // Mail asked for while no mailer runs waits for the one started after the dialog.
    workers_.HoldMailer(true);
    if (running(workers_, Workers::Thread::Mailer)) workers_.StopMailerThread();
    // Compared with the count after the dialog, to see whether the privacy rows must be filled
    // again.
    const int modemRows = modemRowCount();
    outgoing_.FillPrivacyTable();
    runtime_.SetFaxTimer(kCaller, false);

    SettingsDialogResult result;
    // Keeps an exception from the dialog until the server is back in order; it is thrown again at
    // the end.
    std::exception_ptr failure;
    try {
        result = dialog();
    } catch (...) {
        failure = std::current_exception();
    }
    // A Cancel never re-initialises, whatever the dialog's flag says.
    const bool modemsChanged = result.accepted && result.modemsChanged;
    try {
        settingsFollowUp(filterBefore, purgeIn, purgeOut, modemRows, modemsChanged, applyBarStyles);
    } catch (...) {
        // The follow-up may have failed before it released the mailer, and waiting mail would then
        // stay held.
        workers_.HoldMailer(false);
        // The first failure is the one reported; a later one does not replace it.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void Admin::settingsFollowUp(bool filterBefore, bool purgeIn, bool purgeOut, int modemRows, bool modemsChanged,
                             const std::function<void()>& applyBarStyles) {
    // The tables the dialog wrote, read again.
    auto& dm = core_.dm();
    // This has to come first, since the steps below read the options, clients and filters from
    // these tables. A table that does not exist is passed over and a closed one is opened.
    for (auto* t : {dm.OptTable.get(), dm.PrivacyTable.get(), dm.Clienttable.get(), dm.ModemTable.get(),
                    dm.FilterTable.get()}) {
        if (!t) continue;
        if (!t->active()) t->open();
        t->refresh();
    }
    outgoing_.LoadClientNameList();
    runtime_.SetFaxTimerInterval(int(IncomingOptions(*dm.OptTable).asInt("OPTS_CHECKOUTGOINGEVERY")));
    // A paused server keeps its fax timer off, whatever was changed in the dialog.
    if (!runtime_.Paused) runtime_.SetFaxTimer(kCaller, modems_.SendersExist());
    runtime_.LoadOptionCopies();

    const bool filterNow = optUseFilter();
    // Rows were added or removed, so the privacy table filled before the dialog no longer fits. An
    // edit that leaves the count unchanged does not come here.
    if (modemRowCount() != modemRows) outgoing_.FillPrivacyTable();

    if (modemsChanged) {
        core_.prompter().warning(kModemsChanged);
        reinitializeAfterSettings();
    } else {
        runtime_.PostUpdaterProperties();
    }
    // The handlers are touched only if the option really changed.
    if (filterNow != filterBefore) runtime_.SetFaxAcceptHandlers(filterNow);
    modems_.RefreshModemStatus();
    incoming_.LoadFilterList();
    if (applyBarStyles) applyBarStyles();
    // Covers the re-initialisation that was put off because of a call, which returns without
    // setting the timer.
    if (modemsChanged && !FaxTimerOn() && !runtime_.Paused) runtime_.SetFaxTimer(kCaller, modems_.SendersExist());

    // The new mailer is started before the hold is released, so that waiting mail finds a thread
    // to take it.
    workers_.StartMailerThread();
    workers_.HoldMailer(false);
    core_.view().RefreshClientStatus();
    runtime_.ApplyServiceThreadSettings();
    const auto& s = Settings();
    core_.view().EnableCommand("btnDoHTMLReport", s.UseHTML);
    core_.view().EnableCommand("btnHTMLReport", s.UseHTML);

    // Both timers first return to their state before the dialog. The checks below then stop the
    // ones whose purge has been switched off in the settings, so they must come after.
    workers_.SetPurgeTimer(true, purgeIn);
    workers_.SetPurgeTimer(false, purgeOut);
    if (!s.DoIncoming && running(workers_, Workers::Thread::PurgeIn)) {
        // The timer goes off before its thread is stopped.
        workers_.SetPurgeTimer(true, false);
        workers_.StopPurgeIncomingThread();
    }
    if (!s.DoOutgoing && running(workers_, Workers::Thread::PurgeOut)) {
        workers_.SetPurgeTimer(false, false);
        workers_.StopPurgeOutgoingThread();
    }
    if (s.AutoBackupEnabled) {
        workers_.SetAutoBackupTimer(true);
        workers_.EnableBackupTimer(true);
    } else {
        // Without a timer there is nothing to switch off; the thread is told to quit in either
        // case.
        if (workers_.State(Workers::Thread::Backup).timer) workers_.SetAutoBackupTimer(false);
        workers_.QuitBackupThread();
    }
}

// The devices go down only between calls: a call in progress is never cut. While one goes
// on the administrator may keep waiting or leave the modems as they are for now.
void Admin::reinitializeAfterSettings() {
    // Idle means neither a reception nor a transmission on any modem the two checks cover.
    auto idle = [this] { return !modems_.FaxReceptionInProgress() && !modems_.FaxTransmissionInProgress(); };
    // Looks once without waiting, then waits up to 60 seconds at a time. If the calls have not
    // ended by then, the question below is asked, and a Yes starts the next wait.
    while (!(idle() || core_.loop().waitUntil(idle, kCallWait))) {
        if (!core_.prompter().askYesNo("A fax is being sent or received.  Wait for it to end before the modems are "
                                       "re-initialized ?")) {
            core_.LogMessage("[btnOptionsClick] Modems not re-initialized: a fax call is in progress; use Re-initialize "
                             "All Modems once it has ended");
            // The modems stay as they are, but the updater threads still get the new settings, as
            // they do when no modem was changed.
            runtime_.PostUpdaterProperties();
            return;
        }
    }
    // Everything is shut down before the modems are set up again, and the timer follows last
    // because it depends on the senders that exist by then.
    runtime_.PerformShutdownSequence();
    modems_.DoInitialization();
    runtime_.SetFaxTimer(kCaller, modems_.SendersExist());
}

// Asks once for each task that is at work and requests the close only if every answer is Yes.
void Admin::Exit() {
    const std::string tail = "\r\rDo you want to shutdown anyway ?";
    // The busy states are read together before the first question. A task that ends while an
    // earlier question is open is still asked about.
    const struct {
        bool busy;
        const char* text;
    } questions[] = {
        {busy(workers_, Workers::Thread::RemoteAssistant), "Remote Assistant is currently processing fax jobs..."},
        {busy(workers_, Workers::Thread::Archive), "Auto Archive is currently processing fax jobs..."},
        {busy(workers_, Workers::Thread::Html), "HTML Report Updater is currently updating..."},
        {workers_.BackupRunning(), "Automatic Backup is currently in progress..."},
    };
    // The first No ends the command and leaves the server running; the remaining questions are not
    // asked.
    for (const auto& q : questions)
        if (q.busy && !core_.prompter().askYesNo(q.text + tail)) return;
    runtime_.RequestClose();
}

// ---- Suspend and run ------------------------------------------------------------------------

// A busy modem refuses the command; the reception is named first.
bool Admin::suspendRefused(const SuspendSpec& spec) {
    // A spec without a reception warning opts out of both checks.
    if (!spec.receptionWarning) return false;
    if (modems_.FaxReceptionInProgress()) {
        core_.prompter().warning(spec.receptionWarning);
        return true;
    }
    if (modems_.FaxTransmissionInProgress()) {
        core_.prompter().warning(spec.transmissionWarning);
        return true;
    }
    return false;
}

// Pauses and shuts down the server, runs the dialog and starts the server again. False means that
// the dialog was not run: none was given, a call was in progress, or the administrator said No.
bool Admin::SuspendAndRun(const SuspendSpec& spec, const std::function<void()>& dialog) {
    if (!dialog) {
        core_.LogMessage(std::string(spec.caller) + " is not available yet");
        return false;
    }
    // Checked before the question too, so that nobody confirms a command that would be refused
    // anyway.
    if (suspendRefused(spec)) return false;
    if (!core_.prompter().askYesNo(spec.confirmation)) return false;
    // A call may have begun while the question was open.
    if (suspendRefused(spec)) return false;

    // Nothing above this line has changed the server, so the earlier returns have nothing to undo.
    runtime_.btnPauseResumeClick(true);
    std::exception_ptr failure;
    try {
        runtime_.PerformShutdownSequence();
        dialog();
    } catch (...) {
        // Held back so that the restart below still takes place, both after a failed shutdown and
        // after a failed dialog.
        failure = std::current_exception();
    }
    // Back to a running server whatever happened, and never left paused.
    try {
        // The modems are set up before the pause ends and the timer is set, since SendersExist is
        // asked about the new senders.
        modems_.DoInitialization();
        runtime_.btnPauseResumeClick(false);
        runtime_.SetFaxTimer(spec.caller, modems_.SendersExist());
        modems_.RefreshModemStatus();
        runtime_.ApplyServiceThreadSettings();
    } catch (...) {
        // An error from the dialog takes precedence over one from the restart.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    return true;
}

}  // namespace kv::server
