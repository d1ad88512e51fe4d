// What the settings command asks of the running server once the dialog has closed: new
// settings records for the updater threads, call screening on or off on every receiver,
// and the optional service threads started or stopped by their settings.
#include "server/runtime/runtime.h"

#include "storage/settings.h"

namespace kv::server {

// Brings running threads in line with the stored options without restarting the senders or
// receivers. PostUpdaterProperties builds one record per updater thread and moves it into a
// message, so no two threads share a record; senders or receivers without an updater are skipped.
// SetFaxAcceptHandlers passes one on/off choice to every receiver through the incoming road.
// ApplyServiceThreadSettings compares what the settings want with which threads exist and asks the
// workers only for the differences.
int Runtime::PostUpdaterProperties() {
    auto& o = IncomingOptions(*core_.dm().OptTable);
    const auto& s = Settings();
    int posted = 0;
    if (modems_.FaxSenders)
        for (auto& sender : *modems_.FaxSenders) {
            if (!sender->UpdaterThread) continue;
            auto p = std::make_unique<TSUpdaterProperties>();
            p->printer = o.asString("OPTS_PRINTERNAME");
            p->printAcknowledgement = o.asBool("OPTS_PRINTACKNOWLEDGEMENT");
            p->acknowledgeOkOnly = o.asBool("OPTS_PRINTACKOKONLY");
            p->saveAsPdf = o.asBool("OPTS_USEOUTGOINGPDFFORMAT");
            p->dataFolder = DataPath;
            p->threadWindow = core_.ThreadWindow;
            p->saveToFolder = o.asBool("OPTS_SAVEOUTGOINGTOFOLDER");
            p->folderName = o.asString("OPTS_SAVEOUTGOINGFOLDERNAME");
            p->nameFolders = o.asBool("OPTS_USEOUTGOINGNAMEFOLDERS");
            p->useSerial = s.OutUseSerial;
            p->serial = s.OutSerial;
            p->datedSubfolders = o.asBool("OPTS_USEOUTGOINGSUBFOLDERS");
            p->keepProcessedJobs = o.asBool("OPTS_KEEPPROCESSEDJOBS");
            // Only a post the thread's queue accepted is counted, so the result can be lower than
            // the number of updaters.
            if (sender->UpdaterThread->post(evl::Message(WM_UPDATEPROPERTIES, 0, 0, std::move(p)))) ++posted;
        }
    if (modems_.FaxReceivers)
        for (auto& receiver : *modems_.FaxReceivers) {
            if (!receiver->UpdaterThread) continue;
            auto p = std::make_unique<TRUpdaterProperties>();
            p->dataFolder = DataPath;
            p->secondDataFolder = DataPath;
            p->threadWindow = core_.ThreadWindow;
            p->splitPages = s.SplitPages;
            // The setting is stored the other way round: NoSaveAllPages on means saveAllPages
            // false.
            p->saveAllPages = !s.NoSaveAllPages;
            if (receiver->UpdaterThread->post(evl::Message(WM_UPDATEPROPERTIES, 0, 0, std::move(p)))) ++posted;
        }
    return posted;
}

void Runtime::SetFaxAcceptHandlers(bool on) {
    // The receiver list may not exist, for instance when the modems were not set up; there is then
    // nothing to hook.
    if (!modems_.FaxReceivers) return;
    for (auto& r : *modems_.FaxReceivers) incoming_.SetFaxAcceptHandler(on, *r);
}

void Runtime::ApplyServiceThreadSettings() {
    const auto& s = Settings();
    // Auto-archiving switched on with neither sent nor received faxes chosen counts as off, so no
    // thread is kept for it.
    const bool archive = s.EnableAutoArchive && (s.AutoArchiveSent || s.AutoArchiveRecv);
    // A thread pointer that is set counts as running. Calling this again with unchanged settings
    // therefore starts and stops nothing.
    if (archive != bool(workers_.State(Workers::Thread::Archive).thread)) workers_.EnableArchiveThread(archive);
    if (s.UseRA != bool(workers_.State(Workers::Thread::RemoteAssistant).thread)) workers_.EnableRemoteAssistant(s.UseRA);
    const bool html = s.UseHTML && s.AutomateHTML;
    if (html != bool(workers_.State(Workers::Thread::Html).thread)) workers_.EnableHtmlReportUpdater(html);
}

}  // namespace kv::server
