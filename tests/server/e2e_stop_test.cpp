// The server asked to stop (the session-end path SIGTERM takes) while its calls wait for
// the far end's confirmation of their last page: each call finishes its post-page exchange
// before the modems go, the far ends keep each fax once, and after the restart no job is
// sent again. Real-time calls to the emulator's fax terminals: two of them, run alone.
#include "e2e_fixture.h"

#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"

#include <map>

namespace kvtest {
namespace {

class StopRig : public ServerRig {
protected:
    // Sender modem -> the number of its far end.
    const std::map<int, int> farEnds{{1, 301}, {3, 302}};

    void SetUp() override {
        ServerRig::SetUp();
        sim.stop();
        std::string config = "modem a number=100\nmodem c number=101\n";
        for (const auto& [modem, number] : farEnds)
            config += "terminal " + std::to_string(number) +
                      " receive=" + (dir.path() / ("t" + std::to_string(number) + ".tif")).string() + "\n";
        sim.start(config, 600s);
        kv::IniFile ini(kv::GetSettingsIniPath());
        ini.writeString("ComPorts", "COM3", sim.devicePath("c").string());
        exec("kvmodems", "DELETE FROM kvmodems");
        exec("kvmodems",
             "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
             "MODEM_STATIONID, MODEM_MONITORATSTARTUP, MODEM_RESETMODEM, MODEM_WAITBUSY, MODEM_USELOGS, "
             "FAX_RETRYATTEMPTS) VALUES (1, 0, 1, 'Sender A', 1, '100', 0, 0, 0, 0, 1), "
             "(3, 0, 3, 'Sender C', 1, '101', 0, 0, 0, 0, 1)");
    }
    std::string farEnd(int number) { return sim.control("a", "RESULT " + std::to_string(number)); }
};

TEST_F(StopRig, CallsAwaitingTheirLastConfirmationFinishAndAreNotSentAgain) {
    // Two pages: the stop comes after the first page was confirmed.
    writeFile(dir / "document.txt", "\n\n\n\n\n\n\n\nThe first page.\n\f\n\n\n\n\n\n\n\nThe second page.\n");
    auto converter = kv::fax::InitTextConverter();
    ASSERT_EQ(kv::fax::ConvertDocument(*converter, (dir / "document.txt").string(), (dir / "document.apf").string()), 0);
    std::map<int, int64_t> jobs;  // far-end number -> job
    for (const auto& [modem, number] : farEnds) {
        jobs[number] = submit({"--register-client", "--computer", "E2E-DESK", "--number", std::to_string(number),
                               "--document", (dir / "document.apf").string()});
        ASSERT_GT(jobs[number], 0);
    }
    auto sentRows = [&](int64_t job) {
        return rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
    };

    {
        InProcessServer s;
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        // The stop is asked for once every call has sent its last page's data and at least
        // one of them still waits for the far end's answer.
        std::map<int, bool> seen;
        auto inWindow = [&](int modem) {
            auto* sender = s.w.modems().FindSenderByModem(modem);
            return sender && sender->InUse && !sender->FaxFinished && sender->SendFax &&
                   sender->SendFax->LastPageOut();
        };
        const bool reached = s.until(
            [&] {
                bool waiting = false;
                for (const auto& [modem, number] : farEnds)
                    if (inWindow(modem)) seen[modem] = waiting = true;
                return waiting && seen.size() == farEnds.size();
            },
            240s);
        ASSERT_TRUE(reached) << s.log() << sim.transcript("a") << sim.transcript("c");
        ASSERT_TRUE(s.endSession(120s)) << s.log();
        // Each far end took the whole fax in one call that ended in order (its result is
        // there once the closing frame has crossed the emulated line).
        for (const auto& [modem, number] : farEnds) {
            for (int i = 0; i < 600 && farEnd(number) == "OK none"; ++i) std::this_thread::sleep_for(50ms);
            const std::string result = farEnd(number);
            EXPECT_NE(result.find("code=0 pages=2 calls=1"), std::string::npos) << number << ": " << result << s.log();
        }
    }

    InProcessServer again;
    ASSERT_TRUE(again.w.runtime().FormCreate()) << again.log();
    auto settled = [&] {
        for (const auto& [number, job] : jobs)
            if (sentRows(job).empty() || !rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty())
                return false;
        return true;
    };
    auto last = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(again.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 200ms) return false;
            last = std::chrono::steady_clock::now();
            return settled() && again.logged("No Jobs in table");
        },
        120s))
        << again.log();
    for (const auto& [number, job] : jobs) {
        const auto sent = sentRows(job);
        ASSERT_EQ(sent.size(), 1u) << job;
        EXPECT_EQ(sent[0][0].asString(), "OK") << job;
        EXPECT_NE(farEnd(number).find("pages=2 calls=1"), std::string::npos) << number << ": " << farEnd(number);
    }
    EXPECT_TRUE(again.endSession(60s));
}

}  // namespace
}  // namespace kvtest
