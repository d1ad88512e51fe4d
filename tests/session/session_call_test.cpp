// Whole calls in real time through the modem emulator: our send component to our receive
// component on two emulated Class 1 modems, and a busy line. Each call takes seconds.
#include <gtest/gtest.h>

#include "fax/protocol/faxcomponents.h"
#include "platform/ttyport.h"
#include "session_fixture.h"
#include "sim/simtools.h"
#include "support/modemsim.h"
#include "support/tempdir.h"

using namespace sessiontest;

namespace {

// A zero byte counts as white, so the line passes when no byte differs from zero; an empty line
// passes too, as the search then also ends in npos.
bool allWhite(const std::string& line) { return line.find_first_not_of('\0') == std::string::npos; }

// Our receive component on an emulated modem, taking one fax into dir/in, with what it
// reported.
struct OurReceiver {
    // Stands before recv so that it is destroyed after it: recv is handed a pointer to this port
    // in the constructor.
    kv::faxport::TtyPort port;
    TFxReceiveFax recv;
    // The code starts at 1, not 0, so a call that never reports a finish cannot pass for a good
    // one.
    int finishes = 0, code = 1;
    std::vector<int> logs;
    // Stays empty until lcReceiveOk is logged, so a failed call leaves no path to read pages from.
    std::string received;

    // The event handlers capture this, so an OurReceiver must stay where it was built: a copy or
    // move would leave them writing to the old object. The session is not started here; the tests
    // do that themselves, which leaves room for further settings first, as with SetSoftwareFlow
    // below.
    OurReceiver(kv::evl::EventLoop& loop, const std::filesystem::path& device, const std::filesystem::path& dir)
        : recv(loop) {
        port.setDevicePath(device.string());
        recv.SetComPort(&port);
        recv.SetFaxClass(fcClass1);
        recv.SetStationID("RECEIVER");
        // The tests wait for finishes to rise after a single call, good or bad, which is why the
        // receiver takes one fax and exits on an error.
        recv.SetOneFax(true);
        recv.SetExitOnError(true);
        recv.SetDestinationDir((dir / "in").string());
        std::filesystem::create_directories(dir / "in");
        recv.OnFaxFinish = [this](TFxCustomAbstractFax&, int c) { ++finishes, code = c; };
        // Each code is kept in order, so a test can compare the whole sequence and notice an extra
        // or missing report, while the file path is picked up along the way.
        recv.OnFaxLog = [this](TFxCustomAbstractFax& cp, int c) {
            logs.push_back(c);
            if (c == lcReceiveOk) received = cp.FaxFile();
        };
    }
};

TEST(SessionCall, ThreePagesArriveWithIdenticalRaster) {
    kvtest::ModemSim sim;
    // The sender dials 200, the number of modem b. The 180 s given to the emulator exceed the 120
    // s wait for the call, so the wait is the first to run out.
    sim.start("modem a number=100\nmodem b number=200\n", std::chrono::seconds(180));
    kvtest::TempDir dir;
    std::string doc = (dir / "doc.apf").string();
    writeApf(doc, 3, 40);

    kv::evl::EventLoop loop;
    kv::faxport::TtyPort portA;
    portA.setDevicePath(sim.devicePath("a").string());
    // The receiver is declared after the loop it refers to, and so goes away before it.
    OurReceiver r(loop, sim.devicePath("b"), dir.path());
    r.recv.StartReceiveSession();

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
    // The receiver makes progress only while the loop runs; this half second lets it set up modem
    // b before the call comes in.
    loop.pumpFor(std::chrono::milliseconds(500));
    send.StartSendSession();

    // The two ends need not finish at the same moment, so both are waited for. A time-out stops
    // the test here, before results that do not exist are read.
    ASSERT_TRUE(loop.waitUntil([&] { return sendFinishes > 0 && r.finishes > 0; }, std::chrono::seconds(120)));
    // Running the loop a little longer gives a stray second finish the chance to arrive, which the
    // counts of exactly 1 would then catch.
    loop.pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(sendCode, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(sendFinishes, 1);
    EXPECT_EQ(r.finishes, 1);
    EXPECT_EQ(r.logs, (std::vector<int>{lcReceiveStart, lcReceiveOk}));
    // Compares the first six characters, so padding after the name would not matter.
    EXPECT_EQ(r.recv.GetRemoteID().substr(0, 6), "SENDER");
    std::string received = r.received;
    // Milestones in order: dialling, training, pages, each page confirmed, finished.
    std::vector<int> want = {fpDialing, fpC1TrainStart, fpSendPage, fpPageOk, fpSendPage, fpPageOk, fpSendPage, fpPageOk, fpFinished};
    // Counts how many milestones were met in order. A status moves it on only when it equals the
    // next one wanted, so repeats and other statuses are skipped: fpDialing, fpDialing,
    // fpC1TrainStart takes it 0, 1, 1, 2. All nine met gives 9, the size of the list.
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
        // Taking off the 8 lines is valid only because the size was asserted above. What remains
        // must equal the sent raster exactly, number of lines included.
        got.erase(got.begin(), got.begin() + 8);
        EXPECT_TRUE(got == sent) << "page " << p << ": " << got.size() << " lines, sent " << sent.size();
    }
}

// The rows of a received page: 8 white lines, the header rows, then the sent raster.
void expectPage(const std::vector<std::vector<uint8_t>>& got, const std::vector<std::string>& header,
                const simtest::Raster& sent, int page) {
    // Guards the indexing below. A failed ASSERT leaves just this helper, so the calling test goes
    // on to its next page.
    ASSERT_GE(got.size(), 8 + header.size() + sent.size()) << "page " << page;
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(allWhite(std::string(got[i].begin(), got[i].end()))) << "page " << page;
    for (size_t i = 0; i < header.size(); ++i)
        EXPECT_TRUE(std::string(got[8 + i].begin(), got[8 + i].end()) == header[i]) << "page " << page << " header row " << i;
    // With 10 header rows the body starts at row 18. It runs to the end of the page, so any
    // surplus rows reach pageMatches as well.
    simtest::Raster body(got.begin() + static_cast<long>(8 + header.size()), got.end());
    EXPECT_TRUE(simtest::pageMatches(sent, body)) << "page " << page;
}

// What the server sends: a cover file and two documents (merged into one work file),
// with fast page off (EOM and phase B before every further page), software flow control
// and a header line in a system font; the fax history file is written through the
// linked log.
TEST(SessionCall, CoverAndTwoDocumentsWithoutFastPageArriveInOrder) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n", std::chrono::seconds(240));
    kvtest::TempDir dir;
    std::vector<simtest::Raster> pages;
    // The second argument differs for each page, 21 to 24, so that pages arriving in the wrong
    // order do not match.
    for (int i = 0; i < 4; ++i) pages.push_back(simtest::makePage(120, 21 + i));
    std::string cover = (dir / "cover.apf").string(), doc1 = (dir / "doc1.apf").string(),
                doc2 = (dir / "doc2.apf").string();
    // The index in pages is the expected place in the call: the cover first, then both pages of
    // doc1, then doc2.
    writeApfPages(cover, {pages[0]}, false);
    writeApfPages(doc1, {pages[1], pages[2]}, false);
    writeApfPages(doc2, {pages[3]}, false);

    kv::evl::EventLoop loop;
    kv::faxport::TtyPort portA;
    portA.setDevicePath(sim.devicePath("a").string());
    OurReceiver r(loop, sim.devicePath("b"), dir.path());
    r.recv.SetSoftwareFlow(true);
    r.recv.StartReceiveSession();

    TFxSendFax send(loop);
    send.SetComPort(&portA);
    send.SetFaxClass(fcClass1);
    send.SetStationID("SENDER");
    send.SetDesiredBPS(14400);
    send.SetFastPage(false);
    send.SetSoftwareFlow(true);
    // The expected header rows are drawn with this same font further down; the two uses must agree
    // or no header row matches.
    const TFont font{"DejaVu Sans", 9, false, false};
    send.SetEnhTextEnabled(true);
    send.SetEnhHeaderFont(font);
    // The numbers run over the merged fax and not over one document: the second page of doc1 is
    // the third sent, and reads "Page 3 of 4".
    send.SetHeaderLine("KORVEL TEST Page $P of $N");
    send.PhoneNumber = "200";
    send.CoverFile = cover;
    send.FaxFileList = {doc1, doc2};
    TFxFaxLog history;
    history.FaxHistoryName = (dir / "FAXLOG.HIS").string();
    send.SetFaxLog(&history);
    // SetFaxLog links both ways: the log must point back to its sender.
    EXPECT_EQ(history.Fax, &send);
    int sendCode = 1, sendFinishes = 0, trainings = 0, lastProgress = 0;
    std::string workFile;
    send.OnFaxStatus = [&](TFxCustomAbstractFax& cp, bool, bool) {
        // Counts entries into training, not reports of it: training, training, page, training
        // makes 2.
        if (cp.GetFaxProgress() == fpC1TrainStart && lastProgress != fpC1TrainStart) ++trainings;
        lastProgress = cp.GetFaxProgress();
    };
    send.OnFaxLog = [&](TFxCustomAbstractFax&, int c) {
        // The path has to be noted while the call runs, as the work file is deleted by the finish.
        if (c == lcTransmitStart) workFile = send.Session().faxFile;
    };
    send.OnFaxFinish = [&](TFxCustomAbstractFax&, int c) { ++sendFinishes, sendCode = c; };
    loop.pumpFor(std::chrono::milliseconds(500));
    send.StartSendSession();

    ASSERT_TRUE(loop.waitUntil([&] { return sendFinishes > 0 && r.finishes > 0; }, std::chrono::seconds(200)));
    loop.pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(sendCode, 0) << sim.transcript("a");
    EXPECT_EQ(r.code, 0) << sim.transcript("b");
    std::string received = r.received;
    EXPECT_GE(trainings, 4);  // phase B before each page
    // The merged work file carried the extension and is gone after the finish.
    EXPECT_EQ(workFile.substr(workFile.size() - 4), ".APF");
    EXPECT_FALSE(std::filesystem::exists(workFile));

    auto got = apfPages(received);
    ASSERT_EQ(got.size(), 4u) << received;
    for (int p = 1; p <= 4; ++p) {
        auto header = systemFontRows(dir, "KORVEL TEST Page " + std::to_string(p) + " of 4", font, false);
        // An empty header would let expectPage pass without comparing a single header row.
        ASSERT_FALSE(header.empty());
        expectPage(got[static_cast<size_t>(p - 1)], header, pages[static_cast<size_t>(p - 1)], p);
    }
    std::string log = kvtest::readFile(dir / "FAXLOG.HIS");
    // The history names the documents as they were queued, not the merged work file that was
    // really sent.
    EXPECT_NE(log.find("Transmit " + doc1 + " to 200 started at "), std::string::npos) << log;
    EXPECT_NE(log.find("Transmit " + doc2 + " to 200 started at "), std::string::npos) << log;
    EXPECT_NE(log.find("Transmit to RECEIVER"), std::string::npos) << log;
    EXPECT_NE(log.find(" finished OK at "), std::string::npos) << log;
}

// faxcall takes a multi-page G4 TIFF the way the server takes TIFF documents and keeps
// its resolution: a 2-page normal-resolution TIFF arrives as 2 normal-resolution pages.
TEST(SessionCall, FaxcallSendsAMultiPageG4TiffAtItsOwnResolution) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n", std::chrono::seconds(180));
    kvtest::TempDir dir;
    std::vector<simtest::Raster> pages = {simtest::makePage(100, 31), simtest::makePage(100, 32)};
    std::filesystem::path tif = dir / "doc.tif";
    // 98 lines per inch is the normal vertical fax resolution, which the HighResolution check
    // below expects to find again.
    simtest::writeTiff(tif, pages, true, 98.0);

    kv::evl::EventLoop loop;
    OurReceiver r(loop, sim.devicePath("b"), dir.path());
    r.recv.StartReceiveSession();
    loop.pumpFor(std::chrono::milliseconds(500));

    std::filesystem::path out = dir / "faxcall.log";
    // The sender is a separate process, so this loop drives the receiver alone. Its timeout of 120
    // s is shorter than the 150 s wait, which lets it give up and log why first.
    simtest::Child faxcall({(kvtest::programDir() / "faxcall").string(), "--device", sim.devicePath("a").string(),
                            "--timeout", "120", "--soft-flow", "send", "--number", "200", tif.string()},
                           out);
    // The receiver must finish before the child is waited for: faxcall.wait does not run the loop,
    // and the receiver would stand still in the middle of the call.
    ASSERT_TRUE(loop.waitUntil([&] { return r.finishes > 0; }, std::chrono::seconds(150))) << kvtest::readFile(out);
    EXPECT_EQ(faxcall.wait(std::chrono::seconds(20)), 0) << kvtest::readFile(out);
    EXPECT_EQ(r.code, 0);
    std::string received = r.received;
    std::string log = kvtest::readFile(out);
    EXPECT_NE(log.find("Training check starts"), std::string::npos) << log;
    EXPECT_NE(log.find("send result 0"), std::string::npos) << log;

    auto got = apfPages(received);
    ASSERT_EQ(got.size(), 2u);
    for (int p = 1; p <= 2; ++p) {
        // Hides the receiver r inside this loop, which is why the path was copied to received
        // beforehand.
        TApfPageReader r;
        ASSERT_EQ(r.Open(received, p), 0);
        EXPECT_FALSE(r.PageHeader().HighResolution()) << p;
        expectPage(got[static_cast<size_t>(p - 1)], {}, pages[static_cast<size_t>(p - 1)], p);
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
        // Static, so it outlives each call of the handler; a dial counts when the progress changes
        // to fpDialing, and repeats within one attempt do not.
        static int last = 0;
        if (cp.GetFaxProgress() == fpDialing && last != fpDialing) ++dials;
        last = cp.GetFaxProgress();
    };
    send.OnFaxFinish = [&](TFxCustomAbstractFax&, int c) { ++finishes; code = c; };
    send.StartSendSession();
    ASSERT_TRUE(loop.waitUntil([&] { return finishes > 0; }, std::chrono::seconds(90)));
    // The busy code comes after the second attempt, as one finish for the whole session and not
    // one per dial.
    EXPECT_EQ(code, ec::FaxBusy);
    EXPECT_EQ(dials, 2);
    loop.pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(finishes, 1);
}

}  // namespace
