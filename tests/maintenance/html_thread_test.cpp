// The HTML report thread against a loopback FTP server (pyftpdlib) and a loopback SMTP
// server (aiosmtpd), both started by the test: what each update publishes and mails, the
// refused login, the network-folder mode, and the finished answer to every request.
#include "html_support.h"

#include "../delivery/mail_fixtures.h"
#include "maintenance/htmlreportrun.h"
#include "maintenance/htmlthread.h"
#include "maintenance/reportftp.h"
#include "storage/settings.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;
using kv::evl::Message;

class HtmlThreadTest : public ::testing::Test {
protected:
    DataFolder data;
    MaintRig rig;
    SmtpServer smtp{SmtpServerOptions{}};
    TempDir net{"kvhtmlnet"};

    mt::HtmlSettings settings(int ftpPort, const std::string& password = FtpServer::kPassword) {
        mt::HtmlSettings s;
        s.databaseFolder = data.path().string();
        s.ftpAddress = "127.0.0.1";
        s.ftpPort = ftpPort;
        s.ftpUser = FtpServer::kUser;
        s.ftpPassword = password;
        s.ftpPath = "web/faxes";
        s.webUrl = "http://example.test/faxreport.htm";
        s.reportFile = "faxreport.htm";
        s.company = "Acme";
        s.mail.smtpServer = "127.0.0.1";
        s.mail.smtpPort = smtp.port();
        s.mail.fromAddress = "fax@example.test";
        return s;
    }

    std::shared_ptr<mt::THtmlThread> start(const mt::HtmlSettings& s, std::vector<std::string> contacts) {
        auto t = std::make_shared<mt::THtmlThread>(rig.loop, s);
        rig.start(t);
        EXPECT_TRUE(rig.settle([&] { return rig.first(srv::WM_HTMLREADY) != nullptr; }));
        t->contacts.set(std::move(contacts));
        return t;
    }

    size_t finishedCount() const {
        size_t n = 0;
        for (auto id : rig.ids()) n += id == srv::WM_HTMLFINISHED;
        return n;
    }

    // Runs one update; the log lines it wrote.
    std::vector<std::string> update(mt::THtmlThread& t) {
        const size_t before = finishedCount(), lines = rig.texts().size();
        EXPECT_TRUE(t.post(Message(srv::WM_UPDATEHTMLREPORT)));
        EXPECT_TRUE(rig.settle([&] { return finishedCount() == before + 1; }));
        const auto all = rig.texts();
        return {all.begin() + long(lines), all.end()};
    }

    static bool has(const std::vector<std::string>& lines, const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }

    void TearDown() override {
        for (const auto& t : rig.texts()) EXPECT_EQ(t.find(FtpServer::kPassword), std::string::npos) << t;
    }
};

TEST_F(HtmlThreadTest, FtpUpdatesPublishOnlyWhatIsNewAndMailOnlyAChangedPage) {
    FtpServer ftp;
    fs::create_directories(ftp.home() / "web" / "faxes");
    addReceivedFax(data.path(), {"2024-03-04", "09:05:00", "A", "ok", 1, "00:00:10", 1});
    addReceivedFax(data.path(), {"2024-03-05", "00:15:00", "B", "OK", 2, "00:00:20", 2});
    auto t = start(settings(ftp.port()), {"boss@example.test", "clerk@example.test"});
    EXPECT_TRUE(rig.logged("HTML Thread Started"));

    auto lines = update(*t);
    EXPECT_TRUE(has(lines, "Processing HTML Fax Report Updates...")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "2 new image files were uploaded")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "A New HTML Fax Report was uploaded"));
    EXPECT_TRUE(has(lines, "Sending update notifications..."));
    EXPECT_EQ(fileNames(ftp.home() / "web" / "faxes"),
              (std::vector<std::string>{"03042024090500am1.pdf", "03052024121500am2.pdf", "faxreport.htm"}));
    EXPECT_EQ(fileText(ftp.home() / "web" / "faxes" / "03042024090500am1.pdf").substr(0, 5), "%PDF-");
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"boss@example.test"});
    EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"clerk@example.test"});
    const ParsedMail m = parseMail(mails[0].data);
    EXPECT_EQ(m.subject, "Fax Report Update Notification");
    EXPECT_NE(m.body.find("The Incoming Fax Report for Acme has been updated "), std::string::npos);
    EXPECT_NE(m.body.find("http://example.test/faxreport.htm"), std::string::npos);
    EXPECT_EQ(fileNames(t->workFolder()), std::vector<std::string>{});  // work files removed

    const size_t storedAfterFirst = ftp.stored().size();
    lines = update(*t);
    EXPECT_TRUE(has(lines, "No new image files were uploaded")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "The HTML Fax Report was unchanged"));
    EXPECT_EQ(ftp.stored().size(), storedAfterFirst);
    EXPECT_EQ(smtp.mails().size(), 2u);

    addReceivedFax(data.path(), {"2024-03-06", "12:00:00", "C", "ok", 1, "00:00:30", 1});
    lines = update(*t);
    EXPECT_TRUE(has(lines, "1 new image files were uploaded")) << ::testing::PrintToString(lines);
    const auto stored = ftp.stored();
    EXPECT_EQ(std::vector<std::string>(stored.begin() + long(storedAfterFirst), stored.end()),
              (std::vector<std::string>{"03062024120000pm1.pdf", "faxreport.htm"}));
    EXPECT_EQ(smtp.mails().size(), 4u);
    EXPECT_NE(fileText(ftp.home() / "web" / "faxes" / "faxreport.htm").find(">3 items listed</font>"),
              std::string::npos);

    t->quit();
    EXPECT_TRUE(rig.settle([&] { return rig.logged("Quit Acknowledged"); }));
}

TEST_F(HtmlThreadTest, RefusedLoginIsLoggedWithoutThePasswordAndTheUpdateIsStillAnswered) {
    FtpServer ftp;
    addReceivedFax(data.path(), {});
    auto t = start(settings(ftp.port(), "Not-The-Pw-77"), {"boss@example.test"});
    const auto lines = update(*t);
    bool loginLine = false, whileExecute = false;
    for (const auto& l : lines) {
        loginLine |= l == "FTP Login failed with message: Access denied: 530";
        whileExecute |= l.rfind("While Execute: \"", 0) == 0;
        EXPECT_EQ(l.find("Not-The-Pw-77"), std::string::npos) << l;
    }
    EXPECT_TRUE(loginLine) << ::testing::PrintToString(lines);
    EXPECT_TRUE(whileExecute) << ::testing::PrintToString(lines);
    EXPECT_EQ(finishedCount(), 1u);
    EXPECT_TRUE(smtp.mails().empty());
    EXPECT_TRUE(ftp.stored().empty());
    // The next request is answered as well.
    update(*t);
    EXPECT_EQ(finishedCount(), 2u);
}

TEST_F(HtmlThreadTest, RequiredTlsRefusesAServerWithoutIt) {
    FtpServer ftp;
    addReceivedFax(data.path(), {});
    auto s = settings(ftp.port());
    s.ftpRequireTls = true;
    auto t = start(s, {});
    const auto lines = update(*t);
    bool loginLine = false;
    for (const auto& l : lines) loginLine |= l.rfind("FTP Login failed with message: ", 0) == 0;
    EXPECT_TRUE(loginLine) << ::testing::PrintToString(lines);
    EXPECT_TRUE(ftp.stored().empty());
    EXPECT_EQ(finishedCount(), 1u);
}

TEST_F(HtmlThreadTest, OfferedTlsIsUsedSoAnUntrustedCertificateStopsTheLogin) {
    // Without TLS the login would succeed in the clear; with it the self-signed
    // certificate is not trusted and the login fails before the password is sent.
    TempDir certs("kvftpcert");
    const TestCertificate c = makeSelfSignedCertificate(certs.path());
    FtpServer ftp(c.cert, c.key);
    addReceivedFax(data.path(), {});
    auto t = start(settings(ftp.port()), {});
    const auto lines = update(*t);
    bool loginLine = false;
    for (const auto& l : lines) loginLine |= l.rfind("FTP Login failed with message: ", 0) == 0;
    EXPECT_TRUE(loginLine) << ::testing::PrintToString(lines);
    EXPECT_TRUE(ftp.stored().empty());
}

// The administrator may name the one FTP server whose self-signed certificate is taken:
// the encrypted login then passes; any other name leaves the certificate refused, and the
// error says the certificate is the reason.
TEST(ReportFtpTls, ANamedServerIsLoggedInOverTlsDespiteItsCertificate) {
    TempDir certs("kvftpcert");
    const TestCertificate c = makeSelfSignedCertificate(certs.path());
    FtpServer ftp(c.cert, c.key);
    fs::create_directories(ftp.home() / "web");
    mt::FtpLogin login{"127.0.0.1", ftp.port(), FtpServer::kUser, FtpServer::kPassword, true, ""};
    for (const char* named : {"", "ftp.example.org"}) {
        login.allowUntrustedHost = named;
        mt::ReportFtp client;
        try {
            client.Login(login);
            ADD_FAILURE() << "logged in although the certificate is not trusted (" << named << ")";
        } catch (const mt::FtpError& e) {
            EXPECT_TRUE(e.untrustedCertificate()) << e.what();
            EXPECT_EQ(std::string(e.what()).find(FtpServer::kPassword), std::string::npos);
        }
    }
    login.allowUntrustedHost = "127.0.0.1";
    mt::ReportFtp client;
    EXPECT_NO_THROW(client.Login(login));  // TLS required: the login went encrypted
    EXPECT_NO_THROW(client.ChangeDir("web"));
    client.Logout();
}

// The report's notification mails honour the mail account's named server, as the
// forwarding mailer does: refused for another name, sent encrypted for its own.
TEST_F(HtmlThreadTest, NotificationsHonourTheMailAccountsNamedUntrustedServer) {
    SmtpServer tlsSmtp{SmtpServerOptions{SmtpTls::StartTls, "", {}}};
    auto s = settings(closedPort());
    s.ftpUpload = false;
    s.netPath = net.path().string();
    s.mail.smtpPort = tlsSmtp.port();
    s.mail.useSsl = true;
    s.mail.allowUntrustedHost = "mail.example.org";
    addReceivedFax(data.path(), {"2024-03-04", "09:05:00"});
    auto t = start(s, {"boss@example.test"});
    auto lines = update(*t);
    bool refused = false;
    for (const auto& l : lines)
        refused |= l.rfind("Notification to: boss@example.test failed with: ", 0) == 0 &&
                   l.find("certificate") != std::string::npos;
    EXPECT_TRUE(refused) << ::testing::PrintToString(lines);
    EXPECT_TRUE(tlsSmtp.mails().empty());
    t->quit();
    EXPECT_TRUE(rig.settle([&] { return rig.logged("Quit Acknowledged"); }));

    s.mail.allowUntrustedHost = "127.0.0.1";
    auto again = start(s, {"boss@example.test"});
    EXPECT_TRUE(rig.settle([&] {
        const auto ids = rig.ids();
        return std::count(ids.begin(), ids.end(), srv::WM_HTMLREADY) == 2;
    }));
    addReceivedFax(data.path(), {"2024-03-05", "10:00:00"});  // a changed page is announced
    lines = update(*again);
    const auto mails = tlsSmtp.mails();
    ASSERT_EQ(mails.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"boss@example.test"});
}

// The settings reach the thread and the dialog's run with both named servers.
TEST(HtmlReportSettings, BothAccountsCarryTheServerNamedForAnUntrustedCertificate) {
    kv::SettingsVariables v;
    v.HTMLFTPAddress = "ftp.example.org";
    v.HTMLFTPRequireTLS = true;
    v.HTMLFTPAllowUntrustedHost = "ftp.example.org";
    v.F2EmailAllowUntrustedHost = "mail.example.org";
    const mt::HtmlSettings hs = mt::ReportSettingsFrom(v, "/srv/fax");
    const mt::FtpLogin login = mt::ReportFtpLogin(hs);
    EXPECT_EQ(login.host, "ftp.example.org");
    EXPECT_TRUE(login.requireTls);
    EXPECT_EQ(login.allowUntrustedHost, "ftp.example.org");
    EXPECT_EQ(hs.mail.allowUntrustedHost, "mail.example.org");
}

TEST_F(HtmlThreadTest, NetworkFolderGetsTheSameFilesAndContactsHearOnlyOfAChangedPage) {
    addReceivedFax(data.path(), {"2024-03-04", "09:05:00"});
    addReceivedFax(data.path(), {"2024-03-05", "14:07:09"});
    auto s = settings(closedPort());
    s.ftpUpload = false;
    s.netPath = net.path().string();
    auto t = start(s, {"boss@example.test"});

    auto lines = update(*t);
    EXPECT_TRUE(has(lines, "2 new image files were uploaded")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "A New HTML Fax Report was uploaded to the server"));
    EXPECT_EQ(fileNames(net.path()),
              (std::vector<std::string>{"03042024090500am3.pdf", "03052024020709pm3.pdf", "faxreport.htm"}));
    EXPECT_EQ(smtp.mails().size(), 1u);

    lines = update(*t);
    EXPECT_TRUE(has(lines, "No new image files were uploaded")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "The HTML Fax Report was unchanged"));
    EXPECT_EQ(smtp.mails().size(), 1u);

    addReceivedFax(data.path(), {"2024-03-06", "08:00:00"});
    lines = update(*t);
    EXPECT_TRUE(has(lines, "1 new image files were uploaded")) << ::testing::PrintToString(lines);
    EXPECT_EQ(fileNames(net.path()).size(), 4u);
    EXPECT_EQ(smtp.mails().size(), 2u);
}

TEST_F(HtmlThreadTest, NoFaxPublishesNothingAndEmptyContactListIsLogged) {
    auto s = settings(closedPort());
    s.ftpUpload = false;
    s.netPath = net.path().string();
    auto t = start(s, {});
    auto lines = update(*t);
    EXPECT_EQ(lines, (std::vector<std::string>{"Processing HTML Fax Report Updates..."}));
    EXPECT_TRUE(fileNames(net.path()).empty());

    addReceivedFax(data.path(), {});
    lines = update(*t);
    EXPECT_TRUE(has(lines, "No notifications being sent, contact list is empty")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(fs::exists(net.path() / "faxreport.htm"));
}

}  // namespace
}  // namespace kvtest
