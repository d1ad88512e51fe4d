// The thread window's procedure: every report of a worker thread arrives here on the main
// thread. Each message has its case; every message is answered with 0, also one whose
// number is unknown. Records that ride along are owned here and freed when the case ends.
#include "server/main.h"

namespace kv::server {

namespace {
bool is(const std::string& source, std::string_view name) {
    return source == name;
}
}  // namespace

intptr_t TFmKVServer2Main::ThreadMessageWndProc(evl::Message& m) {
    switch (m.id) {
        case WM_THREADMESSAGE: {
            auto rec = m.takePayload<TThreadMessage>();
            if (!rec) break;
            AddThreadMessage(rec->source, rec->text);
            if (rec->text == kQuitAcknowledged) {
                if (is(rec->source, kRemoteAssistantSource)) RemoteAssistantQuitAcknowledged = true;
                else if (is(rec->source, kAutoArchiveSource)) ArchiveQuitAcknowledged = true;
                else if (is(rec->source, kHtmlReportSource)) HtmlQuitAcknowledged = true;
                else if (is(rec->source, kMailerThreadSource)) MailerQuitAcknowledged = true;
            }
            break;
        }
        case WM_THREADBUSY:
        case WM_THREADIDLE: {
            const bool busy = m.id == WM_THREADBUSY;
            const auto id = static_cast<uint64_t>(m.wparam);
            auto matches = [id](const auto& t) { return t && t->threadId() == id; };
            if (matches(MailerThread)) MailerBusy = busy;
            else if (matches(PrinterThread)) PrinterBusy = busy;
            else if (auto* r = FindReceiverByUpdaterThread(static_cast<int64_t>(id))) r->UpdaterBusy = busy;
            else if (auto* s = FindSenderByUpdaterThread(static_cast<int64_t>(id))) s->UpdaterBusy = busy;
            if (matches(PurgeInThread)) PurgeInBusy = busy;
            if (matches(PurgeOutThread)) PurgeOutBusy = busy;
            if (matches(BackupThread)) AutoBackupBusy = busy;
            RefreshThreadStatus();
            break;
        }
        case WM_BACKUPREADY:
            BackupReady = true;
            AddThreadMessage(std::string(kAutoBackupSource), "Thread Ready");
            break;
        case WM_PURGEINREADY:
            if (PurgeInThread && !PurgeInThread->post(evl::Message(WM_STARTPURGEIN)))
                LogMessage("[ThreadMessageWndProc] WM_STARTPURGEIN not delivered: the purge thread has ended");
            AddThreadMessage(std::string(kPurgeInSource), "Thread Ready");
            if (PurgeInTimer) PurgeInTimer->setEnabled(false);
            break;
        case WM_PURGEOUTREADY:
            if (PurgeOutThread && !PurgeOutThread->post(evl::Message(WM_STARTPURGEOUT)))
                LogMessage("[ThreadMessageWndProc] WM_STARTPURGEOUT not delivered: the purge thread has ended");
            AddThreadMessage(std::string(kPurgeOutSource), "Thread Ready");
            break;
        case WM_ARCHIVEREADY:
            ArchiveReady = true;
            AddThreadMessage(std::string(kAutoArchiveSource), "Archive Thread Ready");
            break;
        case WM_RAREADY:
            RemoteAssistantReady = true;
            AddThreadMessage(std::string(kRemoteAssistantSource), "Remote Assistant Ready");
            break;
        case WM_HTMLREADY:
            HtmlReady = true;
            AddThreadMessage(std::string(kHtmlReportSource), "HTML Updater Thread Ready");
            break;

        // Printing, the mail hand-off, grid refreshes, WM_OUTSERIALCHANGED and the completion
        // reports of the backup, purge, archive, mail-gateway and report threads.
        default:
            DispatchThreadReport(m);  // threaddispatch.cpp
            break;
    }
    return 0;
}

void TFmKVServer2Main::RefreshThreadStatus() {
    std::vector<ThreadStatus::Row> rows;
    auto add = [&rows](const char* name, const auto& thread, bool busy) {
        rows.push_back(ThreadStatus::row(name, thread != nullptr, thread ? thread->threadId() : 0, busy));
    };
    add("Mailer Thread", MailerThread, MailerBusy);
    add("Printer Thread", PrinterThread, PrinterBusy);
    add("Purge in Thread", PurgeInThread, PurgeInBusy);
    add("Purge out Thread", PurgeOutThread, PurgeOutBusy);
    add("Backup Thread", BackupThread, AutoBackupBusy);
    add("Auto Archive Thread", ArchiveThread, ArchiveBusy);
    add("Remote Assistant", RemoteAssistantThread, RemoteAssistantBusy);
    add("HTML Report Updater", HtmlThread, HtmlBusy);
    // Sender and receiver records add "Send Updater " + n and "Recv Updater " + n here,
    // n counting the records from 1 in list order.
    threadStatus.set(std::move(rows));
}

}  // namespace kv::server
