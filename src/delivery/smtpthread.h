// The mailer thread: the one worker that sends the server's own mail, so that no SMTP
// conversation runs on the main thread or in an updater. Forwarded faxes and submitter
// notices wait in two queues (notices first), each becomes one mail, every forward's
// outcome goes back to the thread window, and every attachment is deleted afterwards.
#pragma once

#include "mail/indymailer.h"
#include "delivery/services.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"

#include <deque>
#include <memory>
#include <string>

namespace kv::delivery {

// The mail settings the thread is made with (section F2Email). Passwords decoded.
struct SmtpThreadSettings {
    std::string smtpHost;
    int smtpPort = 25;
    bool useTls = false;
    std::string fromAddress;
    bool login = false;  // SmtpAuth = 1
    std::string smtpUser;
    std::string smtpPassword;
    bool popBeforeSmtp = false;  // SmtpAuth = 2
    std::string popHost;
    int popPort = 110;
    std::string popUser;
    std::string popPassword;
    std::string allowUntrustedHost;

    // The values the server core holds, plus the administrator's untrusted server.
    static SmtpThreadSettings FromMailerSettings(const mail::MailerSettings& s, std::string allowUntrustedHost = "");
};

class TSmtpThread : public evl::Worker {
public:
    // Made with std::make_shared; give it the thread window with setThreadWindow and
    // start it. Its log lines go to the thread window as WM_THREADMESSAGE under "Mailer
    // Thread" unless another log sink is set. It logs "Quit Acknowledged" itself, once
    // everything posted before the quit message has been sent: leave the worker's own
    // quit acknowledgement empty.
    TSmtpThread(evl::EventLoop& mainLoop, SmtpThreadSettings settings,
                std::shared_ptr<mail::MailTransport> transport = mail::curlMailTransport());
    TSmtpThread(evl::EventLoop& mainLoop, const mail::MailerSettings& settings, std::string allowUntrustedHost = "")
        : TSmtpThread(mainLoop, SmtpThreadSettings::FromMailerSettings(settings, std::move(allowUntrustedHost))) {}

protected:
    void execute() override;

private:
    void handle(evl::Message& message);
    void SendQueued();  // notices first
    void SendConfirmations();
    void SendForwards();
    void PostForwardResult(int faxIndex, const std::string& text);
    void PostLogMessage(const std::string& text) { log(text); }
    void PostBusyState(bool busy);
    void ApplyProperties(const server::TMailThreadProperties& properties);
    mail::TMyIndyMailer makeMailer() const;

    SmtpThreadSettings settings_;
    std::shared_ptr<mail::MailTransport> transport_;
    std::deque<std::unique_ptr<server::TThreadRecord>> forwards_;
    std::deque<std::unique_ptr<server::TThreadNotifierRecord>> notices_;
};

}  // namespace kv::delivery
