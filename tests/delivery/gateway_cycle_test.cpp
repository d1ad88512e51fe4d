// The gateway thread's mailbox cycle against dovecot (POP3 with STLS and a certificate made
// at test time) and the loopback SMTP server: one cycle over a mailbox of every kind of
// mail, result reports and acknowledgements driven through the tables, a connection that
// drops before QUIT, and certificates verified unless the administrator said otherwise.
#include "delivery/rathread.h"
#include "gateway_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace kv;
using namespace kv::delivery;
using namespace kv::server;
using namespace kvtest;
using namespace std::chrono_literals;

// Given to the gateway as its sender address in settings() and compared with each stored mail's
// envelope sender in replies(), so both sides of that check come from one value.
const std::string kFrom = "faxserver@example.com";

// Fixture for driving one gateway thread from the test's own event loop. A test fills the mailbox
// or the tables, calls start(), then cycle() as often as needed, then stop(). Each of these waits
// on the loop until the thread's answer shows up in posted. Only then are the tables, the mailbox
// and the SMTP server's mails compared with what was expected.
class GatewayCycle : public MailTest {
protected:
    // The order of these members matters, because they are destroyed from the bottom up: registry
    // goes first and the data folder last. The loop must also stand before window, whose
    // initialiser registers a target on it.
    GatewayFolder folder;
    evl::EventLoop loop;
    std::vector<std::pair<uint32_t, std::string>> posted;  // message, log text
    // Messages without a TThreadMessage payload are recorded too, with an empty text, because
    // count() needs only their id.
    evl::TargetId window = loop.addTarget("ThreadWindow", [this](evl::Message& m) {
        std::string text;
        if (auto* t = m.payloadAs<TThreadMessage>()) {
            EXPECT_EQ(t->source, "Remote Assistant");
            text = keep(t->text);
        }
        posted.emplace_back(m.id, text);
        return intptr_t{0};
    });
    evl::WorkerRegistry registry;  // joins the thread before the loop goes

    // Both ports come from the caller, so a test can put a relay or a closed port in place of a
    // server. The tls flag has to match the one the PopServer was made with.
    RemoteAssistantSettings settings(int popPort, int smtpPort, bool tls = true) {
        RemoteAssistantSettings s;
        s.dataFolder = folder.path();
        s.popHost = "127.0.0.1";
        s.popUser = "popuser";
        s.popPassword = kPopPassword;
        s.popPort = popPort;
        s.useSsl = tls;
        s.popAddress = "fax@example.com";
        s.smtpHost = "127.0.0.1";
        s.smtpPort = smtpPort;
        s.smtpFromMail = kFrom;
        return s;
    }
    // Everything is set on the thread before start(registry), so it runs with these settings from
    // the beginning. The wait ends at the first WM_RAREADY found in posted. A test that starts a
    // second thread must therefore clear posted first, or the old entry would end the wait at
    // once.
    std::shared_ptr<TRAThread> start(const RemoteAssistantSettings& s, bool trustTestCertificate = true) {
        auto t = std::make_shared<TRAThread>(loop, s);
        if (trustTestCertificate) t->SetAllowUntrustedHost("127.0.0.1");
        t->SetPace(0ms);
        t->setThreadWindow(window);
        t->start(registry);
        // This has to be EXPECT_TRUE: the ASSERT macros return without a value and do not compile
        // in a function that returns one.
        EXPECT_TRUE(loop.waitUntil([&] { return count(WM_RAREADY) > 0; }, 30s));
        return t;
    }
    size_t count(uint32_t id) const {
        size_t n = 0;
        for (const auto& p : posted) n += p.first == id;
        return n;
    }
    bool logged(const std::string& part) const {
        for (const auto& p : posted)
            if (p.second.find(part) != std::string::npos) return true;
        return false;
    }
    void cycle(TRAThread& t) {
        // Counting first lets the call be repeated in one test: a second call starts with before
        // at 1 and waits for the count to reach 2, so the first cycle's WM_RACOMPLETE cannot
        // satisfy it.
        const size_t before = count(WM_RACOMPLETE);
        t.post(evl::Message(WM_PROCESSREMOTEMAIL));
        // A timeout here leaves only this helper. The test body goes on and its own checks then
        // fail as well.
        ASSERT_TRUE(loop.waitUntil([&] { return count(WM_RACOMPLETE) > before; }, 240s));
    }
    void stop(TRAThread& t) {
        t.quit();
        // Looks through the whole of posted, so a quit logged by an earlier thread would also
        // satisfy it unless posted was cleared in between.
        ASSERT_TRUE(loop.waitUntil([&] { return logged("Quit Acknowledged"); }, 30s));
    }
    // The mails the SMTP server took, by subject.
    std::map<std::string, ParsedMail> replies(const SmtpServer& smtp) {
        // Two mails with the same subject collapse into one entry, so the size of the result
        // counts distinct subjects. To prove that nothing was sent twice, compare
        // smtp.mails().size() instead.
        std::map<std::string, ParsedMail> out;
        for (const auto& m : smtp.mails()) {
            ParsedMail p = parseMail(m.data);
            // Checked on each mail taken, whatever the test is about: the header tells other
            // automatic responders not to answer the gateway.
            EXPECT_EQ(p.autoSubmitted, "auto-replied");
            EXPECT_EQ(m.mailFrom, kFrom);
            out[p.subject] = p;
        }
        return out;
    }
    static std::string text(const std::string& bytes) { return bytes; }
};

// Nine mails go through one cycle with TLS on both connections. Four become jobs (T1 to T4), E1
// and E2 are answered with an error, B1 has an attachment that cannot be converted, one has a
// subject the gateway does not know, and the last is itself an automatic answer.
TEST_F(GatewayCycle, OneCycleOverAMailboxOfEveryKind) {
    PopServer pop(true);
    SmtpServerOptions tlsOptions;
    tlsOptions.tls = SmtpTls::StartTls;
    SmtpServer smtp(tlsOptions);
    // Ends with a line break, so tags appended to it, as in the first mail, begin on a line of
    // their own.
    const std::string recipient = "[to] Ann Smith\r\n[#] 555 0100\r\n[from] Ann\r\n[comp] WS12\r\n";
    deliver(pop, {
        gatewayMail("Ann <ann@example.com>", "fax:T1",
                    recipient + "[memo] quarterly\r\n[msg] Hello Bob\r\nsecond line\r\n[title]  Figures",
                    {{"note.txt", "text/plain", "Page text\r\n"}}),
        gatewayMail("bob@example.com", "FAX:T2", recipient,
                    {{"scan.tif", "image/tiff", sharedStripTiff(2, 1728, 2200)}, {"cover.fcp", "", "cover template"}}),
        gatewayMail("carol@example.com", "fax:T3", recipient,
                    {{"a.pcx", "", pcxFile(300, 200)},
                     {"b.dcx", "", dcxFile({pcxFile(200, 100), pcxFile(100, 50)})},
                     {"c.bmp", "image/bmp", bmpFile(200, 120)}}),
        gatewayMail("dave@example.com", "fax:T4", recipient,
                    {{"letter.rtf", "application/rtf", rtfFile(20)},
                     {"bundle.zip", "application/zip",
                      zipFile(folder.data.path(), {{"x.txt", "zipped\r\n"}, {"y.tif", sharedStripTiff(1, 1728, 1100)}})}}),
        gatewayMail("erin@example.com", "fax:E1", recipient),
        gatewayMail("frank@example.com", "fax:E2", "[to] Ann Smith\r\n", {{"n.txt", "", "text"}}),
        gatewayMail("gina@example.com", "fax:B1", recipient, {{"broken.tif", "", "not a tiff"}}),
        gatewayMail("hank@example.com", "Hello there", recipient, {{"n.txt", "", "text"}}),
        gatewayMail("vacation@example.com", "Re: fax:T1", "I am away", {}, "Auto-Submitted: auto-replied\r\n"),
    });
    // Makes sure the whole mailbox is in place before the gateway starts, since the counts of
    // found and remaining mails below depend on it.
    ASSERT_EQ(mailboxCount(pop), 9u);

    auto t = start(settings(pop.port(), smtp.port()));
    cycle(*t);
    stop(*t);

    EXPECT_TRUE(logged("9 Mail Jobs Found on 127.0.0.1"));
    EXPECT_TRUE(logged("Mail Msg: Hello there ignored"));
    EXPECT_TRUE(logged("No attached files in job"));
    EXPECT_TRUE(logged("No Recipients specified in Job"));
    EXPECT_EQ(count(WM_RAJOBPOSTED), 4u);

    // Jobs and submissions of the four good mails, in mailbox order.
    const auto jobs = folder.jobs();
    const auto submits = folder.submits();
    ASSERT_EQ(jobs.size(), 4u);
    ASSERT_EQ(submits.size(), 4u);
    // T1 is one text page. T2 is a two-page TIFF, and its cover.fcp adds none. T3 is one PCX, two
    // pages in the DCX and one bitmap, so 4. T4 is the letter plus the two files inside the zip,
    // so 3.
    const std::vector<int> pages = {1, 2, 4, 3};
    const std::vector<std::string> ids = {"T1", "T2", "T3", "T4"};
    const std::vector<std::string> from = {"ann@example.com", "bob@example.com", "carol@example.com", "dave@example.com"};
    for (size_t i = 0; i < 4; ++i) {
        const auto& j = jobs[i];
        EXPECT_EQ(j["JOB_SENDTO"].asString(), "Ann Smith");
        EXPECT_EQ(j["JOB_FAXPHONE"].asString(), "555 0100");
        EXPECT_EQ(j["JOB_SUBMITTER"].asString(), "Ann");
        EXPECT_EQ(j["JOB_SUBMITTERCOMPUTERNAME"].asString(), "WS12");
        EXPECT_TRUE(j["JOB_RAJOB"].asBool());
        EXPECT_TRUE(j["JOB_SENDIMMEDIATELY"].asBool());
        EXPECT_FALSE(j["JOB_PROCESSED"].asBool());
        EXPECT_EQ(j["JOB_PAGESINFAX"].asInt(), pages[i]) << ids[i];
        EXPECT_FALSE(j["JOB_APFBLOB"].isNull());
        EXPECT_FALSE(j["JOB_DATETOSEND"].isNull());
        const auto& s = submits[i];
        // The submission row points to its job through JOB_INDEX, which is how acknowledgements
        // and results find the sender again.
        EXPECT_EQ(s["JOB"].asInt(), j["JOB_INDEX"].asInt());
        // The id is what follows the fax: prefix in the subject. T2 was sent with the prefix in
        // capitals, so this also shows that its case does not matter.
        EXPECT_EQ(s["GUID"].asString(), ids[i]);
        EXPECT_EQ(s["EMAIL"].asString(), from[i]);
        EXPECT_EQ(s["FAXTO"].asString(), "Ann Smith");
        EXPECT_EQ(s["FAXNUMBER"].asString(), "555 0100");
        // The acknowledgement goes out in the same cycle that makes the job. PROCACKED stays false
        // because there is no result to report yet.
        EXPECT_TRUE(s["SUBMITACKED"].asBool()) << ids[i];
        EXPECT_FALSE(s["SUBMITACKDATE"].isNull());
        EXPECT_FALSE(s["PROCACKED"].asBool());
    }
    // Memo and title keep the blanks after their tag, while the cover message loses its leading
    // blank. The message runs over several lines up to the next tag, without the line break before
    // that tag.
    EXPECT_EQ(jobs[0]["JOB_MEMO"].asString(), " quarterly");
    EXPECT_EQ(jobs[0]["JOB_COVERMESSAGE"].asString(), "Hello Bob\r\nsecond line");
    EXPECT_EQ(jobs[0]["JOB_COVERTITLE"].asString(), "  Figures");
    EXPECT_TRUE(jobs[0]["JOB_TEMPLATENAME"].isNull() || jobs[0]["JOB_TEMPLATENAME"].asString().empty());
    // An attached .fcp file becomes the job's cover template, stored by name and content, and is
    // not converted to pages. The TIFF beside it keeps the job from being cover only.
    EXPECT_EQ(jobs[1]["JOB_TEMPLATENAME"].asString(), "cover.fcp");
    EXPECT_EQ(jobs[1]["JOB_COVERBLOB"].blobBytes(), "cover template");
    EXPECT_FALSE(jobs[1]["JOB_ISCOVERONLY"].asBool());

    // Four acknowledgements and two error replies; nothing to the unknown subject, the
    // broken attachment or the machine's answer.
    const auto mails = replies(smtp);
    ASSERT_EQ(mails.size(), 6u);
    for (size_t i = 0; i < 4; ++i) {
        // Job number and submit id together form the subject, for example "[Fax Job #1]T1" if the
        // first job has index 1. The number is read from the row and not assumed.
        const std::string subject = "[Fax Job #" + std::to_string(jobs[i]["JOB_INDEX"].asInt()) + "]" + ids[i];
        // The subject has to be asserted before the lookup, because at() throws on a missing key
        // and would hide which subject was absent.
        ASSERT_TRUE(mails.count(subject)) << subject;
        const ParsedMail& m = mails.at(subject);
        EXPECT_EQ(m.to, std::vector<std::string>{from[i]});
        EXPECT_NE(m.body.find("Your Fax to Ann Smith has been submitted to the server"), std::string::npos);
        EXPECT_NE(m.body.find(">Pages in Fax   : " + std::to_string(pages[i])), std::string::npos);
        EXPECT_NE(m.body.find("    FAX SERVER STATUS: RUNNING     "), std::string::npos);
    }
    ASSERT_TRUE(mails.count("[Fax Submission Error]E1"));
    EXPECT_NE(mails.at("[Fax Submission Error]E1").body.find(">Cause : No File Attachments Found"), std::string::npos);
    ASSERT_TRUE(mails.count("[Fax Submission Error]E2"));
    EXPECT_NE(mails.at("[Fax Submission Error]E2").body.find(">Cause : Unequal Recipient/Fax Number pairs"),
              std::string::npos);

    // Left in the mailbox: the broken attachment (tried again) and the unknown subject.
    EXPECT_EQ(mailboxCount(pop), 2u);
    // Every mail's folder is gone again.
    for (const auto& e : std::filesystem::directory_iterator(folder.data.path() / "Attachments"))
        ADD_FAILURE() << "left behind: " << e.path();
}

// With two tries allowed, the first cycle leaves B1 and B2 in the mailbox unanswered and makes
// jobs of G1 and R1. The second cycle reaches the limit, answers both failures and removes them.
TEST_F(GatewayCycle, FailingConversionIsAnsweredAndRemovedAfterBoundedCycles) {
    PopServer pop(false);
    SmtpServer smtp({});
    // A broken file, and a mail over the size bound before a good one that must still be
    // read on the same connection.
    deliver(pop, {gatewayMail("gina@example.com", "fax:B1", "[to] Ann\r\n[#] 1\r\n", {{"broken.tif", "", "not a tiff"}}),
                  gatewayMail("hugo@example.com", "fax:B2", "[to] Ann\r\n[#] 1\r\n", {{"big.txt", "", std::string(300000, 'x')}}),
                  gatewayMail("ann@example.com", "fax:G1", "[to] Ann\r\n[#] 1\r\n", {{"a.txt", "", "fine"}}),
                  // A program's submission marked as bulk mail: a job, but never an answer.
                  gatewayMail("robot@example.com", "fax:R1", "[to] Ann\r\n[#] 1\r\n", {{"r.txt", "", "fine"}}, "Precedence: bulk\r\n")});
    auto s = settings(pop.port(), smtp.port(), false);
    // Built by hand and not through start(), because the two limits below have to be set before
    // the thread runs. No certificate exception is needed, as this POP3 connection is unencrypted.
    auto t = std::make_shared<TRAThread>(loop, s);
    t->SetPace(0ms);
    t->SetMaxConversionTries(2);
    // B2 carries 300000 bytes of text and exceeds this bound, while the other mails are far below
    // it.
    t->SetMaxMessageBytes(200000);
    t->setThreadWindow(window);
    t->start(registry);
    ASSERT_TRUE(loop.waitUntil([&] { return count(WM_RAREADY) > 0; }, 30s));
    cycle(*t);
    EXPECT_EQ(mailboxCount(pop), 2u);
    EXPECT_EQ(smtp.mails().size(), 1u);  // the good mail's acknowledgement
    EXPECT_EQ(folder.jobs().size(), 2u);
    // Asserted, not just expected, because the lines below index the second row.
    ASSERT_EQ(folder.submits().size(), 2u);
    EXPECT_EQ(folder.submits()[1]["GUID"].asString(), "R1");
    EXPECT_TRUE(folder.submits()[1]["SUBMITACKED"].asBool());  // owed no acknowledgement
    EXPECT_TRUE(folder.submits()[1]["SUBMITACKDATE"].isNull());
    cycle(*t);
    stop(*t);
    EXPECT_FALSE(logged("ProcessMail Error"));
    EXPECT_EQ(mailboxCount(pop), 0u);
    const auto mails = replies(smtp);
    // One acknowledgement for G1 and one error reply each for B1 and B2. R1 gets nothing, as it
    // was marked as bulk.
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_TRUE(mails.count("[Fax Submission Error]B1"));
    EXPECT_TRUE(mails.count("[Fax Submission Error]B2"));
    EXPECT_NE(mails.at("[Fax Submission Error]B1").body.find(">Cause : The Attached Files Could Not Be Converted"),
              std::string::npos);
    // Still the two jobs of the first cycle: the failed mails left none behind, and the good ones
    // were not taken again.
    EXPECT_EQ(folder.jobs().size(), 2u);
}

TEST_F(GatewayCycle, AMailOverThePageCapIsAnsweredAndMakesNoJob) {
    PopServer pop(false);
    SmtpServer smtp({});
    // Form feeds separate the pages, so the first text makes 4 pages and the second 3. With
    // maxPages at 3, this shows that a mail exactly at the cap is still accepted.
    deliver(pop, {gatewayMail("ann@example.com", "fax:P1", "[to] Ann\r\n[#] 1\r\n", {{"long.txt", "", "1\f2\f3\f4"}}),
                  gatewayMail("bob@example.com", "fax:P2", "[to] Bob\r\n[#] 2\r\n", {{"short.txt", "", "1\f2\f3"}})});
    auto s = settings(pop.port(), smtp.port(), false);
    s.maxPages = 3;
    auto t = start(s);
    cycle(*t);
    stop(*t);
    // Both mails handled in the one cycle: the one over the cap is not tried again.
    EXPECT_EQ(mailboxCount(pop), 0u);
    const auto jobs = folder.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["JOB_SENDTO"].asString(), "Bob");
    EXPECT_EQ(jobs[0]["JOB_PAGESINFAX"].asInt(), 3);
    ASSERT_EQ(folder.submits().size(), 1u);
    const auto mails = replies(smtp);
    ASSERT_EQ(mails.size(), 2u);
    ASSERT_TRUE(mails.count("[Fax Submission Error]P1"));
    EXPECT_NE(mails.at("[Fax Submission Error]P1").body.find(">Cause : The Attached Files Make More Than 3 Fax Pages"),
              std::string::npos);
    EXPECT_TRUE(mails.count("[Fax Job #" + std::to_string(jobs[0]["JOB_INDEX"].asInt()) + "]P2"));
}

// Runs the reporting part of the cycle alone: the mailbox is empty, and the rows are written
// straight into the tables to stand for jobs at different stages.
TEST_F(GatewayCycle, ResultReportsAndAcknowledgementsWhileQueued) {
    PopServer pop(true);
    SmtpServer smtp({SmtpTls::StartTls, "", {"refused@example.net"}});
    auto& db = folder.db;
    // Job 1 queued and not acknowledged; job 2 not acknowledged and gone from the queue;
    // job 3 and 4 finished (sent rows), 4's address refused by the server.
    db.execute({"jobs"}, "INSERT INTO jobs (JOB_INDEX, JOB_SENDTO, JOB_FAXPHONE, JOB_PAGESINFAX, JOB_RAJOB) "
                         "VALUES (1, 'Ann Smith', '555 0100', 3, 1)");
    const char* addSubmit = "INSERT INTO remotesubmits (JOB, EMAIL, FAXTO, FAXNUMBER, DATERECEIVED, TIMERECEIVED, GUID, "
                            "SUBMITACKED) VALUES (?, ?, ?, ?, '2026-12-06', '14:05:09', ?, ?)";
    db.execute({"remotesubmits"}, addSubmit, {1, "ann@example.com", "Ann Smith", "555 0100", "G1", false});
    // The flag is null here, not false, so the cycle also meets a row in which it was never set.
    db.execute({"remotesubmits"}, addSubmit, {2, "bob@example.com", "Bob", "555 0200", "G2", nullptr});
    db.execute({"remotesubmits"}, addSubmit, {3, "carol@example.com", "Carol", "555 0300", "G3", true});
    db.execute({"remotesubmits"}, addSubmit, {4, "refused@example.net", "Dave", "555 0400", "G4", true});
    // A sent row belongs to the submission with the same job number: FS_JOB 3 matches JOB 3. Its
    // page count of 2 is the one expected in the report.
    const char* addSent = "INSERT INTO kvssent (FS_JOB, FS_SENTTO, FS_FAXNUMBER, FS_RESULT, FS_DATESENT, FS_TIMESENT, "
                          "FS_PAGESINFAX, FS_RAJOB) VALUES (?, ?, ?, ?, '2026-12-06', '15:30:00', 2, 1)";
    db.execute({"kvssent"}, addSent, {3, "Carol", "555 0300", "OK"});
    db.execute({"kvssent"}, addSent, {4, "Dave", "555 0400", "Busy"});

    auto t = start(settings(pop.port(), smtp.port()));
    cycle(*t);
    EXPECT_TRUE(logged("0 Mail Jobs Found on 127.0.0.1"));
    EXPECT_TRUE(logged("Status sent for job : 3 to carol@example.com"));
    EXPECT_TRUE(logged("Sending status failed for job : 4 with: 550"));

    auto mails = replies(smtp);
    // Job 1's acknowledgement and job 3's report. Job 2 is owed nothing any more, and the server
    // refused the address for job 4.
    ASSERT_EQ(mails.size(), 2u);
    ASSERT_TRUE(mails.count("[Fax Job #1]G1"));
    EXPECT_NE(mails.at("[Fax Job #1]G1").body.find(">Pages in Fax   : 3"), std::string::npos);
    EXPECT_NE(mails.at("[Fax Job #1]G1").body.find(">Date Submitted : Sunday, December 6, 2026"), std::string::npos);
    ASSERT_TRUE(mails.count("[Fax Job #3]G3"));
    const std::string report = mails.at("[Fax Job #3]G3").body;
    // Dates and times are rewritten for the reader: the stored 2026-12-06 and 15:30:00 appear as
    // "Sunday, December 6, 2026" and "3:30:00 PM".
    for (const char* line : {"Your Fax to Carol has been processed by the fax server", ">Fax Job Result : OK",
                             ">Date Processed : Sunday, December 6, 2026", ">Time Processed : 3:30:00 PM",
                             ">Pages in Fax   : 2", ">Submit ID      : G3"})
        EXPECT_NE(report.find(line), std::string::npos) << line;
    // The server status block belongs to acknowledgements and must not appear in a result report.
    EXPECT_EQ(report.find("FAX SERVER STATUS"), std::string::npos);

    // The rows are used in the order they were inserted, so rows[0] is job 1 and rows[3] is job 4.
    auto rows = folder.submits();
    EXPECT_TRUE(rows[0]["SUBMITACKED"].asBool());
    EXPECT_FALSE(rows[1]["SUBMITACKED"].asBool());  // its job left the queue: not acknowledged any more
    EXPECT_TRUE(rows[2]["PROCACKED"].asBool());
    EXPECT_FALSE(rows[2]["PROCACKDATE"].isNull());
    EXPECT_EQ(rows[2]["RESULT"].asString(), "OK");
    EXPECT_EQ(rows[2]["DATESENT"].asString(), "2026-12-06");
    EXPECT_FALSE(rows[3]["PROCACKED"].asBool());  // tried again next cycle
    // The result is stored even though its mail was refused. PROCACKED is what stays false and
    // makes the next cycle try again.
    EXPECT_EQ(rows[3]["RESULT"].asString(), "Busy");
    EXPECT_TRUE(rows[3]["PROCACKDATE"].isNull());

    // The next cycle sends nothing again but the report that failed.
    cycle(*t);
    stop(*t);
    EXPECT_EQ(smtp.mails().size(), 2u);
    size_t failures = 0;
    for (const auto& p : posted) failures += p.second.starts_with("Sending status failed for job : 4");
    // One failure from each of the two cycles, which shows that the refused report really was
    // tried again.
    EXPECT_EQ(failures, 2u);
}

// With no exception for the host, the test certificate makes the POP3 connection fail. The cycle
// must still go on to the job status step and report completion, leaving the mail where it was.
TEST_F(GatewayCycle, UntrustedCertificateIsRefusedAndTheCycleStillCompletes) {
    PopServer pop(true);
    deliver(pop, {gatewayMail("ann@example.com", "fax:1", "[to] A\r\n[#] 1\r\n", {{"a.txt", "", "x"}})});
    auto t = start(settings(pop.port(), closedPort()), false);
    cycle(*t);
    stop(*t);
    EXPECT_TRUE(logged("Pop1 Connect Fail: "));
    EXPECT_TRUE(logged("Checking Job Status..."));
    EXPECT_EQ(mailboxCount(pop), 1u);
    EXPECT_TRUE(folder.jobs().empty());
}

// A loopback relay to the POP3 server that cuts both connections when the client sends
// QUIT, as a connection lost at that moment would.
class QuitCutter {
public:
    // The port is left at zero in the address, so the system picks a free one, and getsockname()
    // reads it back. The thread starts last, when the listener and port_ are ready for use.
    explicit QuitCutter(int upstream) : upstream_(upstream) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 4);
        socklen_t n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The thread must be joined before the listener is closed, since run() still polls that
    // descriptor. Both loops wake at least every 100 ms to look at stop_, so the join does not
    // wait for traffic.
    ~QuitCutter() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    int cuts() const { return cuts_; }

private:
    // Serves one client at a time, with a new upstream connection for each. Closing both sockets
    // after relay() returns is what the two ends see as the lost connection.
    void run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            const int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(upstream_));
            if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server);
            close(server);
            close(client);
        }
    }
    void relay(int client, int server) {
        // Collects all that the client has sent, so a QUIT split over two reads, such as "QU" and
        // then "IT\r\n", is still recognised. This works only on an unencrypted connection, which
        // is why the test turns TLS off.
        std::string fromClient;
        char buf[65536];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            if (p[0].revents) {
                const ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0) return;
                fromClient.append(buf, size_t(n));
                // Checked before the write below, so the server never receives a complete QUIT.
                // POP3 carries out deletions only after that command, so the mails marked for
                // deletion stay.
                if (fromClient.find("QUIT\r\n") != std::string::npos) {
                    ++cuts_;
                    return;
                }
                if (write(server, buf, size_t(n)) != n) return;
            }
            // Any event counts, not just readable data: after a hang-up or an error the read
            // returns zero or less, which ends the relay.
            if (p[1].revents) {
                const ssize_t n = read(server, buf, sizeof buf);
                if (n <= 0 || write(client, buf, size_t(n)) != n) return;
            }
        }
    }
    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Incremented on the relay thread and read by the test, hence atomic, as is stop_ in the other
    // direction.
    std::atomic<int> cuts_{0};
    std::thread thread_;
};

// The first thread makes both jobs and sends both acknowledgements, but loses the connection
// before its deletions count. The second thread then meets the same two mails and must remove them
// without a new job or a new answer.
TEST_F(GatewayCycle, ConnectionLostBeforeQuitKeepsTheMailAndMakesNoJobTwice) {
    PopServer pop(false);
    SmtpServer smtp({});
    const std::string body = "[to] Ann Smith\r\n[#] 555 0100\r\n";
    deliver(pop, {gatewayMail("ann@example.com", "fax:Q1", body, {{"a.txt", "", "one"}}),
                  gatewayMail("bob@example.com", "fax:Q2", body, {{"b.txt", "", "two"}})});
    {
        QuitCutter cutter(pop.port());
        auto t = start(settings(cutter.port(), smtp.port(), false));
        cycle(*t);
        stop(*t);
        // Exactly one connection got as far as QUIT, so the failure took place at the intended
        // moment.
        EXPECT_EQ(cutter.cuts(), 1);
    }
    EXPECT_EQ(mailboxCount(pop), 2u);  // the deletions never took effect
    ASSERT_EQ(folder.jobs().size(), 2u);
    EXPECT_EQ(smtp.mails().size(), 2u);

    // Without this, start() and stop() would be satisfied by the first thread's messages, and the
    // last check would count its jobs.
    posted.clear();
    // A new thread object on the same data folder, so nothing remembered in the first object can
    // help it recognise the mails.
    auto t = start(settings(pop.port(), smtp.port(), false));
    cycle(*t);
    stop(*t);
    EXPECT_EQ(mailboxCount(pop), 0u);
    EXPECT_EQ(folder.jobs().size(), 2u);
    EXPECT_EQ(folder.submits().size(), 2u);
    EXPECT_EQ(smtp.mails().size(), 2u);  // no second acknowledgement
    EXPECT_EQ(count(WM_RAJOBPOSTED), 0u);
}

}  // namespace
