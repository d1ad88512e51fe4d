// Left-overs of a process killed while it committed one transaction across two attached
// tables: the super-journal SQLite writes for such a commit. A child process commits rows
// into "kvssent.dat" and "Jobs.Dat" through the database layer and dies (SIGKILL) at a
// chosen write of the commit, found by a file layer put under SQLite in the child. The
// clean-up then rolls the hot journals back and removes only the super-journals no journal
// names any more.
#include "db_test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace kvtest {
namespace {

namespace fs = std::filesystem;

// Where the child dies: at the first write into a table's journal after the super-journal
// was written (the journals do not name it yet), or at the first write into the second
// table's file (both journals name it; the first table holds the new rows already).
enum class KillAt { JournalPointer, SecondTable };

struct KillFile {
    sqlite3_file base;
    sqlite3_file* real;
    int kind;
    std::string name;
};

sqlite3_vfs* gReal = nullptr;
KillAt gKillAt = KillAt::JournalPointer;
bool gSuperWritten = false;
std::string gFirstTable;
sqlite3_io_methods gMethods;

KillFile* kf(sqlite3_file* f) { return reinterpret_cast<KillFile*>(f); }

int killWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    KillFile* k = kf(f);
    if (gSuperWritten) {
        if (gKillAt == KillAt::JournalPointer && k->kind == SQLITE_OPEN_MAIN_JOURNAL) ::kill(::getpid(), SIGKILL);
        if (gKillAt == KillAt::SecondTable && k->kind == SQLITE_OPEN_MAIN_DB) {
            if (gFirstTable.empty()) gFirstTable = k->name;
            else if (k->name != gFirstTable) ::kill(::getpid(), SIGKILL);
        }
    }
    return k->real->pMethods->xWrite(k->real, buf, n, off);
}

int killOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    KillFile* k = kf(f);
    k->real = static_cast<sqlite3_file*>(sqlite3_malloc(gReal->szOsFile));
    std::memset(k->real, 0, static_cast<size_t>(gReal->szOsFile));
    new (&k->name) std::string(name ? name : "");
    k->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_MAIN_JOURNAL |
                       SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL);
    const int rc = gReal->xOpen(gReal, name, k->real, flags, out);
    if (k->kind == SQLITE_OPEN_SUPER_JOURNAL) gSuperWritten = true;
    if (rc != SQLITE_OK || !k->real->pMethods) {
        sqlite3_free(k->real);
        k->name.~basic_string();
        f->pMethods = nullptr;
        return rc;
    }
    // Every call but the write goes straight to the real file.
    gMethods = *k->real->pMethods;
    gMethods.xClose = [](sqlite3_file* x) {
        KillFile* k = kf(x);
        const int rc = k->real->pMethods->xClose(k->real);
        sqlite3_free(k->real);
        k->name.~basic_string();
        return rc;
    };
    gMethods.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 o) { return kf(x)->real->pMethods->xRead(kf(x)->real, b, n, o); };
    gMethods.xWrite = killWrite;
    gMethods.xTruncate = [](sqlite3_file* x, sqlite3_int64 s) { return kf(x)->real->pMethods->xTruncate(kf(x)->real, s); };
    gMethods.xSync = [](sqlite3_file* x, int fl) { return kf(x)->real->pMethods->xSync(kf(x)->real, fl); };
    gMethods.xFileSize = [](sqlite3_file* x, sqlite3_int64* s) { return kf(x)->real->pMethods->xFileSize(kf(x)->real, s); };
    gMethods.xLock = [](sqlite3_file* x, int l) { return kf(x)->real->pMethods->xLock(kf(x)->real, l); };
    gMethods.xUnlock = [](sqlite3_file* x, int l) { return kf(x)->real->pMethods->xUnlock(kf(x)->real, l); };
    gMethods.xCheckReservedLock = [](sqlite3_file* x, int* r) {
        return kf(x)->real->pMethods->xCheckReservedLock(kf(x)->real, r);
    };
    gMethods.xFileControl = [](sqlite3_file* x, int op, void* a) {
        return kf(x)->real->pMethods->xFileControl(kf(x)->real, op, a);
    };
    gMethods.xSectorSize = [](sqlite3_file* x) { return kf(x)->real->pMethods->xSectorSize(kf(x)->real); };
    gMethods.xDeviceCharacteristics = [](sqlite3_file* x) {
        return kf(x)->real->pMethods->xDeviceCharacteristics(kf(x)->real);
    };
    gMethods.iVersion = 1;  // no shared memory or mapping: journal_mode=DELETE uses neither
    f->pMethods = &gMethods;
    return rc;
}

// In a child process: one transaction writing a row into each of two tables, killed at
// `at`. True when the child died by SIGKILL.
bool commitKilled(const fs::path& folder, KillAt at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        static sqlite3_vfs vfs;
        gReal = sqlite3_vfs_find(nullptr);
        vfs = *gReal;
        vfs.iVersion = 1;
        vfs.zName = "killing";
        vfs.szOsFile = static_cast<int>(sizeof(KillFile));
        vfs.xOpen = killOpen;
        sqlite3_vfs_register(&vfs, 1);
        gKillAt = at;
        try {
            kv::db::Database db(folder);
            kv::db::Transaction t(db, {"kvssent", "jobs"});
            t.execute("INSERT INTO kvssent (FS_SENTTO) VALUES ('cut')");
            t.execute("INSERT INTO jobs (JOB_SENDTO) VALUES ('cut')");
            t.commit();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);  // the commit went through: the kill point was never reached
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> filesEndingWith(const fs::path& folder, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(part) != std::string::npos) out.push_back(name);
    }
    return out;
}

long long cutRows(const fs::path& file, const std::string& table, const std::string& column) {
    RawConn c(file);
    return c.scalar("SELECT count(*) FROM " + table + " WHERE " + column + " = 'cut'");
}

struct KillCase {
    const char* name;
    KillAt at;
};

class SuperJournal : public ::testing::TestWithParam<KillCase> {};

// Whatever moment the kill cut, the start's clean-up leaves the two tables as before the
// transaction (rolled back together, or never written) and no super-journal; a journal
// SQLite did not count as hot (its header not yet written) goes with the next write.
TEST_P(SuperJournal, KillMidCommitLeavesNothingAfterTheCleanUp) {
    DataFolder f;
    ASSERT_TRUE(commitKilled(f.path(), GetParam().at));
    ASSERT_EQ(filesEndingWith(f.path(), "-mj").size(), 1u) << "the kill left no super-journal";

    kv::db::removeOrphanSuperJournals(f.path());
    EXPECT_TRUE(filesEndingWith(f.path(), "-mj").empty()) << ::testing::PrintToString(filesEndingWith(f.path(), "-mj"));
    EXPECT_EQ(cutRows(f.path() / "kvssent.dat", "kvssent", "FS_SENTTO"), 0);
    EXPECT_EQ(cutRows(f.path() / "Jobs.Dat", "jobs", "JOB_SENDTO"), 0);
    // A second start finds nothing to do.
    EXPECT_TRUE(kv::db::removeOrphanSuperJournals(f.path()).empty());
    {
        kv::db::Database db(f.path());
        kv::db::Transaction t(db, {"kvssent", "jobs"});
        t.execute("INSERT INTO kvssent (FS_SENTTO) VALUES ('after')");
        t.execute("INSERT INTO jobs (JOB_SENDTO) VALUES ('after')");
        t.commit();
    }
    EXPECT_TRUE(filesEndingWith(f.path(), "-journal").empty());
    EXPECT_TRUE(filesEndingWith(f.path(), "-mj").empty());
    EXPECT_EQ(cutRows(f.path() / "Jobs.Dat", "jobs", "JOB_SENDTO"), 0);
}

// A super-journal listing a journal that exists but names none (a commit cut before its
// journals were pointed at it) goes, unless the journal's table is being written: then a
// commit may be on its way, and the super-journal stays.
TEST(SuperJournalListed, StaysWhileItsTableIsWrittenAndGoesAfter) {
    DataFolder f;
    const fs::path super = f.path() / "kvssent.dat-mj0123ABC9F";
    std::ofstream(super) << (f.path() / "Jobs.Dat-journal").string() + '\0';
    {
        RawConn writer(f.path() / "Jobs.Dat");
        ASSERT_EQ(writer.exec("BEGIN IMMEDIATE; INSERT INTO jobs (JOB_SENDTO) VALUES ('open')"), SQLITE_OK);
        ASSERT_TRUE(fs::exists(f.path() / "Jobs.Dat-journal"));
        EXPECT_TRUE(kv::db::removeOrphanSuperJournals(f.path()).empty());
        EXPECT_TRUE(fs::exists(super));
        writer.exec("ROLLBACK");
    }
    std::ofstream(f.path() / "Jobs.Dat-journal") << std::string(512, '\0');  // not hot, names nothing
    EXPECT_EQ(kv::db::removeOrphanSuperJournals(f.path()), std::vector<std::string>{super.filename().string()});
}

INSTANTIATE_TEST_SUITE_P(Kills, SuperJournal,
                         ::testing::Values(KillCase{"BeforeTheJournalsNameIt", KillAt::JournalPointer},
                                           KillCase{"AfterTheFirstTableWasWritten", KillAt::SecondTable}),
                         [](const auto& i) { return std::string(i.param.name); });

// The super-journal is needed while a journal that names it waits for its rollback: here
// the first table's file is away at the start, so its journal cannot be rolled back. The
// super-journal stays; once the table is back the next start rolls both tables back
// together (the first table loses the rows it had taken) and removes it.
TEST(SuperJournalNamed, StaysUntilEveryJournalItListsIsRolledBack) {
    DataFolder f;
    ASSERT_TRUE(commitKilled(f.path(), KillAt::SecondTable));
    const auto supers = filesEndingWith(f.path(), "-mj");
    ASSERT_EQ(supers.size(), 1u);
    const fs::path table = f.path() / "kvssent.dat", away = f.path() / "kvssent.away";
    fs::rename(table, away);

    EXPECT_TRUE(kv::db::removeOrphanSuperJournals(f.path()).empty());
    EXPECT_TRUE(fs::exists(f.path() / supers[0]));
    EXPECT_TRUE(fs::exists(f.path() / "kvssent.dat-journal"));

    fs::rename(away, table);
    kv::db::removeOrphanSuperJournals(f.path());
    EXPECT_TRUE(filesEndingWith(f.path(), "-mj").empty());
    EXPECT_TRUE(filesEndingWith(f.path(), "-journal").empty());
    EXPECT_EQ(cutRows(table, "kvssent", "FS_SENTTO"), 0);
    EXPECT_EQ(cutRows(f.path() / "Jobs.Dat", "jobs", "JOB_SENDTO"), 0);
}

// Names that only look alike are no super-journals and stay.
TEST(SuperJournalNames, OtherFilesStay) {
    DataFolder f;
    for (const char* name : {"notes-mj.txt", "kvssent.dat-mjZZZZZZZZZ", "-mj0123456789", "report-mj12"})
        std::ofstream(f.path() / name) << "x";
    std::ofstream(f.path() / "kvssent.dat-mj0123ABC9F") << std::string("/nowhere/kvssent.dat-journal") + '\0';
    const auto removed = kv::db::removeOrphanSuperJournals(f.path());
    EXPECT_EQ(removed, std::vector<std::string>{"kvssent.dat-mj0123ABC9F"});
    for (const char* name : {"notes-mj.txt", "kvssent.dat-mjZZZZZZZZZ", "-mj0123456789", "report-mj12"})
        EXPECT_TRUE(fs::exists(f.path() / name)) << name;
}

}  // namespace
}  // namespace kvtest
