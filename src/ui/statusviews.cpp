/*
 * Holds the parts of the main window's state views that work without widgets: the lock rule, the
 * chart data, the lock file and the clock text. AppLock keeps the only state; the other functions
 * build their result from their arguments or act on the data folder.
 */
#include "ui/statusviews.h"

#include "platform/accessrights.h"
#include "platform/datetime.h"
#include "platform/sharedfiles.h"
#include "storage/funcs.h"

#include <algorithm>

namespace kv::ui {

bool AppLock::FollowsLock(const std::string& command) {
    // What stays usable while locked: the lock command, the Settings menu itself, the tray's
    // "Show Window" and the status bar.
    static const std::set<std::string> open = {"btnLockApp", "SettingsMenu", "ShowWindow1"};
    return !open.count(command);
}

void AppLock::setEnabled(bool enabled) { locked_ = !enabled; }

// A refused password box leaves the lock untouched. Passing locked_ as the enabled flag flips it:
// true calls setEnabled(true), which stores false.
bool AppLock::toggle(const std::function<bool()>& askPassword) {
    if (!askPassword()) return false;
    setEnabled(locked_);
    return true;
}

UsageChart ModemUsage(const std::string& view, const PerModem<int64_t>& sent, const PerModem<int64_t>& received,
                      int modemRows) {
    UsageChart c;
    if (view == "S") c.titles = {"Modem Traffic Distribution", "  Outgoing Transmissions", "        Bytes Sent"};
    else if (view == "R") c.titles = {"Modem Traffic Distribution", "  Incoming Transmissions", "     Bytes Received"};
    else c.titles = {"Modem Traffic Distribution", "  Combined Transmissions", "     Total Bytes"};
    // Zero or fewer rows give a chart with titles and no slices; m starts at 1 because modem
    // numbers do.
    const int n = std::min(modemRows, kMaxModems);
    for (int m = 1; m <= n; ++m) {
        int64_t v = view == "S" ? sent[m] : view == "R" ? received[m] : sent[m] + received[m];
        c.slices.push_back({"Modem # " + std::to_string(m), static_cast<double>(v), ModemChartColor(m)});
    }
    return c;
}

std::filesystem::path LockFilePath(const std::filesystem::path& dataFolder) { return dataFolder / "KVLock.lck"; }

void CreateLockFile(const std::filesystem::path& dataFolder) {
    const std::string path = LockFilePath(dataFolder).string();
    // Rights are changed only on a file that was written.
    if (!writeWholeFile(path, {})) return;
    GrantFullAccess(path);
    ClearReadOnly(path);
}

void DeleteLockFile(const std::filesystem::path& dataFolder) {
    const std::string path = LockFilePath(dataFolder).string();
    std::error_code ec;
    // symlink_status looks at the name itself, so a dangling link still counts as present and is
    // removed.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    ClearReadOnly(path);
    GrantFullAccess(path);
    removeFileNoFollow(path);
}

std::string ClockText(double now) { return formatDateShortTime(now); }

}  // namespace kv::ui
