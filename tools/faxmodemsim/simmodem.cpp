// Emulated Class 1 fax modem on a pseudo-terminal (see simmodem.h).

#include "simmodem.h"

#include "class2modem.h"
#include "exchange.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kv::sim {

namespace {

constexpr size_t kReadChunk = 128;  // small feeds, so CTS can stop us before T.31 overflows
constexpr size_t kTranscriptMax = 4000;
constexpr uint8_t kDle = 0x10, kEtx = 0x03;

int atTx(at_state_t*, void* user, const uint8_t* buf, size_t len) {
    static_cast<SimModem*>(user)->toHost(buf, len);
    return static_cast<int>(len);
}

int modemControlCb(t31_state_t*, void* user, int op, const char* num) {
    return static_cast<SimModem*>(user)->modemControl(op, num);
}

int t38Tx(t38_core_state_t*, void* user, const uint8_t* buf, int len, int count) {
    static_cast<SimModem*>(user)->sendT38(buf, len, count);
    return 0;
}

uint8_t reverseBits(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

std::string upperNoSpace(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 32 || c == 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
            out += b;
        } else
            out += c;
    }
    return out;
}

}  // namespace

SimModem::SimModem(const ModemConfig& cfg, Exchange& exchange, const std::filesystem::path& dir, bool verbose)
    : cfg_(cfg), exchange_(exchange), link_(dir / cfg.name), verbose_(verbose), faults_(cfg.faults) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("cannot open a pseudo-terminal: " + std::string(std::strerror(errno)));
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    const char* slaveName = ptsname(master_);
    if (!slaveName) throw std::runtime_error("ptsname failed");
    std::string slavePath = slaveName;
    slave_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("cannot open " + slavePath);
    // Raw from the start: a host that opens the port without setting it up must not
    // get its own commands echoed back by the line discipline.
    termios tio{};
    tcgetattr(slave_, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B19200);
    tcsetattr(slave_, TCSANOW, &tio);

    // Our own open above came before the watch, so the watch counts host programs only.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, slavePath.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
        throw std::runtime_error("cannot watch " + slavePath);

    std::error_code ec;
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(slavePath, link_);

    t31_ = t31_init(nullptr, atTx, this, modemControlCb, this, t38Tx, this);
    if (!t31_) throw std::runtime_error("t31_init failed");
    t31_set_transmit_on_idle(t31_, TRUE);
    t31_->at_state.p.s_regs[0] = static_cast<uint8_t>(cfg_.autoAnswerRings);
    c2_ = std::make_unique<Class2Modem>(*this);
}

SimModem::~SimModem() {
    closing_ = true;
    c2_.reset();
    if (t31_) {
        // t31_release leaves its receive queue behind in this spandsp version.
        if (t31_->rx_queue) queue_free(t31_->rx_queue);
        t31_->rx_queue = nullptr;
        t31_free(t31_);
    }
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    if (watch_ >= 0) close(watch_);
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
}

int SimModem::rxMode() const { return t31_->at_state.at_rx_mode; }

bool SimModem::ringingHere() const { return call && !call->connected && call->callee == this; }

bool SimModem::offHook() const { return rxMode() != AT_MODE_ONHOOK_COMMAND || call != nullptr; }

void SimModem::note(const std::string& dir, const std::string& text) {
    if (transcript_.size() >= kTranscriptMax) transcript_.erase(transcript_.begin());
    transcript_.push_back(dir + " " + text);
    if (verbose_) std::fprintf(stderr, "[%s %.2f] %s %s\n", cfg_.name.c_str(), exchange_.now(), dir.c_str(), text.c_str());
}

void SimModem::onReadable() {
    char buf[kReadChunk];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) feed(buf, static_cast<size_t>(n));
}

void SimModem::feed(const char* data, size_t len) {
    size_t i = 0;
    while (i < len) {
        if (c2_->wantsData()) {
            i += c2_->data(data + i, len - i);
            continue;
        }
        int mode = rxMode();
        if (mode == AT_MODE_ONHOOK_COMMAND || mode == AT_MODE_OFFHOOK_COMMAND) {
            inData_ = false;
            char c = data[i++];
            if (c == '\r') {
                std::string line = line_;
                line_.clear();
                if (!ownCommand(line)) {
                    std::string withCr = line + "\r";
                    t31_at_rx(t31_, withCr.data(), static_cast<int>(withCr.size()));
                }
            } else if (c != '\n' || !line_.empty()) {
                line_ += c;
                if (line_.size() > 250) line_.erase(0, line_.size() - 250);
            }
            continue;
        }
        // Data state: pass on up to and including a DLE ETX, then look at the state again.
        size_t end = i;
        bool stuffed = mode == AT_MODE_STUFFED;
        if (stuffed && !inData_) {
            inData_ = true;
            dataNonZero_ = false;
            dataBytes_ = 0;
            dataDle_ = false;
        }
        bool ended = false;
        while (end < len) {
            uint8_t b = static_cast<uint8_t>(data[end]);
            ++end;
            if (stuffed && !dataNonZero_ && b != 0 && b != kDle && b != kEtx) {
                dataNonZero_ = true;  // training checks are all zeros: this is a page
                if (call) exchange_.pageStarted(call);
            }
            if (stuffed) {
                // The page's bytes as the line carries them: a doubled DLE is one byte.
                if (dataDle_ && b == kEtx) ended = true;
                else if (!dataDle_ || b != kDle) ++dataBytes_;
                dataDle_ = !dataDle_ && b == kDle;
            }
            if (b == kEtx && end >= 2 && static_cast<uint8_t>(data[end - 2]) == kDle) break;
        }
        if (ended && dataNonZero_ && verbose_)  // less the DLE of the closing DLE ETX
            std::fprintf(stderr, "[%s %.2f] ! page data %zu bytes\n", cfg_.name.c_str(), exchange_.now(), dataBytes_ - 1);
        t31_at_rx(t31_, data + i, static_cast<int>(end - i));
        i = end;
    }
    // "+++" without a line end: we are in command state already between fax phases.
    if (line_ == "+++") {
        line_.clear();
        note(">", "+++");
        answerHost("OK");
    }
}

bool SimModem::ownCommand(const std::string& raw) {
    std::string line = upperNoSpace(raw);
    if (!line.empty()) note(">", raw);
    lastCommand_ = raw;
    expectFrmConnect_ = t38Sink_ && line.starts_with("AT+FRM=") && line != "AT+FRM=?";
    connectMatch_.clear();
    reversingData_ = pendingDle_ = false;
    if (c2_->command(line, raw)) return true;
    auto echo = [&] {
        if (t31_->at_state.p.echo) {
            std::string e = raw + "\r";
            toHost(reinterpret_cast<const uint8_t*>(e.data()), e.size());
        }
    };
    // Flow control between host and modem: +FLO (T.31) and &K, each on its own line.
    if ((line.starts_with("AT+FLO=") && line.size() == 8) || (line.starts_with("AT&K") && line.size() == 5)) {
        char v = line.back();
        bool plusFlo = line[2] == '+';
        bool ok = plusFlo ? (v >= '0' && v <= '2') : (v == '0' || v == '3' || v == '4' || v == '5' || v == '6');
        echo();
        if (ok) xonXoff_ = plusFlo ? v == '1' : (v == '4' || v == '5' || v == '6');
        answerHost(ok ? "OK" : "ERROR");
        return true;
    }
    if (line == "AT+FCLASS=?") {
        echo();
        answerHost(cfg_.classes);
        answerHost("OK");
        return true;
    }
    if (line.starts_with("AT+FCLASS=") && line.size() > 10) {
        std::string want = line.substr(10);
        std::string list = "," + cfg_.classes + ",";
        if (list.find("," + want + ",") == std::string::npos) {
            echo();
            answerHost("ERROR");
            return true;
        }
    }
    return false;
}

void SimModem::answerHost(const std::string& text) {
    std::string s = "\r\n" + text + "\r\n";
    toHost(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void SimModem::toHost(const uint8_t* buf, size_t len) {
    if (hostOpens_ == 0) return;  // nobody has the port open: what the modem says is lost
    for (size_t i = 0; i < len; ++i) {
        uint8_t c = buf[i];
        if (reversingData_) {
            if (pendingDle_) {
                pendingDle_ = false;
                if (c == kEtx) {
                    reversingData_ = false;
                    toHost_.push_back(kDle);
                    toHost_.push_back(kEtx);
                    continue;
                }
                if (c != kDle) {  // a DLE with something else: pass it on as it is
                    toHost_.push_back(kDle);
                    toHost_.push_back(c);
                    continue;
                }
            } else if (c == kDle) {
                pendingDle_ = true;
                continue;
            }
            uint8_t d = reverseBits(c);
            toHost_.push_back(d);
            if (d == kDle) toHost_.push_back(kDle);
            continue;
        }
        toHost_.push_back(c);
        if (expectFrmConnect_) {
            connectMatch_ += static_cast<char>(c);
            if (connectMatch_.ends_with("CONNECT\r\n")) {
                expectFrmConnect_ = false;
                reversingData_ = true;
                pendingDle_ = false;
            } else if (connectMatch_.size() > 64) {
                connectMatch_.erase(0, 32);
            }
        }
        if (c == '\r' || c == '\n') {
            // The echo of the command is no answer.
            if (!responseLine_.empty() && responseLine_ != lastCommand_) note("<", responseLine_);
            responseLine_.clear();
        } else if (c >= 32 && c < 127) {
            responseLine_ += static_cast<char>(c);
        } else {
            responseLine_.clear();
        }
    }
    if (rts_) flush();
}

void SimModem::flush() {
    while (!toHost_.empty()) {
        uint8_t buf[512];
        size_t n = std::min(toHost_.size(), sizeof buf);
        std::copy_n(toHost_.begin(), n, buf);
        ssize_t w = write(master_, buf, n);
        if (w <= 0) return;  // pty full: POLLOUT resumes
        toHost_.erase(toHost_.begin(), toHost_.begin() + w);
    }
}

void SimModem::onPortOpenedOrClosed() {
    alignas(inotify_event) char buf[1024];
    ssize_t n;
    bool closed = false;
    while ((n = read(watch_, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // A serial port raises DTR and RTS when a program opens it after it was closed.
            if ((e->mask & IN_OPEN) && hostOpens_++ == 0) {
                dtr_ = true;
                rts_ = true;
            }
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && hostOpens_ > 0 && --hostOpens_ == 0) closed = true;
            p += sizeof(inotify_event) + e->len;
        }
    }
    // A serial port drops DTR at the last close (HUPCL is its default; a pty's default
    // lacks it, so the flag is not consulted).
    if (!closed || hostOpens_ > 0) return;
    // A serial port's close lets what the program wrote reach the modem before DTR drops.
    takeAllInput();
    if (!ringingHere()) dtrDropped("port closed, DTR dropped");
    // What the modem had said and nobody read is gone with the closed port, and the next
    // program finds the port neither stopped by an XOFF nor held by CTS.
    toHost_.clear();
    line_.clear();
    tcflush(slave_, TCIFLUSH);
    tcflow(slave_, TCOON);
    cts_ = true;
}

void SimModem::takeAllInput() {
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) feed(buf, static_cast<size_t>(n));
}

void SimModem::dtrDropped(const char* event) {
    bool busy = c2_->active() ? call || c2_->inCall() || c2_->wantsData()
                              : call || rxMode() != AT_MODE_ONHOOK_COMMAND;
    if (!busy) return;
    // The bytes the host wrote before it dropped DTR arrive first (page data go with the
    // page), as on a serial line; nothing of them is left to be read as commands later.
    takeAllInput();
    note("!", event);
    line_.clear();
    if (c2_->active()) {
        // Whatever the call is doing (page data coming in, a page wait, receiving), it ends
        // now and the modem is in command state; the host that dropped DTR hears nothing.
        c2_->hostGone();
    } else {
        if (call) exchange_.hangup(this);
        callEvent(AT_CALL_EVENT_HANGUP);
        cd_ = false;
    }
}

void SimModem::onWritable() {
    if (rts_) flush();
}

int SimModem::modemControl(int op, const char* num) {
    if (closing_) return 0;
    auto flag = [num] { return reinterpret_cast<intptr_t>(num) != 0; };
    switch (op) {
        case AT_MODEM_CONTROL_CALL:
            exchange_.dial(this, num ? num : "");
            break;
        case AT_MODEM_CONTROL_ANSWER:
            exchange_.answer(this);
            break;
        case AT_MODEM_CONTROL_HANGUP:
            exchange_.hangup(this);
            cd_ = false;
            ri_ = false;
            leaveT38();
            break;
        case AT_MODEM_CONTROL_CTS:
            if (cts_ != flag() && xonXoff_) {
                // Software flow control towards the host, beside not reading the pty.
                uint8_t c = flag() ? 0x11 : 0x13;
                toHost(&c, 1);
            }
            cts_ = flag();
            if (verbose_) std::fprintf(stderr, "[%s %.2f] CTS %d\n", cfg_.name.c_str(), exchange_.now(), cts_ ? 1 : 0);
            break;
        case AT_MODEM_CONTROL_CAR:
            cd_ = flag();
            break;
        case AT_MODEM_CONTROL_RNG:
            ri_ = flag();
            break;
        default:
            break;
    }
    if (verbose_ && op != AT_MODEM_CONTROL_CTS)
        std::fprintf(stderr, "[%s %.2f] control op %d\n", cfg_.name.c_str(), exchange_.now(), op);
    return 0;
}

void SimModem::callEvent(int event) {
    if (c2_->callEvent(event)) return;
    t31_call_event(t31_, event);
}

void SimModem::tick() { c2_->tick(); }

bool SimModem::holdsCall() { return c2_->holdsCall(); }

void SimModem::idleTick() {
    int16_t buf[kBlock] = {};
    t31_rx(t31_, buf, kBlock);
    t31_tx(t31_, buf, kBlock);
}

void SimModem::txAudio(int16_t* amp, int len) {
    if (c2_->inCall()) return c2_->tx(amp, len);
    int n = t31_tx(t31_, amp, len);
    if (n < len) std::fill(amp + std::max(n, 0), amp + len, 0);
}

void SimModem::rxAudio(int16_t* amp, int len) {
    if (c2_->inCall()) return c2_->rx(amp, len);
    t31_rx(t31_, amp, len);
}

void SimModem::rxMissing(int len) {
    if (c2_->inCall()) return c2_->rxMissing(len);
    t31_rx_fillin(t31_, len);
}

bool SimModem::startT38(PacketSink sink) {
    t38Sink_ = std::move(sink);
    t31_set_mode(t31_, TRUE);
    return true;
}

void SimModem::sendT38(const uint8_t* buf, int len, int count) {
    if (t38Sink_) t38Sink_(buf, len, count);
}

void SimModem::t38Packet(const uint8_t* buf, int len, uint16_t seq) {
    t38_core_rx_ifp_packet(t31_get_t38_core_state(t31_), buf, len, seq);
}

void SimModem::t38Tick(int samples) { t31_t38_send_timeout(t31_, samples); }

void SimModem::connected(bool caller) {
    if (c2_->active()) return c2_->connected(caller);
    cd_ = true;
    callEvent(caller ? AT_CALL_EVENT_CONNECTED : AT_CALL_EVENT_ANSWERED);
}

void SimModem::callEnded() {
    if (c2_->active()) return c2_->callEnded();
    cd_ = false;
    ri_ = false;
    callEvent(AT_CALL_EVENT_HANGUP);
    leaveT38();
}

void SimModem::voiceDetected() {
    cd_ = false;
    note("!", "voice answered");
    at_put_response(&t31_->at_state, "VOICE");
    at_set_at_rx_mode(&t31_->at_state, AT_MODE_ONHOOK_COMMAND);
}

void SimModem::leaveT38() {
    if (!t38Sink_) return;
    t38Sink_ = nullptr;
    reversingData_ = pendingDle_ = expectFrmConnect_ = false;
    t31_set_mode(t31_, FALSE);
}

std::string SimModem::control(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    if (cmd == "DTR" || cmd == "RTS") {
        if (arg != "0" && arg != "1") return "ERR expected 0 or 1";
        bool on = arg == "1";
        if (cmd == "RTS") {
            rts_ = on;
            if (on) flush();
            return "OK";
        }
        // &D2: losing DTR hangs up and returns to command state.
        if (dtr_ && !on && !ringingHere()) dtrDropped("DTR dropped");
        dtr_ = on;
        return "OK";
    }
    if (cmd == "STATUS") {
        return std::string("OK CD=") + (cd_ ? "1" : "0") + " CTS=" + (cts_ ? "1" : "0") + " DSR=1 RI=" +
               (ri_ ? "1" : "0");
    }
    if (cmd == "FAULTS") {
        Faults f;
        std::string rest = arg;
        size_t pos = 0;
        while (pos < rest.size()) {
            size_t sp = rest.find(' ', pos);
            std::string item = rest.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
            pos = sp == std::string::npos ? rest.size() : sp + 1;
            if (item.empty()) continue;
            auto eq = item.find('=');
            if (eq == std::string::npos || !f.set(item.substr(0, eq), item.substr(eq + 1)))
                return "ERR bad fault " + item;
        }
        faults_ = f;
        return "OK";
    }
    if (cmd == "DIAL") {
        std::string err = exchange_.terminalDial(normaliseNumber(arg), this);
        return err.empty() ? "OK" : "ERR " + err;
    }
    if (cmd == "RESULT") return "OK " + exchange_.result(normaliseNumber(arg));
    if (cmd == "HANGUP") {
        if (call) {
            exchange_.hangup(this);
            callEnded();
        }
        return "OK";
    }
    if (cmd == "TRANSCRIPT") {
        std::string all;
        for (const auto& l : transcript_) all += l + "\n";
        if (arg == "CLEAR") transcript_.clear();
        return "OK " + escape(all);
    }
    std::string c2answer = c2_->control(cmd, arg);
    if (!c2answer.empty()) return c2answer;
    return "ERR unknown command";
}

}  // namespace kv::sim
