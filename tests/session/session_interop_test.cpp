// Whole Class 1 calls in real time between our engine and independent fax programs on
// the emulated line: efax on the other modem, and spandsp's fax terminal as the far end
// of the exchange. Pages must arrive with the same raster and both ends must report
// success. Then faults of the line: noise that defeats training, a hang-up mid-page.
// Each call takes some seconds, so each is its own test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fax/protocol/faxcomponents.h"
#include "platform/ttyport.h"
#include "session_fixture.h"
#include "sim/simtools.h"
#include "support/modemsim.h"
#include "support/tempdir.h"

using namespace sessiontest;
using namespace std::chrono_literals;
using simtest::Child;
using simtest::Raster;

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 240;
constexpr auto kCallLimit = 90s;

std::vector<Raster> makePages(int count, int firstSeed) {
    std::vector<Raster> pages;
    for (int i = 0; i < count; ++i) pages.push_back(simtest::makePage(kRows, firstSeed + i));
    return pages;
}

// One of our components on one emulated modem, with what it reported.
struct OurEnd {
    kv::evl::EventLoop& loop;
    kv::faxport::TtyPort port;
    std::unique_ptr<TFxSendFax> send;
    std::unique_ptr<TFxReceiveFax> recv;
    int finishes = 0;
    int code = 1;
    int lastProgress = 0;
    std::vector<int> logs;
    std::vector<int> errors;
    std::vector<int> trainingSpeeds;  // session speed at every start of training
    bool pageStarted = false;
    std::string received;

    OurEnd(kv::evl::EventLoop& l, const fs::path& device) : loop(l) { port.setDevicePath(device.string()); }

    template <class C>
    void watch(C& c) {
        c.SetComPort(&port);
        c.SetFaxClass(fcClass1);
        c.OnFaxFinish = [this](TFxCustomAbstractFax&, int e) {
            ++finishes;
            code = e;
        };
        c.OnFaxError = [this](TFxCustomAbstractFax&, int e) { errors.push_back(e); };
        c.OnFaxStatus = [this](TFxCustomAbstractFax& cp, bool, bool) {
            int p = cp.GetFaxProgress();
            if (p == fpC1TrainStart && lastProgress != p)
                trainingSpeeds.push_back(cp.GetSessionBPS());
            if (p == fpSendPage) pageStarted = true;
            lastProgress = p;
        };
        c.OnFaxLog = [this](TFxCustomAbstractFax& cp, int lc) {
            logs.push_back(lc);
            if (lc == lcReceiveOk || lc == lcReceiveFail) received = cp.FaxFile();
        };
    }
    void startReceive(const fs::path& inbox) {
        fs::create_directories(inbox);
        recv = std::make_unique<TFxReceiveFax>(loop);
        watch(*recv);
        recv->SetStationID("OUR RECEIVER");
        recv->SetOneFax(true);
        recv->SetExitOnError(true);
        recv->SetDestinationDir(inbox.string());
        recv->StartReceiveSession();
        loop.pumpFor(300ms);  // until the modem is set up and waits for the call
    }
    void startSend(const std::string& number, const fs::path& apf, int bps = 14400, bool fastPage = true) {
        send = std::make_unique<TFxSendFax>(loop);
        watch(*send);
        send->SetStationID("OUR SENDER");
        send->SetDesiredBPS(bps);
        send->SetFastPage(fastPage);
        send->PhoneNumber = number;
        send->SetFaxFile(apf.string());
        send->StartSendSession();
    }
    bool waitFinished(std::chrono::seconds limit = kCallLimit) {
        bool done = loop.waitUntil([&] { return finishes > 0; }, limit);
        loop.pumpFor(200ms);
        return done;
    }
};

std::string efaxLog(const kvtest::ModemSim& sim, const char* name) { return kvtest::readFile(sim.dir() / name); }

TEST(SessionInterop, OurSenderToEfax) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n", 150s);
    auto pages = makePages(2, 1);
    fs::path doc = sim.dir() / "doc.apf";
    writeApfPages(doc, pages);
    Child efax({"efax", "-d", sim.devicePath("b").string(), "-o1", "-v", "ewinchmr", "-iS0=1", "-w", "-r",
                (sim.dir() / "in").string()},
               sim.dir() / "efax.log");
    ASSERT_TRUE(simtest::waitUntilEfaxAnswers(sim, "b", "-o1")) << sim.transcript("b");
    kv::evl::EventLoop loop;
    OurEnd ours(loop, sim.devicePath("a"));
    ours.startSend("200", doc);
    ASSERT_TRUE(ours.waitFinished()) << efaxLog(sim, "efax.log");
    EXPECT_EQ(ours.code, 0) << efaxLog(sim, "efax.log");
    EXPECT_EQ(ours.logs, (std::vector<int>{lcTransmitStart, lcTransmitOk}));
    EXPECT_EQ(efax.wait(20s), 0) << efaxLog(sim, "efax.log");
    simtest::expectPagesArrived(pages, simtest::receivedPages(sim.dir() / "in", 2), efaxLog(sim, "efax.log"), 0);
}

TEST(SessionInterop, EfaxToOurReceiver) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n", 150s);
    auto pages = makePages(2, 3);
    auto files = simtest::efaxPageFiles(sim.dir(), pages);
    kv::evl::EventLoop loop;
    OurEnd ours(loop, sim.devicePath("b"));
    ours.startReceive(sim.dir() / "in");
    std::vector<std::string> argv = {"efax", "-d", sim.devicePath("a").string(), "-o1", "-v", "ewinchmr", "-t", "200"};
    for (auto& f : files) argv.push_back(f.string());
    Child efax(argv, sim.dir() / "efax.log");
    ASSERT_TRUE(ours.waitFinished()) << efaxLog(sim, "efax.log");
    EXPECT_EQ(efax.wait(20s), 0) << efaxLog(sim, "efax.log");
    EXPECT_EQ(ours.code, 0);
    EXPECT_EQ(ours.logs, (std::vector<int>{lcReceiveStart, lcReceiveOk}));
    // efax writes its header over the top rows.
    simtest::expectPagesArrived(pages, apfPages(ours.received), efaxLog(sim, "efax.log"), simtest::kHeaderRows);
}

// Without fast page: EOM after page 1, the terminal's MCF, its DIS again, a new DCS.
TEST(SessionInterop, OurSenderToTerminalWithoutFastPage) {
    kvtest::ModemSim sim;
    kvtest::TempDir work("kvinterop");
    fs::path inbox = work / "received.tif";
    sim.start("modem a number=100\nterminal 500 receive=" + inbox.string() + "\n", 150s);
    auto pages = makePages(2, 5);
    fs::path doc = work / "doc.apf";
    writeApfPages(doc, pages);
    kv::evl::EventLoop loop;
    OurEnd ours(loop, sim.devicePath("a"));
    ours.startSend("500", doc, 14400, false);
    ASSERT_TRUE(ours.waitFinished());
    EXPECT_EQ(ours.code, 0) << sim.transcript("a");
    EXPECT_EQ(ours.logs, (std::vector<int>{lcTransmitStart, lcTransmitOk}));
    std::string result;
    for (int i = 0; i < 50 && (result = sim.control("a", "RESULT 500")) == "OK none"; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(result.substr(0, 23), "OK code=0 pages=2 calls") << result;
    simtest::expectPagesArrived(pages, simtest::readTiff(inbox), result, 0);
}

TEST(SessionInterop, TerminalToOurReceiver) {
    kvtest::ModemSim sim;
    kvtest::TempDir work("kvinterop");
    fs::path doc = work / "doc.tif";
    auto pages = makePages(2, 7);
    simtest::writeTiff(doc, pages);
    sim.start("modem b number=200\nterminal 500 send=" + doc.string() + " ident=TERMINAL\n", 150s);
    kv::evl::EventLoop loop;
    OurEnd ours(loop, sim.devicePath("b"));
    ours.startReceive(work / "in");
    ASSERT_EQ(sim.control("b", "DIAL 500"), "OK");
    ASSERT_TRUE(ours.waitFinished());
    EXPECT_EQ(ours.code, 0);
    EXPECT_EQ(ours.logs, (std::vector<int>{lcReceiveStart, lcReceiveOk}));
    // The terminal pads its ID on the other side of the frame than we do: compare it trimmed.
    std::string remote = ours.recv->GetRemoteID();
    EXPECT_EQ(remote.substr(remote.find_first_not_of(' ')), "TERMINAL");
    std::string result = sim.control("b", "RESULT 500");
    EXPECT_EQ(result.substr(0, 23), "OK code=0 pages=2 calls") << result;
    simtest::expectPagesArrived(pages, apfPages(ours.received), result, 0);
}

// Noise that leaves the V.21 frames readable but spoils every training check: the sender
// steps down through every speed below the one it began with, then gives up with the
// training error, sending no page and hanging up. Measured on this line: from -39 dBm0 no
// call connects; at -46 a training at 4800 now and then goes through. -42 keeps well
// away from both.
TEST(SessionLineFault, NoisyLineFallsBackToTheLowestSpeedThenFails) {
    kvtest::ModemSim sim;
    kvtest::TempDir work("kvinterop");
    sim.start("modem a number=100 noise=-42\nterminal 500 receive=" + (work / "in.tif").string() + "\n", 150s);
    fs::path doc = work / "doc.apf";
    writeApfPages(doc, makePages(1, 9));
    kv::evl::EventLoop loop;
    OurEnd ours(loop, sim.devicePath("a"));
    ours.startSend("500", doc, 7200);
    ASSERT_TRUE(ours.waitFinished());
    EXPECT_EQ(ours.code, ec::FaxTrainError);
    EXPECT_EQ(ours.trainingSpeeds, (std::vector<int>{7200, 4800, 2400}));
    EXPECT_FALSE(ours.pageStarted);
    EXPECT_EQ(ours.logs, (std::vector<int>{lcTransmitStart, lcTransmitFail}));
    EXPECT_EQ(sim.control("a", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=0");
    std::string result = sim.control("a", "RESULT 500");
    EXPECT_NE(result.find(" pages=0 "), std::string::npos) << result;
    EXPECT_EQ(result.find("code=0 "), std::string::npos) << result;
}

// The line drops during the second page: the receiver keeps the first page and the part
// of the second that came (the file is closed and logged as failed), and both ends end
// the call within seconds with the line-dropped result.
TEST(SessionLineFault, HangupMidPageKeepsThePartialPage) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100 hangup_page=2\nmodem b number=200\n", 150s);
    auto pages = makePages(3, 11);
    fs::path doc = sim.dir() / "doc.apf";
    writeApfPages(doc, pages);
    kv::evl::EventLoop loop;
    OurEnd receiver(loop, sim.devicePath("b"));
    receiver.startReceive(sim.dir() / "in");
    OurEnd sender(loop, sim.devicePath("a"));
    sender.startSend("200", doc);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.waitUntil([&] { return receiver.finishes > 0 && sender.finishes > 0; }, kCallLimit));

    loop.pumpFor(200ms);
    // Set-up, a page and two seconds of the next take some 25 s; the 60 s transfer
    // time-out of either side would come on top (85 s), so the bound leaves a loaded
    // machine plenty of room.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 75s);
    EXPECT_EQ(receiver.logs, (std::vector<int>{lcReceiveStart, lcReceiveFail}));
    EXPECT_EQ(receiver.code, ec::FaxSessionError) << testing::PrintToString(receiver.errors);
    EXPECT_EQ(sender.code, ec::FaxSessionError) << testing::PrintToString(sender.errors);
    EXPECT_EQ(sender.logs, (std::vector<int>{lcTransmitStart, lcTransmitFail}));

    auto got = apfPages(receiver.received);
    ASSERT_EQ(got.size(), 2u) << receiver.received;
    EXPECT_TRUE(simtest::pageMatches(pages[0], got[0]));
    // The cut page holds a run of the sent rows from its top, but not all of them.
    EXPECT_GT(got[1].size(), 8u + simtest::kHeaderRows);
    EXPECT_LT(got[1].size(), pages[1].size());
    Raster head(pages[1].begin(), pages[1].begin() + static_cast<long>(got[1].size()) - 8);
    EXPECT_TRUE(simtest::pageMatches(head, got[1]));
}

}  // namespace
