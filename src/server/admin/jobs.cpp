// The job commands of the window's grid menu, and the move of sent and received faxes to
// their trash: each keeps the queue scan away while it changes job rows (a job-edit flag,
// the fax timer) and never touches a job that a sender is working on.
#include "server/admin/admin.h"

#include "maintenance/threadpurge.h"
#include "platform/ignored.h"
#include "platform/prompter.h"
#include "server/modems/modems.h"
#include "server/outgoing/outgoingroad.h"
#include "server/runtime/runtime.h"
#include "storage/dbdates.h"

namespace kv::server {

namespace {

// Runs its work when the command ends, also when it throws.
class OnExit {
public:
    // Takes over the callable. Whatever the callable holds by reference must outlive this object,
    // so declare it after those variables.
    explicit OnExit(std::function<void()> f) : f_(std::move(f)) {}
    // Destructors are noexcept by default: an exception that leaves the work here ends the
    // program, even when no other one is under way. Work that may fail should catch its own
    // errors.
    ~OnExit() { f_(); }
    // A copy would run the same work a second time.
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    std::function<void()> f_;
};

}  // namespace

// Collects the job numbers the admin commands must leave alone, from two sources: senders in use
// with a job number above 0, and replayed outcomes. A job found in both appears once. The set is a
// snapshot of the moment of the call.
std::set<int64_t> Admin::JobsBeingSent() const {
    std::set<int64_t> out;
    if (const auto& senders = modems_.FaxSenders)
        for (const auto& s : *senders)
            if (s && s->InUse && s->JobIndex > 0) out.insert(s->JobIndex);
    // Outcomes read back from the send journal are the updaters' until they are recorded.
    for (const auto& rec : outgoing_.ReplayedOutcomes) out.insert(rec.jobNumber);
    return out;
}

// Builds the set afresh on each call, so a loop over many jobs sees a sender that took a job in
// the meantime.
bool Admin::beingSent(int64_t job) const { return JobsBeingSent().count(job) > 0; }

// Opens the job table if it is closed, else reads it again. Errors stop here, because the callers
// have already changed the rows and some call this from a destructor.
void Admin::refreshJobs() {
    try {
        auto& t = *core_.dm().JobTable;
        if (t.active()) t.refresh();
        else t.open();
    } catch (...) {
        kv::ignoreError("the grid shows the rows again at its next refresh");
    }
}

// Turns the timer on if there are senders and off if there are none; it does not bring back an
// earlier state.
void Admin::faxTimerBack(const std::string& caller) { core_.SetFaxTimer(caller, modems_.SendersExist()); }

// The common end of the job commands that run it through OnExit: the grid is read again first,
// then the timer may start.
void Admin::afterCommand(const std::string& caller) {
    refreshJobs();
    faxTimerBack(caller);
}

// Narrows a statement to the jobs no sender holds. With jobs 7 and 9 being sent it appends " AND
// JOB_INDEX NOT IN (?, ?)" and the values 7 and 9. The SQL must already have a WHERE condition,
// and the values for its earlier placeholders must already be in params.
void Admin::exceptJobsBeingSent(std::string& sql, db::Params& params) const {
    const size_t before = params.size();
    for (int64_t job : JobsBeingSent()) {
        // An unchanged size means that no job has been added yet, so this one opens the list; each
        // later one adds a comma.
        sql += params.size() == before ? " AND JOB_INDEX NOT IN (?" : ", ?";
        params.emplace_back(job);
    }
    // With no job being sent nothing was opened, and the statement stays as it was instead of
    // ending in an empty list.
    if (params.size() > before) sql += ")";
}

// --- hold ---

bool Admin::SetJobHold(int64_t job, bool hold) {
    // True means that the statement ran, not that a row matched. A database error is shown to the
    // administrator and returned as false, so a loop over several jobs can go on.
    try {
        core_.dm().database().execute({"jobs"}, "UPDATE jobs SET JOB_ONHOLD = ? WHERE JOB_INDEX = ?", {hold, job});
        return true;
    } catch (const std::exception& e) {
        core_.prompter().warning(std::string("An error occurred changing the on hold status: ") + e.what());
        return false;
    }
}

void Admin::ToggleHoldStatus(const std::vector<int64_t>& jobs) {
    // Held until the method returns, so that it covers both the reading of each row and the change
    // made from it.
    const auto jobEdit = outgoing_.HoldJobEdit(OutgoingRoad::JobEdit::HoldStatus);
    for (int64_t job : jobs) {
        // The row as it is now, not as the grid last showed it.
        auto rows = core_.dm().database().select(
            {"jobs"}, "SELECT JOB_ONHOLD, JOB_ISINPROGRESS FROM jobs WHERE JOB_INDEX = ?", {job});
        // The job was deleted after the grid showed it.
        if (rows.empty()) continue;
        // Both signs are needed: the flag comes from the row, the other from the senders and the
        // journal, and one may be set without the other. Only this job is refused; the rest of the
        // selection goes on.
        if (rows[0][1].asBool() || beingSent(job)) {
            core_.prompter().warning("The hold status cannot be changed for a job currently in process");
            continue;
        }
        SetJobHold(job, !rows[0][0].asBool());
    }
    refreshJobs();
}

// --- delete and trash ---

bool Admin::HasUnretrievedSelection(const std::vector<int64_t>& sentKeys) {
    // Stops at the first fax found. COALESCE makes a missing flag count as not retrieved, so such
    // a fax also brings up the stronger question.
    for (int64_t key : sentKeys) {
        auto rows = core_.dm().database().select(
            {"kvssent"}, "SELECT 1 FROM kvssent WHERE FS_INDEX = ? AND NOT COALESCE(FS_RETRIEVEDBYSUBMITTER, 0)", {key});
        if (!rows.empty()) return true;
    }
    return false;
}

// Asks first and changes nothing on a No. Then it stops the fax timer, lets MoveRecordsToTrash do
// the work, and brings tables and timer back whatever the outcome.
int Admin::DeleteSelectedItems(AdminRows grid, const std::vector<int64_t>& keys, const AdminProgress& progress) {
    // Only the jobs grid needs the hold, hence the optional. It is declared before the OnExit
    // below and so is released after it: the timer is set again while the hold still stands.
    std::optional<OutgoingRoad::JobEditHold> jobEdit;
    if (grid == AdminRows::Jobs) jobEdit.emplace(outgoing_.HoldJobEdit(OutgoingRoad::JobEdit::Deleting));
    if (keys.empty()) return 0;
    std::string question = "Move all selected items to trash, Are You Sure ?";
    if (grid == AdminRows::Jobs) question = "Delete all selected jobs, Are You Sure ?";
    else if (grid == AdminRows::Sent && HasUnretrievedSelection(keys))
        question = "One or more sent faxes have not been retrieved by the submitter.  Do you want to move them to trash anyway ?";
    if (!core_.prompter().askYesNo(question)) return 0;
    core_.SetFaxTimer("DeleteSelectedItem1Click", false);
    OnExit back([this] {
        // The timer must be set again even if a table cannot be opened, so this error ends here.
        try {
            core_.dm().ForceAllTablesOpen();
        } catch (...) {
            kv::ignoreError("the tables are opened again by the next refresh");
        }
        faxTimerBack("DeleteSelectedItems1Click");
    });
    return MoveRecordsToTrash(grid, keys, progress);
}

// Deletes job rows for good, but only gives sent and received faxes a new FOLDER value. The result
// is the number of rows changed, which can be less than the number of keys.
int Admin::MoveRecordsToTrash(AdminRows grid, const std::vector<int64_t>& keys, const AdminProgress& progress) {
    const bool jobs = grid == AdminRows::Jobs;
    if (progress.open) progress.open(jobs ? "Deleting Job Records" : "Moving Records to Trash");
    // Refreshes the tables and closes the progress display on each way out, also when a statement
    // throws halfway.
    OnExit close([this, &progress] {
        try {
            for (auto* t : {core_.dm().SendTable.get(), core_.dm().RecvTable.get()})
                if (t && t->active()) t->refresh();
        } catch (...) {
            kv::ignoreError("the grids show the rows again at their next refresh");
        }
        refreshJobs();
        if (progress.close) progress.close();
    });
    auto& db = core_.dm().database();
    // Divides the progress below. It cannot be 0 there, since with no keys neither loop is
    // entered.
    const size_t n = keys.size();
    const std::string of = " of " + maintenance::FormatCount(int64_t(n));
    int done = 0;
    if (jobs) {
        for (int64_t key : keys) {
            // A job a sender holds stays: its outcome is still to be written to it.
            if (beingSent(key)) continue;
            // No row deleted means that the job was already gone; it is neither counted nor shown
            // as a step.
            if (db.execute({"jobs"}, "DELETE FROM jobs WHERE JOB_INDEX = ?", {key}) == 0) continue;
            ++done;
            if (progress.step)
                progress.step("Deleting record " + std::to_string(done) + of, int(int64_t(done) * 100 / int64_t(n)));
        }
        return done;
    }
    const bool sent = grid == AdminRows::Sent;
    const std::string table = sent ? "kvssent" : "kvsrecv";
    // Only fixed table and column names are joined into the text; the folder and the key are bound
    // as values.
    const std::string sql = "UPDATE " + table + " SET FOLDER = ? WHERE " + (sent ? "FS_INDEX" : "RF_INDEX") + " = ?";
    // Counts the keys visited, while done counts the rows changed. The display follows i, so it
    // reaches 100 even if some rows were missing: the second of 8 keys shows 25.
    size_t i = 0;
    for (int64_t key : keys) {
        ++i;
        done += int(db.execute({table}, sql, {TrashFolderValue(sent), key}));
        if (progress.step) progress.step("Moving record " + std::to_string(i) + of, int(i * 100 / n));
    }
    return done;
}

int Admin::DeleteAllProcessedItems() {
    if (!core_.prompter().askYesNo("Delete all Processed Jobs, Are You Sure ?")) return 0;
    core_.SetFaxTimer("DeleteAllProcessedItems1Click", false);
    // Set up before the delete, so that grid and timer also come back when the statement throws.
    OnExit back([this] { afterCommand("DeleteAllProcessedItems1Click"); });
    // A job whose call has ended is marked processed before its sender lets it go: it stays.
    std::string sql = "DELETE FROM jobs WHERE JOB_PROCESSED <> 0";
    db::Params params;
    // Must follow the finished WHERE clause, as it appends to it.
    exceptJobsBeingSent(sql, params);
    const int n = int(core_.dm().database().execute({"jobs"}, sql, params));
    core_.LogMessage("[DeleteallProcessedItems1Click] " + std::to_string(n) + " items deleted from jobs table");
    core_.prompter().info(std::to_string(n) + " items deleted");
    return n;
}

// --- flags ---

int Admin::ResetInProcessFlags() {
    const auto jobEdit = outgoing_.HoldJobEdit(OutgoingRoad::JobEdit::InProcessFlags);
    core_.SetFaxTimer("ResetInProcessFlags1Click", false);
    OnExit back([this] { afterCommand("ResetInProcessFlags1Click"); });
    // The condition on the flag keeps the count honest: only jobs that were marked are reported as
    // reset.
    std::string sql = "UPDATE jobs SET JOB_ISINPROGRESS = 0 WHERE JOB_ISINPROGRESS <> 0";
    db::Params params;
    // A job that a sender holds is really in progress and keeps its mark.
    exceptJobsBeingSent(sql, params);
    const int n = int(core_.dm().database().execute({"jobs"}, sql, params));
    core_.prompter().info(n > 0 ? std::to_string(n) + " job(s) in progress flag reset" : "No jobs were marked as In progress");
    return n;
}

// Clears the flag job by job and counts the rows that had it set. It takes no job-edit hold and
// does not touch the timer; ResetDoneProcessedFlag does both around it.
int Admin::ResetProcessedFlagOfSelection(const std::vector<int64_t>& jobs) {
    int n = 0;
    for (int64_t job : jobs) {
        if (beingSent(job)) continue;
        n += int(core_.dm().database().execute(
            {"jobs"}, "UPDATE jobs SET JOB_PROCESSED = 0 WHERE JOB_INDEX = ? AND JOB_PROCESSED <> 0", {job}));
    }
    return n;
}

int Admin::ResetDoneProcessedFlag(const std::vector<int64_t>& jobs) {
    const auto jobEdit = outgoing_.HoldJobEdit(OutgoingRoad::JobEdit::ProcessedFlags);
    core_.SetFaxTimer("ResetDoneProcessedFlags1Click", false);
    // Runs before the hold above is released, because locals are destroyed in reverse order.
    OnExit back([this] { afterCommand("ResetDoneProcessedFlags1Click"); });
    const int n = ResetProcessedFlagOfSelection(jobs);
    core_.prompter().info(n > 0 ? std::to_string(n) + " job(s) in Done (Processed) flags reset"
                         : "No jobs were marked as Done (Processed)");
    return n;
}

// --- schedule ---

void Admin::UpdateJobSchedule(int64_t job, bool sendImmediately, std::optional<TDateTime> date,
                                    std::optional<TDateTime> time, const std::optional<std::string>& faxNumber) {
    std::string sql = "UPDATE jobs SET JOB_SENDIMMEDIATELY = ?, JOB_DATETOSEND = ?, JOB_TIMETOSEND = ?";
    // The values stand in the order of the placeholders. A missing date or time is written as an
    // empty value, so it replaces what the row had.
    db::Params params{sendImmediately, date ? db::Value(db::DbDate(*date)) : db::Value(),
                      time ? db::Value(db::DbTime(*time)) : db::Value()};
    // Without a number the column is not named at all and keeps its content. The key is added last
    // in either case, to match the closing WHERE.
    if (faxNumber) {
        sql += ", JOB_FAXPHONE = ?";
        params.emplace_back(*faxNumber);
    }
    sql += " WHERE JOB_INDEX = ?";
    params.emplace_back(job);
    core_.dm().database().execute({"jobs"}, sql, params);
}

// Shows one job's parameters to the edit callback and stores what comes back. Nothing is written
// if the job is missing or in process, or if the callback is absent or returns false.
void Admin::ChangeFaxJobParameters(std::optional<int64_t> job, const std::function<bool(JobParams&)>& edit) {
    const auto jobEdit = outgoing_.HoldJobEdit(OutgoingRoad::JobEdit::JobParams);
    auto* timer = runtime_.FaxTimer.get();
    // Remembered before the timer is switched off, so that the exit work can put this state back
    // first.
    const bool timerWasOn = timer && timer->enabled();
    if (timer) timer->setEnabled(false);
    // Runs on each return below, also when no job was given. The last call decides the final
    // state: the timer is on only if there are senders and at least one job row.
    OnExit back([this, timer, timerWasOn] {
        if (timer) timer->setEnabled(timerWasOn);
        refreshJobs();
        bool rows = false;
        try {
            rows = !core_.dm().database().select({"jobs"}, "SELECT 1 FROM jobs LIMIT 1").empty();
        } catch (...) {
            kv::ignoreError("an unreadable jobs table leaves the timer to the next scan");
        }
        core_.SetFaxTimer("ChangeJobParam", modems_.SendersExist() && rows);
    });
    if (!job) return;
    // The row as it is now, by its key.
    auto rows = core_.dm().database().select(
        {"jobs"},
        "SELECT JOB_SENDIMMEDIATELY, JOB_DATETOSEND, JOB_TIMETOSEND, JOB_FAXPHONE, JOB_ISINPROGRESS FROM jobs "
        "WHERE JOB_INDEX = ?",
        {*job});
    if (rows.empty()) return;
    const db::Row& r = rows[0];
    if (r[4].asBool() || beingSent(*job)) {
        core_.prompter().warning("The parameters cannot be changed for a job currently in process");
        return;
    }
    const auto storedDate = db::ReadDbDate(r[1]);
    const auto storedTime = db::ReadDbTime(r[2]);
    JobParams p;
    p.jobLabel = "Fax Job: " + std::to_string(*job);
    p.sendImmediately = r[0].asBool();
    // A job without a stored date or time shows the present one, so that the callback has a usable
    // value to start from.
    p.date = storedDate ? *storedDate : dateOf(core_.Now());
    p.time = storedTime ? *storedTime : timeOf(core_.Now());
    p.modeLabel = p.sendImmediately ? "Job is set to send immediately"
                                    : "Job is set to send on " + shortDateText(p.date) + " at " + shortTimeText(p.time);
    p.faxNumber = r[3].asString();
    const std::string storedNumber = p.faxNumber;
    // The callback changes p in place, and its false means that the edit was given up.
    if (!edit || !edit(p)) return;
    // Starts from the stored values, not from those in p: a job sent immediately keeps its empty
    // date and does not receive the present time that was filled in only for display.
    std::optional<TDateTime> date = storedDate, time = storedTime;
    if (!p.sendImmediately) {
        date = dateOf(p.date);
        time = timeOf(p.time);
    }
    std::optional<std::string> number;
    // An emptied or unchanged number is not written, so the job cannot lose its number here.
    if (!p.faxNumber.empty() && p.faxNumber != storedNumber) number = p.faxNumber;
    UpdateJobSchedule(*job, p.sendImmediately, date, time, number);
}

}  // namespace kv::server
