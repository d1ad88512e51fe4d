// The mail gateway thread ("Remote Assistant"): on each cycle message it reads the gateway
// mailbox over POP3, turns every gateway mail into a fax job with its submission row,
// answers the sender, removes what it handled, and then mails the results of finished
// jobs and the acknowledgements that could not be sent before.
#pragma once

#include "mail/mailtransport.h"
#include "delivery/raattach.h"
#include "delivery/ramime.h"
#include "delivery/rareplies.h"
#include "delivery/rasubmission.h"
#include "delivery/services.h"
#include "platform/worker.h"
#include "storage/db.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kv::delivery {

class TRAThread : public evl::Worker {
public:
    // Made with std::make_shared; give it the thread window with setThreadWindow and start
    // it. Log lines go to the thread window as WM_THREADMESSAGE under "Remote Assistant"
    // unless another sink is set; it logs "Quit Acknowledged" itself as its last line.
    TRAThread(evl::EventLoop& mainLoop, const RemoteAssistantSettings& settings,
              std::shared_ptr<mail::MailTransport> transport = mail::curlMailTransport());
    ~TRAThread() override;

    // Before start(): the one mail server (POP3 or SMTP host) whose certificate is taken
    // unchecked; the pause between file and row steps (100 ms; tests use 0); how many
    // cycles a mail whose files cannot be converted is tried before it is answered with an
    // error and removed; the caps on what one mail's archives may unpack.
    void SetAllowUntrustedHost(std::string host) { allowUntrustedHost_ = std::move(host); }
    void SetPace(std::chrono::milliseconds pace) { pace_ = pace; }
    void SetMaxConversionTries(int tries) { maxConversionTries_ = tries; }
    void SetAttachmentLimits(AttachmentLimits limits) { limits_ = limits; }

    // The biggest mail fetched (64 MiB); a larger one counts as one whose files failed.
    void SetMaxMessageBytes(size_t bytes) { maxMessageBytes_ = bytes; }

protected:
    void execute() override;

private:
    void CreateObjects();
    void FreeObjects();
    void RunCycle();
    void ProcessMail();
    void ProcessMessage(mail::Pop3Session& session, int number);
    int64_t WriteRequest(const TRAFaxRequest& request, const GatewayMail& mail, const AttachmentResult& files);
    void SendResponse1(int64_t job, TRASubmitStatus status, const std::string& id, TDateTime time, TDateTime date,
                       const TRAFaxRequest* request, const std::string& replyAddress);
    void SendResponse2(int64_t job, const std::string& id, TDateTime time, TDateTime date,
                       const std::string& faxNumber, const std::string& faxTo, const std::string& replyAddress);
    bool SendReply(const std::string& address, const ReplyText& text, std::string& error);
    void MarkAcknowledged(int64_t job);
    void DoCheckSentFaxes();
    void ResendSubmitAcks();
    bool GUIDInTable(const std::string& id);
    bool IsServerActive();
    void ClearFaxToList();
    void ClearAttachmentFolder(const std::string& folder);
    int PagesOfJob(int64_t job);
    std::string fit(const char* table, const char* column, const std::string& text);
    void PostLogMessage(const std::string& text) { log(text); }
    void pause() const;
    mail::MailEndpoint popEndpoint() const;

    RemoteAssistantSettings settings_;
    ReplyMailSettings reply_;
    std::shared_ptr<mail::MailTransport> transport_;
    std::string allowUntrustedHost_;
    std::chrono::milliseconds pace_{100};
    int maxConversionTries_ = 3;
    size_t maxMessageBytes_ = 64u << 20;
    AttachmentLimits limits_;

    std::unique_ptr<db::Database> db_;
    std::string attachmentsFolder_;
    std::string workingFolder_;
    std::vector<TRAFaxRequest> FFaxToList;
    std::vector<std::string> coverLines_;
    std::string submissionId_;
    std::string lastError_;
    // Failed conversions per submission id, for giving a mail up after a bounded number.
    std::map<std::string, int> conversionFailures_;
};

}  // namespace kv::delivery
