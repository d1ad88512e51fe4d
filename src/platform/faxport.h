// Serial ports as the fax engine and the server core use them: buffered input and output,
// modem lines, flow control, triggers (data, timers in ticks, output space and level) that
// call the registered trigger handlers on the port's dispatcher, the dispatch log and the
// byte trace. `Port` is the seam: TtyPort (ttyport.h) drives a tty or pseudo-terminal,
// ScriptedPort (scriptedport.h) replays a modem transcript on a ManualClock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace kv::faxport {

// Result codes of the port layer (0 success, negative failure), in the numbering of the
// engine's error table: -2xxx opening, -3xxx serial I/O, -5xxx triggers.
enum : int {
    ecOK = 0,
    ecBadId = -2001,              // port number 0 or unmapped
    ecBadArgument = -2004,        // line parameters the device refuses
    ecNoDevice = -2005,           // the device path does not exist or is no terminal
    ecAlreadyOpen = -2008,        // another process (or port object) holds the device
    ecOpenFailed = -2010,         // any other failure while opening
    ecNotOpenedByTapi = -2012,    // TAPI mode on and the line device has not opened the port
    ecPortNotOpen = -3001,
    ecBufferIsEmpty = -3003,
    ecOutputBufferTooSmall = -3006,  // the block does not fit in the free output space
    ecIoError = -3010,
    ecNoMoreTriggers = -5001,
    ecTriggerTooLong = -5002,
    ecBadTriggerHandle = -5003,
};

// Text of one of the codes above ("Port is in use" ...); empty for other codes.
std::string portErrorText(int code);

// The port layer's exception: thrown where a call has no result code to return
// (setOpen(true) of a port that cannot be opened).
class PortError : public std::runtime_error {
public:
    PortError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Trigger messages passed to trigger handlers (msg argument).
enum TriggerMessage : unsigned {
    kTriggerAvail = 0x7E01,   // a data trigger: new input arrived (trigger = its handle)
    kTriggerTimer = 0x7E02,   // a timer trigger ran out (trigger = its handle)
    kTriggerStatus = 0x7E03,  // a status trigger was met (trigger = its handle)
};

enum class StatusTrigger {
    OutputSpace,  // fires once when free output space >= level
    OutputLevel,  // fires once when bytes waiting in the output buffer <= level
    ModemStatus,  // fires once when carrier detect differs from its state when armed
};

// Dispatch log and byte trace states (the server's "Log State" values).
enum class LogState : int { Off = 0, On = 1, Dump = 2, Append = 3, Clear = 4, Pause = 5 };

enum class TapiMode { Auto, On, Off };

// Hardware flow options (bit set).
enum : unsigned {
    hfUseDTR = 1,      // drop DTR while the input buffer is above the full level
    hfUseRTS = 2,      // drop RTS while the input buffer is above the full level
    hfRequireDSR = 4,  // hold output while DSR is off (real ttys only)
    hfRequireCTS = 8,  // hold output while CTS is off
};

enum class SwFlow { None, Receive, Transmit, Both };

constexpr char kXon = 0x11;
constexpr char kXoff = 0x13;
constexpr std::size_t kDefaultBufferSize = 8192;
constexpr std::size_t kMaxLogSize = 16'000'000;
constexpr int kDataSlots = 4;  // data slots 1..kDataSlots

// Trigger handler: (message, trigger handle, lParam with the port handle in bits 16..31).
using TriggerHandler = std::function<void(unsigned msg, int trigger, std::int64_t lParam)>;
// Called when a port opens (true) or closes (false), on the thread that opened or closed it.
using OpenCallback = std::function<void(class Port& port, bool opened)>;

// "COM n" -> device path. The default maps n to /dev/ttyS{n-1}; the server installs a
// resolver that reads its settings (section "ComPorts", keys "COM1=/dev/ttyUSB0").
using ComPortResolver = std::function<std::string(int comNumber)>;
void setComPortResolver(ComPortResolver resolver);  // empty resets to the default
std::string comPortDevice(int comNumber);           // empty for port numbers < 1
// Reads the "ComPorts" section of the settings file at `iniPath` (keys "COMn") on each
// lookup; numbers without a key keep the default.
ComPortResolver iniComPortResolver(std::string iniPath);
// Whether the port can be used: false for port 0 and for a missing device; true when it
// exists, also when another program holds it.
bool CheckComPort(int comNumber);

// A serial port with its dispatcher. The engine takes a Port&; the trigger handlers run on
// the dispatcher (onDispatcherThread()), as do cancels marshalled with invoke().
class Port {
public:
    explicit Port(Clock& clock = systemClock());
    virtual ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Identity: a 16-bit handle unique among live ports, as carried in trigger lParams.
    int handle() const { return handle_; }
    std::int64_t lParam() const { return std::int64_t(handle_) << 16; }
    static Port* fromHandle(int handle);
    static Port* fromLParam(std::int64_t lParam) { return fromHandle(int((lParam >> 16) & 0xFFFF)); }
    Clock& clock() const { return clock_; }

    // ---- Properties (set before opening; buffer sizes and levels are read at open) ----
    int comNumber() const;
    void setComNumber(int n);
    std::string devicePath() const;           // explicit path, else comPortDevice(comNumber)
    void setDevicePath(const std::string& p);  // used by line devices; empty = from ComNumber
    std::string name() const;
    void setName(const std::string& n);
    std::size_t inSize() const;
    void setInSize(std::size_t n);
    std::size_t outSize() const;
    void setOutSize(std::size_t n);
    std::size_t bufferFull() const;   // input level at which flow control stops the sender
    void setBufferFull(std::size_t n);
    std::size_t bufferResume() const;  // input level at which it lets it go on
    void setBufferResume(std::size_t n);
    unsigned hwFlowOptions() const;
    void setHwFlowOptions(unsigned options);
    SwFlow swFlowOptions() const;
    void setSwFlowOptions(SwFlow options);
    bool promptForPort() const;
    void setPromptForPort(bool on);  // kept for the server; ports never prompt here
    bool useEventWord() const;
    void setUseEventWord(bool on);   // kept for the server; no effect on Linux
    TapiMode tapiMode() const;
    void setTapiMode(TapiMode m);
    bool autoOpen() const;
    void setAutoOpen(bool on);
    int priorityBoost() const;
    void setPriorityBoost(int boost);  // best effort; failures ignored

    // ---- Open and close ----
    // ecOK, or an open error (-2xxx). Opening an open port does nothing. With TAPI mode on,
    // only a line device may open the port (openedByTapi = true), else ecNotOpenedByTapi.
    int open(bool openedByTapi = false);
    void close();
    // A close that drops what is still queued for the device instead of letting it go out
    // first (set for every port at a server's stop: a modem holding CTS low, or a slow line
    // with kilobytes queued, would hold a draining close for the driver's closing wait).
    // Off by default: a close after a call lets the last bytes reach the modem.
    void setDiscardOnClose(bool on) { discardOnClose_ = on; }
    bool discardOnClose() const { return discardOnClose_.load(); }
    bool isOpen() const { return open_.load(); }
    bool getOpen() const { return isOpen(); }
    void setOpen(bool on);  // throws PortError when opening fails
    // Opens the port when it is closed and AutoOpen is on; ecOK when it is open afterwards.
    int ensureOpen();
    int addOpenCallback(OpenCallback cb);  // returns an id for removeOpenCallback
    void removeOpenCallback(int id);

    // ---- Input and output ----
    int getChar(char& c);                  // ecOK or ecBufferIsEmpty
    int peekChar(char& c, std::size_t index = 0);
    int getBlock(void* dst, std::size_t n);  // ecOK (n bytes) or ecBufferIsEmpty (too few)
    bool charReady();
    int putChar(char c);                   // ecOK, ecPortNotOpen or ecOutputBufferTooSmall
    int putString(std::string_view s);
    int putBlock(const void* data, std::size_t n);
    std::size_t inBuffUsed();
    std::size_t inBuffFree();
    std::size_t outBuffUsed();
    std::size_t outBuffFree();
    void flushInBuffer();   // discards pending input (ClearPortInput)
    void flushOutBuffer();  // discards output not yet written, the driver's queue included

    // ---- Line ----
    virtual int setDtr(bool on) = 0;
    virtual int setRts(bool on) = 0;
    virtual bool checkDcd() = 0;  // carrier detect
    virtual bool checkCts() = 0;
    virtual bool checkDsr() = 0;
    virtual bool checkRi() = 0;
    // The device went away under an open port (a pseudo-terminal's far side closed, a USB
    // modem unplugged): nothing more will arrive until it is opened again.
    virtual bool lineLost() { return false; }
    // 8 data bits, no parity, 1 stop bit unless told otherwise.
    virtual int setLine(long baud, char parity = 'N', int dataBits = 8, int stopBits = 1) = 0;
    int setLineSpeed(long baud) { return setLine(baud); }
    long lineSpeed() const;

    // ---- Flow control ----
    // Receive thresholds for both kinds: at `full` bytes waiting we stop the sender (XOFF,
    // or RTS/DTR off), at `resume` or fewer we let it go on (XON, or the line on again).
    // Software flow in the directions of swFlowOptions (both when none were chosen).
    void swFlowEnable(std::size_t full, std::size_t resume);
    void swFlowDisable();
    bool swFlowOn() const;
    void hwFlowEnable(std::size_t full, std::size_t resume, unsigned options);
    void hwFlowDisable();

    // ---- Triggers ----
    int addDataTrigger();                       // handle > 0 or ecNoMoreTriggers
    int addTimerTrigger();
    int addStatusTrigger(StatusTrigger kind);
    int setTimerTrigger(int h, std::int64_t tickCount, bool activate = true);
    int setStatusTrigger(int h, std::size_t level, bool activate = true);
    int removeTrigger(int h);
    int registerHandler(TriggerHandler handler);  // returns an id > 0
    void deregisterHandler(int id);

    // Dispatcher data slots 1..kDataSlots (the fax session keeps its record in slot 2).
    void setDataPointer(int slot, void* p);
    void* dataPointer(int slot) const;

    // Handler hold-off: while set, triggers that fire are kept and delivered (at most once
    // each) when it is cleared; input keeps arriving into the buffer meanwhile.
    bool handlerBusy() const { return busy_.load(); }
    void setHandlerBusy(bool busy);

    // ---- The dispatcher ----
    // Runs pending port work (reading input, writing output, due timers) now; on the
    // dispatcher thread this is what keeps a synchronous wait alive. Handlers are called
    // only when they are not held off and no handler is running.
    virtual void processEvents() = 0;
    // Waits until input is waiting or the clock reaches `deadline`, processing port events
    // meanwhile; true when input is waiting.
    virtual bool waitForInput(TimePoint deadline) = 0;
    // Processes port events until the clock reaches `deadline` (a pause in the middle of
    // a handler: output still goes out and input comes in). The base looks every 2 ms; a
    // port with descriptors sleeps on them instead.
    virtual void pauseUntil(TimePoint deadline);
    bool waitForInputTicks(std::int64_t tickCount) { return waitForInput(clock_.now() + ticks(tickCount)); }
    virtual bool onDispatcherThread() const = 0;
    // Runs fn on the dispatcher: post() queues it; invoke() runs it inline on the dispatcher
    // thread, else queues it and waits for it to finish.
    virtual void post(std::function<void()> fn) = 0;
    virtual void invoke(std::function<void()> fn) = 0;

    // ---- Dispatch log and byte trace ----
    // Collected in memory while On (up to LogSize bytes, then further entries are dropped);
    // Dump writes the collection to LogName (replacing it), Append appends to it; both
    // empty the collection and stop collecting. Pause stops collecting and keeps it, On
    // goes on; Clear empties it and keeps the current collecting state; Off stops and empties.
    std::string logName() const;
    void setLogName(const std::string& path);
    std::string traceName() const;
    void setTraceName(const std::string& path);
    std::size_t logSize() const;
    void setLogSize(std::size_t bytes);  // capped at kMaxLogSize; also the trace's cap
    LogState logging() const;
    void setLogging(LogState s);
    LogState tracing() const;
    void setTracing(LogState s);
    bool logOn() const { return logging() == LogState::On; }
    void addLogEntry(int type, int subtype, std::string_view text);
    void addLogText(std::string_view text);  // a free text line (AddPortLogText)
    std::string logContents() const;          // what is collected now
    std::string traceContents() const;

protected:
    // Transport hooks of the implementations.
    virtual int openDevice() = 0;     // called with no lock held
    virtual void closeDevice() = 0;
    // Drops what the device's driver still holds to send (flushOutBuffer).
    virtual void discardDeviceOutput() {}
    // Wakes the dispatcher so that it writes new output or re-evaluates triggers.
    virtual void wake() = 0;
    // The earliest deadline of an armed timer trigger, or TimePoint::max() when none is.
    TimePoint nextTimerDeadline();

    // For implementations, called with no lock held:
    // takes bytes read from the line (software flow characters already handled).
    void deliverInput(const char* data, std::size_t n);
    // Output waiting to be written: copies up to n bytes (none while the peer holds us off
    // with XOFF); consumeOutput(k) then drops the k bytes that reached the line.
    std::size_t peekOutput(char* dst, std::size_t n);
    void consumeOutput(std::size_t k);
    // Evaluates timers and status triggers and calls handlers unless held off.
    void dispatchTriggers();
    // Flow actions the implementation carries out on the line.
    virtual void sendFlowChar(char c) = 0;              // XON/XOFF ahead of the output
    virtual void setFlowLines(bool on, unsigned opts) = 0;  // RTS/DTR for hardware flow
    virtual void flowOptionsChanged() {}                    // flow settings changed
    bool anyModemStatusTrigger();
    bool outputHeld() const { return peerXoff_.load(); }  // the peer sent XOFF

    struct Trigger {
        enum Kind { Data, Timer, Status } kind;
        StatusTrigger status = StatusTrigger::OutputSpace;
        bool armed = false;
        TimePoint deadline{};
        std::size_t level = 0;
        bool dcdWhenArmed = false;
    };

    mutable std::mutex mutex_;  // guards buffers, triggers, properties and logs

private:
    void checkReceiveFlow();  // called with mutex_ held after input changed
    void appendLog(std::string& buf, LogState state, std::string_view line);
    void writeLogFile(const std::string& path, std::string& buf, bool append);
    void setLogState(LogState& state, std::string& buf, const std::string& path, LogState s);

    Clock& clock_;
    int handle_ = 0;
    std::atomic<bool> open_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> peerXoff_{false};
    std::atomic<bool> discardOnClose_{false};

    int comNumber_ = 0;
    std::string devicePath_, name_;
    std::size_t inSize_ = kDefaultBufferSize, outSize_ = kDefaultBufferSize;
    std::size_t bufferFull_ = kDefaultBufferSize * 9 / 10, bufferResume_ = kDefaultBufferSize / 10;
    unsigned hwFlow_ = 0;
    SwFlow swFlow_ = SwFlow::None;
    bool weSentXoff_ = false, weDroppedLines_ = false;
    bool promptForPort_ = false, useEventWord_ = false, autoOpen_ = true;
    TapiMode tapiMode_ = TapiMode::Auto;
    int priorityBoost_ = 0;

    std::deque<char> in_, out_;
    bool newInput_ = false;

    std::map<int, Trigger> triggers_;
    int nextTrigger_ = 1;
    std::vector<std::pair<int, TriggerHandler>> handlers_;
    int nextHandler_ = 1;
    std::vector<std::pair<int, OpenCallback>> openCallbacks_;
    int nextOpenCallback_ = 1;
    std::vector<std::pair<unsigned, int>> pending_;  // fired, not yet delivered
    int handlerDepth_ = 0;                          // dispatcher thread only
    void* slots_[kDataSlots + 1] = {};

    std::string logName_, traceName_;
    std::size_t logSize_ = kMaxLogSize;
    LogState logging_ = LogState::Off, tracing_ = LogState::Off;
    std::string log_, trace_;
    TimePoint logStart_{};

protected:
    long baud_ = 19200;  // guarded by mutex_
};

}  // namespace kv::faxport
