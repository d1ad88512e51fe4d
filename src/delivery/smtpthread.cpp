// The mailer thread's loop, its two send passes and the settings update.
#include "delivery/smtpthread.h"

#include "delivery/outcopies.h"
#include "storage/settings.h"
#include "platform/folders.h"
#include "platform/sharedfiles.h"

#include <filesystem>
#include <optional>

namespace kv::delivery {

namespace {

using namespace kv::server;

constexpr const char* kForwardBody = "Fax Image forwarded from Korvel Fax Network server";

// Deletes a request's attachment when the request is done with, sent or not.
class DeleteAfterUse {
public:
    explicit DeleteAfterUse(std::string path) : path_(std::move(path)) {}
    ~DeleteAfterUse() {
        if (!path_.empty()) removeFileNoFollow(path_);
    }
    DeleteAfterUse(const DeleteAfterUse&) = delete;
    DeleteAfterUse& operator=(const DeleteAfterUse&) = delete;

private:
    std::string path_;
};

// Sends one mail; the failure text, or nothing when the server took it.
std::optional<std::string> trySend(mail::TMyIndyMailer& mailer) {
    // A false result, a MailError and any other std::exception all end as text. As none of them is
    // thrown on, one bad mail does not stop the rest of the queue.
    try {
        if (mailer.SendMail()) return std::nullopt;
        return mailer.LastError();
    } catch (const mail::MailError&) {
        return mailer.LastError();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// An empty text means no change, so a held value cannot be cleared this way.
void takeText(std::string& held, const std::string& offered) {
    if (!offered.empty() && offered != held) held = offered;
}

}  // namespace

// popPort is not filled in here and keeps its default of 110.
SmtpThreadSettings SmtpThreadSettings::FromMailerSettings(const mail::MailerSettings& s, std::string allowUntrustedHost) {
    SmtpThreadSettings t;
    t.smtpHost = s.smtpServer;
    t.smtpPort = s.smtpPort;
    t.useTls = s.useSsl;
    t.fromAddress = s.fromAddress;
    t.login = s.smtpLogin;
    t.smtpUser = s.smtpUser;
    t.smtpPassword = s.smtpPassword;
    t.popBeforeSmtp = s.popBeforeSmtp;
    t.popHost = s.popServer;
    t.popUser = s.popUser;
    t.popPassword = s.popPassword;
    t.allowUntrustedHost = std::move(allowUntrustedHost);
    return t;
}

TSmtpThread::TSmtpThread(evl::EventLoop& mainLoop, SmtpThreadSettings settings,
                         std::shared_ptr<mail::MailTransport> transport)
    : Worker(std::string(kMailerThreadSource), mainLoop),
      settings_(std::move(settings)),
      transport_(std::move(transport)) {
    setLogSink(server::threadMessageSink(*this));
    // Acknowledged by the loop itself, after the requests posted before the quit are sent.
    setQuitAcknowledgement("");
}

// Each turn sends what is queued, waits for a message, then takes in whatever else has arrived
// without waiting. A quit only sets a flag: the next turn sends what was collected, and then the
// loop ends. With a forward, a notice and a quit waiting in that order, the notice is mailed
// first, then the forward, and then the acknowledgement is logged.
void TSmtpThread::execute() {
    try {
        PostLogMessage("Mailer Thread Started");
        reportReady();
        bool quit = false;
        for (;;) {
            try {
                SendQueued();
                if (quit) break;
                evl::Message message;
                quit = !getMessage(message);
                if (!quit) handle(message);
                // Whatever else is waiting joins this turn, so that notices posted beside
                // forwards are sent first.
                while (!quit) {
                    std::optional<evl::Message> next = peekMessage();
                    if (!next) break;
                    // getMessage reports a quit by returning false, while peekMessage hands it
                    // over like any other message, so here it is told by its id.
                    if (next->id == evl::kQuitMessage)
                        quit = true;
                    else
                        handle(*next);
                }
            } catch (const std::exception& e) {
                // Caught per turn: the thread goes on, and requests still in the queues are tried
                // at the start of the next turn.
                PostLogMessage("While Execute: \"" + std::string(e.what()) + "\"");
            }
        }
        PostLogMessage(std::string(kQuitAcknowledged));
    } catch (const std::exception& e) {
        PostLogMessage("Execute: \"" + std::string(e.what()) + "\"");
    }
}

void TSmtpThread::handle(evl::Message& message) {
    switch (message.id) {
        case WM_FORWARDMAIL:
            // takePayload hands over ownership, and the queue keeps the record until its pass. A
            // message without the payload is dropped.
            if (auto record = message.takePayload<TThreadRecord>()) forwards_.push_back(std::move(record));
            break;
        case WM_MAILCONFIRMATION:
            if (auto record = message.takePayload<TThreadNotifierRecord>()) notices_.push_back(std::move(record));
            break;
        case WM_UPDATEPROPERTIES:
            if (auto* properties = message.payloadAs<TMailThreadProperties>()) {
                // What was queued before the change goes out with the settings it came under.
                SendQueued();
                ApplyProperties(*properties);
            }
            break;
        default:
            break;
    }
}

// The checks keep a pass with nothing to send from posting a busy and idle pair.
void TSmtpThread::SendQueued() {
    if (!notices_.empty()) SendConfirmations();
    if (!forwards_.empty()) SendForwards();
}

// Each mail gets a new mailer, so recipients or attachments of one cannot turn up in the next, and
// changed settings take effect from the next mail. The transport is shared by them all.
mail::TMyIndyMailer TSmtpThread::makeMailer() const {
    mail::TMyIndyMailer mailer(transport_);
    mailer.Port = settings_.smtpPort;
    mailer.Host = settings_.smtpHost;
    mailer.SetUseSSL(settings_.useTls);
    mailer.UserName = settings_.smtpUser;
    mailer.Password = settings_.smtpPassword;
    mailer.AuthenticationType = settings_.login ? mail::atLogin : mail::atNone;
    mailer.UsePopBeforeSmtp = settings_.popBeforeSmtp;
    mailer.PopHost = settings_.popHost;
    mailer.PopPort = settings_.popPort;
    mailer.PopUserName = settings_.popUser;
    mailer.PopPassword = settings_.popPassword;
    mailer.AllowUntrustedHost = settings_.allowUntrustedHost;
    mailer.FromAddress = settings_.fromAddress;
    return mailer;
}

void TSmtpThread::SendConfirmations() {
    PostBusyState(true);
    while (!notices_.empty()) {
        // The notice leaves the queue before it is sent, so a failed one is logged and not tried
        // again.
        std::unique_ptr<TThreadNotifierRecord> notice = std::move(notices_.front());
        notices_.pop_front();
        // Made before the mailer and so destroyed after it: the file stays for the whole send and
        // is removed on success and failure alike.
        DeleteAfterUse attachment(notice->attachment);
        mail::TMyIndyMailer mailer = makeMailer();
        mailer.Recipients = {notice->address};
        mailer.Subject = notice->subject;
        mailer.Body = notice->body;
        // A notice whose file is missing still goes out, just without it; a forward in that case
        // is skipped.
        if (fileExists(notice->attachment)) mailer.Attachments = {notice->attachment};
        if (auto failure = trySend(mailer)) PostLogMessage("Send Mail Confirmation failed with \"" + *failure);
    }
    PostBusyState(false);
}

void TSmtpThread::SendForwards() {
    PostBusyState(true);
    while (!forwards_.empty()) {
        std::unique_ptr<TThreadRecord> forward = std::move(forwards_.front());
        forwards_.pop_front();
        if (!fileExists(forward->attachment)) continue;  // nothing left to send: no mail, no result
        DeleteAfterUse attachment(forward->attachment);
        mail::TMyIndyMailer mailer = makeMailer();
        mailer.CcMode = true;
        mailer.BccMode = false;
        mailer.Recipients = forward->recipients;
        mailer.Subject = forward->subject;
        mailer.Attachments = {forward->attachment};
        mailer.Body = {kForwardBody};
        // One mail carries the whole recipient list, so there is one result per forward, not one
        // per recipient.
        if (auto failure = trySend(mailer)) {
            PostForwardResult(forward->faxIndex, *failure);
            PostLogMessage("Forwarding Failed with \"" + *failure + "\"");
        } else {
            // Success and failure use the same message id; the text OK is what tells them apart.
            PostForwardResult(forward->faxIndex, "OK");
            PostLogMessage("Receive Job: " + std::to_string(forward->faxIndex) + " Forwarded - OK [No Exceptions]");
        }
    }
    PostBusyState(false);
}

void TSmtpThread::PostForwardResult(int faxIndex, const std::string& text) {
    postToMain(evl::Message(WM_FORWARDMAILRESULT, faxIndex, 0, std::make_unique<TThreadMessage>("", text)));
}

void TSmtpThread::PostBusyState(bool busy) {
    postToMain(evl::Message(busy ? WM_THREADBUSY : WM_THREADIDLE, static_cast<intptr_t>(threadId())));
}

// Runs on the mailer thread between sends, so no mail is built from half-changed settings. useTls,
// popPort and allowUntrustedHost are not touched and stay as the thread was made with them.
void TSmtpThread::ApplyProperties(const TMailThreadProperties& p) {
    std::lock_guard<std::mutex> lock(SettingsLock());
    takeText(settings_.smtpHost, p.smtpServer);
    takeText(settings_.smtpUser, p.smtpUser);
    takeText(settings_.smtpPassword, p.smtpPassword);
    takeText(settings_.popUser, p.popUser);
    takeText(settings_.popPassword, p.popPassword);
    takeText(settings_.popHost, p.popServer);
    takeText(settings_.fromAddress, p.senderAddress);
    // Port 0 means no change: a held 25 stays when 0 is offered and becomes 587 when 587 is. The
    // two flags below have no such value and are taken over each time.
    if (p.smtpPort != 0) settings_.smtpPort = p.smtpPort;
    settings_.popBeforeSmtp = p.popBeforeSmtp;
    settings_.login = p.smtpLogin;
}

}  // namespace kv::delivery
