// Lock retries against another connection that holds the write lock: bounded, and long
// enough for a short holder.
#include "db_test_util.h"
#include "storage/dbtable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kv::db;
using kvtest::DataFolder;
using kvtest::RawConn;

// Neither case depends on how fast the machine is: the short holder lets go well inside a
// long retry window, and the long one holds until the post has given up.
TEST(Locking, PostWaitsForAShortLockAndGivesUpOnALongOne) {
    DataFolder df;
    for (const bool shortHolder : {true, false}) {
        SCOPED_TRACE(shortHolder ? "short holder" : "long holder");
        // The short holder is met with a window far beyond its hold; the long one with the
        // default retries (15, 100 ms apart).
        Database db(df.path(), shortHolder ? LockSettings{1000, std::chrono::milliseconds(20)} : LockSettings{});
        Table jobs(db, "jobs");
        jobs.open();
        jobs.append();
        jobs.post();

        RawConn other(df.path() / "Jobs.Dat");
        ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
        std::atomic<bool> attemptEnded{false};
        std::thread release([&] {
            if (shortHolder)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            else
                while (!attemptEnded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            other.exec("COMMIT");
        });
        auto start = std::chrono::steady_clock::now();
        long long ms = 0;
        bool ok = true;
        DbErrorKind kind{};
        try {
            EXPECT_TRUE(jobs.edit());
            jobs.set("JOB_SENDTO", "x");
            jobs.post();
        } catch (const DbError& e) {
            ok = false;
            kind = e.kind();
            ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        }
        attemptEnded = true;
        release.join();
        if (!ok) jobs.cancel();
        EXPECT_EQ(ok, shortHolder);
        if (!shortHolder) {
            EXPECT_EQ(kind, DbErrorKind::LockFailed);
            EXPECT_GE(ms, 1300);  // 15 retries, 100 ms apart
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
