// The server's own mail account from the settings: the report's notifications get every
// field, the mailer thread only the credentials its authentication uses.
#include "mail/mailaccount.h"
#include "storage/settings.h"

#include <gtest/gtest.h>

namespace {

using kv::mail::F2EmailAccount;
using kv::mail::WithCredentialsInUse;

// Puts one set of mail settings, varying just the authentication number, through F2EmailAccount
// and passes the result on to WithCredentialsInUse. The first step must carry over the servers,
// names and passwords whatever the number is. The second must leave the SMTP server, port, sender,
// TLS choice and login flags alone and empty the credentials that the chosen login does not use.
kv::SettingsVariables accountSettings(int auth) {
    kv::SettingsVariables s;
    s.SmtpServer = "smtp.example.test";
    s.F2EmailSmtpPort = 587;
    s.FromAddress = "fax@example.test";
    s.SmtpUseSSL = true;
    s.F2EmailSmtpAuth = auth;
    s.F2EmailSmtpUser = "mailer";
    s.F2EmailSmtpPass = "smtp-secret";
    s.PopServer = "pop.example.test";
    s.F2EmailPopUser = "popper";
    s.F2EmailPopPass = "pop-secret";
    return s;
}

TEST(MailAccount, EveryFieldForTheReportOnlyTheUsedCredentialsForTheMailer) {
    // Number 0 sets neither flag, 1 asks for an SMTP login and 2 for a POP login first; the flags
    // are not set together.
    struct Case {
        int auth;
        bool login, popFirst;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.auth);
        const auto all = F2EmailAccount(accountSettings(c.auth));
        EXPECT_EQ(all.smtpServer, "smtp.example.test");
        EXPECT_EQ(all.smtpPort, 587);
        EXPECT_EQ(all.fromAddress, "fax@example.test");
        EXPECT_TRUE(all.useSsl);
        EXPECT_EQ(all.smtpLogin, c.login);
        EXPECT_EQ(all.popBeforeSmtp, c.popFirst);
        EXPECT_EQ(all.smtpUser + "/" + all.smtpPassword, "mailer/smtp-secret");
        EXPECT_EQ(all.popServer + "/" + all.popUser + "/" + all.popPassword, "pop.example.test/popper/pop-secret");

        const auto used = WithCredentialsInUse(all);
        EXPECT_EQ(used.smtpServer, all.smtpServer);
        EXPECT_EQ(used.smtpPort, all.smtpPort);
        EXPECT_EQ(used.fromAddress, all.fromAddress);
        EXPECT_EQ(used.useSsl, all.useSsl);
        EXPECT_EQ(used.smtpLogin, c.login);
        EXPECT_EQ(used.popBeforeSmtp, c.popFirst);
        // Joining the fields checks them in one comparison: two empty ones leave "/", three leave
        // "//".
        EXPECT_EQ(used.smtpUser + "/" + used.smtpPassword, c.login ? "mailer/smtp-secret" : "/");
        EXPECT_EQ(used.popServer + "/" + used.popUser + "/" + used.popPassword,
                  c.popFirst ? "pop.example.test/popper/pop-secret" : "//");
    }
}

}  // namespace
