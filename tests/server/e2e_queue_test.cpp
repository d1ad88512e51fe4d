// A steady queue on three sending and three receiving emulated modems, in real time: 50
// one-page jobs to good, busy, missing and hanging-up numbers, each tried once. Every job
// ends without a restart: recorded once, none left in progress, no sender left taken.
// A LONG test (about three minutes of emulated calls): kept to one run of the whole mix.
#include "e2e_fixture.h"

namespace kvtest {
namespace {

class SteadyQueue : public ServerRig {
protected:
    void SetUp() override {
        ServerRig::SetUp();
        sim.stop();
        // Short rings, so that a missing number gives up within seconds; the far end of
        // 500 drops the line shortly after it answers.
        sim.start("option ring_interval=0.5 max_rings=2\n"
                  "modem s1 number=101\nmodem s2 number=102\nmodem s3 number=103\n"
                  "modem r1 number=201\nmodem r2 number=202\nmodem r3 number=203\n"
                  "line 300 busy\n"
                  "terminal 500 receive=" + (dir.path() / "t500.tif").string() + " hangup_after=1\n",
                  900s);
        kv::IniFile ini(kv::GetSettingsIniPath());
        const char* names[] = {"s1", "s2", "s3", "r1", "r2", "r3"};
        for (int i = 0; i < 6; ++i)
            ini.writeString("ComPorts", "COM" + std::to_string(i + 1), sim.devicePath(names[i]).string());
        exec("kvmodems", "DELETE FROM kvmodems");
        for (int i = 1; i <= 6; ++i)
            exec("kvmodems",
                 "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
                 "MODEM_STATIONID, MODEM_MONITORATSTARTUP, MODEM_RESETMODEM, MODEM_WAITBUSY, MODEM_USELOGS, "
                 "FAX_RETRYATTEMPTS) VALUES (?, ?, ?, 'Modem', 1, ?, ?, 0, 0, 0, 0)",
                 {i, i <= 3 ? 0 : 1, i, std::to_string(i <= 3 ? 100 + i : 197 + i), i > 3});
    }
};

TEST_F(SteadyQueue, FiftyJobsEndWithoutARestartNoneLeftInProgress) {
    writeFile(dir / "document.txt", "One page.\n");
    InProcessServer s;
    // Headless, no Modem Status page is showing: its rebuilds would only add their pauses.
    s.w.modems().modemStatus.shown = false;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    // Six good calls among failures of every kind, so that completions and scans overlap.
    // Six good calls among failures of every kind, so that completions and scans overlap.
    std::vector<std::string> numbers;
    const char* good[] = {"201", "202", "203"};
    for (int i = 0; i < 50; ++i) {
        if (i % 8 == 0 && numbers.size() < 48) numbers.push_back(good[(i / 8) % 3]);
        else if (i % 8 == 4) numbers.push_back("500");
        else numbers.push_back(i % 2 ? "300" : "999");
    }
    std::vector<int> jobs;
    for (const std::string& number : numbers) {
        const int job = submit({"--computer", "E2E-DESK", "--number", number, "--document",
                                (dir / "document.txt").string()});
        ASSERT_GT(job, 0);
        jobs.push_back(job);
    }
    auto recorded = [&] { return rows("kvssent", "SELECT count(DISTINCT FS_JOB) FROM kvssent")[0][0].asInt(); };
    auto last = std::chrono::steady_clock::now();
    const bool done = s.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 500ms) return false;
            last = std::chrono::steady_clock::now();
            return recorded() == static_cast<int64_t>(jobs.size());
        },
        540s);
    EXPECT_TRUE(done) << recorded() << " of " << jobs.size() << " recorded\n" << s.log();
    EXPECT_EQ(rows("kvssent", "SELECT count(*) FROM kvssent")[0][0].asInt(), static_cast<int64_t>(jobs.size()));
    EXPECT_TRUE(rows("jobs", "SELECT JOB_INDEX FROM jobs WHERE JOB_ISINPROGRESS <> 0").empty());
    EXPECT_TRUE(rows("jobs", "SELECT JOB_INDEX FROM jobs").empty());
    // How many of the good calls get through depends on the machine's load (a call may
    // fail and, tried once, end failed); that each job ends recorded once does not.
    EXPECT_EQ(s.loggedCount("result of an earlier attempt"), 0) << s.log();
    for (int n = 1; n <= 3; ++n) {
        ASSERT_NE(s.w.modems().FindSenderByModem(n), nullptr);
        EXPECT_TRUE(s.until([&] { return !s.w.modems().FindSenderByModem(n)->InUse; }, 30s)) << n;
    }
    ASSERT_TRUE(s.endSession(60s));
}

}  // namespace
}  // namespace kvtest
