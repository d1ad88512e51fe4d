// The mail sender: every mail the server sends (forwarded faxes, submitter notices,
// gateway replies, report notices) is one instance, filled, sent once and dropped. It
// builds the MIME message and hands it with its envelope to the mail transport, after a
// POP3 login first when the server wants POP before SMTP.
#pragma once

#include "mail/mailtransport.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::mail {

enum TAuthenticationType { atNone = 0, atLogin = 1 };

// The server refused the mail while it was being sent, or the message could not be built
// (an attachment that cannot be read, an address that is not one). LastError holds the
// same text.
class MailError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TMyIndyMailer {
public:
    explicit TMyIndyMailer(std::shared_ptr<MailTransport> transport = curlMailTransport());

    std::vector<std::string> Body;  // the text, one line per entry
    std::string Host;
    int Port = 25;
    std::string UserName;
    std::string Password;
    TAuthenticationType AuthenticationType = atNone;
    bool UsePopBeforeSmtp = false;  // a POP3 login stands in for the SMTP login
    std::string PopHost;
    int PopPort = 110;
    std::string PopUserName;
    std::string PopPassword;
    // The one server (SMTP or POP3 host, as named there) whose certificate is accepted
    // without checks; empty: every certificate and host name is verified.
    std::string AllowUntrustedHost;

    std::vector<std::string> Recipients;  // plain addresses
    std::string Subject;
    std::string FromAddress;  // From, Sender and Reply-To address, and envelope sender
    std::string FromName;     // From and Sender display name
    std::vector<std::string> Attachments;  // file paths; the mail names each by its base name
    std::string MailAgent;                 // X-Mailer, when not empty
    bool BccMode = false;  // first recipient To, the others blind copies (wins over CcMode)
    bool CcMode = false;   // first recipient To, the others Cc
    bool HtmlBody = false; // the body lines are sent as text/html
    // The Auto-Submitted header: mail the server writes by itself, or (gateway replies)
    // "auto-replied" for answers to mail it received.
    std::string AutoSubmitted = "auto-generated";

    // TLS on: STARTTLS on the SMTP port, or TLS from the start on port 465; the POP3
    // login, when used, runs under STLS the same way (TLS from the start on port 995).
    // With TLS on, a user name given is used to log in even when AuthenticationType is none.
    void SetUseSSL(bool on) { useSSL_ = on; }
    bool UseSSL() const { return useSSL_; }

    // Builds the message from the fields above and sends it over a connection of its own.
    // True when the server took it. False when the POP3 login ("Pop Before smtp failed"),
    // the connection, TLS or the SMTP login failed. Throws MailError when the server
    // refused the mail (a recipient, the sender, the data) or the message could not be
    // built. LastError tells why in every failure and never holds a password.
    bool SendMail();
    const std::string& LastError() const { return lastError_; }

private:
    std::string buildMessage() const;
    MailEndpoint smtpEndpoint() const;
    MailEndpoint popEndpoint() const;
    // The server at host:port with TLS as set (from the first byte on implicitTlsPort).
    MailEndpoint endpoint(const std::string& host, int port, int implicitTlsPort) const;

    std::shared_ptr<MailTransport> transport_;
    bool useSSL_ = false;
    std::string lastError_;
};

}  // namespace kv::mail
