// A server for the command tests that records what the commands do: every action in
// order (queries are not recorded), its state set by the test, and a prompter that
// answers questions from a script and keeps every prompt.
#pragma once

#include "platform/prompter.h"
#include "ui/settingscommand.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// A question is recorded first, then `onAsk` runs, and only then is the answer taken. Both kinds
// of question draw on one queue, so a test must list its answers in the order the questions come.
class QueuedPrompter : public kv::Prompter {
public:
    std::deque<bool> answers;  // for askYesNo and askOkCancel; empty: No
    std::vector<std::string> shown;  // "kind: text"
    // May change the state or even add the answer, since the queue is not looked at until it
    // returns.
    std::function<void()> onAsk;     // runs while a question is open
    void info(const std::string& t) override { shown.push_back("info: " + t); }
    void warning(const std::string& t) override { shown.push_back("warning: " + t); }
    void error(const std::string& t) override { shown.push_back("error: " + t); }
    bool askYesNo(const std::string& t) override {
        shown.push_back("ask: " + t);
        return next();
    }
    // Recorded with the same "ask: " prefix as askYesNo(), so a test can't tell from `shown` which
    // of the two was used.
    bool askOkCancel(const std::string& t) override {
        shown.push_back("ask: " + t);
        return next();
    }
    std::optional<std::string> chooseFolder(const std::string&) override { return std::nullopt; }
    // Accepts the folder offered, whereas chooseFolder() behaves as if the user had cancelled.
    std::optional<std::string> chooseDataFolder(const std::string& d) override { return d; }

private:
    // Takes the next answer off the queue. With {true} the first question gets yes and each later
    // one No.
    bool next() {
        if (onAsk) onAsk();
        if (answers.empty()) return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Queries answer from the public fields, which a test sets beforehand; actions are added to
// `calls` in order. Some actions also change a field so that later queries agree with them, but
// many only record, and then the test has to change the state itself.
class RecordingSetCmdCore : public kv::ui::SetCmdCore {
public:
    std::vector<std::string> calls;
    QueuedPrompter prompts;
    // State the queries answer.
    bool useFilter = false, useFilterAfterDialog = false, dialogShown = false;
    bool purgeIn = true, purgeOut = false, backupTimer = true, mailer = true;
    int modemRows = 2, modemRowsAfterDialog = 2;
    bool paused = false, senders = true, faxTimer = true;
    bool receiving = false, sending = false;
    int callWaitsFailing = 0;  // WaitForCallsToEnd answers false this many times
    bool purgeThreads = false, backupThread = false;
    bool gatewayBusy = false, archiveBusy = false, htmlBusy = false, backupBusy = false;
    int updaters = 2;

    void rec(std::string s) { calls.push_back(std::move(s)); }
    static std::string onOff(bool on) { return on ? "on" : "off"; }

    kv::Prompter& prompter() override { return prompts; }
    void LogMessage(const std::string& t) override { rec("LogMessage " + t); }
    // Switches to the "AfterDialog" value once `dialogShown` is set, which imitates a user
    // changing the option in the dialog. Nothing in this class sets that flag; ModemRowCount()
    // follows it in the same way.
    bool OptUseFilter() override { return dialogShown ? useFilterAfterDialog : useFilter; }
    bool PurgeTimerEnabled(bool in) override { return in ? purgeIn : purgeOut; }
    // The condition selects the field that is assigned: SetPurgeTimer(false, true) sets `purgeOut`
    // and records "PurgeOutTimer on".
    void SetPurgeTimer(bool in, bool on) override {
        (in ? purgeIn : purgeOut) = on;
        rec(std::string(in ? "PurgeInTimer " : "PurgeOutTimer ") + onOff(on));
    }
    bool BackupTimerExists() override { return backupTimer; }
    // `backupTimer` tells whether the timer exists, not whether it runs, so it stays unchanged
    // here.
    void EnableBackupTimer(bool on) override { rec("BackupTimer " + onOff(on)); }
    // Holding does not stop the mailer: MailerRunning() goes on answering as before.
    void HoldMailer(bool hold) override { rec(hold ? "HoldMailer" : "ReleaseMailer"); }
    bool MailerRunning() override { return mailer; }
    void StopMailerThread() override {
        mailer = false;
        rec("StopMailerThread");
    }
    void StartMailerThread() override {
        mailer = true;
        rec("StartMailerThread");
    }
    int ModemRowCount() override { return dialogShown ? modemRowsAfterDialog : modemRows; }
    void FillPrivacyTable() override { rec("FillPrivacyTable"); }
    // The record shows what was asked for, not what came of it. Without senders, "on" is recorded
    // but the timer stays off, and while paused a request to turn it on leaves it as it was.
    // Turning it off works in either state.
    void SetFaxTimer(const std::string& caller, bool on) override {
        if (!(paused && on)) faxTimer = on && senders;
        rec("SetFaxTimer " + caller + " " + onOff(on));
    }
    bool FaxTimerOn() override { return faxTimer; }
    bool Paused() override { return paused; }
    // Pausing also turns the fax timer off, but resuming does not bring it back; that takes a
    // SetFaxTimer() call after the pause has ended.
    void SetPaused(bool down) override {
        paused = down;
        if (down) faxTimer = false;
        rec(down ? "Pause" : "Resume");
    }
    bool SendersExist() override { return senders; }
    void RefreshSettingsTables() override { rec("RefreshSettingsTables"); }
    void LoadClientNameList() override { rec("LoadClientNameList"); }
    void SetFaxTimerInterval() override { rec("SetFaxTimerInterval"); }
    void LoadOptionCopies() override { rec("LoadOptionCopies"); }
    bool FaxReceptionInProgress() override { return receiving; }
    bool FaxTransmissionInProgress() override { return sending; }
    // With `callWaitsFailing` at 2, the first two calls answer false and the third true. Only the
    // successful one ends the calls in progress, and all three are recorded.
    bool WaitForCallsToEnd() override {
        rec("WaitForCallsToEnd");
        if (callWaitsFailing > 0) {
            --callWaitsFailing;
            return false;
        }
        receiving = sending = false;
        return true;
    }
    // Stops the fax timer as well, and DoInitialization() does not restart it.
    void PerformShutdownSequence() override {
        faxTimer = false;
        rec("PerformShutdownSequence");
    }
    void DoInitialization() override { rec("DoInitialization"); }
    // Recorded although it returns a value, because it acts as well as answers.
    int PostUpdaterProperties() override {
        rec("PostUpdaterProperties");
        return updaters;
    }
    void SetFaxAcceptHandlers(bool on) override { rec("SetFaxAcceptHandlers " + onOff(on)); }
    void RefreshModemStatus() override { rec("RefreshModemStatus"); }
    void LoadFilterList() override { rec("LoadFilterList"); }
    void RefreshClientStatus() override { rec("RefreshClientStatus"); }
    void ApplyServiceThreadSettings() override { rec("ApplyServiceThreadSettings"); }
    void EnableHtmlButtons(bool on) override { rec("EnableHtmlButtons " + onOff(on)); }
    // One flag answers for both directions. StopPurgeThread() does not clear it, so the thread
    // counts as running until the test says otherwise.
    bool PurgeThreadRunning(bool) override { return purgeThreads; }
    void StopPurgeThread(bool in) override { rec(in ? "StopPurgeIncomingThread" : "StopPurgeOutgoingThread"); }
    void SetAutoBackupTimer(bool on) override { rec("SetAutoBackupTimer " + onOff(on)); }
    bool BackupThreadRunning() override { return backupThread; }
    // Leaves `backupThread` as it is, so BackupThreadRunning() does not change by this call.
    void QuitBackupThread() override { rec("QuitBackupThread"); }
    bool MailGatewayBusy() override { return gatewayBusy; }
    bool ArchiveBusy() override { return archiveBusy; }
    bool HtmlReportBusy() override { return htmlBusy; }
    bool AutoBackupBusy() override { return backupBusy; }
    void RequestClose() override { rec("RequestClose"); }
};

}  // namespace kvtest
