// The main window's "Settings" and "Exit" commands. After the settings dialog closes, the
// running server is brought in line with what changed, in a fixed order: timers, client
// list, privacy rows, then either a full re-initialisation (modem rows touched) or new
// settings records for the updater threads, call screening, mailer, service threads,
// purge and backup. The server operations sit behind `SetCmdCore`, so the order can be
// checked without a server; `CoreSetCmd` is the real server's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QWidget;

namespace kv {
class Prompter;
}
namespace kv::server {
class TFmKVServer2Main;
}

namespace kv::ui {

class CoreControl;
class MainWindow;

// How the settings dialog ended.
struct SetCmdDialogResult {
    bool accepted = false;
    bool modemsChanged = false;
};

// The server operations the settings, exit and suspend-and-run commands use, named as the
// server names them.
class SetCmdCore {
public:
    virtual ~SetCmdCore() = default;
    virtual Prompter& prompter() = 0;
    virtual void LogMessage(const std::string& text) = 0;

    virtual bool OptUseFilter() = 0;  // OPTS_USEFILTER as stored now
    virtual bool PurgeTimerEnabled(bool incoming) = 0;
    virtual void SetPurgeTimer(bool incoming, bool on) = 0;
    virtual bool BackupTimerExists() = 0;
    virtual void EnableBackupTimer(bool on) = 0;
    // Held: mail requests wait for the next mailer instead of being dropped.
    virtual void HoldMailer(bool hold) = 0;
    virtual bool MailerRunning() = 0;
    virtual void StopMailerThread() = 0;
    virtual void StartMailerThread() = 0;
    virtual int ModemRowCount() = 0;
    virtual void FillPrivacyTable() = 0;
    virtual void SetFaxTimer(const std::string& caller, bool on) = 0;
    virtual bool FaxTimerOn() = 0;
    virtual bool Paused() = 0;
    virtual void SetPaused(bool down) = 0;  // btnPauseResumeClick with the button so
    virtual bool SendersExist() = 0;
    // Reopens and refreshes the tables the dialog wrote (options, privacy, clients, modems,
    // filters) and reloads the client names and the fax timer's period.
    virtual void RefreshSettingsTables() = 0;
    virtual void LoadClientNameList() = 0;
    virtual void SetFaxTimerInterval() = 0;  // OPTS_CHECKOUTGOINGEVERY seconds
    virtual void LoadOptionCopies() = 0;     // OPTS_ALWAYSPRINTRECEIPT and the threads' copies
    virtual bool FaxReceptionInProgress() = 0;
    virtual bool FaxTransmissionInProgress() = 0;
    // Runs the loop until no call is in progress or the bound passed; true when none is.
    virtual bool WaitForCallsToEnd() = 0;
    virtual void PerformShutdownSequence() = 0;
    virtual void DoInitialization() = 0;
    virtual int PostUpdaterProperties() = 0;  // the records posted
    virtual void SetFaxAcceptHandlers(bool on) = 0;
    virtual void RefreshModemStatus() = 0;
    virtual void LoadFilterList() = 0;
    virtual void RefreshClientStatus() = 0;
    virtual void ApplyServiceThreadSettings() = 0;  // archive, mail gateway, HTML report
    virtual void EnableHtmlButtons(bool on) = 0;
    virtual bool PurgeThreadRunning(bool incoming) = 0;
    virtual void StopPurgeThread(bool incoming) = 0;
    virtual void SetAutoBackupTimer(bool on) = 0;
    virtual bool BackupThreadRunning() = 0;
    virtual void QuitBackupThread() = 0;  // WM_QUIT and forget, no wait
    // Exit's questions: a run of the worker is in progress.
    virtual bool MailGatewayBusy() = 0;
    virtual bool ArchiveBusy() = 0;
    virtual bool HtmlReportBusy() = 0;
    virtual bool AutoBackupBusy() = 0;
    virtual void RequestClose() = 0;
};

// The real server's operations.
std::unique_ptr<SetCmdCore> MakeCoreSetCmd(server::TFmKVServer2Main& core);

// A command object over the real server's operations, which live as long as it does.
template <class Cmd, class... Args>
std::shared_ptr<Cmd> MakeCommandOnCore(server::TFmKVServer2Main& core, Args&&... args) {
    std::shared_ptr<SetCmdCore> ops = MakeCoreSetCmd(core);
    SetCmdCore& o = *ops;
    return std::shared_ptr<Cmd>(new Cmd(o, std::forward<Args>(args)...), [ops](Cmd* p) { delete p; });
}

// Runs `work` with the fax timer off (the queue stays quiet while a dialog or a print job
// works on the tables); afterwards, also after an error, the timer goes to `restore`, or on
// when senders exist.
void RunWithFaxTimerOff(SetCmdCore& core, const std::string& caller, const std::function<void()>& work,
                        std::optional<bool> restore = std::nullopt);

class SettingsCommand {
public:
    explicit SettingsCommand(SetCmdCore& core) : core_(core) {}

    // Shows the settings dialog. Unset: the dialog is not available (logged, nothing changed).
    std::function<SetCmdDialogResult()> showDialog;
    // Gives the main window's tool bar and status bar the look "Bar Style" asks for now.
    std::function<void()> applyBarStyles;

    // btnOptionsClick: the dialog and its follow-up. An error of the dialog still runs the
    // follow-up, then goes on to the caller.
    void run();
    // Exit1Click: one question per busy worker, then the close request.
    void exit();

    static constexpr const char* kModemsChanged = "Modem options were changed.  Modems must be re-initialized.";

private:
    void followUp(bool filterBefore, bool purgeIn, bool purgeOut, int modemRows, bool modemsChanged);
    void reinitialize();
    SetCmdCore& core_;
};

// Handlers of "btnOptions" and "Exit1" in the core control's command map; the dialog seam
// of the command is given by `showDialog` (unset: not available yet).
void installSettingsCommands(CoreControl& control, server::TFmKVServer2Main& core,
                             std::function<SetCmdDialogResult()> showDialog = {},
                             std::function<void()> applyBarStyles = {});

}  // namespace kv::ui
