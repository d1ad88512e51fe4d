// The thread window's handlers on a real data folder with fake worker threads: who a
// received fax is mailed to, the mail result stored in its row, print requests queued per
// printer, and the completions of purge, archive and backup (a failure leaves the work due).
#include "presentshares.h"
#include "runtime_fixture.h"

#include "../sim/simtools.h"
#include "fax/format/apf.h"
#include "fax/imaging/converter.h"
#include "storage/dbtable.h"
#include "storage/zipblob.h"

namespace kvtest {
namespace {

using kv::server::TThreadMessage;

// Runs the thread window's handlers without real mail or print work. SetUp opens the data tables
// and starts the mailer and printer workers; a test then writes rows and settings, posts a
// message, and reads the effect back from the tables, the thread log or the messages a fake worker
// took. Handlers run inside post(), so tables and log can be checked straight after it, while a
// worker's side is waited for with settle().
class DispatchTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        folders->state.program(programDir()).shares(std::make_shared<PresentShares>());
        kv::GetSettingsIniPath();
        w->runtime().OpenDataTables();
        w->workers().StartMailerThread();
        w->workers().StartPrinterThread();
    }
    // The statement's ? marks are filled from p in order; table is the one name passed to the
    // database along with the statement.
    void exec(const std::string& table, const std::string& sql, const kv::db::Params& p = {}) {
        dm.database().execute({table}, sql, p);
    }
    // First column of the first row. A query that finds no row gives a default Value rather than
    // an out-of-range access.
    kv::db::Value scalar(const std::string& table, const std::string& sql) {
        auto r = dm.database().select({table}, sql);
        return r.empty() ? kv::db::Value() : r[0][0];
    }
    // Nodes without rows are passed over, and an unknown source gives an empty string. Only the
    // newest line is returned, so an equality check on it also fails when a handler logs something
    // more afterwards.
    std::string lastThreadLine(const std::string& source) {
        for (const auto& n : w->threadMessages.nodes())
            if (n.source == source && !n.rows.empty()) return n.rows.back().text;
        return {};
    }
    // rfind with position 0 can match only at the start of the text, so this is a prefix test. It
    // looks through every row of the source, so the wanted line may be followed by others.
    bool threadLineStarting(const std::string& source, const std::string& start) {
        for (const auto& n : w->threadMessages.nodes())
            if (n.source == source)
                for (const auto& r : n.rows)
                    if (r.text.rfind(start, 0) == 0) return true;
        return false;
    }
    // The payload is moved into the message, so the caller must not use it afterwards. Pending
    // messages are processed before this returns.
    void post(uint32_t id, intptr_t wp = 0, intptr_t lp = 0, std::unique_ptr<kv::evl::Payload> p = nullptr) {
        loop.post(w->ThreadWindow, Message(id, wp, lp, std::move(p)));
        loop.processPending();
    }
    // Each comparison adds 0 or 1. The count covers everything the worker has taken so far, so a
    // later check in the same test has to include the earlier messages.
    int taken(const Made& t, uint32_t id) {
        int n = 0;
        for (auto x : t.taken()) n += x == id;
        return n;
    }
};

// Who a received fax is mailed to. Fax 1 came from "555 0100", fax 2 from "FAXDESK" (no digits).
struct MailCase {
    // Also becomes part of the test's name, so it may hold only letters and digits and must be
    // unique in the table.
    const char* name;
    bool enabled, selective;
    int fax;
    std::vector<std::pair<std::string, std::string>> patterns;  // pattern, address
    // Empty strings are written as keys too and are included in the count.
    std::vector<std::string> modemList;                          // section F2EmailModem2, keys 1..n
    // Passes a pointer to an empty list instead of null; null leaves the recipients to be looked
    // up from patterns and the modem's section.
    bool givenEmptyList;
    // Must begin with " Submitted" when mail is expected to be posted, as the test derives its
    // other expectations from that.
    std::string line;  // the log line's end
};
// Without this GoogleTest would print a failing case as raw bytes.
void PrintTo(const MailCase& c, std::ostream* os) { *os << c.name; }

class MailRecipients : public DispatchTest, public ::testing::WithParamInterface<MailCase> {};

TEST_P(MailRecipients, DecidesAndLogs) {
    const MailCase& c = GetParam();
    exec("kvsrecv", "INSERT INTO kvsrecv (RF_INDEX, RF_RECVFROM) VALUES (1, '555 0100'), (2, 'FAXDESK')");
    // A digit string another fax left in the scratch table lends this fax nothing.
    exec("phones", "INSERT INTO phones (PHONE_NUMBER) VALUES ('7770199')");
    for (const auto& [pattern, address] : c.patterns) {
        // The pattern is stored once however many addresses use it, while every address gets a
        // pemails row of its own.
        exec("patterns", "INSERT OR IGNORE INTO patterns (PATTERN) VALUES (?)", {pattern});
        exec("pemails", "INSERT INTO pemails (PATTERN, EMAIL) VALUES (?, ?)", {pattern, address});
    }
    auto ini = kv::SettingsIni();
    ini.writeString("F2EmailModem2", "count", std::to_string(c.modemList.size()));
    for (size_t i = 0; i < c.modemList.size(); ++i) ini.writeString("F2EmailModem2", std::to_string(i + 1), c.modemList[i]);
    kv::Settings().F2EmailEnabled = c.enabled;
    kv::Settings().F2EmailSelectiveEnabled = c.selective;

    const std::vector<std::string> none;
    const bool posted =
        w->incoming().SubmitToMailer("subject", c.fax, 2, "/nowhere/fax.tif", c.givenEmptyList ? &none : nullptr);
    const std::string line = lastThreadLine("Main Thread");
    EXPECT_EQ(line, "Receive Job: " + std::to_string(c.fax) + c.line);
    // Compared with 0, not npos: " NOT Submitted" also contains " Submitted", at position 4, and
    // would otherwise pass as posted.
    const bool submitted = c.line.find(" Submitted") == 0;
    EXPECT_EQ(posted, submitted);
    // A case that posts nothing satisfies the condition at once; only a submitted one waits for
    // the mailer.
    ASSERT_TRUE(settle([&] { return !submitted || fakes.last("mailer").took(kv::server::WM_FORWARDMAIL); }));
    EXPECT_EQ(fakes.last("mailer").took(kv::server::WM_FORWARDMAIL), submitted);
    // The pattern lookup leaves the scratch table empty, so even the number inserted above is
    // gone. With a given list the patterns are not consulted, hence the exception.
    if (c.selective && !c.givenEmptyList) { EXPECT_EQ(scalar("phones", "SELECT count(*) FROM phones").asInt(), 0); }
}

const MailCase kMailCases[] = {
    {"ModemListSkipsEmptyEntries", true, false, 1, {}, {"a@x.org", "", "c@x.org"}, false,
     " Submitted to Mailer Thread [ 2 Recipients for Modem 2 ]"},
    {"NoPatternsOnFile", false, true, 1, {}, {}, false, " NOT Submitted to Mailer Thread [ No patterns on file ]"},
    {"NoMatchFallsBackToModemList", true, true, 1, {{"777%", "p@x.org"}}, {"a@x.org"}, false,
     " Submitted to Mailer Thread [ 1 Recipients for Modem 2 ]"},
    {"PatternAndModemAddressOnceWhateverTheCase", true, true, 1, {{"555%", "Boss@X.org"}}, {"boss@x.org", "b@x.org"},
     false, " Submitted to Mailer Thread [ 2 Recipients for Modem 2 ]"},
    {"OwnDigitsOnlyNoLoanFromScratchTable", false, true, 1, {{"777%", "p@x.org"}}, {}, false,
     " NOT Submitted to Mailer Thread [ No Matching Pattern for CSID: 555 0100 ]"},
    {"CallerWithoutDigitsNeverMatches", false, true, 2, {{"%", "p@x.org"}}, {}, false,
     " NOT Submitted to Mailer Thread [ No Matching Pattern for CSID: FAXDESK ]"},
    {"GivenEmptyListSkipsPatterns", true, true, 1, {{"555%", "p@x.org"}}, {"a@x.org"}, true,
     " NOT Submitted to Mailer Thread [ No Recipients for Modem 2 ]"},
};
// Names each test after its case, such as DecidesAndLogs/NoPatternsOnFile, instead of by index.
INSTANTIATE_TEST_SUITE_P(Mail, MailRecipients, ::testing::ValuesIn(kMailCases),
                         [](const ::testing::TestParamInfo<MailCase>& i) { return std::string(i.param.name); });

// The automatic forward's work file is the mailer's once posted; one never posted (no
// recipients, no mailer) is removed here, as nobody else would.
TEST_F(DispatchTest, AutomaticForwardRemovesTheWorkFileNobodyWasGiven) {
    exec("kvsrecv", "INSERT INTO kvsrecv (RF_INDEX, RF_RECVFROM) VALUES (1, '555 0100')");
    kv::Settings().F2EmailEnabled = true;
    kv::Settings().F2EmailSelectiveEnabled = false;
    auto ini = kv::SettingsIni();
    ini.writeString("F2EmailModem2", "count", "1");
    ini.writeString("F2EmailModem2", "1", "desk@x.org");
    struct Case {
        const char* name;
        int modem;  // modem 3 has no recipients
        bool mailer;
        bool kept;
    };
    // The case without a mailer has to come last: the thread it stops is not started again in this
    // loop.
    for (const Case& c : {Case{"posted", 2, true, true}, Case{"no recipients", 3, true, false},
                          Case{"no mailer", 2, false, false}}) {
        SCOPED_TRACE(c.name);
        if (!c.mailer) w->workers().StopMailerThread();
        // Gives fwd2m.tif, fwd3m.tif and fwd2.tif, so the file kept by the first case cannot be
        // taken for that of a later one.
        const auto file = dir.path() / (std::string("fwd") + std::to_string(c.modem) + (c.mailer ? "m" : "") + ".tif");
        writeFile(file, "II*");
        auto rec = std::make_unique<kv::server::TMailerRecord>();
        rec->subject = "Fax Received";
        rec->faxIndex = 1;
        rec->modemNumber = c.modem;
        rec->attachment = file.string();
        post(kv::server::WM_FORWARDTOEMAIL, 0, 0, std::move(rec));
        // The path is held outside the record, which was moved away with the message.
        EXPECT_EQ(std::filesystem::exists(file), c.kept);
    }
}

TEST_F(DispatchTest, ForwardResultIsStoredInTheRow) {
    exec("kvsrecv", "INSERT INTO kvsrecv (RF_INDEX) VALUES (4), (5)");
    // The first number is the fax's RF_INDEX; the payload's second string is the mail result.
    post(kv::server::WM_FORWARDMAILRESULT, 4, 0, std::make_unique<TThreadMessage>("", " OK "));
    post(kv::server::WM_FORWARDMAILRESULT, 5, 0, std::make_unique<TThreadMessage>("", "550 mailbox unavailable"));
    auto r = dm.database().select({"kvsrecv"}, "SELECT RF_FWD2EMAIL, RF_FWD2EMAILRESULT, RF_FWD2EMAILLASTDATETIME FROM "
                                               "kvsrecv ORDER BY RF_INDEX");
    EXPECT_EQ(r[0][0].asInt(), 1);
    // The result is stored with its surrounding blanks, though it still counts as success in the
    // flag above.
    EXPECT_EQ(r[0][1].asString(), " OK ");
    EXPECT_FALSE(r[0][2].asString().empty());
    EXPECT_EQ(r[1][0].asInt(), 0);
    EXPECT_EQ(r[1][1].asString(), "550 mailbox unavailable");
}

TEST_F(DispatchTest, ReceivedFaxIsQueuedOncePerPrinterAndMarkedPrinted) {
    // A one-page fax in the row's zipped image.
    const auto doc = dir.path() / "doc.txt";
    writeFile(doc, "page\n");
    auto rec = kv::fax::InitTextConverter();
    const auto apf = (dir.path() / "doc.apf").string();
    ASSERT_EQ(kv::fax::ConvertDocument(*rec, doc.string(), apf), 0);
    exec("kvsrecv", "INSERT INTO kvsrecv (RF_INDEX, RF_RECVFROM) VALUES (7, '100')");
    // The row was inserted by plain SQL, so the table object is refreshed before it is asked to
    // locate it.
    dm.RecvTable->refresh();
    ASSERT_TRUE(dm.RecvTable->locate("RF_INDEX", 7));
    ASSERT_TRUE(kv::db::CompressFileToBlob(*dm.RecvTable, "RF_APFBLOB", apf));
    dm.RecvTable->post();
    // MODEM_PRINTINCOMING 2 prints on the modem's own printer and on the others listed one per
    // line, so modem 2 makes three jobs; value 1 stops at the first printer, so modem 3 makes one.
    exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_PRINTINCOMING, MODEM_PRINTERNAME, MODEM_OTHERPRINTERS) "
                     "VALUES (2, 2, 'P1', 'P2\nP3'), (3, 1, 'P1', 'P2\nP3')");
    // Differs from the modems' printers: were it queued as well, the first request would add 4
    // jobs, not 3.
    exec("kvsoptions", "UPDATE kvsoptions SET OPTS_PRINTERNAME = 'P0'");

    // Fax index first, then the modem number whose row decides the printers.
    post(kv::server::WM_PRINTINCOMING, 7, 2);
    const Made printer = fakes.last("printer");
    // One start message per request, not per printer, which is why the second request below waits
    // for a total of 2.
    ASSERT_TRUE(settle([&] { return taken(printer, kv::server::WM_PROCESSPRINTJOBS) == 1; }));
    EXPECT_EQ(taken(printer, kv::server::WM_ADDPRINTJOB), 3);
    EXPECT_EQ(scalar("kvsrecv", "SELECT RF_STATUS FROM kvsrecv WHERE RF_INDEX = 7").asString(), "P");

    post(kv::server::WM_PRINTINCOMING, 7, 3);  // first printer only
    ASSERT_TRUE(settle([&] { return taken(printer, kv::server::WM_PROCESSPRINTJOBS) == 2; }));
    // Running total: 3 jobs from modem 2 and 1 from modem 3.
    EXPECT_EQ(taken(printer, kv::server::WM_ADDPRINTJOB), 4);

    post(kv::server::WM_PRINTINCOMING, 7, 9);  // no modem row
    EXPECT_EQ(lastThreadLine("Main Thread"), "ModemTable.Findkey 9 failed, print aborted");
}

TEST_F(DispatchTest, ReceivedFaxWithAnUndecodablePagePrintsItsOtherPagesAndNamesTheOneLeftOut) {
    // Three text pages; the last one cut short in the file, as a dropped line leaves it.
    const auto doc = dir.path() / "doc.txt";
    // Form feeds separate the three pages.
    writeFile(doc, "one\fTWO\fthree\n");
    auto rec = kv::fax::InitTextConverter();
    const auto apf = (dir.path() / "doc.apf").string();
    ASSERT_EQ(kv::fax::ConvertDocument(*rec, doc.string(), apf), 0);
    kv::fax::TApfFileHeader fh;
    kv::fax::TApfPageHeader ph;
    uint64_t dataAt = 0;
    // Gives the offset of page 3's image data and its length, from which the cut is worked out.
    ASSERT_EQ(kv::fax::ReadApfPageHeader(apf, 3, fh, ph, &dataAt), 0);
    ASSERT_EQ(fh.PageCount, 3);
    // Keeps half of the last image: with a length of 1000, 500 bytes stay after dataAt. Pages 1
    // and 2 and all the headers remain whole, so the file still claims three pages.
    std::filesystem::resize_file(apf, dataAt + ph.ImageLength / 2);
    exec("kvsrecv", "INSERT INTO kvsrecv (RF_INDEX, RF_RECVFROM) VALUES (8, '100')");
    dm.RecvTable->refresh();
    ASSERT_TRUE(dm.RecvTable->locate("RF_INDEX", 8));
    ASSERT_TRUE(kv::db::CompressFileToBlob(*dm.RecvTable, "RF_APFBLOB", apf));
    dm.RecvTable->post();
    exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_PRINTINCOMING, MODEM_PRINTERNAME) VALUES (2, 1, 'P1')");
    exec("kvsoptions", "UPDATE kvsoptions SET OPTS_PRINTERNAME = 'P0'");

    post(kv::server::WM_PRINTINCOMING, 8, 2);
    const Made printer = fakes.last("printer");
    ASSERT_TRUE(settle([&] { return taken(printer, kv::server::WM_PROCESSPRINTJOBS) == 1; }));
    EXPECT_EQ(taken(printer, kv::server::WM_ADDPRINTJOB), 1);
    // A page left out does not stop the fax from being marked printed.
    EXPECT_EQ(scalar("kvsrecv", "SELECT RF_STATUS FROM kvsrecv WHERE RF_INDEX = 8").asString(), "P");
    EXPECT_TRUE(threadLineStarting("Main Thread", "WmPrintIncoming, page left out: UnPackPageToBitmap(3)"));
    EXPECT_FALSE(threadLineStarting("Main Thread", "WmPrintIncoming, ConvertAPTToTif failed"));
    // The page handed to the printer holds the two good pages.
    std::vector<std::filesystem::path> queued;
    for (const auto& e : std::filesystem::directory_iterator(kv::DataPath))
        if (e.path().extension() == ".tif") queued.push_back(e.path());
    // Asserted, since queued[0] is read next.
    ASSERT_EQ(queued.size(), 1u);
    const auto pages = simtest::readTiff(queued[0]);
    ASSERT_EQ(pages.size(), 2u);
    // Each page needs at least one non-zero byte, so a blank page put in place of a good one would
    // fail.
    for (const auto& page : pages) EXPECT_TRUE(std::any_of(page.begin(), page.end(), [](const auto& row) {
        return std::any_of(row.begin(), row.end(), [](uint8_t b) { return b != 0; });
    }));
}

TEST_F(DispatchTest, CompletionsReArmAndAFailureLeavesTheWorkDue) {
    auto& s = kv::Settings();
    // Yesterday's date, so the work is overdue from the start.
    const kv::TDateTime due = kv::dateOf(wall()) - 1;
    s.IncomingNextPurgeDate = due;
    s.IncomingDoDaily = true;
    w->workers().SetPurgeTimer(true, false);

    // A non-zero first number reports failure, 0 success.
    post(kv::server::WM_PURGEINCOMPLETE, 1);  // failed
    EXPECT_EQ(s.IncomingNextPurgeDate, due);
    EXPECT_TRUE(w->workers().State(WorkerThread::PurgeIn).timer->enabled());
    EXPECT_EQ(lastThreadLine("Auto Purge Thread (Incoming)"), "Purge Incoming Failed, it will be tried again");

    post(kv::server::WM_PURGEINCOMPLETE, 0);
    // Counted from today, not from the missed date: due + 1 would only be today.
    EXPECT_EQ(s.IncomingNextPurgeDate, kv::dateOf(wall()) + 1);
    EXPECT_EQ(s.IncomingLastPurgeDate, kv::dateOf(wall()));
    EXPECT_EQ(lastThreadLine("Auto Purge Thread (Incoming)"), "Purge Incoming Complete");

    // Puts the worker in its busy state, so that the completion can be seen to clear it.
    startRun(w->workers(), WorkerThread::Archive, &clock);
    ASSERT_TRUE(w->workers().State(WorkerThread::Archive).busy);
    post(kv::server::WM_ARCHIVECOMPLETE, -1, 0);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).busy);
    // Two minutes until the next try.
    EXPECT_EQ(w->workers().State(WorkerThread::Archive).timer->interval(), 120000ms);
    EXPECT_EQ(s.LastSentItems, 0);
    EXPECT_EQ(lastThreadLine("Auto Archive Thread"), "Auto Archive Operation Failed, it will be tried again");
    // An archive that is not there is not retried every two minutes: the thread said so once.
    startRun(w->workers(), WorkerThread::Archive, &clock);
    ASSERT_TRUE(w->workers().State(WorkerThread::Archive).busy);
    post(kv::server::WM_ARCHIVECOMPLETE, kv::server::kArchivePassNoArchive, kv::server::kArchivePassNoArchive);
    EXPECT_FALSE(w->workers().State(WorkerThread::Archive).busy);
    // 3660000 ms is 61 minutes, so the wait is 84,180,000 ms, or 23 hours 23 minutes.
    EXPECT_EQ(w->workers().State(WorkerThread::Archive).timer->interval(), std::chrono::milliseconds(23 * 3660000));
    EXPECT_EQ(s.LastSentItems, 0);
    EXPECT_EQ(lastThreadLine("Auto Archive Thread"), "Auto Archive Operation Failed, it will be tried again");
    // The two numbers are the items archived from sent and received faxes, as the log line below
    // shows.
    post(kv::server::WM_ARCHIVECOMPLETE, 3, 0);  // at 01:59: 23 hours of 61 minutes
    EXPECT_EQ(w->workers().State(WorkerThread::Archive).timer->interval(), std::chrono::milliseconds(23 * 3660000));
    EXPECT_EQ(s.LastSentItems, 3);
    EXPECT_EQ(lastThreadLine("Auto Archive Thread"), "Auto Archive Operation Completed, Items Archived - Sent: 3 Recv: 0");

    s.AutoBackupEnabled = true;
    s.AutoBackupNextDateTime = due;
    startRun(w->workers(), WorkerThread::Backup, &clock);
    ASSERT_TRUE(w->workers().BackupRunning());
    post(kv::server::WM_BACKUPFAILED, 2, 5);
    EXPECT_FALSE(w->workers().BackupRunning());
    // The date stays in the past, so the backup is still due when its timer next fires.
    EXPECT_EQ(s.AutoBackupNextDateTime, due);
    // Asserted first because the next line dereferences the timer.
    ASSERT_TRUE(w->workers().State(WorkerThread::Backup).timer);
    EXPECT_TRUE(w->workers().State(WorkerThread::Backup).timer->enabled());
    EXPECT_EQ(lastThreadLine("Auto Backup Thread"), "Automatic Backup Failed");
}

}  // namespace
}  // namespace kvtest
