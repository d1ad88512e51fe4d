// The modem command layer: commands, response collection, class detection, parameters.
#include "fax/protocol/modemcmd.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kv::fax {

namespace {
// Sends AT commands to a fax modem and turns its replies into session state. ExecModemCommand
// sends and waits for the answer, and serves set-up and class detection. SendModemCommand and its
// variants return after sending; CollectResponse then gathers a line or frame from whatever input
// waits, keeping partial data between calls. Both ways send through sendCommandAfterPause, which
// resets the response and restarts the time-outs. SetFaxClass has to settle faxClass before
// SetClass2Strings picks the matching command words. Small functions translate speeds, scan times
// and hang-up codes.
constexpr char DLE = 0x10;
constexpr char ETX = 0x03;

std::string trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}
}  // namespace

std::string InitStringFor(bool detectBusy, bool blindDial) {
    // The X digit combines two choices: 3 and 4 report busy, 1 and 2 do not, and the odd digits
    // dial without waiting for a dial tone. Busy detection without blind dialling gives
    // "ATE0Q0V1X4S0=0S2=43". V1 matters here, because replies are searched for words such as OK.
    char x = detectBusy ? (blindDial ? '3' : '4') : (blindDial ? '1' : '2');
    return std::string("ATE0Q0V1X") + x + "S0=0S2=43";
}

// Blank input stays empty, which InitModem takes as nothing to send. Otherwise " &f " becomes
// "AT&F"; the added AT counts towards the 40 characters.
std::string NormalizeModemInit(const std::string& value) {
    std::string v = trim(value);
    if (v.empty()) return {};
    for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the printable characters go into a modem command.
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E; }), v.end());
    if (v.rfind("AT", 0) != 0) v = "AT" + v;
    return cutTo(v, kModemStringMax);
}

FaxClassList ParseFaxClassList(const std::string& answer) {
    FaxClassList r;
    std::string s = answer;
    size_t p = s.find(':');
    if (p == std::string::npos) p = s.find('=');
    // Drops the label before the list, as in "+FCLASS: 0,1,2".
    if (p != std::string::npos) s = s.substr(p + 1);
    s = trim(s);
    r.ok = true;
    r.class1 = s.find('1') != std::string::npos;
    r.class1dot0 = s.find("1.0") != std::string::npos;
    r.class2_0 = s.find("2.0") != std::string::npos;
    // "2.0" also contains a 2, so next to it Class 2 must show as "2,": "0,1,2.0" means 2.0 alone,
    // "0,1,2,2.0" means both.
    r.class2 = r.class2_0 ? s.find("2,") != std::string::npos : s.find('2') != std::string::npos;
    return r;
}

// The values are positional and must keep the order of the fields in Class2Strings. Any class
// other than 2.0 gets the Class 2 words.
Class2Strings Class2StringsFor(TFaxClass cls) {
    Class2Strings s;
    if (cls == fcClass2_0) {
        s = {"AT+FCLASS=2.0", "AT+FIS", "AT+FLI", "AT+FCC", "+FCO", "+FIS", "+FCS", "+FTI", "+FCI", "+FPS", "FHS"};
    } else {
        s = {"AT+FCLASS=2", "AT+FDIS", "AT+FLID", "AT+FDCC", "+FCON", "+FDIS", "+FDCS", "+FTSI", "+FCSI", "+FPTS", "FHNG"};
    }
    return s;
}

char BpsCode(int bps) {
    switch (bps) {
        case 2400: return '0';
        case 4800: return '1';
        case 7200: return '2';
        case 12000: return '4';
        case 14400: return '5';
        // 9600 and any unlisted speed share code 3; ParseClass2Params falls back to 9600 in the
        // same way.
        default: return '3';
    }
}

// The index is one above the digit of BpsCode: 9600 is index 4 here but code '3' there. An index
// outside 1 to 6 gives 0.
int SpeedOfIndex(int index) {
    static const int speeds[] = {0, 2400, 4800, 7200, 9600, 12000, 14400};
    return index >= 1 && index <= 6 ? speeds[index] : 0;
}

int MinScanBytesFor(int scanCode, bool fine, int bps) {
    static const int ms[8][2] = {{0, 0}, {5, 5}, {10, 5}, {10, 10}, {20, 10}, {20, 20}, {40, 20}, {40, 40}};
    if (scanCode < 0 || scanCode > 7) scanCode = 0;
    // Milliseconds times bits per second over 8000 gives bytes: code 4 at 9600 bps needs 20 ms or
    // 24 bytes in normal resolution, 10 ms or 12 bytes in fine. Fractions are dropped.
    return ms[scanCode][fine ? 1 : 0] * bps / 8000;
}

// Reads at most three characters after the colon: "+FHNG: 50" gives 50. A code starting with A to
// F gives 100 plus its second digit, so A2 and B2 both become 102. A missing or unreadable code
// gives 0.
int ParseHangupCode(const std::string& response) {
    size_t p = response.find(':');
    if (p == std::string::npos) return 0;
    std::string code = trim(response.substr(p + 1, 3));
    if (code.empty()) return 0;
    char c0 = static_cast<char>(std::toupper(static_cast<unsigned char>(code[0])));
    if (c0 >= 'A' && c0 <= 'F') {
        int d = code.size() > 1 && std::isdigit(static_cast<unsigned char>(code[1])) ? code[1] - '0' : 0;
        return 100 + d;
    }
    int v = 0;
    for (char c : code) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

TClass12FaxRec::TClass12FaxRec(FaxPortLink* port, FaxWindow* window, const std::string& id)
    : TAbstractFaxRec(port, window, id) {}

// Reports no failure to the caller: a port error drops the rest of the bytes. bytesWritten counts
// what the port really took.
void TClass12FaxRec::writeRaw(const std::string& bytes) {
    if (!port_ || bytes.empty()) return;
    // The port takes what fits; a command never exceeds its buffer.
    size_t done = 0;
    int spins = 0;
    while (done < bytes.size()) {
        int n = port_->write(bytes.data() + done, bytes.size() - done);
        if (n < 0) return;
        done += static_cast<size_t>(n);
        bytesWritten += n;
        if (n == 0) {
            // Writes that take nothing are counted over the whole call; after 200 pauses of 5 ms,
            // about a second, the rest is given up.
            if (++spins > 200) return;
            port_->pauseMs(5);
        }
    }
}

// The result tells only whether there is a port: 0 does not prove that the command went out whole.
int TClass12FaxRec::sendCommandAfterPause(const std::string& cmd, int pauseMs) {
    if (!port_) return -1005;
    port_->pauseMs(pauseMs);
    lastCommand_ = cmd;
    expectFrame = false;
    writeRaw(cmd + "\r");
    // Reset after writing, so the time-out starts when the command has been handed over and not
    // before the pause.
    ResetResponse();
    return 0;
}

int TClass12FaxRec::SendModemCommand(const std::string& cmd) { return sendCommandAfterPause(cmd, 100); }

int TClass12FaxRec::SendModemCommandQuick(const std::string& cmd) { return sendCommandAfterPause(cmd, 40); }

void TClass12FaxRec::SendFrameReceive() {
    SendModemCommandQuick("AT+FRH=3");
    // Must follow the send, which clears the flag. It makes CollectResponse switch to frame bytes
    // after CONNECT.
    expectFrame = true;
}

void TClass12FaxRec::SendFrameTransmit() { SendModemCommandQuick("AT+FTH=3"); }

// Starts the same time-out twice: as a trigger that wakes the session and as a deadline that
// longTimerExpired can poll. skipLf_ is left alone, so a late LF of the previous line is still
// swallowed.
void TClass12FaxRec::ResetResponse() {
    response.clear();
    lineDone_ = false;
    inFrame_ = false;
    frameDle_ = false;
    armResponseTimer(responseTimeout);
    startLongTimer(responseTimeout);
}

void TClass12FaxRec::startLongTimer(int t) {
    if (port_) longTimerEnd_ = port_->clock().now() + ticks(t);
}

bool TClass12FaxRec::longTimerExpired() const { return port_ && port_->clock().now() >= longTimerEnd_; }

bool TClass12FaxRec::ResponseIsHangup() const {
    if (faxClass != fcClass2 && faxClass != fcClass2_0) return false;
    return !c2.hangup.empty() && ResponseHas(c2.hangup.c_str());
}

// Counts and removes one RING per call, so a line with nothing but RING is no response.
bool TClass12FaxRec::GotResponse() {
    size_t p = response.find("RING");
    if (p != std::string::npos) {
        response.erase(p, 4);
        ++ringCount;
    }
    response = trim(response);
    return !response.empty();
}

// Bytes in pending_ come before those still in the port.
size_t TClass12FaxRec::readInput(void* data, size_t n) {
    char* out = static_cast<char*>(data);
    size_t got = std::min(n, pending_.size());
    std::copy(pending_.begin(), pending_.begin() + static_cast<long>(got), out);
    pending_.erase(0, got);
    if (got < n && port_) got += port_->read(out + got, n - got);
    if (skipLf_ && got > 0) {
        // The LF that closed the last response line is no data of what follows it.
        skipLf_ = false;
        if (out[0] == '\n') {
            std::memmove(out, out + 1, got - 1);
            --got;
            // If that LF was all there was, read again; otherwise CollectResponse would take the 0
            // for an empty input and leave waiting characters behind. skipLf_ is now false, so
            // this recurses once at most.
            if (got == 0) return readInput(data, n);
        }
    }
    return got;
}

// Returns at the first complete line or frame and leaves the remaining input for the next call.
// Nothing means that the input ran out; partial text and the frame state stay in the members, so a
// DLE at the end of one read still pairs with the first byte of the next.
Collected TClass12FaxRec::CollectResponse() {
    if (!port_) return Collected::Nothing;
    if (lineDone_) {
        // The previous line has been acted on; the next one starts afresh.
        response.clear();
        lineDone_ = false;
    }
    char c;
    while (readInput(&c, 1) == 1) {
        if (inFrame_) {
            // DLE ETX ends the frame and DLE DLE stands for one data byte: 41 10 10 42 10 03
            // yields 41 10 42.
            if (frameDle_) {
                frameDle_ = false;
                if (c == ETX) {
                    inFrame_ = false;
                    // Cleared so that the result line after the frame is read as text again.
                    expectFrame = false;
                    return Collected::Frame;
                }
                if (c == DLE) frame.push_back(DLE);
                // DLE with anything else is a modem escape; nothing of the frame.
                continue;
            }
            if (c == DLE) {
                frameDle_ = true;
                continue;
            }
            // Bytes beyond 512 are dropped, but reading goes on to the closing DLE ETX.
            if (frame.size() < 512) frame.push_back(c);
            continue;
        }
        if (c == '\r' || c == '\n') {
            std::string line = trim(response);
            if (line.empty()) {
                response.clear();
                continue;
            }
            response = line;
            // CONNECT itself is returned as a line; the frame follows from a later call.
            if (expectFrame && line.find("CONNECT") != std::string::npos) {
                inFrame_ = true;
                frameDle_ = false;
                frame.clear();
            }
            lineDone_ = true;
            // After a CR an LF may follow, perhaps in a later read. Without this flag it would
            // become the first byte of a frame that starts after CONNECT.
            skipLf_ = c == '\r';
            return Collected::Line;
        }
        if (static_cast<unsigned char>(c) >= 0x20 && response.size() < 128) response.push_back(c);
    }
    return Collected::Nothing;
}

// Needs a port, which ExecModemCommand checks. A line ends at CR; LF is dropped with the other
// control characters. Overlong lines keep their last 129 characters.
bool TClass12FaxRec::readLineSync(std::string& line, TimePoint deadline) {
    line.clear();
    for (;;) {
        char c;
        while (port_->read(&c, 1) == 1) {
            if (c == '\r') {
                if (!line.empty()) return true;
                continue;
            }
            if (static_cast<unsigned char>(c) > 31) {
                line.push_back(c);
                if (line.size() > 129) line.erase(0, line.size() - 129);
            }
        }
        // Waits only after the input has been drained, so characters already there are read even
        // when the deadline has passed.
        if (!port_->waitForInput(deadline)) return false;
    }
}

bool TClass12FaxRec::ExecModemCommand(const std::string& cmd) {
    if (!port_) return false;
    if (SendModemCommand(cmd) != 0) return false;
    // One deadline covers all the lines read below, so a stream of skipped lines cannot prolong
    // the wait.
    TimePoint deadline = port_->clock().now() + ticks(responseTimeout);
    bool result = false;
    std::string line;
    for (;;) {
        if (!readLineSync(line, deadline)) break;
        std::string t = trim(line);
        // A call that rings while the modem is being set up is no answer to the command.
        if (t.empty() || t == cmd || t == "RING") continue;
        response = t;
        // Tested before OK, so a line that contains both counts as a failure.
        if (t.find("ERROR") != std::string::npos) break;
        if (t.find("OK") != std::string::npos) {
            result = true;
            break;
        }
        // Any other text is an information answer, such as the class list. One more line must
        // arrive, normally the final OK, while response keeps the information for DetectFaxClass
        // to parse.
        std::string second;
        result = readLineSync(second, deadline);
        if (result) response = t;
        break;
    }
    // Leftovers would otherwise be read as the answer to the next command.
    port_->flushInput();
    return result;
}

// Blocks for about a second. The buffers are emptied first, then DTR stays low for half a second,
// which modems commonly take as a hang-up, and the modem gets as long again to recover.
void TClass12FaxRec::DropDtr() {
    if (!port_) return;
    port_->flushInput();
    port_->flushOutput();
    port_->setDtr(false);
    port_->setRts(false);
    port_->pauseMs(500);
    port_->setDtr(true);
    port_->setRts(true);
    port_->pauseMs(500);
}

FaxClassList TClass12FaxRec::DetectFaxClass(bool initFirst) {
    FaxClassList r;
    if (initFirst) {
        bool ok = ExecModemCommand(initString_);
        if (!ok) return r;
        // ExecModemCommand also succeeds on an information line, so a reply that is not a plain OK
        // gets the init string sent a second time.
        if (!ResponseIsOk() && !ExecModemCommand(initString_)) return r;
    }
    if (!ExecModemCommand("AT+FCLASS=?")) return r;
    r = ParseFaxClassList(response);
    // Class 1.0 is preferred over Class 1 when the modem lists it. The Class 2 selection comes
    // from SetClass2Strings instead.
    if (r.class1) classSelect = r.class1dot0 ? "AT+FCLASS=1.0" : "AT+FCLASS=1";
    return r;
}

// Detection picks the highest class offered: 2.0, then 2, then 1, else unknown. A class named by
// the caller is taken without asking the modem, and classSelect is then not changed here.
void TClass12FaxRec::SetFaxClass(TFaxClass cls) {
    if (cls == fcDetect || cls == fcUnknown) {
        FaxClassList r = DetectFaxClass(true);
        if (r.class2_0) faxClass = fcClass2_0;
        else if (r.class2) faxClass = fcClass2;
        else if (r.class1) faxClass = fcClass1;
        else faxClass = fcUnknown;
        return;
    }
    faxClass = cls;
}

void TClass12FaxRec::SetLineSpeed(bool faxPhase) {
    if (!port_) return;
    // An InitBaud of 0 means that no separate set-up speed is used, and the port runs at 19200 in
    // both phases.
    if (InitBaud == 0) {
        port_->setBaud(19200);
        return;
    }
    if (faxPhase && initSpeedActive) {
        // Gives characters under way 495 ms at the old speed. initSpeedActive makes sure that the
        // pause and switch happen on a change of phase only.
        port_->pauseMs(9 * 55);
        port_->setBaud(NormalBaud ? NormalBaud : 19200);
        initSpeedActive = false;
    } else if (!faxPhase && !initSpeedActive) {
        port_->pauseMs(9 * 55);
        port_->setBaud(InitBaud);
        initSpeedActive = true;
    }
}

void TClass12FaxRec::SetBaudPair(int initBaud, int normalBaud) {
    InitBaud = initBaud;
    NormalBaud = normalBaud ? normalBaud : 19200;
    if (port_) SetLineSpeed(false);
}

// The configured string goes first, so the engine's own settings win where both touch the same
// one. The flag is set after both succeed; a failed attempt is repeated in full next time.
bool TClass12FaxRec::InitModem() {
    if (modemInitialised) return true;
    if (!modemInit_.empty() && !ExecModemCommand(modemInit_)) return false;
    if (!ExecModemCommand(initString_)) return false;
    modemInitialised = true;
    return true;
}

// Call this for Class 2 or 2.0 only: with Class 1 it would replace the classSelect found by
// DetectFaxClass with the Class 2 command.
void TClass12FaxRec::SetClass2Strings() {
    c2 = Class2StringsFor(faxClass);
    classSelect = c2.classSelect;
}

void TClass12FaxRec::MinScanBytes() { minBytesPerLine = MinScanBytesFor(scanTimeCode, fine, sessionBps); }

// The report must start at its first value, without a label. "1,5,0,2,0,0,0,4" means fine, 14400
// bps, not wide, no error correction and scan code 4, so minBytesPerLine becomes 10 * 14400 / 8000
// = 18.
void TClass12FaxRec::ParseClass2Params(const std::string& report) {
    // Fields missing from a short report stay empty and fall to the defaults: normal resolution,
    // 9600 bps, scan code 0. Anything after the eighth field is ignored.
    std::array<std::string, 8> f;
    size_t i = 0, start = 0;
    for (; i < f.size(); ++i) {
        size_t comma = report.find(',', start);
        f[i] = trim(report.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    fine = f[0] == "1";
    static const int bps[] = {2400, 4800, 7200, 9600, 12000, 14400};
    const std::string& br = f[1];
    sessionBps = br == "0" ? bps[0] : br == "1" ? bps[1] : br == "2" ? bps[2] : br == "4" ? bps[4] : br == "5" ? bps[5] : bps[3];
    wide = f[2] == "1";
    errorCorrection = f[5] == "1" || f[5] == "2";
    scanTimeCode = !f[7].empty() && std::isdigit(static_cast<unsigned char>(f[7][0])) ? f[7][0] - '0' : 0;
    if (scanTimeCode > 7) scanTimeCode = 0;
    remoteFine = fine;
    remoteWide = wide;
    // Comes last because it uses the resolution, speed and scan code set above.
    MinScanBytes();
}

}  // namespace kv::fax
