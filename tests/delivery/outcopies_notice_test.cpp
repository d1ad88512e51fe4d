// Submitter notices: the client lookup, the body handed to the mailer for a confirmation
// and for an error report, and each attachment type with its fall-backs.
#include "delivery/outcopies.h"
#include "delivery/supdater.h"

#include "storage/funcs.h"
#include "support/processstate.h"
#include "updater_support.h"

#include <gtest/gtest.h>

using namespace kvtest;
using namespace kv::delivery;
namespace fs = std::filesystem;

namespace {

// Follows a submitter notice from the client lookup to the record meant for the mailer. The lookup
// is tested directly on the client table, while NoticeRun sends one attempt through an updater and
// picks up the notice it posts. The last two tests call BuildNotice() and AttachSentFax()
// themselves, so that they can make single conversion steps fail. FixedClock holds the time still
// for the tests that go through the updater.
TEST(SubmitterNotice, ClientLookupTrimsAndIgnoresCase) {
    UpdaterFolder folder;
    folder.addClient("WS12 ", true, "ann@example.test", 3);
    folder.addClient("QUIET", false, "q@example.test", 1);
    // Wants notices but has no address, which the lookup must report as no notice wanted.
    folder.addClient("NOADDR", true, "", 1);
    auto c = FindSubmitterEmail(folder.db, "ws12");
    EXPECT_TRUE(c.wantsNotice);
    EXPECT_EQ(c.address, "ann@example.test");
    EXPECT_EQ(c.attachType, 3);
    EXPECT_FALSE(FindSubmitterEmail(folder.db, "quiet").wantsNotice);
    EXPECT_FALSE(FindSubmitterEmail(folder.db, "NoAddr").wantsNotice);
    EXPECT_FALSE(FindSubmitterEmail(folder.db, "WS13").wantsNotice);
}

// One attempt through the updater on modem 2; the notice as the mailer gets it.
struct NoticeRun : SentRig {
    // Kept for the tests, because the body and the attachment's file name contain it.
    int jobNumber = 0;
    // Returns null unless exactly one notice was posted, so check the result before using it. The
    // client has to be added before the call.
    const srv::TThreadNotifierRecord* send(int code, int bytes, int triesBefore) {
        folder.addModem(2, 3);
        jobNumber = folder.addJob("Ann", "WS12");
        auto r = attempt(jobNumber, 2, code, bytes, triesBefore);
        // Times count in days, so this is 65 seconds back and shows as 00:01:05. Written as 65 /
        // 86400 the division would be between integers and give 0.
        r->startTime = kv::nowDateTime() - 65.0 / 86400;
        r->recipient = "Bob Jones";
        r->faxNumber = "555 0199";
        run(settings(2), std::move(r));
        auto notices = rig.all(srv::WM_NOTIFYSUBMITTER);
        return notices.size() == 1 ? notices.front()->as<srv::TThreadNotifierRecord>() : nullptr;
    }
};

struct FixedClock : kvtest::ProcessState {
    FixedClock() {
        wallClock([] { return kv::encodeDateTime({2026, 12, 15, 19, 30, 5}); });
    }
};

TEST(SubmitterNotice, ConfirmationBodyWithTiffAttachment) {
    // Has to exist before send(), which reads the clock for the start time.
    FixedClock clock;
    NoticeRun run;
    run.folder.addClient("ws12", true, "ann@example.test", 1);
    const auto* n = run.send(0, 5000, 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->address, "ann@example.test");
    EXPECT_EQ(n->subject, "Sent Fax Confirmation");
    // The time shown is the held 19:30:05, as 07:30 PM, and not the start 65 seconds earlier,
    // which would read 07:29 PM.
    const std::vector<std::string> body = {
        "Korvel Fax Network Server", "Sent Fax Confirmation",  "-------------------------",
        "Status: OK",                "Date: 12/15/2026",       "Time: 07:30 PM",
        "Pages: 2",                  "Duration: 00:01:05",     "Sent To: Bob Jones",
        "Fax Number: 555 0199",      "Modem Number: 2",        "Server Job #: " + std::to_string(run.jobNumber),
        "Submitted By: Ann"};
    EXPECT_EQ(n->body, body);
    EXPECT_EQ(fs::path(n->attachment).parent_path(), fs::path(run.folder.file("SUpdater2")) / "Attach2");
    EXPECT_EQ(fs::path(n->attachment).filename(), "Job" + std::to_string(run.jobNumber) + ".tif");
    EXPECT_EQ(tiffPages(n->attachment), 2);
}

// A result code of 0 does not make a success by itself: with no bytes sent, the notice turns into
// an error report with 0 pages.
TEST(SubmitterNotice, RetriedAttemptSendsErrorReportWithoutPages) {
    FixedClock clock;
    NoticeRun run;
    run.folder.addClient("WS12", true, "ann@example.test", 0);
    const auto* n = run.send(0, 0, 0);  // no bytes: 9003, tried again
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->subject, "Sent Fax Error Report");
    // Same 13-line layout as the confirmation, with the status at index 3 and the pages at 6. at()
    // throws if the body is shorter.
    EXPECT_EQ(n->body.at(3), "Status: Transmission Failed No Bytes Sent");
    EXPECT_EQ(n->body.at(6), "Pages: 0");
    EXPECT_EQ(n->body.size(), 13u);
    // The client was added with attachment type 0, which attaches nothing.
    EXPECT_EQ(n->attachment, "");
}

TEST(SubmitterNotice, AttachmentTypesAndFallBacks) {
    enum Block { None, BlockZip, BlockPdf };
    struct Case {
        int type;
        Block block;
        const char* ext;  // "" for no attachment
    };
    // Each type falls back when its step fails: 2 from zip to TIFF, 3 from PDF to TIFF, 4 from zip
    // to PDF, or straight to TIFF when the PDF cannot be made. The unknown type 7 attaches
    // nothing.
    const Case cases[] = {
        {1, None, ".tif"},    {2, None, ".zip"},     {2, BlockZip, ".tif"}, {3, None, ".pdf"},
        {3, BlockPdf, ".tif"}, {4, None, ".zip"},    {4, BlockZip, ".pdf"}, {4, BlockPdf, ".tif"},
        {7, None, ""},
    };
    TempDir dir("kvattach");
    const std::string fax = makeFax(dir / "Sent" / "Job9.apf", 2);
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " block " + std::to_string(c.block));
        // A new folder for each case keeps blocked names and earlier output out of the next one.
        const fs::path folder = dir / ("Attach" + std::to_string(++k));
        fs::create_directories(folder);
        // A folder (not empty) where the file should go makes that step fail.
        if (c.block != None) {
            const fs::path blocked = folder / (c.block == BlockZip ? "Job9.zip" : "Job9.pdf");
            fs::create_directories(blocked);
            // An empty folder could be removed with a plain remove, and the step would then
            // succeed.
            writeFile(blocked / "keep", "x");
        }
        auto notice = BuildNotice({}, "a@example.test");
        std::string logLine;
        AttachSentFax(*notice, fax, folder.string(), c.type, logLine);
        EXPECT_EQ(logLine, "");
        // A fall-back is not reported as a failure: the body keeps its 13 lines.
        EXPECT_EQ(notice->body.size(), 13u) << "no failure lines";
        if (!*c.ext) {
            EXPECT_EQ(notice->attachment, "");
            continue;
        }
        EXPECT_EQ(notice->attachment, (folder / (std::string("Job9") + c.ext)).string());
        // The content is checked as well as the name; a zip file starts with "PK".
        const std::string bytes = readFile(notice->attachment);
        if (std::string(c.ext) == ".zip")
            EXPECT_EQ(bytes.substr(0, 2), "PK");
        else if (std::string(c.ext) == ".pdf")
            EXPECT_EQ(pdfPages(notice->attachment), 2);
        else
            EXPECT_EQ(tiffPages(notice->attachment), 2);
    }
}

TEST(SubmitterNotice, UnconvertibleFaxSaysSoInTheBody) {
    TempDir dir("kvattach");
    const fs::path bad = dir / "Bad.apf";
    writeFile(bad, "not a fax file at all");
    auto notice = BuildNotice({}, "a@example.test");
    std::string logLine;
    AttachSentFax(*notice, bad.string(), (dir / "Attach1").string(), 1, logLine);
    EXPECT_EQ(notice->attachment, "");
    // The 13 usual lines plus an empty one and the message make 15. The assert protects the two
    // index reads below.
    ASSERT_EQ(notice->body.size(), 15u);
    EXPECT_EQ(notice->body[13], "");
    EXPECT_EQ(notice->body[14], "Image attachment failed");
    // rfind() from position 0 tests for a prefix, leaving the reason after it open.
    EXPECT_EQ(logLine.rfind("ConvertAPFToTif Fail: ", 0), 0u) << logLine;
}

}  // namespace
