// The mailer thread against a loopback SMTP server and a real event loop standing in
// for the thread window: queue order, results, log lines, deleted attachments and
// settings updates.
#include "delivery/smtpthread.h"
#include "mail_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace kv;
using namespace kv::delivery;
using namespace kv::server;
using namespace kvtest;
using namespace std::chrono_literals;

// Runs a real mailer thread against a loopback SMTP server and compares what the server took with
// what the thread posted back. Each test queues its requests before start(), waits on the event
// loop until results and the idle message are in, and then lets the thread quit. Messages for the
// window target are copied into posted, which results() and logLines() filter by message id. Mails
// and logins are read from the server only after the thread has acknowledged the quit.
const std::string kRefused = "refused@example.net";
// The refusal must reach the results and the log word for word, so this has to match the SMTP
// server's reply for kRefused.
const std::string kRefusedText = "550 5.1.1 <refused@example.net>: Recipient address rejected";

// One message as the window target saw it, copied so that it can be compared after the handler
// returns. Source and text stay empty when the payload is no TThreadMessage.
struct Posted {
    uint32_t id;
    intptr_t wparam;
    std::string source;
    std::string text;
};

class MailerThread : public MailTest {
protected:
    evl::EventLoop loop;
    evl::WorkerRegistry registry;  // joins the thread before the loop goes
    std::vector<Posted> posted;
    // Has to stay below loop and posted: the initializer registers on the first, and the handler
    // fills the second.
    evl::TargetId window = loop.addTarget("ThreadWindow", [this](evl::Message& m) {
        Posted p{m.id, m.wparam, "", ""};
        if (auto* t = m.payloadAs<TThreadMessage>()) {
            p.source = t->source;
            p.text = keep(t->text);
        }
        posted.push_back(p);
        return intptr_t{0};
    });

    // Leaves the thread unstarted, so that a test can fill its queue first. No login is set, which
    // suits a server without a required user.
    std::shared_ptr<TSmtpThread> makeThread(int port) {
        SmtpThreadSettings s;
        s.smtpHost = "127.0.0.1";
        s.smtpPort = port;
        s.fromAddress = "faxserver@example.com";
        auto thread = std::make_shared<TSmtpThread>(loop, s);
        thread->setThreadWindow(window);
        return thread;
    }
    std::string attachment(const std::string& name, const std::string& bytes = "fax image bytes") {
        writeFile(dir_ / name, bytes);
        return (dir_ / name).string();
    }
    // The index serves twice: it comes back as wparam of the result message and it ends the
    // subject, so 11 gives "Fax Received From 11".
    static void forward(TSmtpThread& t, int index, std::vector<std::string> recipients, std::string file) {
        auto r = std::make_unique<TThreadRecord>();
        r->faxIndex = index;
        r->attachment = std::move(file);
        r->subject = "Fax Received From " + std::to_string(index);
        r->recipients = std::move(recipients);
        t.post(evl::Message(WM_FORWARDMAIL, 0, 0, std::move(r)));
    }
    // A notice carries no index and brings no WM_FORWARDMAILRESULT. A refused one shows as a log
    // line, a delivered one only as a mail.
    static void notice(TSmtpThread& t, std::string address, std::string file) {
        auto r = std::make_unique<TThreadNotifierRecord>();
        r->address = std::move(address);
        r->body = {"Your fax to 555-0100 was sent.", "Pages: 2"};
        r->attachment = std::move(file);
        r->subject = "Sent Fax Confirmation";
        t.post(evl::Message(WM_MAILCONFIRMATION, 0, 0, std::move(r)));
    }
    // Pairs of fax index and outcome, "OK" or the error text, in the order they came.
    std::vector<std::pair<intptr_t, std::string>> results() const {
        std::vector<std::pair<intptr_t, std::string>> out;
        for (const auto& p : posted)
            if (p.id == WM_FORWARDMAILRESULT) {
                EXPECT_EQ(p.source, "");
                out.emplace_back(p.wparam, p.text);
            }
        return out;
    }
    // Unlike results, log lines must name the thread as their source.
    std::vector<std::string> logLines() const {
        std::vector<std::string> out;
        for (const auto& p : posted)
            if (p.id == WM_THREADMESSAGE) {
                EXPECT_EQ(p.source, "Mailer Thread");
                out.push_back(p.text);
            }
        return out;
    }
    void waitForResults(size_t n) {
        // The count alone would be too early, since a later request may end without a result; the
        // idle message must also be the newest. Testing the count first means that, for n above
        // zero, posted is not empty when back() is read.
        ASSERT_TRUE(loop.waitUntil([&] { return results().size() >= n && posted.back().id == WM_THREADIDLE; }, 60s));
    }
    void quit(TSmtpThread& t) {
        t.quit();
        ASSERT_TRUE(loop.waitUntil([&] { return !logLines().empty() && logLines().back() == "Quit Acknowledged"; }, 10s));
    }
};

// Queued as 11, 12, n1, 13, a refused notice and n3, but mailed as n1, n3, 11: notices overtake
// forwards, and each kind keeps its own order.
TEST_F(MailerThread, NoticesGoFirstResultsComeBackAndAttachmentsAreDeleted) {
    SmtpServer server({SmtpTls::None, "", {kRefused}});
    auto thread = makeThread(server.port());
    // The length is given because the bytes contain a zero: 8 characters, the zero and 0xff make
    // 10. Without it the string would stop after 8.
    const std::string a = attachment("A.pdf", std::string("%PDF-1.4\0\xff", 10));
    const std::string b = attachment("B.tif");
    const std::string n1 = attachment("N1.txt");
    const std::string n2 = attachment("N2.txt");
    // Queued before the thread runs, so that all of it is waiting at its first turn.
    forward(*thread, 11, {"a1@example.org", "a2@example.org", "a3@example.org"}, a);
    // One refused recipient fails the whole forward: b1 gets no mail either.
    forward(*thread, 12, {"b1@example.org", kRefused}, b);
    notice(*thread, "n1@example.org", n1);
    // This file was never made. The request ends with no mail, result or log line, so the wait
    // below is for 2 results, not 3.
    forward(*thread, 13, {"c1@example.org"}, (dir_ / "gone.pdf").string());
    notice(*thread, kRefused, n2);
    notice(*thread, "n3@example.org", "");
    thread->start(registry);
    waitForResults(2);
    quit(*thread);

    const auto mails = server.mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"n1@example.org"});
    EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"n3@example.org"});
    EXPECT_EQ(mails[2].recipients, (std::vector<std::string>{"a1@example.org", "a2@example.org", "a3@example.org"}));

    ParsedMail first = parseMail(mails[0].data);
    EXPECT_EQ(first.subject, "Sent Fax Confirmation");
    EXPECT_EQ(first.from, "faxserver@example.com");
    EXPECT_NE(first.body.find("Pages: 2"), std::string::npos);
    ASSERT_EQ(first.attachments.size(), 1u);
    EXPECT_EQ(first.attachments[0].fileName, "N1.txt");
    EXPECT_TRUE(parseMail(mails[1].data).attachments.empty());

    ParsedMail fwd = parseMail(mails[2].data);
    // The first recipient becomes To and the others Cc, while the envelope above lists all three
    // alike.
    EXPECT_EQ(fwd.to, std::vector<std::string>{"a1@example.org"});
    EXPECT_EQ(fwd.cc, (std::vector<std::string>{"a2@example.org", "a3@example.org"}));
    EXPECT_EQ(fwd.subject, "Fax Received From 11");
    EXPECT_EQ(fwd.body.substr(0, fwd.body.find_first_of("\r\n")), "Fax Image forwarded from Korvel Fax Network server");
    ASSERT_EQ(fwd.attachments.size(), 1u);
    EXPECT_EQ(fwd.attachments[0].fileName, "A.pdf");
    EXPECT_EQ(fwd.attachments[0].bytes, std::string("%PDF-1.4\0\xff", 10));

    EXPECT_EQ(results(), (std::vector<std::pair<intptr_t, std::string>>{{11, "OK"}, {12, kRefusedText}}));
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              "Mailer Thread Started",
                              "Send Mail Confirmation failed with \"" + kRefusedText,
                              "Receive Job: 11 Forwarded - OK [No Exceptions]",
                              "Forwarding Failed with \"" + kRefusedText + "\"",
                              "Quit Acknowledged",
                          }));
    // Two busy periods are expected: the notices in the first, without results, and the forwards
    // in the second, with one result each for 11 and 12.
    std::vector<uint32_t> states;
    for (const auto& p : posted) {
        if (p.id != WM_THREADBUSY && p.id != WM_THREADIDLE && p.id != WM_FORWARDMAILRESULT) continue;
        states.push_back(p.id);
        if (p.id != WM_FORWARDMAILRESULT) {
            EXPECT_EQ(p.wparam, static_cast<intptr_t>(thread->threadId()));
        }
    }
    EXPECT_EQ(states, (std::vector<uint32_t>{WM_THREADBUSY, WM_THREADIDLE, WM_THREADBUSY, WM_FORWARDMAILRESULT,
                                             WM_FORWARDMAILRESULT, WM_THREADIDLE}));
    // Deletion does not depend on success: b and n2 belong to refused mails and must be gone too.
    for (const auto& f : {a, b, n1, n2}) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

// The update sits between two forwards in the queue and must not overtake the first: 21 still
// tries the closed port and fails, 22 uses the server's port and the new sender.
TEST_F(MailerThread, SettingsUpdateAppliesToRequestsAfterIt) {
    SmtpServer server({SmtpTls::None, "mailer", {}});
    // Made as the server core makes it.
    mail::MailerSettings s;
    s.smtpServer = "127.0.0.1";
    s.smtpPort = closedPort();
    s.smtpLogin = true;
    s.smtpUser = "mailer";
    s.smtpPassword = kSmtpPassword;
    s.fromAddress = "old@example.com";
    auto thread = std::make_shared<TSmtpThread>(loop, s);
    thread->setThreadWindow(window);
    const std::string f1 = attachment("F1.pdf");
    const std::string f2 = attachment("F2.pdf");
    forward(*thread, 21, {"x@example.org"}, f1);
    auto update = std::make_unique<TMailThreadProperties>();
    update->smtpPort = server.port();
    update->smtpLogin = true;
    update->senderAddress = "new@example.com";  // empty password and user: the held ones stay
    thread->post(evl::Message(WM_UPDATEPROPERTIES, 0, 0, std::move(update)));
    forward(*thread, 22, {"x@example.org"}, f2);
    thread->start(registry);
    waitForResults(2);
    quit(*thread);

    const auto r = results();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].first, 21);
    // Only a part of the error is compared, as the rest of the text is not fixed here.
    EXPECT_NE(r[0].second.find("connect"), std::string::npos) << r[0].second;
    EXPECT_EQ(r[1], (std::pair<intptr_t, std::string>{22, "OK"}));
    const auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, "new@example.com");
    // Request 21 never reached this server, so the single login is that of 22. Its success shows
    // that the held user and password were used, since the update brought none.
    ASSERT_EQ(server.logins().size(), 1u);
    EXPECT_TRUE(server.logins()[0].ok);
    EXPECT_FALSE(std::filesystem::exists(f1));
    EXPECT_FALSE(std::filesystem::exists(f2));
}

}  // namespace
