// The server asked to stop (the session-end path SIGTERM takes) while its calls are on
// their last page: a call waiting for the far end's confirmation finishes its post-page
// exchange before the modems go, a call still sending page data hangs up before its last
// page's end; the far ends keep each fax once, and after the restart no job is sent again.
// Real-time calls to the emulator's fax terminals, run alone.
#include "e2e_fixture.h"

#include "fax/format/apf.h"
#include "fax/format/mh.h"
#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/protocol/faxsession.h"

#include <algorithm>
#include <map>
#include <sstream>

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

namespace kvtest {
namespace {

// The stop comes while Class 2 and Class 2.0 calls wait for the far end's answer to their
// last page and Class 1 calls still send the data of their long last page: the first ones
// finish, the others hang up before their last page's end. After the restart each far end
// has held each fax whole exactly once, and each job has one "OK" row. Real-time calls to
// the emulator's fax terminals, run alone.
class StopMidPageRig : public ServerRig {
protected:
    struct Sender {
        int modem;
        const char* device;
        int faxClass;  // FAX_CLASS: 1, 2 Class 2, 3 Class 2.0
        int farEnd;
        bool waits;  // has sent its last page when the stop comes
    };
    const std::vector<Sender> senders{
        {1, "a", 2, 301, true}, {3, "c", 3, 303, true}, {4, "d", 1, 304, false}, {5, "e", 1, 305, false}};

    void SetUp() override {
        ServerRig::SetUp();
        sim.stop();
        // The waiting calls' far ends take V.29 at most, so their answer comes some seconds
        // after their page; the Class 1 calls' pages are far longer than what the modem's
        // device holds, so their data go out for many seconds.
        std::string config =
            "modem a number=100 classes=0,1,2\nmodem c number=101 classes=0,1,2.0\nmodem d number=102\n"
            "modem e number=103\n";
        for (const Sender& s : senders)
            config += "terminal " + std::to_string(s.farEnd) + " receive=" +
                      (dir.path() / ("t" + std::to_string(s.farEnd) + ".tif")).string() +
                      (s.waits ? " modems=v27,v29" : "") + "\n";
        sim.start(config, 600s);
        kv::IniFile ini(kv::GetSettingsIniPath());
        for (const Sender& s : senders)
            ini.writeString("ComPorts", "COM" + std::to_string(s.modem), sim.devicePath(s.device).string());
        exec("kvmodems", "DELETE FROM kvmodems");
        for (const Sender& s : senders)
            exec("kvmodems",
                 "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
                 "MODEM_STATIONID, MODEM_MONITORATSTARTUP, MODEM_RESETMODEM, MODEM_WAITBUSY, MODEM_USELOGS, "
                 "FAX_RETRYATTEMPTS, FAX_DIALRETRYWAIT) VALUES (?, 0, ?, ?, ?, ?, 0, 0, 0, 0, 3, 5)",
                 {s.modem, s.modem, "Sender " + std::to_string(s.modem), s.faxClass, std::to_string(100 + s.modem)});
    }
};

TEST_F(StopMidPageRig, CallsOnTheirLastPageAreSettledAndEachFarEndHasEachFaxOnce) {
    // About 7 KB: the modem's device takes it whole at once, so its line time at 9,600
    // bit/s and the far end's answer follow "last page out"; both fit the stop's wait.
    denseFax(dir / "short.apf", 1, 25, 60);
    denseFax(dir / "long.apf", 1, 70, 216);   // about 68 KB
    std::map<int, int64_t> jobs;  // modem -> job
    for (const Sender& s : senders) {
        jobs[s.modem] = submit({"--register-client", "--computer", "E2E-DESK", "--number", std::to_string(s.farEnd),
                                "--document", (dir / (s.waits ? "short.apf" : "long.apf")).string()});
        ASSERT_GT(jobs[s.modem], 0);
    }
    {
        InProcessServer s;
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        auto sender = [&](int modem) { return s.w.modems().FindSenderByModem(modem); };
        auto waiting = [&](int modem) {
            auto* x = sender(modem);
            return x && x->InUse && !x->FaxFinished && x->SendFax && x->SendFax->LastPageOut();
        };
        auto sendingData = [&](int modem) {
            auto* x = sender(modem);
            return x && x->InUse && !x->FaxFinished && x->SendFax &&
                   x->SendFax->GetFaxProgress() == kv::fax::fpSendPage && !x->SendFax->LastPageOut();
        };
        // The first call has sent its last page while the long ones still send theirs.
        const bool reached = s.until(
            [&] {
                bool first = false, others = true;
                for (const Sender& x : senders) {
                    if (x.waits) first = first || waiting(x.modem);
                    else others = others && sendingData(x.modem);
                }
                return first && others;
            },
            240s);
        ASSERT_TRUE(reached) << s.log();
        ASSERT_TRUE(s.endSession(120s)) << s.log();
        for (const Sender& x : senders) {
            if (!x.waits) {
                EXPECT_FALSE(s.logged("Modem " + std::to_string(x.modem) + " has sent the last page")) << s.log();
            }
        }
    }

    InProcessServer again;
    ASSERT_TRUE(again.w.runtime().FormCreate()) << again.log();
    auto sentRows = [&](int64_t job) {
        return rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
    };
    auto last = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(again.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 200ms) return false;
            last = std::chrono::steady_clock::now();
            for (const auto& [modem, job] : jobs)
                if (sentRows(job).empty() || !rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty())
                    return false;
            return again.logged("No Jobs in table");
        },
        300s))
        << again.log();
    for (const Sender& x : senders) {
        SCOPED_TRACE("modem " + std::to_string(x.modem));
        const auto sent = sentRows(jobs[x.modem]);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0][0].asString(), "OK") << again.log();
        // Each call the far end finished: one holds the whole fax, any other none of it.
        const std::vector<int> calls = farEndHistory("a", x.farEnd);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), 1) << sim.control("a", "RESULT " + std::to_string(x.farEnd));
        EXPECT_EQ(std::count(calls.begin(), calls.end(), 0) + 1, static_cast<long>(calls.size()));
        if (!x.waits) {
            EXPECT_GE(calls.size(), 2u) << "the call cut by the stop counts as one";
        }
    }
    EXPECT_TRUE(again.endSession(60s));
}

}  // namespace
}  // namespace kvtest
