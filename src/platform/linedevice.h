// Line devices in place of the telephony API: a named device stands for a modem on a tty
// (settings section "LineDevices", "name=/dev/ttyUSB0"). Opening and closing the line open
// and close its serial port; the outcome arrives later on the main event loop as the
// events OnTapiPortOpen, OnTapiPortClose and OnTapiFail, as the server expects of a line.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/evl.h"
#include "platform/faxport.h"

namespace kv::faxport {

// The configured line devices: name -> device path, in settings order.
using LineDeviceTable = std::function<std::vector<std::pair<std::string, std::string>>()>;
void setLineDeviceTable(LineDeviceTable table);  // empty: no line devices
// Reads section "LineDevices" of the settings file at `iniPath` on each lookup.
LineDeviceTable iniLineDeviceTable(std::string iniPath);
std::vector<std::string> lineDeviceNames();
std::string lineDevicePath(const std::string& name);  // names match without case; empty if none

class LineDevice;
using LineDeviceEvent = std::function<void(LineDevice& sender)>;

class LineDevice {
public:
    // The events are delivered on `loop`'s thread.
    explicit LineDevice(evl::EventLoop& loop);
    ~LineDevice();
    LineDevice(const LineDevice&) = delete;
    LineDevice& operator=(const LineDevice&) = delete;

    std::string name() const { return name_; }
    void setName(const std::string& n) { name_ = n; }
    std::string selectedDevice() const { return selectedDevice_; }
    void setSelectedDevice(const std::string& d) { selectedDevice_ = d; }
    Port* comPort() const { return port_; }
    void setComPort(Port* port) { port_ = port; }
    int answerOnRing() const { return answerOnRing_; }
    void setAnswerOnRing(int rings) { answerOnRing_ = rings; }
    bool showTapiDevices() const { return showTapiDevices_; }
    void setShowTapiDevices(bool on) { showTapiDevices_ = on; }
    bool filterUnsupportedDevices() const { return filterUnsupported_; }
    void setFilterUnsupportedDevices(bool on) { filterUnsupported_ = on; }

    LineDeviceEvent onTapiPortOpen, onTapiPortClose, onTapiFail;

    // Opens the selected device's line on the assigned port (which must be in TAPI mode or
    // may be any port). Returns at once; OnTapiPortOpen or OnTapiFail follows on the loop.
    void openTapiPort();
    // Closes the line (a call in progress drops with it); OnTapiPortClose follows.
    void closeTapiPort();
    bool lineOpen() const { return opened_; }
    int lastError() const { return lastError_; }  // of the last failed open, else ecOK

    // Message numbers on the device's own loop target.
    static constexpr uint32_t kPortOpenMessage = 0x8001;
    static constexpr uint32_t kPortCloseMessage = 0x8002;
    static constexpr uint32_t kFailMessage = 0x8003;

private:
    intptr_t handle(evl::Message& m);

    evl::EventLoop& loop_;
    evl::TargetId target_ = 0;
    std::string name_, selectedDevice_;
    Port* port_ = nullptr;
    int answerOnRing_ = 1;
    bool showTapiDevices_ = false, filterUnsupported_ = true;
    bool opened_ = false;
    int lastError_ = ecOK;
};

}  // namespace kv::faxport
