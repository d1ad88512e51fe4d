// The state views of the main window without widgets: the lock, the modem usage chart and
// the status-bar texts and pictures.
#pragma once

#include "common/modemnumbers.h"
#include "storage/modemsini.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kv::ui {

inline constexpr const char* kMainCaption = "Korvel Fax Network Server";
inline constexpr const char* kLockCaption = "&Lock Application";
inline constexpr const char* kUnlockCaption = "&UnLock Application";

// Pictures of the tool-bar image list that the window shows.
enum StatusImage {
    ImageTimerOn = 7,   // fax timer running (the core's picture number)
    ImageTimerOff = 8,  // fax timer stopped
    ImageForwardingOn = 18,
    ImageForwardingOff = 19,
    ImageLockClosed = 25,
    ImageLockOpen = 26
};

// Locking the window with the administrator password. Locked means the lock command reads
// "&UnLock Application"; while locked every command but the lock command, the Settings menu
// itself and "Show Window" is refused, by its handler as well as by its disabled item.
class AppLock {
public:
    // The commands that follow the lock: tool-bar buttons, the items of the menus File,
    // Utilities, Modems and Help, "S&ettings" and "&Fax Forwarding Options", the tree, the
    // pages and the tray's Quit.
    static bool FollowsLock(const std::string& command);

    bool locked() const { return locked_; }
    // SetApplicationEnabled: false locks, true unlocks.
    void setEnabled(bool enabled);
    std::string lockCommandCaption() const { return locked_ ? kUnlockCaption : kLockCaption; }
    int lockCommandImage() const { return locked_ ? ImageLockOpen : ImageLockClosed; }
    std::string windowCaption() const { return locked_ ? std::string(kMainCaption) + " [LOCKED]" : kMainCaption; }
    // Whether a command may run now.
    bool permits(const std::string& command) const { return !locked_ || !FollowsLock(command); }

    // The password box's OK: enabled only for a non-empty text that the check accepts.
    static bool passwordOk(const std::string& typed, const std::function<bool(const std::string&)>& isPassword) {
        return !typed.empty() && isPassword(typed);
    }
    // The lock command: `askPassword` shows the password box and returns true on OK (the
    // seam where the box plugs in). OK toggles the lock; Cancel changes nothing.
    bool toggle(const std::function<bool()>& askPassword);

private:
    bool locked_ = false;
};

// The Modem Usage chart.
struct UsageSlice {
    std::string label;
    double value = 0;
    RgbColor color{};
};
struct UsageChart {
    std::vector<std::string> titles;
    std::vector<UsageSlice> slices;
};
// View "S" sent bytes, "R" received bytes, anything else both; one slice per modem row (at
// most kMaxModems), labelled by its position.
UsageChart ModemUsage(const std::string& view, const PerModem<int64_t>& sent, const PerModem<int64_t>& received,
                      int modemRows);

// "KVLock.lck" in the data folder, there while the repair dialog is open: created empty
// (replacing one that is there) with full access, errors ignored; removed when present.
std::filesystem::path LockFilePath(const std::filesystem::path& dataFolder);
void CreateLockFile(const std::filesystem::path& dataFolder);
void DeleteLockFile(const std::filesystem::path& dataFolder);

// The clock panel: the date and the time without seconds.
std::string ClockText(double now);

}  // namespace kv::ui
