// `OutgoingRoad`: a fax job from the queue to its updater: client upkeep, the scheduler's
// scans, the send preparation, the send events and the send completion (with the send
// journal's outcomes). It takes senders, ports and counters from `Modems`, starts and
// feeds send updaters through the workers' `UpdaterThreads`, and reads the incoming
// road's `ForwardingJobs` to know the server's own forwarding jobs.
#pragma once

#include "delivery/services.h"
#include "server/core/context.h"
#include "server/core/records.h"
#include "server/incoming/forwardingjobs.h"
#include "server/modems/modems.h"
#include "server/workers/workers.h"
#include "storage/datamod.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv::server {

// WM_SENDFINISHED's payload: which attempt of which modem ended, so that a finish reaches
// only the attempt that made it.
struct SendFinished : evl::Payload {
    SendFinished(int modem, uint32_t attempt) : modemNumber(modem), serial(attempt) {}
    int modemNumber = 0;
    uint32_t serial = 0;
};

class OutgoingRoad {
public:
    OutgoingRoad(ServerCore& core, UpdaterThreads& workers, Modems& modems, ForwardingJobs& forwardingJobs);
    OutgoingRoad(const OutgoingRoad&) = delete;
    OutgoingRoad& operator=(const OutgoingRoad&) = delete;

    // Bound to every send component by the device initialisation (n = the modem number).
    void FxSendFaxFaxStatus(int modemNumber, fax::TFxCustomAbstractFax& cp, bool first, bool last);
    void FxSendFaxFaxFinish(int modemNumber, fax::TFxCustomAbstractFax& cp, int errorCode);
    fax::TFaxFinishEvent GetSendFinishHandler(int modemNumber);
    // Resets a sender's modem (only when its row asks, with onlyWhenAsked); true also when
    // nothing had to be done.
    bool ResetModem(TFaxSenderRecord* sender, bool onlyWhenAsked);

    // Client upkeep (clientupkeep.cpp). CLIENT_NAME values as stored, in table order.
    std::vector<std::string> ClientNames;
    void LoadClientNameList();
    void CheckLoginTable();
    void FillPrivacyTable();

    // The scheduler (scheduler.cpp, jobscreen.cpp). While a job edit is held no scan runs.
    // The window's commands that change job rows.
    enum class JobEdit { HoldStatus, Deleting, JobParams, InProcessFlags, ProcessedFlags };
    // One command's hold on its job-edit flag: set while it lives, cleared when it goes, also
    // when the command throws.
    class JobEditHold {
    public:
        JobEditHold(JobEditHold&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
        JobEditHold& operator=(JobEditHold&&) = delete;
        ~JobEditHold() {
            if (flag_) *flag_ = false;
        }

    private:
        friend class OutgoingRoad;
        explicit JobEditHold(bool& flag) : flag_(&flag) { flag = true; }
        bool* flag_;
    };
    [[nodiscard]] JobEditHold HoldJobEdit(JobEdit edit);
    bool JobEditHeld() const;                          // any command's flag is set
    bool ScanAllowed() const { return scanAllowed_; }  // false while a scan runs
    bool ScanningJobs() const { return scanningJobs_; }  // the due-job selection is being built
    void WmSendAvailableFaxes();
    // Runs after a removed jobs table file was built anew at a scan (the start's job-number
    // continuation).
    std::function<void()> JobsTableBuilt;
    void SendAvailableFaxes();
    // The due jobs as of `now`, by client priority then job number; and by job number alone.
    std::vector<db::Row> QueryDueJobsByPriority(db::Database& session, TDateTime now);
    std::vector<db::Row> QueryDueJobs(db::Database& session, TDateTime now);
    bool IsSubmitterEnabled(const std::string& workstation) const;
    // The tries count each job reached in this run, by job number: rewriting the row cannot
    // set a job's retries back.
    std::map<int64_t, int> SendAttemptsMade;
    // One due job as a scan goes through them; the rest of its row is read when it is taken.
    struct ScanJob {
        int64_t job = 0;
        std::string workstation;  // JOB_SUBMITTERCOMPUTERNAME as stored
        int priority = 0;         // the client's, 0 without one
    };
    // An outcome of the job is on its way to its updater and not written yet.
    bool OutcomeInFlight(int64_t job);
    bool EndJobFailed(db::Database& session, const db::Row& row, const std::string& reason);
    TFaxSenderRecord* GetAvailableSender(const std::string& workstation);
    bool CanSendOnModem(int modemNumber, const std::string& workstation);
    TFaxReceiverRecord* FindMonitoringReceiver(int modemNumber);
    int ResetInProgressFlags();

    // Send preparation (sendprep.cpp).
    void SendFaxJob(TFaxSenderRecord* sender, int64_t jobIndex, int priority);
    // `finalReason`, when given, ends the job with this attempt: its fax cannot be made on
    // a later try either, and the text says why. `reason`, when given, is the attempt's
    // result text in place of the code's. An empty message logs nothing.
    void FailSendJob(int modemNumber, int64_t jobIndex, const std::string& message, int code,
                     const std::string& finalReason = {}, const std::string& reason = {});
    void StartTransmission(TFaxSenderRecord* sender);
    void ResetJobFlags(int64_t jobIndex);
    // Jobs whose in-progress mark could not be cleared after their start failed (the table
    // stayed locked): every scan clears them first, so a lock can delay a job, never strand it.
    std::set<int64_t> StaleInProgressMarks;
    void ClearStaleInProgressMarks(db::Database& session);
    std::string WriteForwardLeadSheet(int modemNumber);
    std::string GetModemDialPrefix(int modemNumber);
    static int CountApfPages(const std::string& file);
    // Per modem: the serial of the attempt in progress, so that a finish reaches only the
    // attempt that made it, and the pages the receiver must confirm.
    PerModem<uint32_t> SendAttemptSerial;
    PerModem<int> SendPagesExpected;

    // Send events (sendevents.cpp).
    void ShowSenderStatus(TFaxSenderRecord* sender);
    void UpdatePortTraceForStatus(TFaxSenderRecord* sender, int code);
    void ArmSendWatchdog(TFaxSenderRecord* sender);
    void StopSendPortLog(TFaxSenderRecord* sender);
    // Posts WM_SENDFINISHED for the sender's current attempt.
    void PostSendFinished(TFaxSenderRecord* sender);

    // Send completion (sendcomplete.cpp).
    void WmSendFinished(evl::Message& m);
    void UpdateSentJob(int64_t jobIndex, int modemNumber = 0, uint32_t serial = 0);
    void MarkJobSentInProgress(int64_t jobIndex);
    // The attempt's outcome as the sender holds it (no job-row fields), and those fields.
    TSUpdaterRecord SendOutcomeRecord(const TFaxSenderRecord& sender) const;
    void ReadSentJobFields(TSUpdaterRecord& record);
    // Writes the sender's outcome to its journal entry, synced (sendevents.cpp); with
    // allConfirmed, as the success the far end's last confirmation makes it.
    void JournalSendOutcome(TFaxSenderRecord& sender, bool allConfirmed = false);
    // Hands the record to the sender's updater; restarts a gone updater once.
    bool PostToSentUpdater(TFaxSenderRecord* sender, const TSUpdaterRecord& record);
    // Outcomes of calls that ended before the last run recorded them: read from the send
    // journal at start (their jobs kept out of the scans), handed to the updaters once
    // the modems are up (sendjournal.cpp).
    std::vector<TSUpdaterRecord> ReplayedOutcomes;
    void LoadSendOutcomes();
    void ReplaySendOutcomes();

private:
    bool AllSendersBusy() const;
    // Screens every queued row and gives the due ones as of `now` (by client priority, then
    // job number), as QueryDueJobsByPriority would: one pass over the table, not two. Only
    // rows that may be unfit are read in full.
    std::vector<ScanJob> ScreenJobRows(db::Database& session, TDateTime now);
    // A jobs table file removed while the server runs is reported once and built anew from
    // its script, as at a start; then `JobsTableBuilt` runs (the start's job-number
    // continuation). True when the file is there (again).
    bool RebuildMissingJobsTable();
    // A fine cover page in front of a normal-resolution document is made normal too, so that
    // the call's one resolution is the document's; a failure is logged and the cover kept.
    void MatchCoverToDocument(const std::string& coverApf, const std::string& document,
                              const std::string& logPrefix);
    // Job rows are written by clients. A queued row that cannot be sent as it stands (flags
    // or dates that are no values, a client priority that is text, the forwarding submitter
    // on a job the server did not make, no document, a number no modem can dial) is passed
    // over; still so at the next scan (a client may write a row in two steps), it ends failed
    // with the reason as its result, logged once.
    std::map<int64_t, std::string> UnfitJobs;
    // An exception ended the attempt on the sender of `modemNumber`: it counts like any
    // other failed attempt, with the exception's text (or the cause it names) as result.
    void FailSendJobByException(int modemNumber, int64_t jobIndex, const std::exception& e);
    // Whether an exception lies with the job's own document or a full disk: those end the
    // attempt as FailSendJobByException says even once the port is being prepared.
    bool IsDocumentOrNoRoomFault(int modemNumber, const std::exception& e) const;
    // The port, line device, database or send component failed while the transmission was
    // being started: nothing was dialled, so the job is charged no attempt. Its marks are
    // cleared and the sender freed without a finish message; the job is due again at the
    // next scan.
    void AbandonStart(int modemNumber, int64_t jobIndex);
    // ResetJobFlags; when the row cannot be written now, the next scan clears its marks.
    void ResetJobFlagsOrLeaveToNextScan(int64_t jobIndex);
    // Ends the sender's attempt with this result through the finish message, as a call's end.
    void EndAttempt(int modemNumber, int code, const std::string& finalReason, const std::string& reason);
    // The data folder's disk was found full before dialling: the server's own condition,
    // not the far end's, so the job is charged no attempt (its row is left as it is) and
    // no job is prepared until room has come back, looked at again after the sending
    // modem's retry wait. A spell of full disk is logged once, at its start and its end.
    struct NoRoomHold {
        TimePoint until{};
        uintmax_t freeAtFailure = 0;  // bytes free on the disk when the attempt failed
    };
    std::optional<NoRoomHold> NoRoom;
    bool NoRoomSpell = false;  // held for a full disk, and no job has got past it since
    std::set<int64_t> NoRoomJobsHeld;  // the jobs whose hold this spell has logged
    void HoldForNoRoom(int modemNumber);
    // Ends the preparation of job `jobIndex` on the sender as no attempt, its work files
    // removed. The job's hold, with `cause` (what could not be written), is logged the
    // first time in a spell only; its hand-off logs no "Finished".
    void HoldJobForNoRoom(int modemNumber, int64_t jobIndex, const std::string& cause);
    void EndNoRoomSpell();
    // True while the hold lasts.
    bool HeldForNoRoom();
    // The outcomes handed to the updaters, by job: each record holds its token until its
    // updater has written it (or dropped it to the journal at its end).
    std::map<int64_t, std::vector<std::weak_ptr<const void>>> OutcomesInFlight;
    // Counts the attempts the last run's end cut off (jobs still marked in progress); a job
    // past its retry limit is left marked for its updater, which ends it with the reason.
    int CountCutAttempts();
    static constexpr int kDefaultSendRetries = 3;  // a modem without its row
    static constexpr const char* kCutAttemptsReason = "Attempts cut off: the server stopped during the call";
    // The modem of each job whose call was being made when the last run ended (the space
    // set aside for its outcome was still there), by job number: read with the journal.
    std::map<int64_t, int> CutAttemptModems;
    bool ChangingHoldStatus = false, DeletingJobs = false, ChangingJobParams = false;
    bool ResettingInProcessFlags = false, ResettingProcessedFlags = false;
    bool scanAllowed_ = true;
    bool scanningJobs_ = false;
    bool jobsTableMissingReported_ = false, jobsTableBuildFailReported_ = false;
    // A due job passed over for the same reason at every scan is logged once: again only
    // when its reason or its row (workstation, priority) changes, or after it has been taken,
    // held or left the queue. Keyed by job number; `scan` is the scan that last saw it.
    enum class SkipReason { NotAClient, Done, InProcess, Unrecorded };
    struct SkipNote {
        SkipReason reason{};
        std::string workstation;
        int priority = 0;
        uint64_t scan = 0;
    };
    std::unordered_map<int64_t, SkipNote> SkipsLogged;
    uint64_t ScanSerial = 0;
    // The senders whose start failed before dialling in the current scan: not offered again
    // until the next, so one unplugged modem costs a scan one try, not one per queued job.
    std::set<int> StartFailedThisScan;
    ServerCore& core_;
    UpdaterThreads& workers_;
    Modems& modems_;
    ForwardingJobs& forwardingJobs_;
};

}  // namespace kv::server
