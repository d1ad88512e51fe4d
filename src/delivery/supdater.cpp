// The sent-fax updater thread. A finished job's sent row and the job row's final state
// are written in one transaction over both tables, so a failed write never leaves a job
// that looks sent without its record (or a record of a job that is still due). An attempt
// whose tables are out of reach is kept and tried again until it is settled.
#include "delivery/supdater.h"

#include "delivery/sendjournal.h"
#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "platform/accessrights.h"
#include "platform/crashpoint.h"
#include "platform/folders.h"
#include "platform/sharedfiles.h"
#include "storage/dbdates.h"
#include "storage/funcs.h"
#include "storage/zipblob.h"
#include "platform/ignored.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace kv::delivery {

using server::TSUpdaterRecord;

namespace {

constexpr int kDefaultRetryLimit = 3;
constexpr int kCancelled = -6005;
constexpr int kNoBytesSent = 9003;
constexpr const char* kForwardingSubmitter = "[Server For Forwarding]";
constexpr auto kFirstRetryPause = std::chrono::seconds(1);
constexpr auto kLongestRetryPause = std::chrono::seconds(30);

// Moves a file of the attempt into the work folder; the new path, or the old one when the
// copy could not be made.
std::string moveIntoFolder(const std::string& file, const std::string& folder) {
    if (!fileExists(file)) return file;
    const std::string target = AddTrailingBackslash(folder) + fs::path(file).filename().string();
    std::error_code ec;
    if (fs::equivalent(file, target, ec)) return file;
    if (!copyFileInto(file, target) || !fileExists(target)) return file;
    ForceDeleteFile(file);
    return target;
}

}  // namespace

TSUpdaterThread::TSUpdaterThread(evl::EventLoop& mainLoop, SUpdaterSettings settings)
    : UpdaterThread(server::sentUpdaterSource(settings.modemNumber), mainLoop), settings_(std::move(settings)) {
    serial_ = CopySerial::forFolder(settings_.dataFolder, settings_.serial);
}

std::string TSUpdaterThread::SentResultText(int code) {
    if (code <= 0) return fax::LookupErrorText(code);
    switch (code) {
        case 9001: return "Fax Job Image is Corrupt";
        case 9002: return "Convert to Fax Format Failed";
        case 9003: return "Transmission Failed No Bytes Sent";
        case 9004: return "Fax Files Processing Failed";
        default: return {};
    }
}

int TSUpdaterThread::PagesInApfFile(const std::string& path) {
    return fax::ApfPagesOrZero(path);
}

bool TSUpdaterThread::TriedAgain(int resultCode, int tries, int retryLimit) {
    return resultCode != 0 && resultCode != kCancelled && tries <= retryLimit;
}

void TSUpdaterThread::execute() {
    log("Started");
    reportReady();
    for (;;) {
        if (pending_.empty()) {
            evl::Message m;
            if (!getMessage(m)) return;
            handleMessage(m);
            continue;
        }
        auto m = waitMessage(retryPause_);
        if (!m) {
            RetryPending();
            continue;
        }
        if (m->id == evl::kQuitMessage) {
            // The journal keeps these for the next start.
            log(std::to_string(pending_.size()) + " attempt(s) not yet recorded are left to the next start");
            return;
        }
        handleMessage(*m);
    }
}

void TSUpdaterThread::Settle(TSUpdaterRecord& record) {
    Settled settled = Settled::Later;
    try {
        settled = UpdateSentFax(record);
    } catch (const db::DbError& e) {
        log("UpdateSentFax Error: job " + std::to_string(record.jobNumber) + " not settled yet (" + e.what() +
            "); tried again shortly");
    } catch (const std::exception& e) {
        // Not a table out of reach: trying again would fail the same way. The job goes
        // back to the queue so that it is not stranded.
        log(std::string("UpdateSentFax Error: ") + e.what());
        try {
            db::Database db(settings_.dataFolder, locks_);
            db.execute({"jobs"}, "UPDATE jobs SET JOB_PROCESSED = 0, JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?",
                       {record.jobNumber});
            if (!record.journalFile.empty()) ForceDeleteFile(record.journalFile);
            settled = Settled::NothingToRecord;
        } catch (const db::DbError&) {
            kv::ignoreError("the record stays unsettled and is tried again shortly");
        }
    }
    if (settled == Settled::Later) {
        pending_.push_back(record);
        return;
    }
    // Both parameters say "sent grid", whichever of them the handler reads.
    if (settled == Settled::Recorded) postToWindow(server::WM_REFRESHFAXGRID, 1, 1);
}

void TSUpdaterThread::RetryPending() {
    auto waiting = std::move(pending_);
    pending_.clear();
    for (auto& r : waiting) Settle(r);
    if (pending_.empty())
        retryPause_ = kFirstRetryPause;
    else
        retryPause_ = std::min<Duration>(retryPause_ * 2, kLongestRetryPause);
}

void TSUpdaterThread::handleMessage(evl::Message& message) {
    if (message.id == server::WM_UPDATESENTINTHREAD) {
        auto record = message.takePayload<TSUpdaterRecord>();
        if (!record) return;
        Settle(*record);
    } else if (message.id == server::WM_UPDATEPROPERTIES) {
        if (auto p = message.takePayload<server::TSUpdaterProperties>()) ApplyProperties(*p);
    }
}

void TSUpdaterThread::ApplyProperties(const server::TSUpdaterProperties& p) {
    auto text = [](std::string& held, const std::string& value) {
        if (!value.empty() && value != held) held = value;
    };
    text(settings_.printer, p.printer);
    text(settings_.dataFolder, p.dataFolder);
    text(settings_.folderName, p.folderName);
    settings_.printAcknowledgement = p.printAcknowledgement;
    settings_.acknowledgeOkOnly = p.acknowledgeOkOnly;
    settings_.saveAsPdf = p.saveAsPdf;
    settings_.saveToFolder = p.saveToFolder;
    settings_.nameFolders = p.nameFolders;
    settings_.useSerial = p.useSerial;
    settings_.datedSubfolders = p.datedSubfolders;
    settings_.keepProcessedJobs = p.keepProcessedJobs;
    // The serial number is not taken over: the shared counter stays in force.
}

bool TSUpdaterThread::PrependCoverPage(const std::string& coverFile, const std::string& faxFile) {
    try {
        // Joined aside and put in the fax file's place whole: until then both files stay
        // as they are, so a join that fails is simply tried again.
        fax::MergeFaxFiles(faxFile, {coverFile, faxFile});
    } catch (const std::exception&) {
        return false;
    }
    ForceDeleteFile(coverFile);
    return true;
}

TSUpdaterThread::Settled TSUpdaterThread::UpdateSentFax(TSUpdaterRecord& r) {
    db::Database db(settings_.dataFolder, locks_);
    BusyScope busy(*this);
    auto dropJournal = [&r] {
        if (!r.journalFile.empty()) ForceDeleteFile(r.journalFile);
    };

    if (r.replayed && !db.select({"kvssent"}, "SELECT 1 FROM kvssent WHERE FS_JOB = ? LIMIT 1", {r.jobNumber}).empty()) {
        // The server stopped after the row was written and before its journal entry went:
        // the job only needs the state the finished attempt gave it (its row may be gone
        // with that commit), and the attempt's files go as a recorded attempt's do.
        log("UpdateSentFax: job " + std::to_string(r.jobNumber) + " was recorded before the restart");
        if (settings_.keepProcessedJobs)
            db.execute({"jobs"}, "UPDATE jobs SET JOB_PROCESSED = 1, JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?",
                       {r.jobNumber});
        else
            db.execute({"jobs"}, "DELETE FROM jobs WHERE JOB_INDEX = ?", {r.jobNumber});
        dropJournal();
        ForceDeleteFile(r.faxFile);
        if (!r.coverFile.empty()) ForceDeleteFile(r.coverFile);
        return Settled::Recorded;
    }

    const auto jobs = db.select({"jobs"},
                                "SELECT JOB_SUBMITTER, JOB_MEMO, JOB_COMPANY, JOB_BILLCODE FROM jobs WHERE JOB_INDEX = ?",
                                {r.jobNumber});
    if (jobs.empty()) {
        log("UpdateSentFax, Key not found in Jobs table: " + std::to_string(r.jobNumber));
        dropJournal();
        return Settled::Recorded;
    }
    const db::Row& job = jobs.front();

    // The files and times of the attempt are taken once; an attempt kept for a later try
    // (dateSent set) keeps them.
    if (r.dateSent == 0) {
        if (!r.coverFile.empty()) r.coverFile = moveIntoFolder(r.coverFile, settings_.workFolder);
        r.faxFile = moveIntoFolder(r.faxFile, settings_.workFolder);
        // The start may carry its date or only its time of day; with a date the difference
        // holds across midnight, with a time alone a negative difference means it crossed it.
        const TDateTime now = nowDateTime();
        r.endTime = now;
        TDateTime duration = r.startTime >= 1.0 ? now - r.startTime : timeOf(now) - r.startTime;
        if (r.startTime < 1.0 && duration < 0) duration += 1.0;
        if (duration < 0) duration = 0;
        r.attemptDuration = duration;
        r.totalDuration += duration;
        if (r.resultCode == 0 && r.bytesSent == 0) r.resultCode = kNoBytesSent;
        r.dateSent = dateOf(now);
        r.timeSent = timeOf(now);
    }
    const TDateTime duration = r.attemptDuration;
    // The cover went out ahead of the fax: joined to it as the image of the row, at every
    // try until that succeeds.
    if (!r.coverMerged && !r.coverFile.empty() && fileExists(r.coverFile) && fileExists(r.faxFile))
        r.coverMerged = PrependCoverPage(r.coverFile, r.faxFile);

    int retryLimit = kDefaultRetryLimit;
    const auto modems = db.select({"kvmodems"}, "SELECT FAX_RETRYATTEMPTS FROM kvmodems WHERE MODEM_NUMBER = ?",
                                  {settings_.modemNumber});
    if (!modems.empty()) retryLimit = int(modems.front()[0].asInt());

    const int tries = server::ClampTries(r.triesBefore) + 1;
    const bool success = r.resultCode == 0;
    // A fax that cannot be made is not tried again: the job ends with the reason why.
    const bool again = r.finalReason.empty() && TriedAgain(r.resultCode, tries, retryLimit);
    const std::string resultText = !r.finalReason.empty() ? r.finalReason
                                   : !r.reason.empty()    ? r.reason
                                                          : SentResultText(r.resultCode);
    // Every attempt says how it ended and how long it took, also one tried again.
    log("SUpdater Thread: Fax Job " + std::to_string(r.jobNumber) + " attempt " + std::to_string(tries) + " ended [ " +
        (resultText.empty() ? std::to_string(r.resultCode) : resultText) + " ] after " + durationText(duration) +
        (again ? "; to be tried again" : ""));

    int64_t sentIndex = 0;
    if (again) {
        // A table out of reach throws: the attempt is kept and tried again, so the job
        // never stays marked once the table can be written.
        CrashPoint("updater-commit");
        db.execute({"jobs"},
                   "UPDATE jobs SET JOB_DURATION = ?, JOB_PROCESSED = 0, JOB_SUCCESS = ?, JOB_TRIESCOMPLETED = ?, "
                   "JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?",
                   {db::DbTime(duration), success, tries, r.jobNumber});
        dropJournal();
        r.inFlight.reset();  // written: the job may be taken again at once
    } else {
        // The pages that went out: a cover that could not be joined counts as well.
        if (fileExists(r.faxFile))
            r.pages = PagesInApfFile(r.faxFile) +
                      (!r.coverMerged && !r.coverFile.empty() && fileExists(r.coverFile) ? PagesInApfFile(r.coverFile) : 0);
        std::optional<db::Blob> image = fileExists(r.faxFile) ? db::zippedBlob(r.faxFile) : std::nullopt;
        std::optional<db::Blob> logBlob;
        if (r.keepLog) {
            if (!fileExists(r.logFile))
                log("Log File: " + r.logFile + " does not exist");
            else if (!(logBlob = db::zippedBlob(r.logFile)))
                log("Log File: " + r.logFile + " could not be zipped");
        }
        const std::string submitter = job["JOB_SUBMITTER"].asString();
        // Both rows or neither: a failure leaves the job marked (no scan takes it again)
        // and the attempt is kept until the row can be written; never due with its fax
        // already at the far end.
        db::Transaction t(db, {"kvssent", "jobs"});
        t.execute("UPDATE jobs SET JOB_DURATION = ?, JOB_PROCESSED = 1, JOB_SUCCESS = ?, JOB_TRIESCOMPLETED = ?, "
                  "JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?",
                  {db::DbTime(duration), success, tries, r.jobNumber});
        t.execute(
            "INSERT INTO kvssent (FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_FAXNUMBER, FS_SENTFROM, FS_RESULT, "
            "FS_SUBMITTERCOMPUTERNAME, FS_MEMO, FS_COMPANY, FS_BILLCODE, FS_DURATION, FF_FORWARDED, FS_MODEMSENDER, "
            "FS_JOB, FS_PAGESINFAX, FS_APFBLOB, FS_RAJOB, FS_LOG) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?)",
            {db::DbDate(nowDateTime()), db::DbTime(r.timeSent), db::fitColumn(db, "kvssent", "FS_SENTTO", r.recipient),
             db::fitColumn(db, "kvssent", "FS_FAXNUMBER", r.faxNumber),
             db::fitColumn(db, "kvssent", "FS_SENTFROM", submitter),
             db::fitColumn(db, "kvssent", "FS_RESULT", resultText),
             db::fitColumn(db, "kvssent", "FS_SUBMITTERCOMPUTERNAME", r.submitterComputer),
             db::fitColumn(db, "kvssent", "FS_MEMO", job["JOB_MEMO"].asString()),
             db::fitColumn(db, "kvssent", "FS_COMPANY", job["JOB_COMPANY"].asString()),
             db::fitColumn(db, "kvssent", "FS_BILLCODE", job["JOB_BILLCODE"].asString()), db::DbTime(duration),
             r.submitter == kForwardingSubmitter, settings_.modemNumber, r.jobNumber, r.pages,
             image ? db::Value(*image) : db::Value(), r.gatewayJob, logBlob ? db::Value(*logBlob) : db::Value()});
        sentIndex = t.connection().lastInsertRowid();
        if (!settings_.keepProcessedJobs) t.execute("DELETE FROM jobs WHERE JOB_INDEX = ?", {r.jobNumber});
        CrashPoint("updater-commit");
        t.commit();
        dropJournal();
        r.inFlight.reset();
    }

    // The job is settled: what follows only reports it, and a failure here must not have
    // the attempt recorded twice.
    try {
        if (!again) {
            log("SUpdater Thread: Incoming Job " + std::to_string(sentIndex) + " updated [ " +
                db::fitColumn(db, "kvssent", "FS_RESULT", resultText) + " ]");
            if (r.keepLog && fileExists(r.logFile)) ForceDeleteFile(r.logFile);

            // A fax that went out is printed as the modem's options say; one that failed only
            // has its error report printed, and that while every send is acknowledged.
            if (success || (settings_.printAcknowledgement && !settings_.acknowledgeOkOnly))
                postToWindow(server::WM_PRINTOUTGOING, intptr_t(sentIndex), settings_.modemNumber);
            if (settings_.saveToFolder) {
                std::optional<int32_t> serial;
                if (settings_.useSerial)
                    serial = serial_->take([this](int32_t next) { postToWindow(server::WM_OUTSERIALCHANGED, next); });
                if (r.resultCode == 0 && fileExists(r.faxFile))
                    SaveOutgoingToFolder(r.faxFile, r.submitterComputer,
                                         {settings_.folderName, settings_.nameFolders, settings_.datedSubfolders,
                                          settings_.saveAsPdf},
                                         serial);
            }
            postToWindow(server::WM_REFRESHGRID, serial_->current());
        }
        const SubmitterContact contact = FindSubmitterEmail(db, r.submitterComputer);
        if (contact.wantsNotice) {
            NoticeFacts facts{r.resultCode, resultText, r.dateSent, r.timeSent,  r.pages,         duration,
                              r.recipient,  r.faxNumber, settings_.modemNumber, r.jobNumber, r.submitter};
            auto notice = BuildNotice(facts, contact.address);
            if (contact.attachType != 0) {
                std::string logLine;
                AttachSentFax(*notice, r.faxFile,
                              AddTrailingBackslash(settings_.workFolder) + "Attach" + std::to_string(settings_.modemNumber),
                              contact.attachType, logLine);
                if (!logLine.empty()) log(logLine);
            }
            postToWindow(server::WM_NOTIFYSUBMITTER, 0, 0, std::move(notice));
        }
        ForceDeleteFile(r.faxFile);
        if (!r.coverFile.empty()) ForceDeleteFile(r.coverFile);
    } catch (const std::exception& e) {
        log(std::string("UpdateSentFax Error: ") + e.what());
    }
    return Settled::Recorded;
}

}  // namespace kv::delivery
