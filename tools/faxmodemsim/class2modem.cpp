// Class 2 and Class 2.0 command layer of an emulated modem (see class2modem.h).

#include "class2modem.h"

#include "exchange.h"
#include "simmodem.h"

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kv::sim {

namespace {

constexpr uint8_t kDle = 0x10, kEtx = 0x03, kDc2 = 0x12, kXon = 0x11;
// Image bytes T.30 must have in hand before a 20 ms tick: it takes 36 at 14,400 bit/s.
constexpr long kLineAhead = 64;

int phaseBCb(t30_state_t*, void* u, int r) { return static_cast<Class2Modem*>(u)->phaseB(r); }
int phaseDCb(t30_state_t*, void* u, int r) { return static_cast<Class2Modem*>(u)->phaseD(r); }
void phaseECb(t30_state_t*, void* u, int c) { static_cast<Class2Modem*>(u)->phaseE(c); }
int documentCb(t30_state_t*, void* u, int) { return static_cast<Class2Modem*>(u)->moreDocuments(); }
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

bool isPostPage(int fcf) {
    return fcf == T30_MPS || fcf == T30_EOM || fcf == T30_EOP || fcf == T30_PRI_MPS || fcf == T30_PRI_EOM ||
           fcf == T30_PRI_EOP;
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
        resetSending();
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
        finishCall();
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
        if (!caller_ || !fax_ || !phaseBSeen_ || dataIn_ || callLost_ || awaitingFet_ || answerPending_ ||
            awaitingVerdict_ || fdtWaiting_) {
            say("ERROR");
            return true;
        }
        holdForFdt_ = false;
        if (pageOpen_ && !endRequested_) {
            answerFdt();
        } else {
            // CONNECT when T.30 has trained for the page (or renegotiated after EOM).
            fdtWaiting_ = true;
            waitingForHost_ = false;
        }
        return true;
    }
    if (line.starts_with("AT+FET=")) {
        echo();
        if (!awaitingFet_ || !fax_) {
            say("ERROR");
            return true;
        }
        awaitingFet_ = false;
        int ppm = std::atoi(value(7).c_str()) % 3;
        if (copyRefused_) {
            copyRefused_ = false;
            lastRefused_ = true;
            say("+FPTS:2");
            say("OK");
            expectHost();
            return true;
        }
        completePage(ppm);
        return true;
    }
    if (line == "AT+FPS?" || line == "AT+FPTS?") {
        echo();
        if (!caller_ || !phaseBSeen_) {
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
    auto take = [this](uint8_t c) {
        ++copyBytes_;
        if (callLost_ || copyRefused_) return;
        pending_.push_back(static_cast<char>(c));
        if (bitOrder_ == 0) {
            // Which way round the host's bytes come shows in which reading gives fax lines.
            if (!asSent_) {
                asSent_ = std::make_unique<kv::fax::TMHDecoder>();
                reversed_ = std::make_unique<kv::fax::TMHDecoder>();
            }
            uint8_t r = reversed(c);
            asSent_->Feed(&c, 1);
            reversed_->Feed(&r, 1);
        }
    };
    while (i < n && dataIn_) {
        uint8_t c = static_cast<uint8_t>(p[i++]);
        if (dle_) {
            dle_ = false;
            if (c == kDle) take(kDle);
            else if (c == kEtx) copyEnded(cls_ == 20 ? 2 : -1);
            else if (cls_ == 20 && c == ',') copyEnded(0);
            else if (cls_ == 20 && c == ';') copyEnded(1);
            else if (cls_ == 20 && c == '.') copyEnded(2);
            continue;
        }
        if (c == kDle) dle_ = true;
        else take(c);
    }
    if (i > 0 && dataIn_) expectHost();
    pushToLine();
    updateFlow();
    return i;
}

bool Class2Modem::refuseThisPage() {
    if (refuseTimes_ > 0 && pageNo_ == refusePage_) {
        --refuseTimes_;
        return true;
    }
    return false;
}

void Class2Modem::resetSending() {
    dataIn_ = dle_ = fdtWaiting_ = holdForFdt_ = copyRefused_ = awaitingFet_ = false;
    answerPending_ = awaitingVerdict_ = callLost_ = waitingForHost_ = false;
    copyBytes_ = 0;
    pageOpen_ = installed_ = endRequested_ = pageComplete_ = false;
    line_.clear();
    lineBuf_ = nullptr;
    pending_.clear();
    pagePpm_ = 0;
    pageReported_ = false;
}

void Class2Modem::expectHost() {
    waitingForHost_ = true;
    hostDeadline_ = m_.exchange_.now() + m_.cfg_.pageWaitSeconds;
}

void Class2Modem::setCts(bool on) {
    if (m_.cts_ != on) m_.modemControl(AT_MODEM_CONTROL_CTS, reinterpret_cast<const char*>(static_cast<intptr_t>(on)));
}

int Class2Modem::lineBitRate() const {
    if (!fax_) return 9600;
    t30_stats_t st{};
    t30_get_transfer_statistics(fax_get_t30_state(fax_), &st);
    return st.bit_rate > 0 ? st.bit_rate : 9600;
}

long Class2Modem::lineAhead() const {
    if (!fax_ || !installed_) return 0;
    const t4_state_t& t4 = fax_get_t30_state(fax_)->t4.tx;
    return std::max(0, t4.image_size - t4.t4_t6_tx.bit_ptr);
}

void Class2Modem::updateFlow() {
    // About a second of the line's data in the modem's buffer; the host waits for the rest.
    long high = std::max(512, lineBitRate() / 8);
    long backlog = static_cast<long>(pending_.size()) + lineAhead();
    if (!dataIn_ || callLost_) setCts(true);
    else if (backlog > high) setCts(false);
    else if (backlog < high / 2) setCts(true);
}

bool Class2Modem::writeTxFile() {
    // T.30 takes the DCS's resolution and width from the document, and the number of
    // pages (MPS or not) from its directories: two empty pages of the page format, read
    // again for every page, while the page data are put in as the host gives them.
    std::string tmp = txFile_ + ".new";
    TIFF* t = TIFFOpen(tmp.c_str(), "w");
    if (!t) return false;
    const int width = lineWd_ ? 2048 : 1728;
    std::vector<uint8_t> row(static_cast<size_t>(width / 8), 0);
    for (int p = 0; p < 2; ++p) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, lineRes_ ? 196.0f : 98.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, p, 2);
        TIFFWriteScanline(t, row.data(), 0, 0);
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    // A new file under the name: T.30 may still hold the previous document open.
    return std::rename(tmp.c_str(), txFile_.c_str()) == 0;
}

void Class2Modem::openPage() {
    pageOpen_ = true;
    installed_ = endRequested_ = pageComplete_ = false;
    line_.clear();
    lineBuf_ = nullptr;
    zeros_ = 0;
    rowBits_ = 0;
    eolRun_ = 0;
    if (m_.call) m_.exchange_.pageStarted(m_.call);
    if (fdtWaiting_) answerFdt();
}

void Class2Modem::answerFdt() {
    fdtWaiting_ = false;
    Params dcs = dis_;
    dcs.vr = lineRes_;
    dcs.wd = lineWd_;
    dcs.br = brOfBps(lineBitRate());
    dcs.df = dcs.ec = dcs.bf = 0;
    say(rep("+FDCS:", "+FCS:") + dcs.text());
    say("CONNECT");
    raw(std::string(1, static_cast<char>(kXon)));
    dataIn_ = true;
    dle_ = false;
    copyBytes_ = 0;
    copyRefused_ = refuseThisPage();
    expectHost();
}

void Class2Modem::copyEnded(int ppm) {
    dataIn_ = false;
    dle_ = false;
    m_.note("!", "class 2 page " + std::to_string(pageNo_) + " from the host: " + std::to_string(copyBytes_) +
                     " bytes" + (copyRefused_ ? " (refused)" : ""));
    if (callLost_) {
        lostDuringPage();
        return;
    }
    if (cls_ == 2) {
        // The modem has the data; +FET says what follows.
        awaitingFet_ = true;
        say("OK");
        expectHost();
        return;
    }
    if (copyRefused_) {
        copyRefused_ = false;
        lastRefused_ = true;
        say("ERROR");
        expectHost();
        return;
    }
    completePage(ppm);
}

void Class2Modem::completePage(int ppm) {
    pagePpm_ = ppm;
    endRequested_ = true;
    waitingForHost_ = false;
    lastRefused_ = false;
    if (ppm == 2) awaitingVerdict_ = true;  // answered with the end of the call
    else answerPending_ = true;              // answered with the far end's confirmation
    ++pageNo_;
    pushToLine();
    updateFlow();
}

bool Class2Modem::installPage() {
    if (!fax_ || !pageOpen_) return false;
    t4_state_t& t4 = fax_get_t30_state(fax_)->t4.tx;
    if (!installed_) {
        // T.30 has read its stand-in page into the image buffer: it gives way to ours.
        installed_ = true;
        line_.clear();
        t4.image_size = 0;
        t4.t4_t6_tx.bit_ptr = 0;
        t4.t4_t6_tx.bit_pos = 7;
        lineBuf_ = t4.image_buffer;
        return true;
    }
    if (t4.image_buffer != lineBuf_ || t4.image_size != static_cast<int>(line_.size())) {
        // T.30 read the page anew (it sends it again): our bytes go back in.
        if (t4.image_buffer_size < static_cast<int>(line_.size())) {
            auto* b = static_cast<uint8_t*>(std::realloc(t4.image_buffer, line_.size()));
            if (!b) return false;
            t4.image_buffer = b;
            t4.image_buffer_size = static_cast<int>(line_.size());
        }
        if (!line_.empty()) std::memcpy(t4.image_buffer, line_.data(), line_.size());
        t4.image_size = static_cast<int>(line_.size());
        lineBuf_ = t4.image_buffer;
    }
    return true;
}

void Class2Modem::appendLine(const uint8_t* p, size_t n) {
    t4_state_t& t4 = fax_get_t30_state(fax_)->t4.tx;
    size_t need = static_cast<size_t>(t4.image_size) + n;
    if (static_cast<size_t>(t4.image_buffer_size) < need) {
        // spandsp allocates the image buffer with malloc and frees it with free.
        size_t size = std::max(need + 4096, static_cast<size_t>(t4.image_buffer_size) * 2);
        auto* b = static_cast<uint8_t*>(std::realloc(t4.image_buffer, size));
        if (!b) return;
        t4.image_buffer = b;
        t4.image_buffer_size = static_cast<int>(size);
    }
    std::memcpy(t4.image_buffer + t4.image_size, p, n);
    t4.image_size += static_cast<int>(n);
    lineBuf_ = t4.image_buffer;
    line_.insert(line_.end(), p, p + n);
    // EOLs (eleven 0 bits or more, then a 1) with nothing between them: the host's RTC.
    for (size_t k = 0; k < n; ++k) {
        for (int bit = 0; bit < 8; ++bit) {
            if (!((p[k] >> bit) & 1)) {
                ++zeros_;
                continue;
            }
            if (zeros_ >= 11) {
                eolRun_ = rowBits_ == 0 ? eolRun_ + 1 : 1;
                rowBits_ = 0;
            } else {
                rowBits_ += zeros_ + 1;
            }
            zeros_ = 0;
        }
    }
}

void Class2Modem::decideBitOrder(bool final) {
    if (bitOrder_ != 0) return;
    long asSent = asSent_ ? asSent_->LinesDecoded() : 0, other = reversed_ ? reversed_->LinesDecoded() : 0;
    if (!final && std::max(asSent, other) < 2) return;
    // Hosts send the first bit in the LSB; one that sends the other order is read that way.
    bitOrder_ = other > asSent ? 2 : 1;
    if (bitOrder_ == 2) m_.note("!", "class 2 page data come first bit in the MSB");
    asSent_.reset();
    reversed_.reset();
}

void Class2Modem::pushToLine() {
    if (!installPage()) return;
    // Lines of no standard width never count: a kilobyte of data decides all the same.
    decideBitOrder(endRequested_ || pending_.size() >= 1024);
    if (bitOrder_ == 0) return;
    if (!pending_.empty()) {
        if (bitOrder_ == 2)
            for (auto& c : pending_) c = static_cast<char>(reversed(static_cast<uint8_t>(c)));
        appendLine(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
        pending_.clear();
    }
    if (endRequested_ && !pageComplete_) {
        if (eolRun_ < 6) appendLine(kv::fax::kEndOfPageCode, kv::fax::kEndOfPageBytes);
        pageComplete_ = true;
        // With the stand-in document read from its first page each time, a further page
        // of it makes T.30 send MPS; none makes it ask the document handler (EOM or EOP).
        fax_get_t30_state(fax_)->t4.tx.tiff.stop_page = pagePpm_ == 0 ? INT_MAX : 0;
    }
}

bool Class2Modem::holdsCall() {
    if (!fax_ || !caller_) return false;
    if (holdForFdt_) return true;
    if (!pageOpen_) return false;
    pushToLine();
    if (!installed_ || pageComplete_) return false;
    return lineAhead() < kLineAhead;
}

void Class2Modem::tick() {
    if (dataIn_) updateFlow();
    if (waitingForHost_ && m_.exchange_.now() > hostDeadline_) noPageInTime();
}

void Class2Modem::noPageInTime() {
    m_.note("!", "class 2 host gave no page in time");
    // The host hears of the end as from a modem whose call dropped, instead of waiting
    // for an answer that never comes.
    say(rep("+FHNG:50", "+FHS:50"));
    say("ERROR");
    finishCall();
}

void Class2Modem::lostDuringPage() {
    say(rep("+FHNG:", "+FHS:") + std::to_string(hangupCode()));
    say("ERROR");
    finishCall();
}

void Class2Modem::hostGone() { finishCall(); }

void Class2Modem::finishCall() {
    if (m_.call) m_.exchange_.hangup(&m_);
    endFax();
    resetSending();
    fdrPending_ = waitDc2_ = streaming_ = connectSent_ = false;
    rxPages_.clear();
    setCts(true);
    m_.cd_ = false;
}

void Class2Modem::startFax(bool caller) {
    endFax();
    caller_ = caller;
    phaseBSeen_ = callDone_ = eopSeen_ = streaming_ = waitDc2_ = connectSent_ = false;
    fdrPending_ = false;
    code_ = -1;
    resetSending();
    rxPages_.clear();
    pageNo_ = 1;
    lastRefused_ = false;
    bitOrder_ = 0;
    asSent_.reset();
    reversed_.reset();
    lastPostPage_ = 0;
    std::remove(txFile_.c_str());
    fax_ = fax_init(nullptr, caller ? TRUE : FALSE);
    fax_set_transmit_on_idle(fax_, TRUE);
    t30_state_t* t30 = fax_get_t30_state(fax_);
    t30_set_tx_ident(t30, localId_.c_str());
    t30_set_supported_modems(t30, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | (dis_.br >= 4 ? T30_SUPPORT_V17 : 0));
    t30_set_ecm_capability(t30, FALSE);
    if (caller) {
        // The host's page data go on the line as they are: one-dimensional coding.
        t30_set_tx_file(t30, txFile_.c_str(), -1, -1);
        t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION);
        t30_set_document_handler(t30, documentCb, this);
    } else {
        t30_set_rx_file(t30, rxFile_.c_str(), -1);
    }
    t30_set_phase_b_handler(t30, phaseBCb, this);
    t30_set_phase_d_handler(t30, phaseDCb, this);
    t30_set_phase_e_handler(t30, phaseECb, this);
    t30_set_real_time_frame_handler(t30, frameCb, this);
}

void Class2Modem::endFax() {
    pageOpen_ = installed_ = false;
    lineBuf_ = nullptr;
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
    endFax();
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
    int n = fax_ ? fax_tx(fax_, amp, len) : 0;
    if (n < len) std::fill(amp + std::max(n, 0), amp + len, 0);
}

void Class2Modem::rx(int16_t* amp, int len) {
    if (fax_) fax_rx(fax_, amp, len);
}

void Class2Modem::rxMissing(int len) {
    if (fax_) fax_rx_fillin(fax_, len);
}

int Class2Modem::phaseB(int result) {
    t30_state_t* t30 = fax_get_t30_state(fax_);
    if (caller_) {
        // The called side's DIS: fine resolution (bit 15), speeds (11-14), width (17-18).
        const uint8_t* dis = t30->far_dis_dtc_frame;
        if (t30->far_dis_dtc_len >= 6) {
            farDisRes_ = (dis[4] & 0x40) ? 1 : 0;
            int rates = dis[4] & 0x3C;
            farDisBr_ = (rates & 0x20) ? 5 : (rates & 0x0C) == 0x0C || (rates & 0x0C) == 0x08 ? 3 : (rates & 0x04) ? 1 : 0;
            farDisWd_ = (dis[5] & 0x03) ? 1 : 0;
        }
        // The DCS: the host's session parameters within what the far end takes.
        lineRes_ = dis_.vr && farDisRes_ ? 1 : 0;
        lineWd_ = dis_.wd && farDisWd_ ? 1 : 0;
        if (!writeTxFile()) return T30_ERR_FILEERROR;
        if (phaseBSeen_) return 0;  // a new document after EOM: the host has been told
        phaseBSeen_ = true;
        const char* id = t30_get_rx_ident(t30);
        farId_ = id ? id : "";
        say(rep("+FCSI:", "+FCI:") + "\"" + farId_ + "\"");
        Params far;
        far.vr = farDisRes_;
        far.br = farDisBr_;
        far.wd = farDisWd_;
        say(rep("+FDIS:", "+FIS:") + far.text());
        say("OK");
        expectHost();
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
        if (incoming && isPostPage(fcf)) lastPostPage_ = fcf;
        return;
    }
    if (!incoming) {
        if (isPostPage(fcf)) {
            lastPostPage_ = fcf;
            pageOpen_ = false;  // the page is out
        }
        return;
    }
    if (fcf == T30_CFR || (fcf == T30_MCF && (lastPostPage_ == T30_MPS || lastPostPage_ == T30_PRI_MPS))) {
        // T.30 sends a page now: from its start, image data are taken from the host.
        lastPostPage_ = 0;
        openPage();
    } else if (fcf == T30_MCF && (lastPostPage_ == T30_EOM || lastPostPage_ == T30_PRI_EOM)) {
        // The next document waits for the host's AT+FDT: its AT+FDIS may change it.
        lastPostPage_ = 0;
        holdForFdt_ = !fdtWaiting_;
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

void Class2Modem::pageAnswer(bool good) {
    answerPending_ = false;
    if (good) {
        if (cls_ == 2) say("+FPTS:1");
        say("OK");
    } else {
        // The far end wants the page again (RTN): the host sends it again.
        lastRefused_ = true;
        --pageNo_;
        if (cls_ == 2) {
            say("+FPTS:2");
            say("OK");
        } else {
            say("ERROR");
        }
    }
    expectHost();
}

int Class2Modem::phaseD(int result) {
    if (caller_) {
        // The stand-in document is read from its first page for every page.
        fax_get_t30_state(fax_)->t4.tx.current_page = 0;
        bool good = result == T30_MCF || result == T30_RTP || result == T30_PIP;
        if (answerPending_) {
            pageAnswer(good);
        } else if (awaitingVerdict_) {
            // The last page's status comes with the far end's answer, in both classes; the
            // hang-up report and the final result code follow once DCN has ended the call.
            if (good) say(rep("+FPTS:1", "+FPS:1"));
            pageReported_ = good;
            if (!good) lastRefused_ = true;
        }
        return 0;
    }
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
    // After the last page the answer to AT+FDR waits for the end of the call: the sender
    // still needs our MCF, and the host hangs up once it hears of the end.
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
    if (good && !pageReported_) say(rep("+FPTS:1", "+FPS:1"));
    say(good ? rep("+FHNG:0", "+FHS:00") : rep("+FHNG:50", "+FHS:50"));
    say(good ? "OK" : "ERROR");
}

void Class2Modem::phaseE(int code) {
    if (code_ >= 0) return;
    code_ = code;
    callDone_ = true;
    m_.note("!", std::string("class 2 call ended: ") + t30_completion_code_to_str(code));
    if (caller_) {
        waitingForHost_ = false;
        pageOpen_ = holdForFdt_ = false;
        if (awaitingVerdict_) {
            finalVerdict();
        } else if (!phaseBSeen_) {
            say(rep("+FHNG:", "+FHS:") + "20");
            say("ERROR");
        } else if (dataIn_) {
            // The host is giving page data: it hears of the end when they end.
            callLost_ = true;
            setCts(true);
            expectHost();
        } else {
            say(rep("+FHNG:", "+FHS:") + std::to_string(hangupCode()));
            // A host waiting for an answer gets it; otherwise its next command is refused.
            if (fdtWaiting_ || answerPending_) say("ERROR");
        }
        if (!callLost_) resetSending();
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
