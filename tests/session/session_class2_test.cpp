// The Class 2 and Class 2.0 states of the send and receive state machines against scripted
// modem transcripts on a virtual clock: whole calls, refused pages and AT+FKS, caller
// screening, new documents on EOM, dial failures and hang-ups, and the +F report readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fax/protocol/class2.h"
#include "fax/protocol/faxrecv.h"
#include "fax/protocol/faxsend.h"
#include "session_fixture.h"

using namespace sessiontest;
using kv::ticks;

namespace {

std::string line(const std::string& s) { return "\r\n" + s + "\r\n"; }
const std::string kCaps = "0,3,0,2,0,0,0,0";

// ---------------------------------------------------------------- the report readers

TEST(Class2Reports, PrefixesValuesIdsAndPostPageMessages) {
    EXPECT_TRUE(IsClass2Report("+FPTS:1", "+FPTS"));
    EXPECT_TRUE(IsClass2Report("  +FPS: 2,0,0", "+FPS"));
    EXPECT_FALSE(IsClass2Report("+FPTS:1", "+FPS"));
    EXPECT_FALSE(IsClass2Report("+FCSI: x", "+FCS"));  // Class 2's CSI is no Class 2.0 DCS
    EXPECT_EQ(Class2ReportValue("+FDCS: 1,3,0,2"), "1,3,0,2");
    struct IdCase {
        const char* value;
        const char* id;
    } ids[] = {
        {"\"  FAR END\"", "FAR END"}, {"  +49 30 1234 ", "+49 30 1234"}, {"\"\"", ""},
        {"\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"", "ABCDEFGHIJKLMNOPQRST"},
    };
    for (auto& c : ids) EXPECT_EQ(CleanClass2StationId(c.value), c.id) << c.value;
    struct StatusCase {
        const char* value;
        int status;
    } statuses[] = {{"1", 1}, {"2,0,0,0", 2}, {" 3", 3}, {"", 0}, {"X", 0}};
    for (auto& c : statuses) EXPECT_EQ(Class2PageStatus(c.value), c.status) << c.value;
    // Post-page messages: the interrupt variants count as their plain forms; anything
    // else ends the document.
    struct PpmCase {
        const char* value;
        int ppm;
        bool known;
    } ppms[] = {{"0", 0, true}, {"1", 1, true}, {"2", 2, true}, {"3", 0, true},
                {"4", 1, true}, {"5", 2, true}, {"9", 2, false}, {"", 2, false}};
    for (auto& c : ppms) {
        bool known = !c.known;
        EXPECT_EQ(Class2PostPage(c.value, &known), c.ppm) << c.value;
        EXPECT_EQ(known, c.known) << c.value;
    }
}

// ---------------------------------------------------------------- sending

struct Send2Rig : SendScriptRig {
    bool c20;

    // With `detect` the modem's class is asked for first (it offers 0,1,2,2.0) and `cls`
    // is the class the engine must choose.
    Send2Rig(TFaxClass cls, int pages, bool detect = false)
        : SendScriptRig(detect ? fcDetect : cls, pages, "555-1234"), c20(cls == fcClass2_0) {
        port.expect(kInit).reply(ok(), ticks(1));
        if (detect) {
            port.expect("AT+FCLASS=?\r").reply(line("0,1,2,2.0") + ok(), ticks(1));
            port.expect(kInit).reply(ok(), ticks(1));
        }
    }
    std::string pts(int v) const { return line((c20 ? "+FPS:" : "+FPTS:") + std::to_string(v)); }
    void init() {
        port.expect(c20 ? "AT+FCLASS=2.0\r" : "AT+FCLASS=2\r").reply(ok(), ticks(1));
        port.expect(std::string(c20 ? "AT+FLI" : "AT+FLID") + "=\"SENDER 1\"\r").reply(ok(), ticks(1));
        if (c20) {
            port.expect("AT+FLO=2\r").reply(ok(), ticks(1));
            port.expect("AT+FNR=1,1,1,0\r").reply(ok(), ticks(1));
        }
        port.expect(std::string(c20 ? "AT+FIS=" : "AT+FDIS=") + kCaps + "\r").reply(ok(), ticks(1));
    }
    void dial(const std::string& remoteCaps = "1,5,0,2,0,0,0,0") {
        port.expect("ATDT5551234\r")
            .reply(line(c20 ? "+FCO" : "+FCON") + line(std::string(c20 ? "+FCI:" : "+FCSI:") + "\" FAR END\"") +
                       line(std::string(c20 ? "+FIS:" : "+FDIS:") + remoteCaps) + ok(),
                   ticks(60));
    }
};

// Page data end: Class 2 DLE ETX; Class 2.0 DLE and the post-page character.
void pageData(Send2Rig& r, char end20) {
    if (r.c20) r.port.expectUntil(std::string{0x10, end20});
    else r.port.expectUntil(DLEETX);
}

// Each page the receiver confirmed is counted once and reported as confirmed, also the
// last one, whose verdict comes in one piece with the hang-up report and the "OK" that
// end the call; a Class 2.0 modem may report +FPS before its "OK".
TEST(Class2Send, ThreePagesGoThroughInBothClasses) {
    struct Case {
        const char* name;
        TFaxClass cls;
        bool fpsBeforeOk, detect;
    } cases[] = {{"Class 2", fcClass2, false, false},
                 {"Class 2.0", fcClass2_0, false, false},
                 {"Class 2.0 with +FPS", fcClass2_0, true, false},
                 {"detected, Class 2.0", fcClass2_0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send2Rig r(c.cls, 3, c.detect);
        r.init();
        r.dial();
        for (int p = 1; p <= 3; ++p) {
            r.port.expect("AT+FDT\r").reply(line(std::string(r.c20 ? "+FCS:" : "+FDCS:") + kCaps) + connect(), ticks(20));
            if (!r.c20) r.port.reply("\x11", ticks(1));
            pageData(r, p < 3 ? ',' : '.');
            if (r.c20) {
                r.port.reply((c.fpsBeforeOk ? r.pts(1) : "") + (p == 3 ? line("+FHS:00") : "") + ok(), ticks(10));
            } else {
                r.port.reply(ok(), ticks(2));
                r.port.expect(p < 3 ? "AT+FET=0\r" : "AT+FET=2\r")
                    .reply(r.pts(1) + (p == 3 ? line("+FHNG:0") : "") + ok(), ticks(10));
            }
        }
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_TRUE(r.port.done());
        EXPECT_EQ(r.win.finishCode, 0);
        EXPECT_EQ(r.win.logs(), (std::vector<long>{lcTransmitStart, lcTransmitOk}));
        EXPECT_EQ(r.rec.remoteId, "FAR END");
        EXPECT_EQ(r.rec.hangupCode, 0);
        EXPECT_EQ(r.rec.faxClass, c.cls);
        EXPECT_EQ(r.rec.pagesConfirmed, 3);
        // The status timer may repeat a report; each page's confirmation is one run of them.
        int confirmations = 0, last = 0;
        for (int code : r.win.statuses) {
            confirmations += code == fpPageOk && last != fpPageOk;
            last = code;
        }
        EXPECT_EQ(confirmations, 3);
        // Every page begins with the white lines of the header area and carries its own data.
        auto caps = r.port.captures();
        ASSERT_EQ(caps.size(), 3u);
        for (auto& c : caps) EXPECT_EQ(c.substr(0, 6), std::string("\x00\x80\xB2\x59\x01\x00", 6));
        EXPECT_NE(caps[0], caps[1]);
    }
}

// The far end holds the fax once the last page's status (+FPTS:1, +FPS:1) comes: the page
// counts as confirmed and is reported at that line, not with the hang-up report and "OK"
// that the modem gives seconds later when DCN has ended the call.
TEST(Class2Send, TheLastPageCountsConfirmedAtItsStatusBeforeTheHangUp) {
    const auto hangUpAfter = std::chrono::seconds(5);
    for (TFaxClass cls : {fcClass2, fcClass2_0}) {
        SCOPED_TRACE(cls == fcClass2 ? "Class 2" : "Class 2.0");
        Send2Rig r(cls, 1);
        r.init();
        r.dial();
        r.port.expect("AT+FDT\r").reply(line(std::string(r.c20 ? "+FCS:" : "+FDCS:") + kCaps) + connect(), ticks(20));
        if (!r.c20) r.port.reply("\x11", ticks(1));
        pageData(r, '.');
        if (!r.c20) r.port.reply(ok(), ticks(2)).expect("AT+FET=2\r");
        r.port.reply(r.pts(1), ticks(10)).reply(line(r.c20 ? "+FHS:00" : "+FHNG:0") + ok(), hangUpAfter);
        std::optional<kv::TimePoint> confirmedAt;
        r.win.onStatus = [&] {
            if (!confirmedAt && r.win.statuses.back() == fpPageOk && r.rec.pagesConfirmed == 1)
                confirmedAt = r.clock.now();
        };
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, 0);
        ASSERT_TRUE(confirmedAt.has_value());
        EXPECT_GE(r.clock.now() - *confirmedAt, hangUpAfter) << "confirmed only with the hang-up";
    }
}

// Each page reaches the modem at once, as through a device that holds all of it, and the
// modem reports it sent seconds later: what the component hears follows the line at the
// session's 9600 bit/s, page by page, in both classes.
TEST(Class2Send, PageReportsFollowTheLineWhileTheModemHoldsThePage) {
    for (TFaxClass cls : {fcClass2, fcClass2_0}) {
        SCOPED_TRACE(cls == fcClass2 ? "Class 2" : "Class 2.0");
        Send2Rig r(cls, 2);
        writeApf(r.apf, 2, 600);
        r.init();
        r.dial();
        for (int p = 1; p <= 2; ++p) {
            r.port.expect("AT+FDT\r").reply(line(std::string(r.c20 ? "+FCS:" : "+FDCS:") + kCaps) + connect(), ticks(20));
            if (!r.c20) r.port.reply("\x11", ticks(1));
            pageData(r, p < 2 ? ',' : '.');
            if (r.c20) {
                r.port.reply((p == 2 ? line("+FHS:00") : "") + ok(), std::chrono::seconds(12));
            } else {
                r.port.reply(ok(), std::chrono::seconds(12));
                r.port.expect(p < 2 ? "AT+FET=0\r" : "AT+FET=2\r")
                    .reply(r.pts(1) + (p == 2 ? line("+FHNG:0") : "") + ok(), ticks(10));
            }
        }
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_TRUE(r.port.done());
        EXPECT_EQ(r.win.finishCode, 0);
        EXPECT_EQ(r.rec.pagesConfirmed, 2);
        expectPagesFollowTheLine(r.win, pageLengths(r.apf));
    }
}

TEST(Class2Send, RefusedPageIsResentTwiceThenCancelledWithFks) {
    for (TFaxClass cls : {fcClass2, fcClass2_0}) {
        SCOPED_TRACE(cls == fcClass2 ? "Class 2" : "Class 2.0");
        Send2Rig r(cls, 2);
        r.init();
        r.dial();
        // Page 1 is refused three times: two resends, then AT+FKS and -8069.
        for (int attempt = 0; attempt < 3; ++attempt) {
            r.port.expect("AT+FDT\r").reply(line(std::string(r.c20 ? "+FCS:" : "+FDCS:") + kCaps) + connect(), ticks(20));
            if (!r.c20) r.port.reply("\x11", ticks(1));
            pageData(r, ',');
            if (r.c20) {
                r.port.reply(line("ERROR"), ticks(10));
                r.port.expect("AT+FPS?\r").reply(line("+FPS: 2,0,0,0,0") + ok(), ticks(1));
            } else {
                r.port.reply(ok(), ticks(2));
                r.port.expect("AT+FET=0\r").reply(r.pts(2) + ok(), ticks(10));
            }
        }
        r.port.expect("AT+FKS\r");
        r.port.expect("ATH0\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, ec::FaxSessionError);
        EXPECT_EQ(r.win.logs().back(), lcTransmitFail);
        // The refused page itself went out each time, not the page after it.
        auto caps = r.port.captures();
        ASSERT_EQ(caps.size(), 3u);
        EXPECT_EQ(caps[0], caps[1]);
        EXPECT_EQ(caps[0], caps[2]);
    }
}

// A stop of the server while a call is still on its way to its last page: the modem
// never hears the last page's post-page message (+FET=2, or DLE . in Class 2.0); the call
// is hung up instead and reports no finish (the stop frees it). In Class 2.0 the modem
// still takes page data at that point, so the call ends by DTR, with no escape or command
// written after the page's bytes.
TEST(Class2Send, AStopHangsUpACallBeforeItsLastPageEnds) {
    for (TFaxClass cls : {fcClass2, fcClass2_0}) {
        SCOPED_TRACE(cls == fcClass2 ? "Class 2" : "Class 2.0");
        Send2Rig r(cls, 2);
        r.init();
        r.dial();
        r.port.expect("AT+FDT\r").reply(line(std::string(r.c20 ? "+FCS:" : "+FDCS:") + kCaps) + connect(), ticks(20));
        if (!r.c20) r.port.reply("\x11", ticks(1));
        pageData(r, ',');
        if (r.c20) {
            r.port.reply(ok(), ticks(10));
        } else {
            r.port.reply(ok(), ticks(2));
            r.port.expect("AT+FET=0\r").reply(r.pts(1) + ok(), ticks(10));
        }
        r.port.expect("AT+FDT\r").reply(line(std::string(r.c20 ? "+FCS:" : "+FDCS:") + kCaps) + connect(), ticks(20));
        if (!r.c20) {
            r.port.reply("\x11", ticks(1));
            r.port.expectUntil(DLEETX).reply(ok(), ticks(2));
            r.port.expect("ATH0\r");
        }
        std::optional<bool> finish;
        r.win.onStatus = [&] {
            if (!finish && r.rec.currentPage == 2 && !r.rec.lastPageOut) finish = r.rec.HoldLastPageEnd();
        };
        r.rec.StartFaxSession();
        ASSERT_TRUE(r.port.run([&] { return r.win.finishes > 0 || r.rec.State() == tfDone; }));
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_TRUE(r.port.done());
        ASSERT_TRUE(finish.has_value());
        EXPECT_FALSE(*finish);
        EXPECT_EQ(r.win.finishes, 0);
        EXPECT_EQ(r.port.written().find("AT+FET=2"), std::string::npos);
        EXPECT_EQ(r.port.written().find(std::string{0x10, '.'}), std::string::npos);
        if (r.c20) {
            // Nothing follows the second page's data: no "+++", no "ATH0" read as page bytes.
            const std::string w = r.port.written();
            const size_t page2 = w.rfind("AT+FDT\r");
            EXPECT_EQ(w.find("+++", page2), std::string::npos);
            EXPECT_EQ(w.find("ATH", page2), std::string::npos);
            const auto lines = r.port.lineLog();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "DTR=0"), lines.end());
            EXPECT_TRUE(r.port.dtr());
        }
    }
}

TEST(Class2Send, RefusedThenAcceptedPageAndPageStatusLinesInClass20) {
    // Class 2.0: page 1 draws ERROR, AT+FPS? reports 2, the resend is taken; page 2 gets an
    // unsolicited "+FPS: 1" before its OK, which is the page status and no failure.
    Send2Rig r(fcClass2_0, 2);
    r.init();
    r.dial();
    r.port.expect("AT+FDT\r").reply(line("+FCS:" + kCaps) + connect(), ticks(20));
    pageData(r, ',');
    r.port.reply(line("ERROR"), ticks(10));
    r.port.expect("AT+FPS?\r").reply(line("+FPS: 2") + ok(), ticks(1));
    r.port.expect("AT+FDT\r").reply(line("+FCS:" + kCaps) + connect(), ticks(20));
    pageData(r, ',');
    r.port.reply(ok(), ticks(10));
    r.port.expect("AT+FDT\r").reply(line("+FCS:" + kCaps) + connect(), ticks(20));
    pageData(r, '.');
    r.port.reply(line("+FPS: 1,0,0,0,0") + line("+FHS:00") + ok(), ticks(10));
    ASSERT_TRUE(r.run());
    ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    auto caps = r.port.captures();
    ASSERT_EQ(caps.size(), 3u);
    EXPECT_EQ(caps[0], caps[1]);
    EXPECT_NE(caps[1], caps[2]);
}

TEST(Class2Send, DialAndCallFailuresGiveTheirCodes) {
    struct Case {
        TFaxClass cls;
        std::string answer;  // empty: nothing within DialWait
        int code;
    } cases[] = {
        {fcClass2, "BUSY", ec::FaxBusy},          {fcClass2_0, "BUSY", ec::FaxBusy},
        {fcClass2, "NO ANSWER", ec::FaxBusy},     {fcClass2_0, "NO ANSWER", ec::FaxBusy},
        {fcClass2, "VOICE", ec::FaxVoiceCall},    {fcClass2_0, "NO DIALTONE", ec::FaxNoDialTone},
        {fcClass2, "", ec::FaxNoAnswer},          {fcClass2_0, "", ec::FaxNoAnswer},
        // The far end hangs up in the middle of the first page.
        {fcClass2, "+FHNG:50", ec::FaxBadModemResult}, {fcClass2_0, "+FHS:50", ec::FaxBadModemResult},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.answer + (c.cls == fcClass2 ? " Class 2" : " Class 2.0"));
        Send2Rig r(c.cls, 1);
        r.init();
        bool midPage = c.answer[0] == '+';
        if (midPage) {
            r.dial();
            r.port.expect("AT+FDT\r").reply(line(std::string(r.c20 ? "+FCS:" : "+FDCS:") + kCaps) + connect(), ticks(20));
            if (!r.c20) r.port.reply("\x11", ticks(1));
            pageData(r, '.');
            // Class 2 reports the hang-up at once; Class 2.0 reports it with ERROR, and the
            // page status query then fails too.
            r.port.reply(line(c.answer) + (r.c20 ? line("ERROR") : ""), ticks(5));
            if (r.c20) r.port.expect("AT+FPS?\r").reply(line("ERROR"), ticks(1));
        } else if (c.answer.empty()) {
            r.port.expect("ATDT5551234\r");
        } else {
            r.port.expect("ATDT5551234\r").reply(line(c.answer), ticks(100));
        }
        r.port.expect("ATH0\r").reply(ok(), ticks(1));
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, c.code);
        EXPECT_EQ(r.win.logs().back(), lcTransmitFail);
    }
}

TEST(Class2Send, RemoteWithoutFineResolutionIsRefusedBeforeAnyPage) {
    Send2Rig r(fcClass2, 1);
    std::string fineApf = (r.dir / "fine.apf").string();
    writeApf(fineApf, 1, 20, true);
    r.win.entries[0][1] = fineApf;
    r.port.expect("AT+FCLASS=2\r").reply(ok(), ticks(1));
    r.port.expect("AT+FLID=\"SENDER 1\"\r").reply(ok(), ticks(1));
    r.port.expect("AT+FDIS=1,3,0,2,0,0,0,0\r").reply(ok(), ticks(1));
    r.dial("0,3,0,2,0,0,0,0");
    r.port.expect("ATH0\r").reply(ok(), ticks(1));
    ASSERT_TRUE(r.run());
    ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, ec::FaxBadMachine);
}

// ---------------------------------------------------------------- receiving

struct Recv2Rig : RecvScriptRig {
    bool c20;

    explicit Recv2Rig(TFaxClass cls) : RecvScriptRig(cls), c20(cls == fcClass2_0) {
        std::string select = c20 ? "AT+FCLASS=2.0\r" : "AT+FCLASS=2\r";
        port.expect(kInit).reply(ok(), ticks(1));
        port.expect(select).reply(ok(), ticks(1));
        port.expect("AT+FCR=1\r").reply(ok(), ticks(1));
        port.expect(std::string(c20 ? "AT+FLI" : "AT+FLID") + "=\"Receiver 9\"\r").reply(ok(), ticks(1));
        port.expect("AT+FAA=0\r").reply(ok(), ticks(1));
        port.expect(select).reply(ok(), ticks(1));
        port.expect(std::string(c20 ? "AT+FCC" : "AT+FDCC") + "=1,3,0,2,0,0,0,0\r").reply(ok(), ticks(1));
        if (c20) {
            port.expect("AT+FLO=2\r").reply(ok(), ticks(1));
            port.expect("AT+FNR=1,1,1,0\r").reply(ok(), ticks(1));
        }
        port.reply(line("RING"), ticks(10));
    }
    std::string report(const char* c2, const char* c20name, const std::string& v) const {
        return line(std::string(c20 ? c20name : c2) + ":" + v);
    }
    // Answer and phase B; `tsi` empty: the caller sends no station ID.
    void answer(const std::string& tsi = "CALLER 7") {
        port.expect("ATA\r").reply(line(c20 ? "+FCO" : "+FCON"), ticks(40));
        port.reply((tsi.empty() ? "" : report("+FTSI", "+FTI", " \"" + tsi + "\"")) + report("+FDCS", "+FCS", kCaps) + ok(),
                   ticks(20));
    }
    // One page: AT+FDR, CONNECT, DC2, the data, then the page status and post-page message.
    void page(const std::string& data, int status, int ppm) {
        port.expect("AT+FDR\r").reply(connect(), ticks(20));
        port.expect("\x12").reply(data + DLEETX, ticks(30));
        port.reply(report("+FPTS", "+FPS", std::to_string(status)) + line("+FET:" + std::to_string(ppm)) + ok(), ticks(5));
    }
    void hangup() { port.expect("AT+FDR\r").reply(line(c20 ? "+FHS:00" : "+FHNG:0") + ok(), ticks(5)); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string pageBytes(int seed, size_t n = 2000) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xFF);
        s.push_back(c == 0x10 ? 0x11 : c);  // no DLE: these are the bytes on the line as sent
    }
    return s;
}

std::string reversedBits(std::string s) {
    for (auto& c : s) {
        uint8_t b = static_cast<uint8_t>(c), r = 0;
        for (int i = 0; i < 8; ++i)
            if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
        c = static_cast<char>(r);
    }
    return s;
}

TEST(Class2Receive, PagesRefusedPageAndNewDocumentOnEom) {
    // Page 1 good (MPS), page 2 judged bad and repeated (the repeat takes its number),
    // then EOM: page 3 starts a second file, which ends with EOP.
    for (TFaxClass cls : {fcClass2, fcClass2_0}) {
        SCOPED_TRACE(cls == fcClass2 ? "Class 2" : "Class 2.0");
        Recv2Rig r(cls);
        r.answer();
        std::string p1 = pageBytes(1), bad = pageBytes(2, 700), p2 = pageBytes(3), p3 = pageBytes(4);
        r.page(p1, 1, 0);
        r.page(bad, 2, 0);
        r.page(p2, 1, 1);
        r.page(p3, 1, 2);
        r.hangup();
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, 0);
        EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveStart, lcReceiveOk}));
        ASSERT_EQ(r.files(), (std::vector<std::string>{"FAX0001.APF", "FAX0002.APF"}));
        // Class 2 modems hand over each byte in the reverse bit order.
        auto stored = [&](const std::string& s) { return cls == fcClass2 ? reversedBits(s) : s; };
        std::string f1 = (r.dir / "FAX0001.APF").string(), f2 = (r.dir / "FAX0002.APF").string();
        TApfFileHeader h;
        ASSERT_EQ(ReadApfHeader(f1, h), 0);
        EXPECT_EQ(h.PageCount, 2);
        EXPECT_EQ(h.StationIdent.substr(0, 8), "CALLER 7");
        EXPECT_TRUE(pageOf(f1, 1) == stored(p1));
        EXPECT_TRUE(pageOf(f1, 2) == stored(p2));
        ASSERT_EQ(ReadApfHeader(f2, h), 0);
        EXPECT_EQ(h.PageCount, 1);
        EXPECT_TRUE(pageOf(f2, 1) == stored(p3));
        EXPECT_EQ(std::filesystem::file_size(f2), 64u + 16u + p3.size());
    }
}

TEST(Class2Receive, RefusedCallerLeavesNoFileWithOrWithoutStationId) {
    for (TFaxClass cls : {fcClass2, fcClass2_0}) {
        for (const char* tsi : {"CALLER 7", ""}) {
            SCOPED_TRACE(std::string(cls == fcClass2 ? "Class 2 " : "Class 2.0 ") + tsi);
            Recv2Rig r(cls);
            r.win.accept = false;
            r.answer(tsi);
            r.port.expect("AT+FKS\r");
            r.port.expect("+++").expect("ATH\r");
            ASSERT_TRUE(r.run());
            ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
            EXPECT_EQ(r.win.finishCode, ec::FileRejected);
            EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveSkip}));
            EXPECT_TRUE(r.files().empty());
            // The query was asked once, before any page was asked for.
            int asks = 0;
            for (auto& e : r.win.events) asks += e.msg == WM_FAXACCEPT;
            EXPECT_EQ(asks, 1);
            EXPECT_EQ(r.port.written().find("AT+FDR"), std::string::npos);
        }
    }
}

TEST(Class2Receive, HangupMidPageKeepsTheFileAndFails) {
    for (TFaxClass cls : {fcClass2, fcClass2_0}) {
        SCOPED_TRACE(cls == fcClass2 ? "Class 2" : "Class 2.0");
        Recv2Rig r(cls);
        r.answer();
        std::string p1 = pageBytes(1), part = pageBytes(2, 500);
        r.page(p1, 1, 0);
        r.port.expect("AT+FDR\r").reply(connect(), ticks(20));
        r.port.expect("\x12").reply(part + DLEETX, ticks(30));
        r.port.reply(line(cls == fcClass2 ? "+FHNG:50" : "+FHS:50"), ticks(5));
        r.port.expect("+++").expect("ATH\r");
        ASSERT_TRUE(r.run());
        ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
        EXPECT_EQ(r.win.finishCode, ec::FaxSessionError);
        EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveFail}));
        TApfFileHeader h;
        ASSERT_EQ(ReadApfHeader((r.dir / "FAX0001.APF").string(), h), 0);
        EXPECT_GE(h.PageCount, 1);
    }
}

TEST(Class2Receive, UnknownPostPageMessageEndsTheDocumentSafely) {
    Recv2Rig r(fcClass2);
    r.answer();
    std::string p1 = pageBytes(1);
    r.page(p1, 1, 7);
    r.hangup();
    ASSERT_TRUE(r.run());
    ASSERT_TRUE(r.port.errors().empty()) << r.port.errors()[0];
    EXPECT_EQ(r.win.finishCode, 0);
    EXPECT_EQ(r.win.logs(), (std::vector<long>{lcReceiveStart, lcReceiveOk}));
    EXPECT_TRUE(pageOf((r.dir / "FAX0001.APF").string(), 1) == reversedBits(p1));
}

}  // namespace
