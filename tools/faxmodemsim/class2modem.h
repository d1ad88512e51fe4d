// The Class 2 and Class 2.0 command set of an emulated modem: our own AT+F command layer
// (+FCLASS=2/2.0, +FLID, +FDIS, +FDCC, +FDT, +FDR, +FET, +FKS ...) over spandsp's T.30
// engine with its audio modems. Sending, each page goes on the line as the host delivers
// it: the host's bytes are put into T.30's image buffer as they come, flow control holds
// the host to the line's pace, and while T.30 would need bytes the host has not given yet
// the call stands still (the exchange does not clock it). Receiving, decoded rows are coded
// again and streamed to the host.
#pragma once

#include "fax/format/mh.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct fax_state_s;
struct t30_state_s;

namespace kv::sim {

class SimModem;

class Class2Modem {
public:
    explicit Class2Modem(SimModem& modem);
    ~Class2Modem();
    Class2Modem(const Class2Modem&) = delete;
    Class2Modem& operator=(const Class2Modem&) = delete;

    bool active() const { return cls_ != 0; }
    bool inCall() const { return fax_ != nullptr && cls_ != 0; }
    // A command line (upper case, no blanks); true when this layer answered it.
    bool command(const std::string& line, const std::string& raw);
    // The host's bytes go to this layer (page data, or the DC2 that starts a page).
    bool wantsData() const { return dataIn_ || waitDc2_; }
    size_t data(const char* p, size_t n);
    void tx(int16_t* amp, int len);
    void rx(int16_t* amp, int len);
    void rxMissing(int len);
    void connected(bool caller);
    void callEnded();
    // Exchange events while in Class 2 mode; true when handled here.
    bool callEvent(int event);
    // Control socket: "REFUSE <page> <times>"; empty when the command is not ours.
    std::string control(const std::string& cmd, const std::string& arg);
    // Every 20 ms tick of the exchange: page waits, flow control.
    void tick();
    // True while the call must stand still for this modem's host: T.30 is about to send
    // page data the host has not delivered yet, or it would negotiate a new document before
    // the host asked for one (AT+FDT).
    bool holdsCall();
    // The host dropped DTR or closed the port: any call ends at once, without a word to the
    // host, and the modem is in command state.
    void hostGone();

    // spandsp callbacks.
    int phaseB(int result);
    int phaseD(int result);
    void phaseE(int code);
    void frame(bool incoming, const uint8_t* msg, int len);
    void row(const uint8_t* buf, size_t len);
    int moreDocuments() const { return pagePpm_ == 1 ? 1 : 0; }

private:
    // +FDIS and friends; the defaults (fine resolution, 9,600 bit/s, A4) are what the modem
    // offers until the host says otherwise.
    struct Params {
        int vr = 1, br = 3, wd = 0, ln = 2, df = 0, ec = 0, bf = 0, st = 0;
        std::string text() const;
    };
    struct RxPage {
        std::string bytes;  // coded, bit order and DLE stuffing for the host done
        bool done = false;
        int ppm = 0;
        bool sent = false;  // bytes up to `sentBytes` are with the host
        size_t sentBytes = 0;
    };

    void say(const std::string& text);
    void raw(const std::string& bytes);
    std::string rep(const char* c2, const char* c20) const { return cls_ == 20 ? c20 : c2; }
    static Params parseParams(const std::string& value, Params base);
    void startFax(bool caller);
    void endFax();
    void finishCall();           // hang up, back to command state, nothing pending
    void resetSending();

    // Sending.
    bool writeTxFile();          // the document T.30 opens: its format makes the DCS
    void openPage();             // T.30 starts a page (after CFR, or MCF to MPS)
    void answerFdt();            // +FDCS, CONNECT: the host may send the page
    void copyEnded(int ppm);     // the host's page data ended (-1: Class 2, +FET follows)
    void completePage(int ppm);  // the page's end goes on the line after its data
    bool installPage();          // T.30's image buffer holds our page
    void pushToLine();           // host bytes into T.30's image buffer
    void appendLine(const uint8_t* p, size_t n);
    void decideBitOrder(bool final);
    long lineAhead() const;      // bytes in T.30's image buffer not yet sent
    int lineBitRate() const;
    void updateFlow();
    void setCts(bool on);
    void expectHost();           // the next step is the host's: its page wait runs
    void noPageInTime();
    void pageAnswer(bool good);  // the far end's answer to a page (not the last)
    void finalVerdict();         // sending: the answer to the last page after phase E
    void lostDuringPage();       // the call ended while the host was giving page data
    bool refuseThisPage();

    void serveHost();            // receiving: hand the host what it asked for
    int hangupCode() const;

    SimModem& m_;
    int cls_ = 0;  // 0 off, 2, 20
    std::string localId_;
    Params dis_, dcc_;
    fax_state_s* fax_ = nullptr;
    bool caller_ = false;
    bool phaseBSeen_ = false;
    bool callDone_ = false;
    int code_ = -1;              // T.30 completion code
    int farDisRes_ = 1, farDisBr_ = 3, farDisWd_ = 0;
    std::string farId_;
    int lastPostPage_ = 0;
    int rings_ = 0;
    bool fconPending_ = false;
    std::string txFile_, rxFile_;

    // Sending: the host's side.
    bool dataIn_ = false;         // between CONNECT and the end of the page data
    bool dle_ = false;
    bool fdtWaiting_ = false;     // AT+FDT is answered when T.30 starts a page
    bool holdForFdt_ = false;     // after EOM: the new document waits for AT+FDT
    bool copyRefused_ = false;    // the page data coming in are refused (REFUSE): they never
                                  // reach the line, and are taken as fast as they come
    bool awaitingFet_ = false;    // Class 2: page data ended, +FET tells what follows
    bool answerPending_ = false;  // the page is complete, the far end's answer is awaited
    bool awaitingVerdict_ = false;  // the last page is out: the answer comes with phase E
    bool pageReported_ = false;   // its +FPTS:1 (+FPS:1) came with the far end's confirmation
    bool callLost_ = false;       // the call ended while page data come in
    bool waitingForHost_ = false;
    double hostDeadline_ = 0;     // exchange time
    long copyBytes_ = 0;          // of the page data coming in, DLE stuffing removed
    int pageNo_ = 1;              // host page being taken
    bool lastRefused_ = false;
    int refusePage_ = 0, refuseTimes_ = 0;
    int pagePpm_ = 0;             // post-page message of the page being completed
    // Sending: T.30's side.
    int lineRes_ = 1, lineWd_ = 0;  // of the DCS: the host's wish within the far end's
    bool pageOpen_ = false;       // T.30 sends a page (from CFR or MCF to our PPM)
    bool installed_ = false;      // our bytes are in T.30's image buffer
    bool endRequested_ = false;   // the page's end follows its data
    bool pageComplete_ = false;   // the end of the page is in the image buffer
    std::vector<uint8_t> line_;   // this page's bytes as T.30 sends them (first bit LSB)
    const uint8_t* lineBuf_ = nullptr;  // T.30's image buffer we filled
    std::string pending_;         // host bytes not yet in T.30's image buffer
    int bitOrder_ = 0;            // 0 not known yet, 1 first bit LSB (as sent), 2 reversed
    std::unique_ptr<kv::fax::TMHDecoder> asSent_, reversed_;
    int zeros_ = 0;               // EOL scan of the line data: 0 bits in a row
    long rowBits_ = 0;            // bits since the last EOL that are not fill
    int eolRun_ = 0;              // EOLs in a row with nothing between (RTC when 6)

    // Receiving.
    Params rxDcs_;
    bool fdrPending_ = false, waitDc2_ = false, streaming_ = false, eopSeen_ = false;
    bool connectSent_ = false;
    std::deque<RxPage> rxPages_;
};

}  // namespace kv::sim
