// Whole calls in real time through emulated Class 2 and Class 2.0 modems: our send and
// receive components against each other, against efax and against spandsp's fax
// terminal; pages compared by raster. Directions are grouped, as each call takes seconds.
#include <gtest/gtest.h>

#include <thread>

#include "../sim/simtools.h"
#include "fax/protocol/faxcomponents.h"
#include "platform/ttyport.h"
#include "session_fixture.h"
#include "support/modemsim.h"
#include "support/tempdir.h"

using namespace sessiontest;
using namespace std::chrono_literals;

namespace {

// Both modems offer every class used here, so SetFaxClass on each component decides which one a
// call runs in.
const char* kModems =
    "modem a number=100 classes=0,1,2,2.0\n"
    "modem b number=200 classes=0,1,2,2.0\n";

// Turns the strings of rasterOf into the byte rows that pageMatches compares; the bits stay the
// same, only the type changes.
simtest::Raster toRaster(const std::vector<std::string>& lines) {
    simtest::Raster r;
    for (auto& l : lines) r.emplace_back(l.begin(), l.end());
    return r;
}

// Anything but fcClass2 is named Class 2.0, so it is meant for these two classes alone.
const char* name(TFaxClass c) { return c == fcClass2 ? "Class 2" : "Class 2.0"; }

// One of our components on an emulated modem, with what its events told.
struct Side {
    // The component gets a pointer to this port and its handlers refer to the Side, so a Side must
    // be declared before the component that uses it and outlive it.
    kv::faxport::TtyPort port;
    int finishes = 0, code = 1;
    std::vector<int> logs;
    std::string received;
};

// The members are destroyed in reverse order: the loop first, then the directory, and the emulator
// last. Components made by sender and receiver refer to the loop and must be gone before the Rig
// is.
struct Rig {
    kvtest::ModemSim sim;
    kvtest::TempDir dir;
    kv::evl::EventLoop loop;

    explicit Rig(const std::string& config) {
        sim.start(config, std::chrono::seconds(300));
        std::filesystem::create_directories(dir / "in");
    }
    // Returns the component configured but not started, so a test can still change it, for example
    // with SetDialAttempts. It collects just the finish: logs and received of a sending Side stay
    // empty.
    std::unique_ptr<TFxSendFax> sender(Side& s, const std::string& modem, TFaxClass cls, const std::string& number,
                                       const std::string& doc) {
        s.port.setDevicePath(sim.devicePath(modem).string());
        auto send = std::make_unique<TFxSendFax>(loop);
        send->SetComPort(&s.port);
        send->SetFaxClass(cls);
        send->SetStationID("SENDER");
        send->PhoneNumber = number;
        send->SetFaxFile(doc);
        send->OnFaxFinish = [&s](TFxCustomAbstractFax&, int c) {
            ++s.finishes;
            s.code = c;
        };
        return send;
    }
    // Also returned unstarted. Several calls of one Rig may store into the same "in" directory, so
    // tests take the path from received rather than work out a file name.
    std::unique_ptr<TFxReceiveFax> receiver(Side& s, const std::string& modem, TFaxClass cls) {
        s.port.setDevicePath(sim.devicePath(modem).string());
        auto recv = std::make_unique<TFxReceiveFax>(loop);
        recv->SetComPort(&s.port);
        recv->SetFaxClass(cls);
        recv->SetStationID("RECEIVER");
        recv->SetOneFax(true);
        recv->SetExitOnError(true);
        recv->SetDestinationDir((dir / "in").string());
        recv->OnFaxFinish = [&s](TFxCustomAbstractFax&, int c) {
            ++s.finishes;
            s.code = c;
        };
        recv->OnFaxLog = [&s](TFxCustomAbstractFax& cp, int c) {
            s.logs.push_back(c);
            // Filled in on success alone; after a failed call it is still empty.
            if (c == lcReceiveOk) s.received = cp.FaxFile();
        };
        return recv;
    }
};

// Our pages as they must arrive: 8 white lines on top of each (no header line).
void expectOurPages(const std::string& doc, const std::vector<simtest::Raster>& got) {
    // Fixed to documents of three pages. The count is asserted first because the loop indexes got.
    // Unlike a comparison that strips the top, the 8 white lines stay on the page given to
    // pageMatches.
    ASSERT_EQ(got.size(), 3u);
    for (int p = 1; p <= 3; ++p) {
        simtest::Raster sent = toRaster(rasterOf(doc, p));
        EXPECT_TRUE(simtest::pageMatches(sent, got[static_cast<size_t>(p - 1)])) << "page " << p;
    }
}

TEST(Class2Call, OurSenderToOurReceiverAcrossBothClasses) {
    // Each call runs our Class 2 side against our Class 2.0 side, one way and the other.
    Rig rig(kModems);
    std::string doc = (rig.dir / "doc.apf").string();
    writeApf(doc, 3, 40);
    for (TFaxClass sendClass : {fcClass2, fcClass2_0}) {
        // The opposite class: the first round sends in Class 2 and receives in Class 2.0, the
        // second the other way round.
        TFaxClass recvClass = sendClass == fcClass2 ? fcClass2_0 : fcClass2;
        SCOPED_TRACE(std::string(name(sendClass)) + " to " + name(recvClass));
        // New for each round, or the finishes of the first call would end the second wait at once.
        Side rs, ss;
        auto recv = rig.receiver(rs, "b", recvClass);
        recv->StartReceiveSession();
        auto send = rig.sender(ss, "a", sendClass, "200", doc);
        // Lets the receiver prepare modem b before the sender dials it.
        rig.loop.pumpFor(500ms);
        send->StartSendSession();
        ASSERT_TRUE(rig.loop.waitUntil([&] { return ss.finishes > 0 && rs.finishes > 0; }, 120s))
            << rig.sim.transcript("a") << rig.sim.transcript("b");
        rig.loop.pumpFor(300ms);
        EXPECT_EQ(ss.code, 0) << rig.sim.transcript("a");
        EXPECT_EQ(rs.code, 0) << rig.sim.transcript("b");
        EXPECT_EQ(rs.logs, (std::vector<int>{lcReceiveStart, lcReceiveOk}));
        // The IDs are compared whole here, so padding or quotes left around them would fail.
        EXPECT_EQ(recv->GetRemoteID(), "SENDER");
        EXPECT_EQ(send->GetRemoteID(), "RECEIVER");
        std::vector<simtest::Raster> got;
        for (int p = 1; p <= 3; ++p) got.push_back(toRaster(rasterOf(rs.received, p)));
        expectOurPages(doc, got);
    }
}

// Waits for one of our components to finish; false (with the transcripts) when none did.
bool waitFor(Rig& rig, Side& side, std::chrono::seconds limit) {
    // Watches one side, as the other end is a terminal, a separate program or a receiver that the
    // caller checks itself. The result is stored before the extra 300 ms, which let late events
    // arrive and do not change the answer.
    bool ok = rig.loop.waitUntil([&] { return side.finishes > 0; }, limit);
    rig.loop.pumpFor(300ms);
    return ok;
}

// Our Class 2.0 sender to the terminal, the terminal to our Class 2 receiver.
TEST(Class2Call, WithTheSpandspTerminal) {
    // A directory apart from the Rig's, because the Rig's constructor starts the emulator and its
    // configuration already needs these paths.
    kvtest::TempDir work("kvc2term");
    std::vector<simtest::Raster> theirs = {simtest::makePage(200, 5), simtest::makePage(200, 6), simtest::makePage(200, 7)};
    std::filesystem::path theirDoc = work / "send.tif", inbox = work / "inbox.tif";
    simtest::writeTiff(theirDoc, theirs);
    // Number 500 takes our fax into the inbox file, number 600 sends the prepared TIFF.
    Rig rig(std::string(kModems) + "terminal 500 receive=" + inbox.string() + " ident=TERMINAL\n" +
            "terminal 600 send=" + theirDoc.string() + " ident=TERMINAL\n");
    std::string doc = (rig.dir / "doc.apf").string();
    writeApf(doc, 3, 40);
    {
        Side ss;
        auto send = rig.sender(ss, "a", fcClass2_0, "500", doc);
        send->StartSendSession();
        ASSERT_TRUE(waitFor(rig, ss, 120s)) << rig.sim.transcript("a");
        EXPECT_EQ(ss.code, 0) << rig.sim.transcript("a");
        EXPECT_EQ(send->GetRemoteID(), "TERMINAL");
        std::string result;
        // The terminal may report later than our sender finishes, so it is asked up to 50 times,
        // 100 ms apart, about 5 s in all. If it still says "OK none" then, that text is left in
        // result and fails the comparison below.
        for (int i = 0; i < 50 && (result = rig.sim.control("a", "RESULT 500")) == "OK none"; ++i)
            std::this_thread::sleep_for(100ms);
        // The 23 characters end with the word "calls", so the number of calls that follows is not
        // compared.
        EXPECT_EQ(result.substr(0, 23), "OK code=0 pages=3 calls") << result;
        // Read after the terminal has given its result, not merely after our side is done.
        expectOurPages(doc, simtest::readTiff(inbox));
    }
    {
        Side rs;
        auto recv = rig.receiver(rs, "b", fcClass2);
        recv->StartReceiveSession();
        rig.loop.pumpFor(500ms);
        // Here the emulator places the call from the terminal to modem b, so the receiver must be
        // running already.
        ASSERT_EQ(rig.sim.control("b", "DIAL 600"), "OK");
        ASSERT_TRUE(waitFor(rig, rs, 120s)) << rig.sim.transcript("b");
        EXPECT_EQ(rs.code, 0) << rig.sim.transcript("b");
        EXPECT_EQ(recv->GetRemoteID(), "TERMINAL");
        auto got = apfPages(rs.received);
        ASSERT_EQ(got.size(), 3u);
        for (size_t p = 0; p < 3; ++p) EXPECT_TRUE(simtest::pageMatches(theirs[p], got[p])) << "page " << p + 1;
    }
}

// Our Class 2 sender to efax, efax to our Class 2.0 receiver (efax speaks Class 1 here).
TEST(Class2Call, WithEfax) {
    Rig rig(kModems);
    std::string doc = (rig.dir / "doc.apf").string();
    writeApf(doc, 3, 40);
    {
        std::filesystem::path prefix = rig.dir / "efaxin";
        simtest::Child rx({"efax", "-d", rig.sim.devicePath("b").string(), "-o1", "-v", "ewinchmr", "-iS0=1", "-w", "-r",
                           prefix.string()},
                          rig.dir / "rx.log");
        // efax runs as a process of its own and gives our loop no event, so its readiness is
        // watched through the emulator before the sender dials.
        ASSERT_TRUE(simtest::waitUntilEfaxAnswers(rig.sim, "b", "-o1")) << rig.sim.transcript("b");
        Side ss;
        auto send = rig.sender(ss, "a", fcClass2, "200", doc);
        send->StartSendSession();
        ASSERT_TRUE(waitFor(rig, ss, 120s)) << rig.sim.transcript("a");
        EXPECT_EQ(ss.code, 0) << rig.sim.transcript("a");
        // The page files are read after efax has exited, when it can no longer be writing them.
        EXPECT_EQ(rx.wait(20s), 0) << kvtest::readFile(rig.dir / "rx.log");
        std::vector<simtest::Raster> got;
        for (int n = 1; n <= 3; ++n) {
            char ext[8];
            // The pages lie in files ending in .001, .002 and .003. Going through them by number
            // gives the page order, and a missing one shows in the count of 3.
            std::snprintf(ext, sizeof ext, ".%03d", n);
            for (auto& p : simtest::readTiff(prefix.string() + ext)) got.push_back(p);
        }
        expectOurPages(doc, got);
    }
    // Our port dropped DTR when it closed; efax cannot raise it on a pseudo-terminal.
    ASSERT_EQ(rig.sim.control("a", "DTR 1"), "OK");
    {
        std::vector<simtest::Raster> theirs;
        // The page files are added after the number, so their order in this list is the order in
        // which they are sent.
        std::vector<std::string> argv = {"efax", "-d", rig.sim.devicePath("a").string(), "-o1", "-v", "ewinchmr", "-t", "200"};
        for (int i = 0; i < 3; ++i) {
            theirs.push_back(simtest::makePage(200, 21 + i));
            std::filesystem::path pbm = rig.dir / ("e" + std::to_string(i) + ".pbm"), tif = rig.dir / ("e" + std::to_string(i) + ".tif");
            simtest::writePbm(pbm, theirs.back());
            // efix writes to standard output, hence the shell for the redirection. The arguments
            // after the script become $0 and $1, so the paths need no quoting of their own within
            // it.
            simtest::Child efix({"sh", "-c", "efix -i pbm -o tiffg3 \"$0\" > \"$1\"", pbm.string(), tif.string()},
                                rig.dir / "efix.log");
            ASSERT_EQ(efix.wait(10s), 0);
            argv.push_back(tif.string());
        }
        Side rs;
        auto recv = rig.receiver(rs, "b", fcClass2_0);
        recv->StartReceiveSession();
        rig.loop.pumpFor(500ms);
        simtest::Child tx(argv, rig.dir / "tx.log");
        // The loop has to run while efax sends, so our side is waited for first; tx.wait alone
        // would leave the receiver without events.
        ASSERT_TRUE(waitFor(rig, rs, 120s)) << rig.sim.transcript("b") << kvtest::readFile(rig.dir / "tx.log");
        EXPECT_EQ(tx.wait(20s), 0) << kvtest::readFile(rig.dir / "tx.log");
        EXPECT_EQ(rs.code, 0) << rig.sim.transcript("b");
        auto got = apfPages(rs.received);
        ASSERT_EQ(got.size(), 3u);
        // efax writes its own header over the top rows.
        for (size_t p = 0; p < 3; ++p)
            EXPECT_TRUE(simtest::pageMatches(theirs[p], got[p], simtest::kHeaderRows)) << "page " << p + 1;
    }
}

// Pages long enough (many seconds on the line) for a hang-up to land inside them.
void writeLongApf(const std::string& path, int pages, int lines) {
    TApfWriter w;
    w.CreateApfFile(path);
    TMHEncoder enc;
    for (int p = 0; p < pages; ++p) {
        for (int l = 0; l < lines; ++l) {
            uint8_t raster[216] = {};
            // Sets 12 bytes, 17 apart, which stay distinct as 11 * 17 = 187 is below 216. The
            // first line of page 0 uses bytes 0, 17 up to 187, and each further line shifts them
            // by 5, wrapped into the row. Scattered marks code into many short runs, which makes
            // the page data long.
            for (int b = 0; b < 12; ++b) raster[(l * 5 + b * 17 + p) % 216] = 0x5A;
            enc.EncodeRasterLine(raster, sizeof raster);
            w.WriteApfLine(enc.Data(), enc.ByteCount(), false);
        }
        // The call without data and with true ends the page; the lines before it pass false.
        w.WriteApfLine(nullptr, 0, true);
    }
    w.CloseApfFile();
}

// Busy, no answer, a page refused three times and hang-ups in mid-page.
void failuresGiveTheirCodes(TFaxClass cls) {
    kvtest::TempDir work("kvc2fail");
    std::filesystem::path theirDoc = work / "send.tif";
    simtest::writeTiff(theirDoc, {simtest::makePage(1200, 9), simtest::makePage(1200, 10)});
    // The sender's calls to 500 and the receiver's call from 600 both break off in page 1, while
    // 300 and 301 never connect.
    Rig rig(std::string(kModems) + "line 300 busy\nline 301 noanswer\noption noanswer_after=2\n" +
            "terminal 500 receive=" + (work / "in.tif").string() + " hangup_page=1\n" +
            "terminal 600 send=" + theirDoc.string() + " hangup_page=1\n");
    std::string doc = (rig.dir / "doc.apf").string();
    writeLongApf(doc, 2, 1500);
    {
        SCOPED_TRACE(name(cls));
        // No answer shares the code of a busy line, because the modem itself reports it; a refused
        // page ends as a session error and a hang-up in mid-page as a bad modem result.
        struct Case {
            const char* number;
            const char* refuse;  // control command before the call, or none
            int code;
        } cases[] = {
            {"300", nullptr, ec::FaxBusy},
            {"301", nullptr, ec::FaxBusy},
            {"200", "REFUSE 1 3", ec::FaxSessionError},
            {"500", nullptr, ec::FaxBadModemResult},
        };
        for (auto& c : cases) {
            SCOPED_TRACE(c.number);
            // The port of the case before dropped DTR when it closed, so the line is raised again
            // for this one.
            ASSERT_EQ(rig.sim.control("a", "DTR 1"), "OK");
            if (c.refuse) {
                // Refuses page 1 three times, enough to use up both resends and make the sender
                // cancel.
                ASSERT_EQ(rig.sim.control("a", c.refuse), "OK");
            }
            Side rs, ss;
            std::unique_ptr<TFxReceiveFax> recv;
            // Number 200 is the one case answered by our own receiver; for the others recv stays
            // null and the emulator plays the far end.
            if (std::string(c.number) == "200") {
                recv = rig.receiver(rs, "b", cls);
                recv->StartReceiveSession();
                rig.loop.pumpFor(300ms);
            }
            // Empties the record, so that the AT+FKS looked for below must come from this call.
            rig.sim.control("a", "TRANSCRIPT CLEAR");
            auto send = rig.sender(ss, "a", cls, c.number, doc);
            // A single attempt, so that a busy line finishes the session at once instead of being
            // dialled again.
            send->SetDialAttempts(1);
            send->StartSendSession();
            ASSERT_TRUE(waitFor(rig, ss, 120s)) << rig.sim.transcript("a");
            EXPECT_EQ(ss.code, c.code) << rig.sim.transcript("a");
            if (c.refuse) {
                EXPECT_NE(rig.sim.transcript("a").find("> AT+FKS"), std::string::npos) << rig.sim.transcript("a");
                // Our receiver hears the call begin (the sender's DCS follows the DIS at
                // once) and end before any page: the refused page never reached the line.
                if (recv && !waitFor(rig, rs, 30s)) recv->CancelSession();
                EXPECT_EQ(rs.logs, (std::vector<int>{lcReceiveStart, lcReceiveFail}));
            }
        }
        // The calling terminal hangs up in the middle of the first page.
        Side rs;
        // The case of number 200 used modem b and closed its port, so DTR is raised here as well.
        ASSERT_EQ(rig.sim.control("b", "DTR 1"), "OK");
        auto recv = rig.receiver(rs, "b", cls);
        recv->StartReceiveSession();
        rig.loop.pumpFor(500ms);
        ASSERT_EQ(rig.sim.control("b", "DIAL 600"), "OK");
        ASSERT_TRUE(waitFor(rig, rs, 120s)) << rig.sim.transcript("b");
        // The same kind of hang-up has another code on this side: the receiver reports a session
        // error where the sender reported a bad modem result.
        EXPECT_EQ(rs.code, ec::FaxSessionError) << rig.sim.transcript("b");
        EXPECT_EQ(rs.logs, (std::vector<int>{lcReceiveStart, lcReceiveFail}));
    }
}

// A separate test for each class gives each its own Rig, so refusals and line states of one cannot
// reach the other.
TEST(Class2Call, FailuresGiveTheirCodesInClass2) { failuresGiveTheirCodes(fcClass2); }

TEST(Class2Call, FailuresGiveTheirCodesInClass20) { failuresGiveTheirCodes(fcClass2_0); }

}  // namespace
