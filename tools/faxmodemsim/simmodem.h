// One emulated fax modem: a pseudo-terminal whose far side speaks AT commands to the
// host program, spandsp's T.31 Class 1 modem behind it, the modem lines a pty lacks
// (DTR, RTS, CTS, carrier, ring) and the transcript of the AT dialogue.
// Commands the host sends in command state pass through our own line layer first, so a
// further command set (Class 2/2.0 over a T.30 engine) can be placed beside T.31 there.
#pragma once

#include "config.h"
#include "endpoint.h"

#include <deque>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

struct t31_state_s;

namespace kv::sim {

class Exchange;
struct Call;
class Class2Modem;

class SimModem : public Endpoint {
public:
    SimModem(const ModemConfig& cfg, Exchange& exchange, const std::filesystem::path& dir, bool verbose);
    ~SimModem() override;
    SimModem(const SimModem&) = delete;
    SimModem& operator=(const SimModem&) = delete;

    const std::string& name() const { return cfg_.name; }
    const std::string& number() const { return cfg_.number; }
    const Faults& faults() const { return faults_; }
    int masterFd() const { return master_; }

    // Poll interest: the pty is read only while CTS and DTR are on, so that a host that
    // ignores flow control fills the pty's buffer instead of the modem's.
    bool wantsRead() const { return cts_ && dtr_; }
    bool wantsWrite() const { return rts_ && !toHost_.empty(); }
    void onReadable();
    void onWritable();
    // Opens and closes of the pty by host programs. When the last one closes it, the
    // modem sees DTR drop, as on a serial line.
    int watchFd() const { return watch_; }
    void onPortOpenedOrClosed();

    // Runs the modem's own clock for a tick while it is in no connected call.
    void idleTick();
    // Every tick of the exchange, in a call or not.
    void tick();

    // One line of the control socket; returns the one answer line (no newline).
    std::string control(const std::string& line);

    // Exchange side.
    Call* call = nullptr;
    bool offHook() const;
    void callEvent(int event);  // AT_CALL_EVENT_*
    void setRing(bool on) { ri_ = on; }
    // The far end answered with a voice: report "VOICE" and go back on hook.
    void voiceDetected();

    // Endpoint.
    void txAudio(int16_t* amp, int len) override;
    void rxAudio(int16_t* amp, int len) override;
    void rxMissing(int len) override;
    void connected(bool caller) override;
    void callEnded() override;
    bool holdsCall() override;
    bool startT38(PacketSink sink) override;
    void t38Packet(const uint8_t* buf, int len, uint16_t seq) override;
    void t38Tick(int samples) override;
    void sendT38(const uint8_t* buf, int len, int count);

    // spandsp callbacks.
    int modemControl(int op, const char* num);
    void toHost(const uint8_t* buf, size_t len);

private:
    friend class Class2Modem;  // the Class 2/2.0 command layer beside T.31
    void feed(const char* data, size_t len);
    bool ownCommand(const std::string& line);
    void answerHost(const std::string& text);
    void note(const std::string& dir, const std::string& text);
    int rxMode() const;
    bool ringingHere() const;  // an incoming call rings, not yet answered
    void flush();
    void leaveT38();
    // DTR went off (the control socket, or the last close of the port): &D2.
    void dtrDropped(const char* event);
    // Reads and takes whatever the host has written, flow control aside.
    void takeAllInput();

    ModemConfig cfg_;
    Exchange& exchange_;
    std::filesystem::path link_;
    bool verbose_;
    bool closing_ = false;
    Faults faults_;
    t31_state_s* t31_ = nullptr;
    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up between host programs
    int watch_ = -1;  // inotify on the slave
    int hostOpens_ = 0;
    bool dtr_ = true, rts_ = true, cts_ = true, cd_ = false, ri_ = false;
    // XON/XOFF to the host as CTS changes; on by default, as hosts like efax expect it
    // (AT+FLO=2 or AT&K3 leaves hardware flow control alone).
    bool xonXoff_ = true;
    std::string line_;        // command-state line being collected
    bool inData_ = false;     // host is sending page data (+FTM)
    bool dataNonZero_ = false;
    size_t dataBytes_ = 0;     // of the page going out, DLE stuffing removed
    bool dataDle_ = false;
    PacketSink t38Sink_;       // set while a call runs as T.38
    bool expectFrmConnect_ = false;
    std::string connectMatch_;
    // Page data of +FRM in T.38 mode: spandsp hands it over with each byte's bits
    // reversed; we undo that (DLE framing kept) until the closing DLE ETX.
    bool reversingData_ = false;
    bool pendingDle_ = false;
    std::deque<uint8_t> toHost_;
    std::string responseLine_;  // modem output being cut into transcript lines
    std::string lastCommand_;
    std::vector<std::string> transcript_;
    std::unique_ptr<Class2Modem> c2_;
};

}  // namespace kv::sim
