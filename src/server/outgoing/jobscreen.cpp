// The job-row screening of the scheduler: which queued rows are due, which cannot be sent
// as they stand and end failed, and the due-job queries. The scan itself is scheduler.cpp.
#include "server/outgoing/outgoingroad.h"

#include "platform/ignored.h"
#include "server/outgoing/jobscreen.h"
#include "storage/db.h"
#include "storage/dbdates.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <unordered_set>

namespace kv::server {

// The same rule on one row as read back.
bool isDue(const db::Row& row, TDateTime now) {
    if (row["JOB_ONHOLD"].asBool() || row["JOB_PROCESSED"].asBool() || row["JOB_ISINPROGRESS"].asBool()) return false;
    if (row["JOB_SENDIMMEDIATELY"].asBool()) return true;
    auto date = db::ReadDbDate(row["JOB_DATETOSEND"]);
    if (!date) return false;
    const TDateTime today = dateOf(now);
    if (*date < today) return true;
    if (*date > today) return false;
    auto time = db::ReadDbTime(row["JOB_TIMETOSEND"]);
    return timeOf(now) + 1e-9 >= (time ? *time : 0.0);
}

namespace {

// The due rule, in SQL over the jobs table aliased j: not on hold, not processed, not in
// progress, and immediate, dated before today, or dated today with its time reached. A date
// stored in another form than ours cannot be compared as text; such rows are taken here and
// decided by isDue.
const std::string kDueRule =
    " j.JOB_ONHOLD = 0 AND j.JOB_PROCESSED = 0 AND j.JOB_ISINPROGRESS = 0"
    " AND (j.JOB_SENDIMMEDIATELY <> 0 OR j.JOB_DATETOSEND < ?1"
    " OR (j.JOB_DATETOSEND = ?1 AND j.JOB_TIMETOSEND <= ?2)"
    " OR j.JOB_DATETOSEND NOT GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]')";
const std::string kDueWhere = " WHERE" + kDueRule;

// What the scan and the due rule read of a due row; the rest (the document above all) is
// read again, as stored then, when the job is taken.
constexpr const char* kDueColumns =
    "j.JOB_INDEX, j.JOB_SUBMITTERCOMPUTERNAME, j.JOB_ONHOLD, j.JOB_PROCESSED, j.JOB_ISINPROGRESS,"
    " j.JOB_SENDIMMEDIATELY, j.JOB_DATETOSEND, j.JOB_TIMETOSEND";

// A client priority sorts only as a number: text would come before every number.
constexpr const char* kPriorityOrder =
    " ORDER BY CASE WHEN typeof(c.CLIENT_PRIORITY) IN ('integer', 'real') THEN c.CLIENT_PRIORITY END DESC,"
    " j.JOB_INDEX ASC";

// Queued rows: neither processed, in progress nor on hold as far as their flags say.
constexpr const char* kQueuedWhere =
    " WHERE NOT (typeof(j.JOB_PROCESSED) = 'integer' AND j.JOB_PROCESSED <> 0)"
    " AND NOT (typeof(j.JOB_ISINPROGRESS) = 'integer' AND j.JOB_ISINPROGRESS <> 0)"
    " AND NOT (typeof(j.JOB_ONHOLD) = 'integer' AND j.JOB_ONHOLD <> 0)";


// One job number once: a submitter matching two client rows must not send its job twice.
// Rows whose date only the row rule can read are kept when due.
std::vector<db::Row> uniqueDueJobs(std::vector<db::Row> rows, TDateTime now) {
    std::unordered_set<int64_t> seen;
    seen.reserve(rows.size());
    std::vector<db::Row> out;
    out.reserve(rows.size());
    for (auto& r : rows)
        if (isDue(r, now) && seen.insert(r["JOB_INDEX"].asInt()).second) out.push_back(std::move(r));
    return out;
}

// A value from a row as a reason shows it: short, control characters replaced.
std::string shown(const db::Value& v) {
    std::string out;
    for (unsigned char c : v.asString().substr(0, 16)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

bool blank(const db::Value& v) { return v.isNull() || v.asString().find_first_not_of(" \t") == std::string::npos; }

// Why a queued row cannot be sent as it stands; empty when it can.
std::string jobRowFault(const db::Row& row, bool serverForwarding) {
    for (const char* flag : {"JOB_ONHOLD", "JOB_PROCESSED", "JOB_ISINPROGRESS", "JOB_SENDIMMEDIATELY"}) {
        const db::Value& v = row[flag];
        if (v.isNull()) return std::string(flag) + " is empty";
        if (!v.isInt()) return std::string(flag) + " holds \"" + shown(v) + "\", not 0 or 1";
    }
    if (row["JOB_SENDIMMEDIATELY"].asInt() == 0) {
        const db::Value& date = row["JOB_DATETOSEND"];
        if (blank(date)) return "No send date";
        if (!db::ReadDbDate(date)) return "Send date \"" + shown(date) + "\" is not a date";
        const db::Value& time = row["JOB_TIMETOSEND"];
        if (!blank(time) && !db::ReadDbTime(time)) return "Send time \"" + shown(time) + "\" is not a time";
    }
    if (!serverForwarding && (row["JOB_SUBMITTERCOMPUTERNAME"].asString() == kForwardingSubmitter ||
                              row["JOB_SUBMITTER"].asString() == kForwardingSubmitter))
        return "Submitter reserved for the server's own forwarding";
    const db::Value& priority = row["CLIENT_PRIORITY"];
    if (priority.isText() || priority.isBlob()) return "Client priority \"" + shown(priority) + "\" is not a number";
    if (!row["JOB_ISCOVERONLY"].asBool() && row["NO_DOCUMENT"].asBool()) return "No fax document in the job";
    const std::string phone = row["JOB_FAXPHONE"].asString();
    if (blank(row["JOB_FAXPHONE"])) return "No fax number";
    if (phone.size() > fax::kPhoneMax)
        return "Fax number of " + std::to_string(phone.size()) + " characters, over " + std::to_string(fax::kPhoneMax);
    if (!fax::IsDialableNumber(phone)) return "Fax number \"" + shown(row["JOB_FAXPHONE"]) + "\" cannot be dialled";
    return {};
}

}  // namespace

namespace {
// Marks a job scan running for its lifetime, with the clients' priorities read afresh.
class ScanScope {
public:
    ScanScope(bool& flag, db::Tdm& dm) : flag_(flag) {
        flag_ = true;
        try {
            if (dm.Clienttable && dm.Clienttable->active()) dm.Clienttable->refresh();
        } catch (...) {
            kv::ignoreError("the scan goes on with the priorities last read");
        }
    }
    ~ScanScope() { flag_ = false; }
    ScanScope(const ScanScope&) = delete;
    ScanScope& operator=(const ScanScope&) = delete;

private:
    bool& flag_;
};
}  // namespace

std::vector<db::Row> OutgoingRoad::QueryDueJobsByPriority(db::Database& session, TDateTime now) {
    const ScanScope scan(ScanningJobs, core_.dm());
    const std::string sql =
        std::string("SELECT ") + kDueColumns +
        ", c.CLIENT_PRIORITY AS CLIENT_PRIORITY FROM jobs j LEFT OUTER JOIN clients c"
        " ON lower(trim(j.JOB_SUBMITTERCOMPUTERNAME)) = lower(trim(c.CLIENT_NAME))" +
        kDueWhere + kPriorityOrder;
    return uniqueDueJobs(session.select({"jobs", "clients"}, sql, {db::DbDate(now), db::DbTime(now)}), now);
}

std::vector<db::Row> OutgoingRoad::QueryDueJobs(db::Database& session, TDateTime now) {
    const std::string sql =
        std::string("SELECT ") + kDueColumns + " FROM jobs j" + kDueWhere + " ORDER BY j.JOB_INDEX ASC";
    return uniqueDueJobs(session.select({"jobs"}, sql, {db::DbDate(now), db::DbTime(now)}), now);
}

std::vector<db::Row> OutgoingRoad::ScreenJobRows(db::Database& session, TDateTime now) {
    const ScanScope scan(ScanningJobs, core_.dm());
    // IS_DUE is the due rule of the due-jobs query itself, so both give the same rows.
    const std::string sql =
        std::string("SELECT (") + kDueRule + ") AS IS_DUE,"
        " j.JOB_INDEX, j.JOB_ONHOLD, j.JOB_PROCESSED, j.JOB_ISINPROGRESS, j.JOB_SENDIMMEDIATELY,"
        " j.JOB_DATETOSEND, j.JOB_TIMETOSEND, j.JOB_SUBMITTER, j.JOB_SUBMITTERCOMPUTERNAME, j.JOB_FAXPHONE,"
        " j.JOB_ISCOVERONLY,"
        " (j.JOB_APFBLOB IS NULL OR length(j.JOB_APFBLOB) = 0) AS NO_DOCUMENT, c.CLIENT_PRIORITY AS CLIENT_PRIORITY"
        " FROM jobs j LEFT OUTER JOIN clients c"
        " ON lower(trim(j.JOB_SUBMITTERCOMPUTERNAME)) = lower(trim(c.CLIENT_NAME))" +
        kQueuedWhere + " ORDER BY j.JOB_INDEX";
    auto rows = session.select({"jobs", "clients"}, sql, {db::DbDate(now), db::DbTime(now)});

    // What this run keeps per job is dropped once the job has left the table.
    std::vector<int> present;  // sorted: a tree of every job number costs more than the select
    for (const auto& r : session.select({"jobs"}, "SELECT JOB_INDEX FROM jobs ORDER BY JOB_INDEX"))
        present.push_back(static_cast<int>(r[0].asInt()));
    std::sort(present.begin(), present.end());
    auto gone = [&](const auto& e) { return !std::binary_search(present.begin(), present.end(), e.first); };
    std::erase_if(SendAttemptsMade, gone);
    forwardingJobs_.LoadForwardingJobs();
    if (std::erase_if(forwardingJobs_.ForwardedJobs, gone) > 0) forwardingJobs_.SaveForwardingJobs();

    std::map<int, std::string> unfit;
    std::set<int> ended;
    std::optional<int> previous;
    for (const auto& row : rows) {
        const int job = static_cast<int>(row["JOB_INDEX"].asInt());
        if (job == previous) continue;  // a second client row of the same name (in job order)
        previous = job;
        if (auto* s = modems_.FindSenderByJob(job); s && s->InUse) continue;
        std::string reason = jobRowFault(row, forwardingJobs_.IsServerForwardingJob(job));
        if (reason.empty()) continue;
        auto before = UnfitJobs.find(job);
        if (before != UnfitJobs.end() && before->second == reason && EndJobFailed(session, row, reason)) {
            ended.insert(job);
            continue;
        }
        unfit.emplace(job, std::move(reason));
    }
    UnfitJobs = std::move(unfit);

    // The due rows in the order of kPriorityOrder: a numeric client priority, highest
    // first, before none; then the job number. Stable, so that a job's client rows keep
    // the order the join gave them.
    struct Key {
        bool numeric;
        double priority;
        int64_t job;
        size_t at;
    };
    std::vector<Key> keys;
    for (size_t i = 0; i < rows.size(); ++i) {
        const db::Row& row = rows[i];
        const int64_t job = row["JOB_INDEX"].asInt();
        if (row["IS_DUE"].asInt() == 0 || ended.count(static_cast<int>(job))) continue;
        const db::Value& p = row["CLIENT_PRIORITY"];
        const bool numeric = p.isInt() || p.isReal();
        keys.push_back({numeric, numeric ? p.asReal() : 0.0, job, i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.numeric != b.numeric) return a.numeric;
        if (a.numeric && a.priority != b.priority) return a.priority > b.priority;
        return a.job < b.job;
    });
    std::vector<db::Row> due;
    due.reserve(keys.size());
    for (const Key& k : keys) due.push_back(std::move(rows[k.at]));  // rows is not read again
    return uniqueDueJobs(std::move(due), now);
}

bool OutgoingRoad::EndJobFailed(db::Database& session, const db::Row& row, const std::string& reason) {
    const int job = static_cast<int>(row["JOB_INDEX"].asInt());
    const std::string P = "[SendAvailableFaxes] Fax Job " + std::to_string(job);
    try {
        const bool keep = IncomingOptions(*core_.dm().OptTable).asBool("OPTS_KEEPPROCESSEDJOBS");
        const TDateTime now = core_.Now();
        auto fit = [&](const char* column, const std::string& text) {
            return db::fitColumn(session, "kvssent", column, text);
        };
        db::Transaction t(session, {"kvssent", "jobs"});
        // Only while still queued: a row taken or settled meanwhile is left alone.
        if (t.execute("UPDATE jobs SET JOB_PROCESSED = 1, JOB_SUCCESS = 0, JOB_ISINPROGRESS = 0 WHERE JOB_INDEX = ?"
                      " AND NOT (typeof(JOB_PROCESSED) = 'integer' AND JOB_PROCESSED <> 0)"
                      " AND NOT (typeof(JOB_ISINPROGRESS) = 'integer' AND JOB_ISINPROGRESS <> 0)"
                      " AND NOT (typeof(JOB_ONHOLD) = 'integer' AND JOB_ONHOLD <> 0)",
                      {job}) == 0)
            return false;
        // The sent row's texts as the job holds them now; the screen reads only what it checks.
        const auto stored = t.select(
            "SELECT JOB_SENDTO, JOB_FAXPHONE, JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_MEMO, JOB_COMPANY,"
            " JOB_BILLCODE, JOB_RAJOB FROM jobs WHERE JOB_INDEX = ?",
            {job});
        if (stored.empty()) return false;
        const db::Row& r = stored[0];
        t.execute(
            "INSERT INTO kvssent (FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_FAXNUMBER, FS_SENTFROM, FS_RESULT, "
            "FS_SUBMITTERCOMPUTERNAME, FS_MEMO, FS_COMPANY, FS_BILLCODE, FS_DURATION, FF_FORWARDED, FS_MODEMSENDER, "
            "FS_JOB, FS_PAGESINFAX, FS_RAJOB) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?, 0, ?)",
            {db::DbDate(now), db::DbTime(now), fit("FS_SENTTO", r["JOB_SENDTO"].asString()),
             fit("FS_FAXNUMBER", r["JOB_FAXPHONE"].asString()), fit("FS_SENTFROM", r["JOB_SUBMITTER"].asString()),
             fit("FS_RESULT", reason), fit("FS_SUBMITTERCOMPUTERNAME", r["JOB_SUBMITTERCOMPUTERNAME"].asString()),
             fit("FS_MEMO", r["JOB_MEMO"].asString()), fit("FS_COMPANY", r["JOB_COMPANY"].asString()),
             fit("FS_BILLCODE", r["JOB_BILLCODE"].asString()), db::DbTime(0), job, r["JOB_RAJOB"].asBool()});
        if (!keep) t.execute("DELETE FROM jobs WHERE JOB_INDEX = ?", {job});
        t.commit();
    } catch (const std::exception& e) {
        core_.LogMessage(P + " could not be ended failed (" + reason + "): " + e.what());
        return false;
    }
    core_.LogMessage(P + " Failed: " + reason);
    return true;
}

}  // namespace kv::server
