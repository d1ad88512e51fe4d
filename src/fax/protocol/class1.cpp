// The Class 1 frame layer: T.30 frames, DIS/DCS bits, speed probe and training check.
#include "fax/protocol/class1.h"

namespace kv::fax {

namespace {
// DLE ETX ends a frame or a run of data; a DLE inside a frame's data is sent twice.
constexpr char DLE = 0x10;
constexpr char ETX = 0x03;
}  // namespace

// A final frame with FCF 0x84 and no FIF becomes FF 13 84 10 03; bit 0x10 of the control octet
// marks the last frame.
std::string HdlcFrameBytes(uint8_t fcf, bool final, const std::string& fif) {
    std::string out;
    out.push_back(static_cast<char>(0xFF));
    out.push_back(static_cast<char>(final ? 0x13 : 0x03));
    // Without the doubling, the data octets 10 03 would read as the end of the frame; they go out
    // as 10 10 03.
    auto put = [&out](char c) {
        if (c == DLE) out.push_back(DLE);
        out.push_back(c);
    };
    put(static_cast<char>(fcf));
    for (char c : fif) put(c);
    out.push_back(DLE);
    out.push_back(ETX);
    return out;
}

// "123" becomes 17 blanks followed by "321". An ID longer than 20 characters keeps its first 20.
std::string StationIdFif(const std::string& id) {
    std::string s = id.substr(0, 20);
    std::string fif(20 - s.size(), ' ');
    for (auto it = s.rbegin(); it != s.rend(); ++it) fif.push_back(*it);
    return fif;
}

// Undoes the reversal of StationIdFif but does not trim: the FIF made from "123" comes back as
// "123" and 17 blanks.
std::string RemoteIdFromFif(const std::string& fif) {
    std::string f = fif.substr(0, 20);
    std::string id(f.rbegin(), f.rend());
    // Only printable characters travel on into logs, file headers and events.
    for (auto& c : id)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
    return id;
}

uint8_t DisSpeedBits(int index) {
    // T.30 bits 11-14: V.27ter 0x08; V.27ter+V.29 0x0C; V.27ter+V.29+V.17 0x2C.
    switch (index) {
        case 1: return 0x00;
        case 2: return 0x08;
        case 3: case 4: return 0x0C;
        case 5: case 6: return 0x2C;
        default: return 0x00;
    }
}

// 7200 and 9600 are always named as V.29 here, though dcsIndex also reads their V.17 forms (0x2C
// and 0x24) from a remote DCS.
uint8_t DcsSpeedBits(int index) {
    // 2400 and 4800 V.27ter, 7200 and 9600 V.29, 12000 and 14400 V.17.
    switch (index) {
        case 2: return 0x08;
        case 3: return 0x0C;
        case 4: return 0x04;
        case 5: return 0x28;
        case 6: return 0x20;
        default: return 0x00;
    }
}

// The row is the scan code, the second column is for fine resolution. Codes 2, 4 and 6 stand for a
// time that depends on the resolution: code 2 gives 0x20 normally and 0x10 in fine, which
// ScanCodeOfBits reads back as 3 and 1. A code out of range counts as 0.
uint8_t DcsScanBits(int scanCode, bool fine) {
    static const uint8_t bits[8][2] = {{0x70, 0x70}, {0x10, 0x10}, {0x20, 0x10}, {0x20, 0x20},
                                       {0x00, 0x20}, {0x00, 0x00}, {0x40, 0x00}, {0x40, 0x40}};
    if (scanCode < 0 || scanCode > 7) scanCode = 0;
    return bits[scanCode][fine ? 1 : 0];
}

int ScanCodeOfBits(uint8_t c) {
    static const int codes[8] = {5, 1, 3, 4, 7, 6, 2, 0};
    return codes[(c & 0x70) >> 4];
}

// DecodeDis reads the fixed bits as fine (0x40), wide (low bits 01) and scan code 0 (0x70); only
// the speed varies. Index 6 gives 0x42 | 0x2C = 0x6E in the second octet.
std::string DisFif(int speedIndex) {
    std::string f(4, '\0');
    f[1] = static_cast<char>(0x42 | DisSpeedBits(speedIndex));
    f[2] = static_cast<char>(0xF9);
    return f;
}

// Index 6, fine, wide and scan code 5 give 0x62 and 0x89 in the second and third octets.
std::string DcsFif(int speedIndex, bool fine, bool wide, int scanCode) {
    std::string f(4, '\0');
    f[1] = static_cast<char>(0x02 | (fine ? 0x40 : 0) | DcsSpeedBits(speedIndex));
    f[2] = static_cast<char>(0x88 | (wide ? 0x01 : 0) | DcsScanBits(scanCode, fine));
    return f;
}

DisCaps DecodeDis(uint8_t b, uint8_t c) {
    DisCaps d;
    // T.30 bits 11-14: 0000 V.27ter fall-back (2400 only), bit 12 V.27ter (4800, 2400),
    // bit 11 V.29 (9600, 7200), 1101 adds V.17. A receiver that offers V.29 alone takes no
    // V.27ter speed.
    switch (b & 0x0C) {
        case 0x00: d.speeds[1] = true; break;
        case 0x08: d.speeds[1] = d.speeds[2] = true; break;
        case 0x04: d.speeds[3] = d.speeds[4] = true; break;
        default: d.speeds[1] = d.speeds[2] = d.speeds[3] = d.speeds[4] = true; break;
    }
    // All three bits are needed for V.17; 0x0C without 0x20 stops at 9600.
    if ((b & 0x2C) == 0x2C) d.speeds[5] = d.speeds[6] = true;  // V.17
    d.fine = b & 0x40;
    d.wide = (c & 0x03) == 0x01;
    d.scanCode = ScanCodeOfBits(c);
    return d;
}

namespace {
// The speed index of DCS bits 11-14, and whether the modulation is V.17.
int dcsIndex(uint8_t b, bool& v17) {
    v17 = false;
    // Bit 0x20 tells V.17 from the older modulations, so 7200 and 9600 each have two patterns. An
    // unlisted pattern falls back to index 1.
    switch (b & 0x3C) {
        case 0x00: return 1;
        case 0x08: return 2;
        case 0x0C: return 3;
        case 0x04: return 4;
        case 0x20: v17 = true; return 6;
        case 0x28: v17 = true; return 5;
        case 0x24: v17 = true; return 4;
        case 0x2C: v17 = true; return 3;
        default: return 1;
    }
}
}  // namespace

DcsParams DecodeDcs(uint8_t b, uint8_t c) {
    DcsParams p;
    bool v17;
    p.speedIndex = dcsIndex(b, v17);
    p.fine = b & 0x40;
    p.wide = (c & 0x03) == 0x01;
    p.scanCode = ScanCodeOfBits(c);
    return p;
}

// Long and short training differ only at indexes 5 and 6, for example "145" and "146". An index
// outside 1 to 6 is taken as 1.
std::string ModulationCode(int speedIndex, bool shortTraining) {
    static const char* longCodes[] = {"24", "24", "48", "72", "96", "121", "145"};
    static const char* shortCodes[] = {"24", "24", "48", "72", "96", "122", "146"};
    if (speedIndex < 1 || speedIndex > 6) speedIndex = 1;
    return shortTraining ? shortCodes[speedIndex] : longCodes[speedIndex];
}

// Writes only the two opening octets that HdlcFrameBytes also starts with; the FCF, the FIF and
// the closing DLE ETX are left to the caller.
void StartHdlcFrame(TClass12FaxRec& r, bool final) {
    if (!r.port()) return;
    r.port()->pauseMs(20);
    std::string b;
    b.push_back(static_cast<char>(0xFF));
    b.push_back(static_cast<char>(final ? 0x13 : 0x03));
    r.writeRaw(b);
}

namespace {
void sendFrame(TClass12FaxRec& r, uint8_t fcf, bool final, const std::string& fif) {
    if (!r.port()) return;
    r.port()->pauseMs(20);
    r.writeRaw(HdlcFrameBytes(fcf, final, fif));
}
}  // namespace

void SendShortFrame(TClass12FaxRec& r, uint8_t fcf, bool final) { sendFrame(r, fcf, final, {}); }
void SendCsiFrame(TClass12FaxRec& r) { sendFrame(r, fcfCSI, false, StationIdFif(r.stationId)); }
void SendTsiFrame(TClass12FaxRec& r) { sendFrame(r, fcfTSI, false, StationIdFif(r.stationId)); }

void SendDisDcsFrame(TClass12FaxRec& r, bool dis) {
    if (dis) {
        sendFrame(r, fcfDIS, true, DisFif(r.speedIndex));
    } else {
        sendFrame(r, fcfDCS, true, DcsFif(r.speedIndex, r.fine, r.wide, r.scanTimeCode));
        // The DCS names the speed of what follows, so speedCode is set to match, with long
        // training. A DIS leaves it alone.
        r.speedCode = ModulationCode(r.speedIndex, false);
    }
}

void SendTrainingCheck(TClass12FaxRec& r) {
    // At 9600 this is 96 x 18 = 1728 zero octets. Zeros need no DLE doubling, so they are written
    // raw.
    std::string b(static_cast<size_t>(TrainingCheckLength(r.sessionBps)), '\0');
    b.push_back(DLE);
    b.push_back(ETX);
    r.writeRaw(b);
}

// Takes over the session parameters from a remote DIS or DCS. In r.caps, entries 1 to 6 are our
// speeds and 7 to 12 the remote's; only a DIS fills the latter.
void DecodeDisDcs(TClass12FaxRec& r, bool isDis, uint8_t b, uint8_t c) {
    if (isDis) {
        DisCaps d = DecodeDis(b, c);
        for (int i = 1; i <= 6; ++i) r.caps[6 + i] = d.speeds[i];
        r.remoteFine = d.fine;
        r.remoteWide = d.wide;
        int desired = r.DesiredBPS < 2400 ? 2400 : r.DesiredBPS;
        r.speedIndex = 1;
        // Picks the fastest speed both sides have that does not exceed DesiredBPS. If we have all
        // six, the remote has 1 to 4 and 14400 is wanted, index 4 is chosen; with no match index 1
        // stays.
        for (int i = 6; i >= 1; --i) {
            if (r.caps[i] && r.caps[6 + i] && SpeedOfIndex(i) <= desired) {
                r.speedIndex = i;
                break;
            }
        }
        r.scanTimeCode = d.scanCode;
    } else {
        bool v17;
        int idx = dcsIndex(b, v17);
        r.speedIndex = idx;
        r.fine = b & 0x40;
        r.wide = (c & 0x03) == 0x01;
        r.scanTimeCode = ScanCodeOfBits(c);
        // The receiver listens with the modulation the DCS names (V.17 at 7200/9600 too).
        if (v17 && idx == 3) r.speedCode = "73";
        else if (v17 && idx == 4) r.speedCode = "97";
        else r.speedCode = ModulationCode(idx, false);
    }
    r.sessionBps = SpeedOfIndex(r.speedIndex);
    r.errorCorrection = false;
    r.MinScanBytes();
}

// Drops whatever precedes the first FF in r.frame, then acts on the FCF. A frame shorter than FF,
// control and FCF is discarded with result 0, and so changes neither lastFcf nor finalFrame.
FrameResult ProcessHdlcFrame(TClass12FaxRec& r) {
    FrameResult res;
    std::string& f = r.frame;
    size_t start = 0;
    while (start + 1 < f.size() && static_cast<unsigned char>(f[start]) != 0xFF) ++start;
    f.erase(0, start);
    if (f.size() < 3) {
        r.ResetResponse();
        return res;
    }
    r.finalFrame = static_cast<unsigned char>(f[1]) & 0x10;
    uint8_t fcf = static_cast<uint8_t>(f[2]);
    r.lastFcf = fcf;
    std::string fif = f.substr(3);
    // Octets absent from a short FIF read as 0, so a DCS without FIF decodes as index 1, not fine
    // and not wide.
    auto octet = [&fif](size_t i) -> uint8_t { return i < fif.size() ? static_cast<uint8_t>(fif[i]) : 0; };
    switch (fcf) {
        case 0x40: case 0x41: case 0x42: case 0x43:
            // Padding a short FIF with blanks keeps remoteId at 20 characters.
            r.remoteId = RemoteIdFromFif(fif.size() >= 20 ? fif.substr(0, 20) : fif + std::string(20 - fif.size(), ' '));
            r.progress = fpGotRemoteID;
            r.statusPending = true;
            break;
        case 0x44: case 0x45: case 0x4C: case 0x4D:
            res.retrain = true;
            break;
        case 0x80: case 0x81:
            DecodeDisDcs(r, true, octet(1), octet(2));
            // The page format in r.fine and r.wide is already set, so a remote that cannot take it
            // ends the session here, before any progress is reported.
            if ((r.fine && !r.remoteFine) || (r.wide && !r.remoteWide)) {
                res.result = ec::FaxBadMachine;
                r.ResetResponse();
                return res;
            }
            r.progress = fpSessionParams;
            r.statusPending = true;
            break;
        case 0x82: case 0x83:
            DecodeDisDcs(r, false, octet(1), octet(2));
            r.progress = fpSessionParams;
            r.statusPending = true;
            break;
        case 0x84: case 0x85:
            r.cfrReceived = true;
            break;
        case 0xFA: case 0xFB:
            res.result = ec::CancelRequested;
            break;
        // Other frames, such as MCF, leave only lastFcf and finalFrame for the caller to look at.
        default:
            break;
    }
    r.ResetResponse();
    return res;
}

// Steps down to the next speed both sides have: from 5, with 4 missing on either side, to 3. When
// none is left it returns false with speedIndex 0 and sessionBps unchanged. speedCode is not
// touched; SendDisDcsFrame sets it with the next DCS.
bool LowerSpeed(TClass12FaxRec& r) {
    while (r.speedIndex > 0) {
        --r.speedIndex;
        if (r.speedIndex == 0) break;
        if (r.caps[r.speedIndex] && r.caps[6 + r.speedIndex]) break;
    }
    if (r.speedIndex == 0) return false;
    r.sessionBps = SpeedOfIndex(r.speedIndex);
    r.MinScanBytes();
    return true;
}

bool SelectClass1(TClass12FaxRec& r) {
    // The prefix test also accepts a remembered "AT+FCLASS=1.0", which is then sent without trying
    // the plain form first.
    if (r.classSelect.empty() || r.classSelect.rfind("AT+FCLASS=1", 0) != 0) {
        if (r.ExecModemCommand("AT+FCLASS=1")) {
            r.classSelect = "AT+FCLASS=1";
            return true;
        }
        r.classSelect = "AT+FCLASS=1.0";
        return r.ExecModemCommand(r.classSelect);
    }
    return r.ExecModemCommand(r.classSelect);
}

// Entries of caps are only ever set, so the caller passes a cleared array. Indexes 1 and 2 count
// as present whatever the list says: "(24,48,72,96)" gives 4, an empty list 2.
int HighestListedSpeed(const std::string& list, bool caps[7]) {
    int highest = 0;
    static const char* codes[] = {nullptr, "24", "48", "72", "96", "121", "145"};
    // Match whole items, so that "96" does not hide in "196" nor "72" in "172".
    std::string items = "," + list + ",";
    for (auto& ch : items)
        if (ch == '(' || ch == ')' || ch == ' ') ch = ',';
    for (int i = 1; i <= 6; ++i) {
        if (i <= 2 || items.find(std::string(",") + codes[i] + ",") != std::string::npos) {
            caps[i] = true;
            highest = i;
        }
    }
    return highest;
}

void ProbeClass1Speeds(TClass12FaxRec& r, bool forSending) {
    for (int i = 1; i <= 6; ++i) r.caps[i] = false;
    // These defaults stand when there is no port, the class cannot be selected or no list arrives.
    r.caps[1] = r.caps[2] = true;
    r.speedIndex = 1;
    if (!r.port()) return;
    if (!SelectClass1(r)) return;
    r.SendModemCommand(forSending ? "AT+FTM=?" : "AT+FRM=?");
    TimePoint deadline = r.port()->clock().now() + ticks(r.responseTimeout);
    std::string line;
    for (;;) {
        line.clear();
        bool got = false;
        for (;;) {
            char c;
            // The break leaves input after the line end unread, for the next pass. Empty lines are
            // skipped.
            while (r.port()->read(&c, 1) == 1) {
                if (c == '\r' || c == '\n') {
                    if (!line.empty()) {
                        got = true;
                        break;
                    }
                    continue;
                }
                if (static_cast<unsigned char>(c) > 31) line.push_back(c);
            }
            if (got || !r.port()->waitForInput(deadline)) break;
        }
        if (!got) break;
        // Only a line with a comma is taken as the list, so an echo of the command or a bare OK
        // changes no speed.
        if (line.find(',') != std::string::npos) {
            bool caps[7] = {};
            r.speedIndex = HighestListedSpeed(line, caps);
            for (int i = 1; i <= 6; ++i) r.caps[i] = caps[i];
        }
        if (line.find("OK") != std::string::npos || line.find("ERROR") != std::string::npos) break;
        // Each complete line that does not end the answer allows another 36 ticks for the next
        // one.
        deadline = r.port()->clock().now() + ticks(36);
    }
    // Leftover input is dropped so that it is not read as the answer to a later command.
    r.port()->flushInput();
}

}  // namespace kv::fax
