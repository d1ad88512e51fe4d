// The scripted far end of a port: matches the engine's output against a transcript and
// feeds replies on virtual time (see scriptedport.h for the usage).
#include "platform/scriptedport.h"

#include <algorithm>
#include <cstdio>

namespace kv::faxport {

namespace {

// Plays the remote side of a port from a queue of steps, moving a manual clock itself so that
// waits need no real time. In one pass, step runs posted functions, drains output into line_, lets
// advanceScript match it and queue replies in incoming_, delivers those to the input buffer and
// dispatches triggers. run and waitForInput repeat step until nothing moves, then set the clock
// forward. Script state is guarded by smutex_, which may be taken while the port's mutex_ is held
// but not the other way round.
std::string visible(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

// Bounds the loops that go on while step reports progress, for instance when posted functions keep
// posting more.
constexpr int kRunawayPasses = 1'000'000;

}  // namespace

// The constructing thread becomes the dispatcher thread; processEvents and waitForInput run steps
// on that thread alone.
ScriptedPort::ScriptedPort(ManualClock& clock) : Port(clock), manual_(clock), owner_(std::this_thread::get_id()) {}

// Closed here, while this class's overrides can still be called; from the base destructor they
// would be out of reach.
ScriptedPort::~ScriptedPort() { close(); }

// ---- The transcript ----

ScriptedPort& ScriptedPort::expect(std::string bytes) {
    std::lock_guard<std::mutex> lock(smutex_);
    steps_.push_back(Step{Step::Expect, std::move(bytes)});
    return *this;
}

ScriptedPort& ScriptedPort::expectUntil(std::string terminator) {
    std::lock_guard<std::mutex> lock(smutex_);
    steps_.push_back(Step{Step::ExpectUntil, std::move(terminator)});
    return *this;
}

ScriptedPort& ScriptedPort::reply(std::string bytes, Duration after) {
    std::lock_guard<std::mutex> lock(smutex_);
    steps_.push_back(Step{Step::Reply, std::move(bytes), after});
    return *this;
}

ScriptedPort& ScriptedPort::pause(Duration d) {
    std::lock_guard<std::mutex> lock(smutex_);
    steps_.push_back(Step{Step::Pause, {}, d});
    return *this;
}

ScriptedPort& ScriptedPort::carrier(bool on, Duration after) {
    std::lock_guard<std::mutex> lock(smutex_);
    Step s{Step::Carrier, {}, after};
    s.on = on;
    steps_.push_back(s);
    return *this;
}

// ---- Inspection ----

bool ScriptedPort::done() const {
    std::lock_guard<std::mutex> lock(smutex_);
    // Steps are removed once complete, so an empty queue means the script has played out. Bytes of
    // the last reply may still wait in incoming_ for room or flow control.
    return steps_.empty();
}

std::vector<std::string> ScriptedPort::errors() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return errors_;
}

std::string ScriptedPort::written() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return written_;
}

std::string ScriptedPort::unmatched() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return line_;
}

std::vector<std::string> ScriptedPort::captures() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return captures_;
}

std::string ScriptedPort::flowSent() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return flowSent_;
}

std::vector<std::string> ScriptedPort::lineLog() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return lineLog_;
}

bool ScriptedPort::dtr() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return dtr_;
}

bool ScriptedPort::rts() const {
    std::lock_guard<std::mutex> lock(smutex_);
    return rts_;
}

void ScriptedPort::setDrainRate(std::size_t bytesPerTick) {
    std::lock_guard<std::mutex> lock(smutex_);
    drainRate_ = bytesPerTick;
}

void ScriptedPort::failOpen(int code) {
    std::lock_guard<std::mutex> lock(smutex_);
    failOpen_ = code;
}

void ScriptedPort::loseLine(bool lost) {
    std::lock_guard<std::mutex> lock(smutex_);
    lineLost_ = lost;
}

bool ScriptedPort::lineLost() {
    std::lock_guard<std::mutex> lock(smutex_);
    return lineLost_;
}

// Takes no lock: callers already hold smutex_, and locking it again would deadlock.
void ScriptedPort::noteLineEvent(std::string e) { lineLog_.push_back(std::move(e)); }

// ---- Line ----

int ScriptedPort::setDtr(bool on) {
    std::lock_guard<std::mutex> lock(smutex_);
    dtr_ = on;
    noteLineEvent(on ? "DTR=1" : "DTR=0");
    // Lets step see that a trigger handler did something, so that run makes another pass before
    // moving the clock.
    ++activity_;
    return ecOK;
}

int ScriptedPort::setRts(bool on) {
    std::lock_guard<std::mutex> lock(smutex_);
    rts_ = on;
    noteLineEvent(on ? "RTS=1" : "RTS=0");
    ++activity_;
    return ecOK;
}

bool ScriptedPort::checkDcd() {
    std::lock_guard<std::mutex> lock(smutex_);
    return dcd_;
}

int ScriptedPort::setLine(long baud, char parity, int dataBits, int stopBits) {
    if (baud <= 0 || dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) return ecBadArgument;
    (void)parity;
    {
        // baud_ is guarded by mutex_ and the line log by smutex_; the two are taken one after the
        // other, not nested.
        std::lock_guard<std::mutex> lock(mutex_);
        baud_ = baud;
    }
    std::lock_guard<std::mutex> lock(smutex_);
    noteLineEvent("BAUD=" + std::to_string(baud));
    return ecOK;
}

// Called with the port's mutex held: touches script state only.
void ScriptedPort::sendFlowChar(char c) {
    std::lock_guard<std::mutex> lock(smutex_);
    flowSent_ += c;
    // kXoff stops the far end; any other character sent here lets it go on.
    farHeldByXoff_ = (c == kXoff);
    ++activity_;
}

void ScriptedPort::setFlowLines(bool on, unsigned opts) {
    std::lock_guard<std::mutex> lock(smutex_);
    if (opts & hfUseRTS) {
        rts_ = on;
        noteLineEvent(on ? "RTS=1" : "RTS=0");
    }
    if (opts & hfUseDTR) {
        dtr_ = on;
        noteLineEvent(on ? "DTR=1" : "DTR=0");
    }
    // Needed when only DTR is used, since step looks at rts_ but not at dtr_ when deciding whether
    // the far end may send.
    farHeldByLines_ = !on;
    ++activity_;
}

// ---- Device ----

int ScriptedPort::openDevice() {
    std::lock_guard<std::mutex> lock(smutex_);
    // A code set by failOpen serves for one open and is cleared here, so the next attempt goes
    // through.
    if (failOpen_ != ecOK) {
        int rc = failOpen_;
        failOpen_ = ecOK;
        return rc;
    }
    // Earlier flow control holds are forgotten and output may drain at once; line_, incoming_ and
    // the remaining steps carry over.
    farHeldByXoff_ = farHeldByLines_ = false;
    nextDrain_ = manual_.now();
    return ecOK;
}

void ScriptedPort::closeDevice() {}

void ScriptedPort::wake() {
    std::lock_guard<std::mutex> lock(smutex_);
    ++activity_;
}

// ---- The dispatcher ----

bool ScriptedPort::onDispatcherThread() const { return std::this_thread::get_id() == owner_; }

void ScriptedPort::post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(smutex_);
    posted_.push_back(std::move(fn));
    ++activity_;
}

void ScriptedPort::invoke(std::function<void()> fn) {
    if (onDispatcherThread()) {
        fn();
        return;
    }
    // Another thread: queue it and wait until a run of the dispatcher has done it.
    bool finished = false;
    std::unique_lock<std::mutex> lock(smutex_);
    // The captures by reference stay valid because this thread blocks below until finished is set.
    // fn runs before smutex_ is taken, so it may call methods that lock it.
    posted_.push_back([&, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> l(smutex_);
        finished = true;
        postedDone_.notify_all();
    });
    ++activity_;
    // Waiting releases smutex_, which step needs to pick up the function.
    postedDone_.wait(lock, [&] { return finished; });
}

bool ScriptedPort::advanceScript() {
    std::lock_guard<std::mutex> lock(smutex_);
    bool moved = false;
    TimePoint now = manual_.now();
    while (!steps_.empty()) {
        Step& s = steps_.front();
        // The delay counts from when the step is first seen at the front: a reply after 100 ms and
        // then a pause of 50 ms fall due at 100 and 150 ms if the clock stops at each.
        if (!stepStarted_) {
            stepStarted_ = true;
            stepDue_ = now + s.after;
        }
        bool complete = false;
        switch (s.kind) {
        case Step::Expect: {
            // Only the bytes both sides have are compared. Expecting ATZ, a line of AT matches
            // with m = 2 and waits for more, ATZ+ completes and leaves +, and AX fails at once
            // without a third byte.
            std::size_t m = std::min(line_.size(), s.bytes.size());
            if (line_.compare(0, m, s.bytes, 0, m) != 0) {
                errors_.push_back("expected \"" + visible(s.bytes) + "\", the port wrote \"" +
                                  visible(line_.substr(0, std::max(m, std::min(line_.size(), s.bytes.size())))) + "\"");
                // After a mismatch the compared bytes are dropped and the step counts as complete,
                // so the later steps still get their turn.
                line_.erase(0, m);
                complete = true;
            } else if (m == s.bytes.size()) {
                line_.erase(0, m);
                complete = true;
            }
            break;
        }
        case Step::ExpectUntil: {
            // The terminator may be anywhere in line_: with \r, the text abc\rAT gives the capture
            // abc\r and leaves AT for the next step.
            auto pos = line_.find(s.bytes);
            if (pos != std::string::npos) {
                captures_.push_back(line_.substr(0, pos + s.bytes.size()));
                line_.erase(0, pos + s.bytes.size());
                complete = true;
            }
            break;
        }
        case Step::Reply:
            if (now >= stepDue_) {
                // Only queued here; step delivers the bytes as room and flow control allow.
                incoming_.insert(incoming_.end(), s.bytes.begin(), s.bytes.end());
                complete = true;
            }
            break;
        case Step::Pause:
            complete = now >= stepDue_;
            break;
        case Step::Carrier:
            if (now >= stepDue_) {
                dcd_ = s.on;
                noteLineEvent(s.on ? "DCD=1" : "DCD=0");
                complete = true;
            }
            break;
        }
        if (!complete) break;
        steps_.pop_front();
        stepStarted_ = false;
        moved = true;
    }
    return moved;
}

// Draining before the script and delivering after it lets a command, its match and a reply without
// delay all fit in one pass. The result tells whether anything moved; run and waitForInput advance
// the clock only when nothing did.
bool ScriptedPort::step() {
    bool moved = false;

    std::deque<std::function<void()>> posted;
    {
        std::lock_guard<std::mutex> lock(smutex_);
        // Swapped out so that the functions run without smutex_ and may post more; those wait for
        // the next step.
        posted.swap(posted_);
    }
    for (auto& fn : posted) {
        fn();
        moved = true;
    }

    // Output to the line.
    if (isOpen()) {
        std::size_t allow;
        TimePoint now = manual_.now();
        {
            std::lock_guard<std::mutex> lock(smutex_);
            // Rate 0 takes up to eight default buffers in a pass. With a rate of 10, at most 10
            // bytes leave per kTick.
            allow = drainRate_ == 0 ? kDefaultBufferSize * 8 : (now >= nextDrain_ ? drainRate_ : 0);
        }
        if (allow > 0) {
            std::string buf(allow, '\0');
            std::size_t n = peekOutput(buf.data(), allow);
            if (n > 0) {
                consumeOutput(n);
                std::lock_guard<std::mutex> lock(smutex_);
                line_.append(buf.data(), n);
                written_.append(buf.data(), n);
                // Moved on only when bytes left, so the first output after an idle spell goes at
                // once.
                if (drainRate_ > 0) nextDrain_ = now + kTick;
                moved = true;
            }
        }
    }

    if (advanceScript()) moved = true;

    // Replies into the input buffer, as far as there is room and flow control lets them;
    // byte by byte, so that the far end stops right where our XOFF or RTS tells it to.
    if (isOpen()) {
        std::size_t room = inBuffFree();
        while (room > 0) {
            char c;
            {
                // Tested again for each byte, as a delivery can change the flow control state. The
                // lock ends before deliverInput because sendFlowChar and setFlowLines take smutex_
                // themselves.
                std::lock_guard<std::mutex> lock(smutex_);
                bool held = farHeldByXoff_ || farHeldByLines_ || !rts_;
                if (held || incoming_.empty()) break;
                c = incoming_.front();
                incoming_.pop_front();
            }
            deliverInput(&c, 1);
            --room;
            moved = true;
        }
    }

    std::uint64_t before;
    {
        std::lock_guard<std::mutex> lock(smutex_);
        // Read just before the triggers run: a different count or buffer fill afterwards is how
        // their handlers' work shows up as progress.
        before = activity_;
    }
    std::size_t inBefore = inBuffUsed(), outBefore = outBuffUsed();
    dispatchTriggers();
    {
        std::lock_guard<std::mutex> lock(smutex_);
        if (activity_ != before) moved = true;
    }
    if (inBuffUsed() != inBefore || outBuffUsed() != outBefore) moved = true;
    return moved;
}

TimePoint ScriptedPort::nextDeadline() {
    TimePoint next = nextTimerDeadline();
    TimePoint now = manual_.now();
    // Asked before smutex_ is taken, to keep the lock order when the port's own mutex is needed.
    bool output = isOpen() && outBuffUsed() > 0;
    std::lock_guard<std::mutex> lock(smutex_);
    if (!posted_.empty()) return now;
    if (!steps_.empty()) {
        const Step& s = steps_.front();
        // The two expecting kinds wait for bytes, not for time, so they give no deadline.
        if (s.kind == Step::Reply || s.kind == Step::Pause || s.kind == Step::Carrier)
            next = std::min(next, stepStarted_ ? stepDue_ : now + s.after);
    }
    if (output && drainRate_ > 0) next = std::min(next, nextDrain_);
    return next;
}

bool ScriptedPort::run(const std::function<bool()>& until, Duration limit) {
    TimePoint end = manual_.now() + limit;
    for (int passes = 0; passes < kRunawayPasses; ++passes) {
        bool moved = step();
        if (until && until()) return true;
        if (moved) continue;
        TimePoint now = manual_.now();
        TimePoint next = nextDeadline();
        // Nothing more can happen within the limit. Without an until function the result is false
        // even when the script has played out; done() and errors() tell that.
        if (next == TimePoint::max() || next > end) return until && until();
        // Something is due now but cannot move (output held by XOFF): let time pass.
        manual_.set(next > now ? next : now + kTick);
    }
    std::lock_guard<std::mutex> lock(smutex_);
    errors_.push_back("the dispatcher made no progress");
    return false;
}

void ScriptedPort::processEvents() {
    if (!onDispatcherThread()) return;
    // Runs what is due at the present time without advancing the clock itself; the cap ends it if
    // each step causes another.
    for (int passes = 0; passes < 1000 && step(); ++passes) {
    }
}

bool ScriptedPort::waitForInput(TimePoint deadline) {
    if (!onDispatcherThread()) {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        // Another thread only waits here; running the steps that bring input is left to the
        // dispatcher thread.
        return manual_.waitUntil(cv, lock, deadline, [this] { return charReady(); });
    }
    for (int passes = 0; passes < kRunawayPasses; ++passes) {
        bool moved = step();
        // Tested before the deadline, so input that falls due exactly at the deadline still
        // counts.
        if (charReady()) return true;
        if (moved) continue;
        TimePoint now = manual_.now();
        if (now >= deadline) return false;
        TimePoint next = std::min(nextDeadline(), deadline);
        // Capped at the deadline: with the next event 30 ms away and the deadline 20 ms away, the
        // clock moves 20 ms.
        manual_.set(next > now ? next : std::min(now + kTick, deadline));
    }
    return charReady();
}

}  // namespace kv::faxport
