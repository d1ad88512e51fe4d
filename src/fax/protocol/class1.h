// The Class 1 frame layer: the T.30 control frames the engine builds and reads itself
// (HDLC frames carried by the modem at 300 bit/s), station-ID frames, DIS/DCS with the
// speed and modulation bits of ITU-T T.30, the speed probe and step-down, the training check.
#pragma once

#include <cstdint>
#include <string>

#include "fax/protocol/modemcmd.h"

namespace kv::fax {

// FCF octets as the modem delivers them (first bit on the line = least significant bit).
constexpr uint8_t fcfCSI = 0x40;
constexpr uint8_t fcfTSI = 0x43;
constexpr uint8_t fcfDIS = 0x80;
constexpr uint8_t fcfDCS = 0x83;
constexpr uint8_t fcfCFR = 0x84;
constexpr uint8_t fcfFTT = 0x44;
constexpr uint8_t fcfMPS = 0x4F;
constexpr uint8_t fcfEOM = 0x8F;
constexpr uint8_t fcfEOP = 0x2F;
constexpr uint8_t fcfMCF = 0x8C;
constexpr uint8_t fcfRTP = 0xCC;
constexpr uint8_t fcfRTN = 0x4C;
constexpr uint8_t fcfDCN = 0xFB;

// One frame as written to the modem: FF, control, FCF, FIF with DLE doubled, DLE ETX.
std::string HdlcFrameBytes(uint8_t fcf, bool final, const std::string& fif);
// 20-octet FIF of CSI/TSI: blanks, then the ID from its last character to its first.
std::string StationIdFif(const std::string& id);
std::string RemoteIdFromFif(const std::string& fif);  // 20 characters, reversed back

// The speed bits (T.30 bits 11-14) of octet 2 for a DIS offering up to `index`, and of a
// DCS choosing `index` (1..6 = 2400..14400).
uint8_t DisSpeedBits(int index);
uint8_t DcsSpeedBits(int index);
uint8_t DcsScanBits(int scanCode, bool fine);
int ScanCodeOfBits(uint8_t octet3);
// The DIS/DCS FIF (4 octets).
std::string DisFif(int speedIndex);
std::string DcsFif(int speedIndex, bool fine, bool wide, int scanCode);

struct DisCaps {
    bool speeds[7] = {};  // 1..6
    bool fine = false;
    bool wide = false;
    int scanCode = 0;
};
DisCaps DecodeDis(uint8_t b, uint8_t c);
struct DcsParams {
    int speedIndex = 1;
    bool fine = false;
    bool wide = false;
    int scanCode = 0;
};
DcsParams DecodeDcs(uint8_t b, uint8_t c);

// Modulation codes for AT+FTM= / AT+FRM=.
std::string ModulationCode(int speedIndex, bool shortTraining);

// The training check is good when fewer than 10 % of its octets are not zero.
inline bool TrainingCheckPasses(long nonZero, long all) { return all > 0 && nonZero * 100 / all < 10; }
// Zero octets of a training check at a speed (1.5 s less a little: (bps/100) x 18).
inline long TrainingCheckLength(int bps) { return static_cast<long>(bps / 100) * 18; }

// --- operations on a modem session ---
void StartHdlcFrame(TClass12FaxRec& r, bool final);
void SendShortFrame(TClass12FaxRec& r, uint8_t fcf, bool final);
void SendCsiFrame(TClass12FaxRec& r);
void SendTsiFrame(TClass12FaxRec& r);
void SendDisDcsFrame(TClass12FaxRec& r, bool dis);
void SendTrainingCheck(TClass12FaxRec& r);
struct FrameResult {
    int result = 0;
    bool retrain = false;
};
// Interprets the frame collected in r.frame; statusPending is set where a report is due.
FrameResult ProcessHdlcFrame(TClass12FaxRec& r);
void DecodeDisDcs(TClass12FaxRec& r, bool isDis, uint8_t b, uint8_t c);
bool LowerSpeed(TClass12FaxRec& r);
bool SelectClass1(TClass12FaxRec& r);
void ProbeClass1Speeds(TClass12FaxRec& r, bool forSending);
// Parses a modulation list answer ("24,48,72,73,74,96,97,98,121,122,145,146").
int HighestListedSpeed(const std::string& list, bool caps[7]);

}  // namespace kv::fax
