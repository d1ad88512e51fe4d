// The activity views' state: message log lines with their limit and mirror file, the
// thread-messages tree with its pruning, the thread-status rows and the small line windows.
#include "server/core/logs.h"

#include "fax/format/faxcodes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace kv::server {

int Notifier::subscribe(Listener listener) {
    // Ids only rise and are not handed out again. The map therefore calls listeners in order of
    // subscription, and an id found missing during a notification cannot have passed to a newer
    // listener.
    const int id = next_++;
    listeners_[id] = std::make_shared<Listener>(std::move(listener));
    return id;
}

void Notifier::unsubscribe(int id) {
    listeners_.erase(id);
}

void Notifier::notify() const {
    // A listener may unsubscribe itself (or another) while it runs: the one running stays
    // alive through its call, and one taken away before its turn is not called.
    std::vector<std::pair<int, std::shared_ptr<Listener>>> now(listeners_.begin(), listeners_.end());
    // The loop walks a snapshot: a listener added by a running one waits for the next
    // notification.
    for (const auto& [id, l] : now)
        if (listeners_.count(id) && *l) (*l)();
}

TDateTime nowWithMilliseconds() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    CivilDateTime c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    // The civil fields stop at whole seconds, so the milliseconds are added as a fraction of a
    // day: 500 ms is 500 / 86400000.
    return encodeDateTime(c) + static_cast<double>(ms) / 86400000.0;
}

namespace {
struct Parts {
    int year, month, day, hour, minute, second, millisecond;
};
// Split to the millisecond (decodeDateTime rounds to the second).
Parts split(TDateTime t) {
    const double days = std::floor(t);
    long long ms = std::llround((t - days) * 86400000.0);
    double whole = days;
    // Rounding can reach a full day: 23:59:59.9996 gives 86400000 ms, which must become
    // 00:00:00.000 of the next day, or the hour would read 24.
    if (ms >= 86400000LL) {
        ms -= 86400000LL;
        whole += 1;
    }
    const CivilDateTime d = decodeDateTime(whole);
    // For example, 3723004 ms splits into hour 1, minute 2, second 3 and millisecond 4.
    return {d.year, d.month, d.day, static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
            static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000)};
}
}  // namespace

std::string ClockTimeWithMilliseconds(TDateTime t) {
    const Parts p = split(t);
    // Hours 0 and 12 both show as 12, so 00:05 reads "12:05" am and 13:05 reads "01:05" pm.
    const int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d %s", h12, p.minute, p.second, p.millisecond,
                  p.hour < 12 ? "am" : "pm");
    return buf;
}

// ---- Message Log ----------------------------------------------------------------------

std::string MessageLog::entry(const std::string& text) const {
    // A scan logs a line per job: the date and time are written once a second.
    const TDateTime now = clock_();
    const double days = std::floor(now);
    // A running number for the second: day 2 at 00:00:05 gives 2 * 86400 + 5 = 172805. Rounding to
    // milliseconds before the division keeps a time stored a hair below a full second from
    // counting as the second before.
    const int64_t second = static_cast<int64_t>(days) * 86400 + std::llround((now - days) * 86400000.0) / 1000;
    // The test is for a different second, not a later one, so a clock set back also renews the
    // stamp. The empty test covers the first entry, whatever its second.
    if (second != stampSecond_ || stamp_.empty()) {
        stamp_ = "[ " + shortDateText(now) + " " + longTimeText24(now) + " ]";
        stampSecond_ = second;
    }
    return stamp_ + text;
}

void MessageLog::append(std::string line) {
    // The file gets the line first, because the push below moves the text away. Flushing each line
    // keeps the file current even if the program ends abruptly.
    if (mirror_.is_open()) {
        mirror_ << line << '\n';
        mirror_.flush();
    }
    lines_.push_back(std::move(line));
}

void MessageLog::LogMessage(const std::string& text) {
    // Each entry ends in a line break, so the box counts one line more than its entries:
    // the entry that would follow the 1000th starts the log again.
    if (lines_.size() + 1 > kLimit) {
        // At 1000 stored lines, 1000 + 1 exceeds the limit and the log restarts with two lines,
        // the notice and the new entry. The lines are emptied here rather than through clear(), so
        // that listeners are told once, when both are in place.
        lines_.clear();
        append(entry("Messages cleared"));
    }
    append(entry(text));
    changed.notify();
}

void MessageLog::clear() {
    lines_.clear();
    changed.notify();
}

bool MessageLog::mirrorTo(const std::string& file) {
    // The old file is closed before the new one is tried, so a failed open leaves the log with no
    // mirror; append then skips the file.
    if (mirror_.is_open()) mirror_.close();
    if (file.empty()) return true;
    mirror_.open(file, std::ios::app);
    return mirror_.is_open();
}

namespace {
bool writeFile(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
    // Closing before the check matters: buffered text may reach the disk only now, and a failure
    // then still turns the result false. A file that could not be opened ends up false the same
    // way.
    out.close();
    return static_cast<bool>(out);
}
}  // namespace

bool MessageLog::save(const std::string& file) const {
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    return writeFile(file, text);
}

// ---- Thread Messages ------------------------------------------------------------------

std::string ThreadMessages::Node::countText() const {
    return std::to_string(rows.size()) + (rows.size() == 1 ? " Message" : " Messages");
}

// The reference points into the node vector, so adding another source may invalidate it; use it at
// once and do not store it.
ThreadMessages::Node& ThreadMessages::FindThreadNode(const std::string& source) {
    for (auto& n : nodes_)
        if (n.source == source) return n;
    nodes_.push_back(Node{source, {}});
    return nodes_.back();
}

void ThreadMessages::AddThreadMessage(const std::string& source, const std::string& text) {
    const TDateTime now = clock_();
    FindThreadNode(source).rows.push_back(Row{shortDateText(now) + "   " + ClockTimeWithMilliseconds(now), text});
    PruneThreadMessages();
    changed.notify();
}

void ThreadMessages::PruneThreadMessages() {
    for (auto& n : nodes_) {
        if (n.rows.size() <= kPruneAbove) continue;
        // At 51 rows the oldest 21 go and 30 stay, which makes 31 with the marker. The next cut
        // comes 20 messages later and takes the old marker along with the oldest rows, so a node
        // holds one marker at most. The marker counts as a row in countText. Listeners are not
        // told here; AddThreadMessage does that after pruning.
        n.rows.erase(n.rows.begin(), n.rows.end() - kKeep);
        n.rows.insert(n.rows.begin(), Row{"", kPrunedMarker});
    }
}

std::string ThreadMessages::exportText() const {
    std::string out = "Thread\tDate / Time\tMessage\n\n";
    for (const auto& n : nodes_) {
        // A node's line carries its message count in the time column and leaves the message cell
        // empty; its rows leave the first cell empty instead.
        out += n.source + "\t" + n.countText() + "\t\n";
        for (const auto& r : n.rows) out += "\t" + r.time + "\t" + r.text + "\n";
    }
    return out;
}

bool ThreadMessages::save(const std::string& file) const {
    return writeFile(file, exportText());
}

// ---- Thread Status --------------------------------------------------------------------

bool ThreadStatus::Row::busy() const {
    std::string s = status;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "busy";
}

ThreadStatus::Row ThreadStatus::row(const std::string& thread, bool running, uint64_t id, bool busy) {
    // Without a running thread, the id and busy arguments are ignored.
    if (!running) return Row{thread, "nil", "Unassigned"};
    return Row{thread, std::to_string(id), busy ? "Busy" : "Idle"};
}

void ThreadStatus::set(std::vector<Row> rows) {
    rows_ = std::move(rows);
    changed.notify();
}

// ---- Line windows ---------------------------------------------------------------------

void LineWindow::open() {
    open_ = true;
    // Lines and progress are reset before listeners hear of the opening, so they do not see the
    // previous run's state.
    progress_ = 0;
    lines_.clear();
    changed.notify();
}

void LineWindow::close() {
    open_ = false;
    // Emptying the lines makes status() empty too, while the progress keeps its last value until
    // the next opening.
    lines_.clear();
    changed.notify();
}

void LineWindow::addLine(const std::string& text) {
    if (!open_) return;
    lines_.push_back(text);
    changed.notify();
}

void LineWindow::setProgress(int percent) {
    percent = std::clamp(percent, 0, 100);
    // The comparison uses the clamped value, so 150 sent to a bar already at 100 causes no
    // notification.
    if (!open_ || percent == progress_) return;
    progress_ = percent;
    changed.notify();
}

// ---- Code texts -----------------------------------------------------------------------

std::string FaxErrorText(int code) {
    // These two codes must be tested before the check for positive codes, which would give them an
    // empty text.
    if (code == 9001) return "Fax Job Image is Corrupt";
    if (code == 9002) return "Convert to Fax Format Failed";
    if (code > 0) return {};
    return fax::LookupErrorText(code);
}

}  // namespace kv::server
