// The settings dialog's backup, purge, archive, mail-gateway and HTML report pages: their
// rules on a fixed clock and on real folders, "Test Settings" against a loopback FTP
// server, and the pages themselves under the offscreen platform.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/setup/pagerules2.h"

#include "../maintenance/html_support.h"

namespace {

namespace fs = std::filesystem;
namespace su = kv::ui::setup;
using kv::CivilDateTime;
using kv::encodeDateTime;

kv::TDateTime at(int y, int mo, int d, int h, int mi) { return encodeDateTime(CivilDateTime{y, mo, d, h, mi, 0}); }

TEST(SetupPages2Rules, NextAutoBackupOnAFixedClock) {
    const kv::TDateTime now = at(2026, 12, 17, 10, 30);
    struct Case {
        const char* what;
        bool daily;
        int interval;
        kv::TDateTime last;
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
    for (const Case& c : cases)
        EXPECT_EQ(kv::formatDateTime(su::NextAutoBackup(c.daily, c.interval, c.last, c.time, now)),
                  kv::formatDateTime(c.next))
            << c.what;
}

TEST(SetupPages2Rules, BackupBaseFolderIsNeverTheDataFolderAndMustExist) {
    kvtest::TempDir data{"kvsetupdata"}, other{"kvsetupother"};
    EXPECT_FALSE(su::BackupBaseFolderAllowed(data.path().string(), data.path().string()));
    EXPECT_FALSE(su::BackupBaseFolderAllowed(data.path().string() + "/", data.path().string()));
    EXPECT_FALSE(su::BackupBaseFolderAllowed((data.path() / "x" / "..").string(), data.path().string()));
    EXPECT_TRUE(su::BackupBaseFolderAllowed(other.path().string(), data.path().string()));
    EXPECT_TRUE(su::BackupBaseFolderAllowed((data.path() / "backups").string(), data.path().string()));

    EXPECT_EQ(su::BackupPageProblem(false, ""), std::nullopt);
    EXPECT_EQ(su::BackupPageProblem(true, other.path().string()), std::nullopt);
    const std::string missing =
        "Auto Backup Settings:\n\nThe base folder specified does not exist,\nPlease select an existing folder";
    EXPECT_EQ(su::BackupPageProblem(true, ""), missing);
    EXPECT_EQ(su::BackupPageProblem(true, (other.path() / "gone").string()), missing);
}

TEST(SetupPages2Rules, ArchivingNeedsARule) {
    EXPECT_EQ(su::ArchivePageProblem(false, false, false), std::nullopt);
    EXPECT_EQ(su::ArchivePageProblem(true, true, false), std::nullopt);
    EXPECT_EQ(su::ArchivePageProblem(true, false, true), std::nullopt);
    EXPECT_EQ(su::ArchivePageProblem(true, false, false),
              "Auto Archive Settings:\n\nOne of the following options must be checked\n\n"
              "Auto Archive Sent Faxes\nAuto Archive Received Faxes\n");
}

TEST(SetupPages2Rules, PortsAreWholeNumbersFrom1To65535) {
    struct Case {
        const char* text;
        std::optional<int32_t> port;
    } cases[] = {{"1", 1}, {" 995 ", 995}, {"65535", 65535}, {"0", std::nullopt}, {"65536", std::nullopt},
                 {"-21", std::nullopt}, {"21x", std::nullopt}, {"", std::nullopt}, {"99999999999", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(su::ParsePort(c.text), c.port) << '"' << c.text << '"';
}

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
    f.auth = 1;
    f.smtpUser = "fax";
    f.smtpPass = "Smtp-Secret-2";
    return f;
}

TEST(SetupPages2Rules, GatewayListsEveryMissingSettingAndBadPort) {
    EXPECT_EQ(su::GatewayPageProblem(fullGateway()), std::nullopt);
    su::GatewayFields off;
    EXPECT_EQ(su::GatewayPageProblem(off), std::nullopt);

    su::GatewayFields f = fullGateway();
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
    f.popPort = "0";
    f.smtpPort = "70000";
    EXPECT_EQ(su::GatewayPageProblem(f), "Remote Assistant Settings\n\nThe following ports must be whole numbers "
                                         "from 1 to 65535:\n\nPop Port\nSmtp Port\n");

    f = fullGateway();
    f.smtpUser.clear();
    f.smtpPass.clear();
    EXPECT_EQ(su::GatewayPageProblem(f), "Remote Assistant Settings (Server Authentication):\n\nOne or more of the "
                                         "following settings is missing:\n\nSmtp User Name\nSmtp Password\n");
    f.auth = 2;  // mail login needs no SMTP account
    EXPECT_EQ(su::GatewayPageProblem(f), std::nullopt);
}

TEST(SetupPages2Rules, HtmlFileNameIsAPlainHtmOrHtmlName) {
    struct Case {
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
    f.ftpAddress = "ftp.example.test";  // not looked at while the web server is on the network
    EXPECT_FALSE(su::FtpTestAvailable(f));
    EXPECT_EQ(su::HtmlPageProblem(f).message, "HTML Fax Report Settings:\n\nThe network path is missing");
    f.netPath = (net.path() / "gone").string();
    const su::HtmlCheck gone = su::HtmlPageProblem(f);
    EXPECT_EQ(gone.message, "HTML Fax Report Settings:\n\nThe network path does not exist");
    EXPECT_EQ(gone.focus, su::HtmlCheck::Focus::NetPath);
    f.netPath = net.path().string();
    EXPECT_TRUE(su::HtmlPageProblem(f).message.empty());

    f.webOnNetwork = false;
    f.ftpUser = "web";
    EXPECT_FALSE(su::FtpTestAvailable(f));
    EXPECT_EQ(su::HtmlPageProblem(f).message, "HTML Fax Report Settings:\n\nOne or more of the following settings "
                                              "is missing:\n\nFTP Password\nFTP Server Path\n");
    f.ftpPass = "Ftp-Secret-3";
    f.ftpPath = "web";
    EXPECT_TRUE(su::FtpTestAvailable(f));
    EXPECT_TRUE(su::HtmlPageProblem(f).message.empty());
    f.ftpPort = "0";
    const su::HtmlCheck port = su::HtmlPageProblem(f);
    EXPECT_EQ(port.message, "HTML Fax Report Settings:\n\nThe FTP port must be a whole number from 1 to 65535");
    EXPECT_EQ(port.focus, su::HtmlCheck::Focus::FtpPort);
}

TEST(SetupPages2Rules, HtmlColourRoundTripsAsLowerCaseHex) {
    EXPECT_EQ(su::HtmlColorToRgb("#0000FF"), (su::Rgb{0, 0, 255}));
    EXPECT_EQ(su::HtmlColorToRgb("1a2B3c"), (su::Rgb{0x1a, 0x2b, 0x3c}));
    for (const char* bad : {"", "#", "#12345", "#1234567", "#12345g", "blue"})
        EXPECT_EQ(su::HtmlColorToRgb(bad), std::nullopt) << bad;
    for (const char* text : {"#000000", "#ffffff", "#0a7fc3", "#c0ffee"})
        EXPECT_EQ(su::RgbToHtmlColor(*su::HtmlColorToRgb(text)), text);
    EXPECT_EQ(su::RgbToHtmlColor({255, 128, 1}), "#ff8001");
}

TEST(SetupPages2Rules, FtpTestReportsLoginAndFolderWithoutThePassword) {
    kvtest::FtpServer ftp;
    fs::create_directories(ftp.home() / "web");
    su::HtmlFields f;
    f.ftpAddress = "127.0.0.1";
    f.ftpPort = std::to_string(ftp.port());
    f.ftpUser = kvtest::FtpServer::kUser;
    f.ftpPass = kvtest::FtpServer::kPassword;
    f.ftpPath = "web";
    EXPECT_EQ(su::FtpTestReport(f), "Login Test...\nResult: OK, Login was successful\n\n"
                                    "Path Test...\nResult: OK, Navigate to path was successful\n");

    f.ftpPath = "nowhere";
    const std::string noFolder = su::FtpTestReport(f);
    EXPECT_EQ(noFolder.rfind("Login Test...\nResult: OK, Login was successful\n\n"
                             "Path Test...\nResult: Navigate to Path Failed\nError Message: ",
                             0),
              0u)
        << noFolder;
    EXPECT_EQ(noFolder.find(kvtest::FtpServer::kPassword), std::string::npos);

    f.ftpPass = std::string(kvtest::FtpServer::kPassword) + "-wrong";
    const std::string refused = su::FtpTestReport(f);
    EXPECT_EQ(refused.rfind("Login Test...\nResult: Login Failed\nError Message: ", 0), 0u) << refused;
    EXPECT_EQ(refused.find("Path Test"), std::string::npos);
    EXPECT_EQ(refused.find(f.ftpPass), std::string::npos);
    EXPECT_EQ(refused.find(kvtest::FtpServer::kPassword), std::string::npos);
}

}  // namespace
