// Date-times as the settings keep them (a day count since 30 December 1899, its fraction the
// time of day), their settings-file text, and the date and time texts shown to people.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

using TDateTime = double;

struct CivilDateTime {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0;
};

TDateTime encodeDateTime(const CivilDateTime& c);
CivilDateTime decodeDateTime(TDateTime t);  // rounded to the nearest second

// The whole day (midnight) and the time of day of a date-time.
TDateTime dateOf(TDateTime t);
TDateTime timeOf(TDateTime t);

// Local wall-clock time, to the second. Tests replace the source.
TDateTime nowDateTime();
using WallClock = std::function<TDateTime()>;
void setWallClockForTest(WallClock clock);  // empty: the system's local time again

// "MM/DD/YYYY", followed by " HH:MM:SS" unless the time is exactly midnight.
std::string formatDateTime(TDateTime t);
// "MM/DD/YYYY HH:MM" (the version history's form).
std::string formatDateShortTime(TDateTime t);
// Reads what formatDateTime writes and the forms Windows installations stored: "M/D/YYYY",
// an optional time "H:MM[:SS]" with optional "AM"/"PM", a time alone, or ISO
// "YYYY-MM-DD[ T]HH:MM[:SS]". Nothing for any other text or an impossible date.
std::optional<TDateTime> parseDateTime(std::string_view text);

// A moment in local time through strftime's format, e.g. "%x %X".
std::string formatLocalTime(std::time_t t, const char* format);

// The date as "mmddyyyy".
std::string formatMmDdYyyy(TDateTime t);

// The texts the messages, mails and reports show, from one moment (to the second; the
// millisecond part is cut off, never rounded into the next second or day):
// "12/06/2026", the short date.
std::string shortDateText(TDateTime t);
// "12-06-2026", the short date as a folder name (the dated folders of saved faxes).
std::string folderDateText(TDateTime t);
// "Sunday, December 6, 2026", the long date.
std::string longDateText(TDateTime t);
// "02:05 PM", the short time: 12-hour clock, two-digit hour, no seconds.
std::string shortTimeText(TDateTime t);
// "14:05:09", the long time on the 24-hour clock (the message log's and the forwarding
// lead sheet's form).
std::string longTimeText24(TDateTime t);
// "2:05:09 PM", the long time on the 12-hour clock, hour without a leading zero (the
// form of the mail gateway's texts and the report page).
std::string longTimeTextAmPm(TDateTime t);
// A duration as "hh:nn:ss", hours counted on past 24; a negative duration shows as 00:00:00.
std::string durationText(TDateTime d);

// Local time of now as a file name stamp: month, day, four-digit year (left out when
// `withDate` is false), hour on the 12-hour clock, minutes, seconds, milliseconds and
// "am"/"pm" ("12152026073005123pm").
std::string fileTimeStamp(bool withDate);

}  // namespace kv
