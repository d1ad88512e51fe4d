// kvserver asked to stop (SIGTERM) while eight Class 2 or Class 2.0 calls are up: once the
// first sender has begun its last page, and once it is in the middle of page 2. The whole
// stop is bounded whatever the modems do, every modem answers the next start, and after the
// restart each job has one "OK" row and each far end holds each fax whole once.
// Real-time calls to the emulator's fax terminals, one case at a time.
#include "e2e_fixture.h"

#include <algorithm>
#include <csignal>
#include <map>

namespace kvtest {
namespace {

struct StopCase {
    int faxClass;       // FAX_CLASS: 2 Class 2, 3 Class 2.0
    int pageAtSignal;   // the first sender has begun this page when the signal comes
    const char* name;
};

class ClassTwoStop : public ServerRig, public ::testing::WithParamInterface<StopCase> {
protected:
    static constexpr int kSenders = 8;
    static constexpr int kPages = 3;
    static std::string modemName(int i) { return "s" + std::to_string(i); }
    static int farEnd(int i) { return 400 + i; }

    void SetUp() override {
        ServerRig::SetUp();
        sim.stop();
        std::string config;
        for (int i = 1; i <= kSenders; ++i) {
            config += "modem " + modemName(i) + " number=" + std::to_string(100 + i) + " classes=0,1,2,2.0\n";
            config += "terminal " + std::to_string(farEnd(i)) + " receive=" +
                      (dir.path() / ("t" + std::to_string(i) + ".tif")).string() + "\n";
        }
        sim.start(config, 900s);
        kv::IniFile ini(kv::GetSettingsIniPath());
        exec("kvmodems", "DELETE FROM kvmodems");
        for (int i = 1; i <= kSenders; ++i) {
            ini.writeString("ComPorts", "COM" + std::to_string(i), sim.devicePath(modemName(i)).string());
            exec("kvmodems",
                 "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
                 "MODEM_STATIONID, MODEM_MONITORATSTARTUP, MODEM_RESETMODEM, MODEM_WAITBUSY, MODEM_USELOGS, "
                 "FAX_RETRYATTEMPTS, FAX_DIALRETRYWAIT) VALUES (?, 0, ?, ?, ?, ?, 0, 0, 0, 0, 3, 5)",
                 {i, i, "Sender " + std::to_string(i), GetParam().faxClass, std::to_string(100 + i)});
        }
    }

    // The pages whose data the modem has begun to take: each page is an AT+FDT that the
    // modem answered with CONNECT.
    int pagesBegun(int i) {
        const std::string t = sim.control(modemName(i), "TRANSCRIPT");
        int n = 0;
        for (size_t at = t.find("> AT+FDT"); at != std::string::npos; at = t.find("> AT+FDT", at + 1)) {
            const size_t next = t.find("> AT", at + 1);
            const size_t connect = t.find("< CONNECT", at);
            if (connect != std::string::npos && connect < next) ++n;
        }
        return n;
    }
};

TEST_P(ClassTwoStop, TheStopIsBoundedAndEveryJobGoesOutOnceAfterTheRestart) {
    denseFax(dir / "three.apf", kPages, 20, 50);
    std::map<int, int64_t> jobs;  // sender -> job
    for (int i = 1; i <= kSenders; ++i) {
        jobs[i] = submit({"--register-client", "--computer", "E2E-DESK", "--number", std::to_string(farEnd(i)),
                          "--document", (dir / "three.apf").string()});
        ASSERT_GT(jobs[i], 0);
    }

    ChildProcess first;
    const fs::path out1 = start(first, "first.out");
    int trigger = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 240s;
    while (!trigger && std::chrono::steady_clock::now() < giveUp && !first.exited()) {
        for (int i = 1; i <= kSenders && !trigger; ++i)
            if (pagesBegun(i) >= GetParam().pageAtSignal) trigger = i;
        if (!trigger) std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(trigger, 0) << readFile(out1);
    // Some way into the page's data, which the modem takes at the line's pace.
    std::this_thread::sleep_for(1s);
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(first.pid(), SIGTERM);
    while (!first.exited() && std::chrono::steady_clock::now() - signalled < 120s) std::this_thread::sleep_for(50ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(first.exited()) << readFile(out1);
    EXPECT_EQ(first.exitCode(), 0) << readFile(out1);
    EXPECT_LT(took.count(), 20000) << "the stop took " << took.count() << " ms\n" << readFile(out1);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    std::printf("the stop took %lld ms\n", static_cast<long long>(took.count()));

    auto sentRows = [&](int64_t job) {
        return rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
    };
    auto settled = [&] {
        for (const auto& [i, job] : jobs)
            if (sentRows(job).empty() || !rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty())
                return false;
        return true;
    };
    ChildProcess second;
    const fs::path out2 = start(second, "second.out");
    const auto end = std::chrono::steady_clock::now() + 400s;
    while (std::chrono::steady_clock::now() < end && !second.exited() && !settled())
        std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(settled()) << readFile(out1) << readFile(out2);
    ::kill(second.pid(), SIGTERM);
    for (int i = 0; i < 600 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(second.exitCode(), 0) << readFile(out2);

    for (const auto& [i, job] : jobs) {
        SCOPED_TRACE("sender " + std::to_string(i));
        const auto sent = sentRows(job);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0][0].asString(), "OK") << readFile(out1) << readFile(out2);
        // Every call the far end finished: one holds the whole fax; a call the stop cut
        // holds at most the pages before the one it was on.
        const std::vector<int> calls = farEndHistory(modemName(1), farEnd(i));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), kPages), 1)
            << sim.control(modemName(1), "RESULT " + std::to_string(farEnd(i)));
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, ClassTwoStop,
                         ::testing::Values(StopCase{2, 3, "Class2LastPage"}, StopCase{2, 2, "Class2Page2"},
                                           StopCase{3, 3, "Class20LastPage"}, StopCase{3, 2, "Class20Page2"}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvtest
