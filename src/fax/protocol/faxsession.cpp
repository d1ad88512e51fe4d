// The fax session base: window messages, session start and end, $-tags, file names.
#include "fax/protocol/faxsession.h"

#include "platform/datetime.h"

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <thread>
#include <system_error>

namespace kv::fax {


// Carries one fax call over a serial port, with the session object as the shared record that both
// the state machine and the component window read and fill. StartFaxSession attaches the port link
// and runs the preparation. After that, port events arrive through PortLink::onTrigger and
// HandleTrigger and drive the derived class's StateMachine. Window messages pass the whole session
// along, so the window can answer by changing its fields. FinishFaxSession takes the triggers away
// before it posts the error code. Free functions clean station IDs and dial numbers, expand header
// tags and look for unused file names.
std::string cutTo(const std::string& s, size_t max) { return s.size() > max ? s.substr(0, max) : s; }

// Filters before cutting, so dropped characters use up none of the 20 places. Quotes and
// semicolons go because they could end a quoted parameter or a command in a modem command line.
// Bytes from 0x7F up go too, so a UTF-8 letter vanishes whole.
std::string SanitizeStationId(const std::string& id) {
    std::string out;
    for (unsigned char c : id) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == ';') continue;
        out.push_back(static_cast<char>(c));
    }
    return cutTo(out, kStationIdMax);
}

namespace {
// Takes an unsigned char because std::isdigit is undefined for negative values, which a plain char
// above 0x7F can have.
bool isDialChar(unsigned char c) {
    if (std::isdigit(c)) return true;
    switch (c) {
        case '*': case '#': case '+': case ',': case 'W': case 'w': case 'P': case 'p':
        case 'T': case 't': case '!': case '@': case '-': case '(': case ')': case '.': case ' ':
            return true;
        default:
            return false;
    }
}
bool isCosmetic(unsigned char c) { return c == ' ' || c == '-' || c == '(' || c == ')' || c == '.'; }
}  // namespace

bool IsDialableNumber(const std::string& number) {
    bool digit = false;
    for (unsigned char c : number) {
        if (!isDialChar(c)) return false;
        // Modifiers alone dial nothing: ",,W" passes the character test but is still refused, as
        // is an empty string. The keys * and # count as something to dial.
        if (std::isdigit(c) || c == '*' || c == '#') digit = true;
    }
    return digit;
}

// Pauses and modifiers survive, only the cosmetic characters go: "0,(30) 12-34" becomes
// "0,301234". Characters that cannot be dialled are dropped silently, so check with
// IsDialableNumber first.
std::string DialString(const std::string& number) {
    std::string out;
    for (unsigned char c : number)
        if (isDialChar(c) && !isCosmetic(c)) out.push_back(static_cast<char>(c));
    return out;
}

TAbstractFaxRec::TAbstractFaxRec(FaxPortLink* port, FaxWindow* window, const std::string& id)
    : stationId(cutTo(id, kStationIdMax)), port_(port), window_(window) {}

void TAbstractFaxRec::SetFaxEntry(const std::string& number, const std::string& file, const std::string& cover) {
    phoneNumber = cutTo(number, kPhoneMax);
    // A cut number would reach somebody else: the entry is refused instead.
    phoneNumberTooLong = number.size() > kPhoneMax;
    // File names are upper-cased on a case-insensitive system; here that would lose the file.
    faxFile = cutTo(file, kPassStringMax);
    coverFile = cutTo(cover, kPassStringMax);
}

// The window gets 1 for the first report, 2 for the last and 0 for those between; if both flags
// are set, first wins.
void TAbstractFaxRec::SendFaxStatus(bool first, bool last) {
    if (window_) window_->sendFaxMessage(WM_FAXSTATUS, first ? 1 : (last ? 2 : 0), *this, std::chrono::milliseconds(1000), 0);
}

bool TAbstractFaxRec::QueryNextFile() {
    // Cleared before asking, so the number of the previous entry cannot pass for an answer. The
    // window must both return nonzero and fill in a number; a time-out yields 0 and so ends the
    // list.
    phoneNumber.clear();
    if (!window_) return false;
    long r = window_->sendFaxMessage(WM_FAXNEXTFILE, 0, *this, std::chrono::milliseconds(2000), 0);
    return r != 0 && !phoneNumber.empty();
}

void TAbstractFaxRec::SendFaxLog(TFaxLogCode code) {
    if (window_) window_->sendFaxMessage(WM_FAXLOG, code, *this, std::chrono::milliseconds(1000), 0);
}

void TAbstractFaxRec::QueryFaxName() {
    if (window_) window_->sendFaxMessage(WM_FAXNAME, 0, *this, std::chrono::milliseconds(1000), 0);
}

bool TAbstractFaxRec::QueryAcceptFax() {
    // A window that does not answer in time refuses: no unchecked caller gets in.
    if (!window_) return true;
    return window_->sendFaxMessage(WM_FAXACCEPT, 0, *this, std::chrono::milliseconds(1000), 0) != 0;
}

void TAbstractFaxRec::ReportFaxError(int code) {
    error = code;
    if (window_) window_->sendFaxMessage(WM_FAXERROR, code, *this, std::chrono::milliseconds(1000), 0);
}

// Each failure path goes through FinishFaxSession, so the window gets its finish message even when
// the session never ran.
void TAbstractFaxRec::StartFaxSession() {
    // While this is false HandleTrigger ignores everything but Cancel, so input that arrives
    // during the preparation does not wake the state machine.
    handlerRegistered = false;
    if (!port_) {
        ReportFaxError(ec::PortNotAssigned);
        FinishFaxSession();
        return;
    }
    if (!port_->attach(this)) {
        ReportFaxError(ec::NoMoreTriggers);
        FinishFaxSession();
        return;
    }
    PrepareFax();
    // PrepareFax returns nothing; a nonzero error field is the sign that it failed.
    if (error != 0) {
        SendFaxStatus(false, true);
        FinishFaxSession();
        return;
    }
    handlerRegistered = true;
    // The first state runs at once, without waiting for a character from the modem.
    HandleTrigger(FaxTrigger::Data);
    // That first state may already have ended the session and detached the triggers, hence the
    // second look at the flag. With StatusInterval 1 the timer is armed for 1675 / 92 = 18 ticks.
    if (handlerRegistered) port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
}

// Ends the session without telling the window; FinishFaxSession adds the log entry and the
// message.
void TAbstractFaxRec::StopFaxSession() {
    if (port_) port_->detach();
    handlerRegistered = false;
    active = false;
}

void TAbstractFaxRec::FinishFaxSession() {
    // Stopping comes first, so by the time the window handles the posted finish the triggers are
    // gone and active is false.
    StopFaxSession();
    if (port_) port_->dispatchLog(11, 8, "ErrorCode:" + std::to_string(error));
    if (window_) window_->postFaxFinish(static_cast<int16_t>(error));
}

// Cancel gets past the handlerRegistered test so that it also works during the preparation, but it
// needs an active session. In an abort state all triggers are dropped, a repeated cancel included.
void TAbstractFaxRec::HandleTrigger(FaxTrigger t) {
    if (!handlerRegistered && t != FaxTrigger::Cancel) return;
    if (InAbortState()) return;
    if (port_) port_->dispatchLog(11, 0, StateName());
    if (t == FaxTrigger::Cancel) {
        if (!active) return;
        // Both fields are set before the state machine runs, so the states it enters already see
        // the cancel and the finish message can carry its code.
        progress = fpCancel;
        error = ec::CancelRequested;
        StateMachine(WM_FAXCANCEL, t);
        return;
    }
    StateMachine(0, t);
}

void TAbstractFaxRec::CancelFaxSession() { HandleTrigger(FaxTrigger::Cancel); }

PageCounters TAbstractFaxRec::ReadPageCounters() {
    PageCounters pc;
    if (sending) {
        pc.totalPages = filePages;
        pc.currentPage = sendingCover ? 0 : currentPage;
        pc.pageLength = pageLength;
        // bytesTransferred may include bytes still waiting in the output buffer, so these are
        // taken off: 5000 counted with 1200 waiting reports 3800. A single waiting byte is not
        // deducted. The buffer can hold more than was counted, hence the floor at 0.
        long waiting = port_ ? static_cast<long>(port_->outputUsed()) : 0;
        long b = bytesTransferred;
        if (waiting != 1) b -= waiting;
        pc.bytesTransferred = b < 0 ? 0 : b;
    } else {
        pc.currentPage = currentPage;
        pc.bytesTransferred = bytesTransferred;
    }
    return pc;
}

// A tag runs from the $ to the next blank and only its first letter counts, in either case, so
// "$Date" works like "$D". With one cover page, three file pages and currentPage 2, "Page $P of
// $N" becomes "Page 3 of 4". An unknown tag is removed together with the rest of its word.
std::string ExpandHeaderTags(const std::string& line, const TAbstractFaxRec& rec, std::time_t now) {
    std::string s = line;
    size_t from = 0;
    for (;;) {
        size_t p = s.find('$', from);
        if (p == std::string::npos) break;
        size_t end = s.find(' ', p);
        if (end == std::string::npos) end = s.size();
        char tag = p + 1 < s.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s[p + 1]))) : '\0';
        std::string value;
        switch (tag) {
            case 'D': value = formatLocalTime(now, "%x"); break;
            case 'T': value = formatLocalTime(now, "%X"); break;
            case 'I': value = rec.stationId; break;
            case 'F': value = rec.headerSender; break;
            case 'R': value = rec.headerRecipient; break;
            case 'S': value = rec.headerTitle; break;
            case 'N': value = std::to_string(rec.filePages + rec.coverPages); break;
            case 'P':
                // A cover counts as page 1, which moves each document page up by one.
                if (rec.coverPages == 0) value = std::to_string(rec.currentPage);
                else if (rec.sendingCover) value = "1";
                else value = std::to_string(rec.currentPage + 1);
                break;
            default: break;
        }
        s.replace(p, end - p, value);
        // The search goes on behind the inserted text, so a $ inside a name or title is not
        // expanded again.
        from = p + value.size();
    }
    return cutTo(s, kPassStringMax);
}

namespace {
// Returns the lowest free number, so gaps left by deleted files are filled again. Nothing is
// created here: until the caller creates the file, a second call returns the same name.
std::string numberedName(const std::string& folder, const std::string& prefix, const std::string& ext) {
    for (int n = 1; n <= 9999; ++n) {
        char num[8];
        std::snprintf(num, sizeof num, "%04d", n);
        std::string name = folder + prefix + num + "." + ext;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::path(name), ec)) return name;
    }
    return "NONAME.APF";
}
}  // namespace

// The extension is given without its dot; in an empty folder "APF" yields "FAX0001.APF".
std::string MakeNumberedFaxName(const std::string& folder, const std::string& ext) {
    return numberedName(folder, "FAX", ext);
}

// Month and day come before the counter, so the first fax of 7 March is "03070001.APF". The year
// is not part of the name.
std::string MakeDatedFaxName(const std::string& folder, const std::string& ext, std::time_t now) {
    std::tm tmv{};
    localtime_r(&now, &tmv);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%02d%02d", (tmv.tm_mon + 1) % 100, tmv.tm_mday % 100);
    return numberedName(folder, prefix, ext);
}

PortLink::PortLink(faxport::Port& port) : port_(port) {}

PortLink::~PortLink() { detach(); }

// May take less than asked: with 200 bytes free, a block of 500 returns 200. On a full buffer the
// port gets one round of events to make room; 0 then means try again later.
int PortLink::write(const void* data, size_t n) {
    size_t room = port_.outBuffFree();
    if (room == 0) {
        port_.processEvents();
        room = port_.outBuffFree();
    }
    size_t k = std::min(n, room);
    if (k == 0) return 0;
    int rc = port_.putBlock(data, k);
    return rc < 0 ? rc : static_cast<int>(k);
}

// Stops at the first failed getChar, so an empty buffer and a port error both show as a short
// count.
size_t PortLink::read(void* data, size_t n) {
    char* p = static_cast<char*>(data);
    size_t got = 0;
    char c;
    while (got < n && port_.getChar(c) == faxport::ecOK) p[got++] = c;
    return got;
}

void PortLink::setBaud(int bps) { port_.setLine(bps); }

void PortLink::setSoftwareFlow(bool sending, bool receiving, size_t full, size_t resume) {
    if (!sending && !receiving) {
        port_.swFlowDisable();
        return;
    }
    port_.setSwFlowOptions(sending && receiving ? faxport::SwFlow::Both
                           : sending            ? faxport::SwFlow::Transmit
                                                : faxport::SwFlow::Receive);
    port_.swFlowEnable(full, resume);
}

void PortLink::armTimer(FaxTrigger which, int t) {
    int h = which == FaxTrigger::StatusTimer ? statusTimer_ : responseTimer_;
    // A handle is 0 before attach and after detach, which makes arming a no-op then.
    if (h > 0) port_.setTimerTrigger(h, t, true);
}

void PortLink::cancelTimer(FaxTrigger which) {
    int h = which == FaxTrigger::StatusTimer ? statusTimer_ : responseTimer_;
    if (h > 0) port_.setTimerTrigger(h, 0, false);
}

void PortLink::armOutputSpace(size_t freeBytes) {
    if (outSpace_ > 0) port_.setStatusTrigger(outSpace_, freeBytes, true);
}

void PortLink::armOutputLevel(size_t level) {
    if (outLevel_ > 0) port_.setStatusTrigger(outLevel_, level, true);
}

// Disarms but keeps the handles, so the triggers can be armed again; detach is what removes them.
void PortLink::cancelTriggers() {
    for (int h : {statusTimer_, responseTimer_})
        if (h > 0) port_.setTimerTrigger(h, 0, false);
    for (int h : {outSpace_, outLevel_})
        if (h > 0) port_.setStatusTrigger(h, 0, false);
}

void PortLink::pauseMs(int ms) {
    TimePoint end = port_.clock().now() + std::chrono::milliseconds(ms);
    if (auto* manual = dynamic_cast<ManualClock*>(&port_.clock())) {
        manual->set(end);
        port_.processEvents();
        return;
    }
    port_.pauseUntil(end);
}

// Takes all its triggers or none: if one cannot be had, detach gives back those already created.
// The detach at the start lets a link be attached again without losing the old handles.
bool PortLink::attach(TAbstractFaxRec* session) {
    detach();
    session_ = session;
    data_ = port_.addDataTrigger();
    responseTimer_ = port_.addTimerTrigger();
    statusTimer_ = port_.addTimerTrigger();
    outSpace_ = port_.addStatusTrigger(faxport::StatusTrigger::OutputSpace);
    outLevel_ = port_.addStatusTrigger(faxport::StatusTrigger::OutputLevel);
    spare_ = port_.addStatusTrigger(faxport::StatusTrigger::ModemStatus);
    if (data_ <= 0 || responseTimer_ <= 0 || statusTimer_ <= 0 || outSpace_ <= 0 || outLevel_ <= 0 || spare_ <= 0) {
        detach();
        return false;
    }
    port_.setDataPointer(2, session);
    // The handler captures this link, so it must be deregistered before the link dies; the
    // destructor does that through detach.
    handler_ = port_.registerHandler([this](unsigned msg, int trigger, std::int64_t) { onTrigger(msg, trigger); });
    return true;
}

// Can be called repeatedly, since each handle is zeroed once released. The handler goes first, so
// it is no longer registered while the triggers are being removed.
void PortLink::detach() {
    if (handler_ > 0) port_.deregisterHandler(handler_);
    handler_ = 0;
    for (int* h : {&data_, &responseTimer_, &statusTimer_, &outSpace_, &outLevel_, &spare_}) {
        if (*h > 0) port_.removeTrigger(*h);
        *h = 0;
    }
    if (session_) port_.setDataPointer(2, nullptr);
    session_ = nullptr;
}

void PortLink::dispatchLog(int type, int subtype, const std::string& text) {
    if (port_.logOn()) port_.addLogEntry(type, subtype, text);
}

void PortLink::onTrigger(unsigned msg, int trigger) {
    if (!session_) return;
    FaxTrigger t;
    // Data is recognised by the message alone, the other events by their trigger handle.
    if (msg == faxport::kTriggerAvail) t = FaxTrigger::Data;
    else if (trigger == statusTimer_) t = FaxTrigger::StatusTimer;
    else if (trigger == responseTimer_) t = FaxTrigger::ResponseTimer;
    else if (trigger == outSpace_) t = FaxTrigger::OutputSpace;
    else if (trigger == outLevel_) t = FaxTrigger::OutputLevel;
    else return;
    // Stays the last step: the session may finish inside this call, which detaches the link and
    // clears session_.
    session_->HandleTrigger(t);
}

}  // namespace kv::fax
