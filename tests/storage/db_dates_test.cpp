// The table date rule: what a row stores for a moment, that text order is time order in
// SQL, and that every stored form (ours and the older ones) reads back.
#include "db_test_util.h"
#include "storage/dbdates.h"
#include "storage/dbtable.h"

#include <gtest/gtest.h>

using namespace kv;
using namespace kv::db;
using kvtest::DataFolder;
using kvtest::RawConn;

TEST(DbDates, StoredTextSortsInTimeOrderAndReadsBack) {
    DataFolder df;
    Database db(df.path());
    Table jobs(db, "jobs");
    jobs.open();
    const TDateTime moments[] = {encodeDateTime({2024, 12, 31, 23, 59, 59}), encodeDateTime({2024, 3, 5, 9, 7, 3}),
                                 encodeDateTime({2025, 1, 1, 0, 0, 0}), encodeDateTime({2024, 3, 5, 10, 0, 0})};
    for (TDateTime m : moments) {
        jobs.append();
        SetDbDateTime(jobs, "JOB_DATETOSEND", "JOB_TIMETOSEND", m);
        jobs.post();
    }
    RawConn raw(df.path() / "Jobs.Dat");
    EXPECT_EQ(raw.texts("SELECT JOB_DATETOSEND || ' ' || JOB_TIMETOSEND FROM jobs ORDER BY rowid"),
              (std::vector<std::string>{"2024-12-31 23:59:59", "2024-03-05 09:07:03", "2025-01-01 00:00:00",
                                        "2024-03-05 10:00:00"}));
    EXPECT_EQ(raw.scalar("SELECT typeof(JOB_DATETOSEND) = 'text' AND typeof(JOB_TIMETOSEND) = 'text' FROM jobs "
                         "LIMIT 1"),
              1);
    // Due jobs as SQL finds them: date, then time, compared as text.
    const TDateTime now = encodeDateTime({2024, 3, 5, 9, 30, 0});
    EXPECT_EQ(db.select({"jobs"},
                        "SELECT count(*) FROM jobs WHERE JOB_DATETOSEND < ? OR (JOB_DATETOSEND = ? AND "
                        "JOB_TIMETOSEND <= ?)",
                        {DbDate(now), DbDate(now), DbTime(now)})[0][0]
                  .asInt(),
              1);
    jobs.first();
    for (TDateTime m : moments) {
        ASSERT_FALSE(jobs.eof());
        const auto back = ReadDbDateTime(jobs, "JOB_DATETOSEND", "JOB_TIMETOSEND");
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(DbTimestamp(*back), DbTimestamp(m));
        jobs.next();
    }
}

TEST(DbDates, EveryStoredFormReadsBack) {
    struct Case {
        Value date, time;
        const char* expected;  // timestamp text, or nullptr for nothing
    };
    const Case cases[] = {
        {"2024-03-05", "09:07:03", "2024-03-05 09:07:03"},
        {"2024-03-05", Value(), "2024-03-05 00:00:00"},
        {"3/5/2024", "9:07 PM", "2024-03-05 21:07:00"},
        {"2024-03-05T09:07:03", "", "2024-03-05 00:00:00"},  // a timestamp in a date column: its date
        {Value(), "09:07:03", nullptr},
        {"", "09:07:03", nullptr},
        {"09:07:03", "", nullptr},  // a time is no date
        {"garbage", "09:07", nullptr},
        {"2024-02-30", "", nullptr},
        {int64_t(45356), "", nullptr},  // numbers are not our rule
    };
    for (const Case& c : cases) {
        const auto t = CombineDbDateTime(c.date, c.time);
        SCOPED_TRACE(c.date.asString() + " / " + c.time.asString());
        if (!c.expected) {
            EXPECT_FALSE(t.has_value());
            continue;
        }
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(DbTimestamp(*t), c.expected);
    }
    EXPECT_EQ(DbTimestamp(*ReadDbTimestamp(Value("2024-03-05 09:07:03"))), "2024-03-05 09:07:03");
    EXPECT_FALSE(ReadDbTimestamp(Value()).has_value());
}
