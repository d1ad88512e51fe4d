// XDG autostart entry for the program.
#include "platform/autostart.h"

#include <system_error>

#include "platform/folders.h"
#include "platform/inifile.h"
#include "platform/ignored.h"

namespace kv {
namespace fs = std::filesystem;

namespace {
// One Exec argument, quoted as the desktop entry format asks; the line is a string value,
// so its backslashes are escaped once more.
std::string execArgument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else if (c == '\n' || c == '\r') out += ' ';
        else out += c;
    }
    return out;
}
}  // namespace

fs::path AutostartEntryPath() { return settingsHome() / "autostart" / (executableName() + ".desktop"); }

void AddToAutostart() {
    const fs::path entry = AutostartEntryPath();
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    const std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Korvel Fax Network Server\n"
        "Exec=" + execArgument(executablePath().string()) + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    try {
        writeFileAtomically(entry, text, 0644);
    } catch (const IniWriteError&) {
        kv::ignoreError("autostart is a convenience; an entry that cannot be written leaves things as they were");
    }
}

void RemoveFromAutostart() {
    std::error_code ec;
    fs::remove(AutostartEntryPath(), ec);
}

}  // namespace kv
