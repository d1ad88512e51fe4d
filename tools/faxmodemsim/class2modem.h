// The Class 2 and Class 2.0 command set of an emulated modem: our own AT+F command layer
// (+FCLASS=2/2.0, +FLID, +FDIS, +FDCC, +FDT, +FDR, +FET, +FKS ...) over spandsp's T.30
// engine with its audio modems. Sending, the host's pages are collected while the line
// stands still (the exchange is not clocked during the phase B callback) and then sent by
// T.30 in one go; receiving, decoded rows are coded again and streamed to the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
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

    // spandsp callbacks.
    int phaseB(int result);
    int phaseD(int result);
    void phaseE(int code);
    void frame(bool incoming, const uint8_t* msg, int len);
    void row(const uint8_t* buf, size_t len);

private:
    struct Params {
        int vr = 0, br = 3, wd = 0, ln = 2, df = 0, ec = 0, bf = 0, st = 0;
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
    void pump(const std::function<bool()>& done);
    void pageEnded(int ppm);       // host's page data are complete (sending)
    void takePage(int ppm);        // the page is kept (sending)
    bool refuseThisPage();
    bool writeTxFile();
    void serveHost();              // receiving: hand the host what it asked for
    void finalVerdict();           // sending: the answer to the last page after phase E
    int hangupCode() const;

    SimModem& m_;
    int cls_ = 0;  // 0 off, 2, 20
    std::string localId_;
    Params dis_, dcc_;
    fax_state_s* fax_ = nullptr;
    bool caller_ = false;
    bool phaseBSeen_ = false;
    bool collecting_ = false;   // sending: pages are being taken from the host
    bool collected_ = false;
    bool aborted_ = false;
    bool awaitingVerdict_ = false;
    bool dataIn_ = false;
    bool dle_ = false;
    std::string page_;
    std::vector<std::string> pages_;
    std::vector<int> pageRes_;
    int pageNo_ = 1;             // host page being taken (sending)
    bool lastRefused_ = false;
    int refusePage_ = 0, refuseTimes_ = 0;
    bool callDone_ = false;
    int code_ = -1;              // T.30 completion code
    int farDisRes_ = 1, farDisBr_ = 3, farDisWd_ = 0;
    std::string farId_;
    Params rxDcs_;
    bool fdrPending_ = false, waitDc2_ = false, streaming_ = false, eopSeen_ = false;
    bool connectSent_ = false;
    std::deque<RxPage> rxPages_;
    int lastPostPage_ = 0;
    int rings_ = 0;
    std::chrono::steady_clock::time_point dataStart_{};
    long dataBytes_ = 0;
    std::string pageAnswer_;  // held until the page has taken its second
    bool fconPending_ = false;
    std::string txFile_, rxFile_;
};

}  // namespace kv::sim
