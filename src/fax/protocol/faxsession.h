// The fax session base: the record every fax call (sent or received) runs in, the
// messages by which a running session reports to its component's hidden window, the
// start and end of a session, the $-tags of header lines and the names of received files.
// The state machines run on the port's dispatcher thread and reach the component only
// through the FaxWindow seam (messages sent with a time-out; the finish is posted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "fax/format/faxcodes.h"
#include "platform/clock.h"
#include "platform/faxport.h"

namespace kv::fax {

// Message numbers between a session and its component window.
constexpr int WM_FAXCANCEL = 32416;
constexpr int WM_FAXNEXTFILE = 32417;
constexpr int WM_FAXSTATUS = 32418;
constexpr int WM_FAXLOG = 32419;
constexpr int WM_FAXNAME = 32420;
constexpr int WM_FAXACCEPT = 32421;
constexpr int WM_FAXERROR = 32422;
constexpr int WM_FAXFINISH = 32423;

enum TFaxClass : uint8_t { fcUnknown = 0, fcDetect = 1, fcClass1 = 2, fcClass2 = 3, fcClass2_0 = 4 };

// Engine times are ticks of 1/18.2 s.
constexpr int SecsToTicks(int secs) { return secs * 1675 / 92; }
constexpr int TicksToSecs(int t) { return (t * 92 + 828) / 1675; }

// What woke the state machine.
enum class FaxTrigger : uint8_t {
    Data,            // characters are waiting in the input buffer (also the first call)
    StatusTimer,     // paces the periodic status reports
    ResponseTimer,   // the current wait ran out
    OutputSpace,     // the output buffer has at least the armed number of free bytes
    OutputLevel,     // the output buffer has drained to the armed level
    Cancel,          // WM_FAXCANCEL
};

class TAbstractFaxRec;

// What a session needs of its serial port. The real implementation sits on the port's
// dispatcher; tests script it on a virtual clock. Timers and status triggers are one-shot:
// arming replaces the previous arming of the same trigger.
class FaxPortLink {
public:
    virtual ~FaxPortLink() = default;
    virtual Clock& clock() = 0;
    // Non-blocking write; returns the bytes taken or a negative error.
    virtual int write(const void* data, size_t n) = 0;
    // Non-blocking read of what is waiting.
    virtual size_t read(void* data, size_t n) = 0;
    virtual size_t inputCount() = 0;
    virtual size_t outputUsed() = 0;   // bytes waiting to go out
    virtual size_t outputFree() = 0;
    virtual void flushInput() = 0;
    virtual void flushOutput() = 0;
    virtual void setDtr(bool on) = 0;
    virtual void setRts(bool on) = 0;
    virtual bool carrier() = 0;
    // The device went away under the session (see faxport::Port::lineLost).
    virtual bool lineLost() { return false; }
    virtual void setBaud(int bps) = 0;
    // XON/XOFF done by the port: off, on for sending (honour XOFF from the modem) or on
    // for receiving (send XOFF above `full` bytes waiting, XON below `resume`).
    virtual void setSoftwareFlow(bool sending, bool receiving, size_t full = 6144, size_t resume = 2048) = 0;
    virtual void armTimer(FaxTrigger which, int ticksToWait) = 0;  // StatusTimer or ResponseTimer
    virtual void cancelTimer(FaxTrigger which) = 0;
    virtual void armOutputSpace(size_t freeBytes) = 0;
    virtual void armOutputLevel(size_t level) = 0;
    virtual void cancelTriggers() = 0;
    // A short pause between commands (busy wait in the original; here a sleep on the clock).
    virtual void pauseMs(int ms) = 0;
    // Blocks until at least one character waits or the deadline passes; for the
    // synchronous commands of the preparation only.
    virtual bool waitForInput(TimePoint deadline) = 0;
    // Creates the session's triggers and routes them to it; false when the port has no
    // trigger left. detach() removes them.
    virtual bool attach(TAbstractFaxRec* session) = 0;
    virtual void detach() = 0;
    virtual void dispatchLog(int type, int subtype, const std::string& text) { (void)type; (void)subtype; (void)text; }
};

// The component's hidden window as the session sees it.
class FaxWindow {
public:
    virtual ~FaxWindow() = default;
    // Sent with a time-out; returns the window's answer, or `onTimeout` when none came.
    virtual long sendFaxMessage(int msg, long wParam, TAbstractFaxRec& session,
                                std::chrono::milliseconds timeout, long onTimeout) = 0;
    // WM_FAXFINISH, posted.
    virtual void postFaxFinish(int16_t code) = 0;
};

// The link over a real port of the platform layer: triggers map to FaxTrigger, pauses keep
// the port's events going (and move a manual clock instead of sleeping).
class PortLink final : public FaxPortLink {
public:
    explicit PortLink(faxport::Port& port);
    ~PortLink() override;
    faxport::Port& port() { return port_; }
    Clock& clock() override { return port_.clock(); }
    int write(const void* data, size_t n) override;
    size_t read(void* data, size_t n) override;
    size_t inputCount() override { return port_.inBuffUsed(); }
    size_t outputUsed() override { return port_.outBuffUsed(); }
    size_t outputFree() override { return port_.outBuffFree(); }
    void flushInput() override { port_.flushInBuffer(); }
    void flushOutput() override { port_.flushOutBuffer(); }
    void setDtr(bool on) override { port_.setDtr(on); }
    void setRts(bool on) override { port_.setRts(on); }
    bool carrier() override { return port_.checkDcd(); }
    bool lineLost() override { return port_.lineLost(); }
    void setBaud(int bps) override;
    void setSoftwareFlow(bool sending, bool receiving, size_t full, size_t resume) override;
    void armTimer(FaxTrigger which, int ticksToWait) override;
    void cancelTimer(FaxTrigger which) override;
    void armOutputSpace(size_t freeBytes) override;
    void armOutputLevel(size_t level) override;
    void cancelTriggers() override;
    void pauseMs(int ms) override;
    bool waitForInput(TimePoint deadline) override { return port_.waitForInput(deadline); }
    bool attach(TAbstractFaxRec* session) override;
    void detach() override;
    void dispatchLog(int type, int subtype, const std::string& text) override;

private:
    void onTrigger(unsigned msg, int trigger);
    faxport::Port& port_;
    TAbstractFaxRec* session_ = nullptr;
    int handler_ = 0;
    int data_ = 0, statusTimer_ = 0, responseTimer_ = 0, outSpace_ = 0, outLevel_ = 0, spare_ = 0;
};

// Option bits.
constexpr uint32_t afAbortNoConnect = 1u << 0;
constexpr uint32_t afExitOnError = 1u << 1;
constexpr uint32_t afSoftwareFlow = 1u << 3;

struct PageCounters {
    int totalPages = 0;
    int currentPage = 0;
    long pageLength = 0;
    long bytesTransferred = 0;
};

// Strings inside the engine have fixed maxima; longer values are cut.
constexpr size_t kStationIdMax = 20;
constexpr size_t kPhoneMax = 40;
constexpr size_t kModemStringMax = 40;
constexpr size_t kPassStringMax = 255;
std::string cutTo(const std::string& s, size_t max);

// A station ID fit for a modem command and a frame: printable ASCII without quotes.
std::string SanitizeStationId(const std::string& id);
// True when the number holds only dial characters (digits, * # + , W w P p T t ! @ - ( ) . blank).
bool IsDialableNumber(const std::string& number);
// The number with the cosmetic characters (blank - ( ) .) removed; only for dialable numbers.
std::string DialString(const std::string& number);

class TAbstractFaxRec {
public:
    TAbstractFaxRec(FaxPortLink* port, FaxWindow* window, const std::string& stationId);
    virtual ~TAbstractFaxRec() = default;
    TAbstractFaxRec(const TAbstractFaxRec&) = delete;
    TAbstractFaxRec& operator=(const TAbstractFaxRec&) = delete;

    // --- fields (see the session record) ---
    int StatusInterval = 1;
    bool sending = false;
    bool sendingCover = false;
    bool active = false;
    int DialAttempts = 1;
    int dialAttempt = 0;
    int DialRetryWait = 0;  // ticks
    uint32_t options = 0;
    int progress = 0;
    int error = 0;
    int currentPage = 0;
    int filePages = 0;
    int coverPages = 0;
    long bytesTransferred = 0;
    long pageLength = 0;
    TFaxClass faxClass = fcUnknown;
    std::string stationId;
    std::string remoteId;
    std::string destinationDir;  // with trailing separator when set
    std::string faxFileExt = "APF";
    std::string faxFile;
    std::string coverFile;
    std::string phoneNumber;
    bool phoneNumberTooLong = false;  // the entry's number did not fit the field: never dialled
    std::string headerTitle, headerRecipient, headerSender;
    bool mergedFile = false;
    bool handlerRegistered = false;

    FaxPortLink* port() const { return port_; }
    FaxWindow* window() const { return window_; }
    void setPort(FaxPortLink* p) { port_ = p; }
    void setWindow(FaxWindow* w) { window_ = w; }

    // --- messages to the component window ---
    void SetFaxEntry(const std::string& number, const std::string& file, const std::string& cover);
    void SendFaxStatus(bool first, bool last);
    bool QueryNextFile();
    void SendFaxLog(TFaxLogCode code);
    void QueryFaxName();
    bool QueryAcceptFax();
    void ReportFaxError(int code);
    void SetReceiveFileName(const std::string& name) { faxFile = cutTo(name, kPassStringMax); }

    // --- session life ---
    // Runs the preparation and, when it succeeded, the first state; on failure finishes at
    // once. Must be called where the triggers are delivered (the port's dispatcher).
    void StartFaxSession();
    void StopFaxSession();
    void FinishFaxSession();
    // Called by the port for every trigger while the session runs.
    void HandleTrigger(FaxTrigger t);
    // The cancel request; runs the state machine with WM_FAXCANCEL.
    void CancelFaxSession();

    // What the component reads of the session: the page counters, and the progress code a
    // status report carries (a sender may still be putting a page on the line after the
    // engine has moved past it).
    virtual PageCounters ReadPageCounters();
    virtual int ReportedProgress() { return progress; }

    // The time source of $D and $T (tests fix it).
    std::function<std::time_t()> nowFn = [] { return std::time(nullptr); };

protected:
    virtual void PrepareFax() = 0;
    virtual void StateMachine(int msg, FaxTrigger t) = 0;
    virtual bool InAbortState() const = 0;
    virtual const char* StateName() const { return ""; }

    FaxPortLink* port_;
    FaxWindow* window_;
};

// $-tag expansion of a header or cover line.
std::string ExpandHeaderTags(const std::string& line, const TAbstractFaxRec& rec, std::time_t now);

// Unique names for received files; `folder` is empty or ends with a separator.
std::string MakeNumberedFaxName(const std::string& folder, const std::string& ext);
std::string MakeDatedFaxName(const std::string& folder, const std::string& ext, std::time_t now);

}  // namespace kv::fax
