// Texts of the gateway's replies and result reports.
#include "delivery/rareplies.h"

#include <ctime>

namespace kv::delivery {

namespace {

const char* const kStars = "*************************************************";

std::tm civilTm(TDateTime t) {
    const CivilDateTime c = decodeDateTime(t);
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    std::tm probe = tm;
    probe.tm_isdst = -1;
    std::mktime(&probe);  // fills in the weekday
    tm.tm_wday = probe.tm_wday;
    return tm;
}

std::string format(TDateTime t, const char* fmt) {
    const std::tm tm = civilTm(t);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

}  // namespace

std::string LongDateText(TDateTime t) {
    std::string s = format(t, "%A, %B %d, %Y");
    // "December 06" reads "December 6".
    const auto comma = s.find(", ");
    const auto day = s.find(' ', comma + 2);
    if (day != std::string::npos && day + 1 < s.size() && s[day + 1] == '0') s.erase(day + 1, 1);
    return s;
}

std::string LongTimeText(TDateTime t) {
    std::string s = format(t, "%I:%M:%S %p");
    if (!s.empty() && s[0] == '0') s.erase(0, 1);
    return s;
}

std::vector<std::string> StatusFooter(bool serverRunning) {
    return {"", kStars, serverRunning ? "    FAX SERVER STATUS: RUNNING     " : "FAX SERVER STATUS: NOT RUNNING   ", kStars};
}

ReplyText AcknowledgementText(int job, const std::string& submissionId, TDateTime date, TDateTime time,
                              const std::string& faxTo, const std::string& faxNumber, int pages,
                              bool serverRunning) {
    ReplyText r;
    r.subject = "[Fax Job #" + std::to_string(job) + "]" + submissionId;
    r.body = {"Your Fax to " + faxTo + " has been submitted to the server", ">", ">"};
    if (!submissionId.empty()) r.body.push_back(">Submit ID      : " + submissionId);
    r.body.push_back(">Fax Job #      : " + std::to_string(job));
    r.body.push_back(">Date Submitted : " + LongDateText(date));
    r.body.push_back(">Time Submitted : " + LongTimeText(time));
    r.body.push_back(">Fax Recipient  : " + faxTo);
    r.body.push_back(">Fax Number     : " + faxNumber);
    r.body.push_back(">Pages in Fax   : " + std::to_string(pages));
    r.body.push_back(">");
    r.body.push_back(">");
    for (auto& l : StatusFooter(serverRunning)) r.body.push_back(std::move(l));
    return r;
}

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
        default: r.body.push_back(">Cause : Unequal Recipient/Fax Number pairs or Missing Recipient Information"); break;
    }
    r.body.push_back(">");
    r.body.push_back(">");
    for (auto& l : StatusFooter(serverRunning)) r.body.push_back(std::move(l));
    return r;
}

ReplyText ResultReportText(int job, const std::string& guid, const SentFaxFacts& s) {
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

void ApplyReplySettings(TMyIndyMailer& m, const ReplyMailSettings& s) {
    m.Host = s.smtpHost;
    m.Port = s.smtpPort;
    m.UserName = s.smtpUser;
    m.Password = s.smtpPassword;
    m.AuthenticationType = s.login ? atLogin : atNone;
    m.UsePopBeforeSmtp = s.popBeforeSmtp;
    if (s.popBeforeSmtp) {
        m.PopHost = s.popHost;
        m.PopPort = s.popPort;
        m.PopUserName = s.popUser;
        m.PopPassword = s.popPassword;
    }
    m.SetUseSSL(s.useSsl);
    m.FromAddress = s.fromAddress;
    m.AllowUntrustedHost = s.allowUntrustedHost;
    m.AutoSubmitted = "auto-replied";
}

}  // namespace kv::delivery
