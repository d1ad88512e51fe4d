// Closing the server: the close query with its questions, the close event that empties the
// per-modem work folders, and the shutdown sequence that marks the server inactive, stops
// the receivers, frees devices, records and threads and saves the settings. A close runs
// only at the loop's top level, so no waiting handler loses its records under it.
#include "server/runtime/runtime.h"

#include "fax/format/apf.h"
#include "platform/ignored.h"
#include "server/core/stopbounds.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <filesystem>
#include <set>

namespace kv::server {

using namespace std::chrono_literals;

namespace {
constexpr auto kUpdaterDrain = 10s;  // how long the close waits for the updaters' last work
}  // namespace

bool Runtime::StopHasRoomForReset() const {
    return core_.StopTimeLeft(stopbounds::kAfterCalls + stopbounds::kModemReset) > Duration::zero();
}

void Runtime::WMQueryEndSession() {
    core_.SessionEnding = true;
    core_.SetFaxTimer("WmQueryEndSession", false);
    RequestClose();
}

void Runtime::RequestClose() {
    if (ClosePending || CloseDone) return;
    ClosePending = true;
    std::weak_ptr<int> alive = core_.LifeToken;
    core_.loop().atTopLevel([this, alive] {
        if (alive.expired()) return;
        ClosePending = false;
        if (CloseDone) return;
        // Once the close is agreed the program ends, whatever the shutdown could not do: it
        // has said so in the log, and a server left half shut down sends nothing.
        try {
            if (!FormCloseQuery()) {
                if (!core_.SessionEnding) return;
                // The system ends the session whatever the answer (a backup in progress is
                // lost either way): the devices and threads still go down in order.
                core_.LogMessage("[FormCloseQuery] The session ends although the close was declined");
                PerformShutdownSequence();
            }
        } catch (const std::exception& e) {
            core_.LogMessage(std::string("[FormCloseQuery] ") + e.what());
            if (!core_.SessionEnding) return;
        }
        if (!core_.SessionEnding) {
            try {
                FormClose();
            } catch (const std::exception& e) {
                core_.LogMessage(std::string("[FormClose] ") + e.what());
            }
        }
        CloseDone = true;
        if (closed) closed();
    });
}

void Runtime::WaitForReceiveHandOff() {
    for (int i = 0; i < 10 && core_.HandOffInProgress > 0; ++i) core_.WaitTicks(18);
    if (core_.HandOffInProgress > 0) core_.LogMessage("[FormCloseQuery] A received fax is still being handed to its updater");
}

bool Runtime::FormCloseQuery() {
    if (workers_.BackupRunning()) {
        if (!core_.prompter().askYesNo("Shutdown is not advised at this time, the automatic backup procedure is in "
                                "progress.  Would you like to shutdown anyway ?"))
            return false;
    } else {
        workers_.EnableBackupTimer(false);
    }
    if (core_.SessionEnding) {
        core_.SetFaxTimer("FormCloseQuery", false);
        workers_.SetPurgeTimer(true, false);
        workers_.SetPurgeTimer(false, false);
        PerformShutdownSequence();
        return true;
    }
    if (core_.HandOffInProgress > 0) WaitForReceiveHandOff();
    core_.SetFaxTimer("FormCloseQuery", false);
    const bool purgeIn = workers_.State(Workers::Thread::PurgeIn).timer->enabled();
    const bool purgeOut = workers_.State(Workers::Thread::PurgeOut).timer->enabled();
    workers_.SetPurgeTimer(true, false);
    workers_.SetPurgeTimer(false, false);
    const bool yes = core_.prompter().askYesNo("Terminate Korvel Fax Network Server, Are You Sure ?");
    if (!yes) {
        core_.SetFaxTimer("FormCloseQuery", modems_.SendersExist());
        workers_.SetPurgeTimer(true, purgeIn);
        workers_.SetPurgeTimer(false, purgeOut);
    }
    return yes;
}

void Runtime::FormClose() {
    // The folders are emptied after the shutdown, once the updaters have taken what was
    // handed to them: a received fax waits there until its updater has stored it.
    std::vector<std::pair<std::string, std::shared_ptr<evl::Worker>>> folders;
    const std::string sending = AddTrailingBackslash(AddTrailingBackslash(DataPath) + "Sending");
    const std::string receiving = AddTrailingBackslash(AddTrailingBackslash(DataPath) + "Receiving");
    if (modems_.FaxSenders)
        for (auto& s : *modems_.FaxSenders)
            folders.emplace_back(sending + "SendingOnModem" + std::to_string(s->ModemNumber), s->UpdaterThread);
    if (modems_.FaxReceivers)
        for (auto& r : *modems_.FaxReceivers)
            folders.emplace_back(receiving + "ReceivingOnModem" + std::to_string(r->ModemNumber), r->UpdaterThread);
    core_.Closing = true;
    {
        // The screen saver comes back also when the shutdown sequence fails.
        struct ScreenSaverBack {
            ~ScreenSaverBack() {
                if (Settings().ScreenSaverWasActive) EnableScreenSaver();
            }
        } back;
        PerformShutdownSequence();
    }
    auto drained = [&folders] {
        for (auto& [folder, updater] : folders)
            if (updater && !updater->quitTaken() && !updater->finished()) return false;
        return true;
    };
    if (!core_.loop().waitUntil(drained, kUpdaterDrain)) core_.LogMessage("[FormClose] Updaters still busy, their work folders are kept");
    // An updater that could not record an attempt (a full disk) leaves it to the next
    // start: its journal entry and the files it names stay.
    const std::set<std::string> journalled = JournalledFileNames();
    for (auto& [folder, updater] : folders) {
        if (updater && !updater->quitTaken() && !updater->finished()) continue;
        const bool inReceiving = folder.compare(0, receiving.size(), receiving) == 0;
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            if (e.is_directory(ec) || journalled.count(e.path().filename().string())) continue;
            // A received fax still here was not recorded, nor kept (a full disk): the next
            // start keeps it, with its mark when its recording had begun.
            if (inReceiving && (e.path().extension() == ".recording" || fax::ApfPagesOrZero(e.path().string()) > 0))
                continue;
            files.push_back(e.path().string());
        }
        for (const auto& f : files) ForceDeleteFile(f);
    }
}

void Runtime::ShutdownReceivers() {
    if (!modems_.FaxReceivers) return;
    core_.WaitTicks(2);
    if (!modems_.FaxReceivers) return;
    // Every receiver is told to stop first and all are waited for together, so stopping
    // takes the longest single wait rather than the sum over the modems.
    std::vector<int> stopping;
    for (auto& r : *modems_.FaxReceivers)
        if (r->MonitoringCalls) stopping.push_back(r->ModemNumber);
    for (int n : stopping) {
        auto* r = modems_.FindReceiverByModem(n);
        if (!r) continue;
        core_.AddShutdownLine("Shutting Down Fax Receiver on Modem " + std::to_string(n) + ", Please Wait...");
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
                kv::ignoreError("a session that cannot be cancelled has ended already");
            }
            r->MonitoringCalls = false;
            r->InUse = false;
        }
    }
    auto stopped = [this](int n) {
        auto* x = modems_.FindReceiverByModem(n);
        if (!x) return true;
        if (x->UseTapi) return !x->TapiDevice || x->TapiFailed || x->TapiPortClosed;
        return x->FaxFinished;
    };
    const auto start = core_.clock().now();
    const Duration bound = std::min<Duration>(12s, core_.StopTimeLeft(stopbounds::kAfterCalls));
    core_.WaitTicksUntil(
        [&] {
            // A line device is given a little longer than a serial session, as each alone was.
            const auto waited = core_.clock().now() - start;
            for (int n : stopping) {
                if (stopped(n)) continue;
                auto* x = modems_.FindReceiverByModem(n);
                if (x && x->UseTapi ? std::chrono::duration_cast<std::chrono::seconds>(waited).count() <= 10
                                    : waited <= 10000ms)
                    return false;
            }
            return true;
        },
        bound, 2);
    for (int n : stopping) {
        auto* r = modems_.FindReceiverByModem(n);
        if (!r) continue;
        if (r->UseTapi) r->TapiFailed = r->TapiPortClosed = false;
        // The resets run one after another: each begins only while the stop has room for it.
        if (r->ResetModem && !core_.SessionEnding && !StopHasRoomForReset())
            core_.AddShutdownLine("Modem " + std::to_string(n) + " NOT Reset");
        else
            modems_.ResetModem(r, false);
        if ((r = modems_.FindReceiverByModem(n))) r->CancellingMonitor = false;
    }
}

void Runtime::FinishLastPageExchanges() {
    if (!modems_.FaxSenders) return;
    std::vector<int> waiting;
    // A call cut between its last page's end and the far end's answer may leave the whole
    // fax at the far end while the job is due again. So each call is settled now, by the
    // session itself: one whose last page has all gone to the modem finishes its exchange
    // (waited for here); any other hangs up before it sends its last page's end.
    for (auto& s : *modems_.FaxSenders)
        if (s->SendFax && s->SendFax->HoldLastPageEnd() && s->InUse && !s->FaxFinished) {
            waiting.push_back(s->ModemNumber);
            core_.LogMessage("[PerformShutdownSequence] Modem " + std::to_string(s->ModemNumber) +
                             " has sent the last page of Fax Job: " + std::to_string(s->JobIndex) +
                             "; waiting for the end of its call");
        }
    if (waiting.empty()) return;
    auto ended = [this, &waiting] {
        for (int n : waiting) {
            auto* s = modems_.FindSenderByModem(n);
            if (s && !s->FaxFinished) return false;
        }
        return true;
    };
    // The session's own time-outs end a call whose far end stays silent; the stop's bound
    // ends the wait for one that is slower still.
    if (!core_.WaitTicksUntil(ended, core_.StopTimeLeft(stopbounds::kReceivers + stopbounds::kAfterCalls), 2))
        core_.LogMessage("[PerformShutdownSequence] A call did not end in time; it is cut");
}

void Runtime::PerformShutdownSequence() {
    // Every step is tried, whatever failed before it (a read-only or vanished data folder
    // must not leave devices and threads running); each failure is logged, and the first
    // goes on to the caller once the sequence is through.
    std::exception_ptr first;
    auto step = [&](const char* what, const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            core_.LogMessage(std::string("[PerformShutdownSequence] ") + what + " failed: " + e.what());
            if (!first) first = std::current_exception();
        } catch (...) {
            core_.LogMessage(std::string("[PerformShutdownSequence] ") + what + " failed");
            if (!first) first = std::current_exception();
        }
    };
    core_.StopDeadline = core_.clock().now() + stopbounds::kSequence;
    // From here every port that closes flushes what is still queued for its modem: a modem
    // holding CTS low must not hold the stop.
    if (modems_.ComPortList)
        for (auto& p : *modems_.ComPortList)
            if (p.Port) p.Port->setDiscardOnClose(true);
    step("Saving the folder tree", [&] { core_.view().SaveFolderTree(); });
    if (!core_.SessionEnding) core_.FmShutdown.open();
    step("Marking the server inactive", [&] {
        auto& opt = IncomingOptions(*core_.dm().OptTable);
        if (opt.edit()) {
            opt.set("OPTS_SERVERACTIVE", false);
            opt.post();
        }
    });
    core_.ShutdownInProgress = true;
    modems_.ImageAdmin.reset();
    step("Finishing the last pages' exchanges", [&] { FinishLastPageExchanges(); });
    step("Stopping the receivers", [&] { ShutdownReceivers(); });
    if (!core_.SessionEnding && modems_.FaxSenders) {
        std::vector<int> modems;
        for (auto& s : *modems_.FaxSenders) modems.push_back(s->ModemNumber);
        for (int n : modems) {
            const std::string num = std::to_string(n);
            step("Resetting a modem", [&] {
                if (!StopHasRoomForReset()) {
                    core_.AddShutdownLine("Modem " + num + " NOT Reset");
                    return;
                }
                core_.AddShutdownLine("Resetting Modem " + num + "...");
                const bool ok = outgoing_.ResetModem(modems_.FindSenderByModem(n), true);
                core_.AddShutdownLine("Modem " + num + (ok ? " Reset" : " NOT Reset"));
            });
        }
    }
    step("Freeing the devices", [&] {
        modems_.FreeTapiDevices();
        modems_.FreeReceivers();
        modems_.FreeSenders();
        modems_.FreeComPorts();
    });
    step("Emptying the work folders", [&] { ClearWorkFolders(false); });
    step("Saving the settings", [&] {
        core_.AddShutdownLine("Saving Preferences...");
        SaveSettings();
    });
    step("Stopping the archive thread", [&] { workers_.EnableArchiveThread(false); });
    step("Stopping the mail gateway", [&] { workers_.EnableRemoteAssistant(false); });
    step("Stopping the HTML report", [&] { workers_.EnableHtmlReportUpdater(false); });
    step("Stopping the mailer thread", [&] { workers_.StopMailerThread(); });
    step("Stopping the printer thread", [&] { workers_.StopPrinterThread(); });
    step("Stopping the backup timer", [&] { workers_.SetAutoBackupTimer(false); });
    step("Stopping the purge threads", [&] {
        workers_.StopPurgeIncomingThread();
        workers_.StopPurgeOutgoingThread();
    });
    workers_.SetPurgeTimer(true, false);
    workers_.SetPurgeTimer(false, false);
    step("Saving the grid settings", [&] {
        if (core_.FmShutdown.isOpen()) core_.AddShutdownLine("Saving Grid Settings...");
        core_.view().SaveGridLayouts();
    });
    core_.ShutdownInProgress = false;
    core_.FmShutdown.close();
    if (first) std::rethrow_exception(first);
}

}  // namespace kv::server
