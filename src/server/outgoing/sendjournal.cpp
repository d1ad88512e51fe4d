// What the last run left of its sends, at start: calls that ended before it recorded them
// are read back from the send journal, their jobs kept out of the scans, and handed to the
// updaters once the modems are up; the in-progress marks of the rest are cleared, each cut
// attempt counted.
#include "server/outgoing/outgoingroad.h"

#include "platform/folders.h"
#include "delivery/sendjournal.h"
#include "platform/crashpoint.h"
#include "platform/ignored.h"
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

int OutgoingRoad::ResetInProgressFlags() {
    // Nothing is sending yet, so every mark is left from the last run. One statement each,
    // however many rows the table holds. Jobs whose outcome the journal holds stay marked
    // until their updater records them.
    auto& data = core_.dm().database();
    auto notReplayed = [this](db::Params& params) {
        std::string clause;
        for (const auto& rec : ReplayedOutcomes) {
            clause += clause.empty() ? " AND JOB_INDEX NOT IN (?" : ", ?";
            params.emplace_back(rec.jobNumber);
        }
        return clause.empty() ? clause : clause + ")";
    };
    const int counted = CountCutAttempts();
    db::Params params;
    const std::string clause = notReplayed(params);
    const int changed = static_cast<int>(
        data.execute({"jobs"}, "UPDATE jobs SET JOB_ISINPROGRESS = 0 WHERE JOB_ISINPROGRESS <> 0" + clause, params));
    // A job marked processed without its sent row was never recorded: it is due again.
    const int64_t lost = data.execute({"jobs", "kvssent"},
                                    "UPDATE jobs SET JOB_PROCESSED = 0 WHERE JOB_PROCESSED <> 0 AND JOB_INDEX NOT IN "
                                    "(SELECT FS_JOB FROM kvssent WHERE FS_JOB IS NOT NULL)" +
                                        clause,
                                    params);
    if (lost > 0)
        core_.LogMessage("[ResetInProgressFlags] " + std::to_string(lost) +
                   " job(s) marked processed without a sent fax row are due again");
    try {
        if (core_.dm().JobTable->active()) core_.dm().JobTable->refresh();
    } catch (...) {
        kv::ignoreError("the jobs grid refresh is cosmetic");
    }
    return counted + changed;
}

int OutgoingRoad::CountCutAttempts() {
    // A job still marked in progress had an attempt under way when the last run ended (its
    // outcome, had it been known, would be in the journal): the attempt counts as a try, so
    // the retry limit holds however often the server is stopped during the call. A job past
    // its limit ends, recorded by its updater with that as its result.
    auto& data = core_.dm().database();
    std::set<int64_t> replayed;
    for (const auto& rec : ReplayedOutcomes) replayed.insert(rec.jobNumber);
    std::map<int, int> limits;
    for (const auto& r : data.select({"kvmodems"}, "SELECT MODEM_NUMBER, FAX_RETRYATTEMPTS FROM kvmodems"))
        limits[static_cast<int>(r[0].asInt())] = static_cast<int>(r[1].asInt());
    const auto cut = data.select({"jobs"},
                               "SELECT JOB_INDEX, JOB_TRIESCOMPLETED, JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME FROM jobs "
                               "WHERE JOB_ISINPROGRESS <> 0 ORDER BY JOB_INDEX");
    int counted = 0;
    std::vector<TSUpdaterRecord> ended;
    {
        db::Transaction t(data, {"jobs"});
        for (const auto& r : cut) {
            const int64_t job = r[0].asInt();
            if (replayed.count(job)) continue;
            const auto made = CutAttemptModems.find(job);
            const int modem = made == CutAttemptModems.end() ? 0 : made->second;
            const auto limit = limits.find(modem);
            const int before = ClampTries(r[1].asInt());
            if (before + 1 <= (limit == limits.end() ? kDefaultSendRetries : limit->second)) {
                t.execute("UPDATE jobs SET JOB_TRIESCOMPLETED = ?, JOB_ISINPROGRESS = 0, JOB_PROCESSED = 0 "
                          "WHERE JOB_INDEX = ?",
                          {before + 1, job});
                ++counted;
                continue;
            }
            TSUpdaterRecord rec;
            rec.jobNumber = job;
            rec.modemNumber = modem;
            rec.triesBefore = before;
            rec.resultCode = fax::ec::FaxSessionError;
            rec.finalReason = kCutAttemptsReason;
            rec.submitter = r[2].asString();
            rec.submitterComputer = r[3].asString();
            rec.replayed = true;  // its updater may have recorded it before the stop
            // Out of every scan until its updater has settled it.
            t.execute("UPDATE jobs SET JOB_PROCESSED = 1, JOB_ISINPROGRESS = 1 WHERE JOB_INDEX = ?", {job});
            ended.push_back(std::move(rec));
        }
        t.commit();
    }
    CutAttemptModems.clear();
    if (counted > 0)
        core_.LogMessage("[ResetInProgressFlags] " + std::to_string(counted) +
                         " attempt(s) cut off by the last stop counted; their jobs are due again");
    for (auto& rec : ended) {
        core_.LogMessage("[ResetInProgressFlags] Fax Job: " + std::to_string(rec.jobNumber) +
                         " attempt cut off by the last stop was its last try; it ends unsent");
        ReadSentJobFields(rec);
        ReplayedOutcomes.push_back(std::move(rec));
    }
    return counted;
}

}  // namespace kv::server
