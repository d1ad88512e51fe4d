// The job scheduler on a real jobs table: which jobs are due and in which order, whose
// jobs are passed over, privacy by canonical client name, and the guards that keep scans
// one at a time.
#include "outgoing_fixture.h"
#include "logwatch.h"

#include "storage/dbregistry.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace kvtest {
namespace {

using kv::db::Value;

struct OutgoingScheduler : ManualOutgoing {
    void SetUp() override {
        // No modem port opens here: every transmission start fails, costs its job no attempt
        // and leaves it due; its sender takes no other job in that scan.
        kv::faxport::setComPortResolver([](int) { return std::string("/nonexistent/kv-tty"); });
        rig.addClient("PC1", 1);
        rig.addClient("PC5", 5);
    }
    std::vector<int> ids(const std::vector<kv::db::Row>& rows) {
        std::vector<int> out;
        for (auto& r : rows) out.push_back(static_cast<int>(r["JOB_INDEX"].asInt()));
        return out;
    }
    void start(int senders = 1) {
        for (int n = 1; n <= senders; ++n) rig.addModem(n, kv::server::mfSendOnly, 90 + n);
        rig.w->modems().DoInitialization();
        rig.w->outgoing().LoadClientNameList();
    }
};

TEST_F(OutgoingScheduler, DueJobsComeByClientPriorityThenJobNumber) {
    auto never = [](std::map<std::string, Value> m) {
        m["JOB_SENDIMMEDIATELY"] = false;
        return m;
    };
    const int a = rig.addJob("PC1");                                                      // due
    const int b = rig.addJob("pc5 ");                                                     // due, priority 5
    rig.addJob("PC1", {{"JOB_ONHOLD", true}});                                           // on hold
    rig.addJob("PC1", {{"JOB_PROCESSED", true}});                                        // processed
    rig.addJob("PC1", {{"JOB_ISINPROGRESS", true}});                                     // in progress
    rig.addJob("PC1", never({{"JOB_DATETOSEND", "2024-03-16"}, {"JOB_TIMETOSEND", "00:00:00"}}));  // tomorrow
    const int c = rig.addJob("PC5", never({{"JOB_DATETOSEND", "2024-03-14"}, {"JOB_TIMETOSEND", "23:00:00"}}));
    const int d = rig.addJob("PC1", never({{"JOB_DATETOSEND", "2024-03-15"}, {"JOB_TIMETOSEND", "14:05:00"}}));
    rig.addJob("PC1", never({{"JOB_DATETOSEND", "2024-03-15"}, {"JOB_TIMETOSEND", "14:06:00"}}));  // later today
    const int e = rig.addJob("[Server For Forwarding]");
    const int f = rig.addJob("stranger");
    const int g = rig.addJob("PC5", {{"JOB_DATETOSEND", "2030-01-01"}});                // immediate, future date

    kv::db::Database session(kv::DataPath);
    // Priority 5 first, then 1, each by job number; jobs of no client after them.
    EXPECT_EQ(ids(rig.w->outgoing().QueryDueJobsByPriority(session, rig.wallNow)), (std::vector<int>{b, c, g, a, d, e, f}));
    EXPECT_EQ(ids(rig.w->outgoing().QueryDueJobs(session, rig.wallNow)), (std::vector<int>{a, b, c, d, e, f, g}));
}

TEST_F(OutgoingScheduler, ScanTakesJobsInOrderAndPassesOverNonClients) {
    start(3);
    const int low = rig.addJob("PC1");
    const int stranger = rig.addJob("stranger");
    const int forwarding = rig.addJob("[Server For Forwarding]");
    rig.w->incoming().forwardingJobs().ForwardedJobs[forwarding] = {};  // made by the server's forwarding
    const int high = rig.addJob("PC5");
    rig.w->outgoing().WmSendAvailableFaxes();

    EXPECT_EQ(rig.linesWith("Processing Fax Job: "),
              (std::vector<std::string>{
                  "[SendAvailableFaxes] Processing Fax Job: " + std::to_string(high) + " On Modem 1",
                  "[SendAvailableFaxes] Processing Fax Job: " + std::to_string(low) + " On Modem 2",
                  "[SendAvailableFaxes] Processing Fax Job: " + std::to_string(forwarding) + " On Modem 3"}));
    EXPECT_TRUE(rig.saw("[SendAvailableFaxes] Fax Job " + std::to_string(stranger) +
                        " Skipped stranger is not an enabled network client"));
    EXPECT_TRUE(rig.saw("[SendAvailableFaxes] 4 Eligible Faxes Found from 4 total jobs"));
    // Each start failed at the port: nothing was dialled, so no attempt reached an updater
    // and every job stays due, its sender free; the timer runs on for the next scan.
    for (int j : {low, forwarding, high, stranger}) {
        EXPECT_FALSE(rig.job(j)["JOB_ISINPROGRESS"].asBool()) << j;
        EXPECT_FALSE(rig.job(j)["JOB_PROCESSED"].asBool()) << j;
    }
    for (int n : {1, 2, 3}) EXPECT_FALSE(rig.sender(n).InUse) << n;
    rig.loop.processPending();
    EXPECT_EQ(rig.fakes.sent.size(), 0u);
    EXPECT_TRUE(rig.w->outgoing().ScanAllowed());
    EXPECT_TRUE(rig.w->runtime().FaxTimer->enabled());

    // A sender whose start failed comes after the others until one succeeds; in one scan
    // it takes one job, not every job of the queue.
    rig.sender(1).StartFailed = rig.sender(3).StartFailed = false;
    rig.w->outgoing().WmSendAvailableFaxes();
    const auto lines = rig.linesWith("Processing Fax Job: ");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{
                  "[SendAvailableFaxes] Processing Fax Job: " + std::to_string(high) + " On Modem 1",
                  "[SendAvailableFaxes] Processing Fax Job: " + std::to_string(low) + " On Modem 3",
                  "[SendAvailableFaxes] Processing Fax Job: " + std::to_string(forwarding) + " On Modem 2"}));
}

// Jobs of a workstation that is no client stay in the queue and are passed over at every
// scan; the log says so once per job, and again only when the reason or the row changed.
TEST_F(OutgoingScheduler, ASkipRepeatedAtEveryScanIsLoggedOnce) {
    start();
    std::vector<std::string> skips;  // every skip line as logged, also past the view's limit
    auto watch = std::make_unique<LogWatch>(rig.w->messageLog, [&](const std::string& line) {
        if (line.find(" Skipped ") != std::string::npos) skips.push_back(line.substr(line.find(" ]") + 2));
    });
    std::vector<int> jobs;
    for (const char* name : {"stranger", "stranger", "Stranger ", "nobody"}) jobs.push_back(rig.addJob(name));
    auto skipLine = [](int job, const std::string& who) {
        return "[SendAvailableFaxes] Fax Job " + std::to_string(job) + " Skipped " + who +
               " is not an enabled network client";
    };
    for (int scan = 0; scan < 50; ++scan) rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_EQ(skips, (std::vector<std::string>{skipLine(jobs[0], "stranger"), skipLine(jobs[1], "stranger"),
                                               skipLine(jobs[2], "Stranger "), skipLine(jobs[3], "nobody")}));
    skips.clear();

    // Another workstation in one row; another held for a scan and queued again.
    rig.dm.database().execute({"jobs"}, "UPDATE jobs SET JOB_SUBMITTERCOMPUTERNAME = 'visitor' WHERE JOB_INDEX = ?",
                              {jobs[0]});
    rig.dm.database().execute({"jobs"}, "UPDATE jobs SET JOB_ONHOLD = 1 WHERE JOB_INDEX = ?", {jobs[1]});
    rig.w->outgoing().WmSendAvailableFaxes();
    rig.dm.database().execute({"jobs"}, "UPDATE jobs SET JOB_ONHOLD = 0 WHERE JOB_INDEX = ?", {jobs[1]});
    for (int scan = 0; scan < 5; ++scan) rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_EQ(skips, (std::vector<std::string>{skipLine(jobs[0], "visitor"), skipLine(jobs[1], "stranger")}));
    watch.reset();

    // Still passed over every time, and left as they were.
    EXPECT_TRUE(rig.linesWith("Processing Fax Job: ").empty());
    for (int j : jobs) {
        EXPECT_FALSE(rig.job(j)["JOB_ISINPROGRESS"].asBool()) << j;
        EXPECT_FALSE(rig.job(j)["JOB_PROCESSED"].asBool()) << j;
    }
}

TEST_F(OutgoingScheduler, PrivacyHoldsForTheCanonicalClientName) {
    start(2);
    auto& p = *rig.dm.PrivacyTable;
    p.append();
    p.set("COMPUTERNAME", "PC1");
    p.set("MODEMNUMBER", 2);
    p.set("CANSEND", false);
    p.post();
    EXPECT_TRUE(rig.w->outgoing().IsSubmitterEnabled("pc1 "));
    EXPECT_TRUE(rig.w->outgoing().CanSendOnModem(1, "pc1 "));
    EXPECT_FALSE(rig.w->outgoing().CanSendOnModem(2, "pc1 "));
    EXPECT_FALSE(rig.w->outgoing().CanSendOnModem(2, " PC1"));

    // With modem 1 taken, the only free sender is forbidden: nothing is sent, the timer stays off.
    rig.sender(1).InUse = true;
    const int j = rig.addJob("pc1 ");
    rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_TRUE(rig.saw("[GetAvailableSender][1] Modem 2 privacy options prohibit sending on this modem"));
    EXPECT_TRUE(rig.saw("[SendAvailableFaxes] Scanning Suspended (No Sender Available)"));
    EXPECT_TRUE(rig.linesWith("Processing Fax Job: " + std::to_string(j)).empty());
    EXPECT_FALSE(rig.w->runtime().FaxTimer->enabled());
}

TEST_F(OutgoingScheduler, ScansRunOneAtATimeAndNotWhileJobsAreEdited) {
    start(2);
    rig.addJob("PC1");
    rig.addJob("PC5");
    // A scan request arrives while a scan pauses between rows.
    rig.loop.post(rig.w->MainWindow, kv::evl::Message(kv::server::WM_SENDAVAILABLEFAXES));
    rig.w->outgoing().SendAvailableFaxes();
    EXPECT_TRUE(rig.saw("[SendAvailableFaxes] Reentrancy denied"));
    EXPECT_EQ(rig.linesWith("Processing Fax Job: ").size(), 2u);

    // Each job edit keeps the scan away while it is held, and only then.
    using JobEdit = kv::server::OutgoingRoad::JobEdit;
    auto& road = rig.w->outgoing();
    for (auto kind : {JobEdit::HoldStatus, JobEdit::Deleting, JobEdit::JobParams, JobEdit::InProcessFlags,
                      JobEdit::ProcessedFlags}) {
        {
            const auto edit = road.HoldJobEdit(kind);
            EXPECT_TRUE(road.JobEditHeld());
            road.SendAvailableFaxes();
        }
        EXPECT_FALSE(road.JobEditHeld());
    }
    EXPECT_EQ(rig.linesWith("[SendAvailableFaxes] Cannot Perform Operation: DB being changed by user").size(), 5u);
    EXPECT_EQ(rig.linesWith("Processing Fax Job: ").size(), 2u);
    EXPECT_TRUE(rig.w->runtime().FaxTimer->enabled());
}

TEST_F(OutgoingScheduler, AllSendersBusyKeepsTheTimerOff) {
    start();
    rig.addJob("PC1");
    rig.sender(1).InUse = true;
    rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_TRUE(rig.saw("[SendAvailableFaxes]Scanning Suspended (All modems busy)"));
    EXPECT_FALSE(rig.w->runtime().FaxTimer->enabled());
}

// The jobs table's file removed while the server runs: the scans say so once, also while
// the file cannot be built (something else stands at its name), and the first scan that
// can builds it as a start does: empty, numbering its jobs on after the sent faxes.
TEST_F(OutgoingScheduler, AJobsTableRemovedWhileRunningIsReportedOnceAndBuiltAnew) {
    installProgramFiles(rig.dir.path() / "program");  // the build scripts
    start();
    rig.addJob("PC1");
    rig.dm.database().execute({"kvssent"}, "INSERT INTO kvssent (FS_JOB, FS_SENTTO) VALUES (700, 'Bob')");
    const auto file = kv::db::tableFilePath(kv::DataPath, kv::db::tableInfo("jobs"));
    ASSERT_TRUE(std::filesystem::remove(file));
    std::filesystem::create_directory(file);  // in the way of the build
    for (int scan = 0; scan < 5; ++scan) rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_EQ(rig.linesWith("is missing; it is built anew").size(), 1u) << ::testing::PrintToString(rig.logged());
    EXPECT_EQ(rig.linesWith("The jobs table could not be built").size(), 1u);
    EXPECT_TRUE(rig.linesWith("The jobs table was built anew").empty());

    std::filesystem::remove(file);
    for (int scan = 0; scan < 3; ++scan) rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_EQ(rig.linesWith("is missing; it is built anew").size(), 1u);
    EXPECT_EQ(rig.linesWith("[WmSendAvailableFaxes] The jobs table was built anew").size(), 1u);
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_TRUE(rig.dm.JobTable->isEmpty());
    EXPECT_GT(rig.addJob("PC1"), 700);

    // Removed again later: reported again, once.
    std::filesystem::remove(file);
    for (int scan = 0; scan < 3; ++scan) rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_EQ(rig.linesWith("is missing; it is built anew").size(), 2u);
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(OutgoingScheduler, ResetInProgressFlagsCountsTheRowsItChanged) {
    for (int i = 0; i < 3; ++i) rig.addJob("PC1", {{"JOB_ISINPROGRESS", true}});
    rig.addJob("PC1");
    EXPECT_EQ(rig.w->outgoing().ResetInProgressFlags(), 3);
    EXPECT_EQ(rig.w->outgoing().ResetInProgressFlags(), 0);
}

// Rows as a hostile or broken client may write them. Each that cannot be sent ends failed
// with its own reason, logged once; none holds back a good job; a row written in two steps
// is not failed between them.
TEST_F(OutgoingScheduler, HostileRowsEndFailedWithTheirOwnReasonAndGoodJobsStillGo) {
    rig.addClient("PCT", 3);
    rig.dm.database().execute({"clients"}, "UPDATE clients SET CLIENT_PRIORITY = 'high' WHERE CLIENT_NAME = 'PCT'");
    start(5);  // a start that fails takes its sender out of the scan: one for each job that goes
    const Value null;
    auto later = [](std::map<std::string, Value> m) {
        m["JOB_SENDIMMEDIATELY"] = false;
        m["JOB_TIMETOSEND"] = "00:00:00";
        return m;
    };
    struct Case {
        std::string computer;
        std::map<std::string, Value> columns;
        std::string reason;
    } cases[] = {
        {"PC1", {{"JOB_ONHOLD", null}}, "JOB_ONHOLD is empty"},
        {"PC1", {{"JOB_SENDIMMEDIATELY", null}}, "JOB_SENDIMMEDIATELY is empty"},
        {"PC1", {{"JOB_PROCESSED", "no"}}, "JOB_PROCESSED holds \"no\", not 0 or 1"},
        {"PC1", later({{"JOB_DATETOSEND", "garbage"}}), "Send date \"garbage\" is not a date"},
        {"PC1", later({{"JOB_DATETOSEND", "0000-00-00"}}), "Send date \"0000-00-00\" is not a date"},
        {"PCT", {}, "Client priority \"high\" is not a number"},
        {"[Server For Forwarding]", {{"JOB_SUBMITTER", "[Server For Forwarding]"}},
         "Submitter reserved for the server's own forwarding"},
        {"PC1", {{"JOB_SUBMITTER", "[Server For Forwarding]"}}, "Submitter reserved for the server's own forwarding"},
        {"PC1", {{"JOB_APFBLOB", null}}, "No fax document in the job"},
        {"PC1", {}, "Fax number of 200 characters, over 40"},  // written past the column's width below
    };
    std::vector<int> hostile;
    for (auto& c : cases) hostile.push_back(rig.addJob(c.computer, c.columns));
    rig.dm.database().execute({"jobs"}, "UPDATE jobs SET JOB_FAXPHONE = ? WHERE JOB_INDEX = ?",
                              {std::string(200, '5'), hostile.back()});
    const int negative = rig.addJob("PC1", {{"JOB_TRIESCOMPLETED", -1000000}});
    const int huge = rig.addJob("PC1", {{"JOB_TRIESCOMPLETED", int64_t(1) << 50}});
    const int olderForm = rig.addJob("PC1", later({{"JOB_DATETOSEND", "3/14/2024"}}));
    const int twoSteps = rig.addJob("PC1", {{"JOB_APFBLOB", null}});
    const int good = rig.addJob("PC1");
    auto processed = [&](int j) {
        return !rig.linesWith("Processing Fax Job: " + std::to_string(j) + " On Modem ").empty();
    };

    rig.w->outgoing().WmSendAvailableFaxes();
    for (int j : {good, negative, huge, olderForm}) EXPECT_TRUE(processed(j)) << j;
    // The client writes the document of its row now.
    rig.dm.database().execute({"jobs"},
                              "UPDATE jobs SET JOB_APFBLOB = (SELECT JOB_APFBLOB FROM jobs WHERE JOB_INDEX = ?) "
                              "WHERE JOB_INDEX = ?",
                              {good, twoSteps});
    rig.w->outgoing().WmSendAvailableFaxes();
    rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_TRUE(processed(twoSteps));
    EXPECT_TRUE(rig.linesWith("Fax Job " + std::to_string(twoSteps) + " Failed").empty());

    for (size_t i = 0; i < hostile.size(); ++i) {
        const std::string job = std::to_string(hostile[i]);
        EXPECT_EQ(rig.linesWith("Fax Job " + job + " Failed"),
                  std::vector<std::string>{"[SendAvailableFaxes] Fax Job " + job + " Failed: " + cases[i].reason});
        EXPECT_FALSE(processed(hostile[i])) << cases[i].reason;
        EXPECT_FALSE(rig.job(hostile[i]).size()) << cases[i].reason << ": the ended job stays queued";
        auto sent = rig.dm.database().select({"kvssent"}, "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {hostile[i]});
        ASSERT_EQ(sent.size(), 1u) << cases[i].reason;
        EXPECT_EQ(sent[0][0].asString(), cases[i].reason);
    }
    EXPECT_EQ(rig.linesWith(" Failed: ").size(), hostile.size());
}

// Rows a step away from sound ones, stored as a client may store them (text in a flag, an
// impossible day, a number with one odd character): whichever way the scan reads a row,
// each unfit one ends failed with its own reason and each sound one goes.
TEST_F(OutgoingScheduler, RowsNearSoundOnesAreToldApart) {
    start(7);  // a start that fails takes its sender out of the scan: one for each job that goes
    const Value null;
    auto dated = [](std::map<std::string, Value> m) {
        m.emplace("JOB_SENDIMMEDIATELY", int64_t(0));
        m.emplace("JOB_DATETOSEND", "2024-03-14");
        m.emplace("JOB_TIMETOSEND", "00:00:00");
        return m;
    };
    struct Case {
        std::map<std::string, Value> columns;  // written over the row as stored
        std::string reason;                    // empty: the job goes
    } cases[] = {
        {dated({{"JOB_DATETOSEND", "2024-02-30"}}), "Send date \"2024-02-30\" is not a date"},
        {dated({{"JOB_DATETOSEND", "2024-3-14"}}), ""},
        {dated({{"JOB_TIMETOSEND", "24:00:00"}}), "Send time \"24:00:00\" is not a time"},
        {dated({{"JOB_TIMETOSEND", "7:5"}}), ""},
        {dated({{"JOB_TIMETOSEND", null}}), ""},
        {{{"JOB_SENDIMMEDIATELY", "yes"}}, "JOB_SENDIMMEDIATELY holds \"yes\", not 0 or 1"},
        {{{"JOB_SENDIMMEDIATELY", 2}}, ""},
        {{{"JOB_FAXPHONE", "5551234;"}}, "Fax number \"5551234;\" cannot be dialled"},
        {{{"JOB_FAXPHONE", "555 ext 1"}}, "Fax number \"555 ext 1\" cannot be dialled"},
        {{{"JOB_FAXPHONE", "(-)"}}, "Fax number \"(-)\" cannot be dialled"},
        {{{"JOB_FAXPHONE", " \t "}}, "No fax number"},
        {{{"JOB_FAXPHONE", int64_t(5551234)}}, ""},
        {{{"JOB_FAXPHONE", "+1 (555) 123-4567,,#"}}, ""},
        {{{"JOB_APFBLOB", kv::db::Blob{}}}, "No fax document in the job"},
        {{{"JOB_APFBLOB", null}, {"JOB_ISCOVERONLY", "1"}}, ""},
    };
    std::vector<int> jobs;
    for (auto& c : cases) {
        const int job = rig.addJob("PC1");
        for (auto& [column, value] : c.columns)
            rig.dm.database().execute({"jobs"}, "UPDATE jobs SET " + kv::db::quoteIdent(column) + " = ? WHERE JOB_INDEX = ?",
                                      {value, job});
        jobs.push_back(job);
    }
    for (int scan = 0; scan < 2; ++scan) rig.w->outgoing().WmSendAvailableFaxes();

    for (size_t i = 0; i < jobs.size(); ++i) {
        const std::string job = std::to_string(jobs[i]);
        const bool went = !rig.linesWith("Processing Fax Job: " + job + " On Modem ").empty();
        if (cases[i].reason.empty()) {
            EXPECT_TRUE(went) << "case " << i;
            EXPECT_TRUE(rig.linesWith("Fax Job " + job + " Failed").empty()) << "case " << i;
        } else {
            EXPECT_FALSE(went) << cases[i].reason;
            EXPECT_EQ(rig.linesWith("Fax Job " + job + " Failed"),
                      std::vector<std::string>{"[SendAvailableFaxes] Fax Job " + job + " Failed: " + cases[i].reason});
        }
    }
}

// A start that fails at the port while another program holds the jobs table's write lock:
// the job's in-progress mark cannot be taken back then. Nothing was dialled, so no attempt
// is counted; the next scan clears the mark and takes the job again.
TEST_F(OutgoingScheduler, AnInProgressMarkALockKeptIsClearedByTheNextScan) {
    rig.fakes.realUpdaters = true;
    start();
    const int job = rig.addJob("PC1");
    kv::db::Database other(kv::DataPath);
    std::optional<kv::db::Transaction> held;
    // The port is looked up after the job is marked: the other program writes from then on.
    kv::faxport::setComPortResolver([&](int) {
        if (!held) held.emplace(other, std::vector<std::string>{"jobs"});
        return std::string("/nonexistent/kv-tty");
    });
    rig.w->outgoing().WmSendAvailableFaxes();
    ASSERT_TRUE(held.has_value());
    held.reset();
    kv::faxport::setComPortResolver([](int) { return std::string("/nonexistent/kv-tty"); });
    const std::string jobText = std::to_string(job);
    EXPECT_EQ(rig.linesWith("Fax job " + jobText + " stays marked in progress until the next scan").size(), 1u);
    EXPECT_TRUE(rig.w->outgoing().StaleInProgressMarks.count(job));
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_TRUE(rig.job(job)["JOB_ISINPROGRESS"].asBool());

    rig.w->outgoing().WmSendAvailableFaxes();
    EXPECT_EQ(rig.linesWith("Processing Fax Job: " + jobText + " On Modem 1").size(), 2u);
    EXPECT_TRUE(rig.w->outgoing().StaleInProgressMarks.empty());
    const auto row = rig.job(job);
    EXPECT_FALSE(row["JOB_ISINPROGRESS"].asBool());
    EXPECT_FALSE(row["JOB_PROCESSED"].asBool());
    EXPECT_EQ(row["JOB_TRIESCOMPLETED"].asInt(), 0);
    EXPECT_EQ(rig.fakes.sent.size(), 0u) << "no attempt reached an updater";
}

TEST_F(OutgoingScheduler, ClientUpkeepFillsNamesLoginAndPrivacyRows) {
    rig.addModem(1, kv::server::mfSendOnly, 91);
    rig.addModem(2, kv::server::mfSendOnly, 92);
    rig.addClient("pc3 ", 1);
    rig.w->outgoing().LoadClientNameList();
    EXPECT_EQ(rig.w->outgoing().ClientNames, (std::vector<std::string>{"PC1", "pc3 ", "PC5"}));  // table order
    rig.w->outgoing().FillPrivacyTable();
    rig.w->outgoing().FillPrivacyTable();
    auto rows = rig.dm.database().select({"privacy"}, "SELECT COMPUTERNAME, MODEMNUMBER, COMNUMBER FROM privacy");
    EXPECT_EQ(rows.size(), 6u);
    rig.w->outgoing().CheckLoginTable();
    EXPECT_EQ(rig.dm.database().select({"login"}, "SELECT * FROM login").size(), 3u);
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

TEST_F(OutgoingScheduler, AReceiverThatDoesNotStopKeepsItsModemOutOfTheSend) {
    rig.addModem(1, kv::server::mfSendAndReceive, 91);
    rig.w->modems().DoInitialization();
    // Monitoring whose session never reports its end when cancelled.
    rig.w->modems().FindReceiverByModem(1)->MonitoringCalls = true;
    EXPECT_EQ(rig.w->outgoing().GetAvailableSender("PC1"), nullptr);
    EXPECT_TRUE(rig.saw("[GetAvailableSender][2] Waiting for Modem 1 Fax Finished Event DID NOT FIRE (Tick Count > 10)"));
    EXPECT_TRUE(rig.saw("[GetAvailableSender][2] Modem 1 skipped: its receiver did not stop"));
    EXPECT_TRUE(rig.saw("[GetAvailableSender] No modem available for sending fax"));
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_FALSE(rig.w->modems().FindReceiverByModem(1)->CancellingMonitor);
}

}  // namespace
}  // namespace kvtest
