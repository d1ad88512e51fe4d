// Sixteen sending and sixteen receiving modems on the emulator, the whole server in this
// process: 64 one-page jobs, sixteen at a time (one per receiving number, so no call meets
// a busy line), all end "OK" with one sent row each. Real time: the four rounds of calls take
// a few minutes, run alone.
#include "e2e_fixture.h"
#include "support/commandgap.h"

#include <atomic>
#include <thread>

namespace kvtest {
namespace {

constexpr int kPairs = 16;
constexpr int kRounds = 4;

using ScaleRig = ServerRig;

TEST_F(ScaleRig, SixteenPairsSendSixtyFourJobsAllOk) {
    // The fixture's two modems make way for sixteen pairs.
    sim.stop();
    ::setenv("KV_SIM_VERBOSE", "1", 1);
    std::string config;
    for (int i = 1; i <= kPairs; ++i)
        config += "modem s" + std::to_string(i) + " number=" + std::to_string(100 + i) + "\nmodem r" +
                  std::to_string(i) + " number=" + std::to_string(200 + i) + "\n";
    sim.start(config, 900s);
    ::unsetenv("KV_SIM_VERBOSE");
    kv::IniFile ini(kv::GetSettingsIniPath());
    // No modem reset between calls: the calls themselves are what is looked at.
    exec("kvmodems", "DELETE FROM kvmodems");
    for (int i = 1; i <= kPairs; ++i) {
        const int s = i, r = kPairs + i;
        ini.writeString("ComPorts", "COM" + std::to_string(s), sim.devicePath("s" + std::to_string(i)).string());
        ini.writeString("ComPorts", "COM" + std::to_string(r), sim.devicePath("r" + std::to_string(i)).string());
        exec("kvmodems",
             "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
             "MODEM_STATIONID, MODEM_MONITORATSTARTUP, FAX_RETRYATTEMPTS, MODEM_RESETMODEM) VALUES (?, 0, ?, ?, 1, ?, 0, 1, 0), "
             "(?, 1, ?, ?, 1, ?, 1, 1, 0)",
             {s, s, "Sender " + std::to_string(i), std::to_string(100 + i), r, r, "Receiver " + std::to_string(i),
              std::to_string(200 + i)});
    }
    writeFile(dir / "page.txt", "One short page.\n");

    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    for (int r = kPairs + 1; r <= 2 * kPairs; ++r) {
        auto* receiver = s.w.modems().FindReceiverByModem(r);
        ASSERT_TRUE(receiver && receiver->MonitoringCalls) << r << "\n" << s.log();
    }
    std::vector<int> jobs;
    for (int round = 0; round < kRounds; ++round) {
        // A client submits while the server runs: its loop keeps going meanwhile.
        std::vector<int> submitted;
        std::atomic<bool> submitting{true};
        std::thread client([&] {
            for (int i = 1; i <= kPairs; ++i)
                submitted.push_back(submit({"--register-client", "--computer", "E2E-DESK", "--number",
                                            std::to_string(200 + i), "--document", (dir / "page.txt").string()}));
            submitting = false;
        });
        s.until([&] { return !submitting; }, 600s);
        client.join();
        for (int job : submitted) {
            ASSERT_GT(job, 0);
            jobs.push_back(job);
        }
        auto last = std::chrono::steady_clock::now() - 1s;
        const bool done = s.until(
            [&] {
                if (std::chrono::steady_clock::now() - last < 500ms) return false;
                last = std::chrono::steady_clock::now();
                return rows("kvssent", "SELECT count(*) FROM kvssent")[0][0].asInt() >= int64_t(jobs.size()) &&
                       rows("kvsrecv", "SELECT count(*) FROM kvsrecv")[0][0].asInt() >= int64_t(jobs.size());
            },
            300s);
        ASSERT_TRUE(done) << "round " << round << "\n" << s.log();
    }
    for (int job : jobs) {
        auto sent = rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
        ASSERT_EQ(sent.size(), 1u) << job;
        EXPECT_EQ(sent[0][0].asString(), "OK") << job;
    }
    EXPECT_EQ(rows("kvsrecv", "SELECT count(*) FROM kvsrecv WHERE RF_PAGESINFAX = 1")[0][0].asInt(), kPairs * kRounds);
    EXPECT_TRUE(s.endSession(60s));

    // How late the server's commands came is a figure of the machine's load as much as of the
    // server: it is recorded here, and measured in the modems benchmark.
    sim.stop();  // the log is complete
    RecordProperty("longest_command_gap_ms",
                   static_cast<int>(longestCommandGap(sim.dir() / "faxmodemsim.log") * 1000));
}

}  // namespace
}  // namespace kvtest
