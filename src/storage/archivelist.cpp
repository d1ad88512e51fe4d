// Archive list over the settings file.
#include "storage/archivelist.h"

#include <filesystem>
#include <system_error>

#include "platform/folders.h"
#include "storage/buildtables.h"
#include "storage/dbregistry.h"
#include "storage/funcs.h"
#include "storage/settings.h"

namespace kv {
namespace fs = std::filesystem;

namespace {
// Keeps named archive folders as entries of one settings section and decides from the disk, on
// each request, which of them can be used. ArchiveExists turns a name into a folder through
// GetArchivePath, and both list functions filter their result through it. Listing and building are
// separate steps: AddArchive writes only the entry and CreateArchiveTables makes only one table,
// so a new archive shows up once its entry and both tables are there.
constexpr const char* kSection = "Archives";
std::string defaultArchiveFolder() { return AddTrailingBackslash(DataPath) + "Archives"; }
}  // namespace

std::string GetArchivePath(const std::string& name) {
    // Archive names are compared without case, the default one's too.
    if (db::equalsNoCase(name, kDefaultArchive)) return defaultArchiveFolder();
    return SettingsIni().readString(kSection, name);
}

bool ArchiveExists(const std::string& name) {
    const std::string folder = GetArchivePath(name);
    if (folder.empty()) return false;
    // With an error code the checks return false instead of throwing, so an unreachable folder
    // counts as not usable.
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::is_regular_file(fs::path(folder) / "sentarchive.dat", ec) &&
           fs::is_regular_file(fs::path(folder) / "recvarchive.dat", ec);
}

void ReadArchiveList(std::vector<std::string>& list) {
    list.clear();
    auto entries = SettingsIni().sectionValues(kSection);
    if (entries.empty()) list.push_back(kDefaultArchive);
    for (auto& e : entries) list.push_back(std::move(e.first));
    // Walks from the end, so an erase shifts only entries already checked: erasing 1 of 0..2 moves
    // old 2 to 1, and 0 comes next.
    for (size_t i = list.size(); i-- > 0;)
        if (!ArchiveExists(list[i])) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
}

void GetArchiveList(std::vector<std::string>& list) {
    // The entry must be written before the list is read. The default archive still appears only if
    // its tables exist.
    if (SettingsIni().sectionValues(kSection).empty()) AddArchive(kDefaultArchive, defaultArchiveFolder());
    ReadArchiveList(list);
}

bool IsValidArchiveName(const std::string& name) {
    return isSafePathComponent(name) && name.find('=') == std::string::npos && name.front() != '[' &&
           name.front() != ';' && name.front() != ' ' && name.back() != ' ';
}

bool AddArchive(const std::string& name, const std::string& folder) {
    if (!IsValidArchiveName(name)) return false;
    IniFile ini = SettingsIni();
    // A listed name succeeds but keeps its old folder; the one passed in is ignored.
    if (ini.valueExists(kSection, name)) return true;
    ini.writeString(kSection, name, folder);
    return true;
}

void RemoveArchive(const std::string& name) { SettingsIni().deleteKey(kSection, name); }

bool CreateArchiveTables(const std::string& folder, const std::string& kind, std::string& message) {
    const bool sent = kind == "S";
    const fs::path script = programFolder() / (sent ? "BuildSentArchive.sql" : "BuildRecvArchive.sql");
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) {
        message = "SQL File Does not exist";
        return false;
    }
    try {
        // The error code is not read: a folder that could not be made fails the build below, whose
        // text becomes the message.
        fs::create_directories(folder, ec);
        db::runBuildScript(folder, sent ? "sentarchive" : "recvarchive", programFolder());
        return true;
    } catch (const std::exception& e) {
        message = e.what();
        return false;
    }
}

}  // namespace kv
