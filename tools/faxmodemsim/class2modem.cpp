// Class 2 and Class 2.0 command layer of an emulated modem (see class2modem.h).

#include "class2modem.h"

#include "exchange.h"
#include "simmodem.h"

#include "fax/format/mh.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>
#include <tiffio.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace kv::sim {

namespace {

constexpr uint8_t kDle = 0x10, kEtx = 0x03, kDc2 = 0x12, kXon = 0x11;

int phaseBCb(t30_state_t*, void* u, int r) { return static_cast<Class2Modem*>(u)->phaseB(r); }
int phaseDCb(t30_state_t*, void* u, int r) { return static_cast<Class2Modem*>(u)->phaseD(r); }
void phaseECb(t30_state_t*, void* u, int c) { static_cast<Class2Modem*>(u)->phaseE(c); }
void frameCb(t30_state_t*, void* u, int dir, const uint8_t* msg, int len) {
    static_cast<Class2Modem*>(u)->frame(dir != 0, msg, len);
}
int rowCb(void* u, const uint8_t* buf, size_t len) {
    static_cast<Class2Modem*>(u)->row(buf, len);
    return 0;
}

uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
    return r;
}

int brOfBps(int bps) {
    switch (bps) {
        case 2400: return 0;
        case 4800: return 1;
        case 7200: return 2;
        case 12000: return 4;
        case 14400: return 5;
        default: return 3;
    }
}

// Decodes a host page (MH, first bit in the LSB) into raster rows.
std::vector<std::string> decodeRows(const std::string& mh, bool reverse) {
    std::vector<std::string> rows;
    kv::fax::TMHDecoder dec([&rows](const uint8_t* line, int bytes) {
        rows.emplace_back(reinterpret_cast<const char*>(line), static_cast<size_t>(bytes));
    });
    std::string data = mh;
    if (reverse)
        for (auto& c : data) c = static_cast<char>(reversed(static_cast<uint8_t>(c)));
    dec.Feed(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return rows;
}

}  // namespace

std::string Class2Modem::Params::text() const {
    char b[64];
    std::snprintf(b, sizeof b, "%d,%d,%d,%d,%d,%d,%d,%d", vr, br, wd, ln, df, ec, bf, st);
    return b;
}

Class2Modem::Params Class2Modem::parseParams(const std::string& value, Params p) {
    int* f[] = {&p.vr, &p.br, &p.wd, &p.ln, &p.df, &p.ec, &p.bf, &p.st};
    size_t i = 0, start = 0;
    while (i < 8 && start <= value.size()) {
        size_t comma = value.find(',', start);
        std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty() && std::isdigit(static_cast<unsigned char>(item[0]))) *f[i] = std::atoi(item.c_str());
        ++i;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return p;
}

Class2Modem::Class2Modem(SimModem& modem) : m_(modem) {
    txFile_ = m_.link_.string() + ".c2tx.tif";
    rxFile_ = m_.link_.string() + ".c2rx.tif";
}

Class2Modem::~Class2Modem() {
    endFax();
    std::remove(txFile_.c_str());
    std::remove(rxFile_.c_str());
}

void Class2Modem::say(const std::string& text) { m_.answerHost(text); }

void Class2Modem::raw(const std::string& bytes) {
    m_.toHost(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool Class2Modem::command(const std::string& line, const std::string& rawLine) {
    auto echo = [&] {
        if (m_.t31_->at_state.p.echo) raw(rawLine + "\r");
    };
    std::string list = "," + m_.cfg_.classes + ",";
    if (line.starts_with("AT+FCLASS=") && line != "AT+FCLASS=?") {
        std::string want = line.substr(10);
        if (want == "2" || want == "2.0") {
            echo();
            if (list.find("," + want + ",") == std::string::npos) {
                say("ERROR");
            } else {
                cls_ = want == "2" ? 2 : 20;
                say("OK");
            }
            return true;
        }
        cls_ = 0;  // another class: T.31 takes over
        endFax();
        return false;
    }
    if (!active()) return false;
    if (line == "AT+FCLASS?") {
        echo();
        say(cls_ == 2 ? "2" : "2.0");
        say("OK");
        return true;
    }
    auto value = [&](size_t prefix) { return line.substr(prefix); };
    auto ok = [&] {
        echo();
        say("OK");
        return true;
    };
    if (line.starts_with("ATD")) {
        echo();
        std::string num;
        for (char c : line.substr(3))
            if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') num += c;
        m_.note("!", "class 2 dial " + num);
        m_.exchange_.dial(&m_, num);
        return true;
    }
    if (line == "ATA") {
        echo();
        m_.exchange_.answer(&m_);
        return true;
    }
    if (line == "ATH" || line == "ATH0" || line == "AT+FKS" || line == "AT+FK") {
        echo();
        if (collecting_) {
            // Inside T.30's phase B callback: the call is ended once it returns.
            aborted_ = true;
            say("OK");
            return true;
        }
        if (m_.call) m_.exchange_.hangup(&m_);
        endFax();
        m_.cd_ = false;
        if (line != "ATH" && line != "ATH0") say(rep("+FHNG:2", "+FHS:02"));
        say("OK");
        return true;
    }
    if (line.starts_with("AT+FLID=") || line.starts_with("AT+FLI=")) {
        std::string v = rawLine.substr(rawLine.find('=') + 1);
        size_t q1 = v.find('"'), q2 = v.rfind('"');
        localId_ = q1 != std::string::npos && q2 > q1 ? v.substr(q1 + 1, q2 - q1 - 1) : v;
        if (localId_.size() > 20) localId_.resize(20);
        return ok();
    }
    if (line.starts_with("AT+FDIS=") || line.starts_with("AT+FIS=")) {
        dis_ = parseParams(value(line.find('=') + 1), dis_);
        return ok();
    }
    if (line.starts_with("AT+FDCC=") || line.starts_with("AT+FCC=")) {
        dcc_ = parseParams(value(line.find('=') + 1), dcc_);
        dis_ = dcc_;
        return ok();
    }
    if (line == "AT+FDIS?" || line == "AT+FIS?" || line == "AT+FDCC?" || line == "AT+FCC?") {
        echo();
        say(dis_.text());
        say("OK");
        return true;
    }
    if (line == "AT+FDT") {
        echo();
        if (!collecting_) {
            say("ERROR");
            return true;
        }
        Params dcs = dis_;
        dcs.br = std::min(dis_.br, farDisBr_);
        say(rep("+FDCS:", "+FCS:") + dcs.text());
        say("CONNECT");
        raw(std::string(1, static_cast<char>(kXon)));
        dataIn_ = true;
        dle_ = false;
        page_.clear();
        dataStart_ = std::chrono::steady_clock::now();
        dataBytes_ = 0;
        return true;
    }
    if (line.starts_with("AT+FET=")) {
        echo();
        if (!collecting_) {
            say("ERROR");
            return true;
        }
        int ppm = std::atoi(value(7).c_str()) % 3;
        if (lastRefused_) {
            say(rep("+FPTS:2", "+FPS:2"));
            say("OK");
            return true;
        }
        takePage(ppm);
        return true;
    }
    if (line == "AT+FPS?" || line == "AT+FPTS?") {
        echo();
        if (!collecting_ && !awaitingVerdict_) {
            say("ERROR");
            return true;
        }
        say(rep("+FPTS:", "+FPS:") + (lastRefused_ ? "2" : "1"));
        say("OK");
        return true;
    }
    if (line == "AT+FDR") {
        echo();
        fdrPending_ = true;
        connectSent_ = false;
        serveHost();
        return true;
    }
    // Settings this modem takes as they come (+FCR, +FAA, +FLO, +FNR, +FBOR, +FPP ...).
    if (line.starts_with("AT+F")) return ok();
    return false;
}

size_t Class2Modem::data(const char* p, size_t n) {
    size_t i = 0;
    if (waitDc2_) {
        // Receiving: DC2 (or XON with some hosts) starts the page data.
        while (i < n) {
            uint8_t c = static_cast<uint8_t>(p[i++]);
            if (c == kDc2 || c == kXon) {
                waitDc2_ = false;
                streaming_ = true;
                serveHost();
                break;
            }
        }
        return i;
    }
    while (i < n && dataIn_) {
        uint8_t c = static_cast<uint8_t>(p[i++]);
        ++dataBytes_;
        if (dle_) {
            dle_ = false;
            if (c == kDle) page_.push_back(static_cast<char>(kDle));
            else if (c == kEtx) pageEnded(cls_ == 20 ? 2 : -1);
            else if (cls_ == 20 && c == ',') pageEnded(0);
            else if (cls_ == 20 && c == ';') pageEnded(1);
            else if (cls_ == 20 && c == '.') pageEnded(2);
            continue;
        }
        if (c == kDle) dle_ = true;
        else page_.push_back(static_cast<char>(c));
    }
    return i;
}

bool Class2Modem::refuseThisPage() {
    if (refuseTimes_ > 0 && pageNo_ == refusePage_) {
        --refuseTimes_;
        return true;
    }
    return false;
}

void Class2Modem::pageEnded(int ppm) {
    dataIn_ = false;
    m_.note("!", "class 2 page " + std::to_string(pageNo_) + " from the host: " + std::to_string(page_.size()) + " bytes");
    lastRefused_ = refuseThisPage();
    if (cls_ == 2) {
        pageAnswer_ = "OK";  // the modem took the data; +FET says what follows
        return;
    }
    if (lastRefused_) {
        pageAnswer_ = "ERROR";
        return;
    }
    takePage(ppm);
}

void Class2Modem::takePage(int ppm) {
    pages_.push_back(page_);
    pageRes_.push_back(dis_.vr);
    page_.clear();
    ++pageNo_;
    if (ppm == 2) {
        // The last page: T.30 sends them all now; the verdict follows at the end.
        collecting_ = false;
        collected_ = true;
        awaitingVerdict_ = true;
        return;
    }
    if (cls_ == 2) {
        say("+FPTS:1");
        say("OK");
    } else {
        pageAnswer_ = "OK";
    }
}

bool Class2Modem::writeTxFile() {
    TIFF* t = TIFFOpen(txFile_.c_str(), "w");
    if (!t) return false;
    for (size_t p = 0; p < pages_.size(); ++p) {
        // Hosts send LSB first; a host that sends the other order is read that way.
        std::vector<std::string> rows = decodeRows(pages_[p], false);
        std::vector<std::string> other = decodeRows(pages_[p], true);
        if (other.size() > rows.size()) rows.swap(other);
        if (rows.empty()) rows.emplace_back(216, '\0');
        int width = static_cast<int>(rows[0].size()) * 8;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rows.size()));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, pageRes_[p] ? 196.0f : 98.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows.size()));
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<int>(p), static_cast<int>(pages_.size()));
        for (size_t y = 0; y < rows.size(); ++y)
            TIFFWriteScanline(t, rows[y].data(), static_cast<uint32_t>(y), 0);
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return true;
}

void Class2Modem::startFax(bool caller) {
    endFax();
    caller_ = caller;
    phaseBSeen_ = collecting_ = collected_ = aborted_ = awaitingVerdict_ = false;
    callDone_ = eopSeen_ = streaming_ = waitDc2_ = connectSent_ = false;
    fdrPending_ = false;
    code_ = -1;
    pages_.clear();
    pageRes_.clear();
    rxPages_.clear();
    pageNo_ = 1;
    lastPostPage_ = 0;
    std::remove(txFile_.c_str());
    fax_ = fax_init(nullptr, caller ? TRUE : FALSE);
    fax_set_transmit_on_idle(fax_, TRUE);
    t30_state_t* t30 = fax_get_t30_state(fax_);
    t30_set_tx_ident(t30, localId_.c_str());
    t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | (dis_.br >= 4 ? T30_SUPPORT_V17 : 0));
    t30_set_ecm_capability(t30, FALSE);
    if (caller) t30_set_tx_file(t30, txFile_.c_str(), -1, -1);
    else t30_set_rx_file(t30, rxFile_.c_str(), -1);
    t30_set_phase_b_handler(t30, phaseBCb, this);
    t30_set_phase_d_handler(t30, phaseDCb, this);
    t30_set_phase_e_handler(t30, phaseECb, this);
    t30_set_real_time_frame_handler(t30, frameCb, this);
}

void Class2Modem::endFax() {
    if (!fax_) return;
    fax_state_t* f = fax_;
    fax_ = nullptr;
    t30_set_phase_e_handler(fax_get_t30_state(f), nullptr, nullptr);
    t30_terminate(fax_get_t30_state(f));
    fax_free(f);
}

void Class2Modem::connected(bool caller) {
    m_.cd_ = true;
    rings_ = 0;
    startFax(caller);
    fconPending_ = true;  // reported with the far end's first frame, as a fax connection
}

void Class2Modem::callEnded() {
    m_.cd_ = false;
    m_.ri_ = false;
    if (!fax_) return;
    t30_terminate(fax_get_t30_state(fax_));  // phase E reports how far the call got
    if (code_ < 0) phaseE(T30_ERR_CALLDROPPED);
    if (!collecting_) endFax();  // (inside the phase B callback it goes when that returns)
}

bool Class2Modem::callEvent(int event) {
    if (!active()) return false;
    switch (event) {
        case AT_CALL_EVENT_BUSY:
            say("BUSY");
            return true;
        case AT_CALL_EVENT_NO_ANSWER:
            say("NO ANSWER");
            return true;
        case AT_CALL_EVENT_NO_DIALTONE:
            say("NO DIALTONE");
            return true;
        case AT_CALL_EVENT_HANGUP:
            if (!fax_) say("NO CARRIER");
            else callEnded();
            return true;
        case AT_CALL_EVENT_ALERTING: {
            // Rings and auto-answer (S0) stay with this layer, so T.31 never leaves
            // command state underneath it.
            say("RING");
            int s0 = m_.t31_->at_state.p.s_regs[0];
            if (s0 > 0 && ++rings_ >= s0) {
                rings_ = 0;
                m_.exchange_.answer(&m_);
            }
            return true;
        }
        default:
            return false;
    }
}

std::string Class2Modem::control(const std::string& cmd, const std::string& arg) {
    if (cmd != "REFUSE") return "";
    int page = 0, times = 0;
    if (std::sscanf(arg.c_str(), "%d %d", &page, &times) != 2 || page < 1 || times < 0) return "ERR expected page and times";
    refusePage_ = page;
    refuseTimes_ = times;
    return "OK";
}

void Class2Modem::tx(int16_t* amp, int len) {
    if (aborted_ && fax_) {
        aborted_ = false;
        if (m_.call) m_.exchange_.hangup(&m_);
        endFax();
    }
    int n = fax_ ? fax_tx(fax_, amp, len) : 0;
    if (n < len) std::fill(amp + std::max(n, 0), amp + len, 0);
}

void Class2Modem::rx(int16_t* amp, int len) {
    if (fax_) fax_rx(fax_, amp, len);
}

void Class2Modem::rxMissing(int len) {
    if (fax_) fax_rx_fillin(fax_, len);
}

void Class2Modem::pump(const std::function<bool()>& done) {
    // The exchange is not clocked meanwhile: for both ends of the call time stands still.
    // The host has the same time for each page, however many pages it sends.
    const auto pageWait = std::chrono::seconds(m_.cfg_.pageWaitSeconds);
    auto until = std::chrono::steady_clock::now() + pageWait;
    size_t pagesTaken = pages_.size();
    long bytesTaken = dataBytes_;
    while (!done() && !aborted_) {
        if (pages_.size() != pagesTaken || dataBytes_ != bytesTaken) {
            pagesTaken = pages_.size();
            bytesTaken = dataBytes_;
            until = std::chrono::steady_clock::now() + pageWait;
        }
        // The answer to a page comes a second after its start at the soonest: hosts time
        // their pages, and a page that takes no time at all is no page to them.
        if (!pageAnswer_.empty() && std::chrono::steady_clock::now() - dataStart_ >= std::chrono::milliseconds(1100)) {
            std::string a = pageAnswer_;
            pageAnswer_.clear();
            say(a);
        }
        pollfd p{m_.master_, static_cast<short>((m_.wantsRead() ? POLLIN : 0) | (m_.wantsWrite() ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 20);
        if (p.revents & POLLIN) m_.onReadable();
        if (p.revents & POLLOUT) m_.onWritable();
        if (std::chrono::steady_clock::now() > until) {
            m_.note("!", "class 2 host gave no page in time");
            // The host hears of the end as from a modem whose call dropped, instead of
            // waiting for an answer that never comes.
            say(rep("+FHNG:50", "+FHS:50"));
            say("ERROR");
            aborted_ = true;
        }
    }
}

int Class2Modem::phaseB(int result) {
    t30_state_t* t30 = fax_get_t30_state(fax_);
    if (caller_) {
        if (phaseBSeen_) return 0;
        phaseBSeen_ = true;
        // The called side's DIS: fine resolution (bit 15), speeds (11-14), width (17-18).
        const uint8_t* dis = t30->far_dis_dtc_frame;
        if (t30->far_dis_dtc_len >= 6) {
            farDisRes_ = (dis[4] & 0x40) ? 1 : 0;
            int rates = dis[4] & 0x3C;
            farDisBr_ = (rates & 0x20) ? 5 : (rates & 0x0C) == 0x0C || (rates & 0x0C) == 0x08 ? 3 : (rates & 0x04) ? 1 : 0;
            farDisWd_ = (dis[5] & 0x03) ? 1 : 0;
        }
        const char* id = t30_get_rx_ident(t30);
        farId_ = id ? id : "";
        say(rep("+FCSI:", "+FCI:") + "\"" + farId_ + "\"");
        Params far;
        far.vr = farDisRes_;
        far.br = farDisBr_;
        far.wd = farDisWd_;
        say(rep("+FDIS:", "+FIS:") + far.text());
        say("OK");
        collecting_ = true;
        pump([this] { return collected_; });
        collecting_ = false;
        if (aborted_ || pages_.empty() || !writeTxFile()) {
            aborted_ = true;
            return T30_ERR_CALLDROPPED;
        }
        return 0;
    }
    (void)result;
    rxDcs_.vr = t30->y_resolution >= 7000 ? 1 : 0;
    t30_stats_t st{};
    t30_get_transfer_statistics(t30, &st);
    rxDcs_.br = brOfBps(st.bit_rate);
    rxDcs_.wd = t30->image_width == T4_WIDTH_R8_B4 ? 1 : 0;
    if (!phaseBSeen_) {
        phaseBSeen_ = true;
        const char* id = t30_get_rx_ident(t30);
        farId_ = id ? id : "";
        if (!farId_.empty()) say(rep("+FTSI:", "+FTI:") + "\"" + farId_ + "\"");
        say(rep("+FDCS:", "+FCS:") + rxDcs_.text());
        say("OK");
    }
    return 0;
}

void Class2Modem::frame(bool incoming, const uint8_t* msg, int len) {
    if (incoming && fconPending_) {
        fconPending_ = false;
        say(rep("+FCON", "+FCO"));
    }
    if (len < 3) return;
    int fcf = msg[2] & 0xFE;
    if (!caller_) {
        // Our CFR, or our MCF after MPS: the next page's rows follow.
        if (!incoming && (fcf == T30_CFR || (fcf == T30_MCF && lastPostPage_ != T30_EOP && lastPostPage_ != 0))) {
            t4_rx_set_row_write_handler(&fax_get_t30_state(fax_)->t4.rx, rowCb, this);
            if (rxPages_.empty() || rxPages_.back().done) rxPages_.push_back(RxPage{});
            serveHost();
        }
        if (incoming && (fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP || fcf == T30_PRI_MPS ||
                         fcf == T30_PRI_EOM || fcf == T30_PRI_EOP))
            lastPostPage_ = fcf;
        return;
    }
    if (!incoming) {
        if (fcf == T30_MPS || fcf == T30_EOP || fcf == T30_EOM) lastPostPage_ = fcf;
        return;
    }
    if ((fcf == T30_CFR || (fcf == T30_MCF && lastPostPage_ == T30_MPS)) && m_.call) {
        lastPostPage_ = 0;
        m_.exchange_.pageStarted(m_.call);
    }
}

void Class2Modem::row(const uint8_t* buf, size_t len) {
    if (rxPages_.empty() || len == 0) return;
    kv::fax::TMHEncoder enc;
    enc.SetLineWidth(len >= 256 ? 2048 : 1728);
    enc.EncodeRasterLine(buf, len);
    std::string coded(reinterpret_cast<const char*>(enc.Data()), static_cast<size_t>(enc.ByteCount()));
    RxPage& pg = rxPages_.back();
    for (char c : coded) {
        uint8_t b = static_cast<uint8_t>(c);
        if (cls_ == 2) b = reversed(b);  // Class 2 hands page data over MSB first
        if (b == kDle) pg.bytes.push_back(static_cast<char>(kDle));
        pg.bytes.push_back(static_cast<char>(b));
    }
    serveHost();
}

int Class2Modem::phaseD(int result) {
    if (caller_) return 0;
    int ppm = (result == T30_MPS || result == T30_PRI_MPS) ? 0 : (result == T30_EOM || result == T30_PRI_EOM) ? 1 : 2;
    if (!rxPages_.empty() && !rxPages_.back().done) {
        RxPage& pg = rxPages_.back();
        for (uint8_t b : kv::fax::kEndOfPageCode) {
            if (cls_ == 2) b = reversed(b);
            if (b == kDle) pg.bytes.push_back(static_cast<char>(kDle));
            pg.bytes.push_back(static_cast<char>(b));
        }
        pg.done = true;
        pg.ppm = ppm;
    }
    if (ppm == 2) eopSeen_ = true;
    serveHost();
    return 0;
}

void Class2Modem::serveHost() {
    if (caller_ || !fdrPending_) return;
    if (!rxPages_.empty()) {
        RxPage& pg = rxPages_.front();
        if (!connectSent_) {
            say(rep("+FDCS:", "+FCS:") + rxDcs_.text());
            say("CONNECT");
            connectSent_ = true;
            waitDc2_ = true;
            streaming_ = false;
            return;
        }
        if (!streaming_) return;
        if (pg.sentBytes < pg.bytes.size()) {
            raw(pg.bytes.substr(pg.sentBytes));
            pg.sentBytes = pg.bytes.size();
        }
        if (pg.done && pg.ppm < 0) {
            raw(std::string{static_cast<char>(kDle), static_cast<char>(kEtx)});
            say(rep("+FHNG:", "+FHS:") + std::to_string(hangupCode()));
            say("ERROR");
            rxPages_.clear();
            fdrPending_ = connectSent_ = streaming_ = false;
        } else if (pg.done) {
            raw(std::string{static_cast<char>(kDle), static_cast<char>(kEtx)});
            say(rep("+FPTS:1", "+FPS:1"));
            say("+FET:" + std::to_string(pg.ppm));
            say("OK");
            rxPages_.pop_front();
            fdrPending_ = connectSent_ = streaming_ = false;
        }
        return;
    }
    // After the last page the answer waits for the end of the call: the sender still
    // needs our MCF, and the host hangs up once it hears of the end.
    if (callDone_) {
        say(rep("+FHNG:", "+FHS:") + std::to_string(hangupCode()));
        say(hangupCode() == 0 || eopSeen_ ? "OK" : "ERROR");
        fdrPending_ = false;
    }
}

int Class2Modem::hangupCode() const {
    if (eopSeen_ || code_ == T30_ERR_OK) return 0;
    return caller_ ? 50 : 70;
}

void Class2Modem::finalVerdict() {
    awaitingVerdict_ = false;
    bool good = code_ == T30_ERR_OK;
    if (cls_ == 2) {
        if (good) say("+FPTS:1");
        say("+FHNG:" + std::to_string(good ? 0 : 50));
    } else {
        say(good ? "+FHS:00" : "+FHS:50");
    }
    say(good ? "OK" : "ERROR");
}

void Class2Modem::phaseE(int code) {
    if (code_ >= 0) return;
    code_ = code;
    callDone_ = true;
    m_.note("!", std::string("class 2 call ended: ") + t30_completion_code_to_str(code));
    if (caller_) {
        if (awaitingVerdict_) finalVerdict();
        else if (collecting_) aborted_ = true;
        else if (!phaseBSeen_) say(rep("+FHNG:", "+FHS:") + "20"), say("ERROR");
    } else {
        if (!rxPages_.empty() && !rxPages_.back().done) {
            // A page cut off: the host gets what came, then the hang-up report.
            rxPages_.back().done = true;
            rxPages_.back().ppm = -1;
        }
        if (!phaseBSeen_) say(rep("+FHNG:", "+FHS:") + "70"), say("ERROR");
        else serveHost();
    }
    if (m_.call) m_.exchange_.farEndDone(m_.call);
}

}  // namespace kv::sim
