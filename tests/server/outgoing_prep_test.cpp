// Send preparation on real job rows: the header line, a port that cannot be opened (no
// attempt), the failure codes that end an attempt through the finish path, an exception
// while preparing that counts as an attempt, a document
// that cannot be sent on any try, and the client
// values that are refused (a template name that leaves its folder, a number with more
// than dial characters).
#include "coverpage_support.h"
#include "outgoing_fixture.h"
#include "platform/sharedfiles.h"
#include "support/tempdir.h"

#include "fax/format/faxcodes.h"
#include "server/outgoing/sendprep.h"

namespace kvtest {
namespace {

using kv::db::Value;

TEST(SendHeaderLine, FollowsOmitCustomAndForwardingRules) {
    const auto now = kv::encodeDateTime({2024, 3, 15, 14, 5, 0});
    const std::string standard = "From: Alice    5551000     Date: 03/15/2024     Time: 02:05 pm    Page: $P of $N";
    const std::string custom(200, 'h');
    struct Case {
        bool omit;
        std::string custom;
        bool forwarding, forwardHeader;
        std::string want;
    } cases[] = {
        {false, "", false, false, standard},
        {true, "Custom", false, false, ""},
        {false, "Custom", false, false, "Custom"},
        {false, custom, false, false, custom.substr(0, 150)},
        {false, "", true, false, ""},
        {false, "", true, true, standard},
    };
    for (auto& c : cases)
        EXPECT_EQ(kv::server::SendHeaderLine(c.omit, c.custom, c.forwarding, c.forwardHeader, "Alice", "5551000", now),
                  c.want);
    EXPECT_EQ(kv::server::ClockTime12(kv::encodeDateTime({2024, 3, 15, 0, 7, 0})), "12:07 am");
}

TEST(SendHeaderLine, TemplateNamesMustBePlainFileNames) {
    for (const char* bad : {"../x", "..", "a/b.fcp", "a\\b.fcp", "/etc/passwd", "", "   "})
        EXPECT_FALSE(kv::server::IsSafeTemplateName(bad)) << bad;
    for (const char* good : {"cover.fcp", "My Cover 2.fcp"}) EXPECT_TRUE(kv::server::IsSafeTemplateName(good)) << good;
}

struct OutgoingPrep : ManualOutgoing {
    void SetUp() override {
        kv::faxport::setComPortResolver([](int) { return std::string("/nonexistent/kv-tty"); });
        rig.addClient("PC1", 1);
        rig.addModem(1, kv::server::mfSendOnly, 91, {{"MODEM_STATIONID", "STATION9"}});
        rig.w->modems().DoInitialization();
        rig.w->outgoing().LoadClientNameList();
    }
    // As the scheduler hands a job over.
    void send(int job) {
        auto& s = rig.sender(1);
        s.InUse = true;
        s.JobIndex = job;
        rig.w->outgoing().SendFaxJob(&s, job, 1);
    }
    // The record the completion handed to modem 1's updater for `job`.
    std::optional<kv::server::TSUpdaterRecord> handed(int job) {
        std::optional<kv::server::TSUpdaterRecord> found;
        settle([&] {
            for (auto& r : rig.fakes.sent.of(1))
                if (r.jobNumber == job) found = r;
            return found && !rig.sender(1).InUse;
        });
        return found;
    }
};

TEST_F(OutgoingPrep, HeaderLineOfAJobAndItsCut) {
    // Each start fails at the port (no device): nothing is dialled, so no attempt is
    // counted. The job is neither done nor in progress and the sender is free at once,
    // with no finish message; the next scan may take the job again.
    auto startFailed = [&](int job) {
        EXPECT_FALSE(rig.sender(1).InUse);
        const auto row = rig.job(job);
        EXPECT_FALSE(row["JOB_ISINPROGRESS"].asBool());
        EXPECT_FALSE(row["JOB_PROCESSED"].asBool());
        const auto failed =
            rig.linesWith("[SendFaxJob]Fax transmission for job " + std::to_string(job) + " failed with exception: ");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].find("Serial device not found"), std::string::npos) << failed[0];
    };
    const int j = rig.addJob("PC1", {{"JOB_RETURNFAXNUMBER", ""}});
    send(j);
    const auto line = rig.sender(1).SendFax->HeaderLine();
    EXPECT_EQ(line.rfind("From: Alice    STATION9     Date: 03/15/2024     Time: 02:05 pm", 0), 0u) << line;
    startFailed(j);

    const int k = rig.addJob("PC1", {{"JOB_CUSTOMHEADER", std::string(150, 'c')}, {"JOB_OMITHEADER", false}});
    send(k);
    EXPECT_EQ(rig.sender(1).SendFax->HeaderLine(), std::string(150, 'c'));
    startFailed(k);

    const int m = rig.addJob("PC1", {{"JOB_CUSTOMHEADER", "x"}, {"JOB_OMITHEADER", true}});
    send(m);
    EXPECT_EQ(rig.sender(1).SendFax->HeaderLine(), "");
    startFailed(m);
    EXPECT_EQ(rig.linesWith("[SendFaxJob] Sender on Modem: 1 Flagged Not in Use").size(), 3u);
    rig.loop.processPending();
    EXPECT_EQ(rig.fakes.sent.size(), 0u) << "no attempt reached the updater";
}

// A call carries one resolution, its first page's. The cover goes first, so it takes the
// document's resolution: a fine cover before a normal document would put the document's
// lines on the line as fine ones, each page arriving at half its height.
TEST_F(OutgoingPrep, TheCoverPageTakesTheResolutionOfTheDocument) {
    const auto tpl = coverTemplate([](TpfWriter& t) { staticText(t, "Title", 60, 100, "Cover $S"); });
    for (const bool fineDocument : {false, true}) {
        SCOPED_TRACE(fineDocument ? "fine document" : "normal document");
        rig.document = (rig.dir.path() / (fineDocument ? "fine.apf" : "normal.apf")).string();
        writeStripedApf(rig.document, 2, 30, fineDocument);
        const int j = rig.addJob("PC1", {{"JOB_TEMPLATENAME", "cover.fcp"},
                                         {"JOB_COVERBLOB", Value(kv::db::Blob{std::string(tpl.begin(), tpl.end())})}});
        send(j);
        const auto& files = rig.sender(1).SendFax->FaxFileList;
        ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(rig.logged());
        EXPECT_EQ(kv::fax::ApfPagesOrZero(files[0]), 1);
        EXPECT_EQ(kv::server::ApfFirstPageIsFine(files[0]), fineDocument);
        EXPECT_EQ(kv::server::ApfFirstPageIsFine(files[1]), fineDocument);
        // Made normal, the cover still holds the page drawn, at half the lines.
        kv::fax::TFaxUnpacker u;
        kv::fax::TMonoBitmap cover;
        u.ClearFlag(kv::fax::TFaxUnpacker::ufDoubleHeight);
        ASSERT_EQ(u.UnpackPageToBitmap(files[0], 1, cover), 0);
        EXPECT_EQ(cover.Height, fineDocument ? 2236 : 1118);
        EXPECT_FALSE(inkBox(cover).empty());
    }
}

TEST_F(OutgoingPrep, AForwardingJobCarriesTheLeadSheetOfItsOwnFax) {
    rig.setOption("OPTS_SENDLEADSHEET", true);
    rig.setOption("OPTS_SENDFORWARDHEADER", false);
    const int j = rig.addJob("[Server For Forwarding]", {{"JOB_SUBMITTER", "[Server For Forwarding]"}});
    kv::server::TForwardRequest details;
    details.ForwardCallerId = "CALLER 7";
    details.ForwardPages = 3;
    rig.w->incoming().forwardingJobs().ForwardedJobs[j] = details;
    send(j);
    const std::string sheet = kv::DataPath + "/submitcover1.txt";
    EXPECT_EQ(rig.sender(1).SendFax->CoverFile, sheet);
    EXPECT_EQ(rig.sender(1).SendFax->HeaderLine(), "");
    std::ifstream in(sheet, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 61);
    EXPECT_NE(text.find("    This fax has been forwarded from STATION9\r\n"), std::string::npos);
    EXPECT_NE(text.find("    Original Sender Station ID : CALLER 7\r\n"), std::string::npos);
    EXPECT_NE(text.find("    Pages in Original Reception: 3\r\n"), std::string::npos);
}

TEST_F(OutgoingPrep, ALeadSheetNameLinkedOutsideIsRefusedAndNamed) {
    kvtest::TempDir outside("kvoutside");
    const auto victim = outside / "victim.txt";
    kvtest::writeFile(victim, "outside");
    std::filesystem::create_symlink(victim, kv::DataPath + "/submitcover1.txt");
    EXPECT_EQ(rig.w->outgoing().WriteForwardLeadSheet(1), "");
    EXPECT_EQ(kvtest::readFile(victim), "outside");
    EXPECT_EQ(rig.linesWith(kv::linkRefusalText(kv::DataPath + "/submitcover1.txt")).size(), 1u);
}

TEST_F(OutgoingPrep, PreparationFailuresEndTheAttemptWithTheirCodes) {
    const int corrupt = rig.addJob("PC1", {{"JOB_APFBLOB", Value(kv::db::Blob{"not a zip archive"})}});
    send(corrupt);
    auto r = handed(corrupt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resultCode, 9001);
    EXPECT_TRUE(rig.saw("[SendFaxJob]Fax Job: " + std::to_string(corrupt) + "  Extract Cover Template Failed: Not a zip archive"));

    const int coverOnly = rig.addJob("PC1", {{"JOB_ISCOVERONLY", true}});
    send(coverOnly);
    r = handed(coverOnly);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resultCode, 9001);
    EXPECT_TRUE(rig.saw("[SendFaxJob]Fax Job: " + std::to_string(coverOnly) +
                        "  Create Cover Page Failed on Cover Only Fax"));

    // The other two codes travel the same way from wherever preparation fails.
    for (auto [code, text] : {std::pair{9002, std::string(" File x not found")},
                              std::pair{9004, std::string("  File processing for job failed")}}) {
        const int j = rig.addJob("PC1");
        rig.sender(1).InUse = true;
        rig.sender(1).JobIndex = j;
        rig.w->outgoing().FailSendJob(1, j, text, code);
        r = handed(j);
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->resultCode, code);
        EXPECT_TRUE(rig.saw("[SendFaxJob]Fax Job: " + std::to_string(j) + text));
    }
    // The completion marked the job for the updater and freed the sender of its job.
    EXPECT_TRUE(rig.job(corrupt)["JOB_PROCESSED"].asBool());
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_EQ(rig.sender(1).JobIndex, 0);
}

// A zipped document whose one entry claims more than a blob may unpack to.
kv::db::Blob oversizedDocument(const std::filesystem::path& folder) {
    const auto file = folder / "doc.apf";
    kvtest::writeFile(file, "a small document");
    std::string zip = kv::db::zippedBlob(file.string())->bytes;
    const size_t central = zip.find(std::string("PK\x01\x02", 4));
    const uint32_t claimed = 0x7fffffff;
    for (int i = 0; i < 4; ++i) zip[central + 24 + i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
    return kv::db::Blob{zip};
}

TEST_F(OutgoingPrep, EachPreparationFailureNamesItsOwnCause) {
    kvtest::TempDir scratch("kvprep");
    struct Case {
        std::map<std::string, Value> columns;
        std::string line;  // after "[SendFaxJob]Fax Job: " and the number
        int code;
        std::string finalReason;  // empty: a later try may succeed
    } cases[] = {
        {{{"JOB_APFBLOB", Value()}}, "  No Fax Document in Job", 9001, "No fax document in the job"},
        {{{"JOB_APFBLOB", Value(kv::db::Blob{"not a zip archive"})}},
         "  Extract Cover Template Failed: Not a zip archive", 9001, "Fax document unusable: Not a zip archive"},
        {{{"JOB_APFBLOB", Value(oversizedDocument(scratch.path()))}},
         "  Extract Cover Template Failed: Compressed Blob entry is too large", 9001,
         "Fax document unusable: Compressed Blob entry is too large"},
        {{}, " Fax number of 200 characters is longer than the 40 a modem dials; nothing dialled",
         kv::fax::ec::BadArgument, ""},
        // The document cannot be written where the modem works (a full or read-only disk
        // alike): the line says so instead of blaming the document, and it is tried again.
        {{{"JOB_MEMO", Value("unwritable")}}, "", 9001, ""},
        {{{"JOB_COVERTITLE", Value("cover only")}, {"JOB_ISCOVERONLY", true}},
         "  Create Cover Page Failed on Cover Only Fax", 9001, "Cover page could not be made"},
    };
    for (auto& c : cases) {
        const int j = rig.addJob("PC1", c.columns);
        if (c.columns.count("JOB_MEMO")) {
            const std::string work =
                kv::DataPath + "/Sending/SendingOnModem1/TempApf" + std::to_string(j) + ".zip";
            std::filesystem::create_directories(work);
            c.line = "  Extract Cover Template Failed: Cannot create " + work + ": File exists";
        }
        if (c.columns.empty())  // a client's number past the column's width
            rig.dm.database().execute({"jobs"}, "UPDATE jobs SET JOB_FAXPHONE = ? WHERE JOB_INDEX = ?",
                                      {std::string(200, '5'), j});
        send(j);
        auto r = handed(j);
        ASSERT_TRUE(r) << c.line;
        EXPECT_EQ(r->resultCode, c.code) << c.line;
        EXPECT_EQ(r->finalReason, c.finalReason) << c.line;
        EXPECT_EQ(rig.linesWith("[SendFaxJob]Fax Job: " + std::to_string(j) + " "),
                  std::vector<std::string>{"[SendFaxJob]Fax Job: " + std::to_string(j) + c.line});
    }

    // A link planted at the work folder: nothing is written through it, and no later try
    // could make the fax there either.
    kvtest::TempDir outside("kvoutside");
    std::filesystem::remove_all(kv::DataPath + "/Sending");
    std::filesystem::create_symlink(outside.path(), kv::DataPath + "/Sending");
    const int j = rig.addJob("PC1");
    send(j);
    auto r = handed(j);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->finalReason, "Work folder Sending is a link");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    std::filesystem::remove(kv::DataPath + "/Sending");
}

// The same rig with the real updaters, which settle the job rows.
struct OutgoingRetries : OutgoingPrep {
    void SetUp() override {
        rig.fakes.realUpdaters = true;
        OutgoingPrep::SetUp();
    }
    size_t records(int job) {
        size_t n = 0;
        for (auto& r : rig.fakes.sent.of(1)) n += r.jobNumber == job;
        return n;
    }
};

// A tries count a client wrote is never below 0 nor past counting, and the retry rule counts
// this server's own attempts however the row is rewritten between them (retry limit 3).
TEST_F(OutgoingRetries, TriesFromTheRowAreClampedAndRetriesAreTheServersOwn) {
    struct Case {
        Value stored;
        int attempts;
    } cases[] = {{Value(-1000000), 4}, {Value(int64_t(1) << 50), 1}, {Value(1e300), 1}};
    for (auto& c : cases) {
        const int j = rig.addJob("PC1");
        int attempts = 0;
        while (attempts < 8 && rig.job(j).size()) {
            // The document cannot be written where the modem works: a try that may succeed later.
            std::filesystem::create_directories(kv::DataPath + "/Sending/SendingOnModem1/TempApf" +
                                                std::to_string(j) + ".zip");
            rig.dm.database().execute({"jobs"}, "UPDATE jobs SET JOB_TRIESCOMPLETED = ? WHERE JOB_INDEX = ?",
                                      {c.stored, j});
            const size_t before = records(j);
            send(j);
            ASSERT_TRUE(settle([&] { return records(j) > before && !rig.sender(1).InUse; })) << attempts;
            if (attempts == 0) {
                EXPECT_GE(rig.fakes.sent.of(1).back().triesBefore, 0);
            }
            ++attempts;
        }
        EXPECT_EQ(attempts, c.attempts) << c.stored.asString();
        auto sent = rig.dm.database().select({"kvssent"}, "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {j});
        ASSERT_EQ(sent.size(), 1u) << c.stored.asString();
        EXPECT_EQ(sent[0][0].asString(), "Fax Job Image is Corrupt");
    }
}

// A document that is no archive cannot be unpacked on any try: one attempt, and the job
// ends with that reason rather than a code's text after every retry.
TEST_F(OutgoingRetries, ADocumentThatCannotBeUnpackedEndsTheJobAtTheFirstTryWithItsReason) {
    const int j = rig.addJob("PC1", {{"JOB_APFBLOB", Value(kv::db::Blob{"not a zip archive"})}});
    send(j);
    ASSERT_TRUE(settle([&] { return records(j) > 0 && !rig.sender(1).InUse; }));
    EXPECT_EQ(rig.job(j).size(), 0u);
    EXPECT_EQ(records(j), 1u);
    auto sent = rig.dm.database().select({"kvssent"}, "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {j});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0].asString(), "Fax document unusable: Not a zip archive");
}

TEST_F(OutgoingPrep, AnExceptionWhilePreparingCountsAsAnAttempt) {
    // The modem's cover-page folder cannot be made: a file stands where it should be.
    { std::ofstream(kv::DataPath + "/CoverPages1") << "in the way"; }
    const int j = rig.addJob("PC1", {{"JOB_TEMPLATENAME", "cover.fcp"}, {"JOB_COVERBLOB", Value(kv::db::Blob{"tpl"})}});
    rig.w->outgoing().WmSendAvailableFaxes();
    const auto lines = rig.linesWith("preparation failed with exception: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(rig.w->outgoing().ScanAllowed());
    // Handed over like any failed attempt, the exception's text its result, to be tried again.
    const auto r = handed(j);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->triesBefore, 0);
    EXPECT_NE(r->resultCode, 0);
    EXPECT_TRUE(r->finalReason.empty());
    EXPECT_FALSE(r->reason.empty());
    EXPECT_NE(lines[0].find(r->reason), std::string::npos) << lines[0];
    EXPECT_FALSE(rig.sender(1).InUse);
}

// A zipped document whose APF has `from`..`to` (exclusive) overwritten with 0xFF.
kv::db::Blob damagedDocument(const std::filesystem::path& folder, size_t from, size_t to) {
    const auto file = folder / "damaged.apf";
    writeStripedApf(file.string(), 2, 30);
    std::string bytes = kvtest::readFile(file);
    for (size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = '\xFF';
    kvtest::writeFile(file, bytes);
    return *kv::db::zippedBlob(file.string());
}

// A document that unpacks but is no fax file (its first page header claims more than the
// file holds, or its own header is gone) fails the same way on every try: one attempt,
// and the job ends with that reason. Retries under the limit still count every attempt.
TEST_F(OutgoingRetries, ADamagedDocumentEndsTheJobAfterOneAttemptWithItsReason) {
    kvtest::TempDir scratch("kvdamaged");
    struct Case {
        size_t from, to;
    } cases[] = {{64, 128}, {0, 64}};
    for (const auto& c : cases) {
        const int j = rig.addJob("PC1", {{"JOB_APFBLOB", Value(damagedDocument(scratch.path(), c.from, c.to))}});
        send(j);
        ASSERT_TRUE(settle([&] { return records(j) > 0 && !rig.sender(1).InUse && rig.job(j).size() == 0; }))
            << c.from << ::testing::PrintToString(rig.logged());
        EXPECT_EQ(records(j), 1u) << c.from;
        auto sent = rig.dm.database().select({"kvssent"}, "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {j});
        ASSERT_EQ(sent.size(), 1u) << c.from;
        EXPECT_EQ(sent[0][0].asString(), "Fax document unusable: File is not an APF file") << c.from;
        // Nothing was dialled for it.
        EXPECT_TRUE(rig.linesWith("Fax Job: " + std::to_string(j) + " in progress").empty()) << c.from;
    }
    // An honest job after them is made ready and started (the port of this rig cannot open:
    // nothing is dialled, so no attempt is counted and the job stays due).
    const int honest = rig.addJob("PC1");
    send(honest);
    EXPECT_FALSE(rig.sender(1).InUse);
    EXPECT_EQ(rig.sender(1).SendFax->FaxFileList.size(), 1u);
    EXPECT_EQ(rig.linesWith("[SendAvailableFaxes] Fax Job: " + std::to_string(honest) + " in progress: Yes").size(), 1u);
    rig.loop.processPending();
    EXPECT_EQ(records(honest), 0u);
    EXPECT_EQ(rig.job(honest)["JOB_TRIESCOMPLETED"].asInt(), 0);
    EXPECT_FALSE(rig.job(honest)["JOB_PROCESSED"].asBool());
    EXPECT_FALSE(rig.job(honest)["JOB_ISINPROGRESS"].asBool());
}

TEST_F(OutgoingPrep, ClientValuesThatWouldEscapeAreRefused) {
    const int j = rig.addJob("PC1", {{"JOB_TEMPLATENAME", "../x"}, {"JOB_COVERBLOB", Value(kv::db::Blob{"tpl"})}});
    send(j);
    EXPECT_EQ(rig.linesWith("cover template name \"../x\" refused").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(kv::DataPath + "/x"));
    EXPECT_TRUE(rig.sender(1).CoverFile.empty());
    EXPECT_EQ(rig.sender(1).SendFax->FaxFileList.size(), 1u);  // the document alone

    const int coverOnly = rig.addJob("PC1", {{"JOB_TEMPLATENAME", "../x"}, {"JOB_ISCOVERONLY", true}});
    send(coverOnly);
    auto r = handed(coverOnly);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resultCode, 9001);

    const int number = rig.addJob("PC1", {{"JOB_FAXPHONE", "5551234;ATZ"}});
    send(number);
    r = handed(number);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->resultCode, kv::fax::ec::BadArgument);
    EXPECT_EQ(rig.linesWith("\"5551234;ATZ\" holds characters that cannot be dialled").size(), 1u);
    // Nothing reached the port: no start was even tried for it.
    EXPECT_TRUE(rig.linesWith("transmission for job " + std::to_string(number)).empty());
}

}  // namespace
}  // namespace kvtest
