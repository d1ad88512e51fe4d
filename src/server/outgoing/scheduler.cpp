// The outgoing job scheduler: on every fax-timer tick it selects the due jobs (highest
// client priority first, then by job number), checks each submitter, picks a free sender
// in two passes (modems not listening first, then modems whose call monitoring can be
// interrupted) and hands the job to the send preparation. Scans run one at a time; the
// fax timer stays off while every sender is busy.
#include "server/main.h"

#include "delivery/outcopies.h"
#include "fax/protocol/faxsession.h"
#include "server/outgoing/sendprep.h"
#include "storage/dbdates.h"
#include "storage/settings.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace kv::server {

namespace {

std::string canonical(const std::string& name) {
    size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
    std::string s = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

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

// One job number once: a submitter matching two client rows must not send its job twice.
// Rows whose date only the row rule can read are kept when due.
std::vector<db::Row> uniqueDueJobs(std::vector<db::Row> rows, TDateTime now) {
    std::set<int64_t> seen;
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

void TFmKVServer2Main::WmSendAvailableFaxes() {
    try {
        dm_.ForceAllTablesOpen();
        dm_.JobTable->refresh();
    } catch (...) {
    }
    LogMessage("[WmSendAvailbleFaxes]Scanning for Outgoing Fax Jobs...");
    SetFaxTimer("WmSendAvailableFaxes", false);
    bool empty = true;
    try {
        empty = dm_.JobTable->isEmpty();
    } catch (...) {
    }
    if (empty) {
        LogMessage("[WmSendAvailableFaxes] No Jobs in table");
        SetFaxTimer("WmSendAvailableFaxes", SendersExist());
        return;
    }
    RefreshModemStatus();
    SendAvailableFaxes();
}

void TFmKVServer2Main::SendAvailableFaxes() {
    const std::string P = "[SendAvailableFaxes]";
    if (ChangingHoldStatus || DeletingJobs || ChangingJobParams || ResettingInProcessFlags || ResettingProcessedFlags) {
        LogMessage(P + " Cannot Perform Operation: DB being changed by user");
        SetFaxTimer("SendAvailableFaxes", SendersExist());
        return;
    }
    if (!ScanAllowed) {
        LogMessage(P + " Reentrancy denied");
        SetFaxTimer("SendAvailableFaxes", SendersExist());
        return;
    }
    view_.SetStatusPanelText(6, "Checking fax jobs...");
    bool keepTimer = true, fallback = false;
    if (ShutdownInProgress) return;

    ScanAllowed = false;
    struct ScanEnd {
        TFmKVServer2Main& w;
        ~ScanEnd() {
            w.ScanAllowed = true;
            w.view_.SetStatusPanelText(6, "");
        }
    } scanEnd{*this};

    if (AllSendersBusy()) {
        LogMessage(P + "Scanning Suspended (All modems busy)");
        return;
    }

    std::unique_ptr<db::Database> session;  // the scan's private session, apart from the grids
    try {
        dm_.JobTable->refresh();
        const int64_t total = dm_.JobTable->recordCount();
        session = std::make_unique<db::Database>(dm_.database().folder(), dm_.database().locks());
        const TDateTime now = Now();
        std::vector<db::Row> rows;
        bool screened = false;
        try {
            rows = ScreenJobRows(*session, now);
            screened = true;
        } catch (const std::exception& e) {
            // The queue still goes; the checks of the due rule and the preparation still hold.
            LogMessage(P + " Job rows could not be checked: " + e.what());
        }
        if (!screened) rows = QueryDueJobsByPriority(*session, now);
        if (rows.empty() && total > 0) {
            rows = QueryDueJobs(*session, now);
            fallback = true;
        }
        LogMessage(P + " " + std::to_string(rows.size()) + " Eligible Faxes Found from " + std::to_string(total) +
                   " total jobs");
        for (const auto& row : rows) {
            // Between rows the loop gets its turn only when something waits for it: a pause
            // of clock time per row would make the scan as long as the queue.
            loop_.yieldIfBusy();
            if (ShutdownInProgress) break;
            if (AllSendersBusy()) {
                keepTimer = false;
                break;
            }
            const int job = static_cast<int>(row["JOB_INDEX"].asInt());
            const std::string workstation = row["JOB_SUBMITTERCOMPUTERNAME"].asString();
            const std::string jobText = std::to_string(job);
            bool pass = false;
            const bool serverForwarding = workstation == kForwardingSubmitter && IsServerForwardingJob(job);
            if (UnfitJobs.count(job)) {
                pass = true;  // ends failed at the next scan unless mended by then
            } else if (!serverForwarding && !IsSubmitterEnabled(workstation)) {
                LogMessage(P + " Fax Job " + jobText + " Skipped " + workstation + " is not an enabled network client");
                pass = true;
            } else {
                // The result is a snapshot taken before the pauses: the row as stored now decides.
                auto live = session->select({"jobs"}, "SELECT * FROM jobs WHERE JOB_INDEX = ?", {job});
                if (live.empty()) {
                    pass = true;
                } else if (live[0]["JOB_PROCESSED"].asBool()) {
                    LogMessage(P + " Fax Job " + jobText + " Skipped (Done)");
                    pass = true;
                } else if (live[0]["JOB_ISINPROGRESS"].asBool()) {
                    LogMessage(P + " Fax Job " + jobText + " Skipped (In Process)");
                    pass = true;
                } else if (live[0]["JOB_ONHOLD"].asBool() || !isDue(live[0], Now())) {
                    pass = true;
                }
            }
            if (!pass) {
                const int priority =
                    fallback ? 1 : (row.has("CLIENT_PRIORITY") ? static_cast<int>(row["CLIENT_PRIORITY"].asInt()) : 0);
                TFaxSenderRecord* sender = GetAvailableSender(workstation);
                if (!sender && !SendersExist()) {
                    LogMessage(P + " No Modem has been configured for sending faxes");
                    prompter_.error("No Modem has been configured for sending faxes");
                    break;
                }
                if (!sender) {
                    LogMessage(P + " Scanning Suspended (No Sender Available)");
                    SetFaxTimer("SendAvailableFaxes", false);
                    keepTimer = false;
                    break;
                }
                if (!ShutdownInProgress) {
                    const int modem = sender->ModemNumber;
                    sender->InUse = true;
                    LogMessage(P + " Processing Fax Job: " + jobText + " On Modem " + std::to_string(modem));
                    view_.SetStatusPanelText(6, "Processing Fax Job: " + jobText);
                    sender->JobIndex = job;
                    try {
                        dm_.JobTable->refresh();
                    } catch (...) {
                    }
                    WaitTicks(2);
                    view_.RefreshActiveGrid();
                    if ((sender = FindSenderByModem(modem))) {
                        try {
                            SendFaxJob(sender, job, priority);
                        } catch (const std::exception& e) {
                            // The job was not marked yet: it stays due. Its sender must not
                            // stay taken by an attempt that never started.
                            LogMessage(P + " Fax Job: " + jobText + " preparation failed with exception: " + e.what());
                            if (auto* s = FindSenderByModem(modem); s && s->JobIndex == job) {
                                s->InUse = false;
                                s->JobIndex = 0;
                            }
                            break;
                        }
                    }
                }
            }
            if (ShutdownInProgress) break;
            loop_.yieldIfBusy();
        }
    } catch (const std::exception& e) {
        LogMessage(P + " Scan failed: " + e.what());
    }
    session.reset();
    if (keepTimer) {
        try {
            SetFaxTimer("SendAvailableFaxes", SendersExist());
        } catch (...) {
        }
    }
}

namespace {
// Marks a job scan running for its lifetime, with the clients' priorities read afresh.
class ScanScope {
public:
    ScanScope(bool& flag, db::Tdm& dm) : flag_(flag) {
        flag_ = true;
        try {
            if (dm.Clienttable && dm.Clienttable->active()) dm.Clienttable->refresh();
        } catch (...) {
            // The scan goes on with the priorities last read.
        }
    }
    ~ScanScope() { flag_ = false; }
    ScanScope(const ScanScope&) = delete;
    ScanScope& operator=(const ScanScope&) = delete;

private:
    bool& flag_;
};
}  // namespace

std::vector<db::Row> TFmKVServer2Main::QueryDueJobsByPriority(db::Database& session, TDateTime now) {
    const ScanScope scan(ScanningJobs, dm_);
    const std::string sql =
        std::string("SELECT ") + kDueColumns +
        ", c.CLIENT_PRIORITY AS CLIENT_PRIORITY FROM jobs j LEFT OUTER JOIN clients c"
        " ON lower(trim(j.JOB_SUBMITTERCOMPUTERNAME)) = lower(trim(c.CLIENT_NAME))" +
        kDueWhere + kPriorityOrder;
    return uniqueDueJobs(session.select({"jobs", "clients"}, sql, {db::DbDate(now), db::DbTime(now)}), now);
}

std::vector<db::Row> TFmKVServer2Main::QueryDueJobs(db::Database& session, TDateTime now) {
    const std::string sql =
        std::string("SELECT ") + kDueColumns + " FROM jobs j" + kDueWhere + " ORDER BY j.JOB_INDEX ASC";
    return uniqueDueJobs(session.select({"jobs"}, sql, {db::DbDate(now), db::DbTime(now)}), now);
}

std::vector<db::Row> TFmKVServer2Main::ScreenJobRows(db::Database& session, TDateTime now) {
    const ScanScope scan(ScanningJobs, dm_);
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
    std::set<int> present;
    for (const auto& r : session.select({"jobs"}, "SELECT JOB_INDEX FROM jobs"))
        present.insert(static_cast<int>(r[0].asInt()));
    std::erase_if(SendAttemptsMade, [&](const auto& e) { return !present.count(e.first); });
    LoadForwardingJobs();
    if (std::erase_if(ForwardedJobs, [&](const auto& e) { return !present.count(e.first); }) > 0) SaveForwardingJobs();

    std::map<int, std::string> unfit;
    std::set<int> seen, ended;
    for (const auto& row : rows) {
        const int job = static_cast<int>(row["JOB_INDEX"].asInt());
        if (!seen.insert(job).second) continue;  // a second client row of the same name
        if (auto* s = FindSenderByJob(job); s && s->InUse) continue;
        std::string reason = jobRowFault(row, IsServerForwardingJob(job));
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

bool TFmKVServer2Main::EndJobFailed(db::Database& session, const db::Row& row, const std::string& reason) {
    const int job = static_cast<int>(row["JOB_INDEX"].asInt());
    const std::string P = "[SendAvailableFaxes] Fax Job " + std::to_string(job);
    try {
        const bool keep = IncomingOptions(*dm_.OptTable).asBool("OPTS_KEEPPROCESSEDJOBS");
        const TDateTime now = Now();
        auto fit = [&](const char* column, const std::string& text) {
            return delivery::fitColumn(session, "kvssent", column, text);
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
        LogMessage(P + " could not be ended failed (" + reason + "): " + e.what());
        return false;
    }
    LogMessage(P + " Failed: " + reason);
    return true;
}

bool TFmKVServer2Main::IsSubmitterEnabled(const std::string& workstation) const {
    // The forwarding submitter is no client name: only the server's own jobs carry it, and
    // the scan knows those by their job numbers.
    const std::string want = canonical(workstation);
    return std::any_of(ClientNames.begin(), ClientNames.end(),
                       [&](const std::string& n) { return canonical(n) == want; });
}

bool TFmKVServer2Main::CanSendOnModem(int modemNumber, const std::string& workstation) {
    // Rules belong to the client, however its name was typed: case and surrounding blanks
    // do not matter, and any row that forbids sending wins.
    auto rows = dm_.database().select(
        {"privacy"}, "SELECT CANSEND FROM privacy WHERE MODEMNUMBER = ? AND lower(trim(COMPUTERNAME)) = ?",
        {modemNumber, canonical(workstation)});
    for (auto& r : rows)
        if (!r[0].asBool()) return false;
    return true;
}

TFaxReceiverRecord* TFmKVServer2Main::FindMonitoringReceiver(int modemNumber) {
    // A look through the records in memory: no pause between them, so choosing a sender
    // does not take longer with every receiving modem.
    if (!FaxReceivers) return nullptr;
    for (size_t i = 0; FaxReceivers && i < FaxReceivers->size(); ++i) {
        auto* r = (*FaxReceivers)[i].get();
        if (r && r->MonitoringCalls && r->ModemNumber == modemNumber) return r;
    }
    return nullptr;
}

bool TFmKVServer2Main::AllSendersBusy() const {
    if (!FaxSenders) return true;
    for (auto& s : *FaxSenders)
        if (!s->InUse) return false;
    return true;
}

TFaxSenderRecord* TFmKVServer2Main::GetAvailableSender(const std::string& workstation) {
    const std::string G = "[GetAvailableSender]";
    LogMessage(G + " Finding an available modem...");
    if (!FaxSenders) return nullptr;
    std::vector<int> modems;
    for (auto& s : *FaxSenders) modems.push_back(s->ModemNumber);

    for (int n : modems) {
        const std::string m = std::to_string(n);
        LogMessage(G + "[1] Checking Modem " + m + " Availability");
        if (!CanSendOnModem(n, workstation)) {
            LogMessage(G + "[1] Modem " + m + " privacy options prohibit sending on this modem");
            continue;
        }
        auto* s = FindSenderByModem(n);
        if (!s) continue;
        if (s->InUse) {
            LogMessage(G + "[1] Modem " + m + " sender is in use");
            continue;
        }
        LogMessage(G + "[1] Modem " + m + " is not in use");
        if (!FindMonitoringReceiver(n)) {
            LogMessage(G + "[1] Modem " + m + " Selected to Send Fax (modem is not a receiver)");
            return FindSenderByModem(n);
        }
        LogMessage(G + "[1] Modem " + m + " is monitoring calls, keep looking");
    }

    if (AllSendersBusy()) {
        LogMessage(G + "[2] Pass 2 - Aborted (all senders are busy)");
        LogMessage(G + " No modem available for sending fax");
        return nullptr;
    }
    LogMessage(G + "[2] Pass 2 - (Receivers monitoring calls will be shutdown to send fax)");
    for (int n : modems) {
        const std::string m = std::to_string(n);
        if (!CanSendOnModem(n, workstation)) {
            LogMessage(G + "[2] Modem " + m + " privacy options prohibit sending on this port");
            continue;
        }
        auto* s = FindSenderByModem(n);
        if (!s) continue;
        if (s->InUse) {
            LogMessage(G + "[2] Modem " + m + " sender is in use");
            continue;
        }
        LogMessage(G + "[2] Modem " + m + " sender is not in use");
        auto* r = FindMonitoringReceiver(n);
        if (!r) {
            LogMessage(G + "[2] Modem " + m + " selected (no receiver on modem");
        } else {
            if (r->InUse) {
                LogMessage(G + "[2] Modem " + m + " receiver is in use ");
                continue;
            }
            LogMessage(G + "[2] Modem " + m + " receiver is not in use");
            LogMessage(G + "[2] Call Monitoring on Modem " + m + " is being shutdown");
            r->FaxFinished = false;
            r->CancellingMonitor = true;
            try {
                if (r->ReceiveFax) r->ReceiveFax->CancelSession();
            } catch (...) {
            }
            bool fired = true;
            if (r->UseTapi) {
                try {
                    if (r->TapiDevice) r->TapiDevice->closeTapiPort();
                } catch (...) {
                }
                WaitTicks(18);
                if ((r = FindReceiverByModem(n))) r->FaxFinished = true;
            } else {
                LogMessage(G + "[2] Waiting for Modem " + m + " Fax Finished Event...");
                fired = WaitTicksUntil(
                    [this, n] {
                        auto* x = FindReceiverByModem(n);
                        return !x || x->FaxFinished;
                    },
                    std::chrono::milliseconds(5001), 2);
                LogMessage(G + "[2] Waiting for Modem " + m + " Fax Finished Event " +
                           (fired ? "Fired" : "DID NOT FIRE (Tick Count > 10)"));
            }
            if ((r = FindReceiverByModem(n))) {
                r->CancellingMonitor = false;
                r->FaxFinished = false;
            }
            if (!fired) {
                // The receiver may still hold the line: sending now would put two sessions
                // on one port. It is left to answer calls and the modem is passed over.
                LogMessage(G + "[2] Modem " + m + " skipped: its receiver did not stop");
                if (r && r->ReceiveFax && !r->ReceiveFax->SessionActive()) {
                    try {
                        StartUpReceiver(*r);
                    } catch (const std::exception& e) {
                        LogMessage(G + "[2] Receiver on Modem " + m + " could not be restarted: " + e.what());
                    }
                }
                continue;
            }
            LogMessage(G + "[2] Receive Mode Cancelled on Modem " + m);
        }
        if ((s = FindSenderByModem(n)) && !s->InUse) {
            LogMessage(G + " Modem " + m + " selected to send fax");
            return s;
        }
    }
    LogMessage(G + " No modem available for sending fax");
    return nullptr;
}

int TFmKVServer2Main::ResetInProgressFlags() {
    // Nothing is sending yet, so every mark is left from the last run. One statement each,
    // however many rows the table holds. Jobs whose outcome the journal holds stay marked
    // until their updater records them.
    std::string notReplayed;
    db::Params params;
    for (const auto& rec : ReplayedOutcomes) {
        notReplayed += notReplayed.empty() ? " AND JOB_INDEX NOT IN (?" : ", ?";
        params.push_back(rec.jobNumber);
    }
    if (!notReplayed.empty()) notReplayed += ")";
    auto& db = dm_.database();
    const int changed = static_cast<int>(
        db.execute({"jobs"}, "UPDATE jobs SET JOB_ISINPROGRESS = 0 WHERE JOB_ISINPROGRESS <> 0" + notReplayed, params));
    // A job marked processed without its sent row was never recorded: it is due again.
    const int64_t lost = db.execute({"jobs", "kvssent"},
                                    "UPDATE jobs SET JOB_PROCESSED = 0 WHERE JOB_PROCESSED <> 0 AND JOB_INDEX NOT IN "
                                    "(SELECT FS_JOB FROM kvssent WHERE FS_JOB IS NOT NULL)" +
                                        notReplayed,
                                    params);
    if (lost > 0)
        LogMessage("[ResetInProgressFlags] " + std::to_string(lost) +
                   " job(s) marked processed without a sent fax row are due again");
    try {
        if (dm_.JobTable->active()) dm_.JobTable->refresh();
    } catch (...) {
    }
    return changed;
}

}  // namespace kv::server
