// One end of a call in the virtual exchange: an emulated modem, a fax terminal or a
// talking voice line. The exchange clocks both ends of a connected call every 20 ms.
#pragma once

#include <cstdint>
#include <functional>

namespace kv::sim {

constexpr int kSampleRate = 8000;
constexpr int kBlock = 160;  // samples per 20 ms tick

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Fills exactly len samples of what this end sends (silence where it sends nothing).
    virtual void txAudio(int16_t* amp, int len) = 0;
    virtual void rxAudio(int16_t* amp, int len) = 0;
    // A block was lost on the line.
    virtual void rxMissing(int len) = 0;
    // The call came through (caller: the far end answered; callee: it was answered).
    virtual void connected(bool caller) = 0;
    // The far end or the exchange ended the call.
    virtual void callEnded() = 0;
    // True while this end cannot go on before its host does: the call stands still (the
    // exchange clocks neither end; both ends' timers run on the samples, so none runs out).
    virtual bool holdsCall() { return false; }

    // T.38 carriage instead of audio: packets handed to `send` (packet, length, copies
    // wanted), packets from the far end, and the pacing clock every 20 ms.
    using PacketSink = std::function<void(const uint8_t*, int, int)>;
    virtual bool startT38(PacketSink) { return false; }
    virtual void t38Packet(const uint8_t*, int, uint16_t) {}
    virtual void t38Tick(int) {}
};

}  // namespace kv::sim
