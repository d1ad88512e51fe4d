// The emulator's modems as a host sees them: AT answers, call set-up through the
// exchange, the control socket (modem lines, faults, transcript), flow control and a
// clean end. All quick: no whole fax call here.

#include "simtools.h"
#include "support/modemsim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using simtest::AtPort;

namespace {

const char* kConfig =
    "modem a number=100 classes=0,1,1.0\n"
    "modem b number=200 rings=1\n"
    "line 300 busy\n"
    "line 301 noanswer\n"
    "line 302 voice\n"
    "line 303 nodialtone\n"
    "option noanswer_after=1 voice_after=1\n";

TEST(ModemSimAt, AnswersCommandsLikeAClassOneModem) {
    kvtest::ModemSim sim;
    sim.start(kConfig);
    AtPort a(sim.devicePath("a"));
    AtPort b(sim.devicePath("b"));
    struct Case {
        AtPort* port;
        const char* cmd;
        const char* expect;
    } cases[] = {
        {&a, "ATE0Q0V1X4S0=0S2=43", "OK"},  // our engine's init string
        {&a, "AT+FCLASS=?", "\r\n0,1,1.0\r\n\r\nOK\r\n"},
        {&b, "ATE0", "OK"},
        {&b, "AT+FCLASS=?", "\r\n0,1\r\n\r\nOK\r\n"},
        {&b, "AT+FCLASS=2", "ERROR"},     // not in its class list
        {&b, "AT+FCLASS=1.0", "ERROR"},
        {&a, "AT+FCLASS=1.0", "OK"},
        {&a, "AT+FCLASS=1", "OK"},
        {&a, "AT+FTM=?", "96"},           // the modulations come from T.31
        {&a, "AT+FLO=2", "OK"},
        {&a, "AT+FLO=7", "ERROR"},
        {&a, "ATS0?", "000"},
        {&b, "ATS0?", "001"},             // rings=1 presets auto-answer
    };
    for (const auto& c : cases) {
        std::string answer = c.port->command(c.cmd);
        EXPECT_NE(answer.find(c.expect), std::string::npos) << c.cmd << " -> " << answer;
    }
    // The escape sequence, with no line end, while the modem is in command state anyway.
    a.send("+++");
    EXPECT_NE(a.readUntil("OK", 2s).find("OK"), std::string::npos);
}

TEST(ModemSimAt, DialledNumbersGiveTheirResultCodes) {
    kvtest::ModemSim sim;
    sim.start(kConfig);
    AtPort a(sim.devicePath("a"));
    a.command("AT+FCLASS=1");
    struct Case {
        const char* number;
        const char* result;
    } cases[] = {
        {"300", "BUSY"}, {"301", "NO ANSWER"}, {"302", "VOICE"}, {"303", "NO DIALTONE"}, {"999", "NO ANSWER"},
    };
    static const char* finals[] = {"BUSY", "NO ANSWER", "VOICE", "NO DIALTONE", "NO CARRIER"};
    for (const auto& c : cases) {
        std::string answer = a.command(std::string("ATDT") + c.number, 10s);
        EXPECT_NE(answer.find(c.result), std::string::npos) << c.number << " -> " << answer;
        // One final result per dial, and the modem is ready for the next command.
        int results = 0;
        for (const char* f : finals) results += answer.find(f) != std::string::npos;
        EXPECT_EQ(results, 1) << c.number << " -> " << answer;
        EXPECT_NE(a.command("AT").find("OK"), std::string::npos) << c.number;
    }
    // None of these left the modem off hook or with a carrier.
    EXPECT_EQ(sim.control("a", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=0");
}

TEST(ModemSimAt, ModemToModemCallConnectsBothAndRings) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\nmodem c number=300\n");
    AtPort a(sim.devicePath("a")), b(sim.devicePath("b")), c(sim.devicePath("c"));
    for (AtPort* p : {&a, &b, &c}) p->command("AT+FCLASS=1");
    a.send("ATD200\r");
    EXPECT_NE(b.readUntil("RING", 3s).find("RING"), std::string::npos);
    EXPECT_EQ(sim.control("b", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=1");
    b.send("ATA\r");
    // The answerer sends CED and flags, the caller hears the flags: both report CONNECT.
    EXPECT_NE(b.readUntil("CONNECT", 8s).find("CONNECT"), std::string::npos);
    EXPECT_NE(a.readUntil("CONNECT", 8s).find("CONNECT"), std::string::npos);
    EXPECT_EQ(sim.control("a", "STATUS"), "OK CD=1 CTS=1 DSR=1 RI=0");
    // A third modem calling either of them hears busy.
    EXPECT_NE(c.command("ATD200", 5s).find("BUSY"), std::string::npos);
    // Dropping DTR hangs up (&D2); the far end loses the carrier.
    EXPECT_EQ(sim.control("a", "DTR 0"), "OK");
    EXPECT_NE(b.readUntil("NO CARRIER", 3s).find("NO CARRIER"), std::string::npos);
    EXPECT_EQ(sim.control("a", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=0");
    EXPECT_EQ(sim.control("a", "DTR 1"), "OK");
    std::string t = sim.transcript("a");
    EXPECT_NE(t.find("> ATD200\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("< ATD200\n"), std::string::npos) << "echo taken for an answer: " << t;
    EXPECT_NE(t.find("< CONNECT\n"), std::string::npos) << t;
    EXPECT_NE(t.find("! DTR dropped\n"), std::string::npos) << t;
    sim.control("a", "TRANSCRIPT CLEAR");
    EXPECT_EQ(sim.transcript("a"), "");
}

// A program that closes its port (or dies) drops DTR, as a serial line with HUPCL does:
// its call ends and the far end loses the carrier.
TEST(ModemSimAt, ClosingThePortHangsUp) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200 rings=1\n");
    AtPort a(sim.devicePath("a"));
    a.command("AT+FCLASS=1");
    {
        AtPort b(sim.devicePath("b"));
        b.command("AT+FCLASS=1");
        a.send("ATD200\r");
        ASSERT_NE(b.readUntil("CONNECT", 8s).find("CONNECT"), std::string::npos);
    }
    EXPECT_NE(a.readUntil("NO CARRIER", 3s).find("NO CARRIER"), std::string::npos);
    EXPECT_EQ(sim.control("b", "STATUS"), "OK CD=0 CTS=1 DSR=1 RI=0");
    EXPECT_NE(sim.transcript("b").find("! port closed, DTR dropped"), std::string::npos);
}

// Faults of a modem-to-modem call: the line drops at its time; a dead line lets the
// answerer's signals reach nobody.
TEST(ModemSimFaults, HangupAfterAndDroppedAudio) {
    struct Case {
        const char* faults;
        bool callerConnects;
        bool dropsByItself;
    } cases[] = {
        {"hangup_after=6", true, true},  // CED and flags take some 3 s
        {"drop=100", false, false},
    };
    for (const auto& c : cases) {
        kvtest::ModemSim sim;
        sim.start("modem a number=100\nmodem b number=200 rings=1\n");
        ASSERT_EQ(sim.control("a", std::string("FAULTS ") + c.faults), "OK");
        AtPort a(sim.devicePath("a")), b(sim.devicePath("b"));
        a.command("AT+FCLASS=1");
        b.command("AT+FCLASS=1");
        a.send("ATD200\r");
        EXPECT_NE(b.readUntil("CONNECT", 8s).find("CONNECT"), std::string::npos) << c.faults;
        std::string callerSaw = a.readUntil("CONNECT", 2s);
        EXPECT_EQ(callerSaw.find("CONNECT") != std::string::npos, c.callerConnects) << c.faults << ": " << callerSaw;
        std::string later = a.readUntil("NO CARRIER", 5s);
        EXPECT_EQ(later.find("NO CARRIER") != std::string::npos, c.dropsByItself) << c.faults << ": " << later;
    }
}

TEST(ModemSimControl, AnswersEveryLineOnce) {
    kvtest::ModemSim sim;
    sim.start(kConfig);
    struct Case {
        const char* cmd;
        const char* answer;
    } cases[] = {
        {"STATUS", "OK CD=0 CTS=1 DSR=1 RI=0"},
        {"DTR 1", "OK"},
        {"DTR 2", "ERR expected 0 or 1"},
        {"RTS 0", "OK"},
        {"RTS 1", "OK"},
        {"FAULTS noise=-50 drop=2 hangup_page=2", "OK"},
        {"FAULTS noise=loud", "ERR bad fault noise=loud"},
        {"FAULTS volume=3", "ERR bad fault volume=3"},
        {"FAULTS", "OK"},
        {"RESULT 555", "OK none"},
        {"DIAL 555", "ERR no terminal 555"},
        {"HANGUP", "OK"},
        {"REBOOT", "ERR unknown command"},
    };
    for (const auto& c : cases) EXPECT_EQ(sim.control("a", c.cmd), c.answer) << c.cmd;
}

TEST(ModemSimControl, RtsOffHoldsTheModemsAnswers) {
    kvtest::ModemSim sim;
    sim.start(kConfig);
    AtPort a(sim.devicePath("a"));
    ASSERT_EQ(sim.control("a", "RTS 0"), "OK");
    a.send("ATI3\r");
    EXPECT_EQ(a.readUntil("OK", 500ms).find("OK"), std::string::npos);
    ASSERT_EQ(sim.control("a", "RTS 1"), "OK");
    EXPECT_NE(a.readUntil("OK", 2s).find("OK"), std::string::npos);
}

TEST(ModemSimFlow, StopsReadingWhileCtsIsOff) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200 rings=1\n");
    AtPort a(sim.devicePath("a")), b(sim.devicePath("b"));
    a.command("AT+FCLASS=1");
    b.command("AT+FCLASS=1");
    a.send("ATD200\r");
    // The answering modem opens with V.21 flags (CONNECT); it ends that with one final
    // frame and then sends page data.
    ASSERT_NE(b.readUntil("CONNECT", 10s).find("CONNECT"), std::string::npos);
    b.send(std::string("\xff\x13\x80\x00\x00\x00\x00\x10\x03", 9));
    ASSERT_NE(b.readUntil("OK", 5s).find("OK"), std::string::npos);
    // Send page data far faster than 9600 bit/s can carry it.
    ASSERT_NE(b.command("AT+FTM=96", 3s).find("CONNECT"), std::string::npos);
    std::string page(60000, '\0');
    for (size_t i = 0; i < page.size(); i += 3) page[i] = 0x5A;
    size_t written = 0;
    auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until && written < page.size()) {
        ssize_t n = write(b.fd(), page.data() + written, std::min<size_t>(512, page.size() - written));
        if (n > 0) written += static_cast<size_t>(n);
        std::this_thread::sleep_for(1ms);
    }
    // CTS is off, XOFF went to the host, and the rest waits in the pty (some 20 KB), not
    // in the modem: in 1.5 s the line carries under 2 KB, so the writer was held up.
    EXPECT_EQ(sim.control("b", "STATUS"), "OK CD=1 CTS=0 DSR=1 RI=0");
    EXPECT_NE(b.readUntil("\x13", 1s).find('\x13'), std::string::npos);
    EXPECT_LT(written, 40000u);
}

TEST(ModemSimLife, StopRemovesEverythingAndTheTimeLimitHolds) {
    {
        kvtest::ModemSim sim;
        sim.start("modem a number=100\n");
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::read_symlink(sim.devicePath("a"))));
        EXPECT_TRUE(std::filesystem::is_socket(sim.dir() / "a.ctl"));
        sim.stop();
        EXPECT_FALSE(sim.running());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sim.devicePath("a"))));
        EXPECT_FALSE(std::filesystem::exists(sim.dir() / "a.ctl"));
    }

    kvtest::ModemSim limited;
    limited.start("modem a number=100\n", std::chrono::seconds(1));
    // Gone on its own, long before the harness would stop it; a loaded machine may take a while.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(limited.dir() / "a.ctl") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(limited.dir() / "a.ctl")) << "emulator outlived its limit";
}

TEST(ModemSimLife, RefusesABadConfiguration) {
    kvtest::ModemSim sim;
    EXPECT_THROW(sim.start("modem a number=100 volume=11\n"), std::runtime_error);
    EXPECT_THROW(sim.start("modem a number=100\nterminal 300\n"), std::runtime_error);  // needs send= or receive=
}

}  // namespace
