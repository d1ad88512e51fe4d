// A Port on a tty or pseudo-terminal: termios in raw mode, one dispatcher thread that
// polls the device and runs the trigger handlers, exclusive open (UUCP lock file, flock,
// TIOCEXCL on real ttys), and the modem lines through ioctls on real ttys or through the
// emulator's control socket "<path>.ctl" on its pseudo-terminals.
#pragma once

#include <condition_variable>
#include <thread>

#include "platform/faxport.h"

namespace kv::faxport {

class TtyPort final : public Port {
public:
    explicit TtyPort(Clock& clock = systemClock());
    ~TtyPort() override;

    // Folder for UUCP lock files ("LCK..ttyS0"). Empty (default): /var/lock for real ttys
    // and none for pseudo-terminals; a folder given here is used for every device.
    void setLockDir(const std::string& dir);
    std::string lockDir() const;
    bool usesControlSocket() const;  // the device has an emulator control socket

    int setDtr(bool on) override;
    int setRts(bool on) override;
    bool checkDcd() override;
    bool checkCts() override;
    bool checkDsr() override;
    bool checkRi() override;
    bool lineLost() override;
    int setLine(long baud, char parity = 'N', int dataBits = 8, int stopBits = 1) override;
    void processEvents() override;
    bool waitForInput(TimePoint deadline) override;
    void pauseUntil(TimePoint deadline) override;
    bool onDispatcherThread() const override;
    void post(std::function<void()> fn) override;
    void invoke(std::function<void()> fn) override;

protected:
    int openDevice() override;
    void closeDevice() override;
    void discardDeviceOutput() override;
    void wake() override;
    void sendFlowChar(char c) override;
    void setFlowLines(bool on, unsigned opts) override;
    void flowOptionsChanged() override;

private:
    void run();
    void ioCycle(int timeoutMs);  // dispatcher thread: poll, read, write, posted work
    int pollTimeoutMs();
    bool modemLine(int bit);       // TIOCM_* on ttys; from STATUS on the control socket
    int setModemLine(int bit, bool on);
    std::string control(const std::string& command);  // one control-socket round trip
    int applyTermios();           // with fdMutex_ held
    int acquireLock(const std::string& resolved);
    void releaseLock();

    std::thread thread_;
    std::thread::id threadId_;
    // Waits of a handler running on the dispatcher (its pauses, its reads) cycle the port
    // but never run posted work: that work may free what the waiting handler still uses.
    int nested_ = 0;  // dispatcher thread only
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};

    std::mutex fdMutex_;  // the descriptor and its termios; closed only on the dispatcher
    int fd_ = -1;
    bool realTty_ = false;
    bool lineDead_ = false;  // hang-up on the device: stop polling it for input
    char parity_ = 'N';
    int dataBits_ = 8, stopBits_ = 1;
    long cachedBaud_ = 19200;  // copies for applyTermios under fdMutex_
    unsigned cachedHw_ = 0;

    mutable std::mutex ctlMutex_;
    std::string ctlPath_;
    int ctlFd_ = -1;

    mutable std::mutex lockMutex_;
    std::string lockDir_, lockFile_;

    std::mutex postMutex_;
    std::deque<std::function<void()>> posted_;
    bool postsEnded_ = false;  // the dispatcher ended: posts run on their caller

    std::mutex inputMutex_;  // waiters for input on other threads
    std::condition_variable inputCv_;
};

}  // namespace kv::faxport
