// Settings, program and temporary folders on Linux.
#include "platform/folders.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace kv {
namespace fs = std::filesystem;

namespace {
// Answers where settings, program and temporary files live, and turns outside names into path
// components. Each lookup with an override checks it first under the one mutex shared by all
// three, then falls back to the environment or /proc/self/exe with the lock released. Results are
// worked out anew on each call, so a changed override or variable takes effect at once.
std::mutex overrideMutex;
fs::path settingsHomeOverride;
fs::path programFolderOverrideValue;
std::string executableNameOverride;

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
}  // namespace

fs::path settingsHome() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (!settingsHomeOverride.empty()) return settingsHomeOverride;
    }
    if (auto v = envOr("KV_SETTINGS_HOME"); !v.empty()) return v;
    // A relative value is passed over, as it would depend on the current directory.
    if (auto v = envOr("XDG_CONFIG_HOME"); !v.empty() && fs::path(v).is_absolute()) return v;
    if (auto home = envOr("HOME"); !home.empty()) return fs::path(home) / ".config";
    return fs::path("/tmp");
}

void setSettingsHomeOverride(const fs::path& folder) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    settingsHomeOverride = folder;
}

fs::path settingsFolderPath() { return settingsHome() / "Korvel Fax Server"; }

fs::path executablePath() {
    std::error_code ec;
    // When the link cannot be read the path is empty, and so are the folder and name derived from
    // it.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

fs::path programFolder() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (!programFolderOverrideValue.empty()) return programFolderOverrideValue;
    }
    return executablePath().parent_path();
}

std::string executableName() {
    {
        std::lock_guard<std::mutex> lock(overrideMutex);
        if (!executableNameOverride.empty()) return executableNameOverride;
    }
    return executablePath().stem().string();
}

void setProgramFolderOverride(const fs::path& folder) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    programFolderOverrideValue = folder;
}

void setExecutableNameOverride(const std::string& name) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    executableNameOverride = name;
}

fs::path systemTempFolder() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

fs::path makePrivateTempFolder(const std::string& purpose) {
    std::string safe;
    // The cast matters: isalnum() is undefined for negative char values. "in/1 a" becomes
    // "in_1_a".
    for (char c : purpose) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    if (safe.empty()) safe = "kv";
    std::string tmpl = (systemTempFolder() / ("kv-" + safe + "-XXXXXX")).string();
    // mkdtemp() replaces the X's in the buffer itself, so afterwards tmpl holds the name of the
    // folder made.
    if (!mkdtemp(tmpl.data()))
        throw fs::filesystem_error("mkdtemp", fs::path(tmpl), std::error_code(errno, std::generic_category()));
    return tmpl;
}

PrivateTempFolder::PrivateTempFolder(const std::string& purpose) : path_(makePrivateTempFolder(purpose)) {}

PrivateTempFolder::~PrivateTempFolder() {
    std::error_code ec;
    // The error_code form is used because an exception leaving a destructor would end the program;
    // a failed removal is passed over.
    fs::remove_all(path_, ec);
}

std::string localComputerName() {
    char buf[256] = {};
    // The last byte is held back and stays zero, since a cut-off host name may come without a
    // terminator.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string name(buf);
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name;
}

bool isSafePathComponent(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Read as unsigned, so that bytes of UTF-8 letters (0x80 and up) are not negative and taken
    // for control characters.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// A result that is not empty passes isSafePathComponent: "a/b" becomes "a_b" and ".." becomes "_".
std::string toPathComponent(const std::string& name) {
    if (name.empty()) return name;
    if (name == "." || name == "..") return "_";
    std::string out = name;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '/' || u == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    return out;
}

bool fileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace kv
