// The settings dialog's backup, purge, archive, mail-gateway and HTML report pages: their
// rules on a fixed clock and on real folders, "Test Settings" against a loopback FTP
// server, and the pages themselves under the offscreen platform.
#include <gtest/gtest.h>

#include "setup_fixture.h"
#include "ui_support.h"
#include "ui/ellipslabel.h"
#include "ui/setup/gatewaypages.h"
#include "ui/setup/maintpages.h"
#include "ui/setup/pagerules2.h"
#include "ui/setup/serversetup.h"

#include "../delivery/mail_fixtures.h"
#include "../maintenance/html_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimeEdit>

namespace {

namespace fs = std::filesystem;
namespace su = kv::ui::setup;
using kv::CivilDateTime;
using kv::encodeDateTime;

// Seconds are fixed at 0, so two values built from the same five numbers format alike. The
// arguments run from year down to minute. Where only a time of day matters, callers pass
// 1899-12-30, the zero day of a TDateTime.
kv::TDateTime at(int y, int mo, int d, int h, int mi) { return encodeDateTime(CivilDateTime{y, mo, d, h, mi, 0}); }

TEST(SetupPages2Rules, NextAutoBackupOnAFixedClock) {
    // Every row shares this moment, 10:30 on 17 December. The first row therefore expects a time
    // already past, today at 02:00: the day after the last run was the 15th, and a missed day
    // moves up to today, not to tomorrow.
    const kv::TDateTime now = at(2026, 12, 17, 10, 30);
    struct Case {
        const char* what;
        // The daily rows also carry an interval of 7, to show that it is ignored: a last run on
        // the 17th gives the 18th, not the 24th.
        bool daily;
        int interval;
        // Zero stands for no backup so far. The answer is then today, whatever the interval: the
        // row with 3 days still expects 17 December.
        kv::TDateTime last;
        // Just the time of day counts here; the date part may be 1899-12-30 or 2026-01-02. With a
        // last run on the 16th at 22:45, an interval of 2 and a time of 01:00, the next run is the
        // 18th at 01:00.
        kv::TDateTime time;
        kv::TDateTime next;
    } cases[] = {
        {"daily at 02:00, last three days ago: today", true, 7, at(2026, 12, 14, 2, 0), at(1899, 12, 30, 2, 0),
         at(2026, 12, 17, 2, 0)},
        {"every 7 days at 23:00, last yesterday: in six days", false, 7, at(2026, 12, 16, 23, 0),
         at(1899, 12, 30, 23, 0), at(2026, 12, 23, 23, 0)},
        {"daily, last today: tomorrow", true, 7, at(2026, 12, 17, 2, 0), at(1899, 12, 30, 2, 0),
         at(2026, 12, 18, 2, 0)},
        {"no backup yet: today at the chosen time", false, 3, 0, at(2026, 1, 2, 6, 15), at(2026, 12, 17, 6, 15)},
        {"the last day's own time of day is not kept", false, 2, at(2026, 12, 16, 22, 45), at(1899, 12, 30, 1, 0),
         at(2026, 12, 18, 1, 0)},
    };
    // Comparing formatted text lets a failure print two readable dates, with the row's description
    // after them.
    for (const Case& c : cases)
        EXPECT_EQ(kv::formatDateTime(su::NextAutoBackup(c.daily, c.interval, c.last, c.time, now)),
                  kv::formatDateTime(c.next))
            << c.what;
}

TEST(SetupPages2Rules, BackupBaseFolderIsNeverTheDataFolderAndMustExist) {
    kvtest::TempDir data{"kvsetupdata"}, other{"kvsetupother"};
    EXPECT_FALSE(su::BackupBaseFolderAllowed(data.path().string(), data.path().string()));
    // A trailing slash must not make the data folder look like a different one.
    EXPECT_FALSE(su::BackupBaseFolderAllowed(data.path().string() + "/", data.path().string()));
    // Folder "x" is never created here, so the ".." has to be resolved even though the path runs
    // through a name that does not exist.
    EXPECT_FALSE(su::BackupBaseFolderAllowed((data.path() / "x" / "..").string(), data.path().string()));
    EXPECT_TRUE(su::BackupBaseFolderAllowed(other.path().string(), data.path().string()));
    // A folder below the data folder is allowed. Nothing here creates "backups", so this rule does
    // not ask for existence; BackupPageProblem does that separately.
    EXPECT_TRUE(su::BackupBaseFolderAllowed((data.path() / "backups").string(), data.path().string()));

    // With backups off the path is not judged, so even an empty one passes.
    EXPECT_EQ(su::BackupPageProblem(false, ""), std::nullopt);
    EXPECT_EQ(su::BackupPageProblem(true, other.path().string()), std::nullopt);
    const std::string missing =
        "Auto Backup Settings:\n\nThe base folder specified does not exist,\nPlease select an existing folder";
    // An empty path gets the same message as a folder that is gone, so the user sees one
    // instruction for both.
    EXPECT_EQ(su::BackupPageProblem(true, ""), missing);
    EXPECT_EQ(su::BackupPageProblem(true, (other.path() / "gone").string()), missing);
}

TEST(SetupPages2Rules, ArchivingNeedsARule) {
    // The first argument is the main switch. While it is off, having no rule is no problem; once
    // it is on, either of the other two is enough by itself.
    EXPECT_EQ(su::ArchivePageProblem(false, false, false), std::nullopt);
    EXPECT_EQ(su::ArchivePageProblem(true, true, false), std::nullopt);
    EXPECT_EQ(su::ArchivePageProblem(true, false, true), std::nullopt);
    EXPECT_EQ(su::ArchivePageProblem(true, false, false),
              "Auto Archive Settings:\n\nOne of the following options must be checked\n\n"
              "Auto Archive Sent Faxes\nAuto Archive Received Faxes\n");
}

TEST(SetupPages2Rules, PortsAreWholeNumbersFrom1To65535) {
    struct Case {
        // Blanks around the number are accepted, but a sign or trailing letters are not. The last
        // row does not fit in 32 bits and must come back as no port, just like 0 and 65536 on
        // either side of the range.
        const char* text;
        std::optional<int32_t> port;
    } cases[] = {{"1", 1}, {" 995 ", 995}, {"65535", 65535}, {"0", std::nullopt}, {"65536", std::nullopt},
                 {"-21", std::nullopt}, {"21x", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(su::ParsePort(c.text), c.port) << '"' << c.text << '"';
}

// A complete set of fields that passes GatewayPageProblem. Tests spoil one or more fields of a
// fresh copy, so a reported problem can come from those changes alone. The two passwords and the
// two ports differ, which lets a mix-up between the POP and SMTP values show.
su::GatewayFields fullGateway() {
    su::GatewayFields f;
    f.enabled = true;
    f.popHost = "pop.example.test";
    f.popPort = "995";
    f.popUser = "fax";
    f.popPass = "Pop-Secret-1";
    f.popAddress = "fax@example.test";
    f.smtpHost = "smtp.example.test";
    f.smtpPort = "587";
    f.from = "fax@example.test";
    // With 1 the SMTP user name and password are required. With 2 they are not, and the page
    // stores 0 for no authentication.
    f.auth = 1;
    f.smtpUser = "fax";
    f.smtpPass = "Smtp-Secret-2";
    return f;
}

TEST(SetupPages2Rules, GatewayListsEveryMissingSettingAndBadPort) {
    EXPECT_EQ(su::GatewayPageProblem(fullGateway()), std::nullopt);
    // Default fields are switched off and mostly empty, and they pass because nothing is required
    // until the gateway is enabled.
    su::GatewayFields off;
    EXPECT_EQ(su::GatewayPageProblem(off), std::nullopt);

    su::GatewayFields f = fullGateway();
    // A box holding just a blank counts as missing, the same as a cleared one. The message must
    // name the settings in a fixed order, incoming mail first and SMTP after it.
    f.popHost = " ";
    f.popPass.clear();
    f.smtpPort.clear();
    f.from.clear();
    EXPECT_EQ(su::GatewayPageProblem(f), "Remote Assistant Settings\n\nOne or more of the following options is "
                                         "missing:\n\nIncoming Mail Server\nPop Password\nSmtp Port\n"
                                         "Smtp From Email Address");

    f = fullGateway();
    f.popAddress.clear();
    EXPECT_EQ(su::GatewayPageProblem(f),
              "Remote Assistant Settings\n\nOne or more of the following options is missing:\n\n");

    f = fullGateway();
    // Both ports are filled in but out of range, which leads to a message of their own. An empty
    // port is listed among the missing settings instead, as with smtpPort above.
    f.popPort = "0";
    f.smtpPort = "70000";
    EXPECT_EQ(su::GatewayPageProblem(f), "Remote Assistant Settings\n\nThe following ports must be whole numbers "
                                         "from 1 to 65535:\n\nPop Port\nSmtp Port\n");

    f = fullGateway();
    // The login account is reported under its own heading, apart from the general list of missing
    // settings. The fields stay empty for the next check, where changing auth alone makes the page
    // pass.
    f.smtpUser.clear();
    f.smtpPass.clear();
    EXPECT_EQ(su::GatewayPageProblem(f), "Remote Assistant Settings (Server Authentication):\n\nOne or more of the "
                                         "following settings is missing:\n\nSmtp User Name\nSmtp Password\n");
    f.auth = 2;  // mail login needs no SMTP account
    EXPECT_EQ(su::GatewayPageProblem(f), std::nullopt);
}

TEST(SetupPages2Rules, HtmlFileNameIsAPlainHtmOrHtmlName) {
    struct Case {
        // The extension matches in either case, but there must be a name before it, so ".htm"
        // alone fails. Both kinds of slash are refused, which keeps the report from being placed
        // in another folder, and a newline after the extension is refused too.
        const char* name;
        bool ok;
    } cases[] = {{"faxreport.htm", true}, {"Report.HTML", true}, {"a.html", true}, {".txt", false},
                 {"report.txt", false}, {"../a.htm", false},   {"web/a.htm", false}, {"a\\b.htm", false},
                 {".htm", false},       {"a.htm\n", false},    {"", false}};
    for (const Case& c : cases) EXPECT_EQ(su::IsHtmlFileName(c.name), c.ok) << '"' << c.name << '"';

    su::HtmlFields f;  // reporting off: only the file name is looked at
    EXPECT_TRUE(su::HtmlPageProblem(f).message.empty());
    EXPECT_EQ(f.file, "faxreport.htm");
    for (const char* bad : {".txt", "../a.htm"}) {
        // The file name is checked even with reporting off, and focus tells the page which box to
        // send the user back to.
        f.file = bad;
        const su::HtmlCheck check = su::HtmlPageProblem(f);
        EXPECT_EQ(check.message, "HTML Fax Report Settings:\n\nThe html file must have a .htm or .html file extension")
            << bad;
        EXPECT_EQ(check.focus, su::HtmlCheck::Focus::File);
    }
}

TEST(SetupPages2Rules, HtmlPublishingNeedsAnExistingNetworkPathOrTheFtpAccount) {
    kvtest::TempDir net{"kvsetupnet"};
    su::HtmlFields f;
    f.enabled = true;
    f.webOnNetwork = true;
    // Setting the address this early also shapes a later step: once the FTP account is used,
    // neither the address nor the user name is among the missing settings, which leaves just the
    // password and the path.
    f.ftpAddress = "ftp.example.test";  // not looked at while the web server is on the network
    EXPECT_FALSE(su::FtpTestAvailable(f));
    EXPECT_EQ(su::HtmlPageProblem(f).message, "HTML Fax Report Settings:\n\nThe network path is missing");
    // An empty path and a path to a folder that is not there get different messages, and the
    // second also puts the focus on the path box.
    f.netPath = (net.path() / "gone").string();
    const su::HtmlCheck gone = su::HtmlPageProblem(f);
    EXPECT_EQ(gone.message, "HTML Fax Report Settings:\n\nThe network path does not exist");
    EXPECT_EQ(gone.focus, su::HtmlCheck::Focus::NetPath);
    f.netPath = net.path().string();
    EXPECT_TRUE(su::HtmlPageProblem(f).message.empty());

    // From here the FTP account is judged and netPath no longer matters. The port is never set
    // before the bad value further down, yet the page passes, so its default has to be a valid
    // one.
    f.webOnNetwork = false;
    f.ftpUser = "web";
    EXPECT_FALSE(su::FtpTestAvailable(f));
    EXPECT_EQ(su::HtmlPageProblem(f).message, "HTML Fax Report Settings:\n\nOne or more of the following settings "
                                              "is missing:\n\nFTP Password\nFTP Server Path\n");
    f.ftpPass = "Ftp-Secret-3";
    f.ftpPath = "web";
    EXPECT_TRUE(su::FtpTestAvailable(f));
    EXPECT_TRUE(su::HtmlPageProblem(f).message.empty());
    // A bad port is reported by itself, after all the required settings are present, and it moves
    // the focus to the port box.
    f.ftpPort = "0";
    const su::HtmlCheck port = su::HtmlPageProblem(f);
    EXPECT_EQ(port.message, "HTML Fax Report Settings:\n\nThe FTP port must be a whole number from 1 to 65535");
    EXPECT_EQ(port.focus, su::HtmlCheck::Focus::FtpPort);
}

TEST(SetupPages2Rules, HtmlColourRoundTripsAsLowerCaseHex) {
    EXPECT_EQ(su::HtmlColorToRgb("#0000FF"), (su::Rgb{0, 0, 255}));
    // The leading "#" is optional and the digits may be in either case.
    EXPECT_EQ(su::HtmlColorToRgb("1a2B3c"), (su::Rgb{0x1a, 0x2b, 0x3c}));
    // Exactly six hex digits are needed, so five, seven, a stray "g" and a colour name all give no
    // value.
    for (const char* bad : {"", "#", "#12345", "#1234567", "#12345g", "blue"})
        EXPECT_EQ(su::HtmlColorToRgb(bad), std::nullopt) << bad;
    // Only lower-case text with a "#" can come back unchanged, because RgbToHtmlColor writes that
    // form: "1a2B3c" would return as "#1a2b3c". Dereferencing the result relies on each of these
    // texts being valid.
    for (const char* text : {"#000000", "#ffffff", "#0a7fc3", "#c0ffee"})
        EXPECT_EQ(su::RgbToHtmlColor(*su::HtmlColorToRgb(text)), text);
    // Each part takes two digits, so 1 becomes "01": 255, 128 and 1 give ff, 80 and 01.
    EXPECT_EQ(su::RgbToHtmlColor({255, 128, 1}), "#ff8001");
}

TEST(SetupPages2Rules, FtpTestReportsLoginAndFolderWithoutThePassword) {
    kvtest::FtpServer ftp;
    // The folder has to exist in the server's home before the report is made, or the path step
    // would fail after a good login.
    fs::create_directories(ftp.home() / "web");
    su::HtmlFields f;
    f.ftpAddress = "127.0.0.1";
    // The port is read from the running server, since it is not a fixed number known to the test.
    f.ftpPort = std::to_string(ftp.port());
    f.ftpUser = kvtest::FtpServer::kUser;
    f.ftpPass = kvtest::FtpServer::kPassword;
    f.ftpPath = "web";
    EXPECT_EQ(su::FtpTestReport(f), "Login Test...\nResult: OK, Login was successful\n\n"
                                    "Path Test...\nResult: OK, Navigate to path was successful\n");

    f.ftpPath = "nowhere";
    const std::string noFolder = su::FtpTestReport(f);
    // Finding the prefix at position 0 means the report starts with this text. The rest is the
    // error message, whose wording is left open and printed if the check fails.
    EXPECT_EQ(noFolder.rfind("Login Test...\nResult: OK, Login was successful\n\n"
                             "Path Test...\nResult: Navigate to Path Failed\nError Message: ",
                             0),
              0u)
        << noFolder;
    EXPECT_EQ(noFolder.find(kvtest::FtpServer::kPassword), std::string::npos);

    // The wrong password begins with the right one, so a report that repeated either of them would
    // be caught by the search for the right one.
    f.ftpPass = std::string(kvtest::FtpServer::kPassword) + "-wrong";
    const std::string refused = su::FtpTestReport(f);
    EXPECT_EQ(refused.rfind("Login Test...\nResult: Login Failed\nError Message: ", 0), 0u) << refused;
    // A failed login ends the report: without a session there is no folder to try.
    EXPECT_EQ(refused.find("Path Test"), std::string::npos);
    EXPECT_EQ(refused.find(f.ftpPass), std::string::npos);
    EXPECT_EQ(refused.find(kvtest::FtpServer::kPassword), std::string::npos);
    // An ordinary refused login must not blame the certificate, or the user would look for the
    // fault in the wrong place.
    EXPECT_EQ(refused.find(su::kFtpUntrustedCertificateNote), std::string::npos);
}

// A server offering TLS with a self-signed certificate: the test says the certificate is
// the problem until the settings name that server, and only that server.
TEST(SetupPages2Rules, FtpTestSaysWhenTheCertificateIsTheProblem) {
    kvtest::TempDir certs("kvftpcert");
    const kvtest::TestCertificate c = kvtest::makeSelfSignedCertificate(certs.path());
    // Passing a certificate and key makes this server offer TLS; the server in the test above was
    // built without them.
    kvtest::FtpServer ftp(c.cert, c.key);
    su::HtmlFields f;
    f.ftpAddress = "127.0.0.1";
    f.ftpPort = std::to_string(ftp.port());
    f.ftpUser = kvtest::FtpServer::kUser;
    f.ftpPass = kvtest::FtpServer::kPassword;
    // Neither an empty name nor the name of a different host accepts the certificate. The login
    // fails both times, and the report adds the note that explains why.
    for (const char* named : {"", "ftp.example.org"}) {
        f.ftpAllowUntrustedHost = named;
        const std::string refused = su::FtpTestReport(f);
        EXPECT_EQ(refused.rfind("Login Test...\nResult: Login Failed\nError Message: ", 0), 0u) << refused;
        EXPECT_NE(refused.find(su::kFtpUntrustedCertificateNote), std::string::npos) << refused;
        EXPECT_EQ(refused.find(kvtest::FtpServer::kPassword), std::string::npos);
    }
    // The name has to match the address being connected to. ftpPath was never set in this test,
    // and the path step still passes with its default.
    f.ftpAllowUntrustedHost = "127.0.0.1";
    f.ftpRequireTls = true;  // the login that passes is the encrypted one
    EXPECT_EQ(su::FtpTestReport(f), "Login Test...\nResult: OK, Login was successful\n\n"
                                    "Path Test...\nResult: OK, Navigate to path was successful\n");
}

// ---- the pages ------------------------------------------------------------------------------

// The dialog's test folders with a draft of the settings as loaded.
struct PagesFixture : kvtest::SetupFixture {
    // A real folder apart from the data folder, for the cases where a chosen folder must be
    // accepted.
    kvtest::TempDir other{"kvsetup2other"};
    // Pages load from this draft and store into it. The program's own settings stay as they are
    // until a test or the dialog's OK copies the values over.
    su::SettingsDraft draft;

    // Loading comes first because the draft is a copy: settings read afterwards would not reach
    // it.
    PagesFixture() {
        kv::LoadSettings();
        draft.settings = kv::Settings();
    }
    // The browse buttons get this folder from now on.
    void answerFolder(const fs::path& folder) {
        // The replacement starts with no recorded prompts, so warnings counted before this call
        // are gone after it. The fixture, the program state and the context must all be given the
        // same prompter, and the context holds a bare pointer that stays valid through the
        // fixture's own share.
        prompts = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{false, false, folder.string(), {}});
        state.prompter(prompts);
        ctx.prompts = prompts.get();
    }
};

// Types the fields into the page's boxes.
void typeGateway(su::SetupGatewayPage& page, const su::GatewayFields& g) {
    for (auto [box, text] : {std::pair{page.popHost(), g.popHost}, {page.popPort(), g.popPort},
                             {page.popUser(), g.popUser}, {page.popPass(), g.popPass},
                             {page.popAddress(), g.popAddress}, {page.smtpHost(), g.smtpHost},
                             {page.smtpPort(), g.smtpPort}, {page.from(), g.from}, {page.smtpUser(), g.smtpUser},
                             {page.smtpPass(), g.smtpPass}})
        box->setText(QString::fromStdString(text));
}

TEST(SetupPages2, EachPageComesFromTheDialogsFactoryUnderItsHeading) {
    PagesFixture f;
    // Taken before any page exists, so the comparison at the end covers building, loading and
    // validating all five.
    const std::string fileBefore = f.settingsFile();
    const std::pair<int, const char*> pages[] = {{9, "Automatic Backup"},
                                                 {10, "Automatic Purge"},
                                                 {11, "Archive Manager"},
                                                 {12, "Remote Assistant"},
                                                 {13, "HTML Fax Reporting"}};
    for (const auto& [index, heading] : pages) {
        std::unique_ptr<su::SetupPage> page = su::makeSetupPage(index, f.ctx);
        ASSERT_TRUE(page) << index;
        EXPECT_EQ(page->heading().toStdString(), heading);
        page->loadPage(f.draft);
        // One failing page stops the whole dialog at OK, so defaults that did not pass would keep
        // a user from saving anything else.
        EXPECT_TRUE(page->validatePage(f.draft, *f.prompts)) << heading << " refuses the default settings";
    }
    EXPECT_EQ(f.settingsFile(), fileBefore) << "a page wrote to the settings file before OK";
}

TEST(SetupPages2, BackupPageSchedulesOnTheClockAndRefusesTheDataFolder) {
    PagesFixture f;
    // The clock is fixed before the page is built, to the same moment as in the rules test, so the
    // same dates can be expected here.
    f.state.wallClock([] { return at(2026, 12, 17, 10, 30); });
    kv::SettingsVariables& s = f.draft.settings;
    s.AutoBackupEnabled = false;
    s.AutoBackupBasePath = f.other.path().string();  // not loaded while backups are off
    su::SetupBackupPage page(f.ctx);
    page.loadPage(f.draft);
    EXPECT_FALSE(page.browse()->isEnabled());
    page.enabled()->setChecked(true);
    EXPECT_TRUE(page.browse()->isEnabled());
    EXPECT_FALSE(page.interval()->isEnabled());
    // The draft does hold a valid folder, but the page did not load it while backups were off.
    // Switching them on leaves the page with no folder, hence the warning.
    EXPECT_FALSE(page.validatePage(f.draft, *f.prompts));
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{
                  "Auto Backup Settings:\n\nThe base folder specified does not exist,\nPlease select an existing folder"});

    f.answerFolder(f.other.path());
    page.browse()->click();
    f.answerFolder(f.data.path());
    page.browse()->click();
    // Just one warning is expected although validatePage gave one earlier, because answerFolder
    // put in a new prompter.
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning), std::vector<std::string>{su::kBackupDataFolderRefused});
    EXPECT_TRUE(page.baseFolderLabel()->text().isEmpty());
    // The refusal empties the label, but the folder accepted by the first click is kept, and
    // validatePage passes on it.
    EXPECT_EQ(page.baseFolder(), f.other.path().string());
    EXPECT_TRUE(page.validatePage(f.draft, *f.prompts));

    // Daily at 02:00, the last backup three days ago: today at 02:00.
    s.AutoBackupLastDateTime = at(2026, 12, 14, 2, 0);
    page.startTime()->setTime(QTime(2, 0));
    // The next run is worked out here from three sources: the last run in the draft, the time in
    // the page and the fixed clock.
    page.storePage(f.draft);
    EXPECT_TRUE(s.AutoBackupEnabled);
    // 0 stands for daily and 1 for every so many days, as the second schedule below shows.
    EXPECT_EQ(s.AutoBackFrequency, 0);
    EXPECT_EQ(kv::formatDateTime(s.AutoBackupNextDateTime), "12/17/2026 02:00:00");
    // The start time is stored with the date of the next run, not as a bare time of day.
    EXPECT_EQ(s.AutoBackupStartTime, s.AutoBackupNextDateTime);
    EXPECT_EQ(s.AutoBackupBasePath, f.other.path().string());

    // Every 7 days at 23:00, the last backup yesterday: six days from today.
    s.AutoBackupLastDateTime = at(2026, 12, 16, 23, 0);
    page.every()->setChecked(true);
    EXPECT_TRUE(page.interval()->isEnabled());
    page.interval()->setValue(7);
    page.startTime()->setTime(QTime(23, 0));
    page.storePage(f.draft);
    EXPECT_EQ(s.AutoBackFrequency, 1);
    EXPECT_EQ(s.AutoBackupInterval, 7);
    EXPECT_EQ(kv::formatDateTime(s.AutoBackupNextDateTime), "12/23/2026 23:00:00");
    kvtest::screenshot(page, "setup_page_backup");

    // A page opened on enabled backups shows the last and next runs.
    kv::Settings() = s;
    su::SetupBackupPage shown(f.ctx);
    shown.loadPage(f.draft);
    EXPECT_TRUE(shown.every()->isChecked());
    EXPECT_EQ(shown.startTime()->time(), QTime(23, 0));
    EXPECT_EQ(shown.lastDate()->text().toStdString(),
              kv::longDateText(s.AutoBackupLastDateTime) + " " + kv::shortTimeText(s.AutoBackupLastDateTime));
    // The backup goes into a folder below the base folder, named by month, day and year of the
    // next run: 12/23/2026 becomes 12232026.
    EXPECT_EQ(shown.nextLocation()->text().toStdString(), (f.other.path() / "12232026").string());
    s.AutoBackupLastDateTime = 0;
    // The same page is loaded a second time, so loadPage has to replace what it showed before. A
    // last run of zero is shown as "N/A", not as a date in 1899.
    shown.loadPage(f.draft);
    EXPECT_EQ(shown.lastDate()->text(), "N/A");
}

TEST(SetupPages2, PurgePageCarriesBothDirectionsThrough) {
    PagesFixture f;
    kv::SettingsVariables& s = f.draft.settings;
    s.DoOutgoing = true;
    // The two directions get different values in nearly every field, so a page that swapped
    // outgoing and incoming would fail the comparisons below.
    s.OutGoingDoDaily = false;
    s.OutgoingInterval = 4;
    s.OutgoingFaxAgeInDays = 45;
    s.OutgoingPerformTime = at(1899, 12, 30, 21, 15);
    s.OutgoingFirstPurgeDate = at(2026, 12, 20, 0, 0);
    s.OutgoingNextPurgeDate = at(2026, 12, 24, 0, 0);
    s.OutgoingLastPurgeDate = at(2026, 12, 13, 0, 0);
    s.DoIncoming = false;
    s.IncomingDoDaily = true;
    s.IncomingInterval = 9;
    s.IncomingFaxAgeInDays = 60;
    s.IncomingPerformTime = at(1899, 12, 30, 3, 30);
    s.IncomingFirstPurgeDate = at(2027, 1, 5, 0, 0);
    // A copy, not a reference: s is wiped further down, and the comparison needs the values as
    // they were loaded.
    const kv::SettingsVariables loaded = s;

    su::SetupPurgePage page(f.ctx);
    page.loadPage(f.draft);
    const auto& out = page.group(su::SetupPurgePage::Outgoing);
    const auto& in = page.group(su::SetupPurgePage::Incoming);
    EXPECT_TRUE(out.every->isChecked());
    EXPECT_TRUE(out.age->isEnabled());
    EXPECT_FALSE(in.age->isEnabled());
    // The switch of a direction that is off stays usable, or it could never be turned on; the
    // fields below it are disabled.
    EXPECT_TRUE(in.on->isEnabled());
    // The text joins two settings, the date from OutgoingNextPurgeDate and the time from
    // OutgoingPerformTime, so 21:15 reads as 09:15 PM.
    EXPECT_EQ(out.next->text().toStdString(), "12/24/2026 at 09:15 PM");
    EXPECT_EQ(out.last->text().toStdString(), "12/13/2026");
    EXPECT_TRUE(in.next->text().isEmpty());
    kvtest::screenshot(page, "setup_page_purge");

    // Wiping the draft means the values found afterwards were written by storePage from the page
    // itself and are not left over from loading.
    s = kv::SettingsVariables{};
    page.storePage(f.draft);
    EXPECT_EQ(s.DoOutgoing, loaded.DoOutgoing);
    EXPECT_EQ(s.OutGoingDoDaily, loaded.OutGoingDoDaily);
    EXPECT_EQ(s.OutgoingInterval, loaded.OutgoingInterval);
    EXPECT_EQ(s.OutgoingFaxAgeInDays, loaded.OutgoingFaxAgeInDays);
    EXPECT_EQ(s.OutgoingPerformTime, loaded.OutgoingPerformTime);
    EXPECT_EQ(s.OutgoingFirstPurgeDate, loaded.OutgoingFirstPurgeDate);
    EXPECT_EQ(s.DoIncoming, loaded.DoIncoming);
    EXPECT_EQ(s.IncomingDoDaily, loaded.IncomingDoDaily);
    EXPECT_EQ(s.IncomingInterval, loaded.IncomingInterval);  // kept while "Daily" is chosen
    EXPECT_EQ(s.IncomingFaxAgeInDays, loaded.IncomingFaxAgeInDays);
    EXPECT_EQ(s.IncomingPerformTime, loaded.IncomingPerformTime);
    EXPECT_EQ(s.IncomingFirstPurgeDate, loaded.IncomingFirstPurgeDate);
}

TEST(SetupPages2, ArchivePageNeedsARuleAndNamesItsArchive) {
    PagesFixture f;
    kv::SettingsVariables& s = f.draft.settings;
    s.EnableAutoArchive = true;  // with no rule it loads switched off
    s.AutoArchiveSent = s.AutoArchiveRecv = false;
    s.LastAutoSentDate = "12/01/2026";
    s.LastSentItems = 12;
    su::SetupArchivePage page(f.ctx);
    page.loadPage(f.draft);
    EXPECT_FALSE(page.enabled()->isChecked());
    EXPECT_FALSE(page.sent()->isEnabled());
    // Switching archiving on by hand brings back the state that loading had avoided, enabled with
    // no rule, and validatePage is what refuses it.
    page.enabled()->setChecked(true);
    EXPECT_TRUE(page.sent()->isEnabled());
    EXPECT_FALSE(page.validatePage(f.draft, *f.prompts));
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).size(), 1u);
    page.received()->setChecked(true);
    page.receivedDays()->setValue(90);
    EXPECT_TRUE(page.validatePage(f.draft, *f.prompts));
    // With no archive selected, storePage has to fall back to "Default Archive" instead of storing
    // an empty name.
    page.archives()->setCurrentIndex(-1);
    page.storePage(f.draft);
    EXPECT_TRUE(s.EnableAutoArchive);
    EXPECT_FALSE(s.AutoArchiveSent);
    EXPECT_TRUE(s.AutoArchiveRecv);
    EXPECT_EQ(s.AutoArchiveRecvDays, 90);
    EXPECT_EQ(s.AutoArchiveName, "Default Archive");
    kvtest::screenshot(page, "setup_page_archive");
}

TEST(SetupPages2, GatewayPageFollowsItsSwitchesChecksAtOkAndKeepsPasswordsEncoded) {
    PagesFixture f;
    su::SetupGatewayPage page(f.ctx);
    page.loadPage(f.draft);
    EXPECT_FALSE(page.popHost()->isEnabled());
    EXPECT_TRUE(page.validatePage(f.draft, *f.prompts));  // nothing is checked while off
    page.enabled()->setChecked(true);
    EXPECT_TRUE(page.popHost()->isEnabled());
    // The page has not been shown, and isVisible would be false for any widget in it. isVisibleTo
    // asks whether the note would appear if the page were.
    EXPECT_TRUE(page.restartNote()->isVisibleTo(&page));
    // Two switches are at work: the gateway must be on and the login choice made before the SMTP
    // account can be typed.
    EXPECT_FALSE(page.smtpUser()->isEnabled());
    page.login()->setChecked(true);
    EXPECT_TRUE(page.smtpUser()->isEnabled());
    EXPECT_FALSE(page.validatePage(f.draft, *f.prompts));
    ASSERT_EQ(f.prompted(kv::PromptKind::Warning).size(), 1u);
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning)[0].rfind("Remote Assistant Settings\n\n", 0), 0u);

    const su::GatewayFields full = fullGateway();
    typeGateway(page, full);
    EXPECT_EQ(page.popPass()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(page.smtpPass()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(page.validatePage(f.draft, *f.prompts));
    kvtest::screenshot(page, "setup_page_gateway");

    // SSL with no authentication is cleared at OK.
    page.noAuth()->setChecked(true);
    page.ssl()->setChecked(true);
    page.storePage(f.draft);
    EXPECT_TRUE(page.validatePage(f.draft, *f.prompts));
    EXPECT_FALSE(page.ssl()->isChecked());
    const kv::SettingsVariables& s = f.draft.settings;
    EXPECT_FALSE(s.UseSSL);
    EXPECT_TRUE(s.UseRA);
    // The boxes hold text, and storePage turns it into numbers: "995" is stored as 995.
    EXPECT_EQ(s.PopPort, 995);
    EXPECT_EQ(s.RASmtpPort, 587);
    EXPECT_EQ(s.RASmtpAuth, 0);
    // In memory the password stays readable; the encoding belongs to the settings file, which is
    // searched next.
    EXPECT_EQ(s.RAPopPass, full.popPass);

    // The settings file holds the passwords encoded only.
    kv::Settings() = s;
    // SaveSettings writes the program's settings, not the draft, so the draft has to be copied
    // over first.
    kv::SaveSettings();
    const std::string file = f.settingsFile();
    // Finding the host shows the values did reach the file. Without this, the searches for the
    // passwords would also pass on a file that was never written.
    EXPECT_NE(file.find("PopHost=pop.example.test"), std::string::npos);
    for (const std::string& secret : {full.popPass, full.smtpPass})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

TEST(SetupPages2, HtmlPageFileNameColourContactsAndFtpTest) {
    PagesFixture f;
    kv::SettingsVariables& s = f.draft.settings;
    s.HTMLFile.clear();
    s.HTMLColor = "#0000FF";
    // Contacts are stored as keys with empty values, and this one must be in the file before
    // loadPage reads it.
    f.writeSetting("Remote Assistant Contacts", "boss@example.test", "");
    su::SetupHtmlPage page(f.ctx);
    page.loadPage(f.draft);
    EXPECT_FALSE(page.ftpAddress()->isEnabled());

    // With reporting off only the file name is checked; empty becomes the default.
    page.storePage(f.draft);
    // Storing came first and put the default name into the empty box, so this check sees
    // "faxreport.htm".
    EXPECT_TRUE(page.validatePage(f.draft, *f.prompts));
    EXPECT_EQ(page.file()->text(), "faxreport.htm");
    EXPECT_EQ(s.HTMLFile, "faxreport.htm");
    page.file()->setText("report.txt");
    EXPECT_FALSE(page.validatePage(f.draft, *f.prompts));
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{
                  "HTML Fax Report Settings:\n\nThe html file must have a .htm or .html file extension"});
    page.file()->setText("faxreport.html");

    // A chosen colour is the report's colour at once.
    page.setColourChooser([](const su::Rgb& current) {
        // The chooser is handed the colour in use: "#0000FF" from the draft arrives as 0, 0, 255.
        EXPECT_EQ(current, (su::Rgb{0, 0, 255}));
        return std::optional<su::Rgb>(su::Rgb{0x12, 0xab, 0xef});
    });
    page.changeColour();
    // The choice goes straight into the program's settings without waiting for OK. The draft is
    // checked for it only after storePage, at the end.
    EXPECT_EQ(kv::Settings().HTMLColor, "#12abef");
    EXPECT_EQ(page.colourShape()->palette().color(QPalette::Window), QColor(0x12, 0xab, 0xef));

    // Contacts: a second "boss" is refused, a new one added, the first deleted.
    page.enabled()->setChecked(true);
    EXPECT_FALSE(page.addMail()->isEnabled());
    // Addresses are compared without regard to case, so this one matches the contact loaded from
    // the file, and the warning repeats it as it was typed.
    page.newMail()->setText("Boss@example.test");
    EXPECT_TRUE(page.addMail()->isEnabled());
    page.addMail()->click();
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(), "Boss@example.test is already in your contacts list");
    page.newMail()->setText("clerk@example.test");
    page.addMail()->click();
    EXPECT_TRUE(page.newMail()->text().isEmpty());
    // Row 0 is the loaded contact, since the new one was added after it. Deleting it leaves only
    // the clerk, which the last check of this test relies on.
    page.contactList()->setCurrentRow(0);
    page.deleteSelectedContact();

    // "Test Settings" against the loopback server.
    kvtest::FtpServer ftp;
    fs::create_directories(ftp.home() / "web");
    page.ftpAddress()->setText("127.0.0.1");
    page.ftpPort()->setText(QString::number(ftp.port()));
    page.ftpUser()->setText(kvtest::FtpServer::kUser);
    page.ftpPass()->setText(kvtest::FtpServer::kPassword);
    // The path is the one field still empty, and that is enough to keep the button off; filling it
    // in enables the button without a reload.
    EXPECT_FALSE(page.test()->isEnabled());
    page.ftpPath()->setText("web");
    ASSERT_TRUE(page.test()->isEnabled());
    page.test()->click();
    EXPECT_EQ(f.prompted(kv::PromptKind::Info),
              std::vector<std::string>{"Login Test...\nResult: OK, Login was successful\n\n"
                                       "Path Test...\nResult: OK, Navigate to path was successful\n"});
    kvtest::screenshot(page, "setup_page_html");

    // The network choice turns the FTP test off and opens the path box. The FTP boxes keep their
    // text, so switching back makes the page valid again with nothing retyped.
    page.webOnNetwork()->setChecked(true);
    EXPECT_FALSE(page.test()->isEnabled());
    EXPECT_TRUE(page.netPath()->isEnabled());
    EXPECT_FALSE(page.validatePage(f.draft, *f.prompts));
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(), "HTML Fax Report Settings:\n\nThe network path is missing");
    page.webOnNetwork()->setChecked(false);
    EXPECT_TRUE(page.validatePage(f.draft, *f.prompts));

    page.storePage(f.draft);
    EXPECT_TRUE(s.UseHTML);
    EXPECT_EQ(s.HTMLFile, "faxreport.html");
    EXPECT_EQ(s.HTMLColor, "#12abef");
    EXPECT_EQ(s.HTMLFTPPort, ftp.port());
    EXPECT_EQ(s.HTMLFTPPass, kvtest::FtpServer::kPassword);
    // The contacts stay in the draft as a whole section and reach the settings file when the
    // dialog's OK is accepted.
    EXPECT_EQ(f.draft.sections["Remote Assistant Contacts"], (su::IniSection{{"clerk@example.test", ""}}));
}

TEST(SetupPages2, InTheDialogAFailingPageStopsOkAndOkWritesContactsAndEncodedPasswords) {
    PagesFixture f;
    f.writeSetting("Remote Assistant Contacts", "boss@example.test", "");
    kv::ui::setup::TFmServerSetup dlg(f.ctx);
    dlg.show();
    // The cast is to a reference, so a page of another type at this number throws and fails the
    // test at once.
    auto& archive = dynamic_cast<su::SetupArchivePage&>(dlg.page(11));
    archive.enabled()->setChecked(true);
    // Leaving the archive page first makes the check on currentPage meaningful: OkClick itself
    // must bring the failing page back to the front.
    dlg.ShowSettingsPage(0);
    EXPECT_FALSE(dlg.OkClick());
    EXPECT_EQ(dlg.currentPage(), 11);
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back().rfind("Auto Archive Settings:", 0), 0u);
    kvtest::screenshot(dlg, "setup_page_archive_refused");
    // Switching archiving off removes the one problem, so the second OkClick can get through all
    // the pages.
    archive.enabled()->setChecked(false);

    auto& gateway = dynamic_cast<su::SetupGatewayPage&>(dlg.page(12));
    const su::GatewayFields full = fullGateway();
    gateway.enabled()->setChecked(true);
    typeGateway(gateway, full);
    auto& html = dynamic_cast<su::SetupHtmlPage&>(dlg.page(13));
    html.enabled()->setChecked(true);
    html.ftpAddress()->setText("ftp.example.test");
    html.ftpUser()->setText("web");
    html.ftpPass()->setText("Ftp-Secret-3");
    html.ftpPath()->setText("faxes");
    // Left empty on purpose: OK must save the default name, as the check on HTMLFile shows.
    html.file()->clear();
    html.newMail()->setText("clerk@example.test");
    html.addMail()->click();

    // A fatal check, because everything after it reads what a successful OK has written.
    ASSERT_TRUE(dlg.OkClick());
    EXPECT_EQ(f.setting("Remote Assistant", "PopHost"), full.popHost);
    EXPECT_EQ(f.setting("Remote Assistant", "HTMLFile"), "faxreport.htm");
    // OK keeps the contact that was already in the file and puts the new one after it.
    EXPECT_EQ(kv::SettingsIni().sectionKeys("Remote Assistant Contacts"),
              (std::vector<std::string>{"boss@example.test", "clerk@example.test"}));
    // The program's settings hold the passwords readable after OK, while the file searched below
    // must not contain them in that form.
    EXPECT_EQ(kv::Settings().RAPopPass, full.popPass);
    EXPECT_EQ(kv::Settings().HTMLFTPPass, "Ftp-Secret-3");
    const std::string file = f.settingsFile();
    for (const std::string& secret : {full.popPass, std::string("Ftp-Secret-3")})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

}  // namespace
