// The table date rule: formatting to ISO text and reading back every stored form.
#include "storage/dbdates.h"

#include <cstdio>

#include "storage/dbtable.h"

namespace kv::db {

namespace {

std::optional<TDateTime> parsed(const Value& v) {
    if (!v.isText() || v.asString().empty()) return std::nullopt;
    return parseDateTime(v.asString());
}

}  // namespace

std::string DbDate(TDateTime t) {
    const CivilDateTime c = decodeDateTime(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

std::string DbTime(TDateTime t) {
    const CivilDateTime c = decodeDateTime(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return buf;
}

std::string DbTimestamp(TDateTime t) { return DbDate(t) + " " + DbTime(t); }

std::optional<TDateTime> ReadDbDate(const Value& v) {
    // A time alone is no date.
    if (v.isText() && v.asString().find_first_of("-/") == std::string::npos) return std::nullopt;
    auto t = parsed(v);
    if (t) *t = dateOf(*t);
    return t;
}

std::optional<TDateTime> ReadDbTime(const Value& v) {
    auto t = parsed(v);
    if (t) *t = timeOf(*t);
    return t;
}

std::optional<TDateTime> ReadDbTimestamp(const Value& v) { return parsed(v); }

std::optional<TDateTime> CombineDbDateTime(const Value& date, const Value& time) {
    const auto d = ReadDbDate(date);
    if (!d) return std::nullopt;
    return *d + ReadDbTime(time).value_or(0.0);
}

std::optional<TDateTime> ReadDbDateTime(const Table& t, std::string_view dateColumn, std::string_view timeColumn) {
    return CombineDbDateTime(t.field(dateColumn), t.field(timeColumn));
}

void SetDbDateTime(Table& t, std::string_view dateColumn, std::string_view timeColumn, TDateTime moment) {
    t.set(dateColumn, DbDate(moment));
    t.set(timeColumn, DbTime(moment));
}

}  // namespace kv::db
