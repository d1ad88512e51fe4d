// The suspend-and-run utilities, the purge, the repair lock file and the dialogs that only
// keep the fax queue quiet: with a recording server for the order and the refusals, and over
// the real core for what the server is like afterwards.
#include "corecmd_support.h"
#include "setcmd_support.h"
#include "ui_support.h"

#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/dbdates.h"
#include "storage/settings.h"
#include "ui/corecontrol.h"
#include "ui/maintcommands.h"

#include <algorithm>

namespace kvtest {
namespace {

namespace fs = std::filesystem;
using kv::ui::MaintCommands;
using Calls = std::vector<std::string>;

const Calls kSuspended = {"Pause", "PerformShutdownSequence", "Dialog", "DoInitialization", "Resume",
                          "SetFaxTimer BackuporRestoreData1Click on", "RefreshModemStatus",
                          "ApplyServiceThreadSettings"};

// A recording server and the commands over it, on an empty folder.
struct MaintRig {
    TempDir dir{"kvmaintcmd"};
    kv::db::Database db{dir.path()};
    RecordingSetCmdCore core;
    MaintCommands cmd{core, db, dir.path()};
};

TEST(SuspendAndRun, RefusesWhileBusyAsksThenSuspendsAndRestarts) {
    const std::string reception = "warning: " + std::string(MaintCommands::kBackup.receptionWarning);
    const std::string transmission = "warning: " + std::string(MaintCommands::kBackup.transmissionWarning);
    const std::string question = "ask: " + std::string(MaintCommands::kBackup.confirmation);
    struct Case {
        const char* name;
        bool receiving, sending;
        bool sendBeginsDuringQuestion;
        bool answer;
        std::vector<std::string> shown;
        Calls calls;
    } const cases[] = {
        {"receiving and sending", true, true, false, true, {reception}, {}},
        {"sending only", false, true, false, true, {transmission}, {}},
        {"answered No", false, false, false, false, {question}, {}},
        {"a send began during the question", false, false, true, true, {question, transmission}, {}},
        {"answered Yes", false, false, false, true, {question}, kSuspended},
    };
    for (const auto& c : cases) {
        MaintRig r;
        r.core.receiving = c.receiving;
        r.core.sending = c.sending;
        r.core.paused = true;  // paused before the command: not paused after one that ran
        r.core.faxTimer = false;
        r.core.prompts.answers = {c.answer};
        if (c.sendBeginsDuringQuestion) r.core.prompts.onAsk = [&r] { r.core.sending = true; };
        r.cmd.backupDialog = [&r] {
            r.core.rec("Dialog");
            EXPECT_TRUE(r.core.paused);
        };
        r.cmd.BackuporRestoreData();
        EXPECT_EQ(r.core.prompts.shown, c.shown) << c.name;
        EXPECT_EQ(r.core.calls, c.calls) << c.name;
        EXPECT_EQ(r.core.paused, c.calls.empty()) << c.name;  // untouched unless it ran
    }
}

TEST(SuspendAndRun, TheHtmlReportRunsEvenDuringACallAndAnErrorStillRestarts) {
    MaintRig r;
    r.core.receiving = true;
    r.core.prompts.answers = {true};
    r.cmd.htmlReportDialog = [&r] {
        r.core.rec("Dialog");
        throw std::runtime_error("report failed");
    };
    EXPECT_THROW(r.cmd.HtmlReport(), std::runtime_error);
    EXPECT_EQ(r.core.calls, (Calls{"Pause", "PerformShutdownSequence", "Dialog", "DoInitialization", "Resume",
                                   "SetFaxTimer HTMLReport on", "RefreshModemStatus", "ApplyServiceThreadSettings"}));
    EXPECT_FALSE(r.core.paused);
}

TEST(QuietDialogs, KeepTheFaxTimerAsTheySay) {
    kv::Settings() = {};
    MaintRig r;
    r.cmd.forwardingDialog = [&r] { r.core.rec("Dialog"); };
    r.cmd.showForwardingIcon = [&r] { r.core.rec("ShowForwardingIcon"); };
    r.cmd.clientsDialog = [&r] { r.core.rec("Dialog"); };

    // No SMTP server: refused before the timer is touched.
    r.cmd.ForwardingOptions();
    EXPECT_TRUE(r.core.calls.empty());
    ASSERT_EQ(r.core.prompts.shown.size(), 1u);
    EXPECT_EQ(r.core.prompts.shown[0].rfind("warning: Your email settings have not been established.", 0), 0u);

    kv::Settings().SmtpServer = "127.0.0.1";
    r.cmd.ForwardingOptions();
    EXPECT_EQ(r.core.calls, (Calls{"SetFaxTimer btnForwardingOptionsClick off", "Dialog",
                                   "SetFaxTimer btnForwardingOptionsClick on", "ShowForwardingIcon"}));

    // The clients dialog puts the timer back as it was: off stays off.
    r.core.calls.clear();
    r.core.faxTimer = false;
    r.cmd.EditClientData();
    EXPECT_EQ(r.core.calls,
              (Calls{"SetFaxTimer EditClientData1Click off", "Dialog", "SetFaxTimer EditClientData1Click off"}));
    kv::Settings() = {};
}

TEST(RepairCommand, TheLockFileLivesWithTheDialogAndGoesAfterAnError) {
    MaintRig r;
    const fs::path lock = r.dir.path() / "KVLock.lck";
    bool sawLock = false;
    r.cmd.repairDialog = [&] {
        sawLock = fs::exists(lock);
        throw std::runtime_error("repair failed");
    };
    r.cmd.forceAllTablesOpen = [&r] { r.core.rec("ForceAllTablesOpen"); };
    EXPECT_THROW(r.cmd.Repair(), std::runtime_error);
    EXPECT_TRUE(sawLock);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(r.core.calls,
              (Calls{"SetFaxTimer btnRepairClick off", "SetFaxTimer btnRepairClick on", "ForceAllTablesOpen"}));
}

// ---- purge on real tables ------------------------------------------------------------------

class PurgeTest : public ::testing::Test {
protected:
    DataFolder data;
    kv::db::Database db{data.path()};
    const kv::TDateTime now = kv::encodeDateTime({2026, 12, 17, 10, 0, 0});
    // One sent and one received fax dated `age` days before today; the sent fax's key.
    int64_t add(int age) {
        const std::string date = kv::db::DbDate(now - age);
        db.execute({"kvssent"}, "INSERT INTO kvssent (FS_DATESENT, FS_SENTTO) VALUES (?, ?)", {date, std::to_string(age)});
        db.execute({"kvsrecv"}, "INSERT INTO kvsrecv (RF_DATERECV, RF_RECVFROM) VALUES (?, ?)", {date, std::to_string(age)});
        return db.select({"kvssent"}, "SELECT max(FS_INDEX) FROM kvssent")[0][0].asInt();
    }
    std::vector<std::string> left(bool sent) {
        std::vector<std::string> out;
        for (const auto& r : db.select({sent ? "kvssent" : "kvsrecv"}, sent ? "SELECT FS_SENTTO FROM kvssent ORDER BY FS_INDEX"
                                                                           : "SELECT RF_RECVFROM FROM kvsrecv ORDER BY RF_INDEX"))
            out.push_back(r[0].asString());
        return out;
    }
};

TEST_F(PurgeTest, ThirtyDaysKeepsTheFaxOfExactlyThirtyDaysAgo) {
    for (int age : {45, 31, 30, 29, 0}) add(age);
    for (bool sent : {true, false}) {
        EXPECT_EQ(kv::ui::PurgeFaxes(db, sent, 30, now), 2) << sent;
        EXPECT_EQ(left(sent), (std::vector<std::string>{"30", "29", "0"})) << sent;
    }
}

// The log row kept apart by an older version goes with its fax, and only that one.
TEST_F(PurgeTest, EachPurgedFaxTakesItsLogRowWithIt) {
    const int64_t old = add(45), young = add(0);  // the same keys on both sides
    for (bool sent : {true, false}) {
        const std::string logs = sent ? "sentlogs" : "recvlogs", key = sent ? "FS_INDEX" : "RF_INDEX";
        ASSERT_TRUE(kv::db::createTableFile(data.path() / (logs + ".dat"),
                                            "CREATE TABLE " + logs + " (" + key + " INTEGER NOT NULL PRIMARY KEY, " +
                                                (sent ? "FS_LOG" : "RF_LOG") + " BLOB)"));
        db.execute({logs}, "INSERT INTO " + logs + " VALUES (?, x'02'), (?, x'02')", {old, young});
        ASSERT_TRUE(db.tableFileExists(logs));
        EXPECT_EQ(kv::ui::PurgeFaxes(db, sent, 30, now), 1) << sent;
        std::vector<int64_t> kept;
        for (const auto& r : db.select({logs}, "SELECT " + key + " FROM " + logs)) kept.push_back(r[0].asInt());
        EXPECT_EQ(kept, std::vector<int64_t>{young}) << sent;
    }
}

TEST_F(PurgeTest, CancelStopsAfterTheCurrentFaxAndReportsTheCount) {
    for (int age : {50, 40, 35}) add(age);
    RecordingSetCmdCore core;
    MaintCommands cmd(core, db, data.path());
    cmd.now = [this] { return now; };
    cmd.purgeDialog = [] { return kv::ui::MaintPurgeChoice{true, 30, false, 30}; };
    // Cancel is pressed while the first fax is purged.
    struct CancelAtOnce : MaintCommands::Progress {
        std::vector<std::string>& steps;
        explicit CancelAtOnce(std::vector<std::string>& s) : steps(s) {}
        void show(int total) override { steps.push_back("shown for " + std::to_string(total)); }
        void step(int, int, const std::string& text) override { steps.push_back(text); }
        bool cancelRequested() override { return true; }
    };
    std::vector<std::string> steps;
    cmd.makeProgress = [&steps](const std::string& caption) -> std::unique_ptr<MaintCommands::Progress> {
        EXPECT_EQ(caption, "Purging Faxes...");
        return std::make_unique<CancelAtOnce>(steps);
    };
    cmd.PurgeFaxes();
    EXPECT_EQ(steps, (std::vector<std::string>{"shown for 3", "Purging record 1 of 3"}));
    EXPECT_EQ(core.prompts.shown, (std::vector<std::string>{"info: 1 Sent Faxes purged"}));
    EXPECT_EQ(left(true), (std::vector<std::string>{"40", "35"}));
    EXPECT_EQ(left(false).size(), 3u);  // the incoming choice was not checked
}

// ---- over the real core ------------------------------------------------------------------

class MaintOverCore : public StartedCoreTest {
protected:
    void SetUp() override {
        StartedCoreTest::SetUp();
        startCore(prompts, fakes);
    }
    QueuedPrompter prompts;
};

TEST_F(MaintOverCore, AfterASuspendAndRunTheServerRunsUnpausedWithItsServicesPerSettings) {
    auto& s = kv::Settings();
    s.EnableAutoArchive = true;
    s.AutoArchiveSent = true;
    s.UseRA = true;
    s.UseHTML = false;
    auto& workers = w->workers();
    w->runtime().btnPauseResumeClick(true);
    auto ops = kv::ui::MakeCoreSetCmd(*w);
    MaintCommands cmd(*ops, w->dm().database(), kv::DataPath);
    bool suspended = false;
    cmd.mergeDialog = [&] {
        // Nothing runs while the dialog is open.
        suspended = w->runtime().Paused && !w->modems().FaxSenders && !workers.Mailer.thread && !workers.Archive.thread;
        // The threads started again report ready in real time.
        clock.setAutoAdvance(false);
    };
    bool refreshed = false;
    cmd.refreshFaxTables = [&] { refreshed = true; };
    prompts.answers = {true};
    cmd.MergeData();
    EXPECT_TRUE(suspended);
    EXPECT_TRUE(refreshed);
    EXPECT_FALSE(w->runtime().Paused);
    EXPECT_TRUE(w->modems().FaxSenders.has_value());
    EXPECT_TRUE(workers.Mailer.thread);
    EXPECT_TRUE(workers.Archive.thread);
    EXPECT_TRUE(workers.RemoteAssistant.thread);
    EXPECT_FALSE(workers.Html.thread);

    // "Clear Messages" empties the message log.
    kv::ui::CoreControl control(*w);
    ASSERT_FALSE(w->messageLog.lines().empty());
    control.clearMessageLog();
    EXPECT_TRUE(w->messageLog.lines().empty());
}

}  // namespace
}  // namespace kvtest
