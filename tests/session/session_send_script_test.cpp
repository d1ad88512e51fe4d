// The send state machine against scripted modem transcripts on a virtual clock: the
// whole Class 1 call, redial, speed fallback, refused pages, post-page retries, DCN, cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "fax/protocol/faxsend.h"
#include "session_fixture.h"

using namespace sessiontest;
using kv::ticks;

namespace {

struct SendRig : SendScriptRig {
    explicit SendRig(int pages = 1, const std::string& number = "555-1234")
        : SendScriptRig(fcClass1, pages, number) {}
    // Modem init, speed probe and the class selection of the entry.
    void prelude(const std::string& list = "24,48,72,73,74,96,97,98,121,122,145,146", bool select = true) {
        port.expect(kInit).reply(ok(), ticks(1));
        port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
        port.expect("AT+FTM=?\r").reply("\r\n" + list + "\r\n" + ok(), ticks(1));
        if (select) port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
    }
    // Dial and the answering side's CSI and DIS (octet 2 of the DIS given; octet 3 asks
    // for no minimum scan time unless set otherwise).
    uint8_t disOctet3 = 0xF9;
    void dialToDis(uint8_t disOctet2 = 0x4E) {
        port.expect("ATDT5551234\r")
            .reply(connect() + farFrame(fcfCSI, false, StationIdFif("FAR END")) + ok(), ticks(40));
        port.expect("AT+FRH=3\r")
            .reply(connect() + farFrame(fcfDIS, true, std::string{'\0', char(disOctet2), char(disOctet3), '\0'}) + ok(),
                   ticks(5));
    }
    // TSI, DCS, training check, and the receiver's answer frame.
    void train(const std::string& code, uint8_t answer) {
        port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(connect(), ticks(1));  // TSI
        port.expectUntil(DLEETX).reply(ok(), ticks(1));       // DCS
        port.expect("AT+FTM=" + code + "\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(ok(), ticks(1));  // training check
        port.expect("AT+FRH=3\r").reply(connect() + farFrame(answer, true) + ok(), ticks(8));
    }
    // The modem takes the page data as they come and says it has sent them `sent` after
    // the last byte (a modem behind a device that holds a whole page says so seconds later).
    void page(const std::string& code, kv::Duration sent = ticks(2)) {
        port.expect("AT+FTM=" + code + "\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(ok(), sent);
    }
    void postPage(uint8_t answer) {
        port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(ok(), ticks(1));
        port.expect("AT+FRH=3\r").reply(connect() + farFrame(answer, true) + ok(), ticks(3));
    }
    void hangup() {
        port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(ok(), ticks(1));  // DCN
        port.expect("ATH\r").reply(ok(), ticks(1));
    }
    // A whole good one-page call at 9600.
    void onePageCall() {
        prelude();
        dialToDis();
        train("96", fcfCFR);
        page("96");
        postPage(fcfMCF);
        hangup();
    }
    // The frame octets of a captured DCS (after DLE unstuffing is not needed: no DLE in it).
    static uint8_t octet(const std::string& capture, size_t i) { return static_cast<uint8_t>(capture[i]); }
};

TEST(SendScript, OnePageCallSucceedsWithItsEventsInOrder) {
    SendRig r(1);
    r.onePageCall();  // the DIS offers V.27ter and V.29: 9600 at most
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    EXPECT_EQ(r.win.finishes, 1);
    EXPECT_EQ(r.win.logs(), (std::vector<long>{lcTransmitStart, lcTransmitOk}));
    EXPECT_EQ(r.rec.remoteId.substr(0, 7), "FAR END");
    EXPECT_EQ(r.rec.sessionBps, 9600);
    // The DCS chose V.29 9600 (T.30 bits 11-14 = 1,0,0,0).
    auto caps = r.port.captures();
    ASSERT_GE(caps.size(), 2u);
    const std::string& dcs = caps[1];
    EXPECT_EQ(static_cast<uint8_t>(dcs[2]), fcfDCS);
    EXPECT_EQ(static_cast<uint8_t>(dcs[4]) & 0x3C, 0x04);
    // The page data: blank lines first, then the page's own bytes, ending with DLE ETX.
    // The lines are packed: each EOL follows the codes of the line before at once (EOL,
    // white 1728, EOL ... in 29 bits a line), no fill where the receiver asks for none.
    const std::string& pageData = caps[3];
    EXPECT_EQ(pageData.substr(0, 6), std::string("\x00\x28\x9B\x15\x00\x65", 6));
    std::vector<int> want = {fpInitModem, fpDialing, fpSessionParams, fpC1SendTSI, fpC1TrainStart, fpC1TrainDone,
                             fpC1WaitCFR, fpSendPage, fpSendPageStatus, fpPageOk, fpC1SendDCN, fpFinished};
    // Every milestone appears, in this order (reports may repeat a code).
    size_t at = 0;
    for (int code : r.win.statuses)
        if (at < want.size() && code == want[at]) ++at;
    std::string seen;
    for (int code : r.win.statuses) seen += std::to_string(code) + " ";
    EXPECT_EQ(at, want.size()) << "missing progress " << (at < want.size() ? want[at] : 0) << " in " << seen;
}

// Each page reaches the modem at once, as through a device that holds all of it, and
// the line carries it at 9600 bit/s: what the component hears follows the line, page by
// page, not the engine's writes.
TEST(SendScript, PageReportsFollowTheLineWhileTheModemHoldsThePage) {
    SendRig r(2);
    writeApf(r.apf, 2, 600);
    r.prelude();
    r.dialToDis();
    r.train("96", fcfCFR);
    for (int p = 1; p <= 2; ++p) {
        r.page("96", std::chrono::seconds(12));
        r.postPage(fcfMCF);
    }
    r.hangup();
    ASSERT_TRUE(r.run());
    ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    EXPECT_EQ(r.rec.pagesConfirmed, 2);
    expectPagesFollowTheLine(r.win, pageLengths(r.apf));
}

TEST(SendScript, EveryLineOnTheLineLastsTheReceiversMinimumScanTime) {
    // DIS bits 21-23: 111 no minimum, 000 20 ms (192 bits at 9600 bit/s). The lines go
    // packed, filled only up to the minimum asked for, and decode to a whole page.
    struct Case {
        uint8_t octet3;
        size_t minBits;
    };
    for (const Case c : {Case{0xF9, 0}, Case{0x89, 192}}) {
        SendRig r(1);
        r.disOctet3 = c.octet3;
        r.onePageCall();
        ASSERT_TRUE(r.run());
        EXPECT_EQ(r.win.finishCode, 0);
        auto caps = r.port.captures();
        ASSERT_GE(caps.size(), 4u);
        std::vector<uint8_t> data;  // DLE stuffing and the closing DLE ETX removed
        const std::string& raw = caps[3];
        for (size_t i = 0; i + 2 < raw.size(); ++i) {
            data.push_back(static_cast<uint8_t>(raw[i]));
            if (raw[i] == '\x10') ++i;
        }
        long lines = 0;
        TMHDecoder dec([&](const uint8_t*, int) { ++lines; });
        dec.Feed(data.data(), data.size());
        EXPECT_TRUE(dec.PageEnded()) << int(c.octet3);
        EXPECT_GT(lines, 8) << int(c.octet3);
        // From one EOL (eleven 0 bits and a 1) to the next: at least the minimum, short of
        // it only between the EOLs of the end of page.
        std::vector<size_t> eols;
        size_t zeros = 0;
        for (size_t bit = 0; bit < data.size() * 8; ++bit) {
            if (!((data[bit / 8] >> (bit % 8)) & 1)) {
                ++zeros;
                continue;
            }
            if (zeros >= 11) eols.push_back(bit - 11);
            zeros = 0;
        }
        ASSERT_GT(eols.size(), 8u);
        size_t shortest = SIZE_MAX;
        for (size_t i = 0; i + 7 < eols.size(); ++i) shortest = std::min(shortest, eols[i + 1] - eols[i]);
        if (c.minBits > 0) EXPECT_GE(shortest, c.minBits);
        else EXPECT_LT(shortest, 64u);  // a white line is 29 bits, with nothing added
    }
}

TEST(SendScript, TrainingFailureStepsDownWithinTheOfferThenEndsWithDcn) {
    // The speeds tried follow what the receiver's DIS offers; after the last failed
    // training the call ends with DCN before the hang-up, and the result is -8062.
    struct Case {
        const char* what;
        uint8_t disOctet2;
        std::vector<std::string> codes;
        std::vector<uint8_t> dcsBits;
    } cases[] = {
        {"V.17", 0x6E, {"145", "121", "96", "72", "48", "24"}, {0x20, 0x28, 0x04, 0x0C, 0x08, 0x00}},
        {"V.29 only", 0x46, {"96", "72"}, {0x04, 0x0C}},
    };
    for (const auto& c : cases) {
        SendRig r(1);
        r.rec.DesiredBPS = 14400;
        r.prelude();
        r.dialToDis(c.disOctet2);
        for (size_t i = 0; i < c.codes.size(); ++i) {
            if (i == 0) {
                r.train(c.codes[i], fcfFTT);
            } else {
                r.port.expectUntil(DLEETX).reply(ok(), ticks(1));  // DCS
                r.port.expect("AT+FTM=" + c.codes[i] + "\r").reply(connect(), ticks(1));
                r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
                r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfFTT, true) + ok(), ticks(3));
            }
            r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        }
        r.port.expectUntil(DLEETX).reply(ok(), ticks(1));  // DCN
        r.port.expect("ATH0\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run()) << c.what;
        EXPECT_TRUE(r.port.errors().empty()) << c.what << ": " << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, ec::FaxTrainError) << c.what;
        EXPECT_EQ(r.win.errors(), (std::vector<long>{ec::FaxTrainError})) << c.what;
        // Each new DCS names the next lower speed in T.30 terms; the last frame is DCN.
        auto caps = r.port.captures();
        std::vector<uint8_t> bits;
        for (auto& f : caps)
            if (f.size() >= 5 && static_cast<uint8_t>(f[2]) == fcfDCS) bits.push_back(static_cast<uint8_t>(f[4]) & 0x3C);
        EXPECT_EQ(bits, c.dcsBits) << c.what;
        ASSERT_FALSE(caps.empty());
        EXPECT_EQ(static_cast<uint8_t>(caps.back()[2]), fcfDCN) << c.what;
    }
}

TEST(SendScript, PostPageErrorsThenMcfSucceed) {
    SendRig r(1);
    r.prelude();
    r.dialToDis();
    r.train("96", fcfCFR);
    r.page("96");
    // Four answers are "ERROR"; the fifth try gets MCF.
    for (int i = 0; i < 4; ++i) {
        r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
        r.port.expect("AT+FRH=3\r").reply("\r\nERROR\r\n", ticks(3));
    }
    r.postPage(fcfMCF);
    r.hangup();
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
}

TEST(SendScript, FiveSilentPostPageWaitsGiveFatalTimeout) {
    SendRig r(1);
    r.prelude();
    r.dialToDis();
    r.train("96", fcfCFR);
    r.page("96");
    for (int i = 0; i < 5; ++i) {
        r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
        r.port.expect("AT+FRH=3\r");  // nothing comes back
        r.port.expect(" ");             // the blank that stops the frame reception
    }
    r.port.expect("ATH0\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, ec::FatalTimeout);
    EXPECT_EQ(r.win.logs().back(), lcTransmitFail);
}

TEST(SendScript, DcnMidCallEndsWithCancelCode) {
    SendRig r(2);
    r.prelude();
    r.dialToDis();
    r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX).reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
    r.port.expect("AT+FTM=96\r").reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDCN, true) + ok(), ticks(3));
    r.port.expect("ATH0\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, ec::CancelRequested);
}

TEST(SendScript, RefusedPageIsSentAgainAndNeverCountsAsGood) {
    // Two pages; page 1 is refused once (sent again, then MCF); page 2 is refused three
    // times: the call fails instead of reporting an unconfirmed page as sent.
    SendRig r(2);
    r.prelude();
    r.dialToDis();
    r.train("96", fcfCFR);
    r.page("96");
    r.postPage(fcfRTN);
    // Retrain one step lower, then page 1 again.
    r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX).reply(ok(), ticks(1));  // DCS 7200
    r.port.expect("AT+FTM=72\r").reply(connect(), ticks(1));
    r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
    r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfCFR, true) + ok(), ticks(3));
    r.page("72");
    r.postPage(fcfMCF);
    r.page("72");
    r.postPage(fcfRTN);
    for (const char* code : {"48", "24"}) {
        r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
        r.port.expect(std::string("AT+FTM=") + code + "\r").reply(connect(), ticks(1));
        r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
        r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfCFR, true) + ok(), ticks(3));
        r.page(code);
        r.postPage(fcfRTN);
    }
    r.port.expect("ATH0\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, ec::FaxSessionError);
    // Pages on the line: 1, 1 again, 2, 2, 2 (the first page's data twice in a row).
    auto caps = r.port.captures();
    std::vector<std::string> pages;
    for (auto& c : caps)
        if (c.size() > 6 && c.compare(0, 4, std::string("\x00\x28\x9B\x15", 4)) == 0) pages.push_back(c);
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[0], pages[1]);
    EXPECT_NE(pages[1], pages[2]);
    EXPECT_EQ(pages[2], pages[4]);
}

TEST(SendScript, FastPageOffSendsEomAndRunsPhaseBAgain) {
    // After a good page with a successor the sender sends EOM; the receiver answers MCF
    // and sends its CSI and DIS again, in the same transmission (MCF not final) or in a
    // new one; the sender collects them and sends DCS and the training check again.
    for (bool mcfFinal : {false, true}) {
        SendRig r(2);
        r.rec.SetFastPage(false);
        r.prelude();
        r.dialToDis();
        r.train("96", fcfCFR);
        r.page("96");
        r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
        r.port.expectUntil(DLEETX).reply(ok(), ticks(1));  // EOM
        r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfMCF, mcfFinal) + ok(), ticks(3));
        r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfCSI, false, StationIdFif("FAR END")) + ok(), ticks(2));
        r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfDIS, true, std::string{'\0', 0x4E, char(0xF9), '\0'}) + ok(), ticks(2));
        r.train("96", fcfCFR);
        r.page("96");
        r.postPage(fcfMCF);
        r.hangup();
        ASSERT_TRUE(r.run()) << mcfFinal;
        EXPECT_TRUE(r.port.errors().empty()) << mcfFinal << ": " << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, 0) << mcfFinal;
        std::vector<uint8_t> postPage;
        for (auto& f : r.port.captures())
            if (f.size() == 5 && static_cast<uint8_t>(f[0]) == 0xFF) postPage.push_back(static_cast<uint8_t>(f[2]));
        EXPECT_EQ(postPage, (std::vector<uint8_t>{fcfEOM, fcfEOP, fcfDCN})) << mcfFinal;
    }
}

TEST(SendScript, HeaderLineInASystemFontTopsThePage) {
    // Below the 8 white lines the header rows are those of the text drawn in the chosen
    // system font; the built-in font would give other rows.
    SendRig r(1);
    TFont font{"DejaVu Sans", 10, false, false};
    r.rec.EnhTextEnabled = true;
    r.rec.EnhHeaderFont = font;
    r.rec.HeaderLine = "ACME Corp. fax 555-0100 Page $P of $N";
    r.onePageCall();
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    // The page as the modem got it: DLE doubling undone, MH decoded.
    std::string data = r.port.captures()[3], mh;
    for (size_t i = 0; i + 2 < data.size(); ++i) {
        mh.push_back(data[i]);
        if (data[i] == 0x10) ++i;
    }
    std::vector<std::string> rows;
    TMHDecoder dec([&](const uint8_t* line, int n) { rows.emplace_back(reinterpret_cast<const char*>(line), n); });
    dec.Feed(reinterpret_cast<const uint8_t*>(mh.data()), mh.size());
    auto want = systemFontRows(r.dir, "ACME Corp. fax 555-0100 Page 1 of 1", font, false);
    ASSERT_GT(want.size(), 8u);
    ASSERT_GE(rows.size(), 8 + want.size());
    std::vector<std::string> header(rows.begin() + 8, rows.begin() + 8 + static_cast<long>(want.size()));
    EXPECT_TRUE(header == want);
    EXPECT_NE(std::count_if(header.begin(), header.end(), [](const std::string& l) { return l.find_first_not_of('\0') != std::string::npos; }), 0);
    EXPECT_NE(want.size(), static_cast<size_t>(kSmallFontMetrics.Rows));
}

TEST(SendScript, ATextCoverInTheCodePageIsDrawnAsTheSameCharactersAsInUtf8) {
    // A text cover drawn in a system font: "Café Straße" from a Windows-1252 file and from
    // a UTF-8 file puts the same page on the line, and another text does not.
    auto coverPage = [](const std::string& bytes) {
        SendRig r(1);
        r.rec.EnhTextEnabled = true;
        r.rec.EnhFont = TFont{"DejaVu Sans", 12, false, false};
        const std::string cover = (r.dir / "cover.txt").string();
        kvtest::writeFile(cover, bytes);
        r.win.entries[0][2] = cover;
        r.prelude();
        r.dialToDis();
        r.train("96", fcfCFR);
        r.page("96");
        r.postPage(fcfMCF);
        r.page("96");
        r.postPage(fcfMCF);
        r.hangup();
        EXPECT_TRUE(r.run());
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, 0);
        return r.port.captures().size() > 3 ? r.port.captures()[3] : std::string();
    };
    const std::string utf8 = coverPage("Caf\xC3\xA9 Stra\xC3\x9F" "e\r\n");
    ASSERT_FALSE(utf8.empty());
    EXPECT_EQ(coverPage("Caf\xE9 Stra\xDF" "e\r\n"), utf8);
    EXPECT_NE(coverPage("Cafe Strasse\r\n"), utf8);
}

TEST(SendScript, FarEndHangupDuringPageDataEndsTheCallAtOnce) {
    // The modem reports the lost line while the page goes out or instead of the "OK" after
    // it, or only drops its carrier line: the call ends with -8069 within moments, not at
    // the 60 s transfer time-out.
    enum How { ReportDuringData, ReportAfterData, CarrierDropDuringData };
    for (How how : {ReportDuringData, ReportAfterData, CarrierDropDuringData}) {
        SendRig r(1);
        bool duringData = how != ReportAfterData;
        writeApf(r.apf, 1, duringData ? 3000 : 20);
        if (duringData) r.port.setDrainRate(200);  // about 3,600 bytes a second leave the port
        r.prelude();
        r.dialToDis();
        r.train("96", fcfCFR);
        r.port.carrier(true);
        r.port.expect("AT+FTM=96\r").reply(connect(), ticks(1));
        if (how == CarrierDropDuringData) r.port.carrier(false, ticks(40));
        else r.port.reply("\r\nNO CARRIER\r\n", ticks(40));
        r.port.expectUntil("ATH0\r").reply(ok(), ticks(1));
        kv::TimePoint start = r.clock.now();
        ASSERT_TRUE(r.run());
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, ec::FaxSessionError) << how;
        EXPECT_EQ(r.win.logs().back(), lcTransmitFail);
        EXPECT_LT(r.clock.now() - start, std::chrono::seconds(20)) << how;
        // The page data left in the port never reach the modem after the hang-up.
        std::string tail = r.port.captures().back();
        EXPECT_EQ(tail.find("ATH0"), tail.size() - 5) << how;
    }
}

TEST(SendScript, PageLoopWakesOnlyWhenItCanWrite) {
    // While the modem takes the data slowly the output-space trigger fires only once the
    // buffer has drained to the level at which the page loop writes again, never while
    // more than BufferMinimum bytes still wait (a wake-up with nothing to do).
    SendRig r(1);
    writeApf(r.apf, 1, 3000);
    r.port.setDrainRate(100);
    int wakeups = 0, idle = 0;
    // Registered before the session's handler, so it sees the buffer as the session will.
    r.port.registerHandler([&](unsigned msg, int, std::int64_t) {
        if (msg != kv::faxport::kTriggerStatus || r.rec.State() != tfSendPage) return;
        ++wakeups;
        if (r.port.outBuffUsed() > static_cast<size_t>(r.rec.BufferMinimum)) ++idle;
    });
    r.onePageCall();
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    EXPECT_GT(wakeups, 10);
    EXPECT_EQ(idle, 0) << "of " << wakeups;
}

TEST(SendScript, DialAttemptsZeroRedialsWithoutEnd) {
    SendRig r(1);
    r.rec.DialAttempts = 0;
    r.rec.DialRetryWait = SecsToTicks(5);
    r.prelude();
    for (int i = 0; i < 6; ++i) {
        if (i > 0) r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
        r.port.expect("ATDT5551234\r").reply(i < 5 ? "\r\nBUSY\r\n" : "\r\nNO DIALTONE\r\n", ticks(20));
    }
    r.port.expect("ATH0\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    // Five busy answers were redialled; the sixth dial ended on its own answer.
    EXPECT_EQ(r.win.finishCode, ec::FaxNoDialTone);
    EXPECT_EQ(r.rec.dialAttempt, 5);
}

TEST(SendScript, BusyNumberIsRedialledThenGivenUp) {
    struct Case { bool abortNoConnect; const char* answer; } cases[] = {{true, "BUSY"}, {false, "NO ANSWER"}};
    for (const auto& c : cases) {
        SendRig r(1);
        r.rec.DialAttempts = 3;
        r.rec.DialRetryWait = SecsToTicks(30);
        if (c.abortNoConnect) r.rec.options |= afAbortNoConnect;
        r.prelude();
        for (int i = 0; i < 3; ++i) {
            if (i > 0) r.port.expect("AT+FCLASS=1\r").reply(ok(), ticks(1));
            r.port.expect("ATDT5551234\r").reply(std::string("\r\n") + c.answer + "\r\n", ticks(20));
        }
        if (c.abortNoConnect) r.port.expect("ATH0\r").reply(ok(), ticks(1));
        kv::TimePoint start = r.clock.now();
        ASSERT_TRUE(r.run());
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, ec::FaxBusy) << c.answer;
        EXPECT_EQ(r.win.errors(), (std::vector<long>{ec::FaxBusy}));
        // Two waits of 30 s between the three attempts.
        EXPECT_GE(r.clock.now() - start, std::chrono::seconds(60));
        int busyWaits = 0;
        for (int p : r.win.statuses) busyWaits += p == fpBusyWait;
        EXPECT_GE(busyWaits, 2);
    }
}

TEST(SendScript, DialFailuresGiveTheirCodes) {
    struct Case { const char* answer; int code; } cases[] = {
        {"VOICE", ec::FaxVoiceCall},
        {"NO DIALTONE", ec::FaxNoDialTone},
        {"NO CARRIER", ec::FaxNoCarrier},
        {"", ec::FaxNoAnswer},  // nothing within the dial time-out
    };
    for (const auto& c : cases) {
        SendRig r(1);
        r.prelude();
        if (*c.answer) r.port.expect("ATDT5551234\r").reply(std::string("\r\n") + c.answer + "\r\n", ticks(20));
        else r.port.expect("ATDT5551234\r");
        r.port.expect("ATH0\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run()) << c.answer;
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, c.code) << c.answer;
    }
}

TEST(SendScript, NumberWithCommandCharactersIsNeverDialled) {
    // A number longer than the number field (40) is refused, never cut and dialled.
    const std::string tooLong(41, '5');
    for (const std::string& number : {std::string("5551234;ATH"), std::string("555\r\nATZ"), std::string("555\"1"), tooLong}) {
        SendRig r(1, number);
        r.prelude("24,48,72,96", false);
        r.port.expect("ATH0\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run());
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, ec::BadArgument);
        EXPECT_EQ(r.port.written().find("ATD"), std::string::npos);
    }
}

TEST(SendScript, CancelEndsOnceWithTheCancelCode) {
    // Cancel while dialling, during the training check and during page data.
    enum When { Dialling, Training, PageData };
    for (When when : {Dialling, Training, PageData}) {
        SendRig r(1);
        r.prelude();
        if (when == Dialling) {
            r.port.expect("ATDT5551234\r");
        } else {
            r.dialToDis();
            if (when == Training) {
                r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
                r.port.expectUntil(DLEETX).reply(connect(), ticks(1));
                r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
                r.port.expect("AT+FTM=96\r").reply(connect(), ticks(1));
            } else {
                r.train("96", fcfCFR);
                r.port.expect("AT+FTM=96\r").reply(connect(), ticks(1));
            }
        }
        bool cancelled = false;
        int wanted = when == Dialling ? fpDialing : when == Training ? fpC1TrainStart : fpSendPage;
        r.win.onStatus = [&] {
            if (!cancelled && r.rec.progress == wanted) {
                cancelled = true;
                r.port.post([&] { r.rec.CancelFaxSession(); });
            }
        };
        ASSERT_TRUE(r.run());
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(r.win.finishes, 1);
        EXPECT_EQ(r.win.finishCode, ec::CancelRequested);
        // The modem is hung up afterwards.
        EXPECT_NE(r.port.written().rfind("ATH0\r"), std::string::npos);
        r.port.run([] { return false; }, std::chrono::seconds(5));
        EXPECT_EQ(r.win.finishes, 1);
    }
}

}  // namespace

// A stop of the server settles a call once: a call whose last page has all gone to the
// modem ends its post-page exchange as usual; a call still on its way to its last page
// hangs up where its EOP would go (no finish: the stop frees it), so no far end confirms
// a fax that is sent again after the restart.
TEST(SendScript, AStopLetsOnlyACallWhoseLastPageIsOutSendItsEop) {
    for (bool pageOut : {false, true}) {
        SCOPED_TRACE(pageOut ? "last page out" : "last page on its way");
        SendRig r(2);
        r.prelude();
        r.dialToDis();
        r.train("96", fcfCFR);
        r.page("96");
        r.postPage(fcfMCF);
        r.page("96");
        if (pageOut) {
            r.postPage(fcfMCF);
            r.hangup();
        } else {
            r.port.expect("ATH0\r");
        }
        std::optional<bool> finish;
        r.win.onStatus = [&] {
            // Past page 1's data: the stop comes during its post-page exchange, or once the
            // last page has gone to the modem.
            if (!finish && r.rec.currentPage == 2 && r.rec.lastPageOut == pageOut) finish = r.rec.HoldLastPageEnd();
        };
        r.rec.StartFaxSession();
        ASSERT_TRUE(r.port.run([&] { return r.win.finishes > 0 || r.rec.State() == tfDone; }));
        EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_TRUE(r.port.done());
        ASSERT_TRUE(finish.has_value());
        EXPECT_EQ(*finish, pageOut);
        int eops = 0;
        for (const std::string& c : r.port.captures()) eops += c.size() > 2 && (uint8_t(c[2]) & 0xFE) == (fcfEOP & 0xFE);
        EXPECT_EQ(eops, pageOut ? 1 : 0);
        EXPECT_EQ(r.win.finishes, pageOut ? 1 : 0);
        if (pageOut) {
            EXPECT_EQ(r.win.finishCode, 0);
        }
        // A held call stays ended: nothing more goes to the modem.
        const size_t written = r.port.written().size();
        r.port.run([] { return false; }, std::chrono::seconds(10));
        EXPECT_EQ(r.port.written().size(), written);
        EXPECT_EQ(r.win.finishes, pageOut ? 1 : 0);
    }
}
