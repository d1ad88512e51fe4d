// Repair, optimise, copy and recreate of table files: always in place, a damaged file
// kept aside first.
#include "db_test_util.h"
#include "storage/dbtable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace kv::db;
using kvtest::DataFolder;
using kvtest::RawConn;

namespace {

void fillJobs(const fs::path& folder, int n) {
    Database db(folder);
    Transaction tx(db, {"jobs"});
    for (int i = 0; i < n; ++i)
        tx.execute("INSERT INTO jobs (JOB_SENDTO, JOB_APFBLOB) VALUES (?, ?)",
                   {"recipient " + std::to_string(i), Blob{std::string(3000, char('a' + i % 26))}});
    tx.commit();
}

// Overwrites some pages in the middle of the file with garbage.
void corrupt(const fs::path& file, int fromPage, int pages) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096L * fromPage);
    std::string junk(4096L * pages, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

ino_t inode(const fs::path& p) {
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_ino;
}

size_t countBak(const fs::path& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".bak") ++n;
    return n;
}

}  // namespace

TEST(Repair, SoundTableIsLeftAlone) {
    DataFolder df;
    fillJobs(df.path(), 5);
    RepairResult r = repairTable(df.path() / "Jobs.Dat");
    EXPECT_TRUE(r.usable);
    EXPECT_FALSE(r.wasDamaged);
    EXPECT_EQ(countBak(df.path()), 0u);
}

TEST(Repair, DamagedTableIsCopiedAsideAndSalvagedInPlace) {
    DataFolder df;
    fillJobs(df.path(), 200);
    fs::path file = df.path() / "Jobs.Dat";
    ino_t before = inode(file);
    std::string intact = kvtest::readFile(file);
    corrupt(file, 20, 3);
    RawConn raw(file);  // another program keeps the file open throughout
    EXPECT_NE(checkTable(file), std::vector<std::string>{"ok"});

    RepairResult r = repairTable(file, kvtest::readFile(kvtest::scriptDir() / "buildjobs.sql"));
    EXPECT_TRUE(r.wasDamaged);
    EXPECT_TRUE(r.usable) << r.message;
    ASSERT_TRUE(fs::exists(r.copyAside));
    EXPECT_NE(kvtest::readFile(r.copyAside), intact);  // the damaged bytes, as they were
    EXPECT_EQ(inode(file), before);                     // same file, rewritten in place
    EXPECT_EQ(checkTable(file), std::vector<std::string>{"ok"});
    long long kept = raw.scalar("SELECT count(*) FROM jobs");
    EXPECT_GT(kept, 150);
    EXPECT_LT(kept, 200);
    // Keys handed out before the damage are not handed out again.
    Database db(df.path());
    Table jobs(db, "jobs");
    jobs.open();
    jobs.append();
    jobs.post();
    EXPECT_EQ(jobs.asInt("JOB_INDEX"), 201);
}

TEST(Repair, RecreateOptimiseAndCopy) {
    DataFolder df;
    fillJobs(df.path(), 50);
    fs::path file = df.path() / "Jobs.Dat";
    ino_t before = inode(file);

    Database db(df.path());
    db.execute({"jobs"}, "DELETE FROM jobs WHERE JOB_INDEX > 10");
    auto size0 = fs::file_size(file);
    optimiseTable(file);
    EXPECT_LT(fs::file_size(file), size0);
    EXPECT_EQ(inode(file), before);

    kvtest::TempDir other("kvcopy");
    copyTableFile(file, other / "Jobs.Dat");
    RawConn copy(other / "Jobs.Dat");
    EXPECT_EQ(copy.scalar("SELECT count(*) FROM jobs"), 10);
    copyTableFile(file, other / "Jobs.Dat");  // into an existing copy
    EXPECT_EQ(copy.scalar("SELECT count(*) FROM jobs"), 10);

    fs::path aside = recreateTable(file, kvtest::readFile(kvtest::scriptDir() / "buildjobs.sql"));
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_EQ(inode(aside), before);  // the old file itself kept aside, the table built anew
    RawConn raw(file);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(checkTable(file), std::vector<std::string>{"ok"});
}
