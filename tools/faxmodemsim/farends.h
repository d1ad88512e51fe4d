// Far ends of a call that are no modem: spandsp's fax terminal (T.30 over the fax
// modulations) sending or receiving a TIFF, and a voice line that talks.
#pragma once

#include "config.h"
#include "endpoint.h"

#include <functional>
#include <string>

struct fax_state_s;
struct t38_terminal_state_s;
struct t30_state_s;
struct noise_state_s;

namespace kv::sim {

struct TerminalResult;

class TerminalEnd : public Endpoint {
public:
    // onPage: a page began to travel from this terminal; onDone: T.30 has finished; onDrop:
    // the line is to drop now (faults.hangupBeforeDcn: the last page was confirmed).
    // With faults.t38 the terminal speaks T.38 packets instead of audio.
    TerminalEnd(const LineConfig& line, bool caller, const Faults& faults, TerminalResult& result,
                std::function<void()> onPage, std::function<void()> onDone, std::function<void()> onDrop = {});
    ~TerminalEnd() override;

    void txAudio(int16_t* amp, int len) override;
    void rxAudio(int16_t* amp, int len) override;
    void rxMissing(int len) override;
    void connected(bool) override {}
    void callEnded() override;
    bool startT38(PacketSink sink) override;
    void t38Packet(const uint8_t* buf, int len, uint16_t seq) override;
    void t38Tick(int samples) override;
    void sendT38(const uint8_t* buf, int len, int count);

    void phaseE(int code);
    void frame(bool incoming, const uint8_t* msg, int len);

private:
    t30_state_s* t30() const;
    fax_state_s* fax_ = nullptr;
    t38_terminal_state_s* t38_ = nullptr;
    PacketSink sink_;
    bool sender_;
    bool done_ = false;
    int lastPostPage_ = 0;
    bool dropBeforeDcn_ = false;
    TerminalResult& result_;
    std::function<void()> onPage_, onDone_, onDrop_;
};

class VoiceEnd : public Endpoint {
public:
    VoiceEnd();
    ~VoiceEnd() override;
    void txAudio(int16_t* amp, int len) override;
    void rxAudio(int16_t*, int) override {}
    void rxMissing(int) override {}
    void connected(bool) override {}
    void callEnded() override {}

private:
    noise_state_s* noise_ = nullptr;
    long samples_ = 0;
};

}  // namespace kv::sim
