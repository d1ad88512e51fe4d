// The fax components the server holds: a send component and a receive component, each
// owning one fax session over a serial port and a hidden window (an event-loop target)
// through which the session, running on the port's dispatcher, reports to it; their
// properties and events (all events run on the loop thread), plus the fax history log.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fax/protocol/faxrecv.h"
#include "fax/protocol/faxsend.h"
#include "platform/evl.h"
#include "platform/faxport.h"

namespace kv::fax {

class TFxCustomAbstractFax;
class TFxFaxLog;

// The base of a status display a component may be linked to.
class TFxAbstractFaxStatus {
public:
    virtual ~TFxAbstractFaxStatus();  // unlinks itself from its component
    virtual void UpdateDisplay(bool first, bool last) = 0;
    TFxCustomAbstractFax* Fax = nullptr;
    std::string Caption = "Fax Status";
};

using TFaxStatusEvent = std::function<void(TFxCustomAbstractFax& cp, bool first, bool last)>;
using TFaxLogEvent = std::function<void(TFxCustomAbstractFax& cp, int logCode)>;
using TFaxErrorEvent = std::function<void(TFxCustomAbstractFax& cp, int errorCode)>;
using TFaxFinishEvent = std::function<void(TFxCustomAbstractFax& cp, int errorCode)>;
using TFaxAcceptEvent = std::function<void(TFxCustomAbstractFax& cp, bool& accept)>;
using TFaxNameEvent = std::function<void(TFxCustomAbstractFax& cp, std::string& name)>;
using TFaxNextEvent = std::function<void(TFxCustomAbstractFax& cp, std::string& phoneNumber,
                                         std::string& faxFile, std::string& coverFile)>;

// What a session reports with each message: its state when it reported, read on the
// port's dispatcher. The component's readers answer from the last report delivered, so an
// event handler sees the state of its own report and never reads a running session.
struct FaxReport : evl::Payload {
    uint64_t serial = 0;  // later reports have higher ones
    int progress = 0;
    int error = 0;
    std::string remoteId;
    int sessionBps = 0;
    bool fine = false;
    int hangupCode = 0;
    PageCounters counters;
    std::string faxFile;
    int pagesConfirmed = 0;  // a send's pages the receiver confirmed so far
    bool lastPageOut = false;  // a send's last page has gone to the modem
};

class TFxCustomAbstractFax {
public:
    TFxCustomAbstractFax(evl::EventLoop& loop, int direction);
    virtual ~TFxCustomAbstractFax();
    TFxCustomAbstractFax(const TFxCustomAbstractFax&) = delete;
    TFxCustomAbstractFax& operator=(const TFxCustomAbstractFax&) = delete;

    // --- published properties shared by both components ---
    void SetComPort(faxport::Port* port);  // forces 19200 8N1, 8192-byte buffers, RTS/CTS
    faxport::Port* ComPort() const { return port_; }
    TFaxClass FaxClass() const { return rec().faxClass; }
    void SetFaxClass(TFaxClass c) { rec().faxClass = c; }
    std::string ModemInit() const { return rec().ModemInit(); }
    void SetModemInit(const std::string& v) { rec().SetModemInitString(v); }
    std::string StationID() const { return rec().stationId; }
    void SetStationID(const std::string& id) { rec().stationId = SanitizeStationId(id); }
    bool AbortNoConnect() const { return rec().options & afAbortNoConnect; }
    void SetAbortNoConnect(bool on) { setOption(afAbortNoConnect, on); }
    bool ExitOnError() const { return rec().options & afExitOnError; }
    void SetExitOnError(bool on) { setOption(afExitOnError, on); }
    bool SoftwareFlow() const { return rec().options & afSoftwareFlow; }
    void SetSoftwareFlow(bool on) { setOption(afSoftwareFlow, on); }
    int StatusInterval() const { return rec().StatusInterval; }
    void SetStatusInterval(int secs) { rec().StatusInterval = secs < 1 ? 1 : secs; }
    int DesiredBPS() const { return rec().DesiredBPS; }
    void SetDesiredBPS(int bps) { rec().DesiredBPS = bps; }
    bool DesiredECM() const { return rec().ecmDigit != '0'; }
    void SetDesiredECM(bool on) { rec().ecmDigit = on ? '1' : '0'; }
    std::string FaxFileExt() const { return rec().faxFileExt; }
    void SetFaxFileExt(const std::string& e) { rec().faxFileExt = cutTo(e, 3); }
    int InitBaud() const { return rec().InitBaud; }
    void SetInitBaud(int b) { rec().SetBaudPair(b, rec().NormalBaud); }
    int NormalBaud() const { return rec().NormalBaud; }
    void SetNormalBaud(int b) { rec().NormalBaud = b; }
    virtual std::string FaxFile() const { return faxFile_; }
    virtual void SetFaxFile(const std::string& f) { faxFile_ = cutTo(f, kPassStringMax); }
    // Assigning a display or a log links it back to this component (its Fax is set), so
    // that it can read the component's state when it is told of an event.
    void SetStatusDisplay(TFxAbstractFaxStatus* display);
    TFxAbstractFaxStatus* StatusDisplay() const { return statusDisplay_; }
    void SetFaxLog(TFxFaxLog* log);
    TFxFaxLog* FaxLog() const { return faxLog_; }

    TFaxStatusEvent OnFaxStatus;
    TFaxLogEvent OnFaxLog;
    TFaxErrorEvent OnFaxError;
    TFaxFinishEvent OnFaxFinish;

    // --- methods ---
    void CancelSession();
    bool SessionActive() const { return rec().active; }
    int GetFaxProgress() const { return report_ ? report_->progress : rec().progress; }
    int GetFaxError() const { return report_ ? report_->error : rec().error; }
    std::string GetRemoteID() const { return report_ ? report_->remoteId : rec().remoteId; }
    int GetSessionBPS() const { return report_ ? report_->sessionBps : rec().sessionBps; }
    bool GetSessionResolution() const { return report_ ? report_->fine : rec().fine; }
    int GetHangupCode() const { return report_ ? report_->hangupCode : rec().hangupCode; }
    int GetTotalPages() const { return counters().totalPages; }
    int GetCurrentPage() const { return counters().currentPage; }
    long GetBytesTransferred() const { return counters().bytesTransferred; }
    long GetPageLength() const { return counters().pageLength; }
    bool IsSender() const { return direction_ == 1; }
    evl::TargetId Window() const { return window_; }

    virtual TClass12FaxRec& rec() = 0;
    virtual const TClass12FaxRec& rec() const = 0;

protected:
    virtual void HandleFaxStatus(bool first, bool last);
    virtual void HandleFaxLog(int code);
    virtual void HandleFaxError(int code);
    virtual void HandleFaxFinish(int code);
    virtual intptr_t WindowProc(evl::Message& m);
    void ValidateComPort();
    // Detaches the session from its port on the dispatcher; every destructor calls it
    // while its session record still exists.
    void shutdownSession();
    void startOnDispatcher();
    PageCounters counters() const {
        return report_ ? report_->counters : const_cast<TFxCustomAbstractFax*>(this)->rec().ReadPageCounters();
    }
    // The session's state now; only where the session cannot run (its dispatcher, or
    // before it is started).
    std::unique_ptr<FaxReport> takeReport();

    void setOption(uint32_t bit, bool on) { rec().options = on ? (rec().options | bit) : (rec().options & ~bit); }

    class HiddenWindow;
    evl::EventLoop& loop_;
    int direction_;
    evl::TargetId window_ = 0;
    std::unique_ptr<HiddenWindow> windowLink_;
    faxport::Port* port_ = nullptr;
    std::unique_ptr<PortLink> link_;
    std::string faxFile_;
    std::unique_ptr<FaxReport> report_;  // none until the first start or report
    std::atomic<uint64_t> reportSerial_{0};
    TFxAbstractFaxStatus* statusDisplay_ = nullptr;
    TFxFaxLog* faxLog_ = nullptr;
};

// The send component joins a cover and its document into one work file in the temporary
// folder, named "~AP" + the process id + "-" + six characters + the session's extension. A
// process killed during a call leaves it behind: a start removes such files of its own
// user whose process is gone (its own id counts as gone, nothing of it is made yet), and
// those of the older "~AP" + six characters form. The number removed. An empty `folder` is
// the temporary folder the component uses.
int RemoveLeftoverMergedFiles(const std::filesystem::path& folder = {});

class TFxSendFax : public TFxCustomAbstractFax {
public:
    explicit TFxSendFax(evl::EventLoop& loop);
    ~TFxSendFax() override;

    TClass12FaxRec& rec() override { return rec_; }
    const TClass12FaxRec& rec() const override { return rec_; }
    TSendFaxRec& Session() { return rec_; }
    // Pages the receiver confirmed, as of the report being handled.
    int PagesConfirmed() const { return report_ ? report_->pagesConfirmed : rec_.pagesConfirmed; }
    // The last page's data have gone out and the session waits for the receiver's answer
    // or is ending the call, as of the report being handled.
    bool LastPageOut() const { return report_ ? report_->lastPageOut : rec_.lastPageOut; }
    // The server is stopping: true when the call has sent its last page and must be let
    // finish; any other call hangs up before its last page's end (the session's state now,
    // not as of a report).
    bool HoldLastPageEnd() { return rec_.HoldLastPageEnd(); }

    // FaxFile reads the first entry of FaxFileList; writing replaces the list by it.
    std::string FaxFile() const override { return FaxFileList.empty() ? std::string() : FaxFileList.front(); }
    void SetFaxFile(const std::string& f) override { FaxFileList = {cutTo(f, kPassStringMax)}; }
    std::vector<std::string> FaxFileList;
    std::string PhoneNumber;
    std::string CoverFile;
    void SetHeaderLine(const std::string& s) { rec_.HeaderLine = cutTo(s, kPassStringMax); }
    std::string HeaderLine() const { return rec_.HeaderLine; }
    void SetHeaderSender(const std::string& s) { rec_.headerSender = cutTo(s, kPassStringMax); }
    void SetHeaderRecipient(const std::string& s) { rec_.headerRecipient = cutTo(s, kPassStringMax); }
    void SetHeaderTitle(const std::string& s) { rec_.headerTitle = cutTo(s, kPassStringMax); }
    void SetBlindDial(bool on) { rec_.SetBlindDial(on); }
    void SetDetectBusy(bool on) { rec_.SetDetectBusy(on); }
    void SetToneDial(bool on) { rec_.ToneDial = on; }
    void SetDialPrefix(const std::string& p) { rec_.DialPrefix = cutTo(p, kModemStringMax); }
    void SetDialWait(int secs) { rec_.DialWait = SecsToTicks(secs); }
    int DialWait() const { return TicksToSecs(rec_.DialWait); }
    void SetDialAttempts(int n) { rec_.DialAttempts = n; }
    void SetDialRetryWait(int secs) { rec_.DialRetryWait = SecsToTicks(secs); }
    int DialRetryWait() const { return TicksToSecs(rec_.DialRetryWait); }
    int DialAttempt() const { return rec_.dialAttempt + 1; }
    void SetMaxSendCount(int n) { rec_.MaxSendCount = n; }
    void SetBufferMinimum(int n) { rec_.BufferMinimum = n; }
    void SetSafeMode(bool on) { rec_.SafeMode = on; }
    void SetFastPage(bool on) { rec_.SetFastPage(on); }
    void SetEnhTextEnabled(bool on) { rec_.EnhTextEnabled = on; }
    bool EnhTextEnabled() const { return rec_.EnhTextEnabled; }
    void SetEnhHeaderFont(const TFont& f) { rec_.EnhHeaderFont = f; }
    const TFont& EnhHeaderFont() const { return rec_.EnhHeaderFont; }
    void SetEnhFont(const TFont& f) { rec_.EnhFont = f; }
    const TFont& EnhFont() const { return rec_.EnhFont; }
    TFaxNextEvent OnFaxNext;

    // Checks the port, merges a list of files into one temporary file, starts the session
    // on the port's dispatcher. Raises the exception of the code on a synchronous failure.
    void StartSendSession();
    // Concatenates FaxFileList into one APF file.
    void MergeFaxFiles(const std::string& destination);

protected:
    intptr_t WindowProc(evl::Message& m) override;
    void HandleFaxFinish(int code) override;
    virtual bool HandleFaxNext(std::string& phone, std::string& fax, std::string& cover);

private:
    TSendFaxRec rec_;
    std::string mergedFile_;
    bool handedOver_ = false;
};

class TFxReceiveFax : public TFxCustomAbstractFax {
public:
    explicit TFxReceiveFax(evl::EventLoop& loop);
    ~TFxReceiveFax() override;

    TClass12FaxRec& rec() override { return rec_; }
    const TClass12FaxRec& rec() const override { return rec_; }
    TReceiveFaxRec& Session() { return rec_; }

    void SetAnswerOnRing(int n) { rec_.AnswerOnRing = n; }
    int AnswerOnRing() const { return rec_.AnswerOnRing; }
    void SetFaxAndData(bool on) { rec_.faxAndDataDigit = on ? '1' : '0'; }
    void SetOneFax(bool on) { rec_.OneFax = on; }
    bool OneFax() const { return rec_.OneFax; }
    void SetConstantStatus(bool on) { rec_.ConstantStatus = on; }
    // Stored with a trailing separator when not empty.
    void SetDestinationDir(const std::string& d);
    std::string DestinationDir() const { return rec_.destinationDir; }
    int NameMode = 1;
    TFaxAcceptEvent OnFaxAccept;
    TFaxNameEvent OnFaxName;

    void StartReceiveSession();

protected:
    intptr_t WindowProc(evl::Message& m) override;
    virtual void HandleFaxAccept(bool& accept);
    virtual void HandleFaxName(std::string& name);

private:
    TReceiveFaxRec rec_;
};

// Writes a plain-text fax history file, one entry per log event of its fax component.
class TFxFaxLog {
public:
    std::string FaxHistoryName = "FAXLOG.HIS";
    TFxCustomAbstractFax* Fax = nullptr;
    virtual ~TFxFaxLog();  // unlinks itself from its component
    virtual void UpdateLog(int logCode);
};

}  // namespace kv::fax
