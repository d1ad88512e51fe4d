// The device-independent half of a serial port: buffers, flow thresholds, triggers and
// their delivery to handlers, data slots, the dispatch log and the byte trace, and the
// "COM n" to device mapping. TtyPort and ScriptedPort supply the line underneath.
#include "platform/faxport.h"
#include "platform/fdio.h"
#include "platform/sharedfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>
#include <sys/stat.h>

#include "platform/inifile.h"

namespace kv::faxport {

namespace {

// The code here keeps a port's shared state behind one mutex per port and leaves the line itself
// to virtual hooks. A transport passes received bytes to deliverInput, which queues them for the
// getters, and takes output with peekOutput and consumeOutput after putBlock has queued it. Each
// change of the input level goes through checkReceiveFlow, which stops or restarts the sender.
// dispatchTriggers turns new input, due timers and status conditions into pending messages, then
// calls the handlers with the mutex released. Handlers and open callbacks therefore may call back
// into the port, while the flow hooks run with the mutex held and must not lock it again.
std::mutex gRegistryMutex;
// The map is a local static, built on first use, so a Port constructed during static
// initialisation elsewhere still finds it ready. Callers hold gRegistryMutex for as long as they
// use the reference.
std::map<int, Port*>& registry() {
    static std::map<int, Port*> ports;
    return ports;
}
int gNextHandle = 1;

std::mutex gResolverMutex;
ComPortResolver& resolverSlot() {
    static ComPortResolver r;
    return r;
}

// Port numbers count from 1 and ttyS devices from 0, so 1 gives /dev/ttyS0 and 3 gives /dev/ttyS2.
// Numbers below 1 give an empty string.
std::string defaultComDevice(int n) { return n < 1 ? std::string() : "/dev/ttyS" + std::to_string(n - 1); }

std::string formatSeconds(Duration d) {
    char buf[32];
    // The fixed width of nine with three decimals keeps the log columns aligned: 1.5 seconds
    // becomes four spaces and 1.500.
    std::snprintf(buf, sizeof buf, "%9.3f", std::chrono::duration<double>(d).count());
    return buf;
}

// Printable ASCII as it is, everything else as [XX], so a trace reads like a transcript.
std::string escapeBytes(const char* data, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Without the unsigned cast, a byte such as 0x80 could be negative where char is signed,
        // and it would then be printed as FFFFFF80 instead of 80.
        unsigned char c = static_cast<unsigned char>(data[i]);
        // The opening bracket is escaped too, as [5B], so a bracket in the result always starts an
        // escape. The bytes of "OK" with a carriage return come out as OK[0D].
        if (c >= 0x20 && c < 0x7F && c != '[') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "[%02X]", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

std::string portErrorText(int code) {
    switch (code) {
    case ecOK: return "OK";
    case ecBadId: return "Bad port number";
    case ecBadArgument: return "Line parameters not supported by the device";
    case ecNoDevice: return "Serial device not found";
    case ecAlreadyOpen: return "Port is in use";
    case ecOpenFailed: return "Could not open the serial port";
    case ecNotOpenedByTapi: return "Port not opened by the line device";
    case ecPortNotOpen: return "Port is not open";
    case ecBufferIsEmpty: return "Buffer is empty";
    case ecOutputBufferTooSmall: return "Output buffer too small for block";
    case ecIoError: return "Serial I/O error";
    case ecNoMoreTriggers: return "No more trigger slots";
    case ecTriggerTooLong: return "Trigger too long";
    case ecBadTriggerHandle: return "Bad trigger handle";
    default: return {};
    }
}

void setComPortResolver(ComPortResolver resolver) {
    std::lock_guard<std::mutex> lock(gResolverMutex);
    resolverSlot() = std::move(resolver);
}

std::string comPortDevice(int comNumber) {
    if (comNumber < 1) return {};
    ComPortResolver r;
    {
        std::lock_guard<std::mutex> lock(gResolverMutex);
        // The resolver is copied under the lock and called after it is released, so a slow lookup
        // does not block setComPortResolver, and a resolver may itself install another one without
        // deadlock.
        r = resolverSlot();
    }
    if (r) {
        std::string path = r(comNumber);
        // An empty answer means the resolver has no mapping for this number, and the default
        // device name is used instead.
        if (!path.empty()) return path;
    }
    return defaultComDevice(comNumber);
}

ComPortResolver iniComPortResolver(std::string iniPath) {
    return [path = std::move(iniPath)](int n) {
        // The file object is made anew for each lookup, so the resolver itself keeps no settings
        // between calls, only the path it has captured.
        return IniFile(path).readString("ComPorts", "COM" + std::to_string(n));
    };
}

bool CheckComPort(int comNumber) {
    std::string path = comPortDevice(comNumber);
    if (path.empty()) return false;
    // stat follows symbolic links, so a link to a serial device passes the character device test
    // below, while a regular file at the same path does not.
    struct stat st {};
    // A port in use still exists: only the device's presence counts, not whether we could
    // open it now.
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// ---------------------------------------------------------------------------------------

Port::Port(Clock& clock) : clock_(clock) {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto& reg = registry();
    // The search starts at the next number in turn and skips handles of live ports, so a freed
    // handle is normally not reused at once. After 0xFFFF it wraps to 1: handles must fit the 16
    // bits that lParam() gives them, and 0 is kept to mean that none was found.
    for (int tries = 0; tries < 0xFFFF; ++tries) {
        int h = gNextHandle;
        gNextHandle = gNextHandle >= 0xFFFF ? 1 : gNextHandle + 1;
        if (!reg.count(h)) {
            handle_ = h;
            reg[h] = this;
            break;
        }
    }
    // handle_ is still 0 only when every handle was taken. Nothing has been registered then, so it
    // does no harm that the destructor does not run after this throw.
    if (handle_ == 0) throw PortError(ecNoMoreTriggers, "too many ports");
}

Port::~Port() {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    registry().erase(handle_);
}

Port* Port::fromHandle(int handle) {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    auto it = registry().find(handle);
    return it == registry().end() ? nullptr : it->second;
}

// ---- Properties ----

#define KV_PROP(type, getter, setter, field)               \
    type Port::getter() const {                            \
        std::lock_guard<std::mutex> lock(mutex_);          \
        return field;                                      \
    }                                                      \
    void Port::setter(type v) {                            \
        std::lock_guard<std::mutex> lock(mutex_);          \
        field = v;                                         \
    }

// These setters only store the value; it counts from the next call that reads it. Unlike
// swFlowEnable and hwFlowEnable, setBufferFull and setBufferResume do not compare the new level
// with the current input at once.
KV_PROP(int, comNumber, setComNumber, comNumber_)
KV_PROP(std::size_t, inSize, setInSize, inSize_)
KV_PROP(std::size_t, outSize, setOutSize, outSize_)
KV_PROP(std::size_t, bufferFull, setBufferFull, bufferFull_)
KV_PROP(std::size_t, bufferResume, setBufferResume, bufferResume_)
KV_PROP(bool, promptForPort, setPromptForPort, promptForPort_)
KV_PROP(bool, useEventWord, setUseEventWord, useEventWord_)
KV_PROP(TapiMode, tapiMode, setTapiMode, tapiMode_)
KV_PROP(bool, autoOpen, setAutoOpen, autoOpen_)
KV_PROP(int, priorityBoost, setPriorityBoost, priorityBoost_)
#undef KV_PROP

std::string Port::devicePath() const {
    std::string path;
    int n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = devicePath_;
        n = comNumber_;
    }
    // The lookup runs on copies, after mutex_ is released, because comPortDevice may call an
    // installed resolver, which is foreign code.
    return path.empty() ? comPortDevice(n) : path;
}

void Port::pauseUntil(TimePoint deadline) {
    while (clock_.now() < deadline) {
        processEvents();
        // Rounding up turns a remainder of 0.3 ms into a sleep of 1 ms instead of a busy loop of
        // zero sleeps. The clamp covers both ends: 50 ms left sleeps 2 ms before the next look,
        // and a deadline passed during processEvents sleeps 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.now()).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<long long>(left, 0, 2)));
    }
    // One last pass handles what fell due during the final sleep. It also means that a deadline
    // already in the past still gets one round of port work.
    processEvents();
}

void Port::setDevicePath(const std::string& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    devicePath_ = p;
}

std::string Port::name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

void Port::setName(const std::string& n) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = n;
}

unsigned Port::hwFlowOptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hwFlow_;
}

void Port::setHwFlowOptions(unsigned options) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hwFlow_ = options;
    }
    // The hook is called after the lock is released because std::mutex is not recursive: an
    // override that calls a locking getter such as hwFlowOptions() would otherwise deadlock.
    flowOptionsChanged();
}

SwFlow Port::swFlowOptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return swFlow_;
}

void Port::setSwFlowOptions(SwFlow options) {
    // Turning flow off takes the route through swFlowDisable, since storing None alone would leave
    // a sender we had stopped with XOFF waiting for an XON.
    if (options == SwFlow::None) {
        swFlowDisable();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        swFlow_ = options;
        // The check runs at once, so a buffer already at the full level sends XOFF now and not
        // only when the next byte arrives.
        checkReceiveFlow();
    }
    flowOptionsChanged();
}

long Port::lineSpeed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return baud_;
}

// ---- Open and close ----

int Port::open(bool openedByTapi) {
    // This test comes before the TAPI check, so a port that the line device has opened answers
    // ecOK to ordinary callers as well.
    if (open_.load()) return ecOK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tapiMode_ == TapiMode::On && !openedByTapi) return ecNotOpenedByTapi;
    }
    int rc = openDevice();
    if (rc != ecOK) return rc;
    std::vector<std::pair<int, OpenCallback>> cbs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Leftovers of an earlier connection are dropped and the flow state is reset before open_
        // becomes true, all under one lock, so a caller that takes the lock never sees an open
        // port with old data.
        in_.clear();
        out_.clear();
        weSentXoff_ = weDroppedLines_ = false;
        peerXoff_ = false;
        newInput_ = false;
        open_ = true;
        // The callbacks run on a copy outside the lock, so they can use the port or change the
        // callback list. One removed meanwhile may still be called this time.
        cbs = openCallbacks_;
    }
    for (auto& [id, cb] : cbs)
        if (cb) cb(*this, true);
    return ecOK;
}

void Port::close() {
    if (!open_.load()) return;
    closeDevice();
    std::vector<std::pair<int, OpenCallback>> cbs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        in_.clear();
        out_.clear();
        // Firings not yet delivered belong to the connection that has ended. The triggers
        // themselves and the registered handlers stay, so their handles remain valid when the port
        // is opened again.
        pending_.clear();
        weSentXoff_ = weDroppedLines_ = false;
        peerXoff_ = false;
        cbs = openCallbacks_;
    }
    for (auto& [id, cb] : cbs)
        if (cb) cb(*this, false);
}

void Port::setOpen(bool on) {
    if (!on) {
        close();
        return;
    }
    // This open does not count as one by the line device, so with TAPI mode on a closed port
    // throws PortError with ecNotOpenedByTapi.
    int rc = open();
    if (rc != ecOK) throw PortError(rc, portErrorText(rc) + ": " + devicePath());
}

int Port::ensureOpen() {
    if (open_.load()) return ecOK;
    if (!autoOpen()) return ecPortNotOpen;
    return open();
}

int Port::addOpenCallback(OpenCallback cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextOpenCallback_++;
    openCallbacks_.emplace_back(id, std::move(cb));
    return id;
}

void Port::removeOpenCallback(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(openCallbacks_, [id](auto& e) { return e.first == id; });
}

// ---- Input and output ----

int Port::getChar(char& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (in_.empty()) return ecBufferIsEmpty;
    c = in_.front();
    in_.pop_front();
    // Taking a byte can bring the level down to bufferResume_, and this call is what then lets a
    // stopped sender go on. peekChar leaves the level alone and needs no check.
    checkReceiveFlow();
    return ecOK;
}

int Port::peekChar(char& c, std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= in_.size()) return ecBufferIsEmpty;
    c = in_[index];
    return ecOK;
}

int Port::getBlock(void* dst, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A block is read whole or not at all: with 10 bytes waiting, a request for 12 removes
    // nothing, and the caller can ask again later.
    if (in_.size() < n) return ecBufferIsEmpty;
    auto* p = static_cast<char*>(dst);
    std::copy_n(in_.begin(), n, p);
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(n));
    checkReceiveFlow();
    return ecOK;
}

bool Port::charReady() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !in_.empty();
}

int Port::putChar(char c) { return putBlock(&c, 1); }

int Port::putString(std::string_view s) { return putBlock(s.data(), s.size()); }

int Port::putBlock(const void* data, std::size_t n) {
    if (!open_.load()) return ecPortNotOpen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A block is queued whole or refused whole: with outSize_ 8192 and 8000 bytes waiting, 192
        // are free and a block of 200 is refused. The inner min keeps the unsigned subtraction
        // from wrapping when outSize_ was lowered below what is already queued.
        if (n > outSize_ - std::min(outSize_, out_.size())) return ecOutputBufferTooSmall;
        auto* p = static_cast<const char*>(data);
        out_.insert(out_.end(), p, p + n);
    }
    wake();
    return ecOK;
}

std::size_t Port::inBuffUsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_.size();
}

std::size_t Port::inBuffFree() {
    std::lock_guard<std::mutex> lock(mutex_);
    // deliverInput does not limit in_ to inSize_, so the queue can be longer. With 9000 bytes in a
    // buffer of 8192 the min gives 0 free instead of a huge wrapped number.
    return inSize_ - std::min(inSize_, in_.size());
}

std::size_t Port::outBuffUsed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_.size();
}

std::size_t Port::outBuffFree() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outSize_ - std::min(outSize_, out_.size());
}

void Port::flushInBuffer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_.clear();
        newInput_ = false;
        // A data trigger still waiting for delivery would announce bytes that are gone. Pending
        // timer and status firings are kept.
        std::erase_if(pending_, [](auto& p) { return p.first == kTriggerAvail; });
        checkReceiveFlow();
    }
    wake();  // the line may have more for us now that there is room
}

void Port::flushOutBuffer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.clear();
    }
    // What waits in the driver would still reach the modem, as commands once it has
    // left data mode.
    discardDeviceOutput();
    // The emptied queue may now satisfy an output space or output level trigger, so the dispatcher
    // has to look again.
    wake();
}

// ---- Flow control ----

void Port::swFlowEnable(std::size_t full, std::size_t resume) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (swFlow_ == SwFlow::None) swFlow_ = SwFlow::Both;  // a chosen direction stays
        bufferFull_ = full;
        bufferResume_ = resume;
        checkReceiveFlow();
    }
    flowOptionsChanged();
}

void Port::swFlowDisable() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A sender we stopped must not stay stopped once we stop looking after it.
        if (weSentXoff_ && open_.load()) sendFlowChar(kXon);
        weSentXoff_ = false;
        swFlow_ = SwFlow::None;
        // If the peer had stopped us, clearing this lets peekOutput hand out bytes again, and the
        // wake() below gets the held output moving.
        peerXoff_ = false;
    }
    flowOptionsChanged();
    wake();
}

bool Port::swFlowOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return swFlow_ != SwFlow::None;
}

void Port::hwFlowEnable(std::size_t full, std::size_t resume, unsigned options) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hwFlow_ = options;
        bufferFull_ = full;
        bufferResume_ = resume;
        checkReceiveFlow();
    }
    flowOptionsChanged();
}

void Port::hwFlowDisable() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lines go back on before hwFlow_ is cleared, because the hook needs the options to
        // know which lines were in use.
        if (weDroppedLines_ && open_.load()) setFlowLines(true, hwFlow_);
        weDroppedLines_ = false;
        hwFlow_ = 0;
    }
    flowOptionsChanged();
}

// Called with mutex_ held whenever the input level changed.
void Port::checkReceiveFlow() {
    if (!open_.load()) return;
    std::size_t level = in_.size();
    bool swReceive = swFlow_ == SwFlow::Receive || swFlow_ == SwFlow::Both;
    if (swReceive) {
        // The two levels form a hysteresis, and the flag makes each signal go out once per
        // crossing. With the defaults, XOFF is sent at 7372 bytes and XON only at 819 or fewer; in
        // between nothing happens, so a level hovering near one limit does not flood the line with
        // flow characters.
        if (!weSentXoff_ && level >= bufferFull_) {
            weSentXoff_ = true;
            sendFlowChar(kXoff);
        } else if (weSentXoff_ && level <= bufferResume_) {
            weSentXoff_ = false;
            sendFlowChar(kXon);
        }
    }
    // Only the DTR and RTS bits concern our input; the two hfRequire bits hold back output and are
    // masked out. Hardware flow has its own flag, so it can be active together with software flow.
    unsigned lines = hwFlow_ & (hfUseDTR | hfUseRTS);
    if (lines) {
        if (!weDroppedLines_ && level >= bufferFull_) {
            weDroppedLines_ = true;
            setFlowLines(false, lines);
        } else if (weDroppedLines_ && level <= bufferResume_) {
            weDroppedLines_ = false;
            setFlowLines(true, lines);
        }
    }
}

void Port::deliverInput(const char* data, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool swTransmit = swFlow_ == SwFlow::Transmit || swFlow_ == SwFlow::Both;
    std::size_t stored = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = data[i];
        // With transmit flow on, these two bytes are commands from the peer and never reach the
        // reader. With it off they are stored as ordinary data, which a binary transfer depends
        // on.
        if (swTransmit && (c == kXon || c == kXoff)) {
            peerXoff_ = (c == kXoff);
            continue;
        }
        in_.push_back(c);
        ++stored;
    }
    // The trace takes the block as it came in, so flow characters removed above still appear in
    // it.
    if (tracing_ == LogState::On && n > 0) {
        appendLog(trace_, tracing_, formatSeconds(clock_.now() - logStart_) + " R " + escapeBytes(data, n) + "\n");
    }
    // A block of nothing but flow characters stores no bytes and must not fire the data triggers.
    if (stored) newInput_ = true;
    checkReceiveFlow();
}

std::size_t Port::peekOutput(char* dst, std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peerXoff_.load()) return 0;
    // The bytes are copied but stay queued until consumeOutput confirms them, so a short write
    // loses nothing: after a peek of 512 and a write of 300, consuming 300 leaves the other 212 at
    // the front.
    std::size_t k = std::min(n, out_.size());
    std::copy_n(out_.begin(), k, dst);
    return k;
}

void Port::consumeOutput(std::size_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    // flushOutBuffer may have emptied the queue since the peek, and the limit keeps the erase
    // below within range.
    k = std::min(k, out_.size());
    if (k == 0) return;
    // Output is traced here and not in putBlock, so the trace shows what went to the line and
    // when, without bytes that were flushed before they were written.
    if (tracing_ == LogState::On) {
        std::string bytes(out_.begin(), out_.begin() + std::ptrdiff_t(k));
        appendLog(trace_, tracing_, formatSeconds(clock_.now() - logStart_) + " W " + escapeBytes(bytes.data(), k) + "\n");
    }
    out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(k));
}

// ---- Triggers ----

int Port::addDataTrigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The limit of 64 counts triggers of all kinds together. Handles come from a counter that
    // removeTrigger does not turn back, so an old handle is not mistaken for a newer trigger.
    if (triggers_.size() >= 64) return ecNoMoreTriggers;
    int h = nextTrigger_++;
    triggers_[h] = Trigger{Trigger::Data};
    triggers_[h].armed = true;
    return h;
}

int Port::addTimerTrigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (triggers_.size() >= 64) return ecNoMoreTriggers;
    int h = nextTrigger_++;
    // A new timer starts disarmed and does nothing until setTimerTrigger gives it a deadline.
    // Status triggers likewise wait for setStatusTrigger, while data triggers work at once.
    triggers_[h] = Trigger{Trigger::Timer};
    return h;
}

int Port::addStatusTrigger(StatusTrigger kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (triggers_.size() >= 64) return ecNoMoreTriggers;
    int h = nextTrigger_++;
    Trigger t{Trigger::Status};
    t.status = kind;
    triggers_[h] = t;
    return h;
}

int Port::setTimerTrigger(int h, std::int64_t tickCount, bool activate) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = triggers_.find(h);
        if (it == triggers_.end() || it->second.kind != Trigger::Timer) return ecBadTriggerHandle;
        // Zero is allowed: the deadline is then the present moment, and an armed trigger fires at
        // the next dispatch.
        if (tickCount < 0) return ecTriggerTooLong;
        it->second.armed = activate;
        it->second.deadline = clock_.now() + ticks(tickCount);
        // A firing that was held off belongs to the old arming.
        std::erase_if(pending_, [h](auto& p) { return p.second == h; });
    }
    wake();
    return ecOK;
}

int Port::setStatusTrigger(int h, std::size_t level, bool activate) {
    bool needDcd = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = triggers_.find(h);
        if (it == triggers_.end() || it->second.kind != Trigger::Status) return ecBadTriggerHandle;
        // Free output space can never exceed outSize_, so a space trigger with a higher level
        // would never fire. For modem status the level has no meaning and is not checked.
        if (it->second.status != StatusTrigger::ModemStatus && level > outSize_) return ecTriggerTooLong;
        // The trigger stays disarmed while the carrier is read outside the lock below; otherwise a
        // dispatch in between could compare the line with the state from the previous arming.
        it->second.armed = false;
        it->second.level = level;
        std::erase_if(pending_, [h](auto& p) { return p.second == h; });
        needDcd = activate && it->second.status == StatusTrigger::ModemStatus;
        if (!needDcd) it->second.armed = activate;
    }
    if (needDcd) {
        bool dcd = checkDcd();
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle is looked up again because the trigger may have been removed while the lock
        // was released, which would leave the earlier iterator dangling.
        auto it = triggers_.find(h);
        if (it != triggers_.end()) {
            it->second.dcdWhenArmed = dcd;
            it->second.armed = true;
        }
    }
    wake();
    return ecOK;
}

int Port::removeTrigger(int h) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!triggers_.erase(h)) return ecBadTriggerHandle;
    std::erase_if(pending_, [h](auto& p) { return p.second == h; });
    return ecOK;
}

int Port::registerHandler(TriggerHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    int id = nextHandler_++;
    handlers_.emplace_back(id, std::move(handler));
    return id;
}

void Port::deregisterHandler(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(handlers_, [id](auto& e) { return e.first == id; });
}

void Port::setDataPointer(int slot, void* p) {
    // Slot numbers start at 1, and the array has one extra element so that they index it directly.
    // The port only stores the pointer; it neither frees it nor looks at what it points to.
    if (slot < 1 || slot > kDataSlots) return;
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot] = p;
}

void* Port::dataPointer(int slot) const {
    if (slot < 1 || slot > kDataSlots) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[slot];
}

void Port::setHandlerBusy(bool busy) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = busy;
        // Input that arrived while handlers were held off is announced once they may run.
        if (!busy && !in_.empty()) newInput_ = true;
    }
    if (!busy) wake();
}

TimePoint Port::nextTimerDeadline() {
    std::lock_guard<std::mutex> lock(mutex_);
    TimePoint next = TimePoint::max();
    for (auto& [h, t] : triggers_)
        if (t.kind == Trigger::Timer && t.armed) next = std::min(next, t.deadline);
    return next;
}

bool Port::anyModemStatusTrigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [h, t] : triggers_)
        if (t.kind == Trigger::Status && t.armed && t.status == StatusTrigger::ModemStatus) return true;
    return false;
}

void Port::dispatchTriggers() {
    bool dcd = false;
    // The carrier is read before the lock is taken, and only when an armed trigger needs it.
    // haveDcd also protects a modem status trigger armed just after this test: it is skipped in
    // this round instead of being compared with a value that was never read.
    bool haveDcd = anyModemStatusTrigger();
    if (haveDcd) dcd = checkDcd();

    std::unique_lock<std::mutex> lock(mutex_);
    auto fire = [this](unsigned msg, int h) {
        // A message already waiting for the same trigger is not added again, so many arrivals
        // during a hold-off lead to a single call once handlers may run.
        for (auto& p : pending_)
            if (p.first == msg && p.second == h) return;
        pending_.emplace_back(msg, h);
    };
    TimePoint now = clock_.now();
    std::size_t outUsed = out_.size();
    std::size_t outFree = outSize_ - std::min(outSize_, outUsed);
    for (auto& [h, t] : triggers_) {
        switch (t.kind) {
        case Trigger::Data:
            if (newInput_) fire(kTriggerAvail, h);
            break;
        case Trigger::Timer:
            if (t.armed && t.deadline <= now) {
                t.armed = false;
                fire(kTriggerTimer, h);
            }
            break;
        case Trigger::Status:
            if (!t.armed) break;
            // With outSize_ 8192, a space level of 1024 and 8000 bytes queued, 192 are free and
            // nothing happens; once the queue is down to 7168 the trigger fires. It is disarmed as
            // it fires, so the owner must call setStatusTrigger again for another.
            if ((t.status == StatusTrigger::OutputSpace && outFree >= t.level) ||
                (t.status == StatusTrigger::OutputLevel && outUsed <= t.level) ||
                (t.status == StatusTrigger::ModemStatus && haveDcd && dcd != t.dcdWhenArmed)) {
                t.armed = false;
                fire(kTriggerStatus, h);
            }
            break;
        }
    }
    // The flag is cleared only after the loop, so every data trigger sees the same arrival.
    newInput_ = false;

    // Handlers never nest: a handler that waits synchronously gets I/O, not re-entry.
    while (!pending_.empty() && !busy_.load() && handlerDepth_ == 0) {
        auto [msg, h] = pending_.front();
        // The entry leaves the queue before the handlers run, so the same trigger can fire anew
        // meanwhile. The loop condition is tested again for each message, so a handler that sets
        // the hold-off keeps the remaining ones queued.
        pending_.erase(pending_.begin());
        if (!triggers_.count(h)) continue;
        // The handlers are called from a copy with the lock released, so they may register,
        // deregister or do port I/O. A dispatch nested inside a handler still queues firings, and
        // this outer loop delivers them afterwards.
        auto handlers = handlers_;
        ++handlerDepth_;
        lock.unlock();
        for (auto& [id, fn] : handlers) {
            if (!fn) continue;
            // A failing handler must not take the dispatcher (and every later call) down.
            try {
                fn(msg, h, lParam());
            } catch (const std::exception& e) {
                // addLogText locks mutex_ itself, which works here because the lock is released
                // during the calls. The remaining handlers still get the message.
                addLogText(std::string("Trigger handler failed: ") + e.what());
            } catch (...) {
                addLogText("Trigger handler failed");
            }
        }
        // The lock is taken back before the depth is lowered, since the loop condition reads
        // pending_ next.
        lock.lock();
        --handlerDepth_;
    }
}

// ---- Dispatch log and byte trace ----

std::string Port::logName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logName_;
}

void Port::setLogName(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    logName_ = path;
}

std::string Port::traceName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return traceName_;
}

void Port::setTraceName(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    traceName_ = path;
}

std::size_t Port::logSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logSize_;
}

void Port::setLogSize(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Log and trace are each held to this size separately. Lowering it does not shorten what is
    // already collected.
    logSize_ = std::min(bytes, kMaxLogSize);
}

LogState Port::logging() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logging_;
}

LogState Port::tracing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tracing_;
}

void Port::setLogging(LogState s) {
    std::lock_guard<std::mutex> lock(mutex_);
    setLogState(logging_, log_, logName_, s);
}

void Port::setTracing(LogState s) {
    std::lock_guard<std::mutex> lock(mutex_);
    setLogState(tracing_, trace_, traceName_, s);
}

// Called with mutex_ held.
void Port::setLogState(LogState& state, std::string& buf, const std::string& path, LogState s) {
    switch (s) {
    case LogState::Off:
        buf.clear();
        state = s;
        break;
    case LogState::On:
        // Log and trace share one time origin, which is reset only while both are empty. If
        // logging starts 5 seconds into a trace that has entries, its first line shows 5.000 and
        // the two can be matched; a reset would make the trace times jump back.
        if (log_.empty() && trace_.empty()) logStart_ = clock_.now();
        state = s;
        break;
    case LogState::Pause:
        state = s;
        break;
    case LogState::Clear:
        buf.clear();
        break;
    case LogState::Dump:
    case LogState::Append:
        writeLogFile(path, buf, s == LogState::Append);
        buf.clear();
        // The state stays at Dump or Append. Entries are collected only in the On state, so
        // nothing more is added until On is set again.
        state = s;
        break;
    }
}

void Port::writeLogFile(const std::string& path, std::string& buf, bool append) {
    // Without a file name nothing is written, but setLogState empties the buffer all the same.
    if (path.empty()) return;
    // A log that cannot be written must not stop a fax call; the collection is dropped.
    const int fd = openNoFollow(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return;
    WriteAll(fd, buf.data(), buf.size());
    ::close(fd);
}

void Port::appendLog(std::string& buf, LogState state, std::string_view line) {
    if (state != LogState::On) return;
    if (buf.size() + line.size() > logSize_) return;  // the cap: later entries are dropped
    buf.append(line);
}

void Port::addLogEntry(int type, int subtype, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (logging_ != LogState::On) return;
    // An entry of type 3 and subtype 2 made 1.5 seconds after the start reads 1.500, then 3/2,
    // then the text.
    std::string line = formatSeconds(clock_.now() - logStart_) + "  " + std::to_string(type) + "/" +
                       std::to_string(subtype) + "  " + std::string(text) + "\n";
    appendLog(log_, logging_, line);
}

void Port::addLogText(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (logging_ != LogState::On) return;
    appendLog(log_, logging_, formatSeconds(clock_.now() - logStart_) + "  " + std::string(text) + "\n");
}

std::string Port::logContents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::string Port::traceContents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

}  // namespace kv::faxport
