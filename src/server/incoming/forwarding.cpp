// Fax-to-fax forwarding: a received fax whose modem has forwarding rules becomes one fax
// job per matching rule, submitted by the server itself and sent by the normal scheduler.
// Rules with caller filters match by the caller's digits on any modem, the others by the
// receiving modem; a rule may be limited to a window of time. Each request carries its own
// fax and caller, and each job row is written whole in one statement. The jobs made are
// listed with their received fax's details, so that their lead sheets survive a restart.
#include "server/incoming/incomingroad.h"

#include "storage/zipblob.h"
#include "platform/folders.h"
#include "platform/ignored.h"
#include "platform/inifile.h"
#include "storage/dbdates.h"
#include "storage/funcs.h"
#include "storage/settings.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <string_view>

namespace kv::server {

namespace {
const char* const kRuleColumns =
    "FF_INDEX, FF_SELECTED, FF_USEDATETIME, FF_BEGINDATE, FF_BEGINTIME, FF_ENDDATE, FF_ENDTIME";

// Whole seconds since the date-time origin; the tables keep times to the second.
long long seconds(TDateTime t) { return static_cast<long long>(std::floor(t * 86400.0 + 1e-6)); }

// A selected rule whose window (when it has one) holds the moment; both ends included.
bool ruleTakes(const db::Row& rule, TDateTime received) {
    if (!rule["FF_SELECTED"].asBool()) return false;
    if (!rule["FF_USEDATETIME"].asBool()) return true;
    auto at = [&rule](const char* date, const char* time) {
        return db::ReadDbDate(rule[date]).value_or(0) + db::ReadDbTime(rule[time]).value_or(0);
    };
    const long long moment = seconds(received);
    return seconds(at("FF_BEGINDATE", "FF_BEGINTIME")) <= moment && moment <= seconds(at("FF_ENDDATE", "FF_ENDTIME"));
}
}  // namespace

const TForwardRequest* ForwardingJobs::ForwardDetailsOfJob(int64_t jobIndex) {
    LoadForwardingJobs();
    auto it = ForwardedJobs.find(jobIndex);
    return it == ForwardedJobs.end() || !it->second ? nullptr : &*it->second;
}

namespace {
std::filesystem::path forwardingJobsFile() {
    const std::filesystem::path folder = SettingsFolder.empty() ? settingsFolderPath() : std::filesystem::path(SettingsFolder);
    return folder / "ForwardingJobs.txt";
}

// One line a job: its number, then the received fax's date and time (exact day numbers),
// pages and caller, separated by tabs. The caller comes from the far end, so its tabs,
// line breaks and other control bytes, and '%' itself, are written as %XX.
constexpr char kSep = '\t';

std::string escapedCaller(const std::string& caller) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : caller) {
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> unescapedCaller(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        if (text.size() - i < 3) return std::nullopt;
        const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::string numberText(double v) {
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

template <typename N>
bool readWhole(std::string_view text, N& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (size_t from = 0;;) {
        const size_t at = line.find(kSep, from);
        fields.push_back(line.substr(from, at - from));
        if (at == std::string_view::npos) return fields;
        from = at + 1;
    }
}

// The received fax's details of a line; nothing when they are missing (a list written
// before they were kept) or damaged.
std::optional<TForwardRequest> detailsOf(const std::vector<std::string_view>& fields) {
    TForwardRequest r;
    if (fields.size() != 5 || !readWhole(fields[1], r.ForwardDate) || !readWhole(fields[2], r.ForwardTime) ||
        !std::isfinite(r.ForwardDate) || !std::isfinite(r.ForwardTime) || !readWhole(fields[3], r.ForwardPages))
        return std::nullopt;
    auto caller = unescapedCaller(fields[4]);
    if (!caller) return std::nullopt;
    r.ForwardCallerId = std::move(*caller);
    return r;
}
}  // namespace

bool ForwardingJobs::IsServerForwardingJob(int64_t jobIndex) {
    LoadForwardingJobs();
    return ForwardedJobs.count(jobIndex) > 0;
}

void ForwardingJobs::LoadForwardingJobs() {
    if (ForwardingJobsLoaded) return;
    ForwardingJobsLoaded = true;
    std::ifstream in(forwardingJobsFile());
    std::string line;
    while (std::getline(in, line)) {
        // A comment or a damaged number is no job; a job whose details cannot be read stays
        // a forwarding job without them.
        const auto fields = fieldsOf(line);
        long long n = 0;
        if (readWhole(fields[0], n) && n > 0) ForwardedJobs.try_emplace(n, detailsOf(fields));
    }
}

void ForwardingJobs::SaveForwardingJobs() {
    std::string text =
        "# Fax jobs this server made by forwarding: job number, then the received fax's date and time (days since "
        "1899-12-30), pages and caller (%XX for control bytes and '%'), separated by tabs\n";
    for (const auto& [job, details] : ForwardedJobs) {
        text += std::to_string(job);
        if (details)
            for (const std::string& field : {numberText(details->ForwardDate), numberText(details->ForwardTime),
                                             std::to_string(details->ForwardPages), escapedCaller(details->ForwardCallerId)})
                text += kSep + field;
        text += '\n';
    }
    try {
        const auto file = forwardingJobsFile();
        std::error_code ec;
        if (!std::filesystem::is_directory(file.parent_path(), ec) &&
            std::filesystem::create_directories(file.parent_path(), ec))
            std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
        writeFileAtomically(file, text, 0600);
    } catch (const std::exception& e) {
        core_.LogMessage(std::string("[ForwardToFaxJobs] The list of forwarding jobs could not be kept: ") + e.what());
    }
}

void IncomingRoad::SelectFilteredRules(const std::string& digits, TDateTime received, std::vector<int64_t>& rules) {
    auto& db = core_.dm().database();
    const auto filters = db.select({"forwardingfilters"},
                                   "SELECT FN_INDEX FROM forwardingfilters WHERE FN_FROMNUMBER = ? ORDER BY rowid", {digits});
    for (const auto& f : filters) {
        if (f[0].isNull()) continue;
        const auto rule = db.select({"forwarding"}, std::string("SELECT ") + kRuleColumns + " FROM forwarding WHERE FF_INDEX = ?",
                                    {f[0].asInt()});
        if (!rule.empty() && ruleTakes(rule.front(), received)) rules.push_back(f[0].asInt());
    }
}

void IncomingRoad::SelectUnfilteredRules(int modemNumber, TDateTime received, std::vector<int64_t>& rules) {
    const auto rows = core_.dm().database().select(
        {"forwarding", "forwardingfilters"},
        std::string("SELECT ") + kRuleColumns +
            " FROM forwarding WHERE FF_INDEX NOT IN (SELECT FN_INDEX FROM forwardingfilters WHERE FN_INDEX IS NOT NULL)"
            " AND FF_MODEMNUMBER = ? ORDER BY FF_INDEX",
        {modemNumber});
    for (const auto& rule : rows)
        if (ruleTakes(rule, received)) rules.push_back(rule["FF_INDEX"].asInt());
}

void IncomingRoad::ForwardToFaxJobs(int modemNumber, const TForwardRequest& request) {
    auto& db = core_.dm().database();
    int made = 0;
    forwardingJobs_.LoadForwardingJobs();
    const size_t known = forwardingJobs_.ForwardedJobs.size();
    try {
        // Details of jobs that have left the table are no longer needed.
        for (auto it = forwardingJobs_.ForwardedJobs.begin(); it != forwardingJobs_.ForwardedJobs.end();)
            it = db.select({"jobs"}, "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {it->first}).empty()
                     ? forwardingJobs_.ForwardedJobs.erase(it)
                     : std::next(it);

        const TDateTime received = request.ForwardDate + request.ForwardTime;
        std::vector<int64_t> rules;
        SelectFilteredRules(DigitsOnly(request.ForwardCallerId), received, rules);
        SelectUnfilteredRules(modemNumber, received, rules);

        std::optional<db::Blob> image;
        if (!rules.empty() && fileExists(request.ForwardFile)) image = db::zippedBlob(request.ForwardFile);
        for (int64_t ruleIndex : rules) {
            const auto rule = db.select({"forwarding"}, "SELECT FF_RECIPIENT, FF_FAXTONUMBER FROM forwarding WHERE FF_INDEX = ?",
                                        {ruleIndex});
            if (rule.empty()) continue;
            if (!image) {
                core_.LogMessage("[ForwardToFaxJobs] Rule " + std::to_string(ruleIndex) + " skipped: the fax " +
                           request.ForwardFile + " could not be stored");
                continue;
            }
            const TDateTime now = core_.Now();
            auto c = db.connection({"jobs"});
            c->execute(
                "INSERT INTO jobs (JOB_SENDTO, JOB_FAXPHONE, JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_ISCOVERONLY, "
                "JOB_TEMPLATENAME, JOB_DATESUBMITTED, JOB_TIMESUBMITTED, JOB_SENDIMMEDIATELY, JOB_ISINPROGRESS, "
                "JOB_PROCESSED, JOB_APFBLOB) VALUES (?, ?, ?, ?, 0, '', ?, ?, 1, 0, 0, ?)",
                {db::fitColumn(db, "jobs", "JOB_SENDTO", rule.front()["FF_RECIPIENT"].asString()),
                 db::fitColumn(db, "jobs", "JOB_FAXPHONE", rule.front()["FF_FAXTONUMBER"].asString()),
                 kForwardingSubmitter, kForwardingSubmitter, db::DbDate(now), db::DbTime(now), *image});
            forwardingJobs_.ForwardedJobs[c->lastInsertRowid()] = request;
            ++made;
        }
        if (made > 0) ForceDeleteFile(request.ForwardFile);
    } catch (const std::exception& e) {
        core_.LogMessage(std::string("[ForwardToFaxJobs] ") + e.what());
    }
    if (made > 0 || forwardingJobs_.ForwardedJobs.size() != known) forwardingJobs_.SaveForwardingJobs();
    try {
        if (core_.dm().JobTable->active()) core_.dm().JobTable->refresh();
    } catch (...) {
        kv::ignoreError("the jobs grid refresh is cosmetic; the jobs are written");
    }
    core_.view().RefreshActiveGrid();
}

}  // namespace kv::server
