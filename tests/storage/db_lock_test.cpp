// Lock retries against another connection that holds the write lock: bounded, and long
// enough for a short holder.
#include "db_test_util.h"
#include "storage/dbtable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kv::db;
using kvtest::DataFolder;
using kvtest::RawConn;

TEST(Locking, PostWaitsForAShortLockAndGivesUpOnALongOne) {
    DataFolder df;
    Database db(df.path());
    Table jobs(db, "jobs");
    jobs.open();
    jobs.append();
    jobs.post();

    struct Case {
        int holdMs;
        bool succeeds;
    };
    for (Case c : {Case{1000, true}, Case{3000, false}}) {
        RawConn other(df.path() / "Jobs.Dat");
        ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
            other.exec("COMMIT");
        });
        auto start = std::chrono::steady_clock::now();
        long long ms = 0;
        bool ok = true;
        DbErrorKind kind{};
        try {
            ASSERT_TRUE(jobs.edit());
            jobs.set("JOB_SENDTO", "x");
            jobs.post();
        } catch (const DbError& e) {
            ok = false;
            kind = e.kind();
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        }
        release.join();
        if (!ok) jobs.cancel();
        EXPECT_EQ(ok, c.succeeds) << c.holdMs;
        if (!c.succeeds) {
            EXPECT_EQ(kind, DbErrorKind::LockFailed);
            EXPECT_GE(ms, 1300);  // 15 retries, 100 ms apart
            EXPECT_LT(ms, 2900);
        }
    }
}

// A table held exclusively by another program cannot be opened; the failed open must not
// keep its connection (the sanitizer's leak check sees one).
TEST(Locking, AnOpenThatFailsOnALockReleasesItsConnection) {
    DataFolder df;
    Database db(df.path(), LockSettings{2, std::chrono::milliseconds(10)});
    RawConn other(df.path() / "Jobs.Dat");
    ASSERT_EQ(other.exec("PRAGMA locking_mode=EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    Table jobs(db, "jobs");
    EXPECT_THROW(
        {
            jobs.open();
            jobs.first();
        },
        DbError);
    other.exec("COMMIT");
}
