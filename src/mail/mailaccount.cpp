// The server's own mail account (section F2Email) read from the settings, once for every
// thread that mails with it.
#include "mail/mailaccount.h"

#include "storage/settings.h"

namespace kv::mail {

MailerSettings F2EmailAccount(const SettingsVariables& s) {
    MailerSettings m;
    m.smtpServer = s.SmtpServer;
    m.smtpPort = s.F2EmailSmtpPort;
    m.fromAddress = s.FromAddress;
    m.useSsl = s.SmtpUseSSL;
    m.smtpLogin = s.F2EmailSmtpAuth == 1;
    m.smtpUser = s.F2EmailSmtpUser;
    m.smtpPassword = s.F2EmailSmtpPass;
    m.popBeforeSmtp = s.F2EmailSmtpAuth == 2;
    m.popServer = s.PopServer;
    m.popUser = s.F2EmailPopUser;
    m.popPassword = s.F2EmailPopPass;
    m.allowUntrustedHost = s.F2EmailAllowUntrustedHost;
    return m;
}

MailerSettings WithCredentialsInUse(MailerSettings account) {
    if (!account.smtpLogin) {
        account.smtpUser.clear();
        account.smtpPassword.clear();
    }
    if (!account.popBeforeSmtp) {
        account.popServer.clear();
        account.popUser.clear();
        account.popPassword.clear();
    }
    return account;
}

}  // namespace kv::mail
