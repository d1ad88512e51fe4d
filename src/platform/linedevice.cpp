// Line devices: named ttys opened and closed as lines, their outcome posted to the loop.
#include "platform/linedevice.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/inifile.h"

namespace kv::faxport {

namespace {

// Resolves device names to tty paths through one replaceable table function, and turns opening or
// closing a line into an event delivered later. openTapiPort looks up the selected name, opens the
// assigned port and posts the outcome to the device's own loop target, where handle picks the
// callback. The table is shared by the whole process and guarded by this mutex; a LineDevice's own
// fields have no lock.
std::mutex gTableMutex;
LineDeviceTable& tableSlot() {
    static LineDeviceTable t;
    return t;
}

std::vector<std::pair<std::string, std::string>> currentTable() {
    LineDeviceTable t;
    {
        // Only the copy is made under the lock. The table function may read a file, and it could
        // call setLineDeviceTable itself without deadlocking.
        std::lock_guard<std::mutex> lock(gTableMutex);
        t = tableSlot();
    }
    return t ? t() : std::vector<std::pair<std::string, std::string>>{};
}

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

}  // namespace

void setLineDeviceTable(LineDeviceTable table) {
    std::lock_guard<std::mutex> lock(gTableMutex);
    tableSlot() = std::move(table);
}

LineDeviceTable iniLineDeviceTable(std::string iniPath) {
    return [path = std::move(iniPath)] { return IniFile(path).sectionValues("LineDevices"); };
}

std::vector<std::string> lineDeviceNames() {
    std::vector<std::string> names;
    for (auto& [name, path] : currentTable())
        if (!path.empty()) names.push_back(name);
    return names;
}

std::string lineDevicePath(const std::string& name) {
    // The first matching entry wins, even when its path is empty; openTapiPort reports an empty
    // path as ecBadId.
    for (auto& [n, path] : currentTable())
        if (sameName(n, name)) return path;
    return {};
}

LineDevice::LineDevice(evl::EventLoop& loop) : loop_(loop) {
    target_ = loop_.addTarget("LineDevice", [this](evl::Message& m) { return handle(m); });
}

LineDevice::~LineDevice() {
    loop_.removeTarget(target_);  // events still queued are dropped with the device
    // The port is borrowed, so it must still exist here if the line was opened.
    if (opened_ && port_) port_->close();
}

void LineDevice::openTapiPort() {
    std::string path = lineDevicePath(selectedDevice_);
    int rc = ecOK;
    if (!port_) {
        rc = ecPortNotOpen;
    } else if (path.empty()) {
        rc = ecBadId;
    } else if (!port_->isOpen()) {
        // A port that is already open skips this branch: it keeps its path, rc stays ecOK and the
        // open event is still posted.
        port_->setDevicePath(path);
        rc = port_->open(true);
    }
    lastError_ = rc;
    opened_ = rc == ecOK;
    // Posted rather than called, so the caller returns before its handler runs. Handlers get no
    // code and read lastError() instead.
    loop_.post(target_, evl::Message(rc == ecOK ? kPortOpenMessage : kFailMessage, rc));
}

void LineDevice::closeTapiPort() {
    if (port_ && port_->isOpen()) port_->close();  // the port drops DTR: a call hangs up
    opened_ = false;
    loop_.post(target_, evl::Message(kPortCloseMessage));
}

intptr_t LineDevice::handle(evl::Message& m) {
    LineDeviceEvent* event = nullptr;
    switch (m.id) {
    case kPortOpenMessage: event = &onTapiPortOpen; break;
    case kPortCloseMessage: event = &onTapiPortClose; break;
    case kFailMessage: event = &onTapiFail; break;
    default: return 0;
    }
    if (*event) (*event)(*this);
    return 0;
}

}  // namespace kv::faxport
