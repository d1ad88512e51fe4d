// The per-machine settings: the folder variables (settings, data, working and temp
// folders), the settings file with its one-time migration, and the settings variables that
// one table of keys loads from and saves to that file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/inifile.h"

namespace kv {

// ---- folder variables (written on the main thread during start-up only) ---------------
extern std::string AppDataFolder;   // the folder the settings folder is made in
extern std::string SettingsFolder;  // AppDataFolder joined with "Korvel Fax Server"
extern std::string AppIniFile;      // the settings file; set by GetSettingsIniPath
extern std::string DataPath;        // the data folder shared with the clients
extern std::string WorkingPath;     // DataPath joined with "working"
extern std::string TempPath;        // the temp folder, always with a trailing separator
extern std::string SendLogsPath;
extern std::string RecvLogsPath;

std::string GetAppDataFolder();
// The settings file's full path: the executable's name with ".ini" in SettingsFolder. The
// first call makes the folder, migrates "kv2kserver.ini" once or creates the file holding
// an empty "DataPath", and copies "modems.ini" from the program folder when missing.
std::string GetSettingsIniPath();
IniFile SettingsIni();  // the settings file, opened by name
// A modem's mail forward addresses: section "F2EmailModem<n>", keys 1..count, empty
// entries skipped.
std::vector<std::string> ModemEmailAddresses(const IniFile& ini, int modemNumber);

std::string ReadDataPath();
void WriteDataPath(const std::string& path);
// The data folder offered on first start (in place of "c:\faxserver").
std::string DefaultDataPath();
// DataPath from the settings file; on the very first start (empty entry) the prompter asks
// for it, offering DefaultDataPath(), and the answer is stored. Returns DataPath, empty
// when the session ended at the question (then nothing was stored).
std::string ChooseDataPath();
// The system temp folder with a trailing separator, found once; never changed by us.
std::string GetWindowsTempPath();

// Forgets every cached folder (tests start each case from a clean home).
void ResetFolderVariablesForTest();

// ---- settings variables ----------------------------------------------------------------
struct SettingsVariables {
    // "Settings"
    int32_t BarStyle = 0;
    // "Remote Assistant"
    bool UseRA = false;
    std::string PopHost;
    int32_t PopPort = 0;
    std::string RAPopUser, RAPopPass, PopAddress, SmtpHost;
    int32_t RASmtpPort = 0;
    std::string SmtpFromMail, RASmtpUser, RASmtpPass;
    int32_t RASmtpAuth = 0;
    bool UseSSL = false, UseHTML = false, AutomateHTML = false;
    std::string HTMLColor, HTMLFont;
    bool HTMLUseTableBorder = false;
    std::string HTMLCompany, HTMLFTPAddress, HTMLFTPUser, HTMLFTPPass, HTMLFTPPath;
    int32_t HTMLFTPPort = 0;
    bool HTMLWebOnNetwork = false;
    std::string HTMLNetPath, HTMLFile, HTMLWebURL;
    bool HTMLNotify = false;
    bool HTMLFTPRequireTLS = false;  // report uploads only over TLS
    // The one FTP server whose certificate the administrator accepts unchecked; empty (the
    // default): every certificate and host name is verified.
    std::string HTMLFTPAllowUntrustedHost;
    int32_t RAMaxPages = 0;  // pages one gateway fax may have
    // "Archive Manager"
    bool EnableAutoArchive = false, AutoArchiveSent = false, AutoArchiveRecv = false;
    int32_t AutoArchiveSentDays = 0, AutoArchiveRecvDays = 0;
    std::string AutoArchiveName, LastAutoSentDate, LastAutoRecvDate;
    int32_t LastSentItems = 0, LastRecvItems = 0;
    bool NotifyOnAutoArchive = false;
    std::string LastArchive;
    // "settings"
    bool PrependCSIDToFilename = false;
    int32_t ManualBackupPackLevel = 0;
    bool AutoBackupEnabled = false;
    int32_t AutoBackFrequency = 0, AutoBackupInterval = 0;
    TDateTime AutoBackupLastDateTime = 0, AutoBackupNextDateTime = 0;
    std::string AutoBackupLastLocation;
    TDateTime AutoBackupStartTime = 0;
    std::string AutoBackupBasePath;
    bool PrintStatusOnImage = false, SplitPages = false, NoSaveAllPages = false, RejectOnNoCSID = false,
         NoSetPermissions = false;
    std::string ModemResetCommand;
    bool RecvGridAutoRow = false, SendGridAutoRow = false, JobGridAutoRow = false;
    bool AutoPurgeIncoming = false, AutoPurgeOutgoing = false;
    int32_t PurgeOutgoingDays = 0, PurgeIncomingDays = 0;
    bool ManageScreenSavers = false, OutUseSerial = false, InUseSerial = false;
    int32_t OutSerial = 0, InSerial = 0;
    bool PrintIncomingOptionAdjusted = false;
    std::string FaxGroup;  // the group that gets full access; empty: the data folder's group
    // The installation's initial administrator password, given to a new options row; kept
    // here rather than built into the table scripts, and stored encoded like every password.
    std::string InitialAdminPassword;
    // "F2Email"
    bool F2EmailEnabled = false, F2EmailSelectiveEnabled = false, F2EmailUsePdf = false, F2EmailZip = false;
    std::string SmtpServer;
    int32_t F2EmailSmtpPort = 0;
    bool SmtpUseSSL = false;
    std::string FromAddress;
    int32_t F2EmailSmtpAuth = 0;
    std::string F2EmailSmtpUser;
    bool SmtpPassEncoded = false;
    std::string F2EmailSmtpPass, PopServer, F2EmailPopUser;
    bool PopPassEncoded = false;
    std::string F2EmailPopPass;
    // The one mail server whose certificate the administrator accepts unchecked; empty
    // (the default): every certificate and host name is verified.
    std::string F2EmailAllowUntrustedHost;
    // "AutoPurge"
    bool DoIncoming = false, DoOutgoing = false, OutGoingDoDaily = false, IncomingDoDaily = false;
    int32_t OutgoingInterval = 0, IncomingInterval = 0;
    TDateTime IncomingFirstPurgeDate = 0, OutgoingFirstPurgeDate = 0;
    TDateTime OutgoingPerformTime = 0, IncomingPerformTime = 0;
    TDateTime OutgoingLastPurgeDate = 0, IncomingLastPurgeDate = 0;
    TDateTime OutgoingNextPurgeDate = 0, IncomingNextPurgeDate = 0;
    int32_t OutgoingFaxAgeInDays = 0, IncomingFaxAgeInDays = 0;
    // Not keys: whether there was a screen saver to hold off at load, and why not.
    bool ScreenSaverWasActive = false;
    std::string ScreenSaverMissing;

    bool operator==(const SettingsVariables&) const = default;
};

// The process-wide settings variables; zero until LoadSettings.
SettingsVariables& Settings();

// Fills every variable from the settings file, derives the backup and purge dates and
// records this version's first start. Hands NoSetPermissions and FaxGroup to the access
// rights layer.
void LoadSettings();
// Derives the next purge dates and writes every variable in one atomic save; throws
// IniWriteError ("Unable to write to ...") and leaves the old file when that fails.
void SaveSettings();
// SaveSettings with further edits of the settings file in the same atomic save.
void SaveSettingsWith(const std::function<void(IniDocument&)>& more);
void SaveInSerial(int32_t value);
void SaveOutSerial(int32_t value);
// AutoBackupBasePath joined with AutoBackupNextDateTime as "mmddyyyy".
std::string GetAutoBackupFolder();
void ScheduleNextAutoBackup();
// When ManageScreenSavers is on, holds the screen saver off; otherwise nothing. False, with
// the reason in `why`, when it could not be held off. Enable lets a hold go (none: nothing).
bool DisableScreenSaver(std::string* why = nullptr);
void EnableScreenSaver();

// The next-purge rule for one direction. Exposed for the purge timers.
TDateTime NextPurgeDate(bool doPurge, bool daily, int32_t interval, TDateTime lastPurge, TDateTime storedNext,
                        TDateTime today, bool saving);

// Tool-bar and status-bar looks for "Bar Style".
enum class BarLook { Standard, Enhanced, Flat, Office2003, XP };
struct BarStyles {
    BarLook toolBars;
    BarLook statusBar;
};
BarStyles BarStylesFor(int32_t barStyle);

// Held by the mailer thread while it takes over new mail settings.
std::mutex& SettingsLock();

}  // namespace kv
