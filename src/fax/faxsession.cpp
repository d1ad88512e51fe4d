// The fax session base: window messages, session start and end, $-tags, file names.
#include "fax/faxsession.h"

#include <cctype>
#include <cstdio>
#include <system_error>

namespace kv::fax {


// Holds what sending and receiving sessions share: cleaning and cutting text, asking and telling
// the window, and driving the state machine. StartFaxSession prepares the fax and pushes in a
// first trigger; from then on HandleTrigger feeds StateMachine until FinishFaxSession stops the
// session and posts the error code. The handlerRegistered flag is the gate between them: while it
// is false, no trigger but Cancel gets past the first check. The window reads and fills the
// session object itself, so fields must be set before a message goes out.
std::string cutTo(const std::string& s, size_t max) { return s.size() > max ? s.substr(0, max) : s; }

std::string SanitizeStationId(const std::string& id) {
    std::string out;
    for (unsigned char c : id) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == ';') continue;
        out.push_back(static_cast<char>(c));
    }
    // Cutting comes after filtering, so dropped characters use up none of the allowed length.
    return cutTo(out, kStationIdMax);
}

namespace {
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
// Each of these is also a dial character: accepted in a number but left out of the dialled string.
bool isCosmetic(unsigned char c) { return c == ' ' || c == '-' || c == '(' || c == ')' || c == '.'; }
}  // namespace

bool IsDialableNumber(const std::string& number) {
    bool digit = false;
    for (unsigned char c : number) {
        if (!isDialChar(c)) return false;
        // Separators and modifiers alone are not a number: "W," is refused, as is an empty string,
        // while "555-1234" passes.
        if (std::isdigit(c) || c == '*' || c == '#') digit = true;
    }
    return digit;
}

// Drops what it does not know instead of failing: "+1 (555) 010-2" gives "+15550102", but "12a3"
// gives "123". Use IsDialableNumber first where a bad number must be refused.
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
    // File names are upper-cased on a case-insensitive system; here that would lose the file.
    faxFile = cutTo(file, kPassStringMax);
    coverFile = cutTo(cover, kPassStringMax);
}

void TAbstractFaxRec::SendFaxStatus(bool first, bool last) {
    // The window gets 1 for the first status, 2 for the last and 0 in between; first wins if both
    // are set.
    if (window_) window_->sendFaxMessage(WM_FAXSTATUS, first ? 1 : (last ? 2 : 0), *this, std::chrono::milliseconds(1000), 0);
}

bool TAbstractFaxRec::QueryNextFile() {
    // Cleared before asking, so the previous fax's number cannot pass for an answer.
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

void TAbstractFaxRec::StartFaxSession() {
    // Triggers that arrive while the fax is being prepared are ignored.
    handlerRegistered = false;
    if (!port_) {
        ReportFaxError(ec::PortNotAssigned);
        FinishFaxSession();
        return;
    }
    port_->cancelTriggers();
    PrepareFax();
    // PrepareFax tells of a failure only through error.
    if (error != 0) {
        SendFaxStatus(false, true);
        FinishFaxSession();
        return;
    }
    handlerRegistered = true;
    // The flag must already be set, or HandleTrigger would drop this opening trigger.
    HandleTrigger(FaxTrigger::Data);
    // The first step may already have ended the session; a timer armed then would outlive it.
    if (handlerRegistered) port_->armTimer(FaxTrigger::StatusTimer, SecsToTicks(StatusInterval));
}

void TAbstractFaxRec::StopFaxSession() {
    if (port_) port_->cancelTriggers();
    handlerRegistered = false;
    active = false;
}

void TAbstractFaxRec::FinishFaxSession() {
    // Stopping comes first, so the session is already inactive when the finish message is posted.
    StopFaxSession();
    if (port_) port_->dispatchLog(11, 8, "ErrorCode:" + std::to_string(error));
    if (window_) window_->postFaxFinish(static_cast<int16_t>(error));
}

void TAbstractFaxRec::HandleTrigger(FaxTrigger t) {
    if (!handlerRegistered && t != FaxTrigger::Cancel) return;
    if (InAbortState()) return;
    if (port_) port_->dispatchLog(11, 0, StateName());
    if (t == FaxTrigger::Cancel) {
        // Cancel passes the gate above without a registered handler, but does nothing on an
        // inactive session.
        if (!active) return;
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
        long waiting = port_ ? static_cast<long>(port_->outputUsed()) : 0;
        long b = bytesTransferred;
        // Bytes still in the port's output buffer are not counted as sent: 5000 handed over with
        // 1200 waiting reports 3800. Exactly one waiting byte is not subtracted.
        if (waiting != 1) b -= waiting;
        pc.bytesTransferred = b < 0 ? 0 : b;
    } else {
        pc.currentPage = currentPage;
        pc.bytesTransferred = bytesTransferred;
    }
    return pc;
}

std::string ExpandHeaderTags(const std::string& line, const TAbstractFaxRec& rec, std::time_t now) {
    std::string s = line;
    size_t from = 0;
    for (;;) {
        size_t p = s.find('$', from);
        if (p == std::string::npos) break;
        // A tag runs up to the next space and only its first letter counts, in either case, so
        // "$Date" acts as "$D" and "$N." loses its dot.
        size_t end = s.find(' ', p);
        if (end == std::string::npos) end = s.size();
        char tag = p + 1 < s.size() ? static_cast<char>(std::toupper(static_cast<unsigned char>(s[p + 1]))) : '\0';
        std::string value;
        char buf[64];
        std::tm tmv{};
        localtime_r(&now, &tmv);
        switch (tag) {
            case 'D': std::strftime(buf, sizeof buf, "%x", &tmv); value = buf; break;
            case 'T': std::strftime(buf, sizeof buf, "%X", &tmv); value = buf; break;
            case 'I': value = rec.stationId; break;
            case 'F': value = rec.headerSender; break;
            case 'R': value = rec.headerRecipient; break;
            case 'S': value = rec.headerTitle; break;
            case 'N': value = std::to_string(rec.filePages + rec.coverPages); break;
            case 'P':
                // A cover is page 1 and moves the fax pages up by one: currentPage 2 prints as 3
                // with a cover and as 2 without.
                if (rec.coverPages == 0) value = std::to_string(rec.currentPage);
                else if (rec.sendingCover) value = "1";
                else value = std::to_string(rec.currentPage + 1);
                break;
            default: break;
        }
        // An unknown tag has an empty value and so vanishes from the line.
        s.replace(p, end - p, value);
        // The search resumes behind the inserted text, so a '$' inside a name is not expanded
        // again.
        from = p + value.size();
    }
    return cutTo(s, kPassStringMax);
}

namespace {
std::string numberedName(const std::string& folder, const std::string& prefix, const std::string& ext) {
    // Takes the lowest free number, so gaps left by deleted files are filled. The folder must end
    // in its separator, and the name is not reserved until the caller creates the file.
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

std::string MakeNumberedFaxName(const std::string& folder, const std::string& ext) {
    return numberedName(folder, "FAX", ext);
}

std::string MakeDatedFaxName(const std::string& folder, const std::string& ext, std::time_t now) {
    std::tm tmv{};
    localtime_r(&now, &tmv);
    char prefix[32];
    // Month and day, two digits each: the first free name on 5 March starts with "03050001".
    std::snprintf(prefix, sizeof prefix, "%02d%02d", (tmv.tm_mon + 1) % 100, tmv.tm_mday % 100);
    return numberedName(folder, prefix, ext);
}

}  // namespace kv::fax
