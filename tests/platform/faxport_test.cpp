// The tty port on real pseudo-terminal pairs: the test holds the master side and plays the
// modem. Covers triggers, hold-off, our software flow thresholds, the trace cap, exclusive
// open, the COM mapping and the emulator's control socket.
#include "platform/ttyport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <thread>

#include "support/pty.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kv::faxport;
using namespace std::chrono_literals;
using kvtest::Pty;

namespace {

// Polls pred for up to 5 s of real time.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// Returns once the dispatcher ran a whole cycle (I/O, then triggers) begun after the call:
// whatever the port was due to do by now, it has done. Work posted runs in a cycle's I/O
// part, so the second call's work runs after the first one's cycle evaluated the triggers.
void settle(Port& port) {
    port.invoke([] {});
    port.invoke([] {});
}

struct Recorder {
    std::mutex m;
    std::vector<std::pair<unsigned, int>> calls;
    std::string data;
    bool onDispatcher = true;
    void attach(Port& port, bool readInput = true) {
        port.registerHandler([this, &port, readInput](unsigned msg, int trigger, std::int64_t lParam) {
            std::lock_guard<std::mutex> lock(m);
            calls.emplace_back(msg, trigger);
            if (!port.onDispatcherThread() || Port::fromLParam(lParam) != &port) onDispatcher = false;
            char c;
            while (readInput && port.getChar(c) == ecOK) data += c;
        });
    }
    std::size_t count(unsigned msg, int trigger) {
        std::lock_guard<std::mutex> lock(m);
        return std::size_t(std::count(calls.begin(), calls.end(), std::make_pair(msg, trigger)));
    }
    std::string got() {
        std::lock_guard<std::mutex> lock(m);
        return data;
    }
};

}  // namespace

TEST(FaxPort, DataFlowsBothWaysAndDataTriggersRunOnTheDispatcher) {
    Pty pty;
    TtyPort port;
    port.setDevicePath(pty.slave);
    ASSERT_EQ(port.open(), ecOK);
    int data = port.addDataTrigger();
    ASSERT_GT(data, 0);
    Recorder rec;
    rec.attach(port);

    pty.write("OK\r\n");
    EXPECT_TRUE(eventually([&] { return rec.got() == "OK\r\n"; }));
    EXPECT_GE(rec.count(kTriggerAvail, data), 1u);
    EXPECT_TRUE(rec.onDispatcher);

    std::string block(3000, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7);
    ASSERT_EQ(port.putString("AT+FTM=96\r"), ecOK);
    ASSERT_EQ(port.putBlock(block.data(), block.size()), ecOK);
    EXPECT_EQ(pty.read(10 + block.size()), "AT+FTM=96\r" + block);

    // A block larger than the free output space is refused whole.
    std::string tooBig(kDefaultBufferSize + 1, 'x');
    EXPECT_EQ(port.putBlock(tooBig.data(), tooBig.size()), ecOutputBufferTooSmall);

    bool ranOnDispatcher = false;
    port.invoke([&] { ranOnDispatcher = port.onDispatcherThread(); });
    EXPECT_TRUE(ranOnDispatcher);
}

// Work posted to the dispatcher runs only at its top level: a handler that waits (a pause,
// a read) must not find the work queued behind it run inside its wait, since that work
// (a component going away) may free what the handler still uses.
TEST(FaxPort, PostedWorkNeverRunsInsideAWaitOnTheDispatcher) {
    Pty pty;
    TtyPort port;
    port.setDevicePath(pty.slave);
    ASSERT_EQ(port.open(), ecOK);
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(what);
    };
    std::atomic<bool> waiting{false};
    port.post([&] {
        note("handler starts");
        waiting = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) port.processEvents();
        port.waitForInput(port.clock().now() + std::chrono::milliseconds(100));
        note("handler ends");
    });
    while (!waiting) std::this_thread::yield();
    port.invoke([&] { note("queued work"); });
    EXPECT_EQ(order, (std::vector<std::string>{"handler starts", "handler ends", "queued work"}));
}

TEST(FaxPort, TimerTriggersFireOnTheInjectedClock) {
    Pty pty;
    ManualClock clock;
    TtyPort port(clock);
    port.setDevicePath(pty.slave);
    ASSERT_EQ(port.open(), ecOK);
    int t1 = port.addTimerTrigger(), t2 = port.addTimerTrigger();
    Recorder rec;
    rec.attach(port);
    ASSERT_EQ(port.setTimerTrigger(t1, 5), ecOK);
    ASSERT_EQ(port.setTimerTrigger(t2, 10), ecOK);
    EXPECT_EQ(port.setTimerTrigger(999, 1), ecBadTriggerHandle);

    clock.advance(ticks(4));
    settle(port);
    EXPECT_EQ(rec.count(kTriggerTimer, t1), 0u);
    clock.advance(ticks(1));
    EXPECT_TRUE(eventually([&] { return rec.count(kTriggerTimer, t1) == 1; }));
    EXPECT_EQ(rec.count(kTriggerTimer, t2), 0u);

    // Re-arming moves the deadline; a removed timer never fires.
    ASSERT_EQ(port.setTimerTrigger(t2, 10), ecOK);  // now due 15 ticks after start
    clock.advance(ticks(6));
    settle(port);
    EXPECT_EQ(rec.count(kTriggerTimer, t2), 0u);
    ASSERT_EQ(port.removeTrigger(t2), ecOK);
    clock.advance(ticks(20));
    settle(port);
    EXPECT_EQ(rec.count(kTriggerTimer, t2), 0u);
    EXPECT_EQ(rec.count(kTriggerTimer, t1), 1u);
}

TEST(FaxPort, OutputSpaceAndLevelTriggersFireAsTheBufferDrains) {
    Pty pty;
    TtyPort port;
    port.setDevicePath(pty.slave);
    ASSERT_EQ(port.open(), ecOK);
    port.swFlowEnable(7000, 1000);
    int space = port.addStatusTrigger(StatusTrigger::OutputSpace);
    int level = port.addStatusTrigger(StatusTrigger::OutputLevel);
    Recorder rec;
    rec.attach(port);

    // The far end holds us off; the output buffer stays full.
    pty.write(std::string(1, kXoff));
    ASSERT_TRUE(eventually([&] { return port.inBuffUsed() == 0 && port.swFlowOn(); }));
    settle(port);
    std::string block(kDefaultBufferSize, 'p');
    ASSERT_EQ(port.putBlock(block.data(), block.size()), ecOK);
    ASSERT_EQ(port.setStatusTrigger(space, 4096), ecOK);
    ASSERT_EQ(port.setStatusTrigger(level, 0), ecOK);
    settle(port);
    EXPECT_EQ(port.outBuffFree(), 0u);
    EXPECT_EQ(rec.count(kTriggerStatus, space), 0u);
    EXPECT_EQ(rec.count(kTriggerStatus, level), 0u);

    pty.write(std::string(1, kXon));
    EXPECT_EQ(pty.read(block.size()), block);
    EXPECT_TRUE(eventually([&] { return rec.count(kTriggerStatus, level) == 1; }));
    EXPECT_EQ(rec.count(kTriggerStatus, space), 1u);
    EXPECT_EQ(port.inBuffUsed(), 0u);  // XON and XOFF are not data
}

TEST(FaxPort, HoldOffDelaysHandlersWithoutLosingBytes) {
    Pty pty;
    TtyPort port;
    port.setDevicePath(pty.slave);
    ASSERT_EQ(port.open(), ecOK);
    int data = port.addDataTrigger();
    int timer = port.addTimerTrigger();
    Recorder rec;
    rec.attach(port, false);

    port.setHandlerBusy(true);
    ASSERT_EQ(port.setTimerTrigger(timer, 1), ecOK);
    const TimePoint due = port.clock().now() + ticks(1);
    std::string bytes;
    for (int i = 0; i < 2000; ++i) bytes += char('a' + i % 26);
    pty.write(bytes);
    ASSERT_TRUE(eventually([&] { return port.inBuffUsed() == bytes.size(); }));
    ASSERT_TRUE(eventually([&] { return port.clock().now() >= due; }));  // the timer ran out
    settle(port);
    EXPECT_TRUE(rec.calls.empty());

    port.setHandlerBusy(false);
    EXPECT_TRUE(eventually([&] { return rec.count(kTriggerTimer, timer) == 1 && rec.count(kTriggerAvail, data) == 1; }));
    std::string got(bytes.size(), '\0');
    ASSERT_EQ(port.getBlock(got.data(), got.size()), ecOK);
    EXPECT_EQ(got, bytes);
}

TEST(FaxPort, SendsXoffAtTheFullLevelAndXonAtTheResumeLevel) {
    Pty pty;
    TtyPort port;
    port.setDevicePath(pty.slave);
    ASSERT_EQ(port.open(), ecOK);
    port.swFlowEnable(1000, 200);

    pty.write(std::string(999, 'd'));
    ASSERT_TRUE(eventually([&] { return port.inBuffUsed() == 999; }));
    EXPECT_EQ(pty.read(1, 50ms), "");  // below the full level: nothing
    pty.write("d");
    EXPECT_EQ(pty.read(1), std::string(1, kXoff));

    char buf[1000];
    ASSERT_EQ(port.getBlock(buf, 799), ecOK);  // 201 left
    EXPECT_EQ(pty.read(1, 50ms), "");
    char c;
    ASSERT_EQ(port.getChar(c), ecOK);  // 200: the resume level
    EXPECT_EQ(pty.read(1), std::string(1, kXon));

    port.swFlowDisable();
    pty.write(std::string(1500, 'e'));
    ASSERT_TRUE(eventually([&] { return port.inBuffUsed() == 1700; }));
    EXPECT_EQ(pty.read(1, 50ms), "");
}

TEST(FaxPort, TraceAndLogStopAtTheirCapAndDumpToTheirFiles) {
    kvtest::TempDir dir;
    Pty pty;
    TtyPort port;
    port.setDevicePath(pty.slave);
    port.setLogSize(50'000'000);
    EXPECT_EQ(port.logSize(), kMaxLogSize);
    port.setLogSize(400);
    port.setTraceName((dir / "port.trc").string());
    port.setLogName((dir / "port.log").string());
    ASSERT_EQ(port.open(), ecOK);
    port.setTracing(LogState::On);
    port.setLogging(LogState::On);

    for (int i = 0; i < 20; ++i) {
        pty.write(std::string(50, 'r'));
        ASSERT_TRUE(eventually([&] { return port.inBuffUsed() == std::size_t(50 * (i + 1)); }));
    }
    std::string trace = port.traceContents();
    EXPECT_GT(trace.size(), 100u);
    EXPECT_LE(trace.size(), 400u);
    EXPECT_NE(trace.find(" R rrrr"), std::string::npos);

    port.addLogEntry(11, 8, "ErrorCode:-6006");
    port.setLogging(LogState::Pause);
    port.addLogText("while paused");
    port.setLogging(LogState::On);
    port.addLogText(std::string(500, 'x'));  // over the cap: dropped
    port.setLogging(LogState::Dump);
    port.setTracing(LogState::Dump);
    std::string log = kvtest::readFile(dir / "port.log");
    EXPECT_NE(log.find("11/8  ErrorCode:-6006"), std::string::npos);
    EXPECT_EQ(log.find("while paused"), std::string::npos);
    EXPECT_EQ(log.find("xxxx"), std::string::npos);
    EXPECT_EQ(kvtest::readFile(dir / "port.trc"), trace);
    EXPECT_EQ(port.logContents(), "");
    port.addLogText("after the dump");  // collecting stopped with the dump
    EXPECT_EQ(port.logContents(), "");
}

TEST(FaxPort, OpeningAPortThatAnotherProcessHoldsFails) {
    Pty pty;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    TtyPort port;
    port.setDevicePath(pty.slave);
    EXPECT_EQ(port.open(), ecAlreadyOpen);
    EXPECT_THROW(port.setOpen(true), PortError);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(port.open(), ecOK);

    // A second port object of this process is refused as well.
    TtyPort second;
    second.setDevicePath(pty.slave);
    EXPECT_EQ(second.open(), ecAlreadyOpen);
}

TEST(FaxPort, UucpLockFilesAreHonouredAndStaleOnesReplaced) {
    kvtest::TempDir locks;
    Pty pty;
    std::string lockName = "LCK.." + pty.slave.substr(5);
    std::replace(lockName.begin(), lockName.end(), '/', '_');
    auto lockFile = locks / lockName;

    struct Case {
        const char* what;
        std::function<std::string()> content;
        int expected;
    };
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    std::vector<Case> cases = {
        {"held by a live process", [] { return "         1\n"; }, ecAlreadyOpen},
        {"left by a dead process", [&] { return std::to_string(dead) + "\n"; }, ecOK},
        {"unreadable content", [] { return "garbage"; }, ecOK},
        {"no lock file", [] { return ""; }, ecOK},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(lockFile);
        if (!c.content().empty()) kvtest::writeFile(lockFile, c.content());
        TtyPort port;
        port.setDevicePath(pty.slave);
        port.setLockDir(locks.path().string());
        EXPECT_EQ(port.open(), c.expected);
        if (c.expected == ecOK) {
            EXPECT_EQ(std::stol(kvtest::readFile(lockFile)), long(::getpid()));
            port.close();
            EXPECT_FALSE(std::filesystem::exists(lockFile));
        }
    }
}

TEST(FaxPort, ComNumbersMapToDevicesAndCheckComPortProbesThem) {
    Pty pty;
    EXPECT_EQ(comPortDevice(1), "/dev/ttyS0");
    EXPECT_EQ(comPortDevice(12), "/dev/ttyS11");
    EXPECT_FALSE(CheckComPort(0));
    setComPortResolver([&](int n) { return n == 3 ? pty.slave : n == 4 ? std::string("/dev/kv-no-such-tty") : std::string(); });
    EXPECT_FALSE(CheckComPort(0));
    EXPECT_TRUE(CheckComPort(3));
    EXPECT_FALSE(CheckComPort(4));
    EXPECT_EQ(comPortDevice(5), "/dev/ttyS4");  // unmapped numbers keep the default

    kvtest::TempDir dir;
    kvtest::writeFile(dir / "settings.ini", "[Paths]\nx=1\n[comports]\ncom7 = " + pty.slave + "\nCOM8=/dev/kv-none\n");
    setComPortResolver(iniComPortResolver((dir / "settings.ini").string()));
    EXPECT_TRUE(CheckComPort(7));
    EXPECT_FALSE(CheckComPort(8));
    EXPECT_EQ(comPortDevice(9), "/dev/ttyS8");
    setComPortResolver([&](int n) { return n == 3 ? pty.slave : n == 4 ? std::string("/dev/kv-no-such-tty") : std::string(); });

    TtyPort port;
    port.setComNumber(3);
    EXPECT_EQ(port.devicePath(), pty.slave);
    EXPECT_EQ(port.open(), ecOK);
    {
        TtyPort inUse;  // in use still counts as present
        inUse.setComNumber(3);
        EXPECT_EQ(inUse.open(), ecAlreadyOpen);
        EXPECT_TRUE(CheckComPort(3));
    }
    TtyPort missing;
    missing.setComNumber(4);
    EXPECT_EQ(missing.open(), ecNoDevice);
    TtyPort none;
    EXPECT_EQ(none.open(), ecBadId);
    TtyPort tapi;
    tapi.setComNumber(3);
    tapi.setTapiMode(TapiMode::On);
    EXPECT_EQ(tapi.open(), ecNotOpenedByTapi);
    setComPortResolver(nullptr);
}

namespace {

// The emulator's control socket, played by the test: records commands, answers STATUS.
struct FakeControl {
    int listener = -1;
    std::thread thread;
    std::mutex m;
    std::vector<std::string> commands;
    std::atomic<bool> cd{false};
    explicit FakeControl(const std::string& path) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        thread = std::thread([this] { serve(); });
    }
    ~FakeControl() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
    }
    void serve() {
        while (true) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
            int c = ::accept(listener, nullptr, nullptr);
            if (c < 0) return;
            std::string line;
            char ch;
            while (::read(c, &ch, 1) == 1) {
                if (ch != '\n') {
                    line += ch;
                    continue;
                }
                std::string answer = "OK";
                if (line == "STATUS") answer = std::string("OK CD=") + (cd ? "1" : "0") + " CTS=1 DSR=1 RI=0";
                else if (line != "DTR 0" && line != "DTR 1" && line != "RTS 0" && line != "RTS 1") answer = "ERR unknown";
                {
                    std::lock_guard<std::mutex> lock(m);
                    commands.push_back(line);
                }
                answer += "\n";
                if (::write(c, answer.data(), answer.size()) < 0) break;
                line.clear();
            }
            ::close(c);
        }
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> lock(m);
        return commands;
    }
};

}  // namespace

TEST(FaxPort, EmulatedModemLinesGoThroughTheControlSocket) {
    kvtest::TempDir dir;
    Pty pty;
    std::filesystem::create_symlink(pty.slave, dir / "modem1");
    FakeControl ctl((dir / "modem1.ctl").string());

    TtyPort port;
    port.setDevicePath((dir / "modem1").string());
    ASSERT_EQ(port.open(), ecOK);
    EXPECT_TRUE(port.usesControlSocket());
    EXPECT_EQ(port.setDtr(false), ecOK);
    EXPECT_EQ(port.setDtr(true), ecOK);
    EXPECT_FALSE(port.checkDcd());
    ctl.cd = true;
    EXPECT_TRUE(port.checkDcd());
    EXPECT_TRUE(port.checkCts());
    EXPECT_FALSE(port.checkRi());

    // Hardware flow: RTS drops at the full level and comes back at the resume level.
    port.hwFlowEnable(100, 20, hfUseRTS | hfRequireCTS);
    pty.write(std::string(100, 'h'));
    ASSERT_TRUE(eventually([&] { return ctl.got().back() == "RTS 0"; }));
    char buf[100];
    ASSERT_EQ(port.getBlock(buf, 80), ecOK);
    EXPECT_EQ(ctl.got().back(), "RTS 1");
    std::vector<std::string> want = {"DTR 1", "RTS 1", "DTR 0", "DTR 1", "STATUS", "STATUS", "STATUS", "STATUS", "RTS 0", "RTS 1"};
    EXPECT_EQ(ctl.got(), want);

    // A carrier trigger sees the change through the socket.
    int status = port.addStatusTrigger(StatusTrigger::ModemStatus);
    Recorder rec;
    rec.attach(port);
    ASSERT_EQ(port.setStatusTrigger(status, 0), ecOK);
    ctl.cd = false;
    EXPECT_TRUE(eventually([&] { return rec.count(kTriggerStatus, status) == 1; }));
    port.close();
    EXPECT_EQ(ctl.got().back(), "DTR 0");  // closing hangs up, as on a tty
}

// What is still queued for the device when the port closes: a close after a call lets it
// go, a close at a stop flushes it first, so that a modem holding CTS low cannot keep a
// serial driver's close waiting. A pseudo-terminal keeps the bytes for its master side
// whatever the flush, but its master in packet mode is told of it (TIOCPKT_FLUSHWRITE).
TEST(FaxPort, ACloseAtAStopFlushesQueuedOutputAndAPlainCloseLetsItGo) {
    for (const bool atStop : {false, true}) {
        SCOPED_TRACE(atStop ? "close at a stop" : "plain close");
        Pty pty;
        TtyPort port;
        port.setDevicePath(pty.slave);
        ASSERT_EQ(port.open(), ecOK);
        pty.watchFlushes();
        const std::string queued(3000, 'q');
        ASSERT_EQ(port.putBlock(queued.data(), queued.size()), ecOK);
        ASSERT_TRUE(eventually([&] { return port.outBuffUsed() == 0; }));  // all in the driver
        port.setDiscardOnClose(atStop);
        port.close();
        const auto seen = pty.readUntilClosed();
        ASSERT_TRUE(seen.closed);
        EXPECT_EQ(seen.flushed, atStop);
        EXPECT_EQ(seen.data, queued);
    }
}
