// Settings folders and the settings file. One table of keys drives both the loader and the
// saver, so the two cannot disagree on a section, a spelling or a default; the key
// spellings are those existing files use ("OutgoingFirstPUrgeDate" included).
#include "storage/settings.h"
#include "storage/settingsmerge.h"

#include "platform/sharedfiles.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "platform/accessrights.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "platform/screensaver.h"
#include "storage/archivelist.h"
#include "storage/funcs.h"
#include "storage/passwords.h"
#include "platform/ignored.h"

namespace kv {
namespace fs = std::filesystem;

// Empty means "not found yet": GetSettingsIniPath treats an empty AppIniFile as its cue to make
// the folder, while a value set beforehand is taken as it is.
std::string AppDataFolder;
std::string SettingsFolder;
std::string AppIniFile;
std::string DataPath;
std::string WorkingPath;
std::string TempPath;
std::string SendLogsPath;
std::string RecvLogsPath;

namespace {

// Held while the settings file path and the temp path are looked up and cached, so two threads
// asking first cannot both create or migrate the settings file. Reset takes it too.
std::recursive_mutex folderMutex;
// Filled on the first GetWindowsTempPath call; empty means not looked up yet.
std::string cachedTempPath;

// The error_code overload keeps an unreadable or missing path from throwing; it counts as "not a
// folder". isFile works the same way.
bool isFolder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

// ---- folders ---------------------------------------------------------------------------

std::string GetAppDataFolder() {
    const fs::path program = programFolder();
    const fs::path candidate = settingsHome();
    std::error_code ec;
    if (isFolder(candidate)) return candidate.string();
    fs::create_directories(candidate, ec);
    // Checks the result as well as the error, and falls back to the program folder when the
    // settings home cannot be made, so callers get a path either way.
    if (ec || !isFolder(candidate)) return program.string();
    return candidate.string();
}

std::string GetSettingsIniPath() {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    std::string result;
    // A known path skips the folder work and the migration, but the "modems.ini" step at the end
    // still runs on each call.
    if (!AppIniFile.empty()) {
        result = AppIniFile;
    } else {
        AppDataFolder = GetAppDataFolder();
        SettingsFolder = (fs::path(AppDataFolder) / "Korvel Fax Server").string();
        std::error_code ec;
        // create_directories returns true only when it made the folder, so the rights are narrowed
        // just for a new one; an existing folder keeps the rights it has.
        if (!isFolder(SettingsFolder) && fs::create_directories(SettingsFolder, ec))
            fs::permissions(SettingsFolder, fs::perms::owner_all, ec);  // it holds passwords
        const fs::path fresh = fs::path(SettingsFolder) / (executableName() + ".ini");
        const fs::path old = fs::path(SettingsFolder) / "kv2kserver.ini";
        // The new name is tested first: once it exists, "kv2kserver.ini" is ignored, which is what
        // makes the migration happen only once.
        if (isFile(fresh)) {
            AppIniFile = result = fresh.string();
        } else if (isFile(old)) {
            try {
                // The old file is parsed and written out again under the new name, readable and
                // writable by its owner only; the old one stays where it is.
                writeFileAtomically(fresh, IniFile(old).load().serialize(), 0600);
            } catch (const IniWriteError&) {
                kv::ignoreError("the settings file is left empty; the next call tries again");
            }
            // The path is cached only when the new file really exists. After a failed migration
            // both AppIniFile and the returned path stay empty, so the next call enters this
            // branch again instead of starting with blank settings over the old ones.
            if (isFile(fresh)) AppIniFile = result = fresh.string();
        } else {
            // Unlike the migration, there are no old settings to lose here, so the path is cached
            // before the write and kept even when the write fails.
            AppIniFile = result = fresh.string();
            try {
                writeFileAtomically(fresh, "[settings]\nDataPath=\n", 0600);
            } catch (const IniWriteError&) {
                kv::ignoreError("the first save reports the unwritable folder");
            }
        }
    }
    // SettingsFolder is empty when AppIniFile was set before the first call; there is then no
    // folder to copy into.
    if (!SettingsFolder.empty()) {
        const fs::path modems = fs::path(SettingsFolder) / "modems.ini";
        std::error_code ec;
        // A failed copy lands in `ec` and is dropped, so a missing template does not stop the
        // caller; the copy is tried again on the next call. An existing "modems.ini" is left
        // alone.
        if (!fs::exists(modems, ec)) fs::copy_file(programFolder() / "modems.ini", modems, ec);
    }
    return result;
}

// The settings file holds secrets of the user: it is theirs alone whoever made it.
IniFile SettingsIni() { return IniFile(GetSettingsIniPath(), 0600, true); }

// Reads as many numbered keys as "count" says and does not stop at a gap: count=3 with key 2 empty
// gives the addresses of keys 1 and 3. Keys above the count are not read, and a count of 0 or less
// gives an empty list.
std::vector<std::string> ModemEmailAddresses(const IniFile& ini, int modemNumber) {
    const std::string section = "F2EmailModem" + std::to_string(modemNumber);
    const int count = ini.readInteger(section, "count", 0);
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
        std::string address = ini.readString(section, std::to_string(i));
        if (!address.empty()) out.push_back(std::move(address));
    }
    return out;
}

std::string ReadDataPath() { return SettingsIni().readString("settings", "DataPath"); }

void WriteDataPath(const std::string& path) { SettingsIni().writeString("settings", "DataPath", path); }

std::string DefaultDataPath() {
    const char* home = std::getenv("HOME");
    // An unset and an empty HOME are treated alike, giving "/var/tmp/faxserver"; otherwise
    // "faxserver" is put below the home folder.
    return (fs::path(home && *home ? home : "/var/tmp") / "faxserver").string();
}

std::string ChooseDataPath() {
    // Reads the file anew and replaces whatever DataPath held, so the prompt depends on the stored
    // entry alone.
    DataPath = ReadDataPath();
    if (DataPath.empty()) {
        const auto chosen = prompter().chooseDataFolder(DefaultDataPath());
        // The session ended at the question: nothing is chosen, nothing stored.
        if (!chosen) return DataPath;
        DataPath = *chosen;
        // Stored before the folder is registered as shared, so the next start finds the entry and
        // does not ask again.
        WriteDataPath(DataPath);
    }
    addSharedFolder(DataPath);  // the clients write into it: nothing below it is reached through a link
    return DataPath;
}

std::string GetWindowsTempPath() {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    if (cachedTempPath.empty()) cachedTempPath = AddTrailingBackslash(systemTempFolder().string());
    return cachedTempPath;
}

// Clears the private temp path cache along with the public variables. A new cached folder has to
// join this list, or a test would see the folder of the one before it.
void ResetFolderVariablesForTest() {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    for (std::string* s : {&AppDataFolder, &SettingsFolder, &AppIniFile, &DataPath, &WorkingPath, &TempPath,
                           &SendLogsPath, &RecvLogsPath, &cachedTempPath})
        s->clear();
}

// ---- the key table ---------------------------------------------------------------------

namespace {

using S = SettingsVariables;
// Password is stored encoded in every case. FlaggedPassword may also be plain text in the file,
// and a separate Bool key tells which of the two it is.
enum class Kind { Text, Integer, Bool, DateTime, Password, FlaggedPassword };
// Defaults that depend on the clock. The table is built once per process, so a date placed in it
// directly would stay at the day of its first use; these markers are worked out at each load.
enum class DateDefault { Today, TimeOfDay };
using Member = std::variant<std::string S::*, int32_t S::*, bool S::*, double S::*>;
using Default = std::variant<const char*, int32_t, bool, double, DateDefault>;

// One row of the table. `kind` decides which alternative of `member` and `def` is fetched with
// std::get, so they must agree: Integer needs an int32_t member and an int32_t default, for
// example. A mismatch compiles but throws std::bad_variant_access when the row is used. Password
// rows carry a default that loadKey does not read.
struct KeyDef {
    const char* section;
    const char* key;
    Kind kind;
    Member member;
    Default def;
    bool S::*flag = nullptr;  // FlaggedPassword: its "...Encoded" variable
};

const char* const RA = "Remote Assistant";
const char* const AM = "Archive Manager";
// Differs from the "Settings" of the "Bar Style" row in case only; SaveSettingsWith has to tell
// the two spellings apart.
const char* const ST = "settings";
const char* const FE = "F2Email";
const char* const AP = "AutoPurge";

// In the loader's section order; the saver writes the same entries.
const std::vector<KeyDef>& keyTable() {
    // Rows are loaded from top to bottom, so each "...PassEncoded" row must stand before the
    // password it describes. The literal's type picks the default's alternative: a date default is
    // written 0.0, because a plain 0 would be held as an int32_t and dateDefault would throw on
    // it.
    static const std::vector<KeyDef> table = {
        {"Settings", "Bar Style", Kind::Integer, &S::BarStyle, 3},

        {RA, "UseRA", Kind::Bool, &S::UseRA, false},
        {RA, "PopHost", Kind::Text, &S::PopHost, ""},
        {RA, "PopPort", Kind::Integer, &S::PopPort, 110},
        {RA, "PopUser", Kind::Text, &S::RAPopUser, ""},
        {RA, "PopPass", Kind::Password, &S::RAPopPass, ""},
        {RA, "PopAddress", Kind::Text, &S::PopAddress, ""},
        {RA, "SmtpHost", Kind::Text, &S::SmtpHost, ""},
        {RA, "SmtpPort", Kind::Integer, &S::RASmtpPort, 25},
        {RA, "SmtpFromMail", Kind::Text, &S::SmtpFromMail, ""},
        {RA, "SmtpUser", Kind::Text, &S::RASmtpUser, ""},
        {RA, "SmtpPass", Kind::Password, &S::RASmtpPass, ""},
        {RA, "SmtpAuth", Kind::Integer, &S::RASmtpAuth, 0},
        {RA, "UseSSL", Kind::Bool, &S::UseSSL, false},
        {RA, "UseHTML", Kind::Bool, &S::UseHTML, false},
        {RA, "AutomateHTML", Kind::Bool, &S::AutomateHTML, false},
        {RA, "HTMLColor", Kind::Text, &S::HTMLColor, "#0000FF"},
        {RA, "HTMLFont", Kind::Text, &S::HTMLFont, "Tahoma"},
        {RA, "HTMLUseTableBorder", Kind::Bool, &S::HTMLUseTableBorder, false},
        {RA, "HTMLCompany", Kind::Text, &S::HTMLCompany, ""},
        {RA, "HTMLFTPAddress", Kind::Text, &S::HTMLFTPAddress, ""},
        {RA, "HTMLFTPUser", Kind::Text, &S::HTMLFTPUser, ""},
        {RA, "HTMLFTPPass", Kind::Password, &S::HTMLFTPPass, ""},
        {RA, "HTMLFTPPath", Kind::Text, &S::HTMLFTPPath, ""},
        {RA, "HTMLFTPPort", Kind::Integer, &S::HTMLFTPPort, 21},
        {RA, "HTMLWebOnNetwork", Kind::Bool, &S::HTMLWebOnNetwork, false},
        {RA, "HTMLNetPath", Kind::Text, &S::HTMLNetPath, ""},
        {RA, "HTMLFile", Kind::Text, &S::HTMLFile, "faxreport.htm"},
        {RA, "HTMLWebURL", Kind::Text, &S::HTMLWebURL, ""},
        {RA, "HTMLNotify", Kind::Bool, &S::HTMLNotify, false},
        {RA, "HTMLFTPRequireTLS", Kind::Bool, &S::HTMLFTPRequireTLS, false},
        {RA, "HTMLFTPAllowUntrustedHost", Kind::Text, &S::HTMLFTPAllowUntrustedHost, ""},
        {RA, "MaxPages", Kind::Integer, &S::RAMaxPages, 200},

        {AM, "EnableAutoArchive", Kind::Bool, &S::EnableAutoArchive, false},
        {AM, "AutoArchiveSent", Kind::Bool, &S::AutoArchiveSent, false},
        {AM, "AutoArchiveRecv", Kind::Bool, &S::AutoArchiveRecv, false},
        {AM, "AutoArchiveSentDays", Kind::Integer, &S::AutoArchiveSentDays, 30},
        {AM, "AutoArchiveRecvDays", Kind::Integer, &S::AutoArchiveRecvDays, 30},
        {AM, "AutoArchiveName", Kind::Text, &S::AutoArchiveName, "Default Archive"},
        {AM, "LastAutoSentDate", Kind::Text, &S::LastAutoSentDate, ""},
        {AM, "LastAutoRecvDate", Kind::Text, &S::LastAutoRecvDate, ""},
        {AM, "LastSentItems", Kind::Integer, &S::LastSentItems, 0},
        {AM, "LastRecvItems", Kind::Integer, &S::LastRecvItems, 0},
        {AM, "NotifyOnAutoArchive", Kind::Bool, &S::NotifyOnAutoArchive, false},
        {AM, "LastArchive", Kind::Text, &S::LastArchive, "Default Archive"},

        {ST, "PrependCSIDToFilename", Kind::Bool, &S::PrependCSIDToFilename, false},
        {ST, "ManualBackupPackLevel", Kind::Integer, &S::ManualBackupPackLevel, 4},
        {ST, "AutoBackupEnabled", Kind::Bool, &S::AutoBackupEnabled, false},
        {ST, "AutoBackFrequency", Kind::Integer, &S::AutoBackFrequency, 0},
        {ST, "AutoBackupInterval", Kind::Integer, &S::AutoBackupInterval, 7},
        {ST, "AutoBackupLastDateTime", Kind::DateTime, &S::AutoBackupLastDateTime, 0.0},
        {ST, "AutoBackupNextDateTime", Kind::DateTime, &S::AutoBackupNextDateTime, 0.0},
        {ST, "AutoBackupLastLocation", Kind::Text, &S::AutoBackupLastLocation, ""},
        {ST, "AutoBackupStartTime", Kind::DateTime, &S::AutoBackupStartTime, 0.0},
        {ST, "AutoBackupBasePath", Kind::Text, &S::AutoBackupBasePath, ""},
        {ST, "PrintStatusOnImage", Kind::Bool, &S::PrintStatusOnImage, false},
        {ST, "SplitPages", Kind::Bool, &S::SplitPages, false},
        {ST, "NoSaveAllPages", Kind::Bool, &S::NoSaveAllPages, false},
        {ST, "RejectOnNoCSID", Kind::Bool, &S::RejectOnNoCSID, false},
        {ST, "NoSetPermissions", Kind::Bool, &S::NoSetPermissions, false},
        {ST, "ModemResetCommand", Kind::Text, &S::ModemResetCommand, "ATZ"},
        {ST, "RecvGridAutoRow", Kind::Bool, &S::RecvGridAutoRow, false},
        {ST, "SendGridAutoRow", Kind::Bool, &S::SendGridAutoRow, false},
        {ST, "JobGridAutoRow", Kind::Bool, &S::JobGridAutoRow, false},
        {ST, "AutoPurgeIncoming", Kind::Bool, &S::AutoPurgeIncoming, false},
        {ST, "AutoPurgeOutgoing", Kind::Bool, &S::AutoPurgeOutgoing, false},
        {ST, "PurgeOutgoingDays", Kind::Integer, &S::PurgeOutgoingDays, 30},
        {ST, "PurgeIncomingDays", Kind::Integer, &S::PurgeIncomingDays, 30},
        {ST, "ManageScreenSavers", Kind::Bool, &S::ManageScreenSavers, true},
        {ST, "OutUseSerial", Kind::Bool, &S::OutUseSerial, false},
        {ST, "InUseSerial", Kind::Bool, &S::InUseSerial, false},
        {ST, "OutSerial", Kind::Integer, &S::OutSerial, 1},
        {ST, "InSerial", Kind::Integer, &S::InSerial, 1},
        {ST, "PrintIncomingOptionAdjusted", Kind::Bool, &S::PrintIncomingOptionAdjusted, false},
        {ST, "FaxGroup", Kind::Text, &S::FaxGroup, ""},
        {ST, "InitialAdminPassword", Kind::Password, &S::InitialAdminPassword, ""},

        {FE, "Enabled", Kind::Bool, &S::F2EmailEnabled, false},
        {FE, "SelectiveEnabled", Kind::Bool, &S::F2EmailSelectiveEnabled, false},
        {FE, "UsePdf", Kind::Bool, &S::F2EmailUsePdf, false},
        {FE, "Zip", Kind::Bool, &S::F2EmailZip, false},
        {FE, "SmtpServer", Kind::Text, &S::SmtpServer, ""},
        {FE, "SmtpPort", Kind::Integer, &S::F2EmailSmtpPort, 25},
        {FE, "SmtpUseSSL", Kind::Bool, &S::SmtpUseSSL, false},
        {FE, "FromAddress", Kind::Text, &S::FromAddress, ""},
        {FE, "SmtpAuth", Kind::Integer, &S::F2EmailSmtpAuth, 0},
        {FE, "SmtpUser", Kind::Text, &S::F2EmailSmtpUser, ""},
        {FE, "SmtpPassEncoded", Kind::Bool, &S::SmtpPassEncoded, false},
        {FE, "SmtpPass", Kind::FlaggedPassword, &S::F2EmailSmtpPass, "", &S::SmtpPassEncoded},
        {FE, "PopServer", Kind::Text, &S::PopServer, ""},
        {FE, "PopUser", Kind::Text, &S::F2EmailPopUser, ""},
        {FE, "PopPassEncoded", Kind::Bool, &S::PopPassEncoded, false},
        {FE, "PopPass", Kind::FlaggedPassword, &S::F2EmailPopPass, "", &S::PopPassEncoded},
        {FE, "AllowUntrustedHost", Kind::Text, &S::F2EmailAllowUntrustedHost, ""},

        {AP, "DoIncoming", Kind::Bool, &S::DoIncoming, false},
        {AP, "DoOutgoing", Kind::Bool, &S::DoOutgoing, false},
        {AP, "OutGoingDoDaily", Kind::Bool, &S::OutGoingDoDaily, true},
        {AP, "IncomingDoDaily", Kind::Bool, &S::IncomingDoDaily, true},
        {AP, "OutgoingInterval", Kind::Integer, &S::OutgoingInterval, 7},
        {AP, "IncomingInterval", Kind::Integer, &S::IncomingInterval, 7},
        {AP, "IncomingFirstPurgeDate", Kind::DateTime, &S::IncomingFirstPurgeDate, DateDefault::Today},
        {AP, "OutgoingFirstPUrgeDate", Kind::DateTime, &S::OutgoingFirstPurgeDate, DateDefault::Today},
        {AP, "OutgoingPerformTime", Kind::DateTime, &S::OutgoingPerformTime, DateDefault::TimeOfDay},
        {AP, "IncomingPerformTime", Kind::DateTime, &S::IncomingPerformTime, DateDefault::TimeOfDay},
        {AP, "OutgoingLastPurgeDate", Kind::DateTime, &S::OutgoingLastPurgeDate, 0.0},
        {AP, "IncomingLastPurgeDate", Kind::DateTime, &S::IncomingLastPurgeDate, 0.0},
        {AP, "OutgoingNextPurgeDate", Kind::DateTime, &S::OutgoingNextPurgeDate, 0.0},
        {AP, "IncomingNextPurgeDate", Kind::DateTime, &S::IncomingNextPurgeDate, 0.0},
        {AP, "OutgoingFaxAgeInDays", Kind::Integer, &S::OutgoingFaxAgeInDays, 30},
        {AP, "IncomingFaxAgeInDays", Kind::Integer, &S::IncomingFaxAgeInDays, 30},
    };
    return table;
}

bool sameSection(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Today gives the date without a time, TimeOfDay the time without a date. Any other DateTime row
// must hold a double.
double dateDefault(const Default& d) {
    if (const auto* dd = std::get_if<DateDefault>(&d)) {
        const TDateTime now = nowDateTime();
        return *dd == DateDefault::Today ? dateOf(now) : timeOf(now);
    }
    return std::get<double>(d);
}

// Fills one variable from its row. Numbers and dates that do not parse fall back to the row's
// default, so a damaged entry affects that one setting and loading goes on.
void loadKey(S& s, const KeyDef& k, const IniDocument& doc) {
    const std::string raw = doc.get(k.section, k.key);
    switch (k.kind) {
        case Kind::Text:
            // An empty value reads as missing: a key cleared by hand falls back to its default.
            s.*std::get<std::string S::*>(k.member) = raw.empty() ? std::get<const char*>(k.def) : raw;
            break;
        case Kind::Integer: {
            int32_t v;
            // `v` has no initial value and is read only when the parse succeeded.
            s.*std::get<int32_t S::*>(k.member) = parseIniInteger(raw, v) ? v : std::get<int32_t>(k.def);
            break;
        }
        case Kind::Bool: {
            int32_t v;
            // Every number other than 0 counts as true, so both "1" and "2" switch a setting on.
            s.*std::get<bool S::*>(k.member) = parseIniInteger(raw, v) ? v != 0 : std::get<bool>(k.def);
            break;
        }
        case Kind::DateTime: {
            const auto v = parseDateTime(raw);
            s.*std::get<double S::*>(k.member) = v ? *v : dateDefault(k.def);
            break;
        }
        case Kind::Password:
            s.*std::get<std::string S::*>(k.member) = DecodePassword(raw);
            break;
        case Kind::FlaggedPassword:
            // Relies on the flag having been loaded already by an earlier row. Plain text is taken
            // as it stands; the next full save encodes it and sets the flag.
            s.*std::get<std::string S::*>(k.member) = s.*k.flag ? DecodePassword(raw) : raw;
            break;
    }
}

// The reverse of loadKey. Both password kinds come out encoded whatever the flag says, so the
// caller must have set the flags to true before writing.
std::string saveText(const S& s, const KeyDef& k) {
    switch (k.kind) {
        case Kind::Text: return s.*std::get<std::string S::*>(k.member);
        case Kind::Integer: return std::to_string(s.*std::get<int32_t S::*>(k.member));
        case Kind::Bool: return s.*std::get<bool S::*>(k.member) ? "1" : "0";
        case Kind::DateTime: return formatDateTime(s.*std::get<double S::*>(k.member));
        case Kind::Password:
        case Kind::FlaggedPassword: return EncodePassword(s.*std::get<std::string S::*>(k.member));
    }
    return {};
}

// The access rights layer is handed these two values rather than reading Settings(), so they are
// passed on again after each load and each successful save.
void applyAccessSettings(const S& s) {
    SetNoSetPermissions(s.NoSetPermissions);
    SetFaxGroup(s.FaxGroup);
}

// Recomputes both directions in place from the last purge dates. `saving` matters only for a daily
// purge that already ran today.
void derivePurgeDates(S& s, bool saving) {
    const TDateTime today = dateOf(nowDateTime());
    s.IncomingNextPurgeDate = NextPurgeDate(s.DoIncoming, s.IncomingDoDaily, s.IncomingInterval,
                                            s.IncomingLastPurgeDate, s.IncomingNextPurgeDate, today, saving);
    s.OutgoingNextPurgeDate = NextPurgeDate(s.DoOutgoing, s.OutGoingDoDaily, s.OutgoingInterval,
                                            s.OutgoingLastPurgeDate, s.OutgoingNextPurgeDate, today, saving);
}

}  // namespace

// Built on the first call and shared by the whole process; the reference stays valid until exit.
// The lock is not taken here: code that needs SettingsLock takes it itself.
SettingsVariables& Settings() {
    static SettingsVariables vars;
    return vars;
}

std::mutex& SettingsLock() {
    static std::mutex lock;
    return lock;
}

// Works in days, with `today` a whole number. With today = 100 and an interval of 7, a last purge
// on 95 gives 102, while one on 90 gives 97, which is past and becomes 100.
TDateTime NextPurgeDate(bool doPurge, bool daily, int32_t interval, TDateTime lastPurge, TDateTime storedNext,
                        TDateTime today, bool saving) {
    // With purging off the stored date is kept, even one in the past.
    if (!doPurge) return storedNext;
    TDateTime next;
    // A last purge date of 0, the default, means no purge has run yet, so the first is due today.
    if (std::trunc(lastPurge) <= 0) {
        next = today;
    } else if (daily) {
        // When saving after today's purge the next one moves to tomorrow: 100 becomes 101. On
        // loading it stays today. The comparison is exact, so it holds only for a last purge
        // without a time part.
        next = (saving && lastPurge == today) ? today + 1 : today;
    } else {
        next = std::trunc(lastPurge) + interval;
    }
    // Keeps the result from lying before today, which also covers an interval of 0 or less.
    if (std::trunc(next) < today) next = today;
    return next;
}

// Order matters: all keys are read first, then the values derived from them are corrected, and the
// access rights layer gets its values last.
void LoadSettings() {
    const std::string version = GetExeVersion();
    IniFile ini = SettingsIni();
    // Done ahead of the version entry below and of later saves, which need to write this file.
    ClearReadOnly(ini.path().string());
    // One snapshot serves all keys and the version check, so the values come from the same state
    // of the file.
    const IniDocument doc = ini.load();
    S& s = Settings();
    s.ScreenSaverMissing.clear();
    s.ScreenSaverWasActive = screenSaver().present(s.ScreenSaverMissing);
    for (const KeyDef& k : keyTable()) loadKey(s, k, doc);

    // The stored archive may have been removed since the last run; the default name then takes its
    // place.
    if (!ArchiveExists(s.LastArchive)) s.LastArchive = "Default Archive";
    const TDateTime today = dateOf(nowDateTime());
    // A backup day that has passed is moved to today and keeps its time: with today = 100, 95.25
    // becomes 100.25. A time earlier today is left as it is, since only whole days are compared.
    if (std::trunc(s.AutoBackupNextDateTime) < today)
        s.AutoBackupNextDateTime = today + timeOf(s.AutoBackupNextDateTime);

    // Written only when this version has no entry yet, so the entry keeps the time of its first
    // start.
    if (!doc.valueExists("VersionHistory", version)) {
        try {
            ini.writeString("VersionHistory", version, formatDateShortTime(nowDateTime()));
        } catch (const IniWriteError&) {
            kv::ignoreError("a read-only settings file must not keep the server from starting");
        }
    }
    // Changes the variables only; the file gets the new dates at the next save.
    derivePurgeDates(s, false);
    applyAccessSettings(s);
}

bool DisableScreenSaver(std::string* why) {
    // True here means "nothing to complain about", not that a hold was taken.
    if (!Settings().ManageScreenSavers) return true;
    // A local string receives the reason because `why` may be null.
    std::string reason;
    if (screenSaver().inhibit("Korvel Fax Network Server is running", reason)) return true;
    if (why) *why = reason;
    return false;
}

void EnableScreenSaver() {
    // A hold taken at the start is let go even when the setting was switched off since:
    // nothing else would ever let it go while the program runs.
    screenSaver().release();
}

// A three-way merge over the table rows. If InSerial was 5 when the dialog opened, is still 5 in
// `edited` and has reached 9 in `into`, it stays 9; had the user typed 7, it would become 7.
// Variables without a row, such as ScreenSaverMissing, are not touched.
void MergeChangedSettings(S& into, const S& loaded, const S& edited) {
    for (const KeyDef& k : keyTable()) {
        // The member pointer can have any of four types; std::visit compiles the same comparison
        // for each, so a new kind of variable needs no change here.
        std::visit([&](auto member) {
            if (!(edited.*member == loaded.*member)) into.*member = edited.*member;
        }, k.member);
        if (k.flag && edited.*k.flag != loaded.*k.flag) into.*k.flag = edited.*k.flag;
    }
}

// Passes an empty function, which SaveSettingsWith tests for before calling.
void SaveSettings() { SaveSettingsWith({}); }

void SaveSettingsWith(const std::function<void(IniDocument&)>& more) {
    S& s = Settings();
    // Comes before the write so the file gets the new dates. This and the changes below stay in
    // the variables even when the write then fails.
    derivePurgeDates(s, true);
    if (s.LastArchive.empty()) s.LastArchive = "Default Archive";
    // saveText encodes these passwords in any case. Without the flags the next load would take the
    // encoded text for the password itself.
    s.SmtpPassEncoded = true;
    s.PopPassEncoded = true;
    IniFile ini = SettingsIni();
    ini.update([&](IniDocument& doc) {
        // The list sets the order in which sections are written. A section added to the table must
        // be added here too, or its keys would be loaded but never saved.
        for (const char* section : {"Settings", RA, AM, AP, ST, FE}) {
            for (const KeyDef& k : keyTable()) {
                // This comparison ignores case, so the "Settings" pass also matches the rows of
                // "settings". The exact comparison that follows leaves "Bar Style" to the first
                // pass and the other rows to the second.
                if (!sameSection(k.section, section)) continue;
                // "Settings" and "settings" are one section: write each key once.
                if (sameSection(section, ST) && std::string(section) != k.section) continue;
                // With no colour set the key is not touched, so an earlier colour in the file
                // remains; loading an empty or missing one gives "#0000FF".
                if (k.member == Member(&S::HTMLColor) && s.HTMLColor.empty()) continue;
                doc.set(k.section, k.key, saveText(s, k));
            }
        }
        doc.set(ST, "AppIniFile", ini.path().string());
        // Runs after the table, so the caller's edits win over a key written above.
        if (more) more(doc);
    });
    // Not reached when the save throws, so the access rights layer keeps its former values then.
    applyAccessSettings(s);
}

// Writes this one key without touching Settings().InSerial. The caller must keep the variable in
// step, because the next full save writes the variable over it; the same goes for SaveOutSerial.
void SaveInSerial(int32_t value) { SettingsIni().writeInteger("settings", "InSerial", value); }
void SaveOutSerial(int32_t value) { SettingsIni().writeInteger("settings", "OutSerial", value); }

std::string GetAutoBackupFolder() {
    return AddTrailingBackslash(Settings().AutoBackupBasePath) + formatMmDdYyyy(Settings().AutoBackupNextDateTime);
}

// Called to move the schedule on by one backup: the due date becomes the last date, and the start
// time supplies the next.
void ScheduleNextAutoBackup() {
    S& s = Settings();
    // Must come first: the folder name is built from AutoBackupNextDateTime, which still holds the
    // date now being closed.
    s.AutoBackupLastLocation = GetAutoBackupFolder();
    s.AutoBackupLastDateTime = s.AutoBackupNextDateTime;
    // Counts on from the previous start time, not from the current clock, so the time of day does
    // not drift. A frequency of 0 adds one day; any other adds the interval, so 100.5 with an
    // interval of 7 becomes 107.5.
    s.AutoBackupStartTime += s.AutoBackFrequency == 0 ? 1 : s.AutoBackupInterval;
    s.AutoBackupNextDateTime = s.AutoBackupStartTime;
    SaveSettings();
}

// Style 1 is the one case where tool bars and status bar differ. Numbers outside 1 to 4, including
// 0, get the standard look; a file without "Bar Style" loads as 3.
BarStyles BarStylesFor(int32_t barStyle) {
    switch (barStyle) {
        case 1: return {BarLook::Enhanced, BarLook::Flat};
        case 2: return {BarLook::Flat, BarLook::Flat};
        case 3: return {BarLook::Office2003, BarLook::Office2003};
        case 4: return {BarLook::XP, BarLook::XP};
        default: return {BarLook::Standard, BarLook::Standard};
    }
}

}  // namespace kv
