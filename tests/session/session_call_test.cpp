// Whole calls in real time through the modem emulator: our send component to our receive
// component on two emulated Class 1 modems, and a busy line. Each call takes seconds.
#include <gtest/gtest.h>

#include "fax/faxcomponents.h"
#include "platform/ttyport.h"
#include "session_fixture.h"
#include "support/modemsim.h"
#include "support/tempdir.h"

using namespace sessiontest;

namespace {

bool allWhite(const std::string& line) { return line.find_first_not_of('\0') == std::string::npos; }

TEST(SessionCall, ThreePagesArriveWithIdenticalRaster) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n", std::chrono::seconds(180));
    kvtest::TempDir dir;
    std::string doc = (dir / "doc.apf").string();
    writeApf(doc, 3, 40);

    kv::evl::EventLoop loop;
    kv::faxport::TtyPort portA, portB;
    portA.setDevicePath(sim.devicePath("a").string());
    portB.setDevicePath(sim.devicePath("b").string());

    TFxReceiveFax recv(loop);
    recv.SetComPort(&portB);
    recv.SetFaxClass(fcClass1);
    recv.SetStationID("RECEIVER");
    recv.SetOneFax(true);
    recv.SetExitOnError(true);
    recv.SetDestinationDir((dir / "in").string());
    std::filesystem::create_directories(dir / "in");
    int recvFinishes = 0, recvCode = 1;
    std::vector<int> recvLogs;
    std::string received;
    recv.OnFaxFinish = [&](TFxCustomAbstractFax&, int c) { ++recvFinishes; recvCode = c; };
    recv.OnFaxLog = [&](TFxCustomAbstractFax& cp, int c) {
        recvLogs.push_back(c);
        if (c == lcReceiveOk) received = cp.FaxFile();
    };
    recv.StartReceiveSession();

    TFxSendFax send(loop);
    send.SetComPort(&portA);
    send.SetFaxClass(fcClass1);
    send.SetStationID("SENDER");
    send.SetDesiredBPS(14400);
    send.PhoneNumber = "200";
    send.SetFaxFile(doc);
    int sendFinishes = 0, sendCode = 1;
    std::vector<int> progress;
    send.OnFaxStatus = [&](TFxCustomAbstractFax& cp, bool, bool) { progress.push_back(cp.GetFaxProgress()); };
    send.OnFaxFinish = [&](TFxCustomAbstractFax&, int c) { ++sendFinishes; sendCode = c; };
    loop.pumpFor(std::chrono::milliseconds(500));
    send.StartSendSession();

    ASSERT_TRUE(loop.waitUntil([&] { return sendFinishes > 0 && recvFinishes > 0; }, std::chrono::seconds(120)));
    loop.pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(sendCode, 0);
    EXPECT_EQ(recvCode, 0);
    EXPECT_EQ(sendFinishes, 1);
    EXPECT_EQ(recvFinishes, 1);
    EXPECT_EQ(recvLogs, (std::vector<int>{lcReceiveStart, lcReceiveOk}));
    EXPECT_EQ(recv.GetRemoteID().substr(0, 6), "SENDER");
    // Milestones in order: dialling, training, pages, each page confirmed, finished.
    std::vector<int> want = {fpDialing, fpC1TrainStart, fpSendPage, fpPageOk, fpSendPage, fpPageOk, fpSendPage, fpPageOk, fpFinished};
    size_t at = 0;
    for (int p : progress)
        if (at < want.size() && p == want[at]) ++at;
    EXPECT_EQ(at, want.size());

    TApfFileHeader h;
    ASSERT_EQ(ReadApfHeader(received, h), 0);
    ASSERT_EQ(h.PageCount, 3);
    for (int p = 1; p <= 3; ++p) {
        auto sent = rasterOf(doc, p);
        auto got = rasterOf(received, p);
        // The sender puts 8 white lines on top of each page (no header line here).
        ASSERT_GE(got.size(), 8u);
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(allWhite(got[static_cast<size_t>(i)]));
        got.erase(got.begin(), got.begin() + 8);
        EXPECT_TRUE(got == sent) << "page " << p << ": " << got.size() << " lines, sent " << sent.size();
    }
}

TEST(SessionCall, BusyLineIsRedialledThenReported) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nline 300 busy\n", std::chrono::seconds(120));
    kvtest::TempDir dir;
    std::string doc = (dir / "doc.apf").string();
    writeApf(doc, 1);
    kv::evl::EventLoop loop;
    kv::faxport::TtyPort port;
    port.setDevicePath(sim.devicePath("a").string());
    TFxSendFax send(loop);
    send.SetComPort(&port);
    send.SetFaxClass(fcClass1);
    send.SetDialAttempts(2);
    send.SetDialRetryWait(1);
    send.PhoneNumber = "300";
    send.SetFaxFile(doc);
    int finishes = 0, code = 1, dials = 0;
    send.OnFaxStatus = [&](TFxCustomAbstractFax& cp, bool, bool) {
        static int last = 0;
        if (cp.GetFaxProgress() == fpDialing && last != fpDialing) ++dials;
        last = cp.GetFaxProgress();
    };
    send.OnFaxFinish = [&](TFxCustomAbstractFax&, int c) { ++finishes; code = c; };
    send.StartSendSession();
    ASSERT_TRUE(loop.waitUntil([&] { return finishes > 0; }, std::chrono::seconds(90)));
    EXPECT_EQ(code, ec::FaxBusy);
    EXPECT_EQ(dials, 2);
    loop.pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(finishes, 1);
}

}  // namespace
