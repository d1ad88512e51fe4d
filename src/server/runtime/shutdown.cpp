// Closing the server: the close query with its questions, the close event that empties the
// per-modem work folders, and the shutdown sequence that marks the server inactive, stops
// the receivers, frees devices, records and threads and saves the settings. A close runs
// only at the loop's top level, so no waiting handler loses its records under it.
#include "server/main.h"

#include "storage/funcs.h"
#include "storage/settings.h"

namespace kv::server {

using namespace std::chrono_literals;

namespace {
constexpr auto kUpdaterDrain = 10s;  // how long the close waits for the updaters' last work
}  // namespace

void TFmKVServer2Main::WMQueryEndSession() {
    SessionEnding = true;
    SetFaxTimer("WmQueryEndSession", false);
    RequestClose();
}

void TFmKVServer2Main::RequestClose() {
    if (ClosePending || CloseDone) return;
    ClosePending = true;
    std::weak_ptr<int> alive = LifeToken;
    loop_.atTopLevel([this, alive] {
        if (alive.expired()) return;
        ClosePending = false;
        if (CloseDone) return;
        // Once the close is agreed the program ends, whatever the shutdown could not do: it
        // has said so in the log, and a server left half shut down sends nothing.
        try {
            if (!FormCloseQuery()) {
                if (!SessionEnding) return;
                // The system ends the session whatever the answer (a backup in progress is
                // lost either way): the devices and threads still go down in order.
                LogMessage("[FormCloseQuery] The session ends although the close was declined");
                PerformShutdownSequence();
            }
        } catch (const std::exception& e) {
            LogMessage(std::string("[FormCloseQuery] ") + e.what());
            if (!SessionEnding) return;
        }
        if (!SessionEnding) {
            try {
                FormClose();
            } catch (const std::exception& e) {
                LogMessage(std::string("[FormClose] ") + e.what());
            }
        }
        CloseDone = true;
        if (closed) closed();
    });
}

void TFmKVServer2Main::WaitForReceiveHandOff() {
    for (int i = 0; i < 10 && HandOffInProgress > 0; ++i) WaitTicks(18);
    if (HandOffInProgress > 0) LogMessage("[FormCloseQuery] A received fax is still being handed to its updater");
}

bool TFmKVServer2Main::FormCloseQuery() {
    if (BackupRunning) {
        if (!prompter_.askYesNo("Shutdown is not advised at this time, the automatic backup procedure is in "
                                "progress.  Would you like to shutdown anyway ?"))
            return false;
    } else if (AutoBackupTimer) {
        AutoBackupTimer->setEnabled(false);
    }
    if (SessionEnding) {
        SetFaxTimer("FormCloseQuery", false);
        PurgeInTimer->setEnabled(false);
        PurgeOutTimer->setEnabled(false);
        PerformShutdownSequence();
        return true;
    }
    if (HandOffInProgress > 0) WaitForReceiveHandOff();
    SetFaxTimer("FormCloseQuery", false);
    const bool purgeIn = PurgeInTimer->enabled(), purgeOut = PurgeOutTimer->enabled();
    PurgeInTimer->setEnabled(false);
    PurgeOutTimer->setEnabled(false);
    const bool yes = prompter_.askYesNo("Terminate Korvel Fax Network Server, Are You Sure ?");
    if (!yes) {
        SetFaxTimer("FormCloseQuery", SendersExist());
        PurgeInTimer->setEnabled(purgeIn);
        PurgeOutTimer->setEnabled(purgeOut);
    }
    return yes;
}

void TFmKVServer2Main::FormClose() {
    // The folders are emptied after the shutdown, once the updaters have taken what was
    // handed to them: a received fax waits there until its updater has stored it.
    std::vector<std::pair<std::string, std::shared_ptr<evl::Worker>>> folders;
    const std::string sending = AddTrailingBackslash(AddTrailingBackslash(DataPath) + "Sending");
    const std::string receiving = AddTrailingBackslash(AddTrailingBackslash(DataPath) + "Receiving");
    if (FaxSenders)
        for (auto& s : *FaxSenders)
            folders.emplace_back(sending + "SendingOnModem" + std::to_string(s->ModemNumber), s->UpdaterThread);
    if (FaxReceivers)
        for (auto& r : *FaxReceivers)
            folders.emplace_back(receiving + "ReceivingOnModem" + std::to_string(r->ModemNumber), r->UpdaterThread);
    Closing = true;
    PerformShutdownSequence();
    auto drained = [&folders] {
        for (auto& [folder, updater] : folders)
            if (updater && !updater->quitTaken() && !updater->finished()) return false;
        return true;
    };
    if (!loop_.waitUntil(drained, kUpdaterDrain)) LogMessage("[FormClose] Updaters still busy, their work folders are kept");
    for (auto& [folder, updater] : folders)
        if (!updater || updater->quitTaken() || updater->finished()) DeleteFolderContents(folder);
}

void TFmKVServer2Main::ShutdownReceivers() {
    if (!FaxReceivers) return;
    WaitTicks(2);
    if (!FaxReceivers) return;
    // Every receiver is told to stop first and all are waited for together, so stopping
    // takes the longest single wait rather than the sum over the modems.
    std::vector<int> stopping;
    for (auto& r : *FaxReceivers)
        if (r->MonitoringCalls) stopping.push_back(r->ModemNumber);
    for (int n : stopping) {
        auto* r = FindReceiverByModem(n);
        if (!r) continue;
        AddShutdownLine("Shutting Down Fax Receiver on Modem " + std::to_string(n) + ", Please Wait...");
        r->FaxFinished = false;
        r->CancellingMonitor = true;
        if (r->UseTapi) {
            r->TapiFailed = false;
            r->TapiPortClosed = false;
            // The session answering on the line stops before the line goes.
            if (r->ReceiveFax) r->ReceiveFax->CancelSession();
            if (r->TapiDevice) r->TapiDevice->closeTapiPort();
        } else {
            // A session that no longer runs sends no finish: there is nothing to wait for.
            if (!r->ReceiveFax || !r->ReceiveFax->SessionActive()) r->FaxFinished = true;
            try {
                if (r->ReceiveFax) r->ReceiveFax->CancelSession();
            } catch (...) {
            }
            r->MonitoringCalls = false;
            r->InUse = false;
        }
    }
    auto stopped = [this](int n) {
        auto* x = FindReceiverByModem(n);
        if (!x) return true;
        if (x->UseTapi) return !x->TapiDevice || x->TapiFailed || x->TapiPortClosed;
        return x->FaxFinished;
    };
    const auto start = clock().now();
    WaitTicksUntil(
        [&] {
            // A line device is given a little longer than a serial session, as each alone was.
            const auto waited = clock().now() - start;
            for (int n : stopping) {
                if (stopped(n)) continue;
                auto* x = FindReceiverByModem(n);
                if (x && x->UseTapi ? std::chrono::duration_cast<std::chrono::seconds>(waited).count() <= 10
                                    : waited <= 10000ms)
                    return false;
            }
            return true;
        },
        12s, 2);
    for (int n : stopping) {
        auto* r = FindReceiverByModem(n);
        if (!r) continue;
        if (r->UseTapi) r->TapiFailed = r->TapiPortClosed = false;
        ResetModem(r, false);
        if ((r = FindReceiverByModem(n))) r->CancellingMonitor = false;
    }
}

void TFmKVServer2Main::PerformShutdownSequence() {
    // Every step is tried, whatever failed before it (a read-only or vanished data folder
    // must not leave devices and threads running); each failure is logged, and the first
    // goes on to the caller once the sequence is through.
    std::exception_ptr first;
    auto step = [&](const char* what, const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            LogMessage(std::string("[PerformShutdownSequence] ") + what + " failed: " + e.what());
            if (!first) first = std::current_exception();
        } catch (...) {
            LogMessage(std::string("[PerformShutdownSequence] ") + what + " failed");
            if (!first) first = std::current_exception();
        }
    };
    step("Saving the folder tree", [&] { view_.SaveFolderTree(); });
    if (!SessionEnding) FmShutdown.open();
    step("Marking the server inactive", [&] {
        auto& opt = IncomingOptions(*dm_.OptTable);
        if (opt.edit()) {
            opt.set("OPTS_SERVERACTIVE", false);
            opt.post();
        }
    });
    ShutdownInProgress = true;
    ImageAdmin.reset();
    step("Stopping the receivers", [&] { ShutdownReceivers(); });
    if (!SessionEnding && FaxSenders) {
        std::vector<int> modems;
        for (auto& s : *FaxSenders) modems.push_back(s->ModemNumber);
        for (int n : modems) {
            const std::string num = std::to_string(n);
            step("Resetting a modem", [&] {
                AddShutdownLine("Resetting Modem " + num + "...");
                const bool ok = ResetModem(FindSenderByModem(n), true);
                AddShutdownLine("Modem " + num + (ok ? " Reset" : " NOT Reset"));
            });
        }
    }
    step("Freeing the devices", [&] {
        FreeTapiDevices();
        FreeReceivers();
        FreeSenders();
        FreeComPorts();
    });
    step("Emptying the work folders", [&] { ClearWorkFolders(false); });
    step("Saving the settings", [&] {
        AddShutdownLine("Saving Preferences...");
        SaveSettings();
    });
    step("Stopping the archive thread", [&] { EnableArchiveThread(false); });
    step("Stopping the mail gateway", [&] { EnableRemoteAssistant(false); });
    step("Stopping the HTML report", [&] { EnableHtmlReportUpdater(false); });
    step("Stopping the mailer thread", [&] { StopMailerThread(); });
    step("Stopping the printer thread", [&] { StopPrinterThread(); });
    step("Stopping the backup timer", [&] { SetAutoBackupTimer(false); });
    step("Stopping the purge threads", [&] {
        StopPurgeIncomingThread();
        StopPurgeOutgoingThread();
    });
    PurgeInTimer->setEnabled(false);
    PurgeOutTimer->setEnabled(false);
    step("Saving the grid settings", [&] {
        if (FmShutdown.isOpen()) AddShutdownLine("Saving Grid Settings...");
        view_.SaveGridLayouts();
    });
    ShutdownInProgress = false;
    FmShutdown.close();
    if (first) std::rethrow_exception(first);
}

}  // namespace kv::server
