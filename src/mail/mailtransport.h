// The wire under the mail sender: one SMTP submission (connect, optional TLS, optional
// LOGIN, envelope, message) and one POP3 login, each a whole conversation. The real
// transport speaks through libcurl; tests put their own in its place to reach any failure.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kv::mail {

enum class MailTls {
    None,      // plain text throughout
    StartTls,  // plain greeting, then STARTTLS (SMTP) or STLS (POP3) before anything else
    Implicit,  // TLS from the first byte (smtps, pop3s)
};

// One server to talk to. A user name that is empty means: no login at all.
struct MailEndpoint {
    std::string host;
    int port = 0;
    MailTls tls = MailTls::None;
    // Skip the certificate and host name checks for this server (the administrator's choice).
    bool allowUntrusted = false;
    std::string user;
    std::string password;
};

struct SmtpSubmission {
    MailEndpoint server;
    std::string mailFrom;                 // envelope sender, a plain address
    std::vector<std::string> recipients;  // envelope recipients, plain addresses, in order
    std::string message;                  // the whole message, CRLF line ends
};

// How far a conversation got. The sender tells "could not connect or log in" (a false
// result) from "the server refused the mail" (an error passed on) by this.
enum class MailStage { Connecting, Authenticating, Sending, Done };

struct MailResult {
    MailStage stage = MailStage::Connecting;  // Done on success, else where it failed
    // On failure: the server's refusal as it was sent ("550 5.1.1 ..."), or the
    // transport's own text when the server said nothing (refused connection, bad
    // certificate). Never holds a password.
    std::string text;
    bool ok() const { return stage == MailStage::Done; }
};

// One POP3 conversation kept open across commands: logged in when made, deletions marked
// with dele() take effect only when quit() ends it with QUIT. Messages are numbered from 1.
class Pop3Session {
public:
    virtual ~Pop3Session() = default;  // closes the connection as quit() does
    virtual MailResult stat(int& count) = 0;
    // The header of message n (TOP n 0).
    virtual MailResult top(int n, std::string& header) = 0;
    // The whole message n (RETR n), at most maxBytes of it; a larger one fails.
    virtual MailResult retr(int n, std::string& message, size_t maxBytes) = 0;
    virtual MailResult dele(int n) = 0;
    // Ends the conversation with QUIT; errors are of no interest at that point.
    virtual void quit() = 0;
};

class MailTransport {
public:
    virtual ~MailTransport() = default;
    virtual MailResult submit(const SmtpSubmission& submission) = 0;
    // Logs in to a POP3 mailbox and out again, touching no message.
    virtual MailResult popLogin(const MailEndpoint& server) = 0;
    // Connects and logs in to a POP3 mailbox for a conversation of several commands. On
    // failure `result` tells why and nothing is returned. A transport without it fails.
    virtual std::unique_ptr<Pop3Session> popOpen(const MailEndpoint& server, MailResult& result) {
        (void)server;
        result = {MailStage::Connecting, "POP3 sessions not supported"};
        return nullptr;
    }
};

// The libcurl transport: TLS 1.2 or later; certificate and host name verified unless the
// endpoint allows an untrusted server; SMTP login by the LOGIN mechanism. Stateless and
// safe to share between threads.
std::shared_ptr<MailTransport> curlMailTransport();
// The same, verifying servers with the certificate authorities in `caFile` instead of the
// machine's bundle. A bundle that is missing or unreadable is named in the failure's text.
std::shared_ptr<MailTransport> curlMailTransport(const std::string& caFile);

}  // namespace kv::mail
