// The backup set and the automatic backup thread on real table files: snapshots taken
// while another connection writes, the set's flat entries, a second set of the day
// replacing the first, and every failure ending in the failed report.
#include "maint_support.h"

#include "maintenance/backupset.h"
#include "maintenance/backupthread.h"
#include "storage/zipblob.h"

#include <atomic>
#include <thread>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;
using kv::evl::Message;

// The bytes and the length follow from the key alone, so the check after the restore can rebuild
// what the writer stored without keeping a copy. Lengths run from 4096 to 5095 bytes: key 1 gives
// 4097 bytes that start 0x83, 0x84.
std::string blobFor(int64_t key) {
    std::string b(4096 + key % 1000, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = char((key * 131 + int64_t(i)) & 0xff);
    return b;
}

// Keeps the order of the archive, so comparisons against it also pin the order in which files were
// packed.
std::vector<std::string> namesOf(const std::vector<mt::ArchiveEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

std::vector<std::string> folderContents(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to make the comparison
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BackupSet, ASnapshotTakenWhileAnotherConnectionInsertsHoldsEveryCommittedRowIntact) {
    MaintFolder folder;
    std::atomic<int64_t> committed{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The connection is opened inside the thread, so the rows come from a connection of its
        // own and not from the one the backup uses.
        kv::db::Database db(folder.path(), kv::db::LockSettings{200, std::chrono::milliseconds(5)});
        for (int64_t key = 1; key <= 20000 && !stop; ++key) {
            // One transaction for each row, in key order, so any consistent snapshot holds the
            // keys 1 to n without a gap.
            kv::db::Transaction tx(db, {"jobs"});
            tx.execute("INSERT INTO jobs (JOB_INDEX, JOB_MEMO, JOB_APFBLOB) VALUES (?, ?, ?)",
                       {key, "row " + std::to_string(key), kv::db::Blob{blobFor(key)}});
            tx.commit();
            // Raised only after the commit, so the counter can lag behind the table by one row but
            // can't run ahead of it.
            committed = key;
        }
    });
    // The time limit keeps the test from hanging if the writer dies early; the check for 50 rows
    // then fails after the join.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (committed < 50 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t before = committed;
    TempDir backups("kvbackup");
    const auto out = mt::BackupTableFiles({(folder.path() / "Jobs.Dat").string(), (folder.path() / "kvssent.dat").string()},
                                          folder.path(), backups.path(), 4, mt::OnCopyFailure::PackTheRest);
    // Read as soon as the backup returns, while the writer is still running, to get the upper
    // limit for the rows in the snapshot.
    const int64_t writtenMeanwhile = committed;
    // The writer is stopped and joined before the first ASSERT. A failing ASSERT leaves the
    // function, and destroying a thread that is still joinable ends the whole program.
    stop = true;
    writer.join();
    ASSERT_GE(before, 50);
    EXPECT_TRUE(out.complete()) << out.packed << " of " << out.listed << ": "
                                << (out.failures.empty() ? std::string() : out.failures.front());

    TempDir restored("kvrestored");
    const auto files = kv::db::ExtractArchive(backups.path() / mt::kBackupSetName, restored.path());
    ASSERT_EQ(files.size(), 2u);
    const fs::path jobs = restored.path() / "Jobs.Dat";
    EXPECT_EQ(kv::db::checkTable(jobs), std::vector<std::string>{"ok"});
    RawConn c(jobs);
    const int64_t rows = c.scalar("SELECT count(*) FROM jobs");
    EXPECT_GE(rows, before);  // every row committed before the backup began
    // The one extra row is the one committed but not yet counted: with the counter at 120, row 121
    // may already be in the table and so in the snapshot.
    EXPECT_LE(rows, writtenMeanwhile + 1);
    // Keys start at 1 and rise by one, so 120 rows must end at key 120. Losing row 60 would leave
    // 119 rows with the same maximum.
    EXPECT_EQ(c.scalar("SELECT max(JOB_INDEX) FROM jobs"), rows);  // no hole: whole transactions only
    kv::db::Database snap(restored.path());
    int64_t checked = 0;
    for (const auto& r : snap.select({"jobs"}, "SELECT JOB_INDEX, JOB_MEMO, JOB_APFBLOB FROM jobs")) {
        const int64_t key = r[0].asInt();
        EXPECT_EQ(r[1].asString(), "row " + std::to_string(key));
        // Compared inside EXPECT_TRUE so that a mismatch prints the key and not two blobs of
        // several kilobytes.
        EXPECT_TRUE(r[2].blobBytes() == blobFor(key)) << key;
        ++checked;
    }
    EXPECT_EQ(checked, rows);
}

// Runs one backup thread to its report.
struct BackupRun {
    MaintRig rig;
    std::shared_ptr<mt::TBackupThread> thread;
    // Plays the owner's side of the exchange from start to quit, waiting for each answer before
    // the next step. A constructor can't use ASSERT, so a failed wait is only recorded, and the
    // tests check report() before they read it.
    BackupRun(const fs::path& data, const fs::path& target, std::vector<std::string> files) {
        rig.clock.setAutoAdvance(false);  // the ready report waits for its answer in real time
        thread = std::make_shared<mt::TBackupThread>(rig.loop, mt::BackupSettings{data.string(), target.string()});
        rig.start(thread);
        EXPECT_TRUE(rig.settle([&] { return rig.first(srv::WM_BACKUPREADY) != nullptr; }));
        // The list has to be in place before the start message is posted, because the thread may
        // take that message up at once.
        thread->files.set(std::move(files));
        thread->post(Message(srv::WM_STARTBACKUP));
        // The expected text is built from the current time on each poll, so the wall clock must
        // stand still. Both tests set a FixedWallClock before they create a run.
        EXPECT_TRUE(rig.settle([&] { return rig.logged("Backup Finished at: " + mt::BackupLogTime(kv::nowDateTime())); }));
        thread->quit();
        EXPECT_TRUE(rig.settle([&] { return thread->finished() && rig.logged("WM_QUIT Acknowledged"); }));
    }
    // Null if neither report came. The complete report wins if both were posted, so the failure
    // test checks separately that there is none.
    const SeenMessage* report() const {
        if (auto* s = rig.first(srv::WM_BACKUPCOMPLETE)) return s;
        return rig.first(srv::WM_BACKUPFAILED);
    }
    // The log lines between the start and finish lines.
    std::vector<std::string> work() const {
        // Drops two lines at each end: a log of nine lines gives those at index 2 to 6. Writing
        // the limit as i + 2 < size avoids the unsigned wraparound that size - 2 would have on a
        // short log.
        auto t = rig.texts();
        std::vector<std::string> out;
        for (size_t i = 2; i + 2 < t.size(); ++i) out.push_back(t[i]);
        return out;
    }
};

// The order here is the order the first backup test expects inside the set.
std::vector<std::string> tableFiles(const fs::path& data) {
    std::vector<std::string> out;
    for (const char* n : {"kvssent.dat", "kvsrecv.dat", "Jobs.Dat", "kvmodems.dat", "sentlogs.dat", "recvlogs.dat"})
        out.push_back((data / n).string());
    return out;
}

TEST(BackupThread, ABackupPacksFlatSnapshotsIntoTheSetLeavesNoCopiesAndASecondOneReplacesIt) {
    FixedWallClock now(kv::encodeDateTime({2026, 12, 15, 14, 5, 0}));
    MaintFolder folder;
    TempDir base("kvbackup");
    const fs::path target = base.path() / "nested" / "12152026";  // parents missing too
    {
        BackupRun run(folder.path(), target, tableFiles(folder.path()));
        ASSERT_TRUE(run.report());
        EXPECT_EQ(run.report()->id, srv::WM_BACKUPCOMPLETE);
        const auto t = run.rig.texts();
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t[0], "Started");
        EXPECT_EQ(t[1], "Backup Started at: Tuesday, December 15, 2026 2:05 PM");
        EXPECT_EQ(run.work(), (std::vector<std::string>{"Creating directory: " + target.string(),
                                                        "Directory " + target.string() + " was created",
                                                        "Copying files...", "Compressing files...",
                                                        "Backup complete.  6 files of 6 backed up"}));
        EXPECT_EQ(t.back(), "WM_QUIT Acknowledged");
        EXPECT_EQ(run.rig.ids().front(), srv::WM_BACKUPREADY);
        // The set is the only file left, so the snapshots made on the way were removed.
        EXPECT_EQ(folderContents(target), std::vector<std::string>{mt::kBackupSetName});
        EXPECT_EQ(namesOf(mt::ListArchive(target / mt::kBackupSetName)),
                  (std::vector<std::string>{"kvssent.dat", "kvsrecv.dat", "Jobs.Dat", "kvmodems.dat", "sentlogs.dat",
                                            "recvlogs.dat"}));
    }
    // The same day again, after a new job: the set is replaced whole, not added to.
    RawConn(folder.path() / "Jobs.Dat").exec("INSERT INTO jobs (JOB_MEMO) VALUES ('after the first backup')");
    {
        // The folder exists by now, so the expected work has no lines about creating it. Only one
        // table is listed, which lets the check below tell a replaced set from one that was added
        // to: the first held six names.
        BackupRun run(folder.path(), target, {(folder.path() / "Jobs.Dat").string()});
        ASSERT_TRUE(run.report());
        EXPECT_EQ(run.report()->id, srv::WM_BACKUPCOMPLETE);
        EXPECT_EQ(run.work(), (std::vector<std::string>{"Copying files...", "Compressing files...",
                                                        "Backup complete.  1 files of 1 backed up"}));
    }
    EXPECT_EQ(folderContents(target), std::vector<std::string>{mt::kBackupSetName});
    EXPECT_EQ(namesOf(mt::ListArchive(target / mt::kBackupSetName)), std::vector<std::string>{"Jobs.Dat"});
    TempDir restored("kvrestored");
    kv::db::ExtractArchive(target / mt::kBackupSetName, restored.path());
    // Finding the new row shows that the table was copied again and not carried over from the
    // first set.
    EXPECT_EQ(RawConn(restored.path() / "Jobs.Dat").scalar("SELECT count(*) FROM jobs WHERE JOB_MEMO = 'after the first backup'"), 1);
}

TEST(BackupThread, EveryBackupThatIsNotWholeEndsWithTheFailedReport) {
    FixedWallClock now(kv::encodeDateTime({2026, 12, 15, 9, 0, 0}));
    MaintFolder folder;
    TempDir base("kvbackup");
    // An ordinary file stands where a parent folder is needed, so the directory can't be created
    // whatever rights the test runs with.
    kvtest::writeFile(base.path() / "a file", "not a folder");
    kvtest::writeFile(folder.path() / "notatable.dat", "plain text, not one of our tables");
    struct Case {
        const char* what;
        fs::path target;
        std::vector<std::string> files;
        std::string line;
        // Expected wparam and lparam of the failed report.
        intptr_t packed, total;
    };
    // The first case lists six tables but reports 0 of 0, as the run ends before any file is
    // counted. In the last case the good table is still packed, giving 1 of 2, and the backup as a
    // whole counts as failed.
    const Case cases[] = {
        {"folder cannot be made", base.path() / "a file" / "12152026", tableFiles(folder.path()),
         "Directory " + (base.path() / "a file" / "12152026").string() + " COULD NOT BE CREATED", 0, 0},
        {"no tables", base.path() / "empty", {}, "Backup incomplete.  0 files of 0 backed up", 0, 0},
        {"a file that is no table", base.path() / "partial",
         {(folder.path() / "Jobs.Dat").string(), (folder.path() / "notatable.dat").string()},
         "Backup incomplete.  1 files of 2 backed up", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackupRun run(folder.path(), c.target, c.files);
        ASSERT_TRUE(run.report());
        EXPECT_EQ(run.report()->id, srv::WM_BACKUPFAILED);
        EXPECT_EQ(run.report()->wparam, c.packed);
        EXPECT_EQ(run.report()->lparam, c.total);
        EXPECT_TRUE(run.rig.logged(c.line));
        EXPECT_FALSE(run.rig.first(srv::WM_BACKUPCOMPLETE));
        // The idle message is expected after a failure too, so an owner waiting for it isn't left
        // hanging.
        EXPECT_TRUE(run.rig.first(srv::WM_THREADIDLE));
    }
}

}  // namespace
}  // namespace kvtest
