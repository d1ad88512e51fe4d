// The administration owner's job commands on the real server core and data folder: they
// keep the queue scan away while they change rows, and never touch the job a sender holds.
#include "admin_fixture.h"

#include "../support/stripedapf.h"
#include "e2e_fixture.h"
#include "platform/text.h"
#include "storage/dbdates.h"

namespace kvtest {
namespace {

using kv::lowerAscii;
using kv::PromptKind;
using kv::trimBlanks;
using kv::server::AdminRows;
using kv::server::JobParams;

class AdminJobsTest : public AdminCore {
protected:
    // A job row: its flags, and a schedule when `date` is given.
    void job(int index, bool onHold, bool inProgress, bool processed, bool immediately = true, const char* date = nullptr,
             const char* time = nullptr, const char* phone = "5550100") {
        exec("jobs",
             "INSERT INTO jobs (JOB_INDEX, JOB_ONHOLD, JOB_ISINPROGRESS, JOB_PROCESSED, JOB_SENDIMMEDIATELY, "
             "JOB_DATETOSEND, JOB_TIMETOSEND, JOB_FAXPHONE) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
             {index, onHold, inProgress, processed, immediately, date ? kv::db::Value(date) : kv::db::Value(),
              time ? kv::db::Value(time) : kv::db::Value(), phone});
    }
    int64_t flag(int index, const char* column) {
        auto r = rows("jobs", std::string("SELECT ") + column + " FROM jobs WHERE JOB_INDEX = ?", {index});
        return r.empty() ? -1 : r[0][0].asInt();
    }
    std::vector<int64_t> jobsLeft() {
        std::vector<int64_t> out;
        for (const auto& r : rows("jobs", "SELECT JOB_INDEX FROM jobs ORDER BY JOB_INDEX")) out.push_back(r[0].asInt());
        return out;
    }
    bool anyEditFlag() const { return w->outgoing().JobEditHeld(); }
};

TEST_F(AdminJobsTest, HoldToggleFlipsEachFreeJobAndLeavesTheOneBeingSent) {
    job(1, true, false, false);
    job(2, false, false, false);
    job(3, false, false, false);  // the grid still shows it idle: its call has just started
    sending(3);
    auto& c = w->admin();
    const size_t linesBefore = w->messageLog.lines().size();
    c.ToggleHoldStatus({1, 2, 3, 99});
    EXPECT_EQ(flag(1, "JOB_ONHOLD"), 0);
    EXPECT_EQ(flag(2, "JOB_ONHOLD"), 1);
    EXPECT_EQ(flag(3, "JOB_ONHOLD"), 0);
    EXPECT_EQ(ask.texts(PromptKind::Warning),
              std::vector<std::string>{"The hold status cannot be changed for a job currently in process"});
    // The row's own mark counts too, once the sender has let the job go.
    sending(0);
    exec("jobs", "UPDATE jobs SET JOB_ISINPROGRESS = 1 WHERE JOB_INDEX = 3");
    c.ToggleHoldStatus({3});
    EXPECT_EQ(flag(3, "JOB_ONHOLD"), 0);
    EXPECT_EQ(ask.texts(PromptKind::Warning).size(), 2u);
    EXPECT_FALSE(anyEditFlag());
    EXPECT_EQ(w->messageLog.lines().size(), linesBefore) << log();  // the timer is not touched
}

TEST_F(AdminJobsTest, ChangeParametersKeepsTheScanAwayAndWritesOnlyWhatOkGives) {
    struct Case {
        const char* name;
        bool storedImmediately;
        bool ok;
        bool immediately;        // the mode chosen in the dialog
        const char* faxNumber;   // as typed
        const char* date;        // stored afterwards
        const char* time;
        const char* phone;
    } cases[] = {
        {"ScheduledMovedKeepsNumberWhenEmptied", false, true, false, "", "2024-04-01", "08:15:00", "5550100"},
        {"NewNumberAndSentAtOnceKeepsStoredSchedule", false, true, true, "5559999", "2024-03-20", "10:30:00", "5559999"},
        {"CancelWritesNothing", true, false, false, "5551111", "2024-03-20", "10:30:00", "5550100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("jobs", "DELETE FROM jobs");
        job(7, false, false, false, c.storedImmediately, "2024-03-20", "10:30:00");
        auto& cmd = w->admin();
        w->runtime().FaxTimer->setEnabled(true);
        bool shown = false;
        auto edit = [&](JobParams& p) {
            shown = true;
            // The dialog opens on the job's own way of sending.
            EXPECT_EQ(p.sendImmediately, c.storedImmediately);
            EXPECT_EQ(p.jobLabel, "Fax Job: 7");
            EXPECT_EQ(p.faxNumber, "5550100");
            EXPECT_EQ(p.modeLabel, c.storedImmediately ? "Job is set to send immediately"
                                                       : "Job is set to send on 03/20/2024 at 10:30 AM");
            // A scan that comes while the dialog is open stays away from the rows.
            EXPECT_FALSE(w->runtime().FaxTimer->enabled());
            w->runtime().FaxTimerTimer();
            loop.processPending();
            EXPECT_TRUE(logged("[SendAvailableFaxes] Cannot Perform Operation: DB being changed by user")) << log();
            p.sendImmediately = c.immediately;
            p.date = kv::encodeDateTime({2024, 4, 1, 0, 0, 0});
            p.time = kv::timeOf(kv::encodeDateTime({1899, 12, 30, 8, 15, 0}));
            p.faxNumber = c.faxNumber;
            return c.ok;
        };
        cmd.ChangeFaxJobParameters(7, edit);
        EXPECT_TRUE(shown);
        auto r = rows("jobs", "SELECT JOB_SENDIMMEDIATELY, JOB_DATETOSEND, JOB_TIMETOSEND, JOB_FAXPHONE FROM jobs");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0][0].asBool(), c.ok ? c.immediately : c.storedImmediately);
        EXPECT_EQ(r[0][1].asString(), c.date);
        EXPECT_EQ(r[0][2].asString(), c.time);
        EXPECT_EQ(r[0][3].asString(), c.phone);
        EXPECT_FALSE(anyEditFlag());
        EXPECT_TRUE(w->runtime().FaxTimer->enabled());  // on again: senders and jobs exist
    }
    // A job being sent is not offered for change.
    sending(7);
    auto& cmd = w->admin();
    bool shown = false;
    cmd.ChangeFaxJobParameters(7, [&](JobParams&) { return shown = true; });
    EXPECT_FALSE(shown);
    EXPECT_EQ(ask.texts(PromptKind::Warning).back(), "The parameters cannot be changed for a job currently in process");
}

TEST_F(AdminJobsTest, DeleteProcessedAndResetsNeverTouchTheJobBeingSent) {
    job(1, false, false, true);   // sent and done
    job(2, false, true, true);    // its call has ended; the sender still hands the outcome on
    job(3, false, true, false);   // left marked by a failure
    job(4, false, false, false);  // waiting
    sending(2);
    auto& c = w->admin();

    EXPECT_EQ(c.ResetInProcessFlags(), 1);
    EXPECT_EQ(flag(2, "JOB_ISINPROGRESS"), 1);
    EXPECT_EQ(flag(3, "JOB_ISINPROGRESS"), 0);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "1 job(s) in progress flag reset");
    EXPECT_TRUE(logged("[SetFaxTimer] [ResetInProcessFlags1Click][Timer Off]")) << log();

    EXPECT_EQ(c.ResetDoneProcessedFlag({2, 4}), 0);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "No jobs were marked as Done (Processed)");
    EXPECT_EQ(flag(2, "JOB_PROCESSED"), 1);

    EXPECT_EQ(c.DeleteAllProcessedItems(), 1);
    EXPECT_EQ(jobsLeft(), (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(ask.texts(PromptKind::YesNo).back(), "Delete all Processed Jobs, Are You Sure ?");
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "1 items deleted");
    EXPECT_TRUE(logged("[DeleteallProcessedItems1Click] 1 items deleted from jobs table")) << log();

    // Deleting selected jobs skips it as well; a key no longer in the table is no row.
    EXPECT_EQ(c.DeleteSelectedItems(AdminRows::Jobs, {2, 4, 42}), 1);
    EXPECT_EQ(ask.texts(PromptKind::YesNo).back(), "Delete all selected jobs, Are You Sure ?");
    EXPECT_EQ(jobsLeft(), (std::vector<int64_t>{2, 3}));

    // Once the sender has let it go, the same commands reach it.
    sending(0);
    EXPECT_EQ(c.ResetInProcessFlags(), 1);
    EXPECT_EQ(c.ResetDoneProcessedFlag({2, 3}), 1);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "1 job(s) in Done (Processed) flags reset");
    EXPECT_FALSE(anyEditFlag());
    EXPECT_TRUE(w->runtime().FaxTimer->enabled());
}

TEST_F(AdminJobsTest, FaxesGoToTheirOwnTrashAfterTheRightQuestion) {
    exec("kvssent", "INSERT INTO kvssent (FS_INDEX, FS_RETRIEVEDBYSUBMITTER, FOLDER) VALUES (1, 1, ''), (2, 0, 'Acme')");
    exec("kvsrecv", "INSERT INTO kvsrecv (RF_INDEX, FOLDER) VALUES (5, 'Customers\\Acme'), (6, '')");
    auto& c = w->admin();
    ask.yes = false;
    EXPECT_EQ(c.DeleteSelectedItems(AdminRows::Sent, {1, 2}), 0);
    EXPECT_EQ(ask.texts(PromptKind::YesNo).back(),
              "One or more sent faxes have not been retrieved by the submitter.  Do you want to move them to trash "
              "anyway ?");
    EXPECT_EQ(rows("kvssent", "SELECT count(*) FROM kvssent WHERE FOLDER LIKE 'Trash%'")[0][0].asInt(), 0);
    ask.yes = true;
    EXPECT_EQ(c.DeleteSelectedItems(AdminRows::Sent, {1}), 1);
    EXPECT_EQ(ask.texts(PromptKind::YesNo).back(), "Move all selected items to trash, Are You Sure ?");
    EXPECT_EQ(c.DeleteSelectedItems(AdminRows::Received, {5, 77}), 1);
    EXPECT_EQ(rows("kvssent", "SELECT FOLDER FROM kvssent ORDER BY FS_INDEX")[0][0].asString(), "Trash\\Outgoing");
    EXPECT_EQ(rows("kvssent", "SELECT FOLDER FROM kvssent ORDER BY FS_INDEX")[1][0].asString(), "Acme");
    EXPECT_EQ(rows("kvsrecv", "SELECT FOLDER FROM kvsrecv ORDER BY RF_INDEX")[0][0].asString(), "Trash\\Incoming");
    EXPECT_EQ(rows("kvsrecv", "SELECT FOLDER FROM kvsrecv ORDER BY RF_INDEX")[1][0].asString(), "");
    EXPECT_TRUE(logged("[SetFaxTimer] [DeleteSelectedItem1Click][Timer Off]")) << log();
    EXPECT_TRUE(logged("[SetFaxTimer] [DeleteSelectedItems1Click][Timer On]")) << log();
    EXPECT_FALSE(w->outgoing().JobEditHeld());
}

// The same commands while a real call runs on the modem emulator: the job on the line keeps
// its row and its marks, and its call ends as it would have.
class AdminJobsOnACall : public ServerRig {};

TEST_F(AdminJobsOnACall, DeleteProcessedAndResetInProgressLeaveTheJobOnTheLine) {
    const fs::path document = dir / "document.apf";
    writeStripedApf(document.string(), 1, 300);
    kv::HeadlessPrompter::Answers yes;
    yes.yesNo = true;
    InProcessServer s(yes);
    bool pageGoing = false;
    s.w.senderStatusEcho = [&](const std::string& line) {
        if (line.find("Sending Page Data") != std::string::npos) pageGoing = true;
    };
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--submitter", "Tester", "--number", "200",
                            "--to", "Receiver", "--document", document.string()});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(s.until([&] { return pageGoing; }, 120s)) << s.log() << sim.transcript("a");
    // While the loop does not run, the sender cannot let the job go: these rows are set now.
    exec("jobs", "INSERT INTO jobs (JOB_INDEX, JOB_PROCESSED) VALUES (900, 1)");
    exec("jobs", "INSERT INTO jobs (JOB_INDEX, JOB_ISINPROGRESS, JOB_ONHOLD) VALUES (901, 1, 1)");
    s.w.dm().JobTable->refresh();
    const auto* sender = s.w.modems().FindSenderByModem(1);
    ASSERT_TRUE(sender && sender->InUse && sender->JobIndex == job);
    const auto before = rows("jobs", "SELECT JOB_ISINPROGRESS, JOB_PROCESSED FROM jobs WHERE JOB_INDEX = ?", {job});

    auto& c = s.w.admin();
    EXPECT_EQ(c.ResetInProcessFlags(), 1);
    EXPECT_EQ(c.DeleteAllProcessedItems(), 1);
    EXPECT_EQ(c.ResetDoneProcessedFlag({job}), 0);
    const auto after = rows("jobs", "SELECT JOB_ISINPROGRESS, JOB_PROCESSED FROM jobs WHERE JOB_INDEX = ?", {job});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].values(), before[0].values());
    EXPECT_TRUE(rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = 900").empty());
    EXPECT_EQ(rows("jobs", "SELECT JOB_ISINPROGRESS FROM jobs WHERE JOB_INDEX = 901")[0][0].asInt(), 0);

    // The call ends and is recorded as ever.
    ASSERT_TRUE(s.until([&] { return !rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).empty(); }, 300s))
        << s.log() << sim.transcript("a");
    EXPECT_EQ(lowerAscii(trimBlanks(rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job})[0][0].asString())),
              "ok");
}

}  // namespace
}  // namespace kvtest
