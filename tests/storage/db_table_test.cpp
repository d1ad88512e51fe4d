// The table cursor over real table files: keys, widths, order, filters, master-detail,
// posting only what changed, and atomic multi-table transactions.
#include "db_test_util.h"
#include "storage/dbtable.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kv::db;
using kvtest::DataFolder;
using kvtest::RawConn;

// Key numbers do not depend on the rows still present: with 1, 2 and 3 posted and row 3 deleted,
// the next post gets 4, which leaves three rows (1, 2 and 4).
TEST(Table, AutomaticKeysAreNeverReused) {
    DataFolder df;
    Database db(df.path());
    Table jobs(db, "Jobs.Dat");
    jobs.open();
    for (int i = 0; i < 3; ++i) {
        jobs.append();
        jobs.set("JOB_SENDTO", "r" + std::to_string(i));
        jobs.post();
        // The key is read straight after the post, so post has to leave the cursor on the new row
        // with its assigned key loaded.
        EXPECT_EQ(jobs.asInt("JOB_INDEX"), i + 1);
    }
    ASSERT_TRUE(jobs.findKey({3}));
    jobs.deleteRecord();
    jobs.append();
    jobs.post();
    EXPECT_EQ(jobs.asInt("JOB_INDEX"), 4);
    EXPECT_EQ(jobs.recordCount(), 3);
}

TEST(Table, StringsAreCutToTheirWidthByCharacters) {
    DataFolder df;
    Database db(df.path());
    Table jobs(db, "jobs");
    jobs.open();
    EXPECT_EQ(jobs.width("JOB_COMPANY"), 40);
    struct Case {
        std::string in, stored;
    };
    std::string euro40;
    for (int i = 0; i < 40; ++i) euro40 += "\xE2\x82\xAC";  // 40 x U+20AC, 3 bytes each
    // euro40 is 40 characters but 120 bytes, so a limit counted in bytes would cut inside the 14th
    // sign. With the accented letter and xyz added it has 44 characters and loses the last four.
    for (const Case& c : {Case{euro40 + "\xC3\xA9xyz", euro40}, Case{euro40, euro40}, Case{"short", "short"},
                          Case{std::string(41, 'a'), std::string(40, 'a')}}) {
        jobs.append();
        jobs.set("JOB_COMPANY", c.in);
        jobs.post();
        // Rereads the row, so the comparison is with the text in the file and not with the value
        // handed to set.
        jobs.refresh();
        EXPECT_EQ(jobs.asString("JOB_COMPANY"), c.stored);
    }
}

TEST(Table, OrderFilterFindAndMasterDetail) {
    DataFolder df;
    Database db(df.path());
    Table pat(db, "patterns"), mail(db, "PEmails");
    pat.open();
    mail.open();
    mail.setIndexName("");
    // From here on mail shows only the rows whose PATTERN equals that of the current row in pat.
    // Moving pat is enough to change what mail holds: no rows for 123%, two for 555%.
    mail.setMaster(&pat, "PATTERN", "PATTERN");
    for (const char* p : {"555%", "123%"}) {
        pat.append();
        pat.set("PATTERN", p);
        pat.post();
    }
    ASSERT_TRUE(pat.findKey({"555%"}));
    // Added in reverse, so that reading a@x first below shows key order and not insertion order.
    for (const char* e : {"b@x", "a@x"}) {
        mail.append();  // the detail takes the master's key
        mail.set("EMAIL", e);
        mail.post();
    }
    ASSERT_TRUE(pat.findKey({"123%"}));
    EXPECT_EQ(mail.recordCount(), 0);
    EXPECT_TRUE(mail.eof());
    ASSERT_TRUE(pat.findKey({"555%"}));
    mail.first();
    ASSERT_FALSE(mail.eof());
    EXPECT_EQ(mail.asString("EMAIL"), "a@x");  // primary key order (PATTERN, EMAIL)
    mail.next();
    EXPECT_EQ(mail.asString("EMAIL"), "b@x");
    mail.next();
    EXPECT_TRUE(mail.eof());

    Table jobs(db, "jobs");
    jobs.open();
    // A byte-wise sort would put pc1 last, because capitals come before small letters; the
    // expected order has it first.
    for (auto [machine, processed] : {std::pair{"PC2", 1}, {"pc1", 0}, {"PC3", 0}}) {
        jobs.append();
        jobs.set("JOB_SUBMITTERCOMPUTERNAME", machine);
        jobs.set("JOB_PROCESSED", processed == 1);
        jobs.post();
    }
    jobs.setIndexName("byMachine");
    jobs.first();
    std::string order;
    for (; !jobs.eof(); jobs.next()) order += jobs.asString("JOB_SUBMITTERCOMPUTERNAME") + ",";
    EXPECT_EQ(order, "pc1,PC2,PC3,");
    // findKey searches the columns of the current index, here the machine name, where it took
    // JOB_INDEX before any index was chosen. The row stored as pc1 was posted second, hence key 2.
    EXPECT_TRUE(jobs.findKey({"PC1"}));  // computer names compare without case
    EXPECT_EQ(jobs.asInt("JOB_INDEX"), 2);
    jobs.setFilter("JOB_PROCESSED = ?", {false});
    EXPECT_EQ(jobs.recordCount(), 2);
    // PC2 is still in the table but is processed, so the filter hides it from findKey as well as
    // from the count.
    EXPECT_FALSE(jobs.findKey({"PC2"}));
    EXPECT_THROW(jobs.setIndexName("NoSuchIndex"), DbError);
}

TEST(Table, RowsReadsEveryFilteredRowInOrderWithoutBlobs) {
    DataFolder df;
    Database db(df.path());
    Table sent(db, "kvssent");
    sent.open();
    for (const char* folder : {"B", "A", "B"}) {
        sent.append();
        sent.set("FOLDER", folder);
        sent.set("FS_SENTTO", std::string("to ") + folder);
        sent.setBlob("FS_APFBLOB", "image bytes");
        sent.post();
    }
    sent.setFilter("FOLDER = ?", {"B"});
    auto rows = sent.rows({"FS_SENTTO", "FS_APFBLOB"});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].asInt(), 1);  // the row id first
    EXPECT_EQ(rows[1][0].asInt(), 3);
    EXPECT_EQ(rows[1]["FS_SENTTO"].asString(), "to B");
    // The blob was posted, yet rows gives null for it: a null in this column does not mean that
    // the record has no blob.
    EXPECT_TRUE(rows[1]["FS_APFBLOB"].isNull());
    EXPECT_THROW(sent.rows({"NO_SUCH_COLUMN"}), std::exception);

    EXPECT_TRUE(sent.gotoRowid(3));
    EXPECT_EQ(sent.asInt("FS_INDEX"), 3);
    EXPECT_FALSE(sent.gotoRowid(2));  // outside the filter
    // A failed gotoRowid leaves the cursor on the row it had, here row 3.
    EXPECT_EQ(sent.asInt("FS_INDEX"), 3);
}

TEST(Table, PostWritesOnlyChangedColumns) {
    DataFolder df;
    Database db(df.path());
    Table jobs(db, "jobs");
    jobs.open();
    jobs.append();
    jobs.set("JOB_SENDTO", "old");
    jobs.post();
    ASSERT_TRUE(jobs.edit());
    jobs.set("JOB_SENDTO", "mine");
    // Another program changes another column of the same row meanwhile.
    RawConn other(df.path() / "Jobs.Dat");
    // The edit began before this update, so its copy of JOB_TRIESCOMPLETED is stale. A post that
    // wrote the whole row back would undo the 7.
    ASSERT_EQ(other.exec("UPDATE jobs SET JOB_TRIESCOMPLETED = 7"), SQLITE_OK);
    jobs.post();
    EXPECT_EQ(other.scalar("SELECT JOB_TRIESCOMPLETED FROM jobs"), 7);
    EXPECT_EQ(jobs.asString("JOB_SENDTO"), "mine");
    // A row deleted by the other program cannot be posted to.
    ASSERT_TRUE(jobs.edit());
    jobs.set("JOB_SENDTO", "gone");
    // The row goes between edit and post, so only the post can notice it, and it must report this
    // instead of silently changing nothing.
    other.exec("DELETE FROM jobs");
    try {
        jobs.post();
        FAIL();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), DbErrorKind::RowDeleted);
    }
    jobs.cancel();
}

TEST(Table, OpenTableDoesNotDelayOthersCommit) {
    DataFolder df;
    Database db(df.path());
    Table jobs(db, "jobs");
    jobs.open();
    jobs.append();
    jobs.post();
    jobs.first();
    // A read statement or blob handle left open here would keep a shared lock on the file, and the
    // exclusive transaction below would fail.
    jobs.blob("JOB_APFBLOB");
    RawConn other(df.path() / "Jobs.Dat");
    sqlite3_busy_timeout(other.db, 0);  // any lock held by us would fail this at once
    EXPECT_EQ(other.exec("BEGIN EXCLUSIVE; UPDATE jobs SET JOB_SENDTO='x'; COMMIT"), SQLITE_OK);
    jobs.refresh();
    EXPECT_EQ(jobs.asString("JOB_SENDTO"), "x");
}

TEST(Transaction, KilledBeforeCommitChangesNoFile) {
    DataFolder df;
    auto sentBytes = kvtest::readFile(df.path() / "kvssent.dat");
    auto jobBytes = kvtest::readFile(df.path() / "Jobs.Dat");
    pid_t pid = fork();
    if (pid == 0) {
        try {
            Database db(df.path());
            Transaction tx(db, {"jobs", "kvssent"});
            // A tiny cache makes the changes spill into the files before the end.
            tx.connection().exec("PRAGMA main.cache_size=1; PRAGMA kvssent.cache_size=1");
            std::string big(200000, 'z');
            tx.execute("INSERT INTO jobs (JOB_SENDTO, JOB_APFBLOB) VALUES ('a', ?)", {Blob{big}});
            tx.execute("INSERT INTO kvssent (FS_SENTTO, FS_APFBLOB) VALUES ('a', ?)", {Blob{big}});
            // _exit runs no destructors, so the transaction gets no chance to roll back. Code 0
            // means that uncommitted pages had already reached Jobs.Dat; 3 means they had not, and
            // the test would prove nothing.
            _exit(kvtest::readFile(df.path() / "Jobs.Dat") == jobBytes ? 3 : 0);  // dies mid-transaction
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child's changes never reached the file";
    Database db(df.path());
    // The first read after the child's death finds the journals it left, and SQLite restores the
    // old pages from them before counting.
    auto rows = db.select({"jobs", "kvssent"},
                          "SELECT (SELECT count(*) FROM jobs), (SELECT count(*) FROM kvssent)");
    EXPECT_EQ(rows[0][0].asInt(), 0);
    EXPECT_EQ(rows[0][1].asInt(), 0);

    // Committed, both files change together.
    {
        Transaction tx(db, {"jobs", "kvssent"});
        tx.execute("INSERT INTO jobs (JOB_SENDTO) VALUES ('a')");
        tx.execute("INSERT INTO kvssent (FS_SENTTO) VALUES ('a')");
        tx.commit();
    }
    {
        // The scope ends without a commit, so the destructor undoes the delete and jobs still
        // counts one row below.
        Transaction tx(db, {"jobs", "kvssent"});
        tx.execute("DELETE FROM jobs");
    }  // rolled back
    rows = db.select({"kvssent", "jobs"}, "SELECT (SELECT count(*) FROM jobs), (SELECT count(*) FROM kvssent)");
    EXPECT_EQ(rows[0][0].asInt(), 1);
    EXPECT_EQ(rows[0][1].asInt(), 1);
}
