// Where the server finds its places on this machine: the per-user settings folder, private
// temporary folders, the program folder and the computer's name.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

// The folder under which "Korvel Fax Server" is made: $KV_SETTINGS_HOME when set (tests),
// else $XDG_CONFIG_HOME, else ~/.config. setSettingsHomeOverride takes precedence over all.
std::filesystem::path settingsHome();
void setSettingsHomeOverride(const std::filesystem::path& folder);  // empty: no override

// The settings folder: settingsHome() joined with "Korvel Fax Server".
std::filesystem::path settingsFolderPath();

// The executable's full path, its folder (the program folder, where "modems.ini" and the
// build scripts are installed) and its name without extension. Overridable for tests.
std::filesystem::path executablePath();
std::filesystem::path programFolder();
std::string executableName();
void setProgramFolderOverride(const std::filesystem::path& folder);
void setExecutableNameOverride(const std::string& name);

// The system's temporary folder; never changed by us.
std::filesystem::path systemTempFolder();

// A new folder of our own in the temporary folder, made by mkdtemp (mode 0700, unique name).
// Throws std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path makePrivateTempFolder(const std::string& purpose);

// A private temporary folder that is removed with its contents when it goes.
class PrivateTempFolder {
public:
    explicit PrivateTempFolder(const std::string& purpose);
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The host name up to its first "."; empty when it cannot be read.
std::string localComputerName();

// A text from outside (a client or computer name, an archive name) that is to become one
// path component: not empty, not "." or "..", no "/" or "\", no control characters.
bool isSafePathComponent(const std::string& name);
// The name made into one path component: separators and control characters become "_",
// "." and ".." become "_", an empty name stays empty.
std::string toPathComponent(const std::string& name);

// A regular file (or a link to one) at a path that is not empty.
bool fileExists(const std::string& path);

}  // namespace kv
