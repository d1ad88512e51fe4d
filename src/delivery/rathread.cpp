// The mail gateway thread and its mailbox cycle. A mail counts as handled only once its
// jobs row and submissions row are committed together; its deletion is marked after that
// and takes effect with QUIT, and a mail met again whose id is already recorded is only
// removed, so a broken connection can neither lose a submission nor make one twice.
#include "delivery/rathread.h"

#include "delivery/outcopies.h"
#include "common/threadmsgs.h"
#include "storage/dbdates.h"
#include "platform/folders.h"
#include "platform/sharedfiles.h"
#include "platform/ignored.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kv::delivery {

namespace fs = std::filesystem;
using server::WM_RACOMPLETE;
using server::WM_RAJOBPOSTED;
using server::WM_RAREADY;

namespace {

// Turns a failed mail step into an exception, so the POP3 commands in ProcessMail and
// ProcessMessage can follow one another without a test after each. ProcessMail catches it, which
// ends the pass over the mailbox; the mails not reached wait for the next cycle.
void check(const mail::MailResult& r) {
    if (!r.ok()) throw std::runtime_error(r.text);
}

std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes unchanged, since the result goes into a blob column.
    // WriteRequest calls this while it builds the values of its first insert, so a file that
    // cannot be opened throws before anything is committed.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Text from a mail as a log line shows it: control characters replaced, length bounded.
std::string shown(const std::string& text) {
    std::string out;
    // The unsigned loop variable matters: with a signed char, bytes from 0x80 up would be
    // negative, pass the < 0x20 test and turn into '?'. As it is, accented and UTF-8 text goes
    // through unchanged. The limit of 200 counts bytes, not characters.
    for (unsigned char c : text.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return out;
}

// A private folder for one mail's files; removed with everything in it when done.
class MessageFolder {
public:
    explicit MessageFolder(const std::string& parent) {
        std::string tmpl = (fs::path(parent) / "msgXXXXXX").string();
        // mkdtemp writes the unique name over the X's in place, which is why it gets the string's
        // own buffer and path_ is copied from it afterwards. The "msg" prefix must stay the same
        // as the one CreateObjects looks for at startup.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("Cannot create a folder in " + parent);
        path_ = tmpl;
    }
    // Runs on an exception too, so a mail that fails in WriteRequest leaves no folder behind.
    // ClearAttachmentFolder does not do this job, because it leaves directories alone.
    ~MessageFolder() { removeTreeNoFollow(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string formattedDbDate(const db::Value& v) {
    auto d = db::ReadDbDate(v);
    return d ? longDateText(*d) : std::string();
}
std::string formattedDbTime(const db::Value& v) {
    auto t = db::ReadDbTime(v);
    return t ? longTimeTextAmPm(*t) : std::string();
}

}  // namespace

// Keeps its own copy of the settings and fills in what they leave open: a port of zero or less
// becomes 110 for POP3 and 25 for SMTP. No folder or database is touched here; that waits for
// CreateObjects.
TRAThread::TRAThread(evl::EventLoop& mainLoop, const RemoteAssistantSettings& settings,
                     std::shared_ptr<mail::MailTransport> transport)
    : Worker(std::string(server::kRemoteAssistantSource), mainLoop),
      settings_(settings),
      transport_(std::move(transport)) {
    setLogSink(server::threadMessageSink(*this));
    setQuitAcknowledgement("");
    if (settings_.popPort <= 0) settings_.popPort = 110;
    if (settings_.smtpPort <= 0) settings_.smtpPort = 25;
    // A page limit of zero or less keeps the default in limits_. SetAttachmentLimits, called
    // later, replaces the whole structure and with it the page limit taken from the settings here.
    if (settings_.maxPages > 0) limits_.maxPages = settings_.maxPages;
}

TRAThread::~TRAThread() = default;

void TRAThread::pause() const {
    if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
}

mail::MailEndpoint TRAThread::popEndpoint() const {
    mail::MailEndpoint ep;
    ep.host = settings_.popHost;
    ep.port = settings_.popPort;
    // Without useSsl the connection is plain. With it the port decides: 995 speaks TLS from the
    // first byte, while another port, such as the default 110, starts in plain text and is
    // upgraded with STARTTLS.
    ep.tls = !settings_.useSsl ? mail::MailTls::None : ep.port == 995 ? mail::MailTls::Implicit : mail::MailTls::StartTls;
    // The certificate check is waived for one exactly matching host name. The test for an empty
    // name keeps an unset exception from matching an unset POP3 host.
    ep.allowUntrusted = !allowUntrustedHost_.empty() && allowUntrustedHost_ == settings_.popHost;
    ep.user = settings_.popUser;
    ep.password = settings_.popPassword;
    return ep;
}

// First step of execute, so it sees what the setters stored before start(). The reply settings are
// copied here once; a change to allowUntrustedHost_ after this point would reach popEndpoint but
// not the replies.
void TRAThread::CreateObjects() {
    reply_.smtpHost = settings_.smtpHost;
    reply_.smtpPort = settings_.smtpPort;
    reply_.fromAddress = settings_.smtpFromMail;
    reply_.smtpUser = settings_.smtpUser;
    reply_.smtpPassword = settings_.smtpPassword;
    reply_.login = settings_.smtpLogin;
    reply_.popBeforeSmtp = settings_.popBeforeSmtp;
    reply_.popHost = settings_.popHost;
    reply_.popPort = settings_.popPort;
    reply_.popUser = settings_.popUser;
    reply_.popPassword = settings_.popPassword;
    reply_.useSsl = settings_.useSsl;
    reply_.allowUntrustedHost = allowUntrustedHost_;

    db_ = std::make_unique<db::Database>(settings_.dataFolder);
    attachmentsFolder_ = (fs::path(settings_.dataFolder) / "Attachments").string();
    workingFolder_ = (fs::path(settings_.dataFolder) / "working").string();
    // A folder that cannot be made or swept is logged and the thread goes on, so mailed results
    // and acknowledgements still work. If the attachments folder is missing, a mail with files
    // fails later, when MessageFolder tries to create its own folder there.
    try {
        makeFoldersNoFollow(attachmentsFolder_);
        makeFoldersNoFollow(workingFolder_);
        // Folders of mails a stopped run left behind.
        for (const auto& entry : fs::directory_iterator(attachmentsFolder_))
            if (entry.is_directory() && !entry.is_symlink() && entry.path().filename().string().starts_with("msg"))
                removeTreeNoFollow(entry.path().string());
    } catch (const std::exception& e) {
        PostLogMessage("CreateObjects: " + std::string(e.what()));
    }
}

// The database goes before the acknowledgement is logged, so whoever waits for that line can count
// on this thread having let go of it.
void TRAThread::FreeObjects() {
    ClearFaxToList();
    db_.reset();
    PostLogMessage(std::string(server::kQuitAcknowledged));
}

// Readiness is reported after CreateObjects, so db_ exists before the first cycle message is
// handled. Messages with another id are taken and ignored, and the loop runs until getMessage
// returns false.
void TRAThread::execute() {
    CreateObjects();
    PostLogMessage("Thread Started, Monitoring " + settings_.popAddress);
    reportReady(evl::Message(WM_RAREADY));
    evl::Message message;
    while (getMessage(message)) {
        if (message.id == server::WM_PROCESSREMOTEMAIL) RunCycle();
    }
    FreeObjects();
}

// One cycle: new mail first, then results of finished jobs, then acknowledgements still owed.
// ProcessMail catches its own mailbox errors, so an unreachable POP3 server does not stop the
// other two steps. An acknowledgement that failed during ProcessMail gets its second try at the
// end of the same cycle.
void TRAThread::RunCycle() {
    try {
        submissionId_.clear();
        ProcessMail();
        DoCheckSentFaxes();
        ResendSubmitAcks();
    } catch (const std::exception& e) {
        PostLogMessage("While Execute: \"" + std::string(e.what()) + "\"");
    }
    // Stands outside the try block so that a cycle that failed also closes its connections and
    // posts WM_RACOMPLETE; otherwise the main thread would not hear that the cycle is over.
    db_->closeConnections();
    postToMain(evl::Message(WM_RACOMPLETE));
}

void TRAThread::ProcessMail() {
    PostLogMessage("Processing Mail...");
    mail::MailResult opened;
    std::unique_ptr<mail::Pop3Session> session = transport_->popOpen(popEndpoint(), opened);
    if (!session) {
        PostLogMessage("Pop1 Connect Fail: " + opened.text);
        return;
    }
    pause();
    // An error inside the loop ends the pass but not the session: QUIT below is still sent,
    // because a POP3 server removes marked mails only then. If the third of five mails throws, the
    // first two are still removed and the other three are met again next cycle.
    try {
        int count = 0;
        check(session->stat(count));
        PostLogMessage(std::to_string(count) + " Mail Jobs Found on " + settings_.popHost);
        // POP3 numbers mails from 1 and does not renumber them after DELE, so counting upwards
        // stays right while mails are marked along the way.
        for (int i = 1; i <= count; ++i) ProcessMessage(*session, i);
    } catch (const std::exception& e) {
        lastError_ = e.what();
        PostLogMessage("ProcessMail Error: " + lastError_);
    }
    try {
        session->quit();
        session.reset();
    } catch (...) {
        kv::ignoreError("the mail pass is over; a POP3 session that cannot say goodbye closes with its connection");
    }
}

// Decides on one mail in stages: the header alone, then the submission id, then the whole mail,
// its files and its body. TOP comes first so that mail without a gateway subject is neither
// downloaded nor deleted.
void TRAThread::ProcessMessage(mail::Pop3Session& session, int number) {
    PostLogMessage("Processing Message " + std::to_string(number) + "...");
    // A mail that threw in WriteRequest left its request and cover lines in the members. Without
    // this call they would be added to the next mail's job.
    ClearFaxToList();
    ClearAttachmentFolder(attachmentsFolder_);

    std::string header;
    check(session.top(number, header));
    const std::string subject = MailSubject(header);
    if (!IsGatewaySubject(subject)) {
        PostLogMessage("Mail Msg: " + shown(subject) + " ignored");
        return;
    }
    // Kept in a member because WriteRequest stores it too. The lookup key below and the stored
    // GUID must go through the same fit call, or a shortened id would not match its own row.
    submissionId_ = SubmissionIdOf(subject);
    // The id as the submissions table can hold it, so that a long id is recognised again.
    const std::string key = fit("remotesubmits", "GUID", submissionId_);
    if (GUIDInTable(key)) {
        check(session.dele(number));
        return;
    }

    std::string raw;
    const mail::MailResult fetched = session.retr(number, raw, maxMessageBytes_);
    // An oversized mail is known only by how the transport's error text begins, so the two
    // wordings must stay in step. If they part, the mail counts as a plain fetch error, throws at
    // the next line and ends the pass.
    const bool tooBig = !fetched.ok() && fetched.text.starts_with("Message larger");
    if (!fetched.ok() && !tooBig) check(fetched);
    GatewayMail mail = tooBig ? ReadGatewayMail(header) : ReadGatewayMail(raw);
    if (tooBig) mail.attachments.push_back({});  // counts as a mail whose files failed
    const TDateTime now = nowDateTime();
    // Replies to the sender, or just logs when a machine sent the mail, since two automatic
    // senders could go on answering each other. SendResponse1 catches standard exceptions itself,
    // so a reply that fails does not keep the mail from being marked as handled.
    auto answer = [&](int64_t job, TRASubmitStatus status, const TRAFaxRequest* request) {
        if (mail.automatic)
            PostLogMessage("Automatic mail from " + shown(mail.replyAddress) + ": not answered");
        else
            SendResponse1(job, status, submissionId_, now, now, request, mail.replyAddress);
    };

    bool handled = false;
    if (mail.attachments.empty()) {
        answer(-1, rsNoAttachments, nullptr);
        PostLogMessage("No attached files in job");
        handled = true;
    } else {
        ClearAttachmentFolder(attachmentsFolder_);
        PostLogMessage("Processing Attachments");
        MessageFolder folder(attachmentsFolder_);
        TRAAttachments files(folder.path(), workingFolder_, [this](const std::string& t) { PostLogMessage(t); },
                             pace_, limits_);
        AttachmentResult converted;
        // For an oversized mail the short circuit skips the conversion. The empty attachment added
        // above has steered it past the no-attachments branch, so it ends up among the failed
        // conversions and is counted there.
        const bool convertedOk = !tooBig && files.ProcessAttachments(mail.attachments, converted);
        // Tested before convertedOk, so too many pages leads to this answer whatever
        // ProcessAttachments returned, and does not use up conversion tries.
        if (converted.tooManyPages) {
            // Converting again would give the same pages: answered at once, no job.
            PostLogMessage("Mail Msg: " + shown(subject) + " refused: more than " + std::to_string(limits_.maxPages) +
                           " pages");
            answer(-1, rsTooManyPages, nullptr);
            conversionFailures_.erase(key);
            handled = true;
        } else if (!convertedOk) {
            // A new key starts at 0. With the default of 3 tries, the first and second failure
            // leave handled false and the mail in the mailbox, and the third answers the sender
            // and removes it. The counts live in memory, so a restarted thread begins again from
            // 0.
            const int failures = ++conversionFailures_[key];
            if (failures >= maxConversionTries_) {
                PostLogMessage("Mail Msg: " + shown(subject) + " given up after " + std::to_string(failures) +
                               " failed conversions");
                answer(-1, rsConversionFailed, nullptr);
                conversionFailures_.erase(key);
                handled = true;
            }
        } else {
            conversionFailures_.erase(key);
            PostLogMessage("Parsing Mail Message...");
            ParsedBody parsed = ParseMailBody(SplitBodyLines(mail.body));
            // The list was emptied at the start of the mail, so it stays empty when the body gave
            // no request, and that leads to the no-recipient answer.
            if (parsed.request) FFaxToList.push_back(*parsed.request);
            PostLogMessage("Mail Message Parsed");
            if (!FFaxToList.empty()) {
                // Handed to WriteRequest through the member, not as an argument, so it must be set
                // before the loop.
                coverLines_ = parsed.coverLines;
                for (const auto& request : FFaxToList) {
                    pause();
                    // The order counts: the acknowledgement quotes the job number and page count,
                    // and marks the submission row, so both rows must be committed first. If
                    // WriteRequest throws, no answer goes out and the DELE below is not reached.
                    const int64_t job = WriteRequest(request, mail, converted);
                    answer(job, rsAccepted, &request);
                }
                handled = true;
            } else {
                PostLogMessage("No Recipients specified in Job");
                answer(-1, rsNoRecipient, nullptr);
                handled = true;
                pause();
            }
        }
        ClearAttachmentFolder(attachmentsFolder_);
    }
    // The one way to arrive here unhandled is a failed conversion below the limit; that mail stays
    // on the server and is tried again next cycle.
    if (handled) check(session.dele(number));
}

// Writes one job and its submission row and returns the job's row id. Besides its arguments it
// reads coverLines_ and submissionId_, which ProcessMessage must have set for this same mail.
int64_t TRAThread::WriteRequest(const TRAFaxRequest& r, const GatewayMail& mail, const AttachmentResult& files) {
    const TDateTime now = nowDateTime();
    const std::string date = db::DbDate(now);
    const std::string time = db::DbTime(now);
    const bool haveDocument = fileExists(files.jobZip);
    const bool cover = files.coverFound;
    std::string coverMessage;
    // The break goes between lines, not after the last: "A" and "B" give "A\r\nB".
    for (size_t i = 0; i < coverLines_.size(); ++i) coverMessage += (i ? "\r\n" : "") + coverLines_[i];
    int pages = files.pages;
    // A mail with a cover but no counted pages is still one page to send. Without a cover the
    // count stays 0.
    if (pages == 0 && cover) pages = 1;

    db::Transaction tx(*db_, {"jobs", "remotesubmits"});
    // There are 24 columns but 21 placeholders: JOB_SENDIMMEDIATELY, JOB_PROCESSED and JOB_RAJOB
    // are written into the SQL as 1, 0 and 1. The value list skips these three and otherwise
    // follows the column order, so a new column needs its value at the matching place. A missing
    // document, cover or cover message is stored as NULL, not as empty text.
    tx.execute(
        "INSERT INTO jobs (JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_DATESUBMITTED, JOB_TIMESUBMITTED, JOB_SENDTO, "
        "JOB_FAXPHONE, JOB_TEMPLATENAME, JOB_DATETOSEND, JOB_TIMETOSEND, JOB_SENDIMMEDIATELY, JOB_COVERACTION, "
        "JOB_COVERMESSAGE, JOB_COVERTITLE, JOB_COVERFROMCOMPANY, JOB_COVERTOCOMPANY, JOB_MEMO, JOB_ISCOVERONLY, "
        "JOB_COMPANY, JOB_PROCESSED, JOB_BILLCODE, JOB_APFBLOB, JOB_COVERBLOB, JOB_PAGESINFAX, JOB_RAJOB) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, 1)",
        {fit("jobs", "JOB_SUBMITTER", r.from), fit("jobs", "JOB_SUBMITTERCOMPUTERNAME", r.computer), date, time,
         fit("jobs", "JOB_SENDTO", r.faxTo), fit("jobs", "JOB_FAXPHONE", r.faxNumber),
         cover ? db::Value(fit("jobs", "JOB_TEMPLATENAME", fs::path(files.coverPath).filename().string())) : db::Value(),
         date, time, fit("jobs", "JOB_COVERACTION", r.coverAction),
         coverLines_.empty() ? db::Value() : db::Value(coverMessage), fit("jobs", "JOB_COVERTITLE", r.coverTitle),
         fit("jobs", "JOB_COVERFROMCOMPANY", r.coverFromCo), fit("jobs", "JOB_COVERTOCOMPANY", r.coverToCo),
         fit("jobs", "JOB_MEMO", r.memo), cover && !haveDocument, fit("jobs", "JOB_COMPANY", r.company),
         fit("jobs", "JOB_BILLCODE", r.billCode),
         haveDocument ? db::Value(db::Blob{readFile(files.jobZip)}) : db::Value(),
         cover ? db::Value(db::Blob{readFile(files.coverPath)}) : db::Value(), pages});
    // Must be read before the second insert, which would replace it with the row id of
    // remotesubmits. It is the number that JOB_INDEX is searched by elsewhere in this class.
    const int64_t job = tx.connection().lastInsertRowid();
    // Mail a machine sent on its own is never answered, so no acknowledgement is owed.
    tx.execute(
        "INSERT INTO remotesubmits (JOB, EMAIL, FROMNAME, FAXTO, FAXNUMBER, DATERECEIVED, TIMERECEIVED, GUID, "
        "SUBMITACKED, PROCACKED) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {job, fit("remotesubmits", "EMAIL", mail.replyAddress), fit("remotesubmits", "FROMNAME", mail.senderName),
         fit("remotesubmits", "FAXTO", r.faxTo), fit("remotesubmits", "FAXNUMBER", r.faxNumber), date, time,
         fit("remotesubmits", "GUID", submissionId_), mail.automatic});
    tx.commit();
    PostLogMessage("Job: " + std::to_string(job) + " Posted");
    // Posted after the commit, so a handler that reads the jobs table finds the new row.
    postToMain(evl::Message(WM_RAJOBPOSTED));
    PostLogMessage("Job " + std::to_string(job) + " Submitted");
    return job;
}

// Returns false with the reason in error, whether SendMail reported the failure or threw a
// MailError. Other exceptions pass through, and each of the three callers catches them. On success
// error is left as it was.
bool TRAThread::SendReply(const std::string& address, const ReplyText& text, std::string& error) {
    mail::TMyIndyMailer mailer(transport_);
    ApplyReplySettings(mailer, reply_);
    mailer.Recipients = {address};
    mailer.Subject = text.subject;
    mailer.Body = text.body;
    try {
        if (mailer.SendMail()) return true;
    } catch (const mail::MailError&) {
        kv::ignoreError("the mailer's LastError carries the reason of the failed reply");
    }
    error = mailer.LastError();
    return false;
}

// Answers a mail during ProcessMessage. An accepted job with its request gets the acknowledgement;
// everything else gets an error text, with job passed as -1. When sending fails the row keeps
// SUBMITACKED at 0, which is what ResendSubmitAcks looks for.
void TRAThread::SendResponse1(int64_t job, TRASubmitStatus status, const std::string& id, TDateTime time,
                              TDateTime date, const TRAFaxRequest* request, const std::string& replyAddress) {
    PostLogMessage("Sending status for job: " + std::to_string(job) + " to " + shown(replyAddress));
    try {
        const bool running = IsServerActive();
        const ReplyText text = status == rsAccepted && request
                                   ? AcknowledgementText(job, id, date, time, request->faxTo,
                                                         request->faxNumber, PagesOfJob(job), running)
                                   : ErrorReplyText(status, id, running, limits_.maxPages);
        std::string error;
        if (!SendReply(replyAddress, text, error)) {
            PostLogMessage("SendResponse1 Error: " + error);
            return;
        }
        if (status == rsAccepted && job != -1) MarkAcknowledged(job);
    } catch (const std::exception& e) {
        PostLogMessage("SendResponse1 Error: " + std::string(e.what()));
    }
}

// Sends the same acknowledgement as SendResponse1, but from values read back from the submission
// row, because the original request is gone by then.
void TRAThread::SendResponse2(int64_t job, const std::string& id, TDateTime time, TDateTime date,
                              const std::string& faxNumber, const std::string& faxTo,
                              const std::string& replyAddress) {
    PostLogMessage("Sending status for job: " + std::to_string(job) + " to " + replyAddress);
    try {
        const ReplyText text = AcknowledgementText(job, id, date, time, faxTo, faxNumber,
                                                   PagesOfJob(job), IsServerActive());
        std::string error;
        if (SendReply(replyAddress, text, error)) MarkAcknowledged(job);
    } catch (const std::exception& e) {
        PostLogMessage("SendResponse2 Error: " + std::string(e.what()));
    }
}

// Takes the row out of what ResendSubmitAcks selects. It is called after the mail has been sent,
// so a failed reply stays owed.
void TRAThread::MarkAcknowledged(int64_t job) {
    pause();
    const TDateTime now = nowDateTime();
    db_->execute({"remotesubmits"},
                 "UPDATE remotesubmits SET SUBMITACKDATE = ?, SUBMITACKTIME = ?, SUBMITACKED = 1 WHERE JOB = ?",
                 {db::DbDate(now), db::DbTime(now), job});
}

void TRAThread::DoCheckSentFaxes() {
    PostLogMessage("Checking Job Status...");
    const auto submissions = db_->select({"remotesubmits"}, "SELECT JOB, EMAIL, GUID, PROCACKED FROM remotesubmits ORDER BY JOB");
    for (const auto& row : submissions) {
        pause();
        if (row["PROCACKED"].asBool()) continue;
        const int64_t job = row["JOB"].asInt();
        // The first sent-faxes row of the job, in the order of the job-number index.
        const auto sent = db_->select({"kvssent"},
                                      "SELECT FS_SENTTO, FS_RESULT, FS_DATESENT, FS_TIMESENT, FS_FAXNUMBER, "
                                      "FS_PAGESINFAX FROM kvssent WHERE FS_JOB = ? "
                                      "ORDER BY FS_JOB, FS_INDEX LIMIT 1",
                                      {job});
        // No row in kvssent means the job has not finished; the submission is looked at again next
        // cycle.
        if (sent.empty()) continue;
        const db::Row& s = sent.front();
        SentFaxFacts facts{s["FS_SENTTO"].asString(), s["FS_RESULT"].asString(), s["FS_FAXNUMBER"].asString(),
                           formattedDbDate(s["FS_DATESENT"]), formattedDbTime(s["FS_TIMESENT"]),
                           static_cast<int>(s["FS_PAGESINFAX"].asInt())};
        pause();
        const ReplyText text = ResultReportText(job, row["GUID"].asString(), facts);
        pause();
        const std::string email = row["EMAIL"].asString();
        bool reported = false;
        // Guards each row on its own, so one address that cannot be reached does not hold back the
        // reports after it.
        try {
            std::string error;
            reported = SendReply(email, text, error);
            if (reported)
                PostLogMessage("Status sent for job : " + std::to_string(job) + " to " + email);
            else
                PostLogMessage("Sending status failed for job : " + std::to_string(job) + " with: " + error);
        } catch (const std::exception& e) {
            PostLogMessage("DoCheckSentFaxes Error: " + std::string(e.what()));
        }
        pause();
        const TDateTime now = nowDateTime();
        // Runs after a failed report too: the date, time and result of the fax are stored either
        // way, while PROCACKED becomes 1 and its date and time change only when the mail went out.
        // That is why reported is bound three times. A row left at 0 is reported again next cycle.
        db_->execute({"remotesubmits"},
                     "UPDATE remotesubmits SET PROCACKED = ?, PROCACKDATE = CASE WHEN ? THEN ? ELSE PROCACKDATE END, "
                     "PROCACKTIME = CASE WHEN ? THEN ? ELSE PROCACKTIME END, DATESENT = ?, TIMESENT = ?, RESULT = ? "
                     "WHERE JOB = ?",
                     {reported, reported, db::DbDate(now), reported, db::DbTime(now), s["FS_DATESENT"],
                      s["FS_TIMESENT"], fit("remotesubmits", "RESULT", s["FS_RESULT"].asString()), job});
        pause();
    }
}

// Retries acknowledgements that did not get out. Automatic mail was stored with SUBMITACKED
// already set, so it is not picked up here.
void TRAThread::ResendSubmitAcks() {
    const auto rows = db_->select({"remotesubmits"},
                                  "SELECT JOB, GUID, TIMERECEIVED, DATERECEIVED, FAXNUMBER, FAXTO, EMAIL FROM remotesubmits "
                                  "WHERE SUBMITACKED IS NULL OR SUBMITACKED = 0 ORDER BY JOB");
    for (const auto& row : rows) {
        if (row["JOB"].isNull()) continue;
        const int64_t job = row["JOB"].asInt();
        const auto queued = db_->select({"jobs"}, "SELECT JOB_INDEX FROM jobs WHERE JOB_INDEX = ?", {job});
        // A job no longer in the jobs table is passed over; its page count, which the
        // acknowledgement quotes, is read from that row.
        if (queued.empty()) continue;
        // SendResponse2 takes the time before the date. Both are TDateTime, so swapping them would
        // compile and put the wrong values into the mail. An unreadable value becomes 0.
        SendResponse2(job, row["GUID"].asString(), db::ReadDbTime(row["TIMERECEIVED"]).value_or(0),
                      db::ReadDbDate(row["DATERECEIVED"]).value_or(0), row["FAXNUMBER"].asString(),
                      row["FAXTO"].asString(), row["EMAIL"].asString());
    }
}

// Expects the id as fit returns it for the GUID column, because that is the form WriteRequest
// stored.
bool TRAThread::GUIDInTable(const std::string& id) {
    try {
        return !db_->select({"remotesubmits"}, "SELECT 1 FROM remotesubmits WHERE GUID = ? LIMIT 1", {id}).empty();
    } catch (const std::exception& e) {
        PostLogMessage("GUIDInTable Error: " + std::string(e.what()));
        return false;
    }
}

// Affects only the wording of replies. An options table without rows counts as not running, just
// like a missing one.
bool TRAThread::IsServerActive() {
    try {
        const auto rows = db_->select({"kvsoptions"}, "SELECT OPTS_SERVERACTIVE FROM kvsoptions LIMIT 1");
        return !rows.empty() && rows.front()[0].asBool();
    } catch (const std::exception&) {
        return false;  // no options table: the server is not running
    }
}

// Gives 0 when the job has left the table, so callers need no test of their own.
int TRAThread::PagesOfJob(int64_t job) {
    const auto rows = db_->select({"jobs"}, "SELECT JOB_PAGESINFAX FROM jobs WHERE JOB_INDEX = ?", {job});
    return rows.empty() ? 0 : static_cast<int>(rows.front()[0].asInt());
}

void TRAThread::ClearFaxToList() {
    for (size_t i = 0; i < FFaxToList.size(); ++i) pause();
    FFaxToList.clear();
    coverLines_.clear();
}

// Removes files and symbolic links directly inside the folder and leaves subfolders alone.
// ProcessMessage relies on that: its last call comes while the mail's MessageFolder still exists.
// The error_code overloads keep a folder that cannot be listed from throwing.
void TRAThread::ClearAttachmentFolder(const std::string& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status looks at the entry itself, so a link to a directory is collected as a
        // link and not mistaken for what it points to. Paths are gathered first and removed
        // afterwards, because deleting during the walk could upset the iteration.
        const auto type = it->symlink_status(sec).type();
        if (type == fs::file_type::regular || type == fs::file_type::symlink) files.push_back(it->path());
    }
    pause();
    for (const auto& f : files) {
        pause();
        removeFileNoFollow(f.string());
    }
}

std::string TRAThread::fit(const char* table, const char* column, const std::string& text) {
    return db::fitColumn(*db_, table, column, text);
}

}  // namespace kv::delivery
