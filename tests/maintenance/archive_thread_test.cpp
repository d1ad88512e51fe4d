// The automatic archive thread on real table files: the cut-off, the copy by column name
// with blobs and new keys, received before sent, a fault in the middle of a row, and an
// archive table of an older version.
#include "maint_support.h"

#include "maintenance/archivethread.h"
#include "storage/buildtables.h"

#include <fstream>
#include <sstream>

namespace kvtest {
namespace {

namespace mt = kv::maintenance;
namespace fs = std::filesystem;
using kv::evl::Message;

// Bytes a text copy would spoil: a zero byte, high bytes, a line end.
const std::string kImage = std::string("PK\x03\x04\0\xff\xfe\r\n", 9) + std::string(3000, '\x7f');
// Five bytes with a zero in the middle and a high byte at the end. It differs from kImage, so a
// copy that mixed up the two blob columns would be noticed.
const std::string kLog = std::string("log\0\x80", 5);

// Upper-case digits match what SQLite's hex() returns, so the same text can be written as an x''
// literal on insert and compared with hex(column) afterwards.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : bytes) {
        out += digits[ch >> 4];
        out += digits[ch & 15];
    }
    return out;
}

// Joins a thread under test with its working tables and archive folder. The order of use is: add
// rows, start, one or more passes, stop. Members are declared in dependency order, because the
// connections are initialised from the two folders above them; the thread comes last and is
// therefore released first.
struct ArchiveRig {
    MaintFolder data;
    TempDir archiveDir{"kvarch"};
    RawConn sent{data.path() / "kvssent.dat"};
    RawConn recv{data.path() / "kvsrecv.dat"};
    // Held by pointer because an archive table may be absent when the rig is built. A null pointer
    // means its file did not exist at the last openArchives call.
    std::unique_ptr<RawConn> sentArchive, recvArchive;
    MaintRig rig;
    std::shared_ptr<mt::TArchiveThread> thread;

    // Passing false leaves out the sent archive table, for tests that need it missing or want to
    // make it themselves in another shape.
    explicit ArchiveRig(bool buildSentArchive = true) {
        if (buildSentArchive) kv::db::runBuildScript(archiveDir.path(), "sentarchive", scriptDir());
        kv::db::runBuildScript(archiveDir.path(), "recvarchive", scriptDir());
        openArchives();
    }
    // Opens the archive files that exist (opening a missing one would make an empty file).
    void openArchives() {
        // Each pair ties a pointer slot to its file name. Calling this again after a table has
        // been created fills the empty slot and replaces a connection that was already open.
        for (auto [conn, file] : {std::pair{&sentArchive, "sentarchive.dat"}, {&recvArchive, "recvarchive.dat"}})
            if (fs::exists(archiveDir.path() / file)) *conn = std::make_unique<RawConn>(archiveDir.path() / file);
    }
    // The key also goes into the recipient text, "Sent 500" for key 500, so a row can still be
    // recognised after the archive gives it a new key.
    void addSent(int key, const char* date, int rajob = 0) {
        ASSERT_EQ(sent.exec("INSERT INTO kvssent (FS_INDEX, FS_DATESENT, FS_TIMESENT, FS_SENTTO, FS_APFBLOB, FS_LOG, "
                            "FS_PAGESINFAX, FOLDER, FS_RAJOB) VALUES (" +
                            std::to_string(key) + ", '" + date + "', '10:00:00', 'Sent " + std::to_string(key) +
                            "', x'" + hex(kImage) + "', x'" + hex(kLog) + "', 3, 'Inbox', " + std::to_string(rajob) +
                            ")"),
                  SQLITE_OK);
    }
    void addRecv(int key, const char* date) {
        ASSERT_EQ(recv.exec("INSERT INTO kvsrecv (RF_INDEX, RF_DATERECV, RF_RECVFROM, RF_APFBLOB, RF_LOG, RF_READBY) "
                            "VALUES (" +
                            std::to_string(key) + ", '" + date + "', 'Recv " + std::to_string(key) + "', x'" +
                            hex(kImage) + "', x'" + hex(kLog) + "', 'anna')"),
                  SQLITE_OK);
    }
    // One age serves both kinds. With listed set to false the settings carry an empty folder for
    // the archive. The wait for the ready report must succeed before the clock may run by itself,
    // so tests call start before the first pass.
    void start(bool sentOn = true, bool recvOn = true, int days = 30, bool listed = true) {
        mt::ArchiveSettings s{"Test", listed ? archiveDir.path().string() : "", sentOn, days, recvOn, days,
                              data.path().string()};
        thread = std::make_shared<mt::TArchiveThread>(rig.loop, s);
        rig.clock.setAutoAdvance(false);  // the ready report waits for its answer in real time
        rig.start(thread);
        ASSERT_TRUE(rig.settle([&] { return rig.first(srv::WM_ARCHIVEREADY) != nullptr; }));
        rig.clock.setAutoAdvance(true);  // the pauses between rows pass at once
    }
    // One pass; the report it ends with.
    SeenMessage pass() {
        // Only messages after this index count, so a report from an earlier pass cannot be
        // mistaken for the one this pass produces.
        const size_t before = rig.seen.size();
        thread->post(Message(srv::WM_AUTOARCHIVE));
        SeenMessage out;
        // The wait is for the idle message, not for the completion report, so the thread is done
        // with the pass before the tables are read. If no completion report came, a default
        // message is returned, which callers detect by checking its id.
        EXPECT_TRUE(rig.settle([&] {
            for (size_t i = before; i < rig.seen.size(); ++i)
                if (rig.seen[i].id == srv::WM_THREADIDLE) return true;
            return false;
        }));
        for (size_t i = before; i < rig.seen.size(); ++i)
            if (rig.seen[i].id == srv::WM_ARCHIVECOMPLETE) out = rig.seen[i];
        return out;
    }
    // Waits until the thread has really finished, since quit only asks for it. Tests that call
    // this before reading the tables see the final state.
    void stop() {
        thread->quit();
        EXPECT_TRUE(rig.settle([&] { return thread->finished(); }));
    }
    // Keeps only texts that begin with the error prefix, so other messages on the loop do not
    // disturb the counts.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& t : rig.texts())
            if (t.rfind("Execute Error: ", 0) == 0) out.push_back(t);
        return out;
    }
};

// With today fixed at 2026-12-15 and an age of 30 days, the cut-off is 2026-11-15. Only rows
// strictly before it move: 2026-11-14 goes and 2026-11-15 stays.
TEST(ArchiveThread, MovesRowsOlderThanTheCutOffWithTheirBlobsUnderNewKeys) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    ArchiveRig a;
    // A row already archived, so the archive's keys run on from it.
    ASSERT_EQ(a.sentArchive->exec("INSERT INTO sentarchive (FS_SENTTO) VALUES ('earlier')"), SQLITE_OK);
    a.addSent(500, "2026-11-14", 1);  // a day before the cut-off: moves
    a.addSent(501, "2026-11-15");     // on the cut-off: stays
    a.addSent(502, "2020-02-29");
    a.addRecv(700, "2026-11-14");
    a.addRecv(701, "2026-11-15");
    a.start();
    const SeenMessage done = a.pass();
    EXPECT_EQ(done.id, srv::WM_ARCHIVECOMPLETE);
    EXPECT_EQ(done.wparam, 2) << "sent count";
    EXPECT_EQ(done.lparam, 1) << "received count";
    a.stop();
    EXPECT_TRUE(a.errors().empty());
    EXPECT_TRUE(a.rig.settle([&] { return a.rig.logged("Quit Acknowledged"); }));

    EXPECT_EQ(a.sent.texts("SELECT FS_INDEX FROM kvssent"), std::vector<std::string>{"501"});
    EXPECT_EQ(a.recv.texts("SELECT RF_INDEX FROM kvsrecv"), std::vector<std::string>{"701"});
    // Key 1 is the earlier row, so 500 and 502 arrive as 2 and 3. FS_RAJOB differs between them, 1
    // and 0, which shows that the value is copied and not just filled with a default.
    EXPECT_EQ(a.sentArchive->texts("SELECT FS_INDEX || '/' || FS_SENTTO || '/' || FS_DATESENT || '/' || FS_TIMESENT "
                                   "|| '/' || FS_PAGESINFAX || '/' || FOLDER || '/' || FS_RAJOB FROM sentarchive "
                                   "WHERE FS_INDEX > 1 ORDER BY FS_INDEX"),
              (std::vector<std::string>{"2/Sent 500/2026-11-14/10:00:00/3/Inbox/1",
                                        "3/Sent 502/2020-02-29/10:00:00/3/Inbox/0"}));
    EXPECT_EQ(a.sentArchive->texts("SELECT FS_SENTTO FROM sentarchive WHERE FS_INDEX = 1"),
              std::vector<std::string>{"earlier"});
    EXPECT_EQ(a.recvArchive->texts("SELECT RF_INDEX || '/' || RF_RECVFROM || '/' || RF_READBY FROM recvarchive"),
              std::vector<std::string>{"1/Recv 700/anna"});
    // Both moved rows carry the same two blobs, so the expected list is one text repeated twice.
    // Reading them as hex keeps the zero bytes visible in the comparison.
    EXPECT_EQ(a.sentArchive->texts("SELECT hex(FS_APFBLOB) || '/' || hex(FS_LOG) FROM sentarchive WHERE FS_INDEX > 1"),
              (std::vector<std::string>(2, hex(kImage) + "/" + hex(kLog))));
    EXPECT_EQ(a.recvArchive->texts("SELECT hex(RF_APFBLOB) || '/' || hex(RF_LOG) FROM recvarchive"),
              std::vector<std::string>{hex(kImage) + "/" + hex(kLog)});
    // Unlike rows inserted by the archive manager test, those moved by the thread have no archive
    // date: the column stays NULL.
    EXPECT_EQ(a.sentArchive->scalar("SELECT count(*) FROM sentarchive WHERE FS_DATEARCHIVED IS NOT NULL"), 0);
}

TEST(ArchiveThread, KindsSwitchedOffOrNothingOldReportZeroAndTouchNothing) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    ArchiveRig a;
    a.addSent(1, "2020-01-01");
    a.addRecv(1, "2026-12-15");
    // The sent row is years old, but its kind is off, so it must not move. The received kind is on
    // with age 0, which puts the cut-off at today, and a row dated today is not before it.
    a.start(false, true, 0);  // age 0: everything before today, but today's received row stays
    const SeenMessage done = a.pass();
    EXPECT_EQ(done.id, srv::WM_ARCHIVECOMPLETE);
    EXPECT_EQ(done.wparam, 0);
    EXPECT_EQ(done.lparam, 0);
    a.stop();
    EXPECT_EQ(a.sent.scalar("SELECT count(*) FROM kvssent"), 1);
    EXPECT_EQ(a.recv.scalar("SELECT count(*) FROM kvsrecv"), 1);
    EXPECT_EQ(a.sentArchive->scalar("SELECT count(*) FROM sentarchive"), 0);
}

// One pass handles received rows first, so with the sent archive missing the received row is
// already moved when the error strikes. That order is what tells a failed pass from one that never
// began.
TEST(ArchiveThread, ReceivedFaxesGoFirstAndAnErrorEndsThePassWithAFailureReport) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    ArchiveRig a(false);  // the sent archive table is missing
    a.addSent(1, "2020-01-01");
    a.addRecv(1, "2020-01-01");
    a.start();
    const SeenMessage done = a.pass();
    EXPECT_EQ(done.id, srv::WM_ARCHIVECOMPLETE);
    // A failed pass reports -1 in both counts, even though one received row did move. The tables,
    // not the report, show how far it got.
    EXPECT_EQ(done.wparam, -1);
    EXPECT_EQ(done.lparam, -1);
    EXPECT_EQ(a.recv.scalar("SELECT count(*) FROM kvsrecv"), 0) << "received rows moved before the sent pass";
    EXPECT_EQ(a.recvArchive->scalar("SELECT count(*) FROM recvarchive"), 1);
    EXPECT_EQ(a.sent.scalar("SELECT count(*) FROM kvssent"), 1);
    ASSERT_EQ(a.errors().size(), 1u);

    // The thread is still there for the next pass.
    kv::db::runBuildScript(a.archiveDir.path(), "sentarchive", scriptDir());
    // The sent archive connection was skipped when the rig was built, because its file did not
    // exist. It has to be opened now before anything can be read through it.
    a.openArchives();
    const SeenMessage again = a.pass();
    // The second pass moves only the sent row. The received count is 0 because that row went in
    // the first pass and stays moved.
    EXPECT_EQ(again.wparam, 1);
    EXPECT_EQ(again.lparam, 0);
    a.stop();
}

// An archive taken off the list or off the disk is said once, however many passes follow,
// and said again only after it was back for a pass.
TEST(ArchiveThread, AnArchiveThatIsGoneIsReportedOnceAndNothingMoves) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    for (const bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "folder removed" : "not listed");
        ArchiveRig a;
        a.addRecv(1, "2020-01-01");
        a.addRecv(2, "2020-01-02");
        // The new name lies next to the old one, so the rename does not cross file systems. It is
        // done before start, so the thread never sees the folder until it is put back.
        const fs::path moved = a.archiveDir.path().string() + ".away";
        if (listed) fs::rename(a.archiveDir.path(), moved);
        a.start(false, true, 30, listed);
        for (int pass = 0; pass < 3; ++pass) {
            const SeenMessage done = a.pass();
            EXPECT_EQ(done.id, srv::WM_ARCHIVECOMPLETE);
            EXPECT_EQ(done.wparam, srv::kArchivePassNoArchive);
            EXPECT_EQ(done.lparam, srv::kArchivePassNoArchive);
        }
        // Three passes give three "no archive" reports but a single error text.
        EXPECT_EQ(a.errors(), std::vector<std::string>{"Execute Error: The archive Test does not exist"});
        EXPECT_EQ(a.recv.scalar("SELECT count(*) FROM kvsrecv"), 2);
        if (listed) {
            fs::rename(moved, a.archiveDir.path());
            // This pass finds the archive again, moves both waiting rows and lets the error be
            // raised afresh. Without it the next absence would stay silent and the count below
            // would still be 1.
            EXPECT_EQ(a.pass().lparam, 2);
            fs::rename(a.archiveDir.path(), moved);
            a.pass();
            EXPECT_EQ(a.errors().size(), 2u);
            // The folder gets its own name back before the rig ends, so that archiveDir again
            // names an existing folder and nothing is left under the ".away" name.
            fs::rename(moved, a.archiveDir.path());
        }
        a.stop();
        EXPECT_FALSE(fs::exists(moved));
    }
}

TEST(ArchiveThread, AFaultInTheMiddleOfARowLeavesItInExactlyOneTable) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    // Each case plants a trigger that aborts one statement: either the insert into the archive or
    // the delete from the working table. These are the two halves of moving a row, and a fault in
    // either must not leave the row in both tables or in neither.
    struct FaultCase {
        const char* what;
        const char* trigger;  // made in the file named by `inArchive`
        bool inArchive;
    };
    // Tests may run as root, where file modes do not stop a write: the engine's own refusal
    // stands for the read-only archive table.
    const FaultCase faults[] = {
        {"archive table refuses the copy",
         "CREATE TRIGGER ro BEFORE INSERT ON sentarchive BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly "
         "database'); END",
         true},
        {"source row refuses the delete after the copy",
         "CREATE TRIGGER locked BEFORE DELETE ON kvssent WHEN old.FS_INDEX = 2 BEGIN SELECT RAISE(ABORT, 'record "
         "locked'); END",
         false},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        ArchiveRig a;
        a.addSent(1, "2020-01-01");
        a.addSent(2, "2020-01-02");
        a.addSent(3, "2020-01-03");
        // The conditional picks the connection to the file that owns the table, since a trigger
        // has to be made in the same database as the table it guards.
        ASSERT_EQ((f.inArchive ? *a.sentArchive : a.sent).exec(f.trigger), SQLITE_OK);
        a.start(true, false);
        const SeenMessage done = a.pass();
        a.stop();
        EXPECT_EQ(done.wparam, -1);
        ASSERT_EQ(a.errors().size(), 1u);
        // The engine's own reason must reach the reported text, so that the error tells which half
        // of the move failed.
        EXPECT_NE(a.errors()[0].find(f.inArchive ? "readonly" : "record locked"), std::string::npos) << a.errors()[0];
        // Every row is in exactly one of the two tables.
        const auto left = a.sent.texts("SELECT FS_SENTTO FROM kvssent ORDER BY 1");
        const auto moved = a.sentArchive->texts("SELECT FS_SENTTO FROM sentarchive ORDER BY 1");
        if (f.inArchive) {
            EXPECT_EQ(left, (std::vector<std::string>{"Sent 1", "Sent 2", "Sent 3"}));
            EXPECT_TRUE(moved.empty());
        } else {
            // Row 1 was complete before the fault and stays moved. Row 2 had been copied when its
            // delete was refused, so its copy must be undone. Row 3 is not tried, because the
            // error ends the pass.
            EXPECT_EQ(left, (std::vector<std::string>{"Sent 2", "Sent 3"}));
            EXPECT_EQ(moved, std::vector<std::string>{"Sent 1"});
        }
    }
}

TEST(ArchiveThread, AnOlderArchiveTableGetsTheMissingColumnsBeforeUse) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    ArchiveRig a(false);
    // The sent archive as the first versions made it: no FS_RAJOB.
    std::ifstream in(scriptDir() / "BuildSentArchive.sql");
    std::stringstream script;
    script << in.rdbuf();
    std::string sql = script.str();
    // The match begins at the comma that ends the previous column. The cut runs from there to the
    // newline after the FS_RAJOB line and leaves no dangling comma, which suits a column that is
    // last in the list.
    const auto at = sql.find(",\n  FS_RAJOB");
    ASSERT_NE(at, std::string::npos);
    sql.erase(at, sql.find('\n', at + 2) - at);
    ASSERT_TRUE(kv::db::createTableFile(a.archiveDir.path() / "sentarchive.dat", sql));
    a.openArchives();
    // Checks the starting point: if the cut had missed, the column would exist already and the
    // test would pass without proving anything.
    ASSERT_EQ(a.sentArchive->scalar("SELECT count(*) FROM pragma_table_info('sentarchive') WHERE name = 'FS_RAJOB'"), 0);
    // The value 1 differs from the column's default 0, so finding 1 in the archive later shows
    // that the column was added before the row was copied, not after.
    a.addSent(1, "2020-01-01", 1);
    a.start(true, false);
    const SeenMessage done = a.pass();
    a.stop();
    EXPECT_EQ(done.wparam, 1);
    EXPECT_TRUE(a.errors().empty());
    EXPECT_EQ(a.sentArchive->texts("SELECT FS_RAJOB FROM sentarchive"), std::vector<std::string>{"1"});
    // The added column must also have the declared type and default, not merely the right name.
    EXPECT_EQ(a.sentArchive->texts("SELECT type || '/' || dflt_value FROM pragma_table_info('sentarchive') "
                                   "WHERE name = 'FS_RAJOB'"),
              std::vector<std::string>{"BOOLEAN/0"});
}

}  // namespace
}  // namespace kvtest
