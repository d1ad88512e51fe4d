// The rules of the settings dialog's maintenance and publishing pages, free of widgets:
// when the next automatic backup runs, which backup base folder is taken, what each of
// these pages refuses at OK, the HTML report's file name and colour, and the FTP test.
#pragma once

#include "maintenance/reportftp.h"
#include "platform/datetime.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kv::ui::setup {

// ---- Automatic Backup -------------------------------------------------------------------

// The next automatic backup: the last one's day plus 1 (daily) or `interval` days, at the
// chosen time of day; today at that time when that day is past or there was no backup.
TDateTime NextAutoBackup(bool daily, int32_t interval, TDateTime lastBackup, TDateTime timeOfDay, TDateTime now);

inline constexpr const char* kBackupDataFolderRefused =
    "Backup to the application data folder is not allowed, please choose another folder.";

// Whether a browsed folder may hold the automatic backups: never the data folder itself.
bool BackupBaseFolderAllowed(const std::string& chosen, const std::string& dataFolder);

// The Automatic Backup page's refusal at OK, if any.
std::optional<std::string> BackupPageProblem(bool enabled, const std::string& baseFolder);

// ---- Archive Manager --------------------------------------------------------------------

std::optional<std::string> ArchivePageProblem(bool enabled, bool sent, bool received);

// ---- ports --------------------------------------------------------------------------------

// A port box's value: a whole number from 1 to 65535, blanks around it allowed.
std::optional<int32_t> ParsePort(const std::string& text);

// ---- Remote Assistant (the mail gateway) ------------------------------------------------

struct GatewayFields {
    bool enabled = false;
    std::string popHost, popPort, popUser, popPass, popAddress;
    std::string smtpHost, smtpPort, from;
    int32_t auth = 0;  // SmtpAuth: 0 none, 1 user name and password, 2 mail login
    std::string smtpUser, smtpPass;
};

// The mail-gateway page's refusal at OK, if any; never holds a password.
std::optional<std::string> GatewayPageProblem(const GatewayFields& f);

// ---- HTML Fax Reporting -----------------------------------------------------------------

inline constexpr const char* kDefaultHtmlFile = "faxreport.htm";

// A plain file name (no folder part) ending in ".htm" or ".html", in any case.
bool IsHtmlFileName(const std::string& name);

struct HtmlFields {
    bool enabled = false;
    bool webOnNetwork = false;
    std::string netPath;
    std::string ftpAddress, ftpUser, ftpPass, ftpPath, ftpPort;
    std::string file;
    // Kept in the settings file only: TLS required, the server whose certificate is taken.
    bool ftpRequireTls = false;
    std::string ftpAllowUntrustedHost;
};

struct HtmlCheck {
    enum class Focus { None, NetPath, FtpPort, File };
    std::string message;  // empty: the page passes
    Focus focus = Focus::None;
};

// The HTML report page's refusal at OK. An empty file name is first given the default,
// also while reporting is off, so `f.file` may change.
HtmlCheck HtmlPageProblem(HtmlFields& f);

// "Test Settings" is offered for an FTP server: not on the network and all four boxes filled.
bool FtpTestAvailable(const HtmlFields& f);

struct Rgb {
    int red = 0, green = 0, blue = 0;
    bool operator==(const Rgb&) const = default;
};
// "#rrggbb" (the "#" optional, any case); nothing for any other text.
std::optional<Rgb> HtmlColorToRgb(const std::string& text);
// "#" and two lower-case hexadecimal digits for red, green and blue.
std::string RgbToHtmlColor(const Rgb& rgb);

// One FTP attempt: log in, change to `folder` unless it is empty, log out; "" when that
// worked, else the reason (never holding the password), with what to do when the server's
// certificate was the problem.
using FtpAttempt = std::function<std::string(const maintenance::FtpLogin&, const std::string& folder)>;
std::string FtpAttemptOnce(const maintenance::FtpLogin& login, const std::string& folder);
// What the test adds after a certificate the client could not verify.
inline constexpr const char* kFtpUntrustedCertificateNote =
    "The server's certificate could not be verified.  If you trust this server, name it in the setting "
    "HTMLFTPAllowUntrustedHost (section Remote Assistant of the settings file) and test again.";

// "Test Settings": logs in with the page's FTP boxes (an empty port is 21) and, when that
// worked, tries the server path; both results as the test's box shows them.
std::string FtpTestReport(const HtmlFields& f, const FtpAttempt& attempt = FtpAttemptOnce);

}  // namespace kv::ui::setup
