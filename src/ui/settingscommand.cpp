#include "ui/settingscommand.h"

#include "platform/prompter.h"
#include "server/main.h"
#include "storage/settings.h"
#include "ui/corecontrol.h"

namespace kv::ui {

namespace {

constexpr const char* kCaller = "btnOptionsClick";
// How long a re-initialisation waits for a call to end before it asks again.
constexpr auto kCallWait = std::chrono::seconds(60);

class CoreSetCmd : public SetCmdCore {
public:
    explicit CoreSetCmd(server::TFmKVServer2Main& w) : w_(w) {}

    Prompter& prompter() override { return w_.prompter(); }
    void LogMessage(const std::string& text) override { w_.LogMessage(text); }

    bool OptUseFilter() override { return options().asBool("OPTS_USEFILTER"); }
    bool PurgeTimerEnabled(bool in) override {
        auto& t = (in ? w_.workers().PurgeIn : w_.workers().PurgeOut).timer;
        return t && t->enabled();
    }
    void SetPurgeTimer(bool in, bool on) override {
        if (auto& t = (in ? w_.workers().PurgeIn : w_.workers().PurgeOut).timer) t->setEnabled(on);
    }
    bool BackupTimerExists() override { return bool(w_.workers().Backup.timer); }
    void EnableBackupTimer(bool on) override {
        if (auto& t = w_.workers().Backup.timer) t->setEnabled(on);
    }
    void HoldMailer(bool hold) override { w_.workers().HoldMailer(hold); }
    bool MailerRunning() override { return bool(w_.workers().Mailer.thread); }
    void StopMailerThread() override { w_.workers().StopMailerThread(); }
    void StartMailerThread() override { w_.workers().StartMailerThread(); }
    int ModemRowCount() override {
        return int(w_.dm().database().select({"kvmodems"}, "SELECT COUNT(*) FROM kvmodems").at(0)[0].asInt());
    }
    void FillPrivacyTable() override { w_.outgoing().FillPrivacyTable(); }
    void SetFaxTimer(const std::string& caller, bool on) override { w_.runtime().SetFaxTimer(caller, on); }
    bool FaxTimerOn() override { return w_.runtime().FaxTimer && w_.runtime().FaxTimer->enabled(); }
    bool Paused() override { return w_.runtime().Paused; }
    void SetPaused(bool down) override { w_.runtime().btnPauseResumeClick(down); }
    bool SendersExist() override { return w_.modems().SendersExist(); }
    void RefreshSettingsTables() override {
        auto& dm = w_.dm();
        for (auto* t : {dm.OptTable.get(), dm.PrivacyTable.get(), dm.Clienttable.get(), dm.ModemTable.get(),
                        dm.FilterTable.get()}) {
            if (!t) continue;
            if (!t->active()) t->open();
            t->refresh();
        }
    }
    void LoadClientNameList() override { w_.outgoing().LoadClientNameList(); }
    void SetFaxTimerInterval() override {
        w_.runtime().SetFaxTimerInterval(int(options().asInt("OPTS_CHECKOUTGOINGEVERY")));
    }
    void LoadOptionCopies() override { w_.runtime().LoadOptionCopies(); }
    bool FaxReceptionInProgress() override { return w_.modems().FaxReceptionInProgress(); }
    bool FaxTransmissionInProgress() override { return w_.modems().FaxTransmissionInProgress(); }
    bool WaitForCallsToEnd() override {
        auto idle = [this] {
            return !w_.modems().FaxReceptionInProgress() && !w_.modems().FaxTransmissionInProgress();
        };
        return idle() || w_.loop().waitUntil(idle, kCallWait);
    }
    void PerformShutdownSequence() override { w_.runtime().PerformShutdownSequence(); }
    void DoInitialization() override { w_.modems().DoInitialization(); }
    int PostUpdaterProperties() override { return w_.runtime().PostUpdaterProperties(); }
    void SetFaxAcceptHandlers(bool on) override { w_.runtime().SetFaxAcceptHandlers(on); }
    void RefreshModemStatus() override { w_.modems().RefreshModemStatus(); }
    void LoadFilterList() override { w_.incoming().LoadFilterList(); }
    void RefreshClientStatus() override { w_.view().RefreshClientStatus(); }
    void ApplyServiceThreadSettings() override { w_.runtime().ApplyServiceThreadSettings(); }
    void EnableHtmlButtons(bool on) override {
        w_.view().EnableCommand("btnDoHTMLReport", on);
        w_.view().EnableCommand("btnHTMLReport", on);
    }
    bool PurgeThreadRunning(bool in) override { return bool((in ? w_.workers().PurgeIn : w_.workers().PurgeOut).thread); }
    void StopPurgeThread(bool in) override {
        if (in) w_.workers().StopPurgeIncomingThread();
        else w_.workers().StopPurgeOutgoingThread();
    }
    void SetAutoBackupTimer(bool on) override { w_.workers().SetAutoBackupTimer(on); }
    bool BackupThreadRunning() override { return bool(w_.workers().Backup.thread); }
    void QuitBackupThread() override {
        auto& b = w_.workers().Backup;
        if (b.thread) b.thread->quit();
        b.thread.reset();
    }
    bool MailGatewayBusy() override { return w_.workers().RemoteAssistant.busy; }
    bool ArchiveBusy() override { return w_.workers().Archive.busy; }
    bool HtmlReportBusy() override { return w_.workers().Html.busy; }
    bool AutoBackupBusy() override { return w_.workers().BackupRunning; }
    void RequestClose() override { w_.runtime().RequestClose(); }

private:
    db::Table& options() { return server::IncomingOptions(*w_.dm().OptTable); }
    server::TFmKVServer2Main& w_;
};

}  // namespace

std::unique_ptr<SetCmdCore> MakeCoreSetCmd(server::TFmKVServer2Main& core) { return std::make_unique<CoreSetCmd>(core); }

void RunWithFaxTimerOff(SetCmdCore& core, const std::string& caller, const std::function<void()>& work,
                        std::optional<bool> restore) {
    core.SetFaxTimer(caller, false);
    try {
        work();
    } catch (...) {
        core.SetFaxTimer(caller, restore ? *restore : core.SendersExist());
        throw;
    }
    core.SetFaxTimer(caller, restore ? *restore : core.SendersExist());
}

void SettingsCommand::run() {
    auto& c = core_;
    if (!showDialog) {
        c.LogMessage("btnOptions is not available yet");
        return;
    }
    const bool filterBefore = c.OptUseFilter();
    const bool purgeIn = c.PurgeTimerEnabled(true), purgeOut = c.PurgeTimerEnabled(false);
    c.SetPurgeTimer(true, false);
    c.SetPurgeTimer(false, false);
    if (c.BackupTimerExists()) c.EnableBackupTimer(false);
    // Mail asked for while no mailer runs waits for the one started after the dialog.
    c.HoldMailer(true);
    if (c.MailerRunning()) c.StopMailerThread();
    const int modemRows = c.ModemRowCount();
    c.FillPrivacyTable();
    c.SetFaxTimer(kCaller, false);

    SetCmdDialogResult result;
    std::exception_ptr failure;
    try {
        result = showDialog();
    } catch (...) {
        failure = std::current_exception();
    }
    // A Cancel never re-initialises, whatever the dialog's flag says.
    const bool modemsChanged = result.accepted && result.modemsChanged;
    try {
        followUp(filterBefore, purgeIn, purgeOut, modemRows, modemsChanged);
    } catch (...) {
        c.HoldMailer(false);
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void SettingsCommand::followUp(bool filterBefore, bool purgeIn, bool purgeOut, int modemRows, bool modemsChanged) {
    auto& c = core_;
    c.RefreshSettingsTables();
    c.LoadClientNameList();
    c.SetFaxTimerInterval();
    if (!c.Paused()) c.SetFaxTimer(kCaller, c.SendersExist());
    c.LoadOptionCopies();

    const bool filterNow = c.OptUseFilter();
    if (c.ModemRowCount() != modemRows) c.FillPrivacyTable();

    if (modemsChanged) {
        c.prompter().warning(kModemsChanged);
        reinitialize();
    } else {
        c.PostUpdaterProperties();
    }
    if (filterNow != filterBefore) c.SetFaxAcceptHandlers(filterNow);
    c.RefreshModemStatus();
    c.LoadFilterList();
    if (applyBarStyles) applyBarStyles();
    if (modemsChanged && !c.FaxTimerOn() && !c.Paused()) c.SetFaxTimer(kCaller, c.SendersExist());

    c.StartMailerThread();
    c.HoldMailer(false);
    c.RefreshClientStatus();
    c.ApplyServiceThreadSettings();
    const auto& s = Settings();
    c.EnableHtmlButtons(s.UseHTML);

    c.SetPurgeTimer(true, purgeIn);
    c.SetPurgeTimer(false, purgeOut);
    if (!s.DoIncoming && c.PurgeThreadRunning(true)) {
        c.SetPurgeTimer(true, false);
        c.StopPurgeThread(true);
    }
    if (!s.DoOutgoing && c.PurgeThreadRunning(false)) {
        c.SetPurgeTimer(false, false);
        c.StopPurgeThread(false);
    }
    if (s.AutoBackupEnabled) {
        c.SetAutoBackupTimer(true);
        c.EnableBackupTimer(true);
    } else {
        if (c.BackupTimerExists()) c.SetAutoBackupTimer(false);
        if (c.BackupThreadRunning()) c.QuitBackupThread();
    }
}

// The devices go down only between calls: a call in progress is never cut. While one
// goes on the administrator may keep waiting or leave the modems as they are for now.
void SettingsCommand::reinitialize() {
    auto& c = core_;
    while (!c.WaitForCallsToEnd()) {
        if (!c.prompter().askYesNo("A fax is being sent or received.  Wait for it to end before the modems are "
                                   "re-initialized ?")) {
            c.LogMessage("[btnOptionsClick] Modems not re-initialized: a fax call is in progress; use Re-initialize "
                         "All Modems once it has ended");
            c.PostUpdaterProperties();
            return;
        }
    }
    c.PerformShutdownSequence();
    c.DoInitialization();
    c.SetFaxTimer(kCaller, c.SendersExist());
}

void SettingsCommand::exit() {
    auto& c = core_;
    const std::string tail = "\r\rDo you want to shutdown anyway ?";
    struct Busy {
        bool (SetCmdCore::*busy)();
        const char* text;
    } const questions[] = {
        {&SetCmdCore::MailGatewayBusy, "Remote Assistant is currently processing fax jobs..."},
        {&SetCmdCore::ArchiveBusy, "Auto Archive is currently processing fax jobs..."},
        {&SetCmdCore::HtmlReportBusy, "HTML Report Updater is currently updating..."},
        {&SetCmdCore::AutoBackupBusy, "Automatic Backup is currently in progress..."},
    };
    for (const auto& q : questions)
        if ((c.*q.busy)() && !c.prompter().askYesNo(q.text + tail)) return;
    c.RequestClose();
}

void installSettingsCommands(CoreControl& control, server::TFmKVServer2Main& core,
                             std::function<SetCmdDialogResult()> showDialog, std::function<void()> applyBarStyles) {
    auto command = MakeCommandOnCore<SettingsCommand>(core);
    command->showDialog = std::move(showDialog);
    command->applyBarStyles = std::move(applyBarStyles);
    control.commands["btnOptions"] = [command] { command->run(); };
    control.commands["Exit1"] = [command] { command->exit(); };
}

}  // namespace kv::ui
