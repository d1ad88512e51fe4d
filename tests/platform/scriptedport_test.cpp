// The scripted port replays a modem transcript on virtual time: replies arrive when the
// script says, timers run out without real waiting, and deviations are reported.
#include "platform/scriptedport.h"

#include <gtest/gtest.h>

using namespace kv;
using namespace kv::faxport;

namespace {

// A tiny command/response machine in the shape of the engine's: writes a command, then
// waits on a data trigger for a line, with a response timer as time-out.
struct MiniSession {
    Port& port;
    int data = 0, timer = 0;
    // Holds an unfinished line between handler calls, since a reply may come in pieces.
    std::string response;
    std::vector<std::string> lines;
    bool timedOut = false;
    TimePoint gotLineAt{};

    explicit MiniSession(Port& p) : port(p) {
        data = port.addDataTrigger();
        timer = port.addTimerTrigger();
        port.registerHandler([this](unsigned msg, int trigger, std::int64_t lParam) {
            EXPECT_EQ(Port::fromLParam(lParam), &port);
            // Only this session's own timer counts as a time-out. Input is read below whichever
            // trigger called, so a line that is already waiting is not lost.
            if (msg == kTriggerTimer && trigger == timer) timedOut = true;
            char c;
            // Drains the port until getChar returns something other than ecOK, because one trigger
            // can stand for several waiting characters.
            while (port.getChar(c) == ecOK) {
                response += c;
                // The size is tested first because size() - 2 is unsigned and would wrap on a
                // shorter string. With "OK\r\n" the size is 4, the last two characters match, and
                // substr(0, 2) gives "OK".
                if (response.size() >= 2 && response.compare(response.size() - 2, 2, "\r\n") == 0) {
                    lines.push_back(response.substr(0, response.size() - 2));
                    response.clear();
                    gotLineAt = port.clock().now();
                    // The line is complete, so the response timer is switched off; left running,
                    // it could still set timedOut.
                    port.setTimerTrigger(timer, 0, false);
                }
            }
        });
    }
    void command(const std::string& cmd, int timeoutTicks = 182) {
        port.putString(cmd);
        // The timer is started after the command is written, so the time allowed counts from
        // there.
        port.setTimerTrigger(timer, timeoutTicks);
    }
};

}  // namespace

TEST(ScriptedPort, RepliesArriveOnTheScriptedTick) {
    ManualClock clock;
    ScriptedPort port(clock);
    port.expect("AT+FTM=96\r").reply("CONNECT\r\n", ticks(3));
    ASSERT_EQ(port.open(), ecOK);
    MiniSession s(port);
    TimePoint start = clock.now();
    s.command("AT+FTM=96\r");
    EXPECT_TRUE(port.run([&] { return !s.lines.empty(); }));
    ASSERT_EQ(s.lines, std::vector<std::string>{"CONNECT"});
    // Equality can be demanded because the clock is a manual one: the reply is scripted three
    // ticks after the command, and real time spent in the test does not count.
    EXPECT_EQ(s.gotLineAt - start, ticks(3));
    EXPECT_TRUE(port.done());
    EXPECT_TRUE(port.errors().empty());
}

TEST(ScriptedPort, SilenceLetsTheResponseTimerRunOutOnVirtualTime) {
    ManualClock clock;
    ScriptedPort port(clock);
    port.expect("ATH\r");  // the modem never answers
    ASSERT_EQ(port.open(), ecOK);
    MiniSession s(port);
    TimePoint start = clock.now();
    s.command("ATH\r", 182);
    EXPECT_TRUE(port.run([&] { return s.timedOut; }));
    EXPECT_EQ(clock.now() - start, ticks(182));
    EXPECT_TRUE(s.lines.empty());
}

TEST(ScriptedPort, ReportsOutputThatDiffersFromTheTranscript) {
    ManualClock clock;
    ScriptedPort port(clock);
    port.expect("AT+FRM=96\r").reply("CONNECT\r\n");
    ASSERT_EQ(port.open(), ecOK);
    MiniSession s(port);
    s.command("AT+FRM=72\r");
    // The result is not checked, since this test is about the reported deviation and not about
    // whether a reply follows it.
    port.run([&] { return !s.lines.empty(); });
    ASSERT_EQ(port.errors().size(), 1u);
    // The error has to quote what was really written, not only what the transcript expected.
    EXPECT_NE(port.errors()[0].find("AT+FRM=72"), std::string::npos);
}

TEST(ScriptedPort, ExpectUntilCapturesPageDataUpToTheTerminator) {
    ManualClock clock;
    ScriptedPort port(clock);
    port.expect("AT+FTM=96\r").reply("CONNECT\r\n", ticks(2)).expectUntil("\x10\x03").reply("OK\r\n", ticks(1));
    ASSERT_EQ(port.open(), ecOK);
    MiniSession s(port);
    s.command("AT+FTM=96\r");
    // Page data may go out only after CONNECT, so the first line is awaited before the script
    // reaches its expectUntil step.
    ASSERT_TRUE(port.run([&] { return s.lines.size() == 1; }));
    // The explicit length is needed because the data starts with a zero byte; built from the bare
    // literal, the string would be empty. The doubled 0x10 also checks that this byte alone does
    // not end the capture.
    port.putString(std::string("\x00\x10\x10\xFF", 4));
    port.putString("\x10\x03");
    ASSERT_TRUE(port.run([&] { return s.lines.size() == 2; }));
    EXPECT_EQ(s.lines[1], "OK");
    ASSERT_EQ(port.captures().size(), 1u);
    // The capture joins both writes and keeps the terminator: 4 data bytes plus 2 make 6.
    EXPECT_EQ(port.captures()[0], std::string("\x00\x10\x10\xFF\x10\x03", 6));
    EXPECT_TRUE(port.done());
    EXPECT_TRUE(port.errors().empty());
}

TEST(ScriptedPort, SynchronousWaitRunsTheScriptAndMovesTheClock) {
    ManualClock clock;
    ScriptedPort port(clock);
    port.expect("AT\r").reply("OK\r\n", ticks(5));
    ASSERT_EQ(port.open(), ecOK);
    TimePoint start = clock.now();
    // No handler is registered here; the waits below have to drive the script themselves.
    port.putString("AT\r");
    EXPECT_FALSE(port.waitForInputTicks(2));  // too early
    EXPECT_EQ(clock.now() - start, ticks(2));
    EXPECT_TRUE(port.waitForInputTicks(10));
    // The second wait allows 10 ticks but ends when the reply comes, 3 ticks after the first
    // wait's 2, so the clock stands at 5 and not at 12.
    EXPECT_EQ(clock.now() - start, ticks(5));
}

TEST(ScriptedPort, FarEndHoldsRepliesWhileWeSentXoff) {
    ManualClock clock;
    ScriptedPort port(clock);
    // A reply with no expect before it needs no output from us to start.
    port.reply(std::string(100, 'x'));
    port.setInSize(100);
    ASSERT_EQ(port.open(), ecOK);
    // XOFF goes out at 40 waiting bytes and XON once reading has brought them down to 10. The 100
    // scripted bytes are enough to reach the upper mark twice.
    port.swFlowEnable(40, 10);
    // The predicate never holds, so the run always lasts its full two ticks.
    port.run([] { return false; }, ticks(2));
    // At 40 waiting bytes we sent XOFF; the far end stopped there.
    EXPECT_EQ(port.inBuffUsed(), 40u);
    EXPECT_EQ(port.flowSent(), std::string(1, kXoff));
    char buf[40];
    ASSERT_EQ(port.getBlock(buf, 30), ecOK);  // down to the resume level: XON
    // flowSent keeps everything sent so far, so the earlier XOFF is still in front of the XON.
    EXPECT_EQ(port.flowSent(), (std::string{kXoff, kXon}));
    port.run([] { return false; }, ticks(2));
    EXPECT_EQ(port.inBuffUsed(), 40u);  // 10 left plus 30 more until XOFF again
}

TEST(ScriptedPort, OpenFailureAndCarrierSteps) {
    ManualClock clock;
    ScriptedPort port(clock);
    // The failure is used up by one open, so the second attempt below succeeds.
    port.failOpen(ecAlreadyOpen);
    EXPECT_EQ(port.open(), ecAlreadyOpen);
    ASSERT_EQ(port.open(), ecOK);
    // The delays add up: carrier comes at tick 4 and drops 4 ticks after that, at tick 8.
    port.carrier(true, ticks(4)).carrier(false, ticks(4));
    int status = port.addStatusTrigger(StatusTrigger::ModemStatus);
    std::vector<std::pair<bool, TimePoint>> changes;
    port.registerHandler([&](unsigned msg, int trigger, std::int64_t) {
        if (msg == kTriggerStatus && trigger == status) {
            changes.emplace_back(port.checkDcd(), clock.now());
            // The handler arms the trigger again so that the second carrier change is reported as
            // well.
            port.setStatusTrigger(status, 0);
        }
    });
    TimePoint start = clock.now();
    port.setStatusTrigger(status, 0);
    port.run([&] { return changes.size() == 2; });
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], std::make_pair(true, start + ticks(4)));
    EXPECT_EQ(changes[1], std::make_pair(false, start + ticks(8)));
}

TEST(ScriptedPort, SoftwareFlowWorksInTheChosenDirectionsOnly) {
    struct Case {
        SwFlow options;
        bool weSendXoff;
        bool weHonourXoff;
    };
    const Case cases[] = {
        {SwFlow::Both, true, true},
        {SwFlow::Receive, true, false},
        {SwFlow::Transmit, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.options));
        ManualClock clock;
        ScriptedPort port(clock);
        port.setInSize(100);
        ASSERT_EQ(port.open(), ecOK);
        port.setSwFlowOptions(c.options);
        port.swFlowEnable(50, 10);
        // One reply tests both directions: the leading XOFF asks us to stop sending, and the 60
        // bytes after it pass our own limit of 50.
        port.reply(std::string(1, kXoff) + std::string(60, 'r'));
        port.run([] { return false; }, ticks(1));
        // Compares two truths: flowSent must be exactly one XOFF where receive flow is chosen, and
        // anything else where it is not.
        EXPECT_EQ(port.flowSent() == std::string(1, kXoff), c.weSendXoff);
        port.putString("AT\r");
        port.run([] { return false; }, ticks(1));
        // Output that is still empty means the far end's XOFF held the command back; with Receive
        // alone the command goes out.
        EXPECT_EQ(port.written().empty(), c.weHonourXoff);
    }
}

TEST(ScriptedPort, AFailingHandlerIsLoggedAndLaterTriggersStillRun) {
    ManualClock clock;
    ScriptedPort port(clock);
    ASSERT_EQ(port.open(), ecOK);
    port.setLogging(LogState::On);
    int timer = port.addTimerTrigger();
    int calls = 0;
    port.registerHandler([&](unsigned, int, std::int64_t) {
        // The count goes up before the throw, so the first run still sees calls reach 1 and ends.
        if (++calls == 1) throw std::runtime_error("boom");
    });
    port.setTimerTrigger(timer, 1);
    port.run([&] { return calls == 1; });
    // The same trigger is armed again after the exception; reaching 2 shows that the handler is
    // still registered and the port still dispatches.
    port.setTimerTrigger(timer, 1);
    EXPECT_TRUE(port.run([&] { return calls == 2; }));
    EXPECT_NE(port.logContents().find("Trigger handler failed: boom"), std::string::npos);
}
