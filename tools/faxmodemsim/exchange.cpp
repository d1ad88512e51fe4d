// The virtual exchange (see exchange.h).

#include "exchange.h"

#include "farends.h"
#include "simmodem.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <algorithm>
#include <cstdio>

namespace kv::sim {

namespace {

// Connects modems with each other and with simulated terminals and lines, and moves the calls
// along in steps of 160 / 8000 = 0.02 seconds. dial and terminalDial create a Call, or queue a
// result such as BUSY in pending_; answer and hangup mostly just set times in the Call. tick
// advances now_, delivers due results, then rings, connects, ends or carries each call, and runs
// the modems last. Once connected, sound or T.38 packets pass through a queue per direction that
// models the delay. Calls are only marked as ended at first and are destroyed at the end of a
// tick, so pointers to them hold while handlers run.
constexpr double kTick = double(kBlock) / kSampleRate;

void addNoise(noise_state_s* ns, int16_t* amp, int len) {
    if (!ns) return;
    // The sum is made in int and then clamped, so loud samples saturate instead of wrapping round:
    // 32000 + 1000 becomes 32767.
    for (int i = 0; i < len; ++i) {
        int v = amp[i] + noise(ns);
        amp[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
}

}  // namespace

Call::~Call() {
    if (noiseAB) noise_free(noiseAB);
    if (noiseBA) noise_free(noiseBA);
}

Exchange::Exchange(const Config& cfg, bool verbose) : cfg_(cfg), verbose_(verbose) {}

Exchange::~Exchange() { shutdown(); }

void Exchange::shutdown() {
    // Calls end before modems_ is cleared, because endCall walks that list to reset each modem's
    // call pointer and ring signal.
    for (auto& c : calls_)
        if (!c->ended) endCall(c.get(), nullptr);
    calls_.clear();
    pending_.clear();
    modems_.clear();
}

void Exchange::addModem(SimModem* m) { modems_.push_back(m); }

Call* Exchange::newCall(Endpoint* a, Endpoint* b, const Faults& f) {
    auto c = std::make_unique<Call>();
    c->a = a;
    c->b = b;
    c->faults = f;
    calls_.push_back(std::move(c));
    // The pointer stays good when calls_ grows, since the vector moves only the owning pointers
    // and not the Call objects.
    return calls_.back().get();
}

Call* Exchange::callOf(Endpoint* e) {
    // An end that has hung up no longer counts as part of the call, even while the call lives on
    // briefly for the far end.
    for (auto& c : calls_)
        if (!c->ended && ((c->a == e && !c->aGone) || (c->b == e && !c->bGone))) return c.get();
    return nullptr;
}

std::unique_ptr<Endpoint> Exchange::makeTerminal(const LineConfig& l, bool caller, Call* c) {
    // The callbacks keep the bare Call pointer. That works because the Call owns the terminal, so
    // the terminal cannot outlive it.
    return std::make_unique<TerminalEnd>(
        l, caller, c->faults, results_[l.number], [this, c] { pageStarted(c); }, [this, c] { farEndDone(c); },
        [this, c] {
            if (!c->ended) c->hangupAt = now_;  // before anything more goes on the line
        });
}

void Exchange::dial(SimModem* from, const std::string& dialled) {
    std::string number = normaliseNumber(dialled);
    if (verbose_) std::fprintf(stderr, "[exchange %.2f] %s dials %s\n", now_, from->name().c_str(), number.c_str());
    if (from->call) return;
    for (SimModem* m : modems_) {
        // A modem without a number has an empty one, so a dialled string with no digits in it must
        // not match.
        if (m == from || m->number() != number || number.empty()) continue;
        if (m->call || m->offHook()) {
            pending_.push_back({from, now_ + 1.0, AT_CALL_EVENT_BUSY});
            return;
        }
        // No connectAt is set here: the call rings in tick until answer sets it. Calls to
        // configured lines set connectAt at once and so connect without ringing.
        Call* c = newCall(from, m, Faults::merge(from->faults(), m->faults()));
        c->callee = m;
        c->nextRing = now_ + 0.5;
        from->call = c;
        m->call = c;
        return;
    }
    for (const LineConfig& l : cfg_.lines) {
        if (l.number != number) continue;
        switch (l.kind) {
            case LineKind::Busy:
                pending_.push_back({from, now_ + 1.0, AT_CALL_EVENT_BUSY});
                return;
            case LineKind::NoDialTone:
                pending_.push_back({from, now_ + 0.2, AT_CALL_EVENT_NO_DIALTONE});
                return;
            case LineKind::NoAnswer:
                pending_.push_back({from, now_ + cfg_.noAnswerAfter, AT_CALL_EVENT_NO_ANSWER});
                return;
            case LineKind::Voice: {
                Call* c = newCall(from, nullptr, from->faults());
                c->owned = std::make_unique<VoiceEnd>();
                c->b = c->owned.get();
                c->line = &l;
                c->connectAt = now_ + 1.0;
                from->call = c;
                return;
            }
            case LineKind::Terminal: {
                // The far end stays null for now; connect makes the terminal when the call comes
                // through.
                Call* c = newCall(from, nullptr, Faults::merge(from->faults(), l.faults));
                c->line = &l;
                c->connectAt = now_ + 1.5;
                from->call = c;
                return;
            }
        }
    }
    // An unknown number behaves like a line where nobody answers.
    pending_.push_back({from, now_ + cfg_.noAnswerAfter, AT_CALL_EVENT_NO_ANSWER});
}

std::string Exchange::terminalDial(const std::string& from, SimModem* to) {
    const LineConfig* line = nullptr;
    for (const LineConfig& l : cfg_.lines)
        if (l.number == from && l.kind == LineKind::Terminal) line = &l;
    if (!line) return "no terminal " + from;
    if (to->call || to->offHook()) return "busy";
    // The Call comes first because the terminal's callbacks need its address; the terminal is then
    // put in as the calling end.
    Call* c = newCall(nullptr, to, Faults::merge(to->faults(), line->faults));
    c->owned = makeTerminal(*line, true, c);
    c->a = c->owned.get();
    c->line = line;
    c->callee = to;
    c->nextRing = now_ + 0.1;
    to->call = c;
    return "";
}

void Exchange::answer(SimModem* m) {
    for (auto& c : calls_) {
        if (!c->ended && !c->connected && c->callee == m) {
            // Next tick: spandsp is still inside its answer command here.
            c->connectAt = now_;
            // A result still queued for this modem, such as the HANGUP of an earlier answer with
            // nobody calling, must not strike the new call.
            std::erase_if(pending_, [m](const Pending& p) { return p.modem == m; });
            return;
        }
    }
    // Answering with nobody calling: no carrier comes.
    pending_.push_back({m, now_ + 5.0, AT_CALL_EVENT_HANGUP});
}

void Exchange::connect(Call* c) {
    c->connected = true;
    c->connectedAt = now_;
    if (!c->b) {
        c->owned = makeTerminal(*c->line, false, c);
        c->b = c->owned.get();
    }
    if (c->callee) c->callee->setRing(false);
    if (c->faults.noiseDbm0) {
        float level = static_cast<float>(*c->faults.noiseDbm0);
        // Fixed seeds make the noise repeatable from run to run, and two different ones keep the
        // directions from carrying the same noise.
        c->noiseAB = noise_init_dbm0(nullptr, 1234, level, NOISE_CLASS_AWGN, 0);
        c->noiseBA = noise_init_dbm0(nullptr, 5678, level, NOISE_CLASS_AWGN, 0);
    }
    // The queues start filled with blank blocks, and their length is the delay: 80 ms gives 4
    // blocks of 20 ms. The division rounds down, so less than 20 ms means no delay.
    size_t delayBlocks = static_cast<size_t>(std::max(cfg_.delayMs, 0) / 20);
    c->lineAB.assign(delayBlocks, LineBlock{});
    c->lineBA.assign(delayBlocks, LineBlock{});
    // T.38 joins a modem and the fax terminal. Two T.31 modems of this spandsp version do
    // not complete their HDLC frames to each other over T.38, so they keep to audio.
    bool withTerminal = c->line && c->line->kind == LineKind::Terminal;
    if (c->faults.t38 && withTerminal) {
        c->t38 = true;
        auto sink = [this, c](std::deque<LinePacket>& q, uint16_t& seq) {
            return [this, c, &q, &seq](const uint8_t* buf, int len, int count) {
                std::uniform_int_distribution<int> pct(0, 99);
                // Each copy (T.38 redundancy) may be lost on its own.
                for (int k = 0; k < std::max(count, 1); ++k) {
                    if (c->faults.dropPercent > 0 && pct(c->rng) < c->faults.dropPercent) continue;
                    q.push_back({now_ + std::max(cfg_.delayMs, 0) / 1000.0, std::vector<uint8_t>(buf, buf + len), seq});
                }
                // Copies of one packet share a number, and it advances even when every copy was
                // dropped, so the loss shows as a gap in the sequence.
                ++seq;
            };
        };
        c->a->startT38(sink(c->packetsAB, c->seqAB));
        c->b->startT38(sink(c->packetsBA, c->seqBA));
    }
    if (c->faults.hangupAfter >= 0) c->hangupAt = now_ + c->faults.hangupAfter;
    if (c->line && c->line->kind == LineKind::Voice) c->giveUpAt = now_ + cfg_.voiceAfter;
    if (verbose_) std::fprintf(stderr, "[exchange %.2f] call connected\n", now_);
    c->a->connected(true);
    c->b->connected(false);
}

void Exchange::endCall(Call* c, Endpoint* except) {
    if (c->ended) return;
    // Set before anyone is told, so that a handler which comes back here returns at once instead
    // of ending the call twice.
    c->ended = true;
    if (verbose_) std::fprintf(stderr, "[exchange %.2f] call ended\n", now_);
    for (SimModem* m : modems_)
        if (m->call == c) {
            m->call = nullptr;
            m->setRing(false);
        }
    // Before the connection only the caller is told; a ringing modem just loses its ring signal.
    // `except` is the end that hung up itself or gets another event instead.
    if (c->connected) {
        if (c->a && c->a != except && !c->aGone) c->a->callEnded();
        if (c->b && c->b != except && !c->bGone) c->b->callEnded();
    } else if (c->a && c->a != except) {
        c->a->callEnded();
    }
}

void Exchange::hangup(SimModem* m) {
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [m](const Pending& p) { return p.modem == m; }),
                   pending_.end());
    if (Call* c = callOf(m)) {
        if (!c->connected && c->callee == m) return;  // a ringing modem going on hook does not stop the ringing
        if (!c->connected) {
            endCall(c, m);
            return;
        }
        // The far end still hears what is on the line (the last frame), then the drop.
        (c->a == m ? c->aGone : c->bGone) = true;
        m->call = nullptr;
        // With the default delay of 80 ms the drop comes 0.08 + 0.1 = 0.18 seconds from now. An
        // earlier hangupAt is kept, so hanging up never prolongs a call.
        double at = now_ + std::max(cfg_.delayMs, 0) / 1000.0 + 0.1;
        c->hangupAt = c->hangupAt < 0 ? at : std::min(c->hangupAt, at);
    }
}

void Exchange::pageStarted(Call* c) {
    if (c->ended) return;
    ++c->pagesStarted;
    if (verbose_) std::fprintf(stderr, "[exchange %.2f] page %d starts\n", now_, c->pagesStarted);
    if (c->faults.hangupPage > 0 && c->pagesStarted == c->faults.hangupPage) {
        double at = now_ + 2.0;  // well inside the page
        c->hangupAt = c->hangupAt < 0 ? at : std::min(c->hangupAt, at);
    }
}

void Exchange::farEndDone(Call* c) {
    if (c->ended) return;
    double at = now_ + 0.5;  // let the last frame leave the line
    // A negative hangupAt means none is set, so it must not enter the minimum.
    c->hangupAt = c->hangupAt < 0 ? at : std::min(c->hangupAt, at);
}

std::string Exchange::result(const std::string& number) const {
    auto it = results_.find(number);
    // A terminal's entry is created together with the terminal, so an entry alone proves no
    // finished call; a code below 0 also reads as none.
    if (it == results_.end() || it->second.code < 0) return "none";
    const TerminalResult& r = it->second;
    std::string history;
    // Page counts are joined by commas, so 2 and then 3 pages read as history=2,3.
    for (int pages : r.history) history += (history.empty() ? "" : ",") + std::to_string(pages);
    return "code=" + std::to_string(r.code) + " pages=" + std::to_string(r.pages) + " calls=" +
           std::to_string(r.calls) + " history=" + history + " text=" + r.text;
}

void Exchange::carryAudio(Call* c) {
    // An end that is gone does not fill its block, but the block still goes through the queue and
    // keeps the timing of both directions.
    LineBlock ab, ba;
    if (!c->aGone) c->a->txAudio(ab.samples.data(), kBlock);
    if (!c->bGone) c->b->txAudio(ba.samples.data(), kBlock);
    addNoise(c->noiseAB, ab.samples.data(), kBlock);
    addNoise(c->noiseBA, ba.samples.data(), kBlock);
    std::uniform_int_distribution<int> pct(0, 99);
    // Loss is decided as the block enters the line and travels with it, so the receiver notices it
    // after the delay.
    ab.lost = c->faults.dropPercent > 0 && pct(c->rng) < c->faults.dropPercent;
    ba.lost = c->faults.dropPercent > 0 && pct(c->rng) < c->faults.dropPercent;
    // One block goes in before one comes out, so the queue keeps its length. With no delay it is
    // empty beforehand, and the block just sent is delivered in the same tick.
    c->lineAB.push_back(ab);
    c->lineBA.push_back(ba);
    LineBlock toB = c->lineAB.front(), toA = c->lineBA.front();
    c->lineAB.pop_front();
    c->lineBA.pop_front();
    if (c->bGone) {
    } else if (toB.lost)
        c->b->rxMissing(kBlock);
    else
        c->b->rxAudio(toB.samples.data(), kBlock);
    // Looked at again after the other end had its block, because the code run there may have ended
    // the call.
    if (c->ended || c->aGone) return;
    if (toA.lost)
        c->a->rxMissing(kBlock);
    else
        c->a->rxAudio(toA.samples.data(), kBlock);
}

void Exchange::carryPackets(Call* c) {
    if (!c->aGone) c->a->t38Tick(kBlock);
    if (!c->bGone) c->b->t38Tick(kBlock);
    auto deliver = [this, c](std::deque<LinePacket>& q, Endpoint* to, bool gone) {
        // Each packet gets the same delay on top of a clock that only rises, so the queue is in
        // order of time and a look at its front is enough. Packets for an end that is gone are
        // still taken out, but dropped.
        while (!q.empty() && q.front().at <= now_ && !c->ended) {
            LinePacket p = std::move(q.front());
            q.pop_front();
            if (!gone) to->t38Packet(p.data.data(), static_cast<int>(p.data.size()), p.seq);
        }
    };
    deliver(c->packetsAB, c->b, c->bGone);
    deliver(c->packetsBA, c->a, c->aGone);
}

void Exchange::tick() {
    now_ += kTick;
    for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].at <= now_) {
            // Copied and removed before the event is delivered, because the modem may dial or hang
            // up in response and so change pending_. The index stays put, as the next entry has
            // moved into this place.
            Pending p = pending_[i];
            pending_.erase(pending_.begin() + i);
            p.modem->callEvent(p.event);
        } else {
            ++i;
        }
    }
    // Goes by index because a handler may add a call during the loop, and growth of the vector
    // would invalidate iterators.
    for (size_t i = 0; i < calls_.size(); ++i) {
        Call* c = calls_[i].get();
        if (c->ended) continue;
        if (!c->connected) {
            // Once connectAt is set the ringing stops. The first block is carried one tick after
            // connect.
            if (c->connectAt >= 0) {
                if (now_ >= c->connectAt) connect(c);
                continue;
            }
            if (c->callee && now_ >= c->nextRing) {
                // With the defaults a modem rings at 0.5 seconds and then every 6, so the tenth
                // ring comes at about 54.5 and the caller gets NO ANSWER at about 60.5. The caller
                // is left out of endCall because this event tells it the outcome.
                if (c->rings >= cfg_.maxRings) {
                    endCall(c, c->a);
                    if (auto* m = dynamic_cast<SimModem*>(c->a)) m->callEvent(AT_CALL_EVENT_NO_ANSWER);
                    continue;
                }
                ++c->rings;
                c->nextRing = now_ + cfg_.ringInterval;
                c->callee->setRing(true);
                c->callee->callEvent(AT_CALL_EVENT_ALERTING);
            } else if (c->callee && now_ >= c->nextRing - cfg_.ringInterval + 1.0) {
                // nextRing less the interval is the time of the last ring, so the ring signal
                // stays on for about one second.
                c->callee->setRing(false);
            }
            continue;
        }
        if (c->giveUpAt >= 0 && now_ >= c->giveUpAt) {
            auto* m = dynamic_cast<SimModem*>(c->a);
            endCall(c, m);
            if (m) m->voiceDetected();
            continue;
        }
        // Tested before anything is carried, so a hang-up set during the last tick lets no further
        // block through.
        if (c->hangupAt >= 0 && now_ >= c->hangupAt) {
            endCall(c, nullptr);
            continue;
        }
        // A held call carries nothing in either direction, but now_ and the checks above run on,
        // so hangup_after still counts down. An end that is gone can no longer hold the call.
        if ((!c->aGone && c->a->holdsCall()) || (!c->bGone && c->b->holdsCall())) continue;
        if (c->t38)
            carryPackets(c);
        else
            carryAudio(c);
    }
    for (SimModem* m : modems_) {
        m->tick();
        // Modems outside a connected call get no blocks from the carrying code, so they are served
        // here instead.
        if (!m->call || !m->call->connected) m->idleTick();
    }
    // Finished calls go once nothing can refer to them any more.
    calls_.erase(std::remove_if(calls_.begin(), calls_.end(), [](const auto& c) { return c->ended; }), calls_.end());
}

}  // namespace kv::sim
