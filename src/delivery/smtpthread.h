// The mailer thread: the one worker that sends the server's own mail, so that no SMTP
// conversation runs on the main thread or in an updater. Forwarded faxes and submitter
// notices wait in two queues (notices first), each becomes one mail, every forward's
// outcome goes back to the thread window, and every attachment is deleted afterwards.
#pragma once

#include "delivery/indymailer.h"
#include "platform/worker.h"
#include "server/threadmsgs.h"

#include <deque>
#include <memory>
#include <string>

namespace kv {
struct SettingsVariables;
}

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

    // The values the main window hands over: the login pair only with SmtpAuth 1, the
    // POP3 values only with SmtpAuth 2.
    static SmtpThreadSettings FromF2Email(const SettingsVariables& s);
};

class TSmtpThread : public evl::Worker {
public:
    // Made with std::make_shared; give it the thread window with setThreadWindow and
    // start it. Its log lines go to the thread window as WM_THREADMESSAGE under "Mailer
    // Thread", the last one "Quit Acknowledged" once everything posted before the quit
    // message has been sent.
    TSmtpThread(evl::EventLoop& mainLoop, SmtpThreadSettings settings,
                std::shared_ptr<MailTransport> transport = curlMailTransport());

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
    TMyIndyMailer makeMailer() const;

    SmtpThreadSettings settings_;
    std::shared_ptr<MailTransport> transport_;
    std::deque<std::unique_ptr<server::TThreadRecord>> forwards_;
    std::deque<std::unique_ptr<server::TThreadNotifierRecord>> notices_;
};

}  // namespace kv::delivery
