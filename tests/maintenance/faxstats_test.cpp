// Result statistics on real table files.
#include "maint_support.h"

#include "maintenance/faxstats.h"
#include "maintenance/threadpurge.h"

#include <map>

namespace kvtest {
namespace {

namespace mt = kv::maintenance;

// Four sent rows with three different results make the shares easy to check: 2 of 4 is 50.00 and 1
// of 4 is 25.00.
TEST(FaxStats, ResultsAreCountedWithPercentagesAndAnEmptyTableSaysSo) {
    MaintFolder folder;
    RawConn(folder.path() / "kvssent.dat")
        .exec("INSERT INTO kvssent (FS_RESULT) VALUES ('Success'), ('Busy'), ('Success'), ('No Answer')");
    kv::db::Database db(folder.path());

    const auto sent = mt::QueryResultStats(db, true);
    EXPECT_FALSE(sent.empty);
    ASSERT_EQ(sent.rows.size(), 3u);
    // Keyed by result so that the test doesn't depend on the order of the rows.
    std::map<std::string, std::pair<std::string, std::string>> seen;
    for (const auto& r : sent.rows) seen[r.result] = {r.occurrences, r.percentage};
    EXPECT_EQ(seen["Success"], std::make_pair(std::string("2"), std::string("50.00")));
    EXPECT_EQ(seen["Busy"], std::make_pair(std::string("1"), std::string("25.00")));
    EXPECT_EQ(seen["No Answer"], std::make_pair(std::string("1"), std::string("25.00")));

    // The received side is independent: its table is empty.
    const auto recv = mt::QueryResultStats(db, false);
    EXPECT_TRUE(recv.empty);
    // An empty table still gives one row, which carries the message in place of a result, so
    // callers must look at the empty flag before treating rows as statistics.
    ASSERT_EQ(recv.rows.size(), 1u);
    EXPECT_EQ(recv.rows[0].result, "No records in table");
}

TEST(FaxStats, PercentagesAndCountsAreFormattedAsShown) {
    EXPECT_EQ(mt::FormatPercentage(1, 3), "33.33");
    // Shows rounding and not cutting: 66.666... becomes 66.67.
    EXPECT_EQ(mt::FormatPercentage(2, 3), "66.67");
    EXPECT_EQ(mt::FormatPercentage(5, 5), "100.00");
    // A total of zero must give 0.00 and not a division by zero.
    EXPECT_EQ(mt::FormatPercentage(0, 0), "0.00");
    EXPECT_EQ(mt::FormatCount(1234567), "1,234,567");
}

}  // namespace
}  // namespace kvtest
