// The virtual exchange: routes a dialled number to a modem, a fax terminal or a special
// line (busy, no answer, voice, no dial tone), rings the called modem, and once a call
// is connected carries its audio both ways every 20 ms, with the call's faults applied;
// a call one of whose ends waits for its host stands still meanwhile.
#pragma once

#include "config.h"
#include "endpoint.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

struct noise_state_s;

namespace kv::sim {

class SimModem;

// What a terminal's last call ended with (T.30 completion code and pages).
struct TerminalResult {
    int calls = 0;
    int code = -1;  // -1: no call finished yet
    int pages = 0;
    std::string text;
    std::vector<int> history;  // the pages of each finished call, oldest first
};

// 20 ms of line audio in flight; lost blocks arrive as a gap.
struct LineBlock {
    std::array<int16_t, kBlock> samples{};
    bool lost = false;
};

struct LinePacket {
    double at;  // delivery time
    std::vector<uint8_t> data;
    uint16_t seq;
};

struct Call {
    Endpoint* a = nullptr;  // caller
    Endpoint* b = nullptr;  // callee
    std::unique_ptr<Endpoint> owned;  // the far end when it is no modem
    SimModem* callee = nullptr;       // when b is a modem
    const LineConfig* line = nullptr; // when b is a terminal or voice line
    double connectAt = -1;            // lines answer on their own after a ring
    bool connected = false;
    bool aGone = false, bGone = false;  // hung up; the line still carries what is in flight
    bool ended = false;
    double connectedAt = 0;
    double nextRing = 0;
    int rings = 0;
    double hangupAt = -1;  // fault or far end finished
    double giveUpAt = -1;  // voice line: the caller's modem recognises the voice
    int pagesStarted = 0;
    Faults faults;
    noise_state_s* noiseAB = nullptr;
    noise_state_s* noiseBA = nullptr;
    std::mt19937 rng{12345};
    std::deque<LineBlock> lineAB, lineBA;  // the line's delay, each way
    bool t38 = false;                      // carried as T.38 packets
    std::deque<LinePacket> packetsAB, packetsBA;
    uint16_t seqAB = 0, seqBA = 0;
    ~Call();
};

class Exchange {
public:
    Exchange(const Config& cfg, bool verbose);
    ~Exchange();

    void addModem(SimModem* m);
    // Ends every call and forgets the modems (before they go).
    void shutdown();

    // Host-side events of a modem.
    void dial(SimModem* from, const std::string& dialled);
    void answer(SimModem* m);
    void hangup(SimModem* m);
    // A page began to travel on this call.
    void pageStarted(Call* c);
    // The fax terminal of this call is done; the line drops shortly after.
    void farEndDone(Call* c);

    // A terminal number calls a modem (control command).
    std::string terminalDial(const std::string& from, SimModem* to);
    std::string result(const std::string& number) const;

    void tick();
    double now() const { return now_; }

private:
    struct Pending {
        SimModem* modem;
        double at;
        int event;
    };
    Call* newCall(Endpoint* a, Endpoint* b, const Faults& f);
    void connect(Call* c);
    void carryAudio(Call* c);
    void carryPackets(Call* c);
    void endCall(Call* c, Endpoint* except);
    Call* callOf(Endpoint* e);
    std::unique_ptr<Endpoint> makeTerminal(const LineConfig& l, bool caller, Call* c);

    Config cfg_;
    bool verbose_;
    double now_ = 0;
    std::vector<SimModem*> modems_;
    std::vector<std::unique_ptr<Call>> calls_;
    std::vector<Pending> pending_;
    std::map<std::string, TerminalResult> results_;
};

}  // namespace kv::sim
