// The purge threads on real table files: which rows the cut-off takes, their log rows, the
// count line, a quit that waits, and a run that fails still reporting.
#include "maint_support.h"

#include "maintenance/threadpurge.h"

namespace kvtest {
namespace {

namespace mt = kv::maintenance;
using kv::evl::Message;

// One entry per purge direction, so the tests that loop over the table below check both thread
// classes with the same code. The table and logs strings serve as SQL table names and as file
// stems, since FaxRows appends ".dat" to them. The message numbers and texts a test expects come
// from kind.
struct KindCase {
    const mt::PurgeKind* kind;
    const char* table;
    const char* logs;
    const char* key;
    const char* date;
    const char* image;
    const char* log;
    std::function<std::shared_ptr<mt::TPurgeThread>(kv::evl::EventLoop&, mt::PurgeSettings)> make;
};

// The incoming entry must stay first: the quit test takes its rows from kKinds[0] but creates a
// TPurgeIncomingThread and waits for the WM_PURGEIN messages by name.
const KindCase kKinds[] = {
    {&mt::kPurgeIncoming, "kvsrecv", "recvlogs", "RF_INDEX", "RF_DATERECV", "RF_APFBLOB", "RF_LOG",
     [](kv::evl::EventLoop& l, mt::PurgeSettings s) { return std::make_shared<mt::TPurgeIncomingThread>(l, s); }},
    {&mt::kPurgeOutgoing, "kvssent", "sentlogs", "FS_INDEX", "FS_DATESENT", "FS_APFBLOB", "FS_LOG",
     [](kv::evl::EventLoop& l, mt::PurgeSettings s) { return std::make_shared<mt::TPurgeOutgoingThread>(l, s); }},
};

// Rows of one fax table and its log table, written as another program would.
struct FaxRows {
    // Held by reference, so the entry must outlive this object; entries of kKinds do.
    const KindCase& k;
    RawConn main, logs;
    FaxRows(const MaintFolder& f, const KindCase& kc)
        : k(kc), main(f.path() / (std::string(kc.table) + ".dat")), logs(f.path() / (std::string(kc.logs) + ".dat")) {}
    // The ASSERT macros return from this helper only, so after a failed insert the calling test
    // carries on with the row missing. The date is pasted into the SQL unescaped and must be a
    // plain literal.
    void add(int key, const char* date, bool withLog = true) {
        // A null date becomes an unquoted SQL NULL, which gives the row without a date in the
        // cut-off test.
        const std::string d = date ? "'" + std::string(date) + "'" : "NULL";
        ASSERT_EQ(main.exec("INSERT INTO " + std::string(k.table) + " (" + k.key + ", " + k.date + ", " + k.image +
                            ") VALUES (" + std::to_string(key) + ", " + d + ", x'0102030405')"),
                  SQLITE_OK);
        if (withLog) {
            // No columns are named here, so the values must keep the order and number of the log
            // table's columns.
            ASSERT_EQ(logs.exec("INSERT INTO " + std::string(k.logs) + " VALUES (" + std::to_string(key) + ", x'0607')"),
                      SQLITE_OK);
        }
    }
    std::vector<std::string> keys() { return main.texts("SELECT " + std::string(k.key) + " FROM " + k.table + " ORDER BY 1"); }
    std::vector<std::string> logKeys() {
        return logs.texts("SELECT " + std::string(k.key) + " FROM " + k.logs + " ORDER BY 1");
    }
};

// Each round runs one thread through ready, work, idle and quit, and only then compares the tables
// and the messages.
TEST(PurgeThread, CutOffKeepsTheEdgeDayAndTakesOlderRowsWithTheirLogs) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    struct DateCase {
        int age;
        // The flag is the expected outcome. A row's key is its position counted from 1, so the
        // fifth row of the first case has key 5.
        std::vector<std::pair<const char*, bool>> rows;  // date, purged
    };
    // With age 30 the cut-off is 2026-11-15: keys 1 and 4 are older and go, while 2 (the edge
    // day), 3 (today) and 5 (no date) stay. Age 0 still keeps today's row and one dated tomorrow.
    const DateCase dates[] = {
        {30, {{"2026-11-14", true}, {"2026-11-15", false}, {"2026-12-15", false}, {"2019-01-31", true}, {nullptr, false}}},
        {0, {{"2026-12-14", true}, {"2026-12-15", false}, {"2026-12-16", false}}},
        {365, {{"2025-12-14", true}, {"2025-12-15", false}}},
    };
    // The time of day, 10:30, leaves no trace in the result: the cut-off is a bare date.
    EXPECT_EQ(mt::PurgeCutOff(kv::nowDateTime(), 30), "2026-11-15");
    for (const auto& kc : kKinds) {
        for (const auto& dc : dates) {
            SCOPED_TRACE(std::string(kc.table) + " age " + std::to_string(dc.age));
            MaintFolder folder;
            FaxRows rows(folder, kc);
            std::vector<std::string> kept;
            int purged = 0;
            for (size_t i = 0; i < dc.rows.size(); ++i) {
                // The last old row has no log row: it is purged and counted all the same.
                rows.add(int(i) + 1, dc.rows[i].first, i + 1 != dc.rows.size());
                if (dc.rows[i].second) ++purged;
                else kept.push_back(std::to_string(i + 1));
            }
            MaintRig rig;
            auto t = kc.make(rig.loop, mt::PurgeSettings{folder.path().string(), dc.age});
            rig.start(t);
            ASSERT_TRUE(rig.settle([&] { return rig.first(kc.kind->readyReport) != nullptr; }));
            t->post(Message(kc.kind->workMessage));
            // Idle is the last message of a run, so the quit posted after it cannot cut the purge
            // short.
            ASSERT_TRUE(rig.settle([&] { return rig.first(srv::WM_THREADIDLE) != nullptr; }));
            t->quit();
            ASSERT_TRUE(rig.settle([&] { return t->finished(); }));

            EXPECT_EQ(rows.keys(), kept);
            std::vector<std::string> keptLogs;
            // The last row was added without a log row, so its key is left out here. For age 30
            // the kept keys are 2, 3 and 5, and the kept log keys 2 and 3.
            for (const auto& key : kept)
                if (key != std::to_string(dc.rows.size())) keptLogs.push_back(key);
            EXPECT_EQ(rows.logKeys(), keptLogs);
            // Comparing the whole vector also proves that a run logs exactly two lines, whatever
            // the number of rows purged.
            EXPECT_EQ(rig.texts(), (std::vector<std::string>{kc.kind->startText,
                                                             std::to_string(purged) + kc.kind->resultText}));
            EXPECT_EQ(rig.ids(), (std::vector<uint32_t>{kc.kind->readyReport, srv::WM_THREADBUSY,
                                                        kc.kind->doneReport, srv::WM_THREADIDLE}));
            EXPECT_EQ(rig.first(kc.kind->doneReport)->wparam, 0);
            EXPECT_EQ(rig.first(srv::WM_THREADBUSY)->wparam, intptr_t(t->threadId()));
            for (const auto& s : rig.seen)
                if (s.id == srv::WM_THREADMESSAGE) {
                    EXPECT_EQ(s.source, kc.kind->source);
                }
        }
    }
}

// The cases sit on both sides of the first separator, 999 and 1,000, and go up to a number that
// needs two.
TEST(PurgeThread, CountLineSeparatesThousands) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {123456, "123,456"}, {1234567, "1,234,567"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(mt::FormatCount(n), text) << n;
}

TEST(PurgeThread, AWaitingQuitStopsTheRunBeforeTheNextRowWithItsReport) {
    FixedWallClock today(kv::encodeDateTime({2026, 12, 15, 10, 30, 0}));
    MaintFolder folder;
    FaxRows rows(folder, kKinds[0]);
    // All three rows are far older than the cut-off, so without the quit the run would take every
    // one.
    for (int i = 1; i <= 3; ++i) rows.add(i, "2020-01-01");
    MaintRig rig;
    rig.clock.setAutoAdvance(false);  // the pause after each row lasts until the test moves the clock
    auto t = std::make_shared<mt::TPurgeIncomingThread>(rig.loop, mt::PurgeSettings{folder.path().string(), 30});
    rig.start(t);
    ASSERT_TRUE(rig.settle([&] { return rig.first(srv::WM_PURGEINREADY) != nullptr; }));
    t->post(Message(srv::WM_STARTPURGEIN));
    // Polls the table through the test's own connection. Two keys left means the first delete is
    // visible outside the thread, and the stopped clock keeps the second from following.
    ASSERT_TRUE(rig.settle([&] { return rows.keys().size() == 2; }));  // first row gone, now pausing
    t->quit();
    // The thread may not have begun its pause yet: move the clock until it has ended.
    ASSERT_TRUE(rig.settle([&] {
        rig.clock.advance(mt::kPurgeRowPause);
        return t->finished();
    }));
    // A finished thread may leave messages that the loop has not dispatched yet, so this keeps
    // pumping. The result is dropped because the idle check at the end of the test reports a
    // timeout.
    rig.settle([&] { return rig.first(srv::WM_THREADIDLE) != nullptr; });

    EXPECT_EQ(rows.keys(), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(rows.logKeys(), (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(rig.logged("1 Incoming Fax Records Purged"));
    ASSERT_TRUE(rig.first(srv::WM_PURGEINCOMPLETE));
    // A run ended by a quit still reports 0, as a complete one does; a nonzero wparam is kept for
    // errors.
    EXPECT_EQ(rig.first(srv::WM_PURGEINCOMPLETE)->wparam, 0);
    EXPECT_TRUE(rig.first(srv::WM_THREADIDLE));
}

TEST(PurgeThread, ARunThatMeetsAnErrorStillReportsAndMarksItselfFailed) {
    // A folder without the table: the engine's error ends the run, the report still goes.
    TempDir empty("kvpurge");
    for (const auto& kc : kKinds) {
        SCOPED_TRACE(kc.table);
        MaintRig rig;
        auto t = kc.make(rig.loop, mt::PurgeSettings{empty.path().string(), 30});
        rig.start(t);
        ASSERT_TRUE(rig.settle([&] { return rig.first(kc.kind->readyReport) != nullptr; }));
        t->post(Message(kc.kind->workMessage));
        ASSERT_TRUE(rig.settle([&] { return rig.first(srv::WM_THREADIDLE) != nullptr; }));
        const auto* done = rig.first(kc.kind->doneReport);
        ASSERT_TRUE(done);
        EXPECT_NE(done->wparam, 0);
        const auto texts = rig.texts();
        // Stops the test before texts[1] is read if the failure line is missing.
        ASSERT_EQ(texts.size(), 2u);
        // rfind from position 0 is a starts-with check; the rest of the line is the engine's own
        // text and is not fixed here.
        EXPECT_EQ(texts[1].rfind(kc.kind->failurePrefix, 0), 0u) << texts[1];
        t->quit();
        EXPECT_TRUE(rig.settle([&] { return t->finished(); }));
    }
}

}  // namespace
}  // namespace kvtest
