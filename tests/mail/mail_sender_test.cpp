// The mail sender against loopback SMTP and POP3 servers: logins, TLS and certificates,
// address modes and the message as it arrives; and, through a recording transport, what
// it asks of the wire and how it reports each kind of failure.
#include "mail/indymailer.h"
#include "../delivery/mail_fixtures.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace kv::mail;
using namespace kvtest;

// Tests TMyIndyMailer at two levels. Against loopback servers it checks what is delivered, which
// logins the servers saw and what error the caller gets; with RecordingTransport it checks the
// requests made of the transport. A few tests call the curl transport directly. The fixture builds
// a working mailer, which a test then alters, and send() reduces the result to one word for the
// tables of cases. Servers outlive the cases of a test and their mails and logins pile up, so the
// checks count from the state before a case.
const std::string kFrom = "faxserver@example.com";
const std::string kRefused = "refused@example.net";
const std::string kSmtpUser = "mailer";
const std::string kRefusedText = "550 5.1.1 <refused@example.net>: Recipient address rejected";

// Finds a CR LF pair and erases its CR until none is left: "a\r\nb" becomes "a\nb". The search
// restarts from the beginning each time, so "\r\r\n" also ends up as one "\n", while a CR with no
// LF behind it stays.
std::string lf(std::string s) {
    for (size_t at; (at = s.find("\r\n")) != std::string::npos;) s.erase(at, 1);
    return s;
}

class MailSender : public MailTest {
protected:
    // Gives the least that a plain delivery needs: server, sender, subject, body and one
    // recipient. Login and TLS are left at their defaults for the tests to change.
    TMyIndyMailer mailerFor(int port) {
        TMyIndyMailer m;
        m.Host = "127.0.0.1";
        m.Port = port;
        m.FromAddress = kFrom;
        m.Subject = "Test";
        m.Body = {"Hello"};
        m.Recipients = {"first@example.org"};
        return m;
    }
    // Sends and reports "sent", "false" or "throws"; every error text is kept for the
    // password watch.
    std::string send(TMyIndyMailer& m) {
        std::string outcome;
        try {
            // The two kinds of failure are part of the contract: SendMail returns false when the
            // connection or a login fails, and throws MailError when the sending is refused or the
            // input is bad.
            outcome = m.SendMail() ? "sent" : "false";
        } catch (const MailError& e) {
            keep(e.what());
            outcome = "throws";
        }
        // LastError is kept as well as the exception's text, since a false result carries its
        // message there alone.
        keep(m.LastError());
        return outcome;
    }
};

enum class Auth { None, Login, StartTlsLogin, PopBeforeSmtp, LoginWithoutUser };
// With PopBeforeSmtp, BadPassword spoils the POP3 password; in the other modes it spoils the SMTP
// one.
enum class Login { Good, BadPassword, RefusedRecipient };

TEST_F(MailSender, LoginsAgainstRealServersGiveTheResultAndError) {
    // A server created with a user name insists on a login, one with an empty name takes mail
    // without it. The three of them refuse the same recipient.
    SmtpServer open({SmtpTls::None, "", {kRefused}});
    SmtpServer withLogin({SmtpTls::None, kSmtpUser, {kRefused}});
    SmtpServer withTls({SmtpTls::StartTls, kSmtpUser, {kRefused}});
    PopServer pop;

    struct Case {
        Auth auth;
        Login login;
        SmtpServer* server;
        std::string outcome;
        std::string lastError;
        std::vector<std::string> logins;  // what the SMTP server saw, "mechanism:user:ok"
    };
    // A wrong password gives "false" because the login itself failed. A server that wants a login
    // nobody tried refuses during sending, so that case throws, like a refused recipient.
    const std::vector<Case> cases = {
        {Auth::None, Login::Good, &open, "sent", "", {}},
        // A password is configured, but no login asked for: the server wants one.
        {Auth::None, Login::BadPassword, &withLogin, "throws", "530 5.7.0 Authentication required", {}},
        {Auth::None, Login::RefusedRecipient, &open, "throws", kRefusedText, {}},
        {Auth::Login, Login::Good, &withLogin, "sent", "", {"LOGIN:mailer:1"}},
        {Auth::Login, Login::BadPassword, &withLogin, "false", "535 5.7.8 Authentication credentials invalid",
         {"LOGIN:mailer:0"}},
        {Auth::Login, Login::RefusedRecipient, &withLogin, "throws", kRefusedText, {"LOGIN:mailer:1"}},
        {Auth::StartTlsLogin, Login::Good, &withTls, "sent", "", {"LOGIN:mailer:1"}},
        {Auth::StartTlsLogin, Login::BadPassword, &withTls, "false", "535 5.7.8 Authentication credentials invalid",
         {"LOGIN:mailer:0"}},
        {Auth::StartTlsLogin, Login::RefusedRecipient, &withTls, "throws", kRefusedText, {"LOGIN:mailer:1"}},
        {Auth::PopBeforeSmtp, Login::Good, &open, "sent", "", {}},
        {Auth::PopBeforeSmtp, Login::BadPassword, &open, "false", "Pop Before smtp failed", {}},
        {Auth::PopBeforeSmtp, Login::RefusedRecipient, &open, "throws", kRefusedText, {}},
        // No AUTH is tried without a user name.
        {Auth::LoginWithoutUser, Login::Good, &withLogin, "throws", "530 5.7.0 Authentication required", {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const size_t mailsBefore = c.server->mails().size();
        const size_t loginsBefore = c.server->logins().size();
        const std::string popLogBefore = pop.log();

        TMyIndyMailer m = mailerFor(c.server->port());
        const std::string password = c.login == Login::BadPassword ? kWrongPassword : kSmtpPassword;
        if (c.auth == Auth::Login || c.auth == Auth::StartTlsLogin || c.auth == Auth::LoginWithoutUser) {
            m.AuthenticationType = atLogin;
            m.UserName = c.auth == Auth::LoginWithoutUser ? "" : kSmtpUser;
            m.Password = password;
        } else if (c.auth == Auth::None) {
            // User and password are filled in although no login is asked for; the empty list of
            // logins in these cases shows that they are not used.
            m.UserName = kSmtpUser;
            m.Password = password;
        }
        if (c.auth == Auth::StartTlsLogin) {
            m.SetUseSSL(true);
            // The test server's certificate does not pass verification, so the host has to be
            // named here for the TLS cases to get as far as the login.
            m.AllowUntrustedHost = "127.0.0.1";
        }
        if (c.auth == Auth::PopBeforeSmtp) {
            m.UsePopBeforeSmtp = true;
            m.PopHost = "127.0.0.1";
            m.PopPort = pop.port();
            m.PopUserName = "popuser";
            m.PopPassword = c.login == Login::BadPassword ? kWrongPassword : kPopPassword;
        }
        // The refused address stands between two good ones. One refusal fails the whole message,
        // so the mail count must not rise, not even for the first recipient.
        if (c.login == Login::RefusedRecipient) m.Recipients = {"first@example.org", kRefused, "third@example.org"};

        EXPECT_EQ(send(m), c.outcome);
        EXPECT_EQ(m.LastError(), c.lastError);

        const auto mails = c.server->mails();
        ASSERT_EQ(mails.size(), mailsBefore + (c.outcome == "sent" ? 1 : 0));
        if (c.outcome == "sent") {
            EXPECT_EQ(mails.back().mailFrom, kFrom);
            EXPECT_EQ(mails.back().recipients, m.Recipients);
            EXPECT_EQ(mails.back().tls, c.auth == Auth::StartTlsLogin);
        }
        std::vector<std::string> logins;
        const auto all = c.server->logins();
        // Skipping the logins counted earlier leaves those of this case. They are written as in
        // the table: a failed login of mailer reads "LOGIN:mailer:0".
        for (size_t k = loginsBefore; k < all.size(); ++k)
            logins.push_back(all[k].mechanism + ":" + all[k].login + ":" + (all[k].ok ? "1" : "0"));
        EXPECT_EQ(logins, c.logins);
        if (c.auth == Auth::PopBeforeSmtp) {
            const char* seen = c.login == Login::BadPassword ? "auth failed" : "Login: user=<popuser>";
            // The POP server's log is waited for rather than read once. Its earlier length is
            // passed along so that a line from a previous case does not count.
            EXPECT_TRUE(pop.waitForLog(seen, popLogBefore.size())) << pop.log();
        }
    }
}

TEST_F(MailSender, CertificatesAreCheckedUnlessTheAdministratorNamedTheServer) {
    SmtpServer tls({SmtpTls::StartTls, "", {}});
    SmtpServer plain({SmtpTls::None, "", {}});
    struct Case {
        SmtpServer* server;
        std::string allowUntrusted;
        std::string outcome;
        std::string errorPart;
    };
    // The exemption holds for the host that was named: naming mail.example.org does not help a
    // connection to 127.0.0.1. The last case shows that it does not waive TLS itself either.
    const std::vector<Case> cases = {
        {&tls, "", "false", "certificate"},
        {&tls, "mail.example.org", "false", "certificate"},
        {&tls, "127.0.0.1", "sent", ""},
        // TLS on, but the server cannot switch: nothing goes out in plain text.
        {&plain, "127.0.0.1", "false", "STARTTLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowUntrusted + " " + std::to_string(c.server->port()));
        const size_t before = c.server->mails().size();
        TMyIndyMailer m = mailerFor(c.server->port());
        m.SetUseSSL(true);
        m.AllowUntrustedHost = c.allowUntrusted;
        EXPECT_EQ(send(m), c.outcome);
        // For the case that is sent the expected part is empty, and an empty string is found in
        // any text, so this line has force in the failing cases.
        EXPECT_NE(m.LastError().find(c.errorPart), std::string::npos) << m.LastError();
        const auto mails = c.server->mails();
        ASSERT_EQ(mails.size(), before + (c.outcome == "sent" ? 1 : 0));
        if (c.outcome == "sent") {
            EXPECT_TRUE(mails.back().tls);
        }
    }
}

// Goes straight to the transport, submitting the same message twice with one flag changed in
// between, so the flag alone accounts for the different results.
TEST_F(MailSender, ImplicitTlsIsVerifiedLikeStartTls) {
    SmtpServer server({SmtpTls::Implicit, "", {}});
    SmtpSubmission s;
    s.server = {"127.0.0.1", server.port(), MailTls::Implicit, false, "", ""};
    s.mailFrom = kFrom;
    s.recipients = {"first@example.org"};
    s.message = "Subject: x\r\n\r\nbody\r\n";
    MailResult refused = curlMailTransport()->submit(s);
    // A certificate that fails verification counts as a connection failure, the stage for which
    // the mailer returns false instead of throwing.
    EXPECT_EQ(refused.stage, MailStage::Connecting);
    EXPECT_NE(keep(refused.text).find("certificate"), std::string::npos) << refused.text;
    s.server.allowUntrusted = true;
    EXPECT_TRUE(curlMailTransport()->submit(s).ok());
    // Two submissions but one mail: nothing of the refused attempt reached the server.
    ASSERT_EQ(server.mails().size(), 1u);
    EXPECT_TRUE(server.mails()[0].tls);
}

// Without the certificate authorities' bundle (a machine without ca-certificates) no server
// can be verified: the text names the missing bundle rather than only libcurl's words,
// and a server the administrator named is still reached.
TEST_F(MailSender, AMissingCertificateBundleIsNamedInTheError) {
    SmtpServer startTls({SmtpTls::StartTls, "", {}});
    SmtpServer implicit({SmtpTls::Implicit, "", {}});
    const std::string missing = "/nonexistent/kv-test/ca-certificates.crt";
    // The bundle's path is given when the transport is created and holds for the submissions and
    // the POP login made through it.
    const auto transport = curlMailTransport(missing);
    struct Case {
        SmtpServer* server;
        MailTls tls;
        bool allowUntrusted;
    };
    // Both ways of starting TLS are tried, first against a server not named as an exception and
    // then against a named one.
    const Case cases[] = {{&startTls, MailTls::StartTls, false}, {&implicit, MailTls::Implicit, false},
                          {&startTls, MailTls::StartTls, true}, {&implicit, MailTls::Implicit, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.server->port()) + (c.allowUntrusted ? " named" : ""));
        SmtpSubmission s;
        s.server = {"127.0.0.1", c.server->port(), c.tls, c.allowUntrusted, "", ""};
        s.mailFrom = kFrom;
        s.recipients = {"first@example.org"};
        s.message = "Subject: x\r\n\r\nbody\r\n";
        const size_t before = c.server->mails().size();
        const MailResult r = transport->submit(s);
        if (c.allowUntrusted) {
            EXPECT_TRUE(r.ok()) << r.text;
            EXPECT_EQ(c.server->mails().size(), before + 1);
            continue;
        }
        EXPECT_EQ(r.stage, MailStage::Connecting);
        // The comparison ends at "ca-certificates; " because the rest of the text is not fixed by
        // this test.
        EXPECT_EQ(keep(r.text).rfind("The server's certificate cannot be verified: the bundle of certificate "
                                     "authorities " + missing + " is missing or unreadable (Debian package ca-certificates; ",
                                     0),
                  0u)
            << r.text;
        EXPECT_EQ(c.server->mails().size(), before);
    }
    // A POP3 login under TLS says the same.
    PopServer pop(true);
    const MailResult popped =
        transport->popLogin({"127.0.0.1", pop.port(), MailTls::StartTls, false, "popuser", kPopPassword});
    EXPECT_EQ(popped.stage, MailStage::Connecting);
    EXPECT_EQ(keep(popped.text).rfind("The server's certificate cannot be verified: the bundle of certificate authorities " +
                                          missing + " is missing",
                                      0),
              0u)
        << popped.text;
}

TEST_F(MailSender, PopBeforeSmtpRunsUnderTlsWhenTlsIsOn) {
    SmtpServer smtp({SmtpTls::StartTls, "", {}});
    PopServer pop(true);
    // The refused attempt comes first. It has to fail at the POP login and must not fall through
    // to SMTP, so the single mail counted below belongs to the second round.
    for (const std::string allowed : {"", "127.0.0.1"}) {
        SCOPED_TRACE(allowed);
        TMyIndyMailer m = mailerFor(smtp.port());
        m.SetUseSSL(true);
        m.AllowUntrustedHost = allowed;
        m.UsePopBeforeSmtp = true;
        m.PopHost = "127.0.0.1";
        m.PopPort = pop.port();
        m.PopUserName = "popuser";
        m.PopPassword = kPopPassword;
        EXPECT_EQ(send(m), allowed.empty() ? "false" : "sent");
    }
    ASSERT_EQ(smtp.mails().size(), 1u);
    EXPECT_TRUE(smtp.mails()[0].tls);
    EXPECT_NE(pop.log().find("TLS"), std::string::npos) << pop.log();
    // Searching again from one character past the first hit would find a second login line.
    EXPECT_EQ(pop.log().find("Login: user=<popuser>", pop.log().find("Login: user=<popuser>") + 1), std::string::npos)
        << "one login only, the one allowed";
}

TEST_F(MailSender, AddressModesHeadersEnvelopeAndAttachmentsArriveIntact) {
    SmtpServer server({SmtpTls::None, "", {}});
    const std::filesystem::path folder = dir_ / "private-spool-folder";
    std::filesystem::create_directories(folder);
    std::string pdf;
    // Forty rounds of the 256 byte values make 10,240 bytes that include NUL, CR and LF, so any
    // treatment of the attachment as text would alter it.
    for (int i = 0; i < 40; ++i)
        for (int b = 0; b < 256; ++b) pdf += static_cast<char>(b);
    writeFile(folder / "fax 1.pdf", pdf);
    // The length is given because the data contains NUL bytes; without it the string would end
    // after its first three characters.
    writeFile(folder / "page.tif", std::string("II*\0\x08\0\0\0", 8));

    const std::vector<std::string> three = {"one@example.org", "two@example.org", "three@example.org"};
    struct Case {
        std::string name;
        bool cc, bcc, html;
        std::vector<std::string> recipients, to, cc_;
    };
    // With CcMode the first recipient goes into To and the others into Cc. With BccMode the others
    // appear in the envelope but in no header, and it overrides CcMode when both are set. A single
    // recipient leaves nothing for Cc.
    const std::vector<Case> cases = {
        {"to", false, false, false, three, three, {}},
        {"cc", true, false, false, three, {three[0]}, {three[1], three[2]}},
        {"bcc", false, true, false, three, {three[0]}, {}},
        {"bcc wins", true, true, true, three, {three[0]}, {}},
        {"one cc", true, false, false, {three[0]}, {three[0]}, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TMyIndyMailer m = mailerFor(server.port());
        m.FromName = "Fax Server";
        m.MailAgent = "Korvel Mailer";
        // The letters b and e are written as hex escapes because a hex escape takes in as many hex
        // digits as follow: a plain "b" after \x9C would be read as part of it. The "r" is no hex
        // digit and ends the last one.
        m.Subject = "Fax Received From \xC3\x9C\x62\x65r Co on 01/02/2026";
        // SMTP treats a dot at the start of a line specially, so that line must arrive with
        // exactly one. The empty line and the UTF-8 letter have to come through too.
        m.Body = {"First line", ".leading dot", "", "caf\xC3\xA9"};
        m.Attachments = {(folder / "fax 1.pdf").string(), (folder / "page.tif").string()};
        m.Recipients = c.recipients;
        m.CcMode = c.cc;
        m.BccMode = c.bcc;
        m.HtmlBody = c.html;
        ASSERT_EQ(send(m), "sent") << m.LastError();

        const auto mails = server.mails();
        // One more mail per case, also with three recipients: they share a single submission.
        ASSERT_EQ(mails.size(), i + 1);
        const ReceivedMail& got = mails.back();
        EXPECT_EQ(got.recipients, c.recipients);
        EXPECT_EQ(got.mailFrom, kFrom);
        // Attachments are given with their full path, but the message may carry just the file
        // name.
        EXPECT_EQ(got.data.find("private-spool-folder"), std::string::npos);
        // The raw text is searched as well as the parsed headers, so that hidden recipients are
        // not disclosed by a header in the message.
        EXPECT_EQ(got.data.find("\nBcc:"), std::string::npos);

        ParsedMail p = parseMail(got.data);
        EXPECT_EQ(p.to, c.to);
        EXPECT_EQ(p.cc, c.cc_);
        EXPECT_TRUE(p.bcc.empty());
        EXPECT_EQ(p.from, kFrom);
        EXPECT_EQ(p.fromName, "Fax Server");
        EXPECT_EQ(p.sender, kFrom);
        EXPECT_EQ(p.replyTo, kFrom);
        EXPECT_EQ(p.subject, m.Subject);
        EXPECT_EQ(p.autoSubmitted, "auto-generated");
        EXPECT_EQ(p.mailer, "Korvel Mailer");
        EXPECT_EQ(p.bodyType, c.html ? "text/html" : "text/plain");
        EXPECT_EQ(lf(p.body), "First line\n.leading dot\n\ncaf\xC3\xA9\n");
        ASSERT_EQ(p.attachments.size(), 2u);
        EXPECT_EQ(p.attachments[0].fileName, "fax 1.pdf");
        EXPECT_EQ(p.attachments[0].contentType, "application/pdf");
        // Compared inside EXPECT_TRUE, a mismatch does not print the whole binary content.
        EXPECT_TRUE(p.attachments[0].bytes == pdf);
        EXPECT_EQ(p.attachments[1].fileName, "page.tif");
        EXPECT_EQ(p.attachments[1].contentType, "image/tiff");
        EXPECT_EQ(p.attachments[1].bytes, std::string("II*\0\x08\0\0\0", 8));
    }
}

// Stands in for the wire: records what the sender asks for and answers as told.
class RecordingTransport : public MailTransport {
public:
    // Stores a copy of the request, so a test can look at it after SendMail has returned, and
    // gives back whatever answer the test has set beforehand.
    MailResult submit(const SmtpSubmission& s) override {
        submissions.push_back(s);
        return smtpAnswer;
    }
    // The POP login succeeds in any case; a test can prescribe a failure for the SMTP step alone.
    MailResult popLogin(const MailEndpoint& ep) override {
        popLogins.push_back(ep);
        return {MailStage::Done, ""};
    }
    std::vector<SmtpSubmission> submissions;
    std::vector<MailEndpoint> popLogins;
    MailResult smtpAnswer{MailStage::Done, ""};
};

TEST_F(MailSender, SettingsDecideTlsAndLoginOnTheWire) {
    struct Case {
        std::string name;
        bool ssl;
        int port;
        TAuthenticationType auth;
        std::string user;
        bool pop;
        int popPort;
        MailTls smtpTls;
        std::string smtpUser;
        // No value means that no POP login may take place, which is different from MailTls::None,
        // a POP login in plain text.
        std::optional<MailTls> popTls;
    };
    // With SSL on, SMTP uses STARTTLS, or TLS from the start on port 465; POP3 does the same with
    // port 995. A configured user logs in under TLS even with atNone. A POP login replaces the
    // SMTP login, so the user is left out even with atLogin.
    const std::vector<Case> cases = {
        {"no login asked", false, 25, atNone, "u", false, 110, MailTls::None, "", {}},
        {"login", false, 25, atLogin, "u", false, 110, MailTls::None, "u", {}},
        {"login without user", false, 25, atLogin, "", false, 110, MailTls::None, "", {}},
        {"TLS logs in whatever the type", true, 587, atNone, "u", false, 110, MailTls::StartTls, "u", {}},
        {"TLS from the start on 465", true, 465, atLogin, "u", false, 110, MailTls::Implicit, "u", {}},
        {"POP first, TLS on both", true, 25, atLogin, "u", true, 110, MailTls::StartTls, "", MailTls::StartTls},
        {"POP first on 995", true, 25, atNone, "", true, 995, MailTls::StartTls, "", MailTls::Implicit},
        {"POP first, plain", false, 25, atNone, "", true, 110, MailTls::None, "", MailTls::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mailer and the test share the transport, which lets the test read the recorded
        // requests through its own pointer.
        auto wire = std::make_shared<RecordingTransport>();
        TMyIndyMailer m(wire);
        m.Host = "mail.example.org";
        m.Port = c.port;
        m.SetUseSSL(c.ssl);
        m.AuthenticationType = c.auth;
        m.UserName = c.user;
        m.Password = kSmtpPassword;
        m.UsePopBeforeSmtp = c.pop;
        m.PopHost = "pop.example.org";
        m.PopPort = c.popPort;
        m.PopUserName = "p";
        m.PopPassword = kPopPassword;
        m.AllowUntrustedHost = "POP.example.org";
        m.Recipients = {"a@example.org"};
        ASSERT_TRUE(m.SendMail());
        ASSERT_EQ(wire->submissions.size(), 1u);
        const MailEndpoint& smtp = wire->submissions[0].server;
        EXPECT_EQ(smtp.tls, c.smtpTls);
        EXPECT_EQ(smtp.user, c.smtpUser);
        // A password goes along only with a user name; otherwise both stay empty although the
        // mailer has a password set.
        EXPECT_EQ(smtp.password, c.smtpUser.empty() ? "" : kSmtpPassword);
        // The exemption names the POP host, so it must not extend to the SMTP server, which has
        // another name.
        EXPECT_FALSE(smtp.allowUntrusted);
        ASSERT_EQ(wire->popLogins.size(), c.popTls ? 1u : 0u);
        if (c.popTls) {
            EXPECT_EQ(wire->popLogins[0].tls, *c.popTls);
            EXPECT_TRUE(wire->popLogins[0].allowUntrusted);  // named without regard to case
        }
    }
}

TEST_F(MailSender, RefusalsWhileSendingArePassedOnAndBadInputNeverReachesTheWire) {
    struct Case {
        MailStage stage;
        std::string outcome;
    };
    // The stage at which the transport gives up decides the form of the failure, while the
    // server's text reaches LastError unchanged in each case.
    for (const Case& c : {Case{MailStage::Connecting, "false"}, Case{MailStage::Authenticating, "false"},
                          Case{MailStage::Sending, "throws"}}) {
        auto wire = std::make_shared<RecordingTransport>();
        wire->smtpAnswer = {c.stage, "421 4.4.2 Connection dropped"};
        TMyIndyMailer m(wire);
        m.Recipients = {"a@example.org"};
        EXPECT_EQ(send(m), c.outcome);
        EXPECT_EQ(m.LastError(), "421 4.4.2 Connection dropped");
    }

    struct Bad {
        std::vector<std::string> recipients;
        std::string attachment;
        std::string error;
    };
    const std::vector<Bad> bad = {
        {{"a@example.org\r\nRCPT TO:<x@evil.example>"}, "", "Invalid e-mail address: \"a@example.org??RCPT"},
        {{"<a@example.org>"}, "", "Invalid e-mail address"},
        {{}, "", "No recipients"},
        {{"a@example.org"}, (dir_ / "missing.pdf").string(), "Cannot open file"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.error);
        auto wire = std::make_shared<RecordingTransport>();
        TMyIndyMailer m(wire);
        m.Recipients = b.recipients;
        if (!b.attachment.empty()) m.Attachments = {b.attachment};
        EXPECT_EQ(send(m), "throws");
        EXPECT_EQ(m.LastError().rfind(b.error, 0), 0u) << m.LastError();
        // Input is checked in full before the transport is called: even the missing attachment,
        // with a valid recipient, leaves no submission.
        EXPECT_TRUE(wire->submissions.empty());
    }
}

}  // namespace
