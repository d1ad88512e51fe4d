// A port whose far end is a script, for testing the fax state machines on virtual time:
// it checks what the engine writes against the transcript and answers on a ManualClock.
//
//   ManualClock clock;
//   ScriptedPort port(clock);
//   port.expect("AT+FTM=96\r").reply("CONNECT\r\n", ticks(3))
//       .expectUntil("\x10\x03")                      // page data up to DLE ETX
//       .reply("OK\r\n", ticks(1));
//   port.open();
//   ... start the session (it registers its handler, arms its timers) ...
//   EXPECT_TRUE(port.run([&] { return finished; }));
//   EXPECT_TRUE(port.errors().empty()); EXPECT_TRUE(port.done());
//
// Steps run in order. expect() and expectUntil() complete when the engine has written the
// bytes; reply(), pause() and carrier() complete `after` the previous step completed. The
// thread that calls run() (or waitForInput/processEvents) is the port's dispatcher thread:
// trigger handlers run there. When nothing can happen at the current instant, run() moves
// the clock to the next deadline (a trigger's timer, a scripted reply, the output drain),
// so a 60 s engine time-out costs no real time. Output reaches the line at once unless
// setDrainRate() paces it; replies are held back while the engine's flow control (XOFF, or
// RTS off with hardware flow on) stops the far end, as a modem would.
#pragma once

#include <condition_variable>
#include <thread>

#include "platform/faxport.h"

namespace kv::faxport {

class ScriptedPort final : public Port {
public:
    explicit ScriptedPort(ManualClock& clock);
    ~ScriptedPort() override;

    // ---- The transcript ----
    ScriptedPort& expect(std::string bytes);
    // Takes everything the engine writes up to and including `terminator`; the bytes (with
    // the terminator) are kept in captures().
    ScriptedPort& expectUntil(std::string terminator);
    ScriptedPort& reply(std::string bytes, Duration after = Duration::zero());
    ScriptedPort& pause(Duration d);
    ScriptedPort& carrier(bool on, Duration after = Duration::zero());

    // ---- Running ----
    // Runs the dispatcher until `until` holds (true), or until nothing is left to happen or
    // the clock passes start + limit (then returns until()).
    bool run(const std::function<bool()>& until, Duration limit = std::chrono::hours(1));
    bool done() const;                       // every step completed
    std::vector<std::string> errors() const;  // mismatches between transcript and output
    std::string written() const;             // every byte the engine wrote, in order
    std::string unmatched() const;           // written bytes no step has taken yet
    std::vector<std::string> captures() const;
    std::string flowSent() const;            // XON/XOFF characters the port sent
    std::vector<std::string> lineLog() const;  // "DTR=0", "RTS=1", "BAUD=19200" ...
    bool dtr() const;
    bool rts() const;
    void setDrainRate(std::size_t bytesPerTick);  // 0 (default): output leaves at once
    void failOpen(int code);                       // the next open() fails with `code`
    void loseLine(bool lost = true);               // the device went away (lineLost)
    bool lineLost() override;

    // ---- Port ----
    int setDtr(bool on) override;
    int setRts(bool on) override;
    bool checkDcd() override;
    bool checkCts() override { return true; }
    bool checkDsr() override { return true; }
    bool checkRi() override { return false; }
    int setLine(long baud, char parity = 'N', int dataBits = 8, int stopBits = 1) override;
    void processEvents() override;
    bool waitForInput(TimePoint deadline) override;
    bool onDispatcherThread() const override;
    void post(std::function<void()> fn) override;
    void invoke(std::function<void()> fn) override;

protected:
    int openDevice() override;
    void closeDevice() override;
    void wake() override;
    void sendFlowChar(char c) override;
    void setFlowLines(bool on, unsigned opts) override;

private:
    struct Step {
        enum Kind { Expect, ExpectUntil, Reply, Pause, Carrier } kind;
        std::string bytes;
        Duration after{};
        bool on = false;
    };

    bool step();                 // one pass at the current instant; true when something moved
    TimePoint nextDeadline();    // the next instant at which something is due
    bool advanceScript();        // completes the steps that can complete now
    void noteLineEvent(std::string e);

    ManualClock& manual_;
    std::thread::id owner_;

    mutable std::mutex smutex_;  // script state; never held while calling into Port
    std::deque<Step> steps_;
    bool stepStarted_ = false;
    TimePoint stepDue_{};
    std::string line_;     // written, not yet matched
    std::string written_;
    std::deque<char> incoming_;  // replies not yet in the input buffer
    std::vector<std::string> errors_, captures_, lineLog_;
    std::string flowSent_;
    bool dtr_ = true, rts_ = true, dcd_ = false, farHeldByXoff_ = false, farHeldByLines_ = false;
    std::size_t drainRate_ = 0;
    TimePoint nextDrain_{};
    int failOpen_ = ecOK;
    bool lineLost_ = false;
    std::uint64_t activity_ = 0;
    std::deque<std::function<void()>> posted_;
    std::condition_variable postedDone_;
};

}  // namespace kv::faxport
