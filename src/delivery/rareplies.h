// The gateway's mails to the people who use it: the acknowledgement naming the new job,
// the error reply naming the cause, and the result report once the job was sent, with
// the server-status footer; and the mailer filled with the gateway's mail settings.
#pragma once

#include "mail/indymailer.h"
#include "delivery/rasubmission.h"
#include "platform/datetime.h"

#include <string>
#include <vector>

namespace kv::delivery {

// The outgoing side of the "Remote Assistant" settings.
struct ReplyMailSettings {
    std::string smtpHost;
    int smtpPort = 25;
    std::string fromAddress;
    std::string smtpUser, smtpPassword;
    bool login = false;          // SmtpAuth = 1
    bool popBeforeSmtp = false;  // SmtpAuth = 2
    std::string popHost;
    int popPort = 110;
    std::string popUser, popPassword;
    bool useSsl = false;
    std::string allowUntrustedHost;
};

struct ReplyText {
    std::string subject;
    std::vector<std::string> body;
};

std::vector<std::string> StatusFooter(bool serverRunning);

ReplyText AcknowledgementText(int64_t job, const std::string& submissionId, TDateTime date, TDateTime time,
                              const std::string& faxTo, const std::string& faxNumber, int pages,
                              bool serverRunning);
// `pageCap` is named in the cause of a mail over the page cap.
ReplyText ErrorReplyText(TRASubmitStatus status, const std::string& submissionId, bool serverRunning,
                         int pageCap = 0);

struct SentFaxFacts {
    std::string sentTo, result, faxNumber;
    std::string dateSent, timeSent;  // already in the long formats
    int pages = 0;
};
ReplyText ResultReportText(int64_t job, const std::string& guid, const SentFaxFacts& sent);

// A mailer for one reply: server, login, TLS and sender from the settings, marked as an
// automatic answer so that no mail loop can start.
void ApplyReplySettings(mail::TMyIndyMailer& mailer, const ReplyMailSettings& s);

}  // namespace kv::delivery
