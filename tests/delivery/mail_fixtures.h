// Loopback mail servers for the mail tests, started by the test and stopped after it:
// an SMTP server on aiosmtpd (plain, STARTTLS or TLS from the start, optional LOGIN,
// refused recipients), a POP3 server on dovecot, a self-signed certificate made at test
// time, a reader of the mails the SMTP server took, and a watch that no test password
// reaches a text the code under test produced.
#pragma once

#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

// The test passwords; no log line or error text may ever hold one.
inline const std::string kSmtpPassword = "Smtp-Pw-7c1e9f";
inline const std::string kPopPassword = "Pop-Pw-4b2d8a";
inline const std::string kWrongPassword = "Wrong-Pw-91af3";

// A private key and a self-signed certificate for "localhost" and 127.0.0.1.
struct TestCertificate {
    std::filesystem::path cert;
    std::filesystem::path key;
};
TestCertificate makeSelfSignedCertificate(const std::filesystem::path& dir);

enum class SmtpTls { None, StartTls, Implicit };

struct SmtpServerOptions {
    SmtpTls tls = SmtpTls::None;
    std::string user;  // when set, a login is required (password kSmtpPassword)
    std::vector<std::string> refuse;  // recipients refused with 550
};

struct ReceivedMail {
    std::string mailFrom;
    std::vector<std::string> recipients;  // the envelope
    bool tls = false;
    std::string data;  // the message as it arrived
};

struct AuthAttempt {
    std::string mechanism;
    std::string login;
    bool ok = false;
};

class SmtpServer {
public:
    // Started and listening when the constructor returns; throws when not ready in 10 s.
    explicit SmtpServer(const SmtpServerOptions& options);
    int port() const { return port_; }
    std::vector<ReceivedMail> mails() const;
    std::vector<AuthAttempt> logins() const;

private:
    TempDir dir_{"kvsmtp"};
    ChildProcess process_;
    int port_ = 0;
};

// dovecot serving POP3 for one user ("popuser", kPopPassword), with STLS when tls is set.
class PopServer {
public:
    explicit PopServer(bool tls = false);
    int port() const { return port_; }
    std::string log() const;
    // Waits up to 5 s for `text` to appear in the log after its first `from` bytes.
    bool waitForLog(const std::string& text, size_t from = 0) const;
    // The user's Maildir ("new", "cur" and "tmp" below it once mail was put there).
    std::filesystem::path maildir() const { return dir_.path() / "home" / "popuser" / "Maildir"; }

private:
    TempDir dir_{"kvpop"};
    ChildProcess process_;
    int port_ = 0;
};

// A loopback port that nothing listens on (taken and let go at once).
int closedPort();

// A message read back with GMime.
struct ParsedMail {
    std::string from, fromName, sender, replyTo;
    std::vector<std::string> to, cc, bcc;
    std::string subject;
    std::string autoSubmitted, mailer;
    std::string bodyType;  // "text/plain" ...
    std::string body;
    struct Attachment {
        std::string fileName;
        std::string contentType;
        std::string bytes;
    };
    std::vector<Attachment> attachments;
};
ParsedMail parseMail(const std::string& raw);

// Base of the mail tests: every text the code under test hands out goes through keep(),
// and at the end of each test none may hold a test password, plainly or in Base64.
class MailTest : public ::testing::Test {
protected:
    const std::string& keep(const std::string& text) {
        texts_.push_back(text);
        return text;
    }
    void TearDown() override;

    TempDir dir_{"kvmail"};

private:
    std::vector<std::string> texts_;
};

}  // namespace kvtest
