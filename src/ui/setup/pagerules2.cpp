// The maintenance and publishing pages' rules, kept apart from their widgets so that the
// dialog's tests check them without a display.
#include "ui/setup/pagerules2.h"

#include "maintenance/backuprestore.h"
#include "platform/text.h"
#include "ui/setup/pagerules1.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace kv::ui::setup {

namespace {

// Checks the backup, archive, gateway and HTML report pages, works out the next backup time,
// converts colours and runs the FTP test. The page checks give the first problem found as ready
// message text, testing for missing fields before the form of ports and names. Port texts go
// through ParsePort in all of them, so one range holds throughout. FtpTestReport receives the
// connecting function as an argument, and FtpAttemptOnce is the one that really talks to a server.
bool blank(const std::string& s) { return trimBlanks(s).empty(); }

// The missing-settings message: each listed name followed by a line break.
std::string missingList(const std::string& heading, const std::string& intro,
                        std::initializer_list<std::pair<bool, const char*>> items) {
    // The items hold a flag and a caption; those flagged true are listed, in the order the caller
    // wrote them.
    std::string text = heading + "\n\n" + intro + "\n\n";
    for (const auto& [missing, name] : items)
        if (missing) text += std::string(name) + "\n";
    return text;
}

// Takes both letter cases; -1 tells HtmlColorToRgb that the character is no hex digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr const char* kHtmlHeading = "HTML Fax Report Settings:";
constexpr const char* kGatewayHeading = "Remote Assistant Settings";
constexpr size_t kMaxFtpAddress = 255;

}  // namespace

// The result may lie before now, which means a backup is already due. With daily on, a last backup
// on day 100 and now on day 103, day 101 has passed, so the answer is day 103 at the set time.
// With an interval of 7 it is day 107.
TDateTime NextAutoBackup(bool daily, int32_t interval, TDateTime lastBackup, TDateTime timeOfDay, TDateTime now) {
    const TDateTime today = dateOf(now);
    const TDateTime time = timeOf(timeOfDay);
    // Zero stands for no backup so far; without this line the interval would be counted from day
    // 0.
    if (lastBackup == 0) return today + time;
    const TDateTime day = dateOf(lastBackup + (daily ? 1 : interval));
    return (day < today ? today : day) + time;
}

bool BackupBaseFolderAllowed(const std::string& chosen, const std::string& dataFolder) {
    return !maintenance::IsDataFolder(chosen, dataFolder);
}

// While auto backup is off the folder is not checked, so a stale name does not block the page.
std::optional<std::string> BackupPageProblem(bool enabled, const std::string& baseFolder) {
    if (!enabled || SetupFolderExists(baseFolder)) return std::nullopt;
    return std::string("Auto Backup Settings:\n\nThe base folder specified does not exist,\n"
                       "Please select an existing folder");
}

std::optional<std::string> ArchivePageProblem(bool enabled, bool sent, bool received) {
    if (!enabled || sent || received) return std::nullopt;
    return std::string("Auto Archive Settings:\n\nOne of the following options must be checked\n\n"
                       "Auto Archive Sent Faxes\nAuto Archive Received Faxes\n");
}

// The whole trimmed text must be the number: " 110 " gives 110, while "21x", "+25", "0" and
// "65536" give nothing. A number too large for int32_t is caught through ec.
std::optional<int32_t> ParsePort(const std::string& text) {
    const std::string t = trimBlanks(text);
    int32_t port = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// Passwords are tested with empty() and not blank(), so one made of spaces counts as present.
std::optional<std::string> GatewayPageProblem(const GatewayFields& f) {
    if (!f.enabled) return std::nullopt;
    // The e-mail address is required though the list has no line naming it.
    if (blank(f.popHost) || blank(f.popPort) || blank(f.popUser) || f.popPass.empty() || blank(f.popAddress) ||
        blank(f.smtpHost) || blank(f.smtpPort) || blank(f.from)) {
        std::string text = missingList(kGatewayHeading, "One or more of the following options is missing:",
                                       {{blank(f.popHost), "Incoming Mail Server"},
                                        {blank(f.popPort), "Pop Port"},
                                        {blank(f.popUser), "Pop User Name"},
                                        {f.popPass.empty(), "Pop Password"},
                                        {blank(f.smtpHost), "Smtp Mail Server"},
                                        {blank(f.smtpPort), "Smtp Port"}});
        // Added by hand as the last entry, without the line break that missingList puts after its
        // names.
        if (blank(f.from)) text += "Smtp From Email Address";
        return text;
    }
    // Comes after the missing check, so a blank port is reported as missing and not as a bad
    // number.
    if (!ParsePort(f.popPort) || !ParsePort(f.smtpPort))
        return missingList(kGatewayHeading, "The following ports must be whole numbers from 1 to 65535:",
                           {{!ParsePort(f.popPort), "Pop Port"}, {!ParsePort(f.smtpPort), "Smtp Port"}});
    // The SMTP login is demanded only for auth 1; other choices leave those two fields unchecked.
    if (f.auth == 1 && (blank(f.smtpUser) || f.smtpPass.empty()))
        return missingList(std::string(kGatewayHeading) + " (Server Authentication):",
                           "One or more of the following settings is missing:",
                           {{blank(f.smtpUser), "Smtp User Name"}, {f.smtpPass.empty(), "Smtp Password"}});
    return std::nullopt;
}

bool IsHtmlFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Separators and colons are refused so that the text stays a bare file name without folder or
    // drive. The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 letters
    // pass.
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
    const std::string lower = lowerAscii(name);
    auto endsWith = [&](const std::string& ext) {
        // The strict > refuses a bare extension: ".htm" alone fails, "Fax.HTML" passes through its
        // lower-case copy.
        return lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
    };
    return endsWith(".htm") || endsWith(".html");
}

// Takes the fields by reference because it also tidies the file name: blanks are trimmed and an
// empty name becomes kDefaultHtmlFile. An earlier problem returns before that, leaving the name as
// typed.
HtmlCheck HtmlPageProblem(HtmlFields& f) {
    const std::string heading = std::string(kHtmlHeading) + "\n\n";
    if (f.enabled && f.webOnNetwork && !SetupFolderExists(f.netPath))
        return {heading + (blank(f.netPath) ? "The network path is missing" : "The network path does not exist"),
                HtmlCheck::Focus::NetPath};
    if (f.enabled && !f.webOnNetwork) {
        if (blank(f.ftpAddress) || blank(f.ftpUser) || f.ftpPass.empty() || blank(f.ftpPath))
            return {missingList(kHtmlHeading, "One or more of the following settings is missing:",
                                {{blank(f.ftpAddress), "FTP Address"},
                                 {blank(f.ftpUser), "FTP User Name"},
                                 {f.ftpPass.empty(), "FTP Password"},
                                 {blank(f.ftpPath), "FTP Server Path"}}),
                    HtmlCheck::Focus::None};
        // A blank port is accepted, in step with FtpTestReport, which then uses 21.
        if (!blank(f.ftpPort) && !ParsePort(f.ftpPort))
            return {heading + "The FTP port must be a whole number from 1 to 65535", HtmlCheck::Focus::FtpPort};
    }
    f.file = trimBlanks(f.file);
    if (f.file.empty()) f.file = kDefaultHtmlFile;
    // Checked even when the report is disabled, since this part stands outside the enabled tests.
    if (!IsHtmlFileName(f.file))
        return {heading + "The html file must have a .htm or .html file extension", HtmlCheck::Focus::File};
    return {};
}

// Asks for the same four fields as HtmlPageProblem but ignores the port, whose errors
// FtpTestReport words itself.
bool FtpTestAvailable(const HtmlFields& f) {
    return !f.webOnNetwork && !blank(f.ftpAddress) && !blank(f.ftpUser) && !f.ftpPass.empty() && !blank(f.ftpPath);
}

// The "#" is optional, but exactly six digits must follow, so three-digit forms are refused.
// "#1a2B3c" gives 26, 43 and 60.
std::optional<Rgb> HtmlColorToRgb(const std::string& text) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '#') t.remove_prefix(1);
    if (t.size() != 6) return std::nullopt;
    int v[6];
    for (size_t i = 0; i < 6; ++i)
        if ((v[i] = hexDigit(t[i])) < 0) return std::nullopt;
    return Rgb{v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
}

std::string RgbToHtmlColor(const Rgb& rgb) {
    char text[8];
    // Masking keeps each part to two digits, so the text fills the buffer exactly: "#", six digits
    // and the closing zero. A part of 300 is written as 2c, its low byte.
    std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb.red & 0xff, rgb.green & 0xff, rgb.blue & 0xff);
    return text;
}

// Returns the error text, or an empty string for success. An empty folder tests the login alone,
// and exceptions other than FtpError pass on to the caller.
std::string FtpAttemptOnce(const maintenance::FtpLogin& login, const std::string& folder) {
    maintenance::ReportFtp ftp;
    try {
        ftp.Login(login);
        if (!folder.empty()) ftp.ChangeDir(folder);
    } catch (const maintenance::FtpError& e) {
        return e.untrustedCertificate() ? std::string(e.what()) + "\n" + kFtpUntrustedCertificateNote : e.what();
    }
    try {
        ftp.Logout();
    } catch (const maintenance::FtpError&) {
        // What was tried worked, whether or not the server says goodbye.
    }
    return {};
}

std::string FtpTestReport(const HtmlFields& f, const FtpAttempt& attempt) {
    maintenance::FtpLogin login;
    // Trimmed before it is cut, so leading blanks do not use up the 255 bytes.
    login.host = trimBlanks(f.ftpAddress).substr(0, kMaxFtpAddress);
    login.user = f.ftpUser;
    login.password = f.ftpPass;
    login.requireTls = f.ftpRequireTls;
    login.allowUntrustedHost = f.ftpAllowUntrustedHost;
    std::string text = "Login Test...\n";
    const std::optional<int32_t> port = blank(f.ftpPort) ? std::optional<int32_t>(21) : ParsePort(f.ftpPort);
    // An unusable port ends the test before any connection is tried.
    if (!port) return text + "Result: Login Failed\nError Message: The port must be a whole number from 1 to 65535\n\n";
    login.port = *port;
    // The empty folder limits this first attempt to the login. The second attempt logs in again
    // and adds the path, so a failure there can be reported as a path problem.
    if (const std::string error = attempt(login, ""); !error.empty())
        return text + "Result: Login Failed\nError Message: " + error + "\n\n";
    text += "Result: OK, Login was successful\n\nPath Test...\n";
    if (const std::string error = attempt(login, trimBlanks(f.ftpPath)); !error.empty())
        return text + "Result: Navigate to Path Failed\nError Message: " + error + "\n\n";
    return text + "Result: OK, Navigate to path was successful\n";
}

}  // namespace kv::ui::setup
