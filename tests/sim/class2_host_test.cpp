// The emulated Class 2 and Class 2.0 sending modem towards its host, as a real one: page
// data are taken at the line's pace, a modem waiting for its host's page holds up no other
// modem or call, and however a call ends (the host closes the port or drops DTR mid-call,
// or gives no page in time) the modem answers the next AT command. The hosts here are raw
// AT clients that obey XON/XOFF as fax programs do; the far ends are spandsp's terminals.

#include "simtools.h"
#include "support/modemsim.h"

#include "fax/format/mh.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using simtest::AtPort;
using simtest::Raster;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kDle = 0x10, kEtx = 0x03;

// A page whose even rows are single-pixel runs over `denseBytes` bytes: about 4.5 coded
// bytes for each of those bytes, so the page takes seconds on the line.
Raster densePage(int rows, int denseBytes) {
    Raster page(static_cast<size_t>(rows), std::vector<uint8_t>(216, 0));
    for (int y = 0; y < rows; y += 2) std::fill(page[y].begin(), page[y].begin() + denseBytes, 0x55);
    return page;
}

// A page's data as a host gives them: MH, first bit in the LSB, no RTC (the modem ends it).
std::string mhData(const Raster& page) {
    kv::fax::TMHEncoder enc;
    std::string out;
    for (const auto& row : page) {
        enc.EncodeRasterLine(row.data(), row.size());
        out.append(reinterpret_cast<const char*>(enc.Data()), static_cast<size_t>(enc.ByteCount()));
    }
    return out;
}

std::string stuffed(const std::string& data) {
    std::string out;
    for (char c : data) {
        out += c;
        if (c == kDle) out += kDle;
    }
    return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int bitRateOf(const std::string& dcsReport) {
    // +FDCS:vr,br,... / +FCS:vr,br,...
    auto at = dcsReport.find("CS:");
    if (at == std::string::npos) return 0;
    int vr = -1, br = -1;
    if (std::sscanf(dcsReport.c_str() + at + 3, "%d,%d", &vr, &br) != 2) return 0;
    static const int rates[] = {2400, 4800, 7200, 9600, 12000, 14400};
    return br >= 0 && br <= 5 ? rates[br] : 0;
}

// A fax program sending through an emulated modem in Class 2 or Class 2.0.
class Host {
public:
    Host(const kvtest::ModemSim& sim, const std::string& modem, bool c20)
        : c20_(c20), port_(std::make_unique<AtPort>(sim.devicePath(modem))) {
        port_->obeyXonXoff();
    }
    AtPort& port() { return *port_; }
    void close() { port_.reset(); }

    // Class, identity and session parameters (fine, 14,400 bit/s).
    void setUp() {
        for (const std::string& c :
             {std::string(c20_ ? "AT+FCLASS=2.0" : "AT+FCLASS=2"), std::string(c20_ ? "AT+FLI=\"HOST\"" : "AT+FLID=\"HOST\""),
              std::string(c20_ ? "AT+FIS=1,5,0,2,0,0,0,0" : "AT+FDIS=1,5,0,2,0,0,0,0")})
            ASSERT_NE(port_->command(c, 10s).find("OK"), std::string::npos) << c;
    }
    // Up to the OK after the far end's capabilities.
    std::string dial(const std::string& number) {
        port_->send("ATD" + number + "\r");
        return port_->readFinal(60s);
    }
    std::string fdt() {
        port_->send("AT+FDT\r");
        return port_->readFinal(60s);
    }
    void data(const std::string& bytes) { port_->send(stuffed(bytes), 120s); }
    // Ends the page with its post-page message (0 MPS, 1 EOM, 2 EOP) and returns the
    // modem's answer up to its final result code; in Class 2 the OK to the data comes
    // first and is kept in `dataTaken`.
    std::string endPage(int ppm, std::string* dataTaken = nullptr) {
        if (c20_) {
            port_->send(std::string{kDle, ",;."[ppm]});
            return port_->readFinal(90s);
        }
        port_->send(std::string{kDle, kEtx});
        std::string ok = port_->readFinal(60s);
        if (dataTaken) *dataTaken = ok;
        port_->send("AT+FET=" + std::to_string(ppm) + "\r");
        return port_->readFinal(90s);
    }

private:
    bool c20_;
    std::unique_ptr<AtPort> port_;
};

// The far end's last call, once it has ended: "code=... pages=N ...".
std::string farResult(const kvtest::ModemSim& sim, const std::string& number) {
    auto deadline = Clock::now() + 60s;
    std::string r;
    while (Clock::now() < deadline) {
        r = sim.control("a", "RESULT " + number);
        if (r != "OK none") return r;
        std::this_thread::sleep_for(100ms);
    }
    return r;
}

int farPages(const std::string& result) {
    auto at = result.find("pages=");
    return at == std::string::npos ? -1 : std::atoi(result.c_str() + at + 6);
}

std::string terminals(const kvtest::ModemSim& sim, std::initializer_list<const char*> numbers) {
    std::string out;
    for (const char* n : numbers) out += std::string("terminal ") + n + " receive=" + (sim.dir() / (std::string(n) + ".tif")).string() + "\n";
    return out;
}

// ---------------------------------------------------------------- line pace

class LinePace : public testing::TestWithParam<bool> {};

// Page 1 is taken at the line's pace: its answer comes no sooner than its bytes take at the
// negotiated rate. Both pages reach the far end unchanged.
TEST_P(LinePace, APageTakesAtLeastItsLineTime) {
    const bool c20 = GetParam();
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\n" + terminals(sim, {"500"}));
    const Raster page1 = densePage(60, 60), page2 = simtest::makePage(120, 3);
    const std::string data1 = mhData(page1), data2 = mhData(page2);
    Host host(sim, "a", c20);
    host.setUp();
    ASSERT_NE(host.dial("500").find("OK"), std::string::npos) << sim.transcript("a");
    const std::string connect = host.fdt();
    ASSERT_NE(connect.find("CONNECT"), std::string::npos) << connect;
    const int rate = bitRateOf(connect);
    ASSERT_GT(rate, 0) << connect;

    const auto t0 = Clock::now();
    host.data(data1);
    const auto written = Clock::now();
    std::string taken;
    const std::string answer1 = host.endPage(0, &taken);
    const auto t1 = Clock::now();
    ASSERT_NE(answer1.find("OK"), std::string::npos) << answer1 << sim.transcript("a");
    if (!c20) {
        EXPECT_NE(answer1.find("+FPTS:1"), std::string::npos) << answer1;
    }
    const double lineTime = data1.size() * 8.0 / rate;
    EXPECT_GE(seconds(t1 - t0), lineTime) << data1.size() << " bytes at " << rate << " bit/s";

    ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos);
    host.data(data2);
    const auto t2 = Clock::now();
    const std::string last = host.endPage(2);
    const auto t3 = Clock::now();
    EXPECT_NE(last.find(c20 ? "+FHS:00" : "+FHNG:0"), std::string::npos) << last << sim.transcript("a");
    std::printf("[ measured ] %s: page of %zu bytes at %d bit/s (%.2f s): written in %.2f s, answered after %.2f s; "
                "last page's end to the final answer %.2f s\n",
                c20 ? "Class 2.0" : "Class 2", data1.size(), rate, lineTime, seconds(written - t0), seconds(t1 - t0),
                seconds(t3 - t2));

    const std::string result = farResult(sim, "500");
    EXPECT_EQ(farPages(result), 2) << result;
    auto got = simtest::readTiff(sim.dir() / "500.tif");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(simtest::pageMatches(page1, got[0])) << "page 1: " << got[0].size() << " rows";
    EXPECT_TRUE(simtest::pageMatches(page2, got[1])) << "page 2: " << got[1].size() << " rows";
}

// A page the far end refuses (REFUSE) is sent again by the host and arrives once.
TEST_P(LinePace, ARefusedPageSentAgainArrivesOnce) {
    const bool c20 = GetParam();
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\n" + terminals(sim, {"500"}));
    ASSERT_EQ(sim.control("a", "REFUSE 1 1"), "OK");
    const Raster page = simtest::makePage(200, 5);
    Host host(sim, "a", c20);
    host.setUp();
    ASSERT_NE(host.dial("500").find("OK"), std::string::npos) << sim.transcript("a");
    ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos);
    host.data(mhData(page));
    const std::string refused = host.endPage(2);
    if (c20) {
        EXPECT_NE(refused.find("ERROR"), std::string::npos) << refused;
        EXPECT_NE(host.port().command("AT+FPS?", 10s).find("+FPS:2"), std::string::npos);
    } else {
        EXPECT_NE(refused.find("+FPTS:2"), std::string::npos) << refused;
    }
    ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos) << sim.transcript("a");
    host.data(mhData(page));
    const std::string last = host.endPage(2);
    EXPECT_NE(last.find(c20 ? "+FHS:00" : "+FHNG:0"), std::string::npos) << last << sim.transcript("a");
    const std::string result = farResult(sim, "500");
    EXPECT_NE(result.find("code=0 pages=1 calls=1"), std::string::npos) << result;
    auto got = simtest::readTiff(sim.dir() / "500.tif");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(simtest::pageMatches(page, got[0])) << got[0].size() << " rows";
}

// EOM (AT+FET=1, DLE ;) ends the document: the next one, after a new AT+FDIS, goes out in
// its own resolution, and the far end stores each page with the resolution it came in.
TEST_P(LinePace, AfterEomTheNextDocumentHasItsOwnResolution) {
    const bool c20 = GetParam();
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\n" + terminals(sim, {"500"}));
    const Raster page1 = simtest::makePage(200, 2), page2 = simtest::makePage(100, 4);
    Host host(sim, "a", c20);
    host.setUp();
    ASSERT_NE(host.dial("500").find("OK"), std::string::npos) << sim.transcript("a");
    const std::string fine = host.fdt();
    EXPECT_NE(fine.find("CS:1,"), std::string::npos) << fine;
    host.data(mhData(page1));
    ASSERT_NE(host.endPage(1).find("OK"), std::string::npos) << sim.transcript("a");
    ASSERT_NE(host.port().command(c20 ? "AT+FIS=0" : "AT+FDIS=0", 10s).find("OK"), std::string::npos);
    const std::string normal = host.fdt();
    ASSERT_NE(normal.find("CONNECT"), std::string::npos) << normal << sim.transcript("a");
    EXPECT_NE(normal.find("CS:0,"), std::string::npos) << normal;
    host.data(mhData(page2));
    const std::string last = host.endPage(2);
    EXPECT_NE(last.find(c20 ? "+FHS:00" : "+FHNG:0"), std::string::npos) << last << sim.transcript("a");

    EXPECT_NE(farResult(sim, "500").find("code=0 pages=2"), std::string::npos);
    auto got = simtest::readTiff(sim.dir() / "500.tif");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(simtest::pageMatches(page1, got[0]));
    EXPECT_TRUE(simtest::pageMatches(page2, got[1]));
    TIFF* t = TIFFOpen((sim.dir() / "500.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<float> yres;
    do {
        float y = 0;
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &y);
        yres.push_back(y);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    ASSERT_EQ(yres.size(), 2u);
    EXPECT_NEAR(yres[0], 196, 2);
    EXPECT_NEAR(yres[1], 98, 2);
}

INSTANTIATE_TEST_SUITE_P(Classes, LinePace, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Class20" : "Class2"; });

// ---------------------------------------------------------------- the last page

class LastPage : public testing::TestWithParam<bool> {};

// The lines of a modem's answer, blank lines and the command's echo left out.
std::vector<std::string> reportLines(const std::string& answer) {
    std::vector<std::string> out;
    for (size_t at = 0; at < answer.size();) {
        size_t end = answer.find_first_of("\r\n", at);
        if (end == std::string::npos) end = answer.size();
        std::string l = answer.substr(at, end - at);
        if (!l.empty() && !l.starts_with("AT")) out.push_back(l);
        at = end + 1;
    }
    return out;
}

// The last page's status comes as soon as the far end confirms the page (MCF to EOP), before
// DCN ends the call; the hang-up report and the final result code follow the call's end. A
// host thus knows its fax delivered without waiting for the hang-up.
TEST_P(LastPage, ItsStatusComesWithTheConfirmationBeforeTheHangUp) {
    const bool c20 = GetParam();
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\n" + terminals(sim, {"500"}));
    Host host(sim, "a", c20);
    host.setUp();
    ASSERT_NE(host.dial("500").find("OK"), std::string::npos) << sim.transcript("a");
    ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos) << sim.transcript("a");
    host.data(mhData(simtest::makePage(120, 3)));
    const std::string last = host.endPage(2);
    const std::vector<std::string> want = c20 ? std::vector<std::string>{"+FPS:1", "+FHS:00", "OK"}
                                              : std::vector<std::string>{"+FPTS:1", "+FHNG:0", "OK"};
    EXPECT_EQ(reportLines(last), want) << last;
    const std::string t = sim.transcript("a");
    const size_t status = t.find("< " + want[0]), ended = t.find("class 2 call ended"), hangup = t.find("< " + want[1]);
    ASSERT_NE(status, std::string::npos) << t;
    ASSERT_NE(ended, std::string::npos) << t;
    EXPECT_LT(status, ended) << t;
    EXPECT_LT(ended, hangup) << t;
    EXPECT_EQ(farPages(farResult(sim, "500")), 1);
}

INSTANTIATE_TEST_SUITE_P(Classes, LastPage, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Class20" : "Class2"; });

// A host that gives its page data first bit in the MSB is recognised from its first lines.
TEST(SimClass2Host, PageDataInTheOtherBitOrderArriveUnchanged) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\n" + terminals(sim, {"500"}));
    const Raster page = simtest::makePage(300, 8);
    std::string data = mhData(page);
    for (char& c : data) {
        uint8_t b = static_cast<uint8_t>(c), r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
        c = static_cast<char>(r);
    }
    Host host(sim, "a", false);
    host.setUp();
    ASSERT_NE(host.dial("500").find("OK"), std::string::npos) << sim.transcript("a");
    ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos);
    host.data(data);
    const std::string last = host.endPage(2);
    EXPECT_NE(last.find("+FHNG:0"), std::string::npos) << last << sim.transcript("a");
    EXPECT_NE(farResult(sim, "500").find("code=0 pages=1"), std::string::npos);
    auto got = simtest::readTiff(sim.dir() / "500.tif");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(simtest::pageMatches(page, got[0])) << got[0].size() << " rows";
}

// ---------------------------------------------------------------- side by side

// While modem a's host holds back the rest of its page, modem b runs a whole call, modem c
// answers its host and its control socket; then a's page goes on and arrives unchanged.
TEST(SimClass2Host, AModemWaitingForItsPageHoldsUpNoOther) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\nmodem b number=101 classes=0,1,2,2.0\n"
              "modem c number=102 classes=0,1,2,2.0\n" +
              terminals(sim, {"500", "501"}));
    const Raster pageA = densePage(40, 60), pageB = simtest::makePage(200, 7);
    const std::string dataA = mhData(pageA);
    Host a(sim, "a", false), b(sim, "b", true);
    a.setUp();
    b.setUp();
    ASSERT_NE(a.dial("500").find("OK"), std::string::npos) << sim.transcript("a");
    ASSERT_NE(a.fdt().find("CONNECT"), std::string::npos) << sim.transcript("a");
    const auto aConnect = Clock::now();
    a.data(dataA.substr(0, dataA.size() / 2));
    const auto aHolds = Clock::now();

    ASSERT_NE(b.dial("501").find("OK"), std::string::npos) << sim.transcript("b");
    const std::string bConnect = b.fdt();
    ASSERT_NE(bConnect.find("CONNECT"), std::string::npos) << bConnect << sim.transcript("b");
    b.data(mhData(pageB));
    const std::string bEnd = b.endPage(2);
    const auto bDone = Clock::now();
    EXPECT_NE(bEnd.find("+FHS:00"), std::string::npos) << bEnd << sim.transcript("b");
    EXPECT_EQ(sim.control("c", "STATUS").substr(0, 3), "OK ");
    AtPort c(sim.devicePath("c"));
    EXPECT_NE(c.command("AT", 10s).find("OK"), std::string::npos);

    a.data(dataA.substr(dataA.size() / 2));
    const std::string aEnd = a.endPage(2);
    const auto aDone = Clock::now();
    EXPECT_NE(aEnd.find("+FHNG:0"), std::string::npos) << aEnd << sim.transcript("a");
    std::printf("[ measured ] a's page held %.2f s while b's call ran; a's call from CONNECT %.2f s\n",
                seconds(bDone - aHolds), seconds(aDone - aConnect));

    for (auto [number, page] : {std::pair{"500", &pageA}, std::pair{"501", &pageB}}) {
        SCOPED_TRACE(number);
        const std::string result = farResult(sim, number);
        EXPECT_NE(result.find("code=0 pages=1"), std::string::npos) << result;
        auto got = simtest::readTiff(sim.dir() / (std::string(number) + ".tif"));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(simtest::pageMatches(*page, got[0])) << got[0].size() << " rows";
    }
}

// ---------------------------------------------------------------- endings

enum class Ending {
    CloseMidPage,      // the host closes the port halfway through the page data
    DtrOffMidPage,     // DTR drops (control socket) halfway through the page data
    CloseAfterPage1,   // the host closes the port once page 1 is confirmed
    CloseBeforeFet,    // Class 2: the data were taken, the host closes instead of +FET
    NoPageAtAll,       // no AT+FDT within page_wait
    NoRestOfPage,      // half a page, then nothing within page_wait
};

struct EndingCase {
    const char* name;
    bool c20;
    Ending ending;
    int farPages;  // pages the far end has at the end of its call
};

class Endings : public testing::TestWithParam<EndingCase> {};

// However the call ends, the far end has exactly the pages completed before, the line is
// dropped, and the modem answers "AT" with "OK" (on the next open where the port was
// closed), still in the class the host chose.
TEST_P(Endings, TheModemAnswersTheNextCommand) {
    const EndingCase& e = GetParam();
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0 page_wait=3\n" + terminals(sim, {"500"}));
    const Raster page = densePage(40, 60);
    const std::string data = mhData(page);
    Host host(sim, "a", e.c20);
    host.setUp();
    ASSERT_NE(host.dial("500").find("OK"), std::string::npos) << sim.transcript("a");
    bool closed = false;
    switch (e.ending) {
        case Ending::CloseMidPage:
        case Ending::DtrOffMidPage:
        case Ending::NoRestOfPage:
            ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos) << sim.transcript("a");
            host.data(data.substr(0, data.size() / 2));
            if (e.ending == Ending::CloseMidPage) {
                host.close();
                closed = true;
            } else if (e.ending == Ending::DtrOffMidPage) {
                ASSERT_EQ(sim.control("a", "DTR 0"), "OK");
                ASSERT_EQ(sim.control("a", "DTR 1"), "OK");
            } else {
                const std::string end = host.port().readUntil("ERROR\r\n", 30s);
                EXPECT_NE(end.find(e.c20 ? "+FHS:50" : "+FHNG:50"), std::string::npos) << end;
            }
            break;
        case Ending::CloseAfterPage1: {
            ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos) << sim.transcript("a");
            host.data(data);
            const std::string answer = host.endPage(0);
            ASSERT_NE(answer.find("OK"), std::string::npos) << answer << sim.transcript("a");
            host.close();
            closed = true;
            break;
        }
        case Ending::CloseBeforeFet:
            ASSERT_NE(host.fdt().find("CONNECT"), std::string::npos) << sim.transcript("a");
            host.data(data);
            host.port().send(std::string{kDle, kEtx});
            ASSERT_NE(host.port().readFinal(60s).find("OK"), std::string::npos) << sim.transcript("a");
            host.close();
            closed = true;
            break;
        case Ending::NoPageAtAll: {
            const std::string end = host.port().readUntil("ERROR\r\n", 30s);
            EXPECT_NE(end.find(e.c20 ? "+FHS:50" : "+FHNG:50"), std::string::npos) << end;
            break;
        }
    }
    const std::string result = farResult(sim, "500");
    EXPECT_EQ(farPages(result), e.farPages) << result;
    EXPECT_EQ(result.find("code=0 "), std::string::npos) << result;  // the far end saw the line drop

    std::unique_ptr<AtPort> again;
    if (closed) again = std::make_unique<AtPort>(sim.devicePath("a"));
    AtPort* port = closed ? again.get() : &host.port();
    const std::string at = port->command("AT", 10s);
    EXPECT_TRUE(at.ends_with("\r\nOK\r\n")) << at << sim.transcript("a");
    EXPECT_NE(port->command("AT+FCLASS?", 10s).find(e.c20 ? "2.0" : "2"), std::string::npos);
    EXPECT_EQ(sim.control("a", "STATUS").find("CD=1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Class2, Endings,
    testing::Values(EndingCase{"Class2CloseMidPage", false, Ending::CloseMidPage, 0},
                    EndingCase{"Class20CloseMidPage", true, Ending::CloseMidPage, 0},
                    EndingCase{"Class2DtrOffMidPage", false, Ending::DtrOffMidPage, 0},
                    EndingCase{"Class20DtrOffMidPage", true, Ending::DtrOffMidPage, 0},
                    EndingCase{"Class20CloseAfterPage1", true, Ending::CloseAfterPage1, 1},
                    EndingCase{"Class2CloseBeforeFet", false, Ending::CloseBeforeFet, 0},
                    EndingCase{"Class2NoPageAtAll", false, Ending::NoPageAtAll, 0},
                    EndingCase{"Class20NoPageAtAll", true, Ending::NoPageAtAll, 0},
                    EndingCase{"Class20NoRestOfPage", true, Ending::NoRestOfPage, 0},
                    EndingCase{"Class2NoRestOfPage", false, Ending::NoRestOfPage, 0}),
    [](const testing::TestParamInfo<EndingCase>& i) { return std::string(i.param.name); });

}  // namespace
