// The receive state machine against scripted modem transcripts on a virtual clock: a
// whole Class 1 call into an APF file, EOM and phase B again, refusal, training failure,
// hang-up mid-page, limits.
#include <gtest/gtest.h>

#include <functional>

#include "fax/protocol/faxrecv.h"
#include "session_fixture.h"
#include "support/tempdir.h"

using namespace sessiontest;
using kv::ticks;

namespace {

const std::string kNoCarrier = "\r\nNO CARRIER\r\n";

// Page data as the modem delivers them: DLE doubled, DLE ETX at the end.
std::string stuffed(const std::string& data) {
    std::string out;
    for (char c : data) {
        if (c == 0x10) out.push_back(0x10);
        out.push_back(c);
    }
    return out + DLEETX;
}

std::string dcs(uint8_t octet2 = 0x06) { return std::string{'\0', char(octet2), char(0x88 | 0x70), '\0'}; }

struct RecvRig : RecvScriptRig {
    RecvRig() : RecvScriptRig(fcClass1) {
        port.expect(kInit).reply(ok(), ticks(1));
        port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
        port.expect("AT+FRM=?\r").reply("\r\n24,48,72,96\r\n" + ok(), ticks(1));
        port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
        port.reply("\r\nRING\r\n", ticks(10));
    }
    // Answer, CSI and DIS, the caller's TSI and DCS.
    void phaseB(const std::string& dcsFif = dcs()) {
        port.expect("ATA\r").reply(connect(), ticks(20));
        port.expectUntil(DLEETX).reply(connect(), ticks(1));  // CSI
        port.expectUntil(DLEETX).reply(ok(), ticks(1));       // DIS
        port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfTSI, false, StationIdFif("CALLER 7")) + ok(), ticks(5));
        port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCS, true, dcsFif) + ok(), ticks(2));
    }
    void training(const std::string& code, bool good) {
        std::string check(1728, '\0');
        if (!good)
            for (size_t i = 0; i < check.size(); i += 5) check[i] = 0x55;
        port.expect("AT+FRM=" + code + "\r").reply(connect() + check + DLEETX + kNoCarrier, ticks(30));
    }
    void cfr(const std::string& shortCode) {
        port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(ok(), ticks(1));
        port.expect("AT+FRM=" + shortCode + "\r");
    }
    void pageThen(const std::string& data, uint8_t postPage) {
        port.reply(connect() + stuffed(data) + kNoCarrier, ticks(10));
        port.expect("AT+FRH=3\r").reply(connect() + farFrame(postPage, true) + ok(), ticks(4));
        port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(ok(), ticks(1));  // MCF
    }
};

std::string pageBytes(int seed, size_t n = 3000) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xFF));
    return s;
}

TEST(ReceiveScript, TwoPagesArriveInOneFileAsSent) {
    RecvRig r;
    r.phaseB();
    r.training("96", true);
    r.cfr("96");
    std::string p1 = pageBytes(1), p2 = pageBytes(2);  // both hold 0x10 bytes: stuffed on the line
    r.pageThen(p1, fcfMPS);
    r.port.expect("AT+FRM=96\r");
    r.pageThen(p2, fcfEOP);
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCN, true) + ok(), ticks(3));
    r.port.expect("ATH\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveOk}));
    std::string file = r.rec.faxFile;
    EXPECT_EQ(file, r.dir.path().string() + "/FAX0001.APF");
    TApfFileHeader h;
    ASSERT_EQ(ReadApfHeader(file, h), 0);
    EXPECT_EQ(h.PageCount, 2);
    EXPECT_EQ(h.StationIdent.substr(0, 8), "CALLER 7");
    EXPECT_TRUE(pageOf(file, 1) == p1);
    EXPECT_TRUE(pageOf(file, 2) == p2);
    // The CSI carried our ID; the DIS offered V.27ter and V.29 (the modem's 24..96).
    auto caps = r.port.captures();
    EXPECT_EQ(RemoteIdFromFif(caps[0].substr(3, 20)).substr(0, 10), "Receiver 9");
    EXPECT_EQ(static_cast<uint8_t>(caps[1][4]), 0x4E);
}

// EOM: the page is answered with a final MCF, and phase B (CSI, DIS, the caller's DCS and
// training) follows in a transmission of its own; the next page goes into the same file.
// A T.30 sender takes an MCF that is not final, with frames behind it, as no valid answer.
TEST(ReceiveScript, EomIsAnsweredWithAFinalMcfThenPhaseBAgain) {
    RecvRig r;
    r.phaseB();
    r.training("96", true);
    r.cfr("96");
    std::string p1 = pageBytes(3), p2 = pageBytes(4);
    r.pageThen(p1, fcfEOM);
    r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX).reply(connect(), ticks(1));  // CSI
    r.port.expectUntil(DLEETX).reply(ok(), ticks(1));       // DIS
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfTSI, false, StationIdFif("CALLER 7")) + ok(), ticks(5));
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCS, true, dcs()) + ok(), ticks(2));
    r.training("96", true);
    r.cfr("96");
    r.pageThen(p2, fcfEOP);
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCN, true) + ok(), ticks(3));
    r.port.expect("ATH\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    int mcfs = 0;
    for (const auto& frame : r.port.captures())
        if (frame.size() > 2 && static_cast<uint8_t>(frame[2]) == fcfMCF) {
            ++mcfs;
            EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0x13) << "MCF is a final frame";
        }
    EXPECT_EQ(mcfs, 2);
    TApfFileHeader h;
    ASSERT_EQ(ReadApfHeader(r.rec.faxFile, h), 0);
    EXPECT_EQ(h.PageCount, 2);
    EXPECT_TRUE(pageOf(r.rec.faxFile, 1) == p1);
    EXPECT_TRUE(pageOf(r.rec.faxFile, 2) == p2);
}

// Every page is in once the last one is confirmed: whatever the modem answers while the
// caller's DCN is awaited (a dead line's "ERROR", silence, frames that never end, no answer
// to the hang-up), the call ends within the response time-out as a received fax, and the
// modem is asked again only while something comes.
TEST(ReceiveScript, AfterTheLastConfirmationTheCallEndsCompleteWhateverTheModemAnswers) {
    struct Case {
        const char* name;
        std::function<void(RecvRig&)> script;
    };
    const std::string kError = "\r\nERROR\r\n";
    const Case cases[] = {
        {"error at once",
         [&](RecvRig& r) {
             r.port.expect("AT+FRH=3\r").reply(kError, ticks(1));
             r.port.expect("ATH\r").reply(ok(), ticks(1));
         }},
        {"silence", [](RecvRig& r) { r.port.expect("AT+FRH=3\r"); }},
        {"frames that are never the last",
         [](RecvRig& r) {
             // One frame every 40 ticks: the fifth ends past the 182 ticks of the wait.
             for (int i = 0; i < 5; ++i)
                 r.port.expect("AT+FRH=3\r")
                     .reply(connect() + farFrame(fcfTSI, false, StationIdFif("CALLER 7")) + ok(), ticks(40));
             r.port.expect("ATH\r").reply(ok(), ticks(1));
         }},
        {"no answer to the hang-up",
         [&](RecvRig& r) {
             r.port.expect("AT+FRH=3\r").reply(kError, ticks(1));
             r.port.expect("ATH\r");
         }},
    };
    // The same call ended by the caller's DCN, for the time it takes.
    auto callOf = [](RecvRig& r, const std::string& page) {
        r.phaseB();
        r.training("96", true);
        r.cfr("96");
        r.pageThen(page, fcfEOP);
    };
    kv::Duration withDcn{};
    {
        RecvRig r;
        const auto start = r.clock.now();
        callOf(r, pageBytes(5));
        r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCN, true) + ok(), ticks(3));
        r.port.expect("ATH\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.done());
        withDcn = r.clock.now() - start;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecvRig r;
        const auto start = r.clock.now();
        const std::string p1 = pageBytes(5);
        callOf(r, p1);
        c.script(r);
        ASSERT_TRUE(r.run());
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_TRUE(r.port.done());
        EXPECT_EQ(r.win.finishCode, 0);
        EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveOk}));
        // At most the response time-outs of the DCN wait and of the hang-up on top.
        EXPECT_LE(r.clock.now() - start, withDcn + ticks(2 * 182 + 20));
        TApfFileHeader h;
        ASSERT_EQ(ReadApfHeader(r.rec.faxFile, h), 0);
        EXPECT_EQ(h.PageCount, 1);
        EXPECT_TRUE(pageOf(r.rec.faxFile, 1) == p1);
    }
}

TEST(ReceiveScript, RefusedCallerGetsNoFile) {
    RecvRig r;
    r.win.accept = false;
    r.phaseB();
    r.training("96", true);
    r.cfr("96");
    r.port.expect("+++").expect("ATH\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.win.finishCode, ec::FileRejected);
    EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveSkip}));
    EXPECT_TRUE(std::filesystem::is_empty(r.dir.path()));
}

TEST(ReceiveScript, BadTrainingAtLowestSpeedFails) {
    RecvRig r;
    r.phaseB(dcs(0x02));  // the caller chose 2400
    r.training("24", false);
    r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX);  // FTT
    r.port.expect("+++").expect("ATH\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, ec::FaxTrainError);
}

TEST(ReceiveScript, BadTrainingThenLowerSpeedSucceeds) {
    RecvRig r;
    r.phaseB();
    r.training("96", false);
    r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX).reply(ok(), ticks(1));  // FTT
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCS, true, dcs(0x0E)) + ok(), ticks(5));
    r.training("72", true);
    r.cfr("72");
    r.pageThen(pageBytes(3), fcfEOP);
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCN, true) + ok(), ticks(3));
    r.port.expect("ATH\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    EXPECT_EQ(r.rec.sessionBps, 7200);
}

TEST(ReceiveScript, HangupMidPageKeepsThePartialFile) {
    RecvRig r;
    r.phaseB();
    r.training("96", true);
    r.cfr("96");
    std::string part = pageBytes(4, 2000);
    std::string onLine = stuffed(part);
    r.port.reply(connect() + onLine.substr(0, onLine.size() - 2), ticks(10));  // then silence
    r.port.expect("+++").expect("ATH\r").reply(ok(), ticks(1));
    kv::TimePoint start = r.clock.now();
    ASSERT_TRUE(r.run());
    EXPECT_EQ(r.win.finishCode, ec::FatalTimeout);
    // Within the response time-out after the data stopped (plus the hang-up steps).
    EXPECT_LT(r.clock.now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveFail}));
    TApfFileHeader h;
    ASSERT_EQ(ReadApfHeader(r.rec.faxFile, h), 0);
    EXPECT_EQ(h.PageCount, 1);
    EXPECT_TRUE(pageOf(r.rec.faxFile, 1) == part);
}

TEST(ReceiveScript, LineDroppedDuringPageDataEndsWithTheDroppedLineResult) {
    // The caller's line goes during page 1: the modem ends the data as at any page end,
    // then refuses to listen for the post-page message with the carrier gone.
    RecvRig r;
    r.phaseB();
    r.training("96", true);
    r.cfr("96");
    r.port.carrier(true);
    std::string part = pageBytes(8, 2000);
    r.port.reply(connect() + stuffed(part), ticks(10));
    r.port.carrier(false).reply(kNoCarrier, ticks(1));
    r.port.expect("AT+FRH=3\r").reply("\r\nERROR\r\n", ticks(1));
    r.port.expect("+++").expect("ATH\r").reply(ok(), ticks(1));
    kv::TimePoint start = r.clock.now();
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, ec::FaxSessionError);
    EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveFail}));
    EXPECT_LT(r.clock.now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(pageOf(r.rec.faxFile, 1) == part);
}

TEST(ReceiveScript, WithoutOneFaxTheReceiverTakesTheNextCall) {
    // After a fax the receiver selects the class again (no init string) and waits; the
    // next call goes into the next file.
    RecvRig r;
    r.rec.OneFax = false;
    for (int call = 0; call < 2; ++call) {
        if (call == 1) {
            r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
            r.port.reply("\r\nRING\r\n", ticks(10));
        }
        r.phaseB();
        r.training("96", true);
        r.cfr("96");
        r.pageThen(pageBytes(9 + call), fcfEOP);
        r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCN, true) + ok(), ticks(3));
        r.port.expect("ATH\r").reply(ok(), ticks(1));
    }
    r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
    r.rec.StartFaxSession();
    ASSERT_TRUE(r.port.run([&] { return r.win.logs().size() == 4 && r.port.done(); }));
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishes, 0);
    EXPECT_EQ(r.rec.State(), rfWaiting);
    EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveOk, lcReceiveStart, lcReceiveOk}));
    EXPECT_TRUE(pageOf(r.dir.path().string() + "/FAX0001.APF", 1) == pageBytes(9));
    EXPECT_TRUE(pageOf(r.dir.path().string() + "/FAX0002.APF", 1) == pageBytes(10));
    r.port.post([&] { r.rec.CancelFaxSession(); });
    r.port.run([&] { return r.win.finishes > 0; });
    EXPECT_EQ(r.win.finishCode, ec::CancelRequested);
}

TEST(ReceiveScript, RemoteLimitsEndTheCall) {
    struct Case { int maxPages; long maxBytes; } cases[] = {{1, 0}, {0, 1000}};
    for (const auto& c : cases) {
        RecvRig r;
        r.rec.maxPages = c.maxPages;
        r.rec.maxPageBytes = c.maxBytes;
        r.phaseB();
        r.training("96", true);
        r.cfr("96");
        if (c.maxPages) {
            r.pageThen(pageBytes(5), fcfMPS);
            r.port.expect("AT+FRM=96\r").reply(connect() + stuffed(pageBytes(6)) + kNoCarrier, ticks(10));
        } else {
            r.port.reply(connect() + stuffed(pageBytes(6)) + kNoCarrier, ticks(10));
        }
        r.port.expect("+++").expect("ATH\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.win.finishCode, ec::FaxSessionError);
        EXPECT_EQ(r.win.logs().back(), lcReceiveFail);
    }
}

TEST(ReceiveScript, DataCallAndFilesAreNeverOverwritten) {
    // A data modem that answers while the receiver waits for its rings gives -8066; with
    // ExitOnError the session ends with it, without it the receiver is ready again.
    for (bool exitOnError : {true, false}) {
        RecvRig r;
        r.rec.AnswerOnRing = 2;  // the RING is counted, nothing is answered yet
        if (!exitOnError) r.rec.options &= ~afExitOnError;
        r.port.reply("\r\nCONNECT 2400\r\n", ticks(20));
        r.port.expect("+++").expect("ATH\r").reply(ok(), ticks(1));
        if (!exitOnError) r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
        r.rec.StartFaxSession();
        ASSERT_TRUE(r.port.run([&] { return r.win.finishes > 0 || (!r.win.errors().empty() && r.port.done()); }));
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.errors(), (std::vector<long>{ec::FaxDataCall}));
        if (exitOnError) {
            EXPECT_EQ(r.win.finishCode, ec::FaxDataCall);
        } else {
            EXPECT_EQ(r.win.finishes, 0);
            r.port.run([&] { return r.rec.State() == rfWaiting; });
            EXPECT_EQ(r.rec.State(), rfWaiting);
            r.port.post([&] { r.rec.CancelFaxSession(); });
            r.port.run([&] { return r.win.finishes > 0; });
        }
    }
    {
        RecvRig r;
        kvtest::writeFile(r.dir / "FAX0001.APF", "keep");
        r.win.receiveName = "../escape.apf";  // the name a component gave: kept inside the folder
        r.phaseB();
        r.training("96", true);
        r.cfr("96");
        r.pageThen(pageBytes(7), fcfEOP);
        r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCN, true) + ok(), ticks(3));
        r.port.expect("ATH\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.win.finishCode, 0);
        EXPECT_EQ(r.rec.faxFile, r.dir.path().string() + "/escape.apf");
        EXPECT_EQ(kvtest::readFile(r.dir / "FAX0001.APF"), "keep");
        EXPECT_FALSE(std::filesystem::exists(r.dir.path().parent_path() / "escape.apf"));
    }
}

}  // namespace
