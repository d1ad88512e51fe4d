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

// Runs the report thread on the rig's message loop with its own database folder, mail server and
// network folder. A test takes settings(), adjusts them, calls start() once for each thread and
// then update() for each request, and judges the outcome by the log lines, the published files and
// the mails.
class HtmlThreadTest : public ::testing::Test {
protected:
    DataFolder data;
    MaintRig rig;
    SmtpServer smtp{SmtpServerOptions{}};
    TempDir net{"kvhtmlnet"};

    // Settings for an upload to the loopback FTP server. The password can be replaced to provoke a
    // refused login, and tests of the network folder turn ftpUpload off and set netPath
    // afterwards.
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
        // Waits for the first ready message since the rig began. In a test that starts a second
        // thread this is already fulfilled by the first one, so such a test has to wait for the
        // second message itself.
        EXPECT_TRUE(rig.settle([&] { return rig.first(srv::WM_HTMLREADY) != nullptr; }));
        t->contacts.set(std::move(contacts));
        return t;
    }

    // Counts every finished message since the test began, not just those of the latest update.
    // Callers compare it with an earlier count.
    size_t finishedCount() const {
        size_t n = 0;
        for (auto id : rig.ids()) n += id == srv::WM_HTMLFINISHED;
        return n;
    }

    // Runs one update; the log lines it wrote.
    std::vector<std::string> update(mt::THtmlThread& t) {
        // Both counts are taken before the request is posted. Taken later, they could already
        // include the answer or some of its log lines, and the wait below would never see the
        // count go up by one.
        const size_t before = finishedCount(), lines = rig.texts().size();
        EXPECT_TRUE(t.post(Message(srv::WM_UPDATEHTMLREPORT)));
        EXPECT_TRUE(rig.settle([&] { return finishedCount() == before + 1; }));
        const auto all = rig.texts();
        // Only the lines added since the request are returned, so a test with several updates does
        // not find the messages of an earlier one.
        return {all.begin() + long(lines), all.end()};
    }

    // Compares whole lines, so the text must be exactly what was logged. Tests that know only the
    // start of a line search for it themselves.
    static bool has(const std::vector<std::string>& lines, const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }

    // Runs after each test of this fixture, so no log text of any of them may contain the real FTP
    // password, whatever else the test was about.
    void TearDown() override {
        for (const auto& t : rig.texts()) EXPECT_EQ(t.find(FtpServer::kPassword), std::string::npos) << t;
    }
};

TEST_F(HtmlThreadTest, FtpUpdatesPublishOnlyWhatIsNewAndMailOnlyAChangedPage) {
    FtpServer ftp;
    fs::create_directories(ftp.home() / "web" / "faxes");
    addReceivedFax(data.path(), {"2024-03-04", "09:05:00", "A", "ok", 1, "00:00:10", 1});
    // A quarter past midnight on modem 2 makes the image name end in 121500am2, which is checked
    // in the listing of the server's folder below.
    addReceivedFax(data.path(), {"2024-03-05", "00:15:00", "B", "OK", 2, "00:00:20", 2});
    auto t = start(settings(ftp.port()), {"boss@example.test", "clerk@example.test"});
    EXPECT_TRUE(rig.logged("HTML Thread Started"));

    auto lines = update(*t);
    EXPECT_TRUE(has(lines, "Processing HTML Fax Report Updates...")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "2 new image files were uploaded")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "A New HTML Fax Report was uploaded"));
    EXPECT_TRUE(has(lines, "Sending update notifications..."));
    // fileNames sorts its result, so this shows what was stored but not in which order. The order
    // is checked after the third update, from the server's own record.
    EXPECT_EQ(fileNames(ftp.home() / "web" / "faxes"),
              (std::vector<std::string>{"03042024090500am1.pdf", "03052024121500am2.pdf", "faxreport.htm"}));
    EXPECT_EQ(fileText(ftp.home() / "web" / "faxes" / "03042024090500am1.pdf").substr(0, 5), "%PDF-");
    auto mails = smtp.mails();
    // Two contacts give two mails with one recipient each, in the order of the contact list, so
    // neither contact sees the other's address.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"boss@example.test"});
    EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"clerk@example.test"});
    const ParsedMail m = parseMail(mails[0].data);
    EXPECT_EQ(m.subject, "Fax Report Update Notification");
    EXPECT_NE(m.body.find("The Incoming Fax Report for Acme has been updated "), std::string::npos);
    EXPECT_NE(m.body.find("http://example.test/faxreport.htm"), std::string::npos);
    // fileNames also gives an empty list for a folder that does not exist, so this holds whether
    // the thread empties its work folder or removes it.
    EXPECT_EQ(fileNames(t->workFolder()), std::vector<std::string>{});  // work files removed

    // The number of files stored so far is the base for the next two updates. The second must add
    // nothing, neither an image nor the page, and the third only what the new fax brings.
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
    // The server's record is in the order of arrival. The two older images are not sent again, and
    // the new image is stored before the page that links to it.
    EXPECT_EQ(std::vector<std::string>(stored.begin() + long(storedAfterFirst), stored.end()),
              (std::vector<std::string>{"03062024120000pm1.pdf", "faxreport.htm"}));
    // The changed page is announced to both contacts again, which brings the total from two mails
    // to four.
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
    // A failed login leaves two traces in the log: its own line with the server's reply, and a
    // line that starts with "While Execute:". The loop looks for both and makes sure that neither
    // these nor other lines repeat the rejected password.
    for (const auto& l : lines) {
        loginLine |= l == "FTP Login failed with message: Login denied (server reply: 530 Authentication failed.)";
        whileExecute |= l.rfind("While Execute: \"", 0) == 0;
        EXPECT_EQ(l.find("Not-The-Pw-77"), std::string::npos) << l;
    }
    EXPECT_TRUE(loginLine) << ::testing::PrintToString(lines);
    EXPECT_TRUE(whileExecute) << ::testing::PrintToString(lines);
    // The finished message has to come even when the update fails, or whoever posted the request
    // would wait for it forever.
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
    // The server was started without a certificate and cannot offer TLS. The login has to fail
    // instead of going on unencrypted, and the update still ends with its finished message.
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
    // ftpRequireTls is not set here, so it is the server's offer alone that brings TLS into use.
    auto t = start(settings(ftp.port()), {});
    const auto lines = update(*t);
    bool loginLine = false;
    // The line must also mention the certificate. A login that failed for some other reason would
    // have the same beginning and would prove nothing about TLS.
    for (const auto& l : lines)
        loginLine |= l.rfind("FTP Login failed with message: ", 0) == 0 && l.find("certificate") != std::string::npos;
    EXPECT_TRUE(loginLine) << ::testing::PrintToString(lines);
    EXPECT_TRUE(ftp.stored().empty());
}

// The administrator may name the one FTP server whose self-signed certificate is taken:
// transfers to it then pass over the encrypted session (the server takes no log-in
// without TLS), in active mode, every byte intact; any other name leaves the certificate
// refused, and the error says the certificate is the reason.
TEST(ReportFtpTls, ANamedServerTakesTransfersOverTlsDespiteItsCertificate) {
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
            // Reached only when Login returns normally. Without this line a login that wrongly
            // succeeded would pass unnoticed, because the checks sit in the handler.
            ADD_FAILURE() << "logged in although the certificate is not trusted (" << named << ")";
        } catch (const mt::FtpError& e) {
            EXPECT_TRUE(e.untrustedCertificate()) << e.what();
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find(FtpServer::kPassword), std::string::npos);
        }
    }

    TempDir local("kvftplocal");
    std::string bytes(300 * 1024 + 7, '\0');  // several buffers, every byte value, CR and LF alone
    // The factor is odd, so each run of 256 bytes contains every value once. The shifted index
    // adds one more for every 512 bytes: byte 0 is 0 and byte 512 is 1. Neighbouring blocks
    // therefore differ, and a lost, repeated or swapped one shows in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919u + (i >> 9)) & 0xff);
    { std::ofstream(local.path() / "image.pdf", std::ios::binary) << bytes; }
    for (bool requireTls : {true, false}) {  // offered TLS is taken as well as required TLS
        login.requireTls = requireTls;
        login.allowUntrustedHost = "127.0.0.1";
        mt::ReportFtp client;
        ASSERT_NO_THROW(client.Login(login));
        // The names used from here on are relative to this folder, which is why the upload, the
        // listing and the download give no path.
        ASSERT_NO_THROW(client.ChangeDir("web"));
        const std::string name = requireTls ? "required.pdf" : "offered.pdf";
        ASSERT_NO_THROW(client.Upload(local.path() / "image.pdf", name));
        EXPECT_EQ(fileText(ftp.home() / "web" / name), bytes);
        const auto names = client.List();
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << ::testing::PrintToString(names);
        // The file is fetched back to test the other direction as well. In the second pass
        // back.pdf already exists and has to be replaced, since appending to it would double its
        // length.
        ASSERT_NO_THROW(client.Download(name, local.path() / "back.pdf"));
        EXPECT_EQ(fileText(local.path() / "back.pdf"), bytes);
        client.Logout();
    }
    // The record holds just the two uploads, in the order of the loop, and nothing from the
    // refused logins before them.
    EXPECT_EQ(ftp.stored(), (std::vector<std::string>{"required.pdf", "offered.pdf"}));
}

// A machine without the certificate authorities' bundle (no ca-certificates) cannot verify
// any server: the failure names the missing bundle and counts as a certificate problem,
// while the server the administrator named still takes the log-in.
TEST(ReportFtpTls, AMissingCertificateBundleIsNamedAsTheCertificateProblem) {
    TempDir certs("kvftpcert");
    const TestCertificate c = makeSelfSignedCertificate(certs.path());
    FtpServer ftp(c.cert, c.key);
    // The folder in this path is never created, so the bundle cannot be read whatever is installed
    // on the machine that runs the test.
    const std::string missing = (certs.path() / "no-such-dir" / "ca-certificates.crt").string();
    struct Case {
        const char* named;
        bool requireTls;
        bool loggedIn;
    };
    // Only the last case names the host that is really contacted, so only that one may log in. The
    // second case shows that a missing bundle does not lead to an unencrypted login when TLS is
    // merely offered.
    const Case cases[] = {{"", true, false}, {"", false, false}, {"ftp.example.org", true, false}, {"127.0.0.1", true, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.named) + (k.requireTls ? " required" : " offered"));
        mt::FtpLogin login{"127.0.0.1", ftp.port(), FtpServer::kUser, FtpServer::kPassword, k.requireTls, k.named};
        mt::ReportFtp client;
        client.setCaFile(missing);
        try {
            client.Login(login);
            // Reached only when the login went through, while the handler below checks the
            // opposite. Together they hold each case to its expected outcome.
            EXPECT_TRUE(k.loggedIn);
        } catch (const mt::FtpError& e) {
            EXPECT_FALSE(k.loggedIn) << e.what();
            EXPECT_TRUE(e.untrustedCertificate()) << e.what();
            const std::string text = e.what();
            // The text is compared from its first character up to the semicolon. What follows it
            // is left open.
            EXPECT_EQ(text.rfind("The server's certificate cannot be verified: the bundle of certificate authorities " +
                                     missing + " is missing or unreadable (Debian package ca-certificates; ",
                                 0),
                      0u)
                << text;
            EXPECT_EQ(text.find(FtpServer::kPassword), std::string::npos);
        }
    }
}

// What a failure says: libcurl's error and the server's refusing reply, not the last remark
// libcurl happened to make; never the password.
TEST(ReportFtpErrors, SayLibcurlsErrorAndTheServersReply) {
    FtpServer ftp;
    fs::create_directories(ftp.home() / "web");
    // Runs one step and returns the text of its error. A step that does not fail gives "(no
    // failure)", which matches none of the expected texts. None of these errors may be marked as a
    // certificate problem, since TLS plays no part in them.
    const auto failure = [](const std::function<void()>& step) -> std::string {
        try {
            step();
        } catch (const mt::FtpError& e) {
            EXPECT_FALSE(e.untrustedCertificate()) << e.what();
            return e.what();
        }
        return "(no failure)";
    };
    mt::FtpLogin login{"127.0.0.1", ftp.port(), FtpServer::kUser, "Not-The-Pw-77", false, ""};
    mt::ReportFtp client;
    EXPECT_EQ(failure([&] { client.Login(login); }), "Login denied (server reply: 530 Authentication failed.)");
    login.password = FtpServer::kPassword;
    // The same client is used throughout, so this also shows that it can log in after a refusal
    // and change folders after a failed attempt.
    ASSERT_NO_THROW(client.Login(login));
    const std::string noFolder = failure([&] { client.ChangeDir("nowhere"); });
    EXPECT_EQ(noFolder, "Access denied to remote resource (server reply: 550 No such file or directory.)");
    ASSERT_NO_THROW(client.ChangeDir("web"));
    TempDir local("kvftplocal");
    const std::string noFile = failure([&] { client.Download("missing.pdf", local.path() / "missing.pdf"); });
    EXPECT_EQ(noFile.rfind("Remote file not found (server reply: 550 ", 0), 0u) << noFile;
    for (const std::string& text : {noFolder, noFile}) EXPECT_EQ(text.find(FtpServer::kPassword), std::string::npos);
    // Nothing listens on this port, so there is no server reply to quote. Only the beginning of
    // the text is compared.
    EXPECT_EQ(failure([&] { client.Login({"127.0.0.1", closedPort(), FtpServer::kUser, FtpServer::kPassword, false, ""}); })
                  .rfind("Couldn't connect to server (", 0),
              0u);
}

// The report's run publishes over TLS to the named server: the images and the page arrive
// as they were made, and the next run reads the published page back and finds it
// unchanged. Not named, the run stops at the log-in and the warning names the certificate.
TEST(ReportFtpTls, TheReportRunPublishesOverTlsToTheNamedServer) {
    ProcessState state;
    TempDir config("kvftpcfg");
    // The run is called directly here, without the thread and its log. Its warnings go to this
    // prompter, which records them for the checks.
    auto prompts = std::make_shared<kv::HeadlessPrompter>();
    state.home(config.path()).prompter(prompts);
    TempDir certs("kvftpcert");
    const TestCertificate c = makeSelfSignedCertificate(certs.path());
    FtpServer ftp(c.cert, c.key);
    fs::create_directories(ftp.home() / "web");
    DataFolder data;
    addReceivedFax(data.path(), {"2024-03-04", "09:05:00"});
    addReceivedFax(data.path(), {"2024-03-05", "14:07:09", "B", "OK", 2});
    kv::db::Database db(data.path());
    mt::HtmlSettings s;
    s.databaseFolder = data.path().string();
    s.ftpAddress = "127.0.0.1";
    s.ftpPort = ftp.port();
    s.ftpUser = FtpServer::kUser;
    s.ftpPassword = FtpServer::kPassword;
    s.ftpPath = "web";
    s.ftpRequireTls = true;
    s.reportFile = "faxreport.htm";
    // Gives the text of the latest prompt, or an empty one while nothing has been recorded,
    // because back() must not be called on an empty list.
    const auto lastPrompt = [&] { return prompts->records().empty() ? std::string() : prompts->records().back().text; };

    s.ftpAllowUntrustedHost = "ftp.example.org";
    mt::HtmlReportRun refused(db, s, {}, {});
    // With notify off no mails are sent, which is why these settings name no mail server. The run
    // ends as Stopped, and nothing may have reached the server's folder.
    EXPECT_EQ(refused.Run({.notify = false}, {}), mt::ReportRunResult::Stopped);
    EXPECT_EQ(lastPrompt().rfind("FTP Login failed with message: ", 0), 0u) << lastPrompt();
    EXPECT_NE(lastPrompt().find("certificate"), std::string::npos) << lastPrompt();
    EXPECT_TRUE(fileNames(ftp.home() / "web").empty());

    s.ftpAllowUntrustedHost = "127.0.0.1";
    mt::HtmlReportRun run(db, s, {}, {});
    EXPECT_EQ(run.Run({.notify = false}, {}), mt::ReportRunResult::Changed) << lastPrompt();
    // The names are in sorted order, as fileNames returns them. Both faxes use the fixture's
    // default modem 3, hence the ending pm3 or am3.
    const std::vector<std::string> published{"03042024090500am3.pdf", "03052024020709pm3.pdf", "faxreport.htm"};
    ASSERT_EQ(fileNames(ftp.home() / "web"), published);
    for (const auto& name : published) {
        const std::string made = fileText(run.workFolder() / name);
        // fileText gives an empty string for a missing file, so without this check two missing
        // files would count as equal.
        EXPECT_FALSE(made.empty()) << name;
        EXPECT_EQ(fileText(ftp.home() / "web" / name), made) << name;
    }
    // The second call on the same run has to read the published page back over TLS to compare it.
    // The stored count then stays at three, so neither the images nor the page were sent again.
    EXPECT_EQ(run.Run({.notify = false}, {}), mt::ReportRunResult::Unchanged) << lastPrompt();
    EXPECT_EQ(ftp.stored().size(), published.size());
}

// The report's notification mails honour the mail account's named server, as the
// forwarding mailer does: refused for another name, sent encrypted for its own.
TEST_F(HtmlThreadTest, NotificationsHonourTheMailAccountsNamedUntrustedServer) {
    SmtpServer tlsSmtp{SmtpServerOptions{SmtpTls::StartTls, "", {}}};
    // The FTP port is closed and uploading is turned off. The page goes to the network folder, and
    // only the mail server is contacted over TLS.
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
    // A refused mail is logged for its contact along with the reason. The certificate must be
    // named, so that other mail failures do not pass for this one.
    for (const auto& l : lines)
        refused |= l.rfind("Notification to: boss@example.test failed with: ", 0) == 0 &&
                   l.find("certificate") != std::string::npos;
    EXPECT_TRUE(refused) << ::testing::PrintToString(lines);
    EXPECT_TRUE(tlsSmtp.mails().empty());
    t->quit();
    EXPECT_TRUE(rig.settle([&] { return rig.logged("Quit Acknowledged"); }));

    s.mail.allowUntrustedHost = "127.0.0.1";
    auto again = start(s, {"boss@example.test"});
    // start() has already been satisfied by the first thread's ready message. Waiting for two of
    // them makes sure that the second thread is ready before it is given work.
    EXPECT_TRUE(rig.settle([&] {
        const auto ids = rig.ids();
        return std::count(ids.begin(), ids.end(), srv::WM_HTMLREADY) == 2;
    }));
    addReceivedFax(data.path(), {"2024-03-05", "10:00:00"});  // a changed page is announced
    lines = update(*again);
    const auto mails = tlsSmtp.mails();
    ASSERT_EQ(mails.size(), 1u) << ::testing::PrintToString(lines);
    // Being delivered is not enough: the server must have received the mail over the encrypted
    // session, not in the clear.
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
    // The values pass through two conversions, from the stored variables to the report's settings
    // and from there to the login data. The FTP and mail accounts get different names, so mixing
    // them up would show.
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
    // The messages are the same as for an FTP upload, although the files are copied to a folder
    // here.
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
    // Three images and the page: the files of the earlier updates stay in the folder, and the page
    // is replaced under its own name.
    EXPECT_EQ(fileNames(net.path()).size(), 4u);
    EXPECT_EQ(smtp.mails().size(), 2u);
}

TEST_F(HtmlThreadTest, NoFaxPublishesNothingAndEmptyContactListIsLogged) {
    auto s = settings(closedPort());
    s.ftpUpload = false;
    s.netPath = net.path().string();
    auto t = start(s, {});
    auto lines = update(*t);
    // Compares the complete list of lines. With no fax there is no page, so the update must end
    // without a word about images, the page or notifications.
    EXPECT_EQ(lines, (std::vector<std::string>{"Processing HTML Fax Report Updates..."}));
    EXPECT_TRUE(fileNames(net.path()).empty());

    addReceivedFax(data.path(), {});
    lines = update(*t);
    EXPECT_TRUE(has(lines, "No notifications being sent, contact list is empty")) << ::testing::PrintToString(lines);
    // An empty contact list only keeps mails from being sent. The page is published all the same.
    EXPECT_TRUE(fs::exists(net.path() / "faxreport.htm"));
}

}  // namespace
}  // namespace kvtest
