// Day-count date-times, their text form in the settings file, and the shown date and time texts.
#include "platform/datetime.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kv {
namespace {

// Days from 1970-01-01 for a civil date (proleptic Gregorian).
long daysFromCivil(int y, int m, int d) {
    // Years are counted from March, so that the leap day falls at the end. January and February
    // belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The adjustment makes the division round down for
    // negative years too, which keeps yoe within 0 to 399.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
    // 719468 gives 0.
    return era * 146097 + static_cast<long>(doe) - 719468;
}

void civilFromDays(long z, int& y, int& m, int& d) {
    // The inverse of daysFromCivil, on the same March-based years and eras.
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, since otherwise the last days of an era
    // would spill into a later year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March as 0, so 9 is December, 10 is January and 11 is February. The
    // last two get their calendar year back in the next line.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

constexpr long kEpochOffset = 25569;  // 1970-01-01 as a day count from 1899-12-30

bool validDate(int y, int m, int d) {
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= len[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::mutex clockMutex;
WallClock testClock;

// Parses digits at pos; returns false when none.
bool number(std::string_view s, size_t& pos, int& out, size_t maxDigits) {
    size_t start = pos;
    // Stops after maxDigits without failing and leaves the rest to the caller. With a limit of 2,
    // "123" yields 12 and the caller finds "3" where it expects a separator.
    long v = 0;
    while (pos < s.size() && pos - start < maxDigits && s[pos] >= '0' && s[pos] <= '9') v = v * 10 + (s[pos++] - '0');
    if (pos == start) return false;
    out = static_cast<int>(v);
    return true;
}

void skipBlanks(std::string_view s, size_t& pos) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

// Time "H:MM[:SS] [AM|PM]" from pos to the end.
bool parseTime(std::string_view s, size_t pos, int& h, int& mi, int& se) {
    se = 0;
    if (!number(s, pos, h, 2) || pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    if (!number(s, pos, mi, 2)) return false;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!number(s, pos, se, 2)) return false;
    }
    skipBlanks(s, pos);
    if (pos < s.size()) {
        std::string_view rest = s.substr(pos);
        auto ieq = [](std::string_view a, const char* b) {
            // Setting bit 0x20 turns an ASCII capital into its small letter, so "PM" and "pm" both
            // match.
            return a.size() == 2 && (a[0] | 0x20) == b[0] && (a[1] | 0x20) == b[1];
        };
        const bool am = ieq(rest, "am"), pm = ieq(rest, "pm");
        if (!am && !pm) return false;
        // With a suffix the hour must be 1 to 12. "12:30 AM" becomes 0:30, "12:30 PM" stays 12:30
        // and "1:30 PM" becomes 13:30.
        if (h < 1 || h > 12) return false;
        if (am && h == 12) h = 0;
        if (pm && h != 12) h += 12;
    }
    return h <= 23 && mi <= 59 && se <= 59;
}

}  // namespace

TDateTime encodeDateTime(const CivilDateTime& c) {
    const double days = static_cast<double>(daysFromCivil(c.year, c.month, c.day) + kEpochOffset);
    // 06:00 on 29 December 1899 is day -1 with a fraction of 0.25 and is stored as -1.25, not
    // -0.75.
    const double frac = (c.hour * 3600 + c.minute * 60 + c.second) / 86400.0;
    // Before the epoch the fraction still counts forwards from midnight.
    return days >= 0 ? days + frac : days - frac;
}

CivilDateTime decodeDateTime(TDateTime t) {
    CivilDateTime c;
    double days = std::trunc(t);
    // Rounds to the nearest second because a double seldom holds the fraction exactly, and cutting
    // it could lose a second. The absolute value undoes the sign rule of encodeDateTime: -1.25
    // gives day -1 and 21600 seconds, or 06:00.
    long secs = std::lround(std::fabs(t - days) * 86400.0);
    if (secs >= 86400) {
        secs -= 86400;
        days += t >= 0 ? 1 : -1;
    }
    civilFromDays(static_cast<long>(days) - kEpochOffset, c.year, c.month, c.day);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

// Truncation towards zero keeps the day before the epoch as well: -1.25 gives -1, where rounding
// down would give -2.
TDateTime dateOf(TDateTime t) { return std::trunc(t); }
TDateTime timeOf(TDateTime t) {
    // Rebuilt from whole seconds, so that it equals what the text form reads back.
    const CivilDateTime c = decodeDateTime(t);
    return (c.hour * 3600 + c.minute * 60 + c.second) / 86400.0;
}

TDateTime nowDateTime() {
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // The test clock runs with clockMutex held, so it must not call nowDateTime or
        // setWallClockForTest itself.
        if (testClock) return testClock();
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return encodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

void setWallClockForTest(WallClock clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(clock);
}

std::string formatDateTime(TDateTime t) {
    const CivilDateTime c = decodeDateTime(t);
    char buf[40];
    // Midnight is written as the date alone, which parseDateTime reads back as a date without a
    // time part.
    if (c.hour == 0 && c.minute == 0 && c.second == 0)
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", c.month, c.day, c.year);
    else
        std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", c.month, c.day, c.year, c.hour, c.minute,
                      c.second);
    return buf;
}

std::string formatDateShortTime(TDateTime t) {
    // The seconds are rounded before they are dropped, so 10:29:59.6 is shown as 10:30.
    const CivilDateTime c = decodeDateTime(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", c.month, c.day, c.year, c.hour, c.minute);
    return buf;
}

std::string formatMmDdYyyy(TDateTime t) {
    const CivilDateTime c = decodeDateTime(t);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%02d%02d%04d", c.month, c.day, c.year);
    return buf;
}

namespace {

// The civil parts of a moment cut to the whole second (decodeDateTime rounds, which
// would carry 23:59:59.6 into the next day).
CivilDateTime wholeSeconds(TDateTime t) {
    // As in decodeDateTime, the fraction counts forwards from midnight also before 1899.
    double whole = std::trunc(t);
    // Rounding to milliseconds first absorbs the error of the double, so a time a hair below a
    // full second still counts as that second. 23:59:59.6 gives 86399600 ms, which is cut to 86399
    // seconds and stays on its day.
    long long ms = std::llround(std::fabs(t - whole) * 86400000.0);
    if (ms >= 86400000LL) {
        ms -= 86400000LL;
        whole += t >= 0 ? 1 : -1;
    }
    CivilDateTime c = decodeDateTime(whole);
    const long secs = static_cast<long>(ms / 1000);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

// The text snprintf makes of `format` (every text here is short).
template <typename... Args>
std::string printed(const char* format, Args... args) {
    char buf[64];
    // Text beyond 63 characters would be cut off, not overrun the buffer.
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// Hours 0 and 12 both show as 12, and 13 shows as 1.
int hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }
const char* amPm(int hour) { return hour < 12 ? "AM" : "PM"; }

}  // namespace

std::string shortDateText(TDateTime t) {
    const CivilDateTime c = wholeSeconds(t);
    return printed("%02d/%02d/%04d", c.month, c.day, c.year);
}

std::string folderDateText(TDateTime t) {
    // Slashes would separate folders in a path, so 03/07/2024 becomes 03-07-2024.
    std::string text = shortDateText(t);
    for (char& c : text)
        if (c == '/') c = '-';
    return text;
}

std::string longDateText(TDateTime t) {
    static const char* const days[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
    const CivilDateTime c = wholeSeconds(t);
    // Day 0 (30 December 1899) was a Saturday.
    const long dayNumber = daysFromCivil(c.year, c.month, c.day) + kEpochOffset;
    // Adding 6 puts day 0 on index 6, Saturday. The second step lifts a negative remainder into
    // range: day -8 gives -2 and then 5, Friday.
    const int weekday = static_cast<int>(((dayNumber + 6) % 7 + 7) % 7);
    return std::string(days[weekday]) + ", " + months[c.month - 1] + " " + std::to_string(c.day) + ", " +
           std::to_string(c.year);
}

std::string shortTimeText(TDateTime t) {
    const CivilDateTime c = wholeSeconds(t);
    return printed("%02d:%02d %s", hour12(c.hour), c.minute, amPm(c.hour));
}

std::string longTimeText24(TDateTime t) {
    const CivilDateTime c = wholeSeconds(t);
    return printed("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

std::string longTimeTextAmPm(TDateTime t) {
    const CivilDateTime c = wholeSeconds(t);
    return printed("%d:%02d:%02d %s", hour12(c.hour), c.minute, c.second, amPm(c.hour));
}

std::string durationText(TDateTime d) {
    // Written as a negation so that a NaN also ends here, along with zero and negative durations.
    if (!(d > 0)) return "00:00:00";
    const long secs = std::lround(d * 86400.0);
    // Hours are not wrapped at a day, so 1.5 days is shown as 36:00:00.
    return printed("%02ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
}

std::string fileTimeStamp(bool withDate) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds, so that both parts belong to one moment.
    const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const char* const half = tm.tm_hour < 12 ? "am" : "pm";
    // 15:04:05.007 gives "030405007pm".
    const std::string time = printed("%02d%02d%02d%03d%s", hour12(tm.tm_hour), tm.tm_min, tm.tm_sec, ms, half);
    return withDate ? printed("%02d%02d%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900) + time : time;
}

std::optional<TDateTime> parseDateTime(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    CivilDateTime c;
    size_t pos = 0;
    int a = 0, b = 0, y = 0;
    // A time alone: the date part stays 0.
    if (s.find('/') == std::string_view::npos && s.find('-') == std::string_view::npos) {
        if (!parseTime(s, 0, c.hour, c.minute, c.second)) return std::nullopt;
        return encodeDateTime(c);
    }
    // Up to four digits are read because the first number may be a month or a year; the separator
    // after it decides. "3/7/2024" and "2024-03-07" are the same date.
    if (!number(s, pos, a, 4) || pos >= s.size()) return std::nullopt;
    const char sep = s[pos];
    if (sep == '/') {
        ++pos;
        if (!number(s, pos, b, 2) || pos >= s.size() || s[pos] != '/') return std::nullopt;
        ++pos;
        // A short year is taken literally, so "3/7/24" means the year 24.
        if (!number(s, pos, y, 4)) return std::nullopt;
        c.month = a, c.day = b, c.year = y;
    } else if (sep == '-') {
        ++pos;
        if (!number(s, pos, b, 2) || pos >= s.size() || s[pos] != '-') return std::nullopt;
        ++pos;
        int d = 0;
        if (!number(s, pos, d, 2)) return std::nullopt;
        c.year = a, c.month = b, c.day = d;
    } else {
        return std::nullopt;
    }
    if (!validDate(c.year, c.month, c.day)) return std::nullopt;
    if (pos < s.size()) {
        // A blank or "T" must be followed by a time: "2024-03-07T" is refused, whereas trailing
        // blanks were already trimmed above.
        if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
        ++pos;
        skipBlanks(s, pos);
        if (!parseTime(s, pos, c.hour, c.minute, c.second)) return std::nullopt;
    }
    return encodeDateTime(c);
}

std::string formatLocalTime(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    // strftime returns 0 when the text does not fit, and the buffer's content is then undefined,
    // so an empty string is returned instead.
    if (std::strftime(buf, sizeof buf, format, &tm) == 0) return {};
    return buf;
}

}  // namespace kv
