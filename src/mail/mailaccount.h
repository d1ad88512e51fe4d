// The server's own mail account (section F2Email) as the mailer thread and the HTML
// report's notices are made with it.
#pragma once

#include <cstdint>
#include <string>

namespace kv {
struct SettingsVariables;
}

namespace kv::mail {

// Section F2Email, the server's own mail account. Passwords decoded.
struct MailerSettings {
    std::string smtpServer;
    int32_t smtpPort = 0;
    std::string fromAddress;
    bool useSsl = false;
    bool smtpLogin = false;  // SmtpAuth = 1
    std::string smtpUser, smtpPassword;
    bool popBeforeSmtp = false;  // SmtpAuth = 2
    std::string popServer, popUser, popPassword;
    // AllowUntrustedHost: the one server of the account whose certificate is taken
    // unchecked; empty: every certificate and host name is verified.
    std::string allowUntrustedHost;
};

// Every field of the account as the settings hold it (the HTML report's notifications
// are made so).
MailerSettings F2EmailAccount(const SettingsVariables& s);
// The account with only the credentials its authentication uses: the SMTP user and
// password only for a login, the POP server and account only for POP before SMTP (the
// mailer thread is made so).
MailerSettings WithCredentialsInUse(MailerSettings account);

}  // namespace kv::mail
