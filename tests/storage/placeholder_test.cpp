/*
 * Checks that the linked SQLite library is 3.40.0 or newer.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

TEST(StorageBuild, LinksSqlite) { EXPECT_GE(sqlite3_libversion_number(), 3040000); }
