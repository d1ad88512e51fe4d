// The send journal's outcomes at start: calls that ended before the last run recorded
// them are read back, their jobs kept out of the scans, and handed to the updaters once
// the modems are up.
#include "server/outgoing/outgoingroad.h"

#include "platform/folders.h"
#include "delivery/sendjournal.h"
#include "platform/crashpoint.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <filesystem>
#include <cstdlib>
#include <set>

namespace fs = std::filesystem;

namespace kv::server {

void OutgoingRoad::LoadSendOutcomes() {
    ReplayedOutcomes.clear();
    CutAttemptModems.clear();
    // No call runs yet: space set aside for one is left over. It tells which modem was
    // making the call of its job when the last run ended.
    for (const std::string& spare : delivery::ListSendOutcomes(DataPath, true)) {
        const fs::path p(spare);
        const std::string folder = p.parent_path().filename().string(), name = p.filename().string();
        const std::string prefix = "SendingOnModem";
        const int modem = folder.rfind(prefix, 0) == 0 ? std::atoi(folder.c_str() + prefix.size()) : 0;
        const int64_t job = std::strtoll(name.c_str() + std::string("Outcome").size(), nullptr, 10);
        if (job > 0 && modem > 0) CutAttemptModems[job] = modem;
        ForceDeleteFile(spare);
    }
    std::set<int64_t> jobs;
    for (const std::string& path : delivery::ListSendOutcomes(DataPath)) {
        auto rec = delivery::ReadSendOutcome(path);
        if (!rec) {
            core_.LogMessage("[FormCreate] Unreadable send journal entry " + path + " removed");
            ForceDeleteFile(path);
            continue;
        }
        if (!jobs.insert(rec->jobNumber).second) {
            // One outcome per job: an older entry of the same job on another modem has
            // nothing the newer one lacks.
            ForceDeleteFile(path);
            continue;
        }
        // The attempt's files may already have been moved into the updater's folder.
        auto findFile = [&](std::string& file) {
            if (file.empty() || fileExists(file)) return;
            const std::string moved = AddTrailingBackslash(AddTrailingBackslash(DataPath) + "SUpdater" +
                                                           std::to_string(rec->modemNumber)) +
                                      fs::path(file).filename().string();
            if (fileExists(moved)) file = moved;
        };
        findFile(rec->faxFile);
        findFile(rec->coverFile);
        rec->replayed = true;
        ReadSentJobFields(*rec);
        try {
            // Out of every scan until its updater has settled it.
            core_.dm().database().execute({"jobs"},
                                   "UPDATE jobs SET JOB_PROCESSED = 1, JOB_ISINPROGRESS = 1 WHERE JOB_INDEX = ?",
                                   {rec->jobNumber});
        } catch (const std::exception& e) {
            core_.LogMessage("[FormCreate] Fax Job: " + std::to_string(rec->jobNumber) + " could not be marked: " + e.what());
        }
        core_.LogMessage("[FormCreate] Fax Job: " + std::to_string(rec->jobNumber) + " ended on Modem " +
                   std::to_string(rec->modemNumber) + " before it was recorded; its outcome is recorded now");
        ReplayedOutcomes.push_back(std::move(*rec));
    }
    CrashPoint("start-up");
}

void OutgoingRoad::ReplaySendOutcomes() {
    auto outcomes = std::move(ReplayedOutcomes);
    ReplayedOutcomes.clear();
    for (auto& rec : outcomes) {
        TFaxSenderRecord* s = modems_.FindSenderByModem(rec.modemNumber);
        if (!s && modems_.FaxSenders && !modems_.FaxSenders->empty()) s = modems_.FaxSenders->front().get();
        if (!s || !PostToSentUpdater(s, rec))
            core_.LogMessage("[FormCreate] Fax Job: " + std::to_string(rec.jobNumber) +
                       " has no updater to record it; kept for the next start");
    }
}

}  // namespace kv::server
