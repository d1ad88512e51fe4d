// Result statistics of the sent and received faxes.
#include "maintenance/faxstats.h"

#include "maintenance/threadpurge.h"
#include "storage/db.h"

#include <cstdio>

namespace kv::maintenance {

// Groups the stored faxes by result text and works out each group's share of the whole.
// FormatPercentage gives two decimals, so 1 of 3 becomes 33.33.
std::string FormatPercentage(int64_t part, int64_t total) {
    const double p = total == 0 ? 0.0 : static_cast<double>(part) * 100.0 / static_cast<double>(total);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", p);
    return buf;
}

ResultStats QueryResultStats(db::Database& db, bool sent) {
    const std::string table = sent ? "kvssent" : "kvsrecv";
    const std::string column = sent ? "FS_RESULT" : "RF_RESULT";
    const auto rows = db.select({table}, "SELECT " + column + ", count(*) AS COUNT FROM " + table + " GROUP BY " +
                                             column + " ORDER BY " + column);
    ResultStats out;
    if (rows.empty()) {
        out.empty = true;
        out.rows.push_back({"No records in table", "", "", 0});
        return out;
    }
    int64_t total = 0;
    // The total must be known before the first percentage, hence two passes. Each share is rounded
    // on its own: three equal groups show 33.33 each and add up to 99.99.
    for (const auto& r : rows) total += r[1].asInt();
    for (const auto& r : rows) {
        const int64_t n = r[1].asInt();
        out.rows.push_back({r[0].asString(), FormatCount(n), FormatPercentage(n, total), n});
    }
    return out;
}

}  // namespace kv::maintenance
