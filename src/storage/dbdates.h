// Dates and times in the tables, one rule for every table: local wall-clock time without a
// zone, stored as ISO text so that text order is time order and SQL compares and sorts
// the columns as they are. A DATE column holds "YYYY-MM-DD", a TIME column "HH:MM:SS", a
// TIMESTAMP column "YYYY-MM-DD HH:MM:SS"; null means no date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "storage/db.h"

namespace kv::db {

class Table;

// The stored text of a moment, to the second.
std::string DbDate(TDateTime t);
std::string DbTime(TDateTime t);
std::string DbTimestamp(TDateTime t);

// A stored value read back: the forms above, and the forms earlier installations and
// clients stored ("M/D/YYYY", an optional "H:MM[:SS]" with "AM"/"PM", "YYYY-MM-DDTHH:MM").
// Nothing for null, empty or any other text. A date comes back at midnight, a time as the
// fraction of its day.
std::optional<TDateTime> ReadDbDate(const Value& v);
std::optional<TDateTime> ReadDbTime(const Value& v);
std::optional<TDateTime> ReadDbTimestamp(const Value& v);

// The moment a date column and a time column of one row make together (the jobs' send
// date and time, the archive dates and times): no date gives nothing, no time midnight.
std::optional<TDateTime> CombineDbDateTime(const Value& date, const Value& time);
std::optional<TDateTime> ReadDbDateTime(const Table& t, std::string_view dateColumn, std::string_view timeColumn);
// Sets such a pair from one moment; the table is in edit or insert.
void SetDbDateTime(Table& t, std::string_view dateColumn, std::string_view timeColumn, TDateTime moment);

}  // namespace kv::db
