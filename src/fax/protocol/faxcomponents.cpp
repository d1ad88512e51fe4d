// The send and receive components, their hidden windows and the fax history log.
#include "fax/protocol/faxcomponents.h"

#include "platform/datetime.h"
#include "platform/sharedfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <unistd.h>

namespace kv::fax {

namespace {
// The process id a merged work file's name carries; 0 for the older form without one, -1
// for a name that is not such a file.
long mergedFileOwner(const std::string& name) {
    if (name.size() < 3 || name.compare(0, 3, "~AP") != 0) return -1;
    const size_t dot = name.rfind('.');
    // The shortest valid name has three characters of prefix and six of random part before the
    // dot, hence 9.
    if (dot == std::string::npos || dot < 9) return -1;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext != "APF") return -1;
    const std::string middle = name.substr(3, dot - 3);
    const size_t dash = middle.find('-');
    // "~APa1b2c3.APF" has no dash and yields 0, while "~AP123-a1b2c3.apf" yields 123. The
    // extension is compared without regard to case.
    if (dash == std::string::npos) return middle.size() == 6 ? 0 : -1;
    if (dash == 0 || middle.size() - dash - 1 != 6) return -1;
    long pid = 0;
    for (size_t i = 0; i < dash; ++i) {
        // Testing the bound before multiplying keeps the result at 1000000009 or less, which still
        // fits a 32-bit process id.
        if (!std::isdigit(static_cast<unsigned char>(middle[i])) || pid > 100000000) return -1;
        pid = pid * 10 + (middle[i] - '0');
    }
    return pid > 0 ? pid : -1;
}
}  // namespace

// Clears merged work files that earlier processes left in the folder, or in the temporary
// directory when none is given, and returns how many were deleted. Files with this process's own
// id count as leftovers as well, because ids are reused; so the call has to come before a send
// session here has merged its files. A folder that cannot be opened gives 0.
int RemoveLeftoverMergedFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path where = folder.empty() ? std::filesystem::temp_directory_path(ec) : folder;
    if (ec) return 0;
    int removed = 0;
    DIR* d = ::opendir(where.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const long owner = mergedFileOwner(name);
        if (owner < 0) continue;
        // A file of a running process (another server's call) is still read by name.
        if (owner > 0 && owner != ::getpid() && (::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM)) continue;
        struct stat st {};
        // The entry itself is examined, not the target of a link, and it must be a regular file of
        // the effective user. Both calls work relative to the open directory, so they refer to the
        // same folder even if its path is renamed meanwhile.
        if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

// The component's hidden window as the session sees it. Status, log and error reports are
// posted with the session's state: the session never waits on the loop thread's pace for
// them, so a busy loop cannot delay a response to the modem. Only the questions that need
// an answer (accept, file name, next file) wait, with their time-out. The finish is posted.
class TFxCustomAbstractFax::HiddenWindow : public FaxWindow {
public:
    explicit HiddenWindow(TFxCustomAbstractFax& owner) : owner_(owner) {}
    long sendFaxMessage(int msg, long wParam, TAbstractFaxRec&, std::chrono::milliseconds timeout,
                        long onTimeout) override {
        // The report is taken here, in the session's own call, so that it shows the state at the
        // moment of the message and not at the time the loop gets round to it.
        evl::Message m(static_cast<uint32_t>(msg), wParam, 0, owner_.takeReport());
        if (msg == WM_FAXSTATUS || msg == WM_FAXLOG || msg == WM_FAXERROR) {
            owner_.loop_.post(owner_.window_, std::move(m));
            // A posted message has no answer yet, so the caller gets its own default back. The
            // same value stands for a question that was not answered in time.
            return onTimeout;
        }
        auto r = owner_.loop_.send(owner_.window_, std::move(m), timeout);
        return r ? static_cast<long>(*r) : onTimeout;
    }
    void postFaxFinish(int16_t code) override {
        // The signed code travels as 16 unsigned bits and WindowProc turns it back: -5 is sent as
        // 65531 and read as -5 again.
        owner_.loop_.post(owner_.window_,
                          evl::Message(WM_FAXFINISH, static_cast<uint16_t>(code), 0, owner_.takeReport()));
    }

private:
    TFxCustomAbstractFax& owner_;
};

TFxCustomAbstractFax::TFxCustomAbstractFax(evl::EventLoop& loop, int direction)
    : loop_(loop), direction_(direction), windowLink_(std::make_unique<HiddenWindow>(*this)) {
    window_ = loop_.addTarget("awFaxHandler", [this](evl::Message& m) {
        auto report = m.takePayload<FaxReport>();
        if (!report) return WindowProc(m);
        // A question is sent and so handled before reports posted earlier: each handler
        // reads the state of its own message, and the newest report is the one kept.
        std::unique_ptr<FaxReport> newest;
        // If report 7 is already kept when the message with report 6 arrives, 7 is set aside, the
        // handler sees 6, and 7 is put back afterwards. Without this the getters would fall back
        // to older values.
        if (report_ && report_->serial > report->serial) newest = std::move(report_);
        report_ = std::move(report);
        const intptr_t result = WindowProc(m);
        if (newest) report_ = std::move(newest);
        return result;
    });
    if (window_ == 0) RaiseForCode(ec::InternalWindowClass);
}

TFxCustomAbstractFax::~TFxCustomAbstractFax() {
    // The target is removed first, so that messages still queued do not reach a component that is
    // being taken apart.
    loop_.removeTarget(window_);
    shutdownSession();
    // The back pointer is cleared only while it still names this component; the display may have
    // been attached to another one since.
    if (statusDisplay_ && statusDisplay_->Fax == this) statusDisplay_->Fax = nullptr;
    if (faxLog_ && faxLog_->Fax == this) faxLog_->Fax = nullptr;
}

void TFxCustomAbstractFax::SetStatusDisplay(TFxAbstractFaxStatus* display) {
    if (statusDisplay_ && statusDisplay_ != display && statusDisplay_->Fax == this) statusDisplay_->Fax = nullptr;
    statusDisplay_ = display;
    if (display) display->Fax = this;
}

void TFxCustomAbstractFax::SetFaxLog(TFxFaxLog* log) {
    if (faxLog_ && faxLog_ != log && faxLog_->Fax == this) faxLog_->Fax = nullptr;
    faxLog_ = log;
    if (log) log->Fax = this;
}

void TFxCustomAbstractFax::shutdownSession() {
    if (port_ && link_) {
        // Stop a running session where it runs, before its records go away.
        PortLink* link = link_.get();
        port_->invoke([link] { link->detach(); });
    }
}

void TFxCustomAbstractFax::SetComPort(faxport::Port* port) {
    if (port == port_) return;
    if (port_ && link_) {
        PortLink* link = link_.get();
        // The old link is detached through its own port before reset() destroys it, because the
        // session may still be using it on that port's dispatcher.
        port_->invoke([link] { link->detach(); });
    }
    link_.reset();
    port_ = port;
    if (!port_) return;
    port_->setInSize(8192);
    // ValidateComPort refuses an output buffer below 8192, so a smaller value here would make the
    // start of a session fail.
    port_->setOutSize(8192);
    port_->setHwFlowOptions(faxport::hfUseRTS | faxport::hfRequireCTS);
    port_->setLine(19200, 'N', 8, 1);
    link_ = std::make_unique<PortLink>(*port_);
}

// Has to run before startOnDispatcher, as it hands the session its port link and window. The
// checks raise before either is set, so a failed start leaves the session's links as they were.
void TFxCustomAbstractFax::ValidateComPort() {
    if (!port_) RaiseForCode(ec::PortNotAssigned);
    if (port_->outSize() < 8192) RaiseForCode(ec::OutputBufferTooSmall);
    int rc = port_->ensureOpen();
    if (rc != 0) RaiseForCode(rc);
    rec().setPort(link_.get());
    rec().setWindow(windowLink_.get());
}

// Copies what handlers may ask for, so that the loop thread can read it without touching a session
// that runs on the dispatcher. The rising serial lets the message handler tell newer reports from
// older ones. It reads the live record and therefore belongs on the session's side, or before the
// session starts.
std::unique_ptr<FaxReport> TFxCustomAbstractFax::takeReport() {
    auto report = std::make_unique<FaxReport>();
    report->serial = ++reportSerial_;
    TClass12FaxRec& r = rec();
    report->progress = r.ReportedProgress();
    report->error = r.error;
    report->remoteId = r.remoteId;
    report->sessionBps = r.sessionBps;
    report->fine = r.fine;
    report->hangupCode = r.hangupCode;
    report->counters = r.ReadPageCounters();
    report->faxFile = r.faxFile;
    if (direction_ == 1) {
        // The cast relies on direction 1 being passed by TFxSendFax; the receive component passes
        // 2.
        const TSendFaxRec& send = static_cast<TFxSendFax*>(this)->Session();
        report->pagesConfirmed = send.pagesConfirmed;
        report->lastPageOut = send.lastPageOut;
    }
    return report;
}

void TFxCustomAbstractFax::startOnDispatcher() {
    // The session does not run yet: its state can be read here.
    report_ = takeReport();
    // From this post on the record belongs to the dispatcher. The report taken just before gives
    // handlers and getters a state to read until the first message arrives.
    TClass12FaxRec* r = &rec();
    port_->post([r] { r->StartFaxSession(); });
}

void TFxCustomAbstractFax::CancelSession() {
    if (!port_ || !rec().active) return;
    // The state machine runs on the dispatcher; the cancel goes there too.
    TClass12FaxRec* r = &rec();
    port_->post([r] { r->CancelFaxSession(); });
}

void TFxCustomAbstractFax::HandleFaxStatus(bool first, bool last) {
    if (statusDisplay_) statusDisplay_->UpdateDisplay(first, last);
    if (OnFaxStatus) OnFaxStatus(*this, first, last);
}

void TFxCustomAbstractFax::HandleFaxLog(int code) {
    if (faxLog_) faxLog_->UpdateLog(code);
    if (OnFaxLog) OnFaxLog(*this, code);
    // The name is cleared after the display, log and event have run, so they can still read it,
    // and the next document does not start out with the old name.
    if (code == lcReceiveOk || code == lcReceiveSkip || code == lcReceiveFail) faxFile_.clear();
}

void TFxCustomAbstractFax::HandleFaxError(int code) {
    if (OnFaxError) OnFaxError(*this, code);
}

void TFxCustomAbstractFax::HandleFaxFinish(int code) {
    if (OnFaxFinish) OnFaxFinish(*this, code);
}

intptr_t TFxCustomAbstractFax::WindowProc(evl::Message& m) {
    switch (m.id) {
        case WM_FAXSTATUS:
            // wparam 1 marks the first status of a session and 2 the last; other values are plain
            // updates.
            HandleFaxStatus(m.wparam == 1, m.wparam == 2);
            return 0;
        case WM_FAXLOG:
            // The name comes from the report of this very message, since the session may already
            // have moved on to another file.
            if (direction_ == 2) faxFile_ = report_ ? report_->faxFile : rec().faxFile;
            HandleFaxLog(static_cast<int>(m.wparam));
            return 0;
        case WM_FAXERROR:
            HandleFaxError(static_cast<int16_t>(m.wparam & 0xFFFF));
            return 0;
        case WM_FAXFINISH:
            HandleFaxFinish(static_cast<int16_t>(m.wparam & 0xFFFF));
            return 0;
        default:
            return 0;
    }
}

// --- send component ---

TFxSendFax::TFxSendFax(evl::EventLoop& loop) : TFxCustomAbstractFax(loop, 1), rec_(nullptr, nullptr, "") {
    rec_.faxClass = fcDetect;
    rec_.DialAttempts = 3;
    rec_.DialRetryWait = SecsToTicks(60);
}

TFxSendFax::~TFxSendFax() {
    // rec_ is a member of this class and is gone by the time the base destructor runs, so the
    // session has to be stopped here. The work file is removed after that, when the session no
    // longer reads it.
    shutdownSession();
    if (!mergedFile_.empty()) removeFileNoFollow(mergedFile_);
}

void TFxSendFax::MergeFaxFiles(const std::string& destination) { fax::MergeFaxFiles(destination, FaxFileList); }

void TFxSendFax::StartSendSession() {
    ValidateComPort();
    if (!mergedFile_.empty()) removeFileNoFollow(mergedFile_);
    mergedFile_.clear();
    // Several files are merged into one work file when no OnFaxNext handler supplies the entries;
    // a single file is sent as it is.
    if (FaxFileList.size() >= 2 && !OnFaxNext) {
        // The work file carries the session's extension: an entry without one gets it
        // appended before the file is opened.
        const std::string ext = "." + rec_.faxFileExt;
        // The process id in the name tells a later start whether the file may still be read.
        const std::string name = "~AP" + std::to_string(::getpid()) + "-XXXXXX" + ext;
        std::string tmpl = (std::filesystem::temp_directory_path() / name).string();
        // mkstemps creates the file under a fresh name and needs the suffix length to find the
        // X's: for ".APF" that is 4. The descriptor is closed because the merge opens the file by
        // name.
        int fd = ::mkstemps(tmpl.data(), static_cast<int>(ext.size()));
        if (fd < 0) RaiseForCode(IoErrorCode(errno, true));
        ::close(fd);
        try {
            MergeFaxFiles(tmpl);
        } catch (...) {
            ::unlink(tmpl.c_str());
            throw;
        }
        // Set once the merge has succeeded; on failure the file is already unlinked and the member
        // stays empty.
        mergedFile_ = tmpl;
    }
    rec_.mergedFile = !mergedFile_.empty();
    handedOver_ = false;
    startOnDispatcher();
}

// Gives the session its next entry; an empty phone number means there is none. With OnFaxNext the
// handler is asked each time, and its answer is stored in the properties, so the history log names
// the current entry. Without it the properties serve as a single entry, and handedOver_ makes the
// second request return false until StartSendSession resets it.
bool TFxSendFax::HandleFaxNext(std::string& phone, std::string& fax, std::string& cover) {
    if (OnFaxNext) {
        phone.clear();
        fax.clear();
        cover.clear();
        OnFaxNext(*this, phone, fax, cover);
        PhoneNumber = phone;
        FaxFileList = {fax};
        CoverFile = cover;
        return !phone.empty();
    }
    if (handedOver_) {
        phone.clear();
        fax.clear();
        cover.clear();
        return false;
    }
    phone = PhoneNumber;
    fax = !mergedFile_.empty() ? mergedFile_ : FaxFile();
    cover = CoverFile;
    handedOver_ = true;
    return !phone.empty();
}

intptr_t TFxSendFax::WindowProc(evl::Message& m) {
    if (m.id == WM_FAXNEXTFILE) {
        std::string phone, fax, cover;
        HandleFaxNext(phone, fax, cover);
        if (phone.empty()) return 0;
        // The entry is stored in the record before 1 is returned, so it is in place when the
        // waiting session gets its answer.
        rec_.SetFaxEntry(phone, fax, cover);
        return 1;
    }
    return TFxCustomAbstractFax::WindowProc(m);
}

void TFxSendFax::HandleFaxFinish(int code) {
    if (!mergedFile_.empty()) {
        // The work file goes before the finish handler is called. A handler that starts the next
        // session sets a new mergedFile_, which a later clean-up would delete.
        removeFileNoFollow(mergedFile_);
        mergedFile_.clear();
    }
    TFxCustomAbstractFax::HandleFaxFinish(code);
}

// --- receive component ---

TFxReceiveFax::TFxReceiveFax(evl::EventLoop& loop) : TFxCustomAbstractFax(loop, 2), rec_(nullptr, nullptr, "") {
    rec_.faxClass = fcDetect;
    rec_.faxFileExt = "APF";
}

TFxReceiveFax::~TFxReceiveFax() { shutdownSession(); }

void TFxReceiveFax::SetDestinationDir(const std::string& d) {
    std::string v = cutTo(d, kPassStringMax);
    // "/var/fax" becomes "/var/fax/", so a file name can be appended directly. An empty directory
    // stays empty, as a lone slash would turn it into the root.
    if (!v.empty() && v.back() != '/') v += '/';
    rec_.destinationDir = v;
}

void TFxReceiveFax::StartReceiveSession() {
    ValidateComPort();
    // An initialised modem skips the set-up: initialState is then left as it is.
    if (!rec_.modemInitialised) rec_.initialState = rfInit;
    startOnDispatcher();
}

void TFxReceiveFax::HandleFaxAccept(bool& accept) {
    if (OnFaxAccept) OnFaxAccept(*this, accept);
}

void TFxReceiveFax::HandleFaxName(std::string& name) {
    // A handler replaces the naming modes entirely; NameMode counts only without one, and values
    // other than 1 and 2 give the fixed name.
    if (OnFaxName) {
        OnFaxName(*this, name);
        return;
    }
    if (NameMode == 1) name = MakeNumberedFaxName(rec_.destinationDir, rec_.faxFileExt);
    else if (NameMode == 2) name = MakeDatedFaxName(rec_.destinationDir, rec_.faxFileExt, std::time(nullptr));
    else name = "noname.apf";
}

intptr_t TFxReceiveFax::WindowProc(evl::Message& m) {
    switch (m.id) {
        case WM_FAXACCEPT: {
            // A call is accepted unless the OnFaxAccept handler says otherwise.
            bool accept = true;
            HandleFaxAccept(accept);
            return accept ? 1 : 0;
        }
        case WM_FAXNAME: {
            std::string name = faxFile_;
            HandleFaxName(name);
            // The name goes both to the session, which waits for this answer before it creates the
            // file, and to faxFile_, which handlers read.
            rec_.SetReceiveFileName(name);
            faxFile_ = name;
            return 0;
        }
        default:
            return TFxCustomAbstractFax::WindowProc(m);
    }
}

// --- fax history ---

TFxAbstractFaxStatus::~TFxAbstractFaxStatus() {
    // Detaches through the component, so that it does not keep a pointer to a destroyed display.
    if (Fax && Fax->StatusDisplay() == this) Fax->SetStatusDisplay(nullptr);
}

TFxFaxLog::~TFxFaxLog() {
    if (Fax && Fax->FaxLog() == this) Fax->SetFaxLog(nullptr);
}

// Appends an entry for the code to the history file; without a file name or component it does
// nothing. Values are read through the component, whose current report belongs to the log message
// being handled.
void TFxFaxLog::UpdateLog(int code) {
    if (FaxHistoryName.empty() || !Fax) return;
    const int fd = openNoFollow(FaxHistoryName, O_WRONLY | O_CREAT | O_APPEND, 0666);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "ab");
    if (!f) {
        // errno is saved first because close may overwrite it. The descriptor is closed by hand
        // here, as fdopen did not take it over.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        RaiseForCode(IoErrorCode(err, true));
    }
    const std::string when = formatLocalTime(std::time(nullptr), "%x %X");
    std::string out;
    std::string hang = std::to_string(Fax->GetHangupCode());
    if (Fax->IsSender()) {
        auto* s = static_cast<TFxSendFax*>(Fax);
        // A merged transmission gets one line for each original file, since FaxFileList keeps the
        // list that the work file was built from.
        if (code == lcTransmitStart)
            for (const auto& file : s->FaxFileList)
                out += "Transmit " + file + " to " + s->PhoneNumber + " started at " + when + "\r\n";
        else if (code == lcTransmitOk)
            out += "Transmit to " + Fax->GetRemoteID() + " finished OK at " + when + " " + hang + "\r\n\r\n";
        else if (code == lcTransmitFail)
            out += std::string("Transmit failed at ") + when + "\r\n  (" + LookupErrorText(Fax->GetFaxError()) + ") " + hang + "\r\n\r\n";
    } else {
        // The start entry has no blank line after it, while the closing entries do, so the records
        // of one call stand together.
        if (code == lcReceiveStart)
            out += "Receive " + Fax->FaxFile() + " from " + Fax->GetRemoteID() + " started at " + when + "\r\n";
        else if (code == lcReceiveOk)
            out += std::string("Receive finished OK at ") + when + "\r\n\r\n";
        else if (code == lcReceiveSkip)
            out += std::string("Receive skipped at ") + when + "\r\n\r\n";
        else if (code == lcReceiveFail)
            out += std::string("Receive failed at ") + when + "\r\n  (" + LookupErrorText(Fax->GetFaxError()) + ")\r\n\r\n";
    }
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

}  // namespace kv::fax
