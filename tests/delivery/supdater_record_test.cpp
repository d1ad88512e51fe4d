// The sent-fax updater on a real data folder: the retry rule, what a finished job leaves
// in the sent-faxes and jobs tables, the order of its messages, a sent table locked past
// the bound, and durations across midnight.
#include "delivery/supdater.h"

#include "fax/format/faxcodes.h"
#include "storage/dbtable.h"
#include "storage/funcs.h"
#include "storage/zipblob.h"
#include "support/processstate.h"
#include "updater_support.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kvtest;
using kv::delivery::SUpdaterSettings;
using kv::delivery::TSUpdaterThread;
namespace fs = std::filesystem;

namespace {

// Each case has a modem number of its own, so the limit row added for one case does not answer for
// another. The outcome is read from the log line, the jobs row and the sent-faxes row.
TEST(SUpdaterRecord, RetryRuleByCodeTriesAndModemLimit) {
    struct Case {
        const char* what;
        int code, bytes, triesBefore;
        std::optional<int> limit;  // the modem row's FAX_RETRYATTEMPTS; none: no row
        bool again, success;
        const char* result;  // FS_RESULT of a finished job
    };
    // The limit is held against the tries completed before this one. With limit 3, triesBefore 2
    // gives a third attempt that is tried again, and triesBefore 3 gives a fourth that finishes,
    // so a failing job gets four attempts. A cancel finishes at triesBefore 0 although more tries
    // were left.
    const Case cases[] = {
        {"failed first try", -8068, 0, 0, 3, true, false, ""},
        {"failed third try", -8068, 0, 2, 3, true, false, ""},
        {"failed fourth try", -8068, 0, 3, 3, false, false, nullptr},
        {"limit 0 finishes at once", -8068, 0, 0, 0, false, false, nullptr},
        {"cancel never retries", -6005, 500, 0, 3, false, false, "Cancel requested"},
        {"success", 0, 4000, 0, 3, false, true, "OK"},
        {"no bytes is 9003 and retried", 0, 0, 0, 3, true, false, ""},
        {"no bytes on the last try", 0, 0, 3, 3, false, false, "Transmission Failed No Bytes Sent"},
        {"preparation failure", 9001, 0, 0, 0, false, false, "Fax Job Image is Corrupt"},
        {"no modem row: limit 3, retried", -8068, 0, 2, std::nullopt, true, false, ""},
        {"no modem row: limit 3, finished", -8068, 0, 3, std::nullopt, false, false, nullptr},
    };
    SentRig r;
    int modem = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted up before use: the cases get modems 1 to 11, and 10 and 11 are left without a
        // row to exercise the fallback limit.
        ++modem;
        if (c.limit) r.folder.addModem(modem, *c.limit);
        const int job = r.folder.addJob("Ann", "WS12");
        // run() returns after the worker has acknowledged its quit, so the rows and log lines
        // below are complete and need no waiting.
        r.run(r.settings(modem), r.attempt(job, modem, c.code, c.bytes, c.triesBefore));
        // Every attempt, also one tried again, says how it ended and how long it took.
        const std::string ended = "SUpdater Thread: Fax Job " + std::to_string(job) + " attempt " +
                                  std::to_string(c.triesBefore + 1) + " ended [ " +
                                  TSUpdaterThread::SentResultText(c.code == 0 && c.bytes == 0 ? 9003 : c.code) +
                                  " ] after ";
        std::string said;
        for (const auto& l : r.rig.lines())
            if (l.find(ended) != std::string::npos) said = l;
        ASSERT_FALSE(said.empty()) << ended;
        EXPECT_EQ(said.find("after 00:00:00"), std::string::npos) << said;  // the attempt began 30 s ago
        EXPECT_EQ(said.ends_with("; to be tried again"), c.again) << said;
        const auto row = r.job(job);
        if (c.again) {
            ASSERT_GT(row.size(), 0u) << "a job to be tried again keeps its row";
            // addJob() inserts the row with both marks set, so finding them cleared shows that the
            // updater wrote the row to release the job.
            EXPECT_FALSE(row["JOB_PROCESSED"].asBool());
            EXPECT_FALSE(row["JOB_ISINPROGRESS"].asBool());
            EXPECT_EQ(row["JOB_TRIESCOMPLETED"].asInt(), c.triesBefore + 1);
            EXPECT_TRUE(r.sent(job).empty());
        } else {
            // settings() does not ask for processed jobs to be kept, so finishing moves the job:
            // its row goes and one row in the sent table takes its place.
            EXPECT_EQ(row.size(), 0u) << "a finished job's row is deleted";
            const auto sent = r.sent(job);
            ASSERT_EQ(sent.size(), 1u);
            // The case with no bytes on the last try needs its text spelled out in the table,
            // because c.code is still 0 there and looking it up would not ask for 9003.
            const std::string expected = c.result ? c.result : kv::fax::LookupErrorText(c.code);
            EXPECT_EQ(sent.front()["FS_RESULT"].asString(), expected);
            EXPECT_EQ(sent.front()["FS_MODEMSENDER"].asInt(), modem);
        }
    }
}

TEST(SUpdaterRecord, FinishedJobIsRecordedWithImageAndLogAndMessagesInOrder) {
    SentRig r;
    r.folder.addClient("WS12 ", true, "ann@example.test", 1);
    auto s = r.settings(1);
    s.saveToFolder = true;
    s.folderName = r.folder.file("Outgoing");
    fs::create_directories(s.folderName);
    s.useSerial = true;
    s.serial = 42;
    const int job = r.folder.addJob("[Server For Forwarding]", "ws12", true);
    auto rec = r.attempt(job, 1, 0, 9000, 0);
    rec->submitter = "[Server For Forwarding]";
    rec->gatewayJob = true;
    const std::string original = readFile(rec->faxFile);
    // A one-page cover that was not joined before sending goes in front of the fax.
    rec->coverFile = makeFax(r.folder.data.path() / "CoverPages" / "Cover1.apf", 1, 77);
    rec->keepLog = true;
    rec->logFile = (r.folder.data.path() / "Sending" / "port1.log").string();
    writeFile(rec->logFile, "AT+FCLASS=1\r\nOK\r\n");
    const std::string faxFile = rec->faxFile;
    r.run(s, std::move(rec));

    EXPECT_EQ(r.job(job).size(), 0u);
    const auto sent = r.sent(job);
    ASSERT_EQ(sent.size(), 1u);
    const auto& row = sent.front();
    const int64_t fsIndex = row["FS_INDEX"].asInt();
    EXPECT_EQ(row["FS_RESULT"].asString(), "OK");
    EXPECT_EQ(row["FS_SENTTO"].asString(), "Ann Smith");
    EXPECT_EQ(row["FS_SENTFROM"].asString(), "[Server For Forwarding]");
    EXPECT_EQ(row["FS_MEMO"].asString(), "memo text");
    EXPECT_EQ(row["FS_BILLCODE"].asString(), "B-7");
    EXPECT_EQ(row["FS_PAGESINFAX"].asInt(), 3) << "cover page joined in front of the two pages";
    EXPECT_TRUE(row["FF_FORWARDED"].asBool());
    EXPECT_TRUE(row["FS_RAJOB"].asBool());
    EXPECT_FALSE(fs::exists(faxFile)) << "the attempt's files are cleaned up";

    // Both blobs unzip to what was sent.
    kv::db::Table table(r.folder.db, "kvssent");
    table.open();
    ASSERT_TRUE(table.locate("FS_INDEX", fsIndex));
    const fs::path back = r.folder.data.path() / "back.apf";
    ASSERT_TRUE(kv::db::ExtractBlobToFile(table, "FS_APFBLOB", back));
    EXPECT_EQ(TSUpdaterThread::PagesInApfFile(back.string()), 3);
    // The file header is cut off the original because a joined file has just one, at its front.
    // What remains, page headers and data, must appear as one unbroken run.
    EXPECT_NE(readFile(back).find(original.substr(kv::fax::kApfFileHeaderSize)), std::string::npos)
        << "the sent pages follow the cover page unchanged";
    ASSERT_TRUE(kv::db::ExtractBlobToFile(table, "FS_LOG", r.folder.data.path() / "back.log"));
    EXPECT_EQ(readFile(r.folder.data.path() / "back.log"), "AT+FCLASS=1\r\nOK\r\n");

    using namespace kv::server;
    // Compared as a whole, so a missing, extra or swapped message fails. ids() leaves out the log
    // lines, among them the quit acknowledgement. The refresh of the fax grid comes after the
    // updater has reported idle.
    const std::vector<uint32_t> expected = {WM_THREADBUSY,  WM_PRINTOUTGOING,   WM_OUTSERIALCHANGED, WM_REFRESHGRID,
                                            WM_NOTIFYSUBMITTER, WM_THREADIDLE, WM_REFRESHFAXGRID};
    EXPECT_EQ(r.rig.ids(), expected);
    EXPECT_EQ(r.rig.all(WM_PRINTOUTGOING).front()->wparam, fsIndex);
    EXPECT_EQ(r.rig.all(WM_PRINTOUTGOING).front()->lparam, 1);
    EXPECT_EQ(r.rig.all(WM_OUTSERIALCHANGED).front()->wparam, 43);
    EXPECT_EQ(r.rig.all(WM_REFRESHFAXGRID).front()->wparam, 1);
    EXPECT_TRUE(fs::exists(fs::path(s.folderName) / "00000042.tif"));
    EXPECT_TRUE(r.rig.logged("Sent Fax Updater Thread[1]: SUpdater Thread: Incoming Job " + std::to_string(fsIndex) +
                             " updated [ OK ]"));
}

// With no modem row the limit is 3, so triesBefore 3 makes this the last attempt. A kept row
// differs from a retried one in JOB_PROCESSED, which stays set; the progress mark is cleared in
// both.
TEST(SUpdaterRecord, KeptJobRowStaysProcessedAndNotInProgress) {
    SentRig r;
    auto s = r.settings(1);
    s.keepProcessedJobs = true;
    const int job = r.folder.addJob("Ann", "WS12");
    r.run(s, r.attempt(job, 1, -8068, 0, 3));
    const auto row = r.job(job);
    ASSERT_GT(row.size(), 0u);
    EXPECT_TRUE(row["JOB_PROCESSED"].asBool());
    EXPECT_FALSE(row["JOB_ISINPROGRESS"].asBool());
    EXPECT_FALSE(row["JOB_SUCCESS"].asBool());
    EXPECT_EQ(row["JOB_TRIESCOMPLETED"].asInt(), 4);
    EXPECT_EQ(r.sent(job).size(), 1u);
    EXPECT_EQ(r.rig.count(srv::WM_PRINTOUTGOING), 0u) << "no print for a failed send";
}

// A table held by another program past the bound: the attempt is kept and settled once
// the lock goes, with the journal entry removed then; meanwhile the job stays out of the
// queue, so a fax the far end has is never sent again. Both the finished and the retry
// path, each with the table that path writes.
TEST(SUpdaterRecord, TableLockedPastTheBoundSettlesTheJobOnceTheLockGoes) {
    struct Case {
        const char* what;
        const char* lockedTable;
        int code, bytes;
        bool finished;
    };
    const Case cases[] = {
        {"sent table locked, success", "kvssent", 0, 9000, true},
        {"jobs table locked, retry path", "jobs", -8068, 0, false},
        {"jobs table locked, success", "jobs", 0, 9000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SentRig r;
        r.folder.addModem(1, 3);
        const int job = r.folder.addJob("Ann", "WS12");
        auto rec = r.attempt(job, 1, c.code, c.bytes, 0);
        rec->journalFile = r.folder.file("Outcome" + std::to_string(job) + ".jnl");
        writeFile(rec->journalFile, "[Outcome]\n");
        const std::string journal = rec->journalFile;

        RawConn other(kv::db::tableFilePath(r.folder.data.path(), kv::db::tableInfo(c.lockedTable)));
        // Another program holds the write lock (readers still get in, writers wait).
        ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), 0);
        // Built by hand because run() quits the worker at once, and here the test has to look at
        // the job and free the lock while the worker is still alive.
        auto t = std::make_shared<TSUpdaterThread>(r.rig.loop, r.settings(1));
        t->setLockSettings(kv::db::LockSettings{2, std::chrono::milliseconds(10)});
        r.rig.start(t);
        t->post(kv::evl::Message(srv::WM_UPDATESENTINTHREAD, 0, 0, std::move(rec)));
        // This log line marks the point where the bound has passed and the attempt is held. The
        // checks up to the ROLLBACK rely on it.
        ASSERT_TRUE(r.rig.waitFor([&] { return r.rig.logged("not settled yet"); }));
        {
            // Still marked: no scan takes the job while its attempt waits.
            const auto row = r.job(job);
            ASSERT_GT(row.size(), 0u);
            EXPECT_TRUE(row["JOB_ISINPROGRESS"].asBool());
            EXPECT_TRUE(r.sent(job).empty());
            // Until the tables have taken the outcome, the journal entry has to stay, since it is
            // what a restart would replay.
            EXPECT_TRUE(fs::exists(journal));
        }
        other.exec("ROLLBACK");
        if (c.finished) {
            // The job row is read right after the sent row shows up, with no second wait, so its
            // deletion has to be visible no later than the sent row.
            ASSERT_TRUE(r.rig.waitFor([&] { return !r.sent(job).empty(); }, std::chrono::seconds(120)));
            EXPECT_EQ(r.job(job).size(), 0u);
        } else {
            // The retry path writes no sent row, so the cleared progress mark is the signal. The
            // size check keeps an absent job, for which job() returns an empty row, from being
            // read as released.
            ASSERT_TRUE(r.rig.waitFor(
                [&] {
                    const auto row = r.job(job);
                    return row.size() > 0 && !row["JOB_ISINPROGRESS"].asBool();
                },
                std::chrono::seconds(120)));
            const auto row = r.job(job);
            EXPECT_FALSE(row["JOB_PROCESSED"].asBool()) << "due again";
            EXPECT_EQ(row["JOB_TRIESCOMPLETED"].asInt(), 1);
        }
        // Quitting first brings in the remaining messages, so the counts below are final: one
        // print message for a successful send, none for the retry.
        r.rig.finish(t);
        EXPECT_LE(r.sent(job).size(), 1u);
        EXPECT_EQ(r.rig.count(srv::WM_PRINTOUTGOING), c.finished && c.code == 0 ? 1u : 0u);
        EXPECT_FALSE(fs::exists(journal));
    }
}

// An outcome found in the journal after a restart, for a job whose row had been written
// before the server stopped: the job is settled, no second row, and the attempt's files go.
// The job's row may still stand (marked at the restart) or have gone with that commit.
TEST(SUpdaterRecord, ReplayedOutcomeOfARecordedJobAddsNoSecondRow) {
    for (const bool jobRowStands : {true, false}) {
        SCOPED_TRACE(jobRowStands ? "job row stands" : "job row gone with the commit");
        SentRig r;
        const int job = r.folder.addJob("Ann", "WS12");
        // This first run stands for the time before the restart: it writes the sent row, deletes
        // the job row and removes the fax file.
        r.run(r.settings(1), r.attempt(job, 1, 0, 9000, 0));
        ASSERT_EQ(r.sent(job).size(), 1u);
        if (jobRowStands)
            r.folder.db.execute({"jobs"}, "INSERT INTO jobs (JOB_INDEX, JOB_PROCESSED, JOB_ISINPROGRESS) VALUES (?, 1, 1)",
                                {job});
        auto rec = r.attempt(job, 1, 0, 9000, 0);
        // The flag sets this run apart from the missing-row test below, where the same absence of
        // a job row is logged as a key not found.
        rec->replayed = true;
        rec->journalFile = r.folder.file("Outcome.jnl");
        writeFile(rec->journalFile, "[Outcome]\n");
        const std::string fax = rec->faxFile;
        ASSERT_TRUE(fs::exists(fax));
        r.run(r.settings(1), std::move(rec));
        EXPECT_EQ(r.sent(job).size(), 1u);
        EXPECT_EQ(r.job(job).size(), 0u);
        EXPECT_FALSE(fs::exists(r.folder.file("Outcome.jnl")));
        EXPECT_FALSE(fs::exists(fax)) << "the recorded attempt's file stays behind";
        EXPECT_FALSE(r.rig.logged("Key not found"));
        EXPECT_TRUE(r.rig.logged("UpdateSentFax: job " + std::to_string(job) + " was recorded before the restart"));
    }
}

// Job 999 was not added and the record is not marked as replayed. With no job row and no earlier
// recording, nothing is settled: the fax file stays and the submitter is not told.
TEST(SUpdaterRecord, MissingJobRowIsLoggedAndLeavesTheFiles) {
    SentRig r;
    auto rec = r.attempt(999, 1, 0, 9000, 0);
    const std::string fax = rec->faxFile;
    r.run(r.settings(1), std::move(rec));
    EXPECT_TRUE(r.rig.logged("UpdateSentFax, Key not found in Jobs table: 999"));
    EXPECT_TRUE(fs::exists(fax));
    EXPECT_EQ(r.rig.count(srv::WM_NOTIFYSUBMITTER), 0u);
}

TEST(SUpdaterRecord, DurationAcrossMidnight) {
    // 23:59:50 on one day to 00:00:30 on the next: 40 seconds, whether the start carries
    // its date or only its time of day.
    const kv::TDateTime start = kv::encodeDateTime({2026, 12, 15, 23, 59, 50});
    const kv::TDateTime end = kv::encodeDateTime({2026, 12, 16, 0, 0, 30});
    kvtest::ProcessState state;
    state.wallClock([end] { return end; });
    SentRig r;
    // timeOf() drops the date, which leaves 86390 s for the start against 30 s for the end. The
    // difference is -86360, and adding a day of 86400 gives the expected 40.
    for (const kv::TDateTime startValue : {start, kv::timeOf(start)}) {
        const int job = r.folder.addJob("Ann", "WS12");
        // A failed first try is tried again, which keeps the job row and with it JOB_DURATION for
        // the check.
        auto rec = r.attempt(job, 1, -8068, 0, 0);
        rec->startTime = startValue;
        r.run(r.settings(1), std::move(rec));
        EXPECT_EQ(r.job(job)["JOB_DURATION"].asString(), "00:00:40");
    }
}

}  // namespace

namespace {

// Both messages go to one worker, properties first, which run() cannot do as it posts a single
// record. The saved copy then shows the mix: its folder comes from the new settings, its number 5
// from the old ones.
TEST(SUpdaterRecord, NewPropertiesApplyToTheNextJobButNotTheSerial) {
    SentRig r;
    auto s = r.settings(1);
    s.useSerial = true;
    s.serial = 5;
    auto t = std::make_shared<TSUpdaterThread>(r.rig.loop, s);
    r.rig.start(t);
    auto p = std::make_unique<srv::TSUpdaterProperties>();
    p->saveToFolder = true;
    p->folderName = r.folder.file("NewCopies");
    fs::create_directories(p->folderName);
    p->useSerial = true;
    p->serial = 99;  // the updater's own counter stays in force
    p->keepProcessedJobs = true;
    t->post(kv::evl::Message(srv::WM_UPDATEPROPERTIES, 0, 0, std::move(p)));
    const int job = r.folder.addJob("Ann", "WS12");
    // 800 bytes make this a success; code 0 with no bytes would count as the failure 9003.
    t->post(kv::evl::Message(srv::WM_UPDATESENTINTHREAD, 0, 0, r.attempt(job, 1, 0, 800, 0)));
    r.rig.finish(t);
    EXPECT_GT(r.job(job).size(), 0u) << "kept as the new settings say";
    EXPECT_TRUE(fs::exists(fs::path(r.folder.file("NewCopies")) / "00000005.tif"));
}

}  // namespace

namespace {

// A cancel finishes on its first attempt. The serial moves from 42 to 43 although number 42 has no
// file, so gaps in the saved names are normal.
TEST(SUpdaterRecord, FailedFinishedJobAdvancesTheSerialWithoutACopy) {
    SentRig r;
    auto s = r.settings(1);
    s.saveToFolder = true;
    s.folderName = r.folder.file("Copies");
    fs::create_directories(s.folderName);
    s.useSerial = true;
    s.serial = 42;
    const int job = r.folder.addJob("Ann", "WS12");
    r.run(s, r.attempt(job, 1, -6005, 100, 0));
    EXPECT_EQ(r.sent(job).at(0)["FS_RESULT"].asString(), "Cancel requested");
    EXPECT_TRUE(fs::is_empty(s.folderName));
    // Asserted rather than expected because the next line takes front() of the same list.
    ASSERT_EQ(r.rig.count(srv::WM_OUTSERIALCHANGED), 1u);
    EXPECT_EQ(r.rig.all(srv::WM_OUTSERIALCHANGED).front()->wparam, 43);
}

}  // namespace
