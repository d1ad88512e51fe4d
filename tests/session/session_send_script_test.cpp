// The send state machine against scripted modem transcripts on a virtual clock: the
// whole Class 1 call, redial, speed fallback, refused pages, post-page retries, DCN, cancel.
#include <gtest/gtest.h>

#include "fax/faxsend.h"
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
    // Dial and the answering side's CSI and DIS (octet 2 of the DIS given).
    void dialToDis(uint8_t disOctet2 = 0x4E) {
        port.expect("ATDT5551234\r")
            .reply(connect() + farFrame(fcfCSI, false, StationIdFif("FAR END")) + ok(), ticks(40));
        port.expect("AT+FRH=3\r")
            .reply(connect() + farFrame(fcfDIS, true, std::string{'\0', char(disOctet2), char(0xF9), '\0'}) + ok(), ticks(5));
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
    void page(const std::string& code) {
        port.expect("AT+FTM=" + code + "\r").reply(connect(), ticks(1));
        port.expectUntil(DLEETX).reply(ok(), ticks(2));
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
    // The frame octets of a captured DCS (after DLE unstuffing is not needed: no DLE in it).
    static uint8_t octet(const std::string& capture, size_t i) { return static_cast<uint8_t>(capture[i]); }
};

TEST(SendScript, OnePageCallSucceedsWithItsEventsInOrder) {
    SendRig r(1);
    r.prelude();
    r.dialToDis(0x4E);  // V.27ter and V.29: 9600 at most
    r.train("96", fcfCFR);
    r.page("96");
    r.postPage(fcfMCF);
    r.hangup();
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
    const std::string& pageData = caps[3];
    EXPECT_EQ(pageData.substr(0, 6), std::string("\x00\x80\xB2\x59\x01\x00", 6));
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

TEST(SendScript, TrainingFailureStepsTheSpeedDownToTheEnd) {
    SendRig r(1);
    r.rec.DesiredBPS = 14400;
    r.prelude();
    r.dialToDis(0x6E);  // V.17 offered
    // 14400 fails, then 12000, 9600, 7200, 4800 and 2400: the call ends with -8062.
    for (const char* code : {"145", "121", "96", "72", "48", "24"}) {
        if (std::string(code) == "145") r.train(code, fcfFTT);
        else {
            r.port.expectUntil(DLEETX).reply(ok(), ticks(1));  // DCS
            r.port.expect(std::string("AT+FTM=") + code + "\r").reply(connect(), ticks(1));
            r.port.expectUntil(DLEETX).reply(ok(), ticks(1));
            r.port.expect("AT+FRH=3\r").reply(connect() + farFrame(fcfFTT, true) + ok(), ticks(3));
        }
        if (std::string(code) != "24") r.port.expect("AT+FTH=3\r").reply(connect(), ticks(1));
    }
    r.port.expect("ATH0\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    EXPECT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, ec::FaxTrainError);
    EXPECT_EQ(r.win.errors(), (std::vector<long>{ec::FaxTrainError}));
    // Each new DCS names the next lower speed in T.30 terms.
    auto caps = r.port.captures();
    std::vector<uint8_t> bits;
    for (auto& c : caps)
        if (c.size() >= 5 && static_cast<uint8_t>(c[2]) == fcfDCS) bits.push_back(static_cast<uint8_t>(c[4]) & 0x3C);
    EXPECT_EQ(bits, (std::vector<uint8_t>{0x20, 0x28, 0x04, 0x0C, 0x08, 0x00}));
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
        if (c.size() > 6 && c.compare(0, 4, std::string("\x00\x80\xB2\x59", 4)) == 0) pages.push_back(c);
    ASSERT_EQ(pages.size(), 5u);
    EXPECT_EQ(pages[0], pages[1]);
    EXPECT_NE(pages[1], pages[2]);
    EXPECT_EQ(pages[2], pages[4]);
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
    for (const char* number : {"5551234;ATH", "555\r\nATZ", "555\"1"}) {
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
