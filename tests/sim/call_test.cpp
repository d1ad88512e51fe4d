// Whole fax calls through the emulator in real time, with efax and spandsp's fax
// terminal at the ends: pages arrive unchanged, and busy lines, no answer, hang-ups,
// line noise and an early end reach the programs as on a real line. Each call takes
// tens of seconds, so each is its own test (CTest runs them side by side).

#include "simtools.h"
#include "support/modemsim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using simtest::Child;
using simtest::expectPagesArrived;
using simtest::makePages;
using simtest::pageFile;
using simtest::Pages;
using simtest::receivedPages;

namespace {

constexpr auto kCallLimit = 100s;

std::vector<std::string> efaxSend(const kvtest::ModemSim& sim, const std::string& modem, const std::string& number,
                                  const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> argv = {"efax", "-d", sim.devicePath(modem).string(), "-o1", "-v", "ewinchmr",
                                     "-t", number};
    for (const auto& f : files) argv.push_back(f.string());
    return argv;
}

// Waits for the call and lets the modem answer it (S0=1), storing pages as prefix.001, ...
std::vector<std::string> efaxReceive(const kvtest::ModemSim& sim, const std::string& modem,
                                     const std::filesystem::path& prefix) {
    return {"efax", "-d", sim.devicePath(modem).string(), "-o1", "-v", "ewinchmr", "-iS0=1", "-w", "-r",
            prefix.string()};
}

TEST(SimCall, EfaxToEfaxTwoPagesArriveUnchanged) {
    kvtest::ModemSim sim;
    sim.start("modem tx number=100\nmodem rx number=200\n");
    Pages pages = makePages(sim.dir(), 2);
    Child rx(efaxReceive(sim, "rx", sim.dir() / "in"), sim.dir() / "rx.log");
    ASSERT_TRUE(simtest::waitUntilEfaxAnswers(sim, "rx", "-o1")) << sim.transcript("rx");
    Child tx(efaxSend(sim, "tx", "200", pages.files), sim.dir() / "tx.log");
    EXPECT_EQ(tx.wait(kCallLimit), 0) << kvtest::readFile(sim.dir() / "tx.log");
    EXPECT_EQ(rx.wait(20s), 0) << kvtest::readFile(sim.dir() / "rx.log");
    expectPagesArrived(pages, receivedPages(sim.dir() / "in", 2), kvtest::readFile(sim.dir() / "rx.log"));
}

// Over T.38 packets: the modem's received page data must reach efax bit for bit.
TEST(SimCall, TerminalSendsTwoPagesToEfaxOverT38) {
    kvtest::ModemSim sim;
    kvtest::TempDir work("kvsimpages");
    std::filesystem::path doc = work / "doc.tif";
    Pages pages;
    pages.rasters = {simtest::makePage(300, 3), simtest::makePage(300, 4)};
    simtest::writeTiff(doc, pages.rasters);
    sim.start("modem rx number=200\nterminal 500 send=" + doc.string() + " ident=TERMINAL t38=1\n");
    Child rx(efaxReceive(sim, "rx", sim.dir() / "in"), sim.dir() / "rx.log");
    ASSERT_TRUE(simtest::waitUntilEfaxAnswers(sim, "rx", "-o1")) << sim.transcript("rx");
    ASSERT_EQ(sim.control("rx", "DIAL 500"), "OK");
    EXPECT_EQ(rx.wait(kCallLimit), 0) << kvtest::readFile(sim.dir() / "rx.log");
    expectPagesArrived(pages, receivedPages(sim.dir() / "in", 2), kvtest::readFile(sim.dir() / "rx.log"), 0);
    EXPECT_EQ(sim.control("rx", "RESULT 500").substr(0, 23), "OK code=0 pages=2 calls") << sim.control("rx", "RESULT 500");
}

TEST(SimCall, EfaxSendsTwoPagesToTerminal) {
    kvtest::ModemSim sim;
    kvtest::TempDir work("kvsimpages");
    std::filesystem::path inbox = work / "received.tif";
    sim.start("modem tx number=100\nterminal 500 receive=" + inbox.string() + "\n");
    Pages pages = makePages(work.path(), 2);
    Child tx(efaxSend(sim, "tx", "500", pages.files), sim.dir() / "tx.log");
    EXPECT_EQ(tx.wait(kCallLimit), 0) << kvtest::readFile(sim.dir() / "tx.log");
    // The terminal finishes on the sender's DCN; give the line a moment.
    std::string result;
    for (int i = 0; i < 50 && (result = sim.control("tx", "RESULT 500")) == "OK none"; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.substr(0, 23), "OK code=0 pages=2 calls") << result;
    expectPagesArrived(pages, simtest::readTiff(inbox), kvtest::readFile(sim.dir() / "tx.log"));
}

}  // namespace

namespace {

TEST(SimCall, BusyNoAnswerAndNoDialToneReachEfax) {
    kvtest::ModemSim sim;
    sim.start("modem tx number=100\nmodem other number=200\nline 300 busy\nline 301 noanswer\n"
              "line 302 nodialtone\noption noanswer_after=2\n");
    kvtest::TempDir work("kvsimpages");
    Pages pages = makePages(work.path(), 1);
    struct Case {
        const char* number;
        int exitCode;        // efax: 1 = busy, try again later; 2 = failed, do not retry
        const char* answer;  // the modem's result as efax logs it
    } cases[] = {
        {"300", 1, "BUSY"},
        {"301", 2, "NO ANSWER"},
        {"302", 2, "NO DIALTONE"},
    };
    for (const auto& c : cases) {
        std::filesystem::path log = work / (std::string("tx") + c.number + ".log");
        Child tx(efaxSend(sim, "tx", c.number, pages.files), log);
        EXPECT_EQ(tx.wait(30s), c.exitCode) << c.number << ": " << kvtest::readFile(log);
        EXPECT_NE(kvtest::readFile(log).find(c.answer), std::string::npos) << c.number;
    }
}

TEST(SimCall, HangupMidPageReachesBothEfaxes) {
    kvtest::ModemSim sim;
    sim.start("modem tx number=100 hangup_page=2\nmodem rx number=200\n");
    Pages pages = makePages(sim.dir(), 2, 1, 900);  // pages of some 6 s: the drop is well inside
    Child rx(efaxReceive(sim, "rx", sim.dir() / "in"), sim.dir() / "rx.log");
    ASSERT_TRUE(simtest::waitUntilEfaxAnswers(sim, "rx", "-o1")) << sim.transcript("rx");
    Child tx(efaxSend(sim, "tx", "200", pages.files), sim.dir() / "tx.log");
    int txCode = tx.wait(kCallLimit), rxCode = rx.wait(30s);
    std::string txLog = kvtest::readFile(sim.dir() / "tx.log"), rxLog = kvtest::readFile(sim.dir() / "rx.log");
    // Neither side takes the call for a success; the first page got through before.
    EXPECT_GT(txCode, 0) << txLog;
    EXPECT_GT(rxCode, 0) << rxLog;
    EXPECT_NE(txLog.find("NO CARRIER"), std::string::npos) << txLog;
    EXPECT_EQ(simtest::readTiff(pageFile(sim.dir() / "in", 1)).size(), 1u) << rxLog;
    EXPECT_EQ(sim.control("tx", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=0");
}

TEST(SimCall, LoudLineNoiseFailsTheCallWithoutHangingEitherSide) {
    kvtest::ModemSim sim;
    sim.start("modem tx number=100 noise=-38\nmodem rx number=200\n");
    Pages pages = makePages(sim.dir(), 1);
    Child rx(efaxReceive(sim, "rx", sim.dir() / "in"), sim.dir() / "rx.log");
    ASSERT_TRUE(simtest::waitUntilEfaxAnswers(sim, "rx", "-o1")) << sim.transcript("rx");
    Child tx(efaxSend(sim, "tx", "200", pages.files), sim.dir() / "tx.log");
    // Training and frames fail; T.30's retries end the call on both sides in time.
    EXPECT_EQ(tx.wait(kCallLimit), 3) << kvtest::readFile(sim.dir() / "tx.log");
    EXPECT_EQ(rx.wait(60s), 3) << kvtest::readFile(sim.dir() / "rx.log");
    EXPECT_EQ(sim.control("tx", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=0");
    EXPECT_EQ(sim.control("rx", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=0");
}

TEST(SimCall, StoppingTheEmulatorMidCallEndsItAndItsPeers) {
    auto sim = std::make_unique<kvtest::ModemSim>();
    sim->start("modem tx number=100\nmodem rx number=200\n");
    kvtest::TempDir work("kvsimpages");
    Pages pages = makePages(work.path(), 1);
    Child rx(efaxReceive(*sim, "rx", work / "in"), work / "rx.log");
    ASSERT_TRUE(simtest::waitUntilEfaxAnswers(*sim, "rx", "-o1")) << sim->transcript("rx");
    Child tx(efaxSend(*sim, "tx", "200", pages.files), work / "tx.log");
    // Wait until the call is up, then end the emulator under it.
    for (int i = 0; i < 200 && sim->control("tx", "STATUS").find("CD=1") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(sim->control("tx", "STATUS").find("CD=1"), std::string::npos);
    sim->stop();
    EXPECT_EQ(sim->exitCode(), 0) << "the emulator had to be killed";
    sim.reset();
    // The ptys went with the emulator: the programs on them see that and give up.
    EXPECT_GT(tx.wait(30s), 0) << kvtest::readFile(work / "tx.log");
    EXPECT_GT(rx.wait(30s), 0) << kvtest::readFile(work / "rx.log");
}

}  // namespace
