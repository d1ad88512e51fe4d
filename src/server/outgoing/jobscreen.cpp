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

// The clients by their names as compared (lower case, without surrounding spaces), made
// once per statement: joined on the expression itself, every job row would work out the
// names of every client again. The name order is the order in which a job's client rows
// come.
constexpr const char* kClientKeys =
    "WITH client_keys AS MATERIALIZED (SELECT lower(trim(CLIENT_NAME)) AS NAME_KEY, CLIENT_PRIORITY"
    " FROM clients ORDER BY CLIENT_NAME) ";
constexpr const char* kClientJoin =
    " LEFT OUTER JOIN client_keys c ON c.NAME_KEY = lower(trim(j.JOB_SUBMITTERCOMPUTERNAME))";

// A client priority sorts only as a number: text would come before every number.
constexpr const char* kPriorityOrder =
    " ORDER BY CASE WHEN typeof(c.CLIENT_PRIORITY) IN ('integer', 'real') THEN c.CLIENT_PRIORITY END DESC,"
    " j.JOB_INDEX ASC";

// Queued rows: neither processed, in progress nor on hold as far as their flags say (0 first:
// it decides most rows without a function call).
constexpr const char* kQueuedWhere =
    " WHERE (j.JOB_PROCESSED = 0 OR typeof(j.JOB_PROCESSED) <> 'integer')"
    " AND (j.JOB_ISINPROGRESS = 0 OR typeof(j.JOB_ISINPROGRESS) <> 'integer')"
    " AND (j.JOB_ONHOLD = 0 OR typeof(j.JOB_ONHOLD) <> 'integer')";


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

// Why a fax number cannot be dialled; empty when it can.
std::string phoneFault(const db::Value& v) {
    if (blank(v)) return "No fax number";
    const std::string phone = v.asString();
    if (phone.size() > fax::kPhoneMax)
        return "Fax number of " + std::to_string(phone.size()) + " characters, over " + std::to_string(fax::kPhoneMax);
    if (!fax::IsDialableNumber(phone)) return "Fax number \"" + shown(v) + "\" cannot be dialled";
    return {};
}

// Why a queued row cannot be sent as it stands; empty when it can.
std::string jobRowFault(const db::Row& row, bool serverForwarding) {
    // 0 stands for "no job" wherever a sender or an outcome names its job.
    if (const int64_t job = row["JOB_INDEX"].asInt(); job <= 0)
        return "Job number " + std::to_string(job) + " is not above 0";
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
    return phoneFault(row["JOB_FAXPHONE"]);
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
    const ScanScope scan(scanningJobs_, core_.dm());
    const std::string sql = std::string(kClientKeys) + "SELECT " + kDueColumns +
                            ", c.CLIENT_PRIORITY AS CLIENT_PRIORITY FROM jobs j" + kClientJoin + kDueWhere +
                            kPriorityOrder;
    return uniqueDueJobs(session.select({"jobs", "clients"}, sql, {db::DbDate(now), db::DbTime(now)}), now);
}

std::vector<db::Row> OutgoingRoad::QueryDueJobs(db::Database& session, TDateTime now) {
    const std::string sql =
        std::string("SELECT ") + kDueColumns + " FROM jobs j" + kDueWhere + " ORDER BY j.JOB_INDEX ASC";
    return uniqueDueJobs(session.select({"jobs"}, sql, {db::DbDate(now), db::DbTime(now)}), now);
}

namespace {

// The columns the row check reads, of one job (?3) with each of its client rows; IS_DUE is
// the due rule of the due-jobs query itself, so both give the same rows.
const std::string kFullRowSql =
    "SELECT (" + kDueRule + ") AS IS_DUE,"
    " j.JOB_INDEX, j.JOB_ONHOLD, j.JOB_PROCESSED, j.JOB_ISINPROGRESS, j.JOB_SENDIMMEDIATELY,"
    " j.JOB_DATETOSEND, j.JOB_TIMETOSEND, j.JOB_SUBMITTER, j.JOB_SUBMITTERCOMPUTERNAME, j.JOB_FAXPHONE,"
    " j.JOB_ISCOVERONLY,"
    " (j.JOB_APFBLOB IS NULL OR length(j.JOB_APFBLOB) = 0) AS NO_DOCUMENT, c.CLIENT_PRIORITY AS CLIENT_PRIORITY"
    " FROM jobs j LEFT OUTER JOIN clients c"
    " ON lower(trim(j.JOB_SUBMITTERCOMPUTERNAME)) = lower(trim(c.CLIENT_NAME))"
    " WHERE j.JOB_INDEX = ?3";

// A queued row whose columns jobRowFault checks are surely sound, but for its fax number
// (checked on the value, cheaper than any pattern in SQL): flags 0 or 1 (the flag columns
// are numeric, so an integral real or a number as text is stored as an integer and a value
// equal to 0 or 1 is one), sent at once or on a real date (and time) in our own stored
// forms, not the forwarding submitter (?3), and a document or cover-only (the client
// priority is looked at with the client rows, apart). Only
// comparisons, for the row of every queued job; functions only where a row is dated. Any
// other row (one that is NULL here too) is read in full and checked by jobRowFault, which
// has the last word: this rule may send a sound row there, never pass an unfit one.
const std::string kSoundRow =
    "j.JOB_INDEX > 0 AND j.JOB_ONHOLD = 0 AND j.JOB_PROCESSED = 0 AND j.JOB_ISINPROGRESS = 0"
    " AND (j.JOB_SENDIMMEDIATELY = 1"
    "  OR (j.JOB_SENDIMMEDIATELY = 0 AND typeof(j.JOB_DATETOSEND) = 'text'"
    "   AND j.JOB_DATETOSEND GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
    "   AND j.JOB_DATETOSEND >= '0001-01-01' AND date(julianday(j.JOB_DATETOSEND)) IS j.JOB_DATETOSEND"
    "   AND (j.JOB_TIMETOSEND IS NULL OR (typeof(j.JOB_TIMETOSEND) = 'text'"
    "    AND (j.JOB_TIMETOSEND GLOB '[01][0-9]:[0-5][0-9]:[0-5][0-9]'"
    "     OR j.JOB_TIMETOSEND GLOB '2[0-3]:[0-5][0-9]:[0-5][0-9]')))))"
    " AND j.JOB_SUBMITTERCOMPUTERNAME <> ?3 AND j.JOB_SUBMITTER <> ?3"
    " AND (j.JOB_ISCOVERONLY = 1 OR length(j.JOB_APFBLOB) > 0)";

// What the screen reads of every queued row, in job order: the job number, workstation,
// its state (0 sound and not due, 1 sound and due, 2 read in full), and its fax number. For
// a sound row the due rule is kDueRule with the flags known to be 0 and the date known to
// be ours. The client rows are matched apart (ClientRows), as the join of the other
// selections would match them.
const std::string kScreenSql =
    "SELECT j.JOB_INDEX, j.JOB_SUBMITTERCOMPUTERNAME,"
    " CASE WHEN " + kSoundRow + " THEN (CASE WHEN j.JOB_SENDIMMEDIATELY = 1 OR j.JOB_DATETOSEND < ?1"
    "  OR (j.JOB_DATETOSEND = ?1 AND j.JOB_TIMETOSEND <= ?2) THEN 1 ELSE 0 END) ELSE 2 END,"
    " j.JOB_FAXPHONE FROM jobs j" + kQueuedWhere + " ORDER BY j.JOB_INDEX";

// The client rows' priorities by the name the join matches (lower(trim(name)): ASCII
// letters in lower case, without surrounding spaces), in the order the join gives them. Read
// once a scan; each job's workstation is then one look-up instead of a match against every
// client.
class ClientRows {
public:
    explicit ClientRows(db::Database& session) {
        for (auto& r : session.select({"clients"},
                                      "SELECT lower(trim(CLIENT_NAME)), CLIENT_PRIORITY FROM clients ORDER BY CLIENT_NAME"))
            byName_[r[0].asString()].push_back(r[1]);
    }
    // The priorities of the client rows a workstation matches; null when none does.
    const std::vector<db::Value>* find(std::string_view workstation) {
        if (lastValid_ && workstation == last_) return lastFound_;  // a client's jobs come in runs
        last_.assign(workstation);
        lastValid_ = true;
        key_.assign(workstation);
        const size_t b = key_.find_first_not_of(' ');
        key_ = b == std::string::npos ? std::string() : key_.substr(b, key_.find_last_not_of(' ') - b + 1);
        for (auto& ch : key_)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        auto it = byName_.find(key_);
        lastFound_ = it == byName_.end() ? nullptr : &it->second;
        return lastFound_;
    }

private:
    std::unordered_map<std::string, std::vector<db::Value>> byName_;
    std::string last_, key_;
    bool lastValid_ = false;
    const std::vector<db::Value>* lastFound_ = nullptr;
};

// A fax number jobRowFault passes, on the text as stored.
bool soundPhone(std::string_view phone) {
    if (phone.empty() || phone.size() > fax::kPhoneMax) return false;
    return fax::IsDialableNumber(std::string(phone));
}

db::Row currentRow(const db::Statement& st, std::shared_ptr<const std::vector<std::string>>& columns) {
    if (!columns) {
        auto names = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < st.columnCount(); ++i) names->push_back(st.columnName(i));
        columns = std::move(names);
    }
    std::vector<db::Value> values;
    values.reserve(columns->size());
    for (size_t i = 0; i < columns->size(); ++i) values.push_back(st.column(static_cast<int>(i)));
    return db::Row(columns, std::move(values));
}

}  // namespace

std::vector<OutgoingRoad::ScanJob> OutgoingRoad::ScreenJobRows(db::Database& session, TDateTime now) {
    const ScanScope scan(scanningJobs_, core_.dm());
    const db::Value today = db::DbDate(now), timeNow = db::DbTime(now);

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
    std::vector<ScanJob> jobs;
    bool anyNumeric = false, anySecondRow = false;
    auto addDue = [&](int64_t job, std::string workstation, bool numeric, double priority, int64_t whole) {
        anyNumeric = anyNumeric || numeric;
        keys.push_back({numeric, priority, job, jobs.size()});
        jobs.push_back({job, std::move(workstation), static_cast<int>(whole)});
    };
    auto addDueValue = [&](int64_t job, std::string workstation, const db::Value& p) {
        const bool numeric = p.isInt() || p.isReal();
        addDue(job, std::move(workstation), numeric, numeric ? p.asReal() : 0.0, p.asInt());
    };

    // Unfit rows are ended only once the screen's statements are done: a write waits for
    // every reader of the file, this session's own ones too.
    std::vector<std::pair<db::Row, std::string>> faults;
    {
        ClientRows clients(session);
        auto conn = session.connection({"jobs", "clients"});
        db::Statement screen(*conn, kScreenSql);
        screen.bindAll({today, timeNow, std::string(kForwardingSubmitter)});
        std::optional<db::Statement> full;  // made for the first row that must be read in full
        std::shared_ptr<const std::vector<std::string>> fullColumns;
        while (screen.step()) {
            const int64_t job = screen.columnInt(0);
            const int64_t state = screen.columnInt(2);
            // A NULL workstation matches no client, as in the join.
            const std::vector<db::Value>* priorities =
                screen.columnType(1) == db::Statement::Type::Null ? nullptr : clients.find(screen.columnText(1));
            bool inFull = state == 2 || !soundPhone(screen.columnText(3));
            if (priorities)
                for (const auto& p : *priorities) inFull = inFull || p.isText() || p.isBlob();
            if (!inFull) {
                if (state != 1) continue;
                std::string workstation(screen.columnText(1));
                if (!priorities) {
                    addDue(job, std::move(workstation), false, 0.0, 0);
                    continue;
                }
                anySecondRow = anySecondRow || priorities->size() > 1;
                for (const auto& p : *priorities) addDueValue(job, workstation, p);
                continue;
            }
            if (!full) full.emplace(*conn, kFullRowSql);
            full->reset();
            full->bindAll({today, timeNow, job});
            bool first = true;
            while (full->step()) {
                db::Row row = currentRow(*full, fullColumns);
                anySecondRow = anySecondRow || !first;
                if (row["IS_DUE"].asInt() != 0 && isDue(row, now))
                    addDueValue(job, row["JOB_SUBMITTERCOMPUTERNAME"].asString(), row["CLIENT_PRIORITY"]);
                if (!first) continue;
                first = false;
                if (auto* s = modems_.FindSenderByJob(job); s && s->InUse) continue;
                std::string reason = jobRowFault(row, forwardingJobs_.IsServerForwardingJob(job));
                if (!reason.empty()) faults.emplace_back(std::move(row), std::move(reason));
            }
        }
    }

    // What this run keeps per job is dropped once the job has left the table.
    forwardingJobs_.LoadForwardingJobs();
    if (!SendAttemptsMade.empty() || !forwardingJobs_.ForwardedJobs.empty()) {
        std::vector<int64_t> present;  // sorted: a tree of every job number costs more than the select
        {
            db::Statement all(*session.connection({"jobs"}), "SELECT JOB_INDEX FROM jobs ORDER BY JOB_INDEX");
            while (all.step()) present.push_back(all.column(0).asInt());
        }
        auto gone = [&](const auto& e) { return !std::binary_search(present.begin(), present.end(), e.first); };
        std::erase_if(SendAttemptsMade, gone);
        if (std::erase_if(forwardingJobs_.ForwardedJobs, gone) > 0) forwardingJobs_.SaveForwardingJobs();
    }

    std::map<int64_t, std::string> unfit;
    std::unordered_set<int64_t> ended;
    for (auto& [row, reason] : faults) {
        const int64_t job = row["JOB_INDEX"].asInt();
        auto before = UnfitJobs.find(job);
        if (before != UnfitJobs.end() && before->second == reason && EndJobFailed(session, row, reason)) {
            ended.insert(job);
            continue;
        }
        unfit.emplace(job, std::move(reason));
    }
    UnfitJobs = std::move(unfit);

    if (anyNumeric)  // else the keys are in job order already
        std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
            if (a.numeric != b.numeric) return a.numeric;
            if (a.numeric && a.priority != b.priority) return a.priority > b.priority;
            return a.job < b.job;
        });
    // One job number once: a submitter matching two client rows must not send its job twice.
    std::unordered_set<int64_t> seen;
    std::vector<ScanJob> due;
    due.reserve(keys.size());
    for (const Key& k : keys)
        if (!ended.count(k.job) && (!anySecondRow || seen.insert(k.job).second)) due.push_back(std::move(jobs[k.at]));
    return due;
}

bool OutgoingRoad::EndJobFailed(db::Database& session, const db::Row& row, const std::string& reason) {
    const int64_t job = row["JOB_INDEX"].asInt();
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
