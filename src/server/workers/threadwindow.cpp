// The thread window's procedure: every report of a worker thread arrives here on the main
// thread. Each message has its case; every message is answered with 0, also one whose
// number is unknown. Records that ride along are owned here and freed when the case ends.
#include "server/workers/workers.h"

namespace kv::server {

namespace {
// The comparison is exact, including case, so a thread has to report under the very constant
// tested here.
bool is(const std::string& source, std::string_view name) {
    return source == name;
}
}  // namespace

// Runs from the event loop, also while waitFlag is waiting in a start or stop. The flags set here
// are what end those waits, so the cases only note or post something and do not wait themselves.
intptr_t Workers::ThreadMessageWndProc(evl::Message& m) {
    switch (m.id) {
        case WM_THREADMESSAGE: {
            auto rec = m.takePayload<TThreadMessage>();
            // A message without a record is ignored, but still answered with 0.
            if (!rec) break;
            core_.AddThreadMessage(rec->source, rec->text);
            // An acknowledgement is an ordinary text message known by its wording. It is assigned
            // by source name, because the slot has usually been emptied before it arrives.
            if (rec->text == kQuitAcknowledged) {
                if (is(rec->source, kRemoteAssistantSource)) RemoteAssistant.quitAcknowledged = true;
                else if (is(rec->source, kAutoArchiveSource)) Archive.quitAcknowledged = true;
                else if (is(rec->source, kHtmlReportSource)) Html.quitAcknowledged = true;
                else if (is(rec->source, kMailerThreadSource)) Mailer.quitAcknowledged = true;
            }
            break;
        }
        case WM_THREADBUSY:
        case WM_THREADIDLE: {
            const bool busy = m.id == WM_THREADBUSY;
            const auto id = static_cast<uint64_t>(m.wparam);
            // An empty slot never matches, so a late report from a thread already forgotten
            // changes no flag.
            auto matches = [id](const auto& t) { return t && t->threadId() == id; };
            if (matches(Mailer.thread)) Mailer.busy = busy;
            else if (matches(Printer.thread)) Printer.busy = busy;
            else if (auto* r = hooks_.FindReceiverByUpdaterThread(static_cast<int64_t>(id))) r->UpdaterBusy = busy;
            else if (auto* s = hooks_.FindSenderByUpdaterThread(static_cast<int64_t>(id))) s->UpdaterBusy = busy;
            // Archive, remote assistant and report are not handled in this case; requestRun sets
            // their busy flags when it asks for a run.
            if (matches(PurgeIn.thread)) PurgeIn.busy = busy;
            if (matches(PurgeOut.thread)) PurgeOut.busy = busy;
            if (matches(Backup.thread)) Backup.busy = busy;
            RefreshThreadStatus();
            break;
        }
        case WM_BACKUPREADY:
            // Ends the wait in AutoBackupTimerTimer, which first hands over the file list and then
            // posts the start itself.
            Backup.ready = true;
            core_.AddThreadMessage(std::string(kAutoBackupSource), "Thread Ready");
            break;
        case WM_PURGEINREADY:
            // Nobody waits for a purge thread, so its start message is sent from here. With the
            // slot emptied in the meantime no purge begins, though the ready line still appears.
            if (PurgeIn.thread && !PurgeIn.thread->post(evl::Message(WM_STARTPURGEIN)))
                core_.LogMessage("[ThreadMessageWndProc] WM_STARTPURGEIN not delivered: the purge thread has ended");
            core_.AddThreadMessage(std::string(kPurgeInSource), "Thread Ready");
            if (PurgeIn.timer) PurgeIn.timer->setEnabled(false);
            break;
        case WM_PURGEOUTREADY:
            if (PurgeOut.thread && !PurgeOut.thread->post(evl::Message(WM_STARTPURGEOUT)))
                core_.LogMessage("[ThreadMessageWndProc] WM_STARTPURGEOUT not delivered: the purge thread has ended");
            core_.AddThreadMessage(std::string(kPurgeOutSource), "Thread Ready");
            break;
        case WM_ARCHIVEREADY:
            // Ends the wait in launchAndAwaitReady and lets ticks send work. If the report comes
            // after the timeout, the flag is set with an empty slot; requestRun still refuses, as
            // it tests the thread too.
            Archive.ready = true;
            core_.AddThreadMessage(std::string(kAutoArchiveSource), "Archive Thread Ready");
            break;
        case WM_RAREADY:
            RemoteAssistant.ready = true;
            core_.AddThreadMessage(std::string(kRemoteAssistantSource), "Remote Assistant Ready");
            break;
        case WM_HTMLREADY:
            Html.ready = true;
            core_.AddThreadMessage(std::string(kHtmlReportSource), "HTML Updater Thread Ready");
            break;

        // Printing, the mail hand-off, grid refreshes, WM_OUTSERIALCHANGED and the completion
        // reports of the backup, purge, archive, mail-gateway and report threads.
        default:
            DispatchThreadReport(m);  // threaddispatch.cpp
            break;
    }
    return 0;
}

// Returns a snapshot: the flags are copies and the shared pointer keeps the worker object alive,
// but the timer still belongs to the slot and can be gone after the next call that switches it
// off.
Workers::ThreadState Workers::State(Thread which) const {
    auto of = [](const auto& slot) {
        return ThreadState{slot.thread, slot.ready, slot.busy, slot.quitAcknowledged, slot.timer.get()};
    };
    switch (which) {
        case Thread::Mailer: return of(Mailer);
        case Thread::Printer: return of(Printer);
        case Thread::PurgeIn: return of(PurgeIn);
        case Thread::PurgeOut: return of(PurgeOut);
        case Thread::Backup: return of(Backup);
        case Thread::Archive: return of(Archive);
        case Thread::RemoteAssistant: return of(RemoteAssistant);
        // Leaves the switch for the return below, so every path gives a value without a default
        // case.
        case Thread::Html: break;
    }
    return of(Html);
}

void Workers::RefreshThreadStatus() {
    std::vector<ThreadStatus::Row> rows;
    // A slot without a thread still gets its row, with thread number 0.
    auto add = [&rows](const char* name, const auto& thread, bool busy) {
        rows.push_back(ThreadStatus::row(name, thread != nullptr, thread ? thread->threadId() : 0, busy));
    };
    add("Mailer Thread", Mailer.thread, Mailer.busy);
    add("Printer Thread", Printer.thread, Printer.busy);
    add("Purge in Thread", PurgeIn.thread, PurgeIn.busy);
    add("Purge out Thread", PurgeOut.thread, PurgeOut.busy);
    add("Backup Thread", Backup.thread, Backup.busy);
    add("Auto Archive Thread", Archive.thread, Archive.busy);
    add("Remote Assistant", RemoteAssistant.thread, RemoteAssistant.busy);
    add("HTML Report Updater", Html.thread, Html.busy);
    // n counts the records from 1 in list order; it is not the modem number.
    auto addUpdaters = [&rows](const char* name, const std::vector<WorkerHooks::UpdaterState>& updaters) {
        // Counting starts again for each list and includes records without a running updater, so
        // the second sender stays "Send Updater 2" when the first has none.
        int n = 0;
        for (const auto& u : updaters)
            rows.push_back(ThreadStatus::row(name + std::to_string(++n), u.running, u.threadId, u.busy));
    };
    addUpdaters("Send Updater ", hooks_.SenderUpdaters());
    addUpdaters("Recv Updater ", hooks_.ReceiverUpdaters());
    // The rows are built anew each time and replace the old list as a whole.
    core_.threadStatus.set(std::move(rows));
}

}  // namespace kv::server
