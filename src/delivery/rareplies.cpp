// Texts of the gateway's replies and result reports.
#include "delivery/rareplies.h"

namespace kv::delivery {

namespace {

// Frames the status line in StatusFooter, above and below.
const char* const kStars = "*************************************************";

}  // namespace

// The empty first line sets the footer apart from the text it is appended to.
std::vector<std::string> StatusFooter(bool serverRunning) {
    return {"", kStars, serverRunning ? "    FAX SERVER STATUS: RUNNING     " : "FAX SERVER STATUS: NOT RUNNING   ", kStars};
}

// Job 12 with the id "AB" gets the subject "[Fax Job #12]AB". The id follows the bracket directly,
// and without one the subject ends there and the Submit ID line is left out.
ReplyText AcknowledgementText(int64_t job, const std::string& submissionId, TDateTime date, TDateTime time,
                              const std::string& faxTo, const std::string& faxNumber, int pages,
                              bool serverRunning) {
    ReplyText r;
    r.subject = "[Fax Job #" + std::to_string(job) + "]" + submissionId;
    r.body = {"Your Fax to " + faxTo + " has been submitted to the server", ">", ">"};
    if (!submissionId.empty()) r.body.push_back(">Submit ID      : " + submissionId);
    r.body.push_back(">Fax Job #      : " + std::to_string(job));
    r.body.push_back(">Date Submitted : " + longDateText(date));
    r.body.push_back(">Time Submitted : " + longTimeTextAmPm(time));
    r.body.push_back(">Fax Recipient  : " + faxTo);
    r.body.push_back(">Fax Number     : " + faxNumber);
    r.body.push_back(">Pages in Fax   : " + std::to_string(pages));
    r.body.push_back(">");
    r.body.push_back(">");
    // The footer is a temporary that lives as long as the loop, so its lines can be moved and not
    // copied.
    for (auto& l : StatusFooter(serverRunning)) r.body.push_back(std::move(l));
    return r;
}

// The page cap is read only for rsTooManyPages. A caller passing that status must pass the cap
// too, or the default of 0 appears in the text.
ReplyText ErrorReplyText(TRASubmitStatus status, const std::string& submissionId, bool serverRunning, int pageCap) {
    ReplyText r;
    r.subject = "[Fax Submission Error]" + submissionId;
    r.body = {"Your Fax request could not be submitted to the server", ">"};
    switch (status) {
        case rsNoAttachments: r.body.push_back(">Cause : No File Attachments Found"); break;
        case rsConversionFailed: r.body.push_back(">Cause : The Attached Files Could Not Be Converted to a Fax"); break;
        case rsTooManyPages:
            r.body.push_back(">Cause : The Attached Files Make More Than " + std::to_string(pageCap) + " Fax Pages");
            break;
        // Takes rsNoRecipient, but also any status without a case of its own, rsAccepted included.
        // A new status therefore needs its own case to be explained properly.
        default: r.body.push_back(">Cause : Unequal Recipient/Fax Number pairs or Missing Recipient Information"); break;
    }
    r.body.push_back(">");
    r.body.push_back(">");
    for (auto& l : StatusFooter(serverRunning)) r.body.push_back(std::move(l));
    return r;
}

// Takes no server state and ends without the status footer. Result, date and time go in exactly as
// the caller formatted them.
ReplyText ResultReportText(int64_t job, const std::string& guid, const SentFaxFacts& s) {
    ReplyText r;
    r.subject = "[Fax Job #" + std::to_string(job) + "]" + guid;
    r.body = {"Your Fax to " + s.sentTo + " has been processed by the fax server", ">", ">"};
    if (!guid.empty()) r.body.push_back(">Submit ID      : " + guid);
    r.body.push_back(">Fax Job #      : " + std::to_string(job));
    r.body.push_back(">Fax Job Result : " + s.result);
    r.body.push_back(">Date Processed : " + s.dateSent);
    r.body.push_back(">Time Processed : " + s.timeSent);
    r.body.push_back(">Fax Recipient  : " + s.sentTo);
    r.body.push_back(">Fax Number     : " + s.faxNumber);
    r.body.push_back(">Pages in Fax   : " + std::to_string(s.pages));
    r.body.push_back(">");
    r.body.push_back(">");
    return r;
}

// Only fills in fields and connects to nothing, so it has to run before the mailer is used.
void ApplyReplySettings(mail::TMyIndyMailer& m, const ReplyMailSettings& s) {
    m.Host = s.smtpHost;
    m.Port = s.smtpPort;
    m.UserName = s.smtpUser;
    m.Password = s.smtpPassword;
    // POP before SMTP is not a login to the SMTP server, so on its own it leaves this at atNone.
    m.AuthenticationType = s.login ? mail::atLogin : mail::atNone;
    m.UsePopBeforeSmtp = s.popBeforeSmtp;
    // Without POP before SMTP the mailer's POP fields are left as they were; the flag set above is
    // assigned either way.
    if (s.popBeforeSmtp) {
        m.PopHost = s.popHost;
        m.PopPort = s.popPort;
        m.PopUserName = s.popUser;
        m.PopPassword = s.popPassword;
    }
    m.SetUseSSL(s.useSsl);
    m.FromAddress = s.fromAddress;
    m.AllowUntrustedHost = s.allowUntrustedHost;
    // ReadGatewayMail counts an Auto-Submitted value that does not start with "no" as automatic,
    // so a reply marked this way is recognised if it comes back to the gateway.
    m.AutoSubmitted = "auto-replied";
}

}  // namespace kv::delivery
