// What the fax data statistics window shows: how often each result text occurs among the
// sent faxes and among the received faxes, with counts and percentages for the lists and
// the slices of the pies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::db {
class Database;
}

namespace kv::maintenance {

struct ResultStatRow {
    std::string result;
    std::string occurrences;  // "###,###,##0"
    std::string percentage;   // "##0.00"
    int64_t count = 0;
};

struct ResultStats {
    // With no stored fax, the one row "No records in table" and no slice.
    std::vector<ResultStatRow> rows;
    bool empty = false;
};

// The result texts of "kvssent" (sent) or "kvsrecv" with the number of rows carrying each.
// Database errors propagate.
ResultStats QueryResultStats(db::Database& db, bool sent);

// Percentage "##0.00" of part in total; 0 when the total is 0.
std::string FormatPercentage(int64_t part, int64_t total);

}  // namespace kv::maintenance
