// Fax terminal and voice far ends (see farends.h).

#include "farends.h"

#include "exchange.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <algorithm>

namespace kv::sim {

namespace {

// Runs the two kinds of far end that are not modems: spandsp's T.30 terminal, and a signal with
// the rhythm of speech. A terminal gets either an audio or a T.38 state when it is built, and its
// transport methods do nothing for the one it lacks; t30() finds the T.30 state in whichever
// exists. The C callbacks recover the terminal from their user pointer: one records the result,
// one passes packets out, and one follows the frames to notice page starts and the last
// confirmation.
void phaseEHandler(t30_state_t*, void* user, int code) { static_cast<TerminalEnd*>(user)->phaseE(code); }

int t38Tx(t38_core_state_t*, void* user, const uint8_t* buf, int len, int count) {
    static_cast<TerminalEnd*>(user)->sendT38(buf, len, count);
    return 0;
}

void frameHandler(t30_state_t*, void* user, int direction, const uint8_t msg[], int len) {
    static_cast<TerminalEnd*>(user)->frame(direction != 0, msg, len);
}

}  // namespace

TerminalEnd::TerminalEnd(const LineConfig& line, bool caller, const Faults& faults, TerminalResult& result,
                         std::function<void()> onPage, std::function<void()> onDone, std::function<void()> onDrop)
    : sender_(!line.sendFile.empty()),
      dropBeforeDcn_(faults.hangupBeforeDcn),
      result_(result),
      onPage_(std::move(onPage)),
      onDone_(std::move(onDone)),
      onDrop_(std::move(onDrop)) {
    if (faults.t38) {
        t38_ = t38_terminal_init(nullptr, caller ? TRUE : FALSE, t38Tx, this);
    } else {
        fax_ = fax_init(nullptr, caller ? TRUE : FALSE);
        fax_set_transmit_on_idle(fax_, TRUE);
    }
    t30_state_t* t30 = this->t30();
    t30_set_tx_ident(t30, line.ident.c_str());
    // An empty list offers all three modulations. Otherwise the names are combined, and a name
    // other than v27 or v29 counts as V.17.
    int modems = line.modems.empty() ? T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17 : 0;
    for (const std::string& m : line.modems)
        modems |= m == "v27" ? T30_SUPPORT_V27TER : m == "v29" ? T30_SUPPORT_V29 : T30_SUPPORT_V17;
    t30_set_supported_modems(t30, modems);
    t30_set_ecm_capability(t30, line.ecm ? TRUE : FALSE);
    if (sender_)
        t30_set_tx_file(t30, line.sendFile.c_str(), -1, -1);
    else
        t30_set_rx_file(t30, line.receiveFile.c_str(), -1);
    if (faults.receiverNotReady > 0) t30_set_receiver_not_ready(t30, faults.receiverNotReady);
    t30_set_phase_e_handler(t30, phaseEHandler, this);
    t30_set_real_time_frame_handler(t30, frameHandler, this);
    ++result_.calls;
}

TerminalEnd::~TerminalEnd() {
    onPage_ = nullptr;
    onDone_ = nullptr;  // the call is going away with us
    onDrop_ = nullptr;
    // Terminating may still run phaseE, which writes to result_, so the result must outlive the
    // terminal and this must come before the states are freed.
    if (!done_) t30_terminate(t30());
    if (fax_) fax_free(fax_);
    if (t38_) t38_terminal_free(t38_);
}

t30_state_t* TerminalEnd::t30() const { return fax_ ? fax_get_t30_state(fax_) : t38_terminal_get_t30_state(t38_); }

bool TerminalEnd::startT38(PacketSink sink) {
    if (!t38_) return false;
    sink_ = std::move(sink);
    return true;
}

void TerminalEnd::sendT38(const uint8_t* buf, int len, int count) {
    if (sink_) sink_(buf, len, count);
}

void TerminalEnd::t38Packet(const uint8_t* buf, int len, uint16_t seq) {
    if (t38_) t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(t38_), buf, len, seq);
}

void TerminalEnd::t38Tick(int samples) {
    if (t38_) t38_terminal_send_timeout(t38_, samples);
}

void TerminalEnd::txAudio(int16_t* amp, int len) {
    int n = fax_ ? fax_tx(fax_, amp, len) : 0;
    // The caller gets a full block even when fewer samples were made: with len 160 and n 100,
    // samples 100 to 159 become silence. The max keeps a negative count from starting the fill
    // before amp.
    if (n < len) std::fill(amp + std::max(n, 0), amp + len, 0);
}

void TerminalEnd::rxAudio(int16_t* amp, int len) {
    if (fax_) fax_rx(fax_, amp, len);
}

void TerminalEnd::rxMissing(int len) {
    if (fax_) fax_rx_fillin(fax_, len);
}

void TerminalEnd::callEnded() {
    if (!done_) t30_terminate(t30());
}

void TerminalEnd::phaseE(int code) {
    // The first completion counts; a second one would add another entry to the history.
    if (done_) return;
    done_ = true;
    t30_stats_t st{};
    t30_get_transfer_statistics(t30(), &st);
    result_.code = code;
    result_.pages = sender_ ? st.pages_tx : st.pages_rx;
    result_.history.push_back(result_.pages);
    result_.text = t30_completion_code_to_str(code);
    if (onDone_) onDone_();
}

void TerminalEnd::frame(bool incoming, const uint8_t* msg, int len) {
    if (len < 3 || !sender_) return;
    // The frame type follows the address and control bytes, hence the minimum length of 3. Its
    // lowest bit is masked off so that both variants of a type compare equal.
    int fcf = msg[2] & 0xFE;
    if (!incoming) {
        // A confirmation does not say what it confirms, so the terminal's own last post-page
        // message is kept to interpret it.
        if (fcf == T30_MPS || fcf == T30_EOP || fcf == T30_EOM) lastPostPage_ = fcf;
        return;
    }
    // The receiver confirmed the last page: a caller that hangs up here sends no DCN.
    if (fcf == T30_MCF && lastPostPage_ == T30_EOP && dropBeforeDcn_ && onDrop_) {
        onDrop_();
        return;
    }
    // A page follows a confirmation to receive, or the confirmation of a page with more
    // pages of the same kind behind it.
    if (fcf == T30_CFR || (fcf == T30_MCF && lastPostPage_ == T30_MPS)) {
        // Forgetting the message keeps a repeated confirmation from being counted as another page.
        lastPostPage_ = 0;
        if (onPage_) onPage_();
    }
}

// The fixed seed makes the noise the same for each voice line.
VoiceEnd::VoiceEnd() { noise_ = noise_init_dbm0(nullptr, 4711, -20.0f, NOISE_CLASS_HOTH, 0); }

VoiceEnd::~VoiceEnd() { noise_free(noise_); }

void VoiceEnd::txAudio(int16_t* amp, int len) {
    // Speech-like bursts: 300 ms of talk, 200 ms of pause.
    for (int i = 0; i < len; ++i, ++samples_) {
        // At 8000 samples a second the cycle is 4000 samples, the first 2400 of them talk. The
        // running count carries the rhythm across blocks.
        bool talking = (samples_ % 4000) < 2400;
        amp[i] = talking ? noise(noise_) : 0;
    }
}

}  // namespace kv::sim
