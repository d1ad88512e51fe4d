// The modem command layer between the state machines and a fax modem: init strings,
// commands and response collection, the synchronous command of the preparation, class
// detection, the Class 2/2.0 command names, session parameters and hang-up codes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fax/protocol/faxsession.h"

namespace kv::fax {

// Init string by busy detection and blind dialling (the X digit).
std::string InitStringFor(bool detectBusy, bool blindDial);
// ModemInit as stored: upper case, at most 40 characters, "AT" in front; empty stays empty.
std::string NormalizeModemInit(const std::string& value);

struct FaxClassList {
    bool ok = false;
    bool class1 = false;
    bool class1dot0 = false;  // select with AT+FCLASS=1.0
    bool class2 = false;
    bool class2_0 = false;
};
// Reads the answer to AT+FCLASS=? ("0,1,2,2.0", "+FCLASS: (0,1.0)" ...).
FaxClassList ParseFaxClassList(const std::string& answer);

// The command and response suffixes of Class 2 and Class 2.0.
struct Class2Strings {
    std::string classSelect, localCaps, localId, recvCaps;
    std::string connect, remoteCaps, sessionParams, tsi, csi, pageStatus, hangup;
};
Class2Strings Class2StringsFor(TFaxClass cls);

// Class 2 bit-rate digit of a speed.
char BpsCode(int bps);
int SpeedOfIndex(int index);  // 1..6 -> 2400..14400; else 0
// Minimum bytes per coded line for a scan-time code (Class 2 ST numbering).
int MinScanBytesFor(int scanCode, bool fine, int bps);
int ParseHangupCode(const std::string& response);

// Outcome of feeding received characters to the response collector.
enum class Collected { Nothing, Line, Frame };

class TClass12FaxRec : public TAbstractFaxRec {
public:
    TClass12FaxRec(FaxPortLink* port, FaxWindow* window, const std::string& stationId);

    // --- fields of the modem session ---
    bool statusPending = false;
    bool morePages = false;
    bool fine = false;
    bool wide = false;
    bool errorCorrection = false;
    bool remoteFine = false;
    bool remoteWide = false;
    bool finalFrame = false;
    bool ToneDial = true;
    bool pageGood = false;
    bool lineRecords = false;
    bool coverIsApf = false;
    bool modemInitialised = false;
    bool initSpeedActive = false;
    bool cfrReceived = false;
    bool fcErrorSeen = false;
    char ecmDigit = '0';
    char resolutionDigit = '0';
    char prevResolutionDigit = ' ';
    char faxAndDataDigit = '0';
    int scanTimeCode = 0;
    uint8_t lastFcf = 0;
    int responseTimeout = 182;   // ticks
    int transferTimeout = 1092;  // ticks
    int DesiredBPS = 9600;
    int speedIndex = 1;
    int minBytesPerLine = 0;
    int hangupCode = 0;
    int pageDataState = 0;
    int nonZeroCount = 0;
    int retryCount = 0;
    int DialWait = 1092;  // ticks
    int AnswerOnRing = 1;
    int ringCount = 0;
    int sessionBps = 0;
    int NormalBaud = 0;
    int InitBaud = 0;
    std::string speedCode;
    std::string classSelect;  // "AT+FCLASS=1" ... once known
    Class2Strings c2;
    std::string DialPrefix;
    std::string response;  // the line or frame being collected
    std::string frame;     // the last HDLC frame, DLE-unstuffed
    std::array<bool, 13> caps{};  // 1..6 local speeds, 7..12 the remote's
    // Limits on what a remote may send (0 = none): pages per call, bytes per page, call length.
    int maxPages = 0;
    long maxPageBytes = 0;
    int maxCallTicks = 0;

    bool DetectBusy() const { return detectBusy_; }
    bool BlindDial() const { return blindDial_; }
    void SetDetectBusy(bool on) { detectBusy_ = on; initString_ = InitStringFor(detectBusy_, blindDial_); }
    void SetBlindDial(bool on) { blindDial_ = on; initString_ = InitStringFor(detectBusy_, blindDial_); }
    const std::string& InitString() const { return initString_; }
    const std::string& ModemInit() const { return modemInit_; }
    void SetModemInitString(const std::string& v) { modemInit_ = NormalizeModemInit(v); }

    // --- commands ---
    int SendModemCommand(const std::string& cmd);
    int SendModemCommandQuick(const std::string& cmd);
    void SendFrameReceive();
    void SendFrameTransmit();
    void ResetResponse();
    bool ExecModemCommand(const std::string& cmd);
    void DropDtr();
    FaxClassList DetectFaxClass(bool initFirst);
    void SetFaxClass(TFaxClass cls);
    void SetLineSpeed(bool faxPhase);
    void SetBaudPair(int initBaud, int normalBaud);
    // Preparation step shared by both directions: ModemInit and the init string.
    bool InitModem();
    void SetClass2Strings();
    void ParseClass2Params(const std::string& report);
    void MinScanBytes();
    void writeRaw(const std::string& bytes);
    // Every byte the port has taken from writeRaw in this session's life.
    long long bytesWritten = 0;

    // --- response collection ---
    // Input as the state machines read it: characters put back first, then the port.
    size_t readInput(void* data, size_t n);
    bool inputWaiting() { return !pending_.empty() || (port_ && port_->inputCount() > 0); }
    std::string pending_;
    // Reads what is waiting and returns at the first complete line or frame (a frame is
    // collected after "CONNECT" to AT+FRH=3 up to DLE ETX, with DLE doubling removed).
    Collected CollectResponse();
    // True when the last command put the modem into HDLC receive mode.
    bool expectFrame = false;
    bool ResponseHas(const char* s) const { return response.find(s) != std::string::npos; }
    bool ResponseIsOk() const { return ResponseHas("OK"); }
    bool ResponseIsConnect() const { return ResponseHas("CONNECT"); }
    bool ResponseIsNoCarrier() const { return ResponseHas("RRIER"); }
    bool ResponseIsError() { fcErrorSeen = ResponseHas("FCERROR"); return ResponseHas("ERROR"); }
    bool ResponseIsHangup() const;
    bool GotResponse();  // removes one RING (counting it) and tells whether anything is left

    void armResponseTimer(int t) { responseTimerTicks_ = t; if (port_) port_->armTimer(FaxTrigger::ResponseTimer, t); }
    void startLongTimer(int t);
    bool longTimerExpired() const;

protected:
    // Sends "cmd\r" after a pause of pauseMs and starts collecting its response.
    int sendCommandAfterPause(const std::string& cmd, int pauseMs);

    bool detectBusy_ = true;
    bool blindDial_ = false;
    std::string initString_ = "ATE0Q0V1X4S0=0S2=43";
    std::string modemInit_;
    std::string lastCommand_;
    bool inFrame_ = false;
    bool frameDle_ = false;
    bool lineDone_ = false;
    bool skipLf_ = false;
    int responseTimerTicks_ = 0;
    TimePoint longTimerEnd_{};
    // Reads one line synchronously up to the deadline; false on time-out.
    bool readLineSync(std::string& line, TimePoint deadline);
};

}  // namespace kv::fax
