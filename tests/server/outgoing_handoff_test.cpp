// The send completion and the work it leaves: the outcome reaches the updater whatever the
// port does afterwards, a sender is not given a new job before its completion has ended,
// start-up clears the marks of any number of rows and records the outcomes the journal
// kept, the work folders hold nothing stale after a stop or a start, and a recorded send
// prints with or without its acknowledgement as the receipt options say.
#include "outgoing_fixture.h"

#include "coverpage_support.h"
#include "logwatch.h"
#include "delivery/print_support.h"
#include "delivery/rupdater.h"
#include "delivery/sendjournal.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/faxconvfuncs.h"
#include "server/modems/sendstatus.h"

#include <cstdio>
#include <sstream>

namespace kvtest {
namespace {

namespace ec = kv::fax::ec;
namespace fs = std::filesystem;
using kv::db::Value;

// Files under a folder (recursively) whose names end with `suffix`.
std::vector<std::string> filesEndingWith(const fs::path& folder, const std::string& suffix) {
    std::vector<std::string> out;
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(folder, e); !e && it != fs::recursive_directory_iterator();
         it.increment(e)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file(e) && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(it->path().string());
    }
    return out;
}

struct OutgoingHandOff : ManualOutgoing {
    void SetUp() override {
        kv::faxport::setComPortResolver([](int) { return std::string("/nonexistent/kv-tty"); });
        rig.addClient("PC1", 1);
    }
    void start() {
        rig.w->modems().DoInitialization();
        rig.w->outgoing().LoadClientNameList();
    }
    // Puts modem n into an attempt at job j that ended with `code`, as the call leaves it;
    // `faxFile` is the fax the call sent, when there is one.
    void callEnded(int n, int j, int code, const std::string& faxFile = {}) {
        auto& s = rig.sender(n);
        s.InUse = true;
        s.JobIndex = j;
        s.FaxFile = faxFile;
        ++rig.w->outgoing().SendAttemptSerial[n];
        rig.w->outgoing().SendPagesExpected[n] = 2;
        s.PagesInFile = 2;
        s.FaxErrorCode = code;
        s.BytesSent = code == 0 ? 5000 : 0;
        s.FaxFinished = true;
        rig.w->outgoing().PostSendFinished(&s);
    }
};

// The device of the port vanished right after a good call (a USB modem unplugged): the
// port cannot open again for its log, yet the outcome reaches the updater and the sender
// is free.
TEST_F(OutgoingHandOff, APortThatCannotOpenAgainStillHandsTheOutcomeOver) {
    rig.addModem(1, kv::server::mfSendOnly, 91, {{"MODEM_USELOGS", true}});
    start();
    const int j = rig.addJob("PC1");
    callEnded(1, j, 0);
    ASSERT_TRUE(settle([&] { return rig.fakes.sent.of(1).size() == 1; })) << ::testing::PrintToString(rig.logged());
    EXPECT_EQ(rig.fakes.sent.of(1)[0].resultCode, 0);
    EXPECT_EQ(rig.fakes.sent.of(1)[0].jobNumber, j);
    EXPECT_TRUE(rig.job(j)["JOB_PROCESSED"].asBool());
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_EQ(rig.sender(1).JobIndex, 0);
}

// A scan that runs while a completion waits (its status rebuild runs the loop) must not
// find the sender free before the completion has ended: the completion would then free
// it a second time under the new job.
TEST_F(OutgoingHandOff, NoScanTakesASenderWhoseCompletionIsRunning) {
    rig.addModem(1, kv::server::mfSendOnly, 91);
    rig.addModem(2, kv::server::mfReceiveOnly, 92);
    start();
    const int first = rig.addJob("PC1");
    const int second = rig.addJob("PC1");
    rig.w->modems().modemStatus.shown = true;
    bool posted = false;
    LogWatch watch(rig.w->messageLog, [&](const std::string& line) {
        if (posted || line.find("Sender on Modem: 1 Flagged Not in Use") == std::string::npos) return;
        posted = true;
        rig.loop.post(rig.w->MainWindow, kv::evl::Message(kv::server::WM_SENDAVAILABLEFAXES));
    });
    callEnded(1, first, ec::FaxBusy);
    const std::string processing = "Processing Fax Job: " + std::to_string(second) + " On Modem 1";
    ASSERT_TRUE(settle([&] { return !rig.linesWith(processing).empty() && rig.w->outgoing().ScanAllowed(); }))
        << ::testing::PrintToString(rig.logged());
    // The two release lines of the completion come together, before the scan takes the sender.
    const auto lines = rig.logged();
    std::vector<size_t> released;
    size_t taken = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Sender on Modem: 1 Flagged Not in Use") != std::string::npos && released.size() < 2)
            released.push_back(i);
        if (lines[i].find(processing) != std::string::npos && taken == lines.size()) taken = i;
    }
    ASSERT_EQ(released.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_LT(released[1], taken) << ::testing::PrintToString(lines);
    size_t firstRecords = 0;
    for (const auto& r : rig.fakes.sent.of(1)) firstRecords += r.jobNumber == first;
    EXPECT_EQ(firstRecords, 1u);
}

// Twenty jobs with a cover page: no cover bitmap stays, and after the stop the sending
// work folders hold nothing.
TEST_F(OutgoingHandOff, CoverBitmapsGoAndTheStopEmptiesTheSendingFolders) {
    rig.addModem(1, kv::server::mfSendOnly, 91);
    start();
    const auto tpl = coverTemplate([](TpfWriter& t) { staticText(t, "Title", 60, 100, "Cover"); });
    const kv::db::Blob blob{std::string(tpl.begin(), tpl.end())};
    for (int i = 0; i < 20; ++i) {
        const int j = rig.addJob("PC1", {{"JOB_TEMPLATENAME", "cover.fcp"}, {"JOB_COVERBLOB", Value(blob)}});
        auto& s = rig.sender(1);
        s.InUse = true;
        s.JobIndex = j;
        rig.w->outgoing().SendFaxJob(&s, j, 1);  // the port cannot open: the attempt ends after the cover is made
        ASSERT_TRUE(settle([&] { return !rig.sender(1).InUse; }));
    }
    const fs::path sending = fs::path(kv::DataPath) / "Sending";
    EXPECT_TRUE(filesEndingWith(sending, ".bmp").empty());
    // Work of an ended run, as a crash would leave it.
    writeFile(sending / "SendingOnModem1" / "left.bmp", "x");
    writeFile(sending / "SendingOnModem1" / "TempApf999.apf", "x");
    rig.shutdown();
    EXPECT_TRUE(filesEndingWith(sending, "").empty()) << ::testing::PrintToString(filesEndingWith(sending, ""));
}

// Start-up on a table of 10,000 rows: marks left from the last run are cleared (a job
// processed without its sent row is due again), an outcome the journal kept is recorded
// instead of being sent again, and stale work goes while received work holding a fax is
// kept for its updater.
TEST_F(OutgoingHandOff, StartUpClearsMarksRecordsJournalledOutcomesAndStaleWork) {
    rig.fakes.realUpdaters = true;
    rig.addModem(1, kv::server::mfSendOnly, 91);
    auto& db = rig.dm.database();
    db.execute({"jobs"},
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
               "INSERT INTO jobs (JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_FAXPHONE, JOB_ISINPROGRESS, "
               "JOB_PROCESSED, JOB_SENDIMMEDIATELY) SELECT 'Ann', 'PC1', '5551000', i % 4 = 0, i % 4 IN (1, 2), 0 "
               "FROM n");
    // Every fourth job from the second on was recorded: its sent row exists.
    db.execute({"kvssent", "jobs"},
               "INSERT INTO kvssent (FS_JOB, FS_RESULT) SELECT JOB_INDEX, 'OK' FROM jobs WHERE JOB_PROCESSED = 1 "
               "AND JOB_INDEX % 4 = 2");

    // A call whose far end confirmed every page when the server stopped.
    const int journalled = rig.addJob("PC1", {{"JOB_ISINPROGRESS", true}});
    const std::string fax = kv::delivery::SendWorkFolder(kv::DataPath, 1) + "/TempApf" + std::to_string(journalled) + ".apf";
    fs::create_directories(fs::path(fax).parent_path());
    writeStripedApf(fax, 2, 30);
    kv::server::TSUpdaterRecord outcome;
    outcome.jobNumber = journalled;
    outcome.modemNumber = 1;
    outcome.faxFile = fax;
    outcome.bytesSent = 5000;
    outcome.submitterComputer = "PC1";
    const std::string journal = kv::delivery::SendOutcomePath(kv::DataPath, 1, journalled);
    ASSERT_TRUE(kv::delivery::WriteSendOutcome(journal, outcome));

    // Stale work: a cover bitmap, an updater's file, and two received files of modem 2 (one
    // holding a fax, one empty).
    const fs::path data = kv::DataPath;
    writeFile(data / "Sending" / "SendingOnModem1" / "cover.bmp", "x");
    writeFile(data / "SUpdater1" / "TempApf5.apf", "x");
    const fs::path received = data / "Receiving" / "ReceivingOnModem2";
    fs::create_directories(received);
    writeStripedApf((received / "fax1.apf").string(), 1, 20);
    writeFile(received / "fax2.apf", "");

    rig.w->outgoing().LoadSendOutcomes();
    EXPECT_EQ(rig.w->outgoing().ResetInProgressFlags(), 2500);
    rig.w->runtime().ClearWorkFolders(true);
    EXPECT_TRUE(fs::exists(fax)) << "the journalled attempt keeps its file";
    EXPECT_TRUE(rig.job(journalled)["JOB_ISINPROGRESS"].asBool()) << "no scan may take it before it is recorded";
    rig.w->modems().DoInitialization();
    rig.w->outgoing().ReplaySendOutcomes();
    ASSERT_TRUE(settle([&] { return !fs::exists(journal); })) << ::testing::PrintToString(rig.logged());

    auto count = [&](const std::string& where) {
        return db.select({"jobs"}, "SELECT count(*) FROM jobs WHERE " + where)[0][0].asInt();
    };
    EXPECT_EQ(count("JOB_ISINPROGRESS <> 0"), 0);
    EXPECT_EQ(count("JOB_PROCESSED <> 0"), 2500) << "only the recorded jobs stay processed";
    const auto sent = db.select({"kvssent"}, "SELECT FS_RESULT, FS_PAGESINFAX FROM kvssent WHERE FS_JOB = ?", {journalled});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0].asString(), "OK");
    EXPECT_EQ(sent[0][1].asInt(), 2);
    EXPECT_EQ(rig.job(journalled).size(), 0u);

    EXPECT_FALSE(fs::exists(data / "Sending" / "SendingOnModem1" / "cover.bmp"));
    EXPECT_FALSE(fs::exists(data / "SUpdater1" / "TempApf5.apf"));
    EXPECT_TRUE(filesEndingWith(received, "").empty());
    const std::string kept = kv::delivery::TRUpdaterThread::KeptFolder(kv::DataPath, 2);
    EXPECT_EQ(filesEndingWith(kept, ".apf").size(), 1u);
    EXPECT_EQ(filesEndingWith(kept, ".ini").size(), 1u);
}

// Attempts cut off by a stop: a job left marked in progress, with the space set aside for
// its call's outcome still there, as a kill during the call leaves it. The next start
// counts the attempt on the row; a job past its retry limit ends with a sent row that says
// its attempts were cut. Modem 1 allows 2 retries; a job without that space set aside (its
// modem unknown) is held to the limit of a modem without a row, 3.
TEST_F(OutgoingHandOff, AttemptsCutByAStopCountAtTheNextStart) {
    rig.fakes.realUpdaters = true;
    rig.addModem(1, kv::server::mfSendOnly, 91, {{"FAX_RETRYATTEMPTS", 2}});
    struct Case {
        int triesBefore;
        bool setAside;  // the space for the call's outcome is there: the call was on modem 1
        bool processed;  // the completion had marked it, its updater had not recorded it
        bool ends;
    } cases[] = {
        {0, true, false, false}, {1, true, false, false}, {2, true, false, true},  {7, true, true, true},
        {2, false, false, false}, {3, false, true, true},
    };
    std::vector<int> jobs;
    for (const auto& c : cases) {
        const int j = rig.addJob("PC1", {{"JOB_ISINPROGRESS", true}, {"JOB_PROCESSED", c.processed},
                                         {"JOB_TRIESCOMPLETED", c.triesBefore}});
        if (c.setAside) {
            ASSERT_TRUE(kv::delivery::ReserveSendOutcome(kv::delivery::SendOutcomePath(kv::DataPath, 1, j)));
        }
        jobs.push_back(j);
    }
    const int untouched = rig.addJob("PC1", {{"JOB_TRIESCOMPLETED", 1}});

    // The start, as the start-up sequence runs it.
    rig.w->outgoing().LoadSendOutcomes();
    EXPECT_EQ(rig.w->outgoing().ResetInProgressFlags(), 3);
    rig.w->runtime().ClearWorkFolders(true);
    start();
    rig.w->outgoing().ReplaySendOutcomes();
    ASSERT_TRUE(settle([&] {
        for (size_t i = 0; i < jobs.size(); ++i)
            if (cases[i].ends && rig.job(jobs[i]).size() != 0) return false;
        return true;
    })) << ::testing::PrintToString(rig.logged());

    auto& db = rig.dm.database();
    for (size_t i = 0; i < jobs.size(); ++i) {
        const auto& c = cases[i];
        const auto sent = db.select({"kvssent"}, "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {jobs[i]});
        if (c.ends) {
            ASSERT_EQ(sent.size(), 1u) << i;
            EXPECT_EQ(sent[0][0].asString(), "Attempts cut off: the server stopped during the call") << i;
            EXPECT_EQ(rig.job(jobs[i]).size(), 0u) << i;
            continue;
        }
        EXPECT_TRUE(sent.empty()) << i;
        const auto row = rig.job(jobs[i]);
        EXPECT_EQ(row["JOB_TRIESCOMPLETED"].asInt(), c.triesBefore + 1) << i;
        EXPECT_FALSE(row["JOB_ISINPROGRESS"].asBool()) << i;
        EXPECT_FALSE(row["JOB_PROCESSED"].asBool()) << i;
    }
    EXPECT_EQ(rig.job(untouched)["JOB_TRIESCOMPLETED"].asInt(), 1);
    EXPECT_TRUE(kv::delivery::ListSendOutcomes(kv::DataPath, true).empty());
    EXPECT_TRUE(rig.saw("[ResetInProgressFlags] 3 attempt(s) cut off by the last stop counted; their jobs are due "
                        "again"));

    // A second start finds nothing more to count.
    rig.w->outgoing().LoadSendOutcomes();
    EXPECT_EQ(rig.w->outgoing().ResetInProgressFlags(), 0);
    EXPECT_EQ(rig.job(jobs[0])["JOB_TRIESCOMPLETED"].asInt(), 1);
}


// What a recorded send prints: the real updater asks for the print, the thread window makes
// the real receipt page and the printer thread writes each job into a PDF file. Modem 1
// prints on "Front Desk", gives up after its first try, and acknowledges every send.
struct PrintedSend : OutgoingHandOff {
    void SetUp() override {
        OutgoingHandOff::SetUp();
        fs::create_directories(rig.dir.path() / "printed");
        printers = std::make_shared<PdfPrinters>(rig.dir.path() / "printed", std::vector<std::string>{"Front Desk"});
        rig.fakes.printers = printers;
        rig.fakes.realUpdaters = true;
        rig.setOption("OPTS_PRINTACKNOWLEDGEMENT", true);
    }
    void startModem(int printOutgoing) {
        rig.addModem(1, kv::server::mfSendOnly, 91,
                     {{"FAX_RETRYATTEMPTS", 0}, {"MODEM_PRINTOUTGOING", printOutgoing},
                      {"MODEM_PRINTERNAME", "Front Desk"}});
        rig.w->runtime().LoadOptionCopies();  // as the start-up hands the options to the updaters
        start();
    }
    // A call on modem 1 of a fax of `pages` pages that ended with `code`, settled by the
    // updater, which has posted all it asks for; the fax's sent row.
    int64_t recordSend(int pages, int code) {
        const size_t settled = rig.fakes.sent.size();
        const int j = rig.addJob("PC1");
        const fs::path sending = kv::delivery::SendWorkFolder(kv::DataPath, 1);
        const fs::path fax = sending / ("TempApf" + std::to_string(j) + ".apf");
        fs::create_directories(sending);
        writeStripedApf(fax.string(), pages, 30);
        sentFaxes[j] = rig.dir.path() / ("sent" + std::to_string(j) + ".apf");
        fs::copy_file(fax, sentFaxes[j]);
        callEnded(1, j, code, fax.string());
        EXPECT_TRUE(settle([&] { return rig.fakes.sent.size() > settled && !rig.sender(1).InUse; }))
            << ::testing::PrintToString(rig.logged());
        const auto rows = rig.dm.database().select({"kvssent"}, "SELECT FS_INDEX FROM kvssent WHERE FS_JOB = ?", {j});
        return rows.empty() ? 0 : rows[0][0].asInt();
    }
    // Handles the print requests posted so far; true once the printer thread has taken at
    // least `jobs` jobs and printed and removed every print file it was handed.
    bool printed(size_t jobs) {
        rig.loop.processPending();
        return settleLoop(rig.loop, [&] {
            if (printers->Jobs().size() < jobs) return false;
            for (const auto& e : fs::directory_iterator(kv::DataPath))
                if (e.path().extension() == ".tif") return false;
            return true;
        }, 60s);
    }
    // The images of a printed job in page order, as width x height.
    static std::vector<std::string> printedImages(const std::string& pdf) {
        std::vector<std::string> out;
        std::istringstream in(runCommand("pdfimages -list '" + pdf + "'"));
        for (std::string line; std::getline(in, line);) {
            int page = 0, num = 0, w = 0, h = 0;
            char type[16] = {};
            if (std::sscanf(line.c_str(), "%d %d %15s %d %d", &page, &num, type, &w, &h) == 5)
                out.push_back(std::to_string(w) + "x" + std::to_string(h));
        }
        EXPECT_EQ(pdfFacts(pdf).pages, int(out.size())) << "one image a sheet";
        return out;
    }
    // What a job of the fax of job j prints: its pages, then its receipt page when asked.
    std::vector<std::string> expectedImages(int j, bool fax, bool receipt) {
        std::vector<std::string> out;
        if (fax) {
            const std::string tif = (rig.dir.path() / ("expected" + std::to_string(j) + ".tif")).string();
            std::string lost;
            EXPECT_TRUE(kv::fax::UnpackApfToTiffWithError(sentFaxes[j].string(), tif, lost)) << lost;
            for (const auto& p : readTiff(tif)) out.push_back(std::to_string(p.width) + "x" + std::to_string(p.height));
        }
        if (receipt)
            out.push_back(std::to_string(kv::delivery::kReceiptWidth) + "x" + std::to_string(kv::delivery::kReceiptHeight));
        return out;
    }
    kv::db::Value sentColumn(int64_t sentIndex, const std::string& column) {
        return rig.dm.database().select({"kvssent"}, "SELECT " + column + " FROM kvssent WHERE FS_INDEX = ?",
                                        {sentIndex})[0][0];
    }
    int jobOf(int64_t sentIndex) { return int(sentColumn(sentIndex, "FS_JOB").asInt()); }

    std::shared_ptr<PdfPrinters> printers;
    std::map<int, fs::path> sentFaxes;  // by job: a copy of the fax each call sent
};

struct AutomaticPrintCase {
    const char* name;
    bool okOnly;       // OPTS_PRINTACKOKONLY, "Print for successful transmissions only"
    int printOutgoing; // MODEM_PRINTOUTGOING: 0 the receipt alone, 1 the fax with its receipt
};
void PrintTo(const AutomaticPrintCase& c, std::ostream* os) { *os << c.name; }

class AutomaticPrint : public PrintedSend, public ::testing::WithParamInterface<AutomaticPrintCase> {};

// A failed send and then a successful one, acknowledged. The successful one prints as the
// modem says, with its acknowledgement. The failed one prints its error report alone (its
// fax never went out), unless only successful sends are acknowledged: then nothing.
TEST_P(AutomaticPrint, AFailedSendPrintsItsReportUnlessOnlySuccessfulSendsAreAcknowledged) {
    const auto& c = GetParam();
    rig.setOption("OPTS_PRINTACKOKONLY", c.okOnly);
    startModem(c.printOutgoing);
    const int64_t failed = recordSend(3, ec::FaxBusy);
    const int64_t good = recordSend(2, 0);
    ASSERT_TRUE(failed && good);
    EXPECT_EQ(sentColumn(failed, "FS_RESULT").asString(), kv::fax::LookupErrorText(ec::FaxBusy));
    EXPECT_EQ(sentColumn(good, "FS_RESULT").asString(), "OK");
    const size_t expected = c.okOnly ? 1 : 2;
    ASSERT_TRUE(printed(expected)) << ::testing::PrintToString(rig.logged());
    const auto jobs = printers->Jobs();
    ASSERT_EQ(jobs.size(), expected);
    for (const auto& j : jobs) EXPECT_EQ(j.printer, "Front Desk");
    if (!c.okOnly) {
        EXPECT_EQ(printedImages(jobs[0].file), expectedImages(jobOf(failed), false, true));
    }
    EXPECT_EQ(printedImages(jobs.back().file), expectedImages(jobOf(good), c.printOutgoing > 0, true));
}

const AutomaticPrintCase kAutomaticPrintCases[] = {
    {"FaxAndReceipt", false, 1},
    {"FaxAndReceiptSuccessfulOnly", true, 1},
    {"ReceiptAlone", false, 0},
    {"ReceiptAloneSuccessfulOnly", true, 0},
};
INSTANTIATE_TEST_SUITE_P(Acknowledgement, AutomaticPrint, ::testing::ValuesIn(kAutomaticPrintCases),
                         [](const ::testing::TestParamInfo<AutomaticPrintCase>& i) { return std::string(i.param.name); });

struct FailedRowCase {
    const char* name;
    bool acknowledge;   // OPTS_PRINTACKNOWLEDGEMENT
    bool okOnly;        // OPTS_PRINTACKOKONLY
    bool always;        // OPTS_ALWAYSPRINTRECEIPT
    int printOutgoing;  // MODEM_PRINTOUTGOING
    bool receipt;       // whether the error report prints (a failed fax never does)
};
void PrintTo(const FailedRowCase& c, std::ostream* os) { *os << c.name; }

class FailedRowPrint : public PrintedSend, public ::testing::WithParamInterface<FailedRowCase> {};

// The options as they stand when a failed send's print request is handled decide: its
// error report prints while every send is acknowledged, and its fax never does, whatever
// the modem prints or whether a printed fax always carries its receipt.
TEST_P(FailedRowPrint, AFailedSendsRowPrintsAtMostItsErrorReport) {
    const auto& c = GetParam();
    startModem(c.printOutgoing);
    const int64_t failed = recordSend(3, ec::FaxBusy);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(printed(1)) << ::testing::PrintToString(rig.logged());  // as the options stood at the send
    rig.setOption("OPTS_PRINTACKNOWLEDGEMENT", c.acknowledge);
    rig.setOption("OPTS_PRINTACKOKONLY", c.okOnly);
    rig.setOption("OPTS_ALWAYSPRINTRECEIPT", c.always);
    rig.loop.post(rig.w->ThreadWindow, kv::evl::Message(kv::server::WM_PRINTOUTGOING, failed, 1));
    const size_t jobs = c.receipt ? 2 : 1;
    ASSERT_TRUE(printed(jobs)) << ::testing::PrintToString(rig.logged());
    const auto all = printers->Jobs();
    ASSERT_EQ(all.size(), jobs);
    if (c.receipt) {
        EXPECT_EQ(printedImages(all[1].file), expectedImages(jobOf(failed), false, true));
    }
}

const FailedRowCase kFailedRowCases[] = {
    {"ReportForAllSends", true, false, false, 1, true},
    {"ReportAloneForAllSends", true, false, false, 0, true},
    {"NothingForSuccessfulOnly", true, true, false, 1, false},
    {"NothingForSuccessfulOnlyReceiptAlone", true, true, false, 0, false},
    {"AlwaysReceiptNeedsAPrintedFax", true, true, true, 1, false},
    {"NothingUnacknowledged", false, false, true, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Acknowledgement, FailedRowPrint, ::testing::ValuesIn(kFailedRowCases),
                         [](const ::testing::TestParamInfo<FailedRowCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kvtest
