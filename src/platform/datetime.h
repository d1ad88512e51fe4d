// Date-times as the settings keep them: a day count since 30 December 1899 whose fraction
// is the time of day, with the text form the settings file stores and reads back.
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

}  // namespace kv
