// How a received call ends on the line, with the whole server on the emulator: a caller
// that drops the line right after the last page is confirmed, without its DCN, and one
// that drops it in the middle of a page. Each call is one row, written when the call ends,
// and the modem answers the next call.
#include "e2e_fixture.h"

#include "../sim/simtools.h"
#include "server/modems/recvstatus.h"

namespace kvtest {
namespace {

class LineEnds : public ServerRig {
protected:
    void SetUp() override {
        ServerRig::SetUp();
        sim.stop();
        const fs::path twoPages = dir.path() / "two.tif";
        simtest::writeTiff(twoPages, {simtest::makePage(500, 1), simtest::makePage(500, 2)});
        sim.start("modem a number=100\nmodem b number=200\n"
                  "terminal 400 send=" + twoPages.string() + " ident=NO-DCN hangup_before_dcn=1\n"
                  "terminal 401 send=" + twoPages.string() + " ident=POLITE\n"
                  "terminal 402 send=" + twoPages.string() + " ident=CUT hangup_page=2\n",
                  600s);
    }
    // Starts the server and waits until modem 2 answers calls.
    void startServer(InProcessServer& s) {
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 1; }, 60s)) << s.log();
    }
    std::vector<kv::db::Row> received() {
        return rows("kvsrecv", "SELECT RF_RECVFROM, RF_RESULT, RF_PAGESINFAX FROM kvsrecv ORDER BY RF_INDEX");
    }
    // Lets terminal `number` call modem b and waits until the server has `rowsAfter` rows.
    bool callAndRecord(InProcessServer& s, const std::string& number, size_t rowsAfter) {
        if (sim.control("b", "DIAL " + number) != "OK") return false;
        auto last = std::chrono::steady_clock::now() - 1s;
        return s.until(
            [&] {
                if (std::chrono::steady_clock::now() - last < 200ms) return false;
                last = std::chrono::steady_clock::now();
                return received().size() >= rowsAfter;
            },
            240s);
    }
    static int commands(const std::string& transcript, const std::string& command) {
        int n = 0;
        for (size_t at = transcript.find("> " + command); at != std::string::npos;
             at = transcript.find("> " + command, at + 1))
            ++n;
        return n;
    }
};

TEST_F(LineEnds, CallerGoneWithoutDcnIsRecordedAtOnceAndTheNextCallIsAnswered) {
    InProcessServer s;
    startServer(s);
    sim.control("b", "TRANSCRIPT CLEAR");
    ASSERT_TRUE(callAndRecord(s, "400", 1)) << s.log() << sim.transcript("b");
    // Both pages, as a good reception, while the server runs on.
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0].asString(), "NO-DCN");
    EXPECT_EQ(got[0][1].asString(), "OK");
    EXPECT_EQ(got[0][2].asInt(), 2);
    // The DCN that never came was waited for once, not asked after again and again.
    const std::string call = sim.control("b", "TRANSCRIPT CLEAR");
    EXPECT_LE(commands(call, "AT"), 40) << call;
    EXPECT_LE(commands(call, "AT+FRH=3"), 8) << call;
    EXPECT_NE(sim.control("b", "RESULT 400").find("pages=2"), std::string::npos) << sim.control("b", "RESULT 400");

    // The modem answers the next caller, whose call is a row of its own.
    ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 2; }, 60s)) << s.log();
    ASSERT_TRUE(callAndRecord(s, "401", 2)) << s.log() << sim.transcript("b");
    got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1][0].asString(), "POLITE");
    EXPECT_EQ(got[1][1].asString(), "OK");
    EXPECT_EQ(got[1][2].asInt(), 2);
    ASSERT_TRUE(s.endSession(60s));
}

// The caller drops 2 s into its second page: one failed row. The status reports of the
// call still queued at its end must not leave the stall watchdog running, whose cancel
// would end the receiver's next session with a second row for a call that never was.
TEST_F(LineEnds, CallCutInItsSecondPageLeavesOneRow) {
    InProcessServer s;
    startServer(s);
    ASSERT_TRUE(callAndRecord(s, "402", 1)) << s.log() << sim.transcript("b");
    ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 2; }, 60s)) << s.log();
    auto* r = s.w.modems().FindReceiverByModem(2);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->StatusWindow, nullptr);
    EXPECT_FALSE(r->StatusWindow->WatchdogRunning());
    const auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][0].asString(), "CUT");
    EXPECT_NE(got[0][1].asString(), "OK");
    EXPECT_EQ(got[0][2].asInt(), 2) << "the first page and the part of the second";
    ASSERT_TRUE(s.endSession(60s));
    EXPECT_EQ(received().size(), 1u);
}

}  // namespace
}  // namespace kvtest
