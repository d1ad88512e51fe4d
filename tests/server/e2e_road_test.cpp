// The main road end to end on two emulated modems: start-up, a job written by submitjob
// selected, prepared and sent with its cover page, received and recorded on the other
// modem, the next scan finding nothing, and the session-end shutdown; then the kvserver
// program itself started and ended by SIGTERM.
#include "e2e_fixture.h"

#include "../sim/simtools.h"
#include "coverpage_support.h"
#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"
#include "storage/dbtable.h"
#include "storage/zipblob.h"

#include <algorithm>
#include <array>
#include <csignal>

namespace kvtest {
namespace {

constexpr size_t kHeaderSkip = 80;  // the header line and the space the sender keeps for it

simtest::Raster toRaster(const kv::fax::TMonoBitmap& b) {
    simtest::Raster r;
    for (int y = 0; y < b.Height; ++y) r.emplace_back(b.Row(y), b.Row(y) + 216);
    return r;
}

// The received fax of a row as pages, through its zipped APF image.
std::vector<simtest::Raster> receivedPages(const fs::path& data, const fs::path& work, int64_t index) {
    kv::db::Database db(data);
    kv::db::Table t(db, "kvsrecv");
    t.open();
    if (!t.locate("RF_INDEX", index)) return {};
    const fs::path apf = work / "received.apf", tif = work / "received.tif";
    if (!kv::db::ExtractBlobToFile(t, "RF_APFBLOB", apf)) return {};
    if (!kv::fax::UnpackApfToTiff(apf.string(), tif.string())) return {};
    return simtest::readTiff(tif);
}

std::vector<uint8_t> pagesTemplate() {
    return coverTemplate([](TpfWriter& t) { staticText(t, "Pages", 60, 100, "Pages: $N"); });
}

simtest::Raster coverWith(int pages) {
    const auto tpl = pagesTemplate();
    kv::server::TCoverPageValues v;
    v.Pages = pages;
    return toRaster(kv::server::DrawCoverPage(*kv::server::LoadCoverPageTemplate(tpl), v));
}

TEST_F(ServerRig, MainRoadSendsReceivesRecordsAndShutsDown) {
    // Two text pages as a fax file, as a client's own converter makes them.
    // Blank lines first: the header line goes on top of each page.
    writeFile(dir / "document.txt", "\n\n\n\n\n\n\n\nThe first page of the road test.\nKorvel 0123456789\n"
                                    "\f\n\n\n\n\n\n\n\nThe second page.\nABCDEFGHIJKLMNOPQRSTUVWXYZ\n");
    auto converter = kv::fax::InitTextConverter();
    kv::fax::SetFaxConverterResolution(*converter, true);  // the cover page's resolution
    ASSERT_EQ(kv::fax::ConvertDocument(*converter, (dir / "document.txt").string(), (dir / "document.apf").string()), 0);
    ASSERT_TRUE(kv::fax::UnpackApfToTiff((dir / "document.apf").string(), (dir / "document.tif").string()));
    const auto source = simtest::readTiff(dir / "document.tif");
    ASSERT_EQ(source.size(), 2u);
    const auto tpl = pagesTemplate();
    writeFile(dir / "cover.fcp", std::string(tpl.begin(), tpl.end()));

    InProcessServer s;
    std::vector<std::string> callStatus;  // what the program prints of the call
    s.w.senderStatusEcho = [&](const std::string& line) { callStatus.push_back(line); };
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();

    // 1. Started: the server is active, the receiver's port open and answering, the timer on.
    EXPECT_EQ(rows("kvsoptions", "SELECT OPTS_SERVERACTIVE FROM kvsoptions")[0][0].asInt(), 1);
    EXPECT_TRUE(s.logged("[PortOpenCallback]Com Port 2 has been opened")) << s.log();
    EXPECT_TRUE(s.logged("Receiver Started for Modem 2") || s.logged("Receiver on Modem 2 Started")) << s.log();
    EXPECT_TRUE(s.logged("[SetFaxTimer] [FormCreate][Timer On]")) << s.log();

    // 2. A client's job for the receiving modem's number.
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--submitter", "Tester", "--number", "200",
                            "--to", "Receiver", "--document", (dir / "document.apf").string(), "--cover",
                            (dir / "cover.fcp").string(), "--cover-title", "Road test"});
    ASSERT_GT(job, 0);
    bool sawInProgress = false, sawWorkFile = false;
    auto last = std::chrono::steady_clock::now() - 1s;
    const fs::path sending = data / "Sending" / "SendingOnModem1";
    const bool done = s.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 100ms) return false;
            last = std::chrono::steady_clock::now();
            auto j = rows("jobs", "SELECT JOB_ISINPROGRESS FROM jobs WHERE JOB_INDEX = ?", {job});
            if (!j.empty() && j[0][0].asBool()) sawInProgress = true;
            std::error_code ec;
            if (fs::is_directory(sending, ec) && !fs::is_empty(sending, ec)) sawWorkFile = true;
            return !rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).empty() &&
                   !rows("kvsrecv", "SELECT 1 FROM kvsrecv").empty();
        },
        300s);
    ASSERT_TRUE(done) << s.log() << sim.transcript("a");
    EXPECT_TRUE(sawInProgress);
    EXPECT_TRUE(sawWorkFile);
    EXPECT_TRUE(s.logged("Processing Fax Job: " + std::to_string(job) + " On Modem 1")) << s.log();
    // The call's status once per change, in the order of the call.
    {
        std::string all;
        for (const auto& l : callStatus) all += l + "\n";
        size_t at = 0;
        for (const char* step : {"Dialing... 200", "Got Session Parameters", "Sending Page Data... page 1 of 3",
                                 "Page Ok", "Sending Page Data... page 2 of 3", "Page Ok",
                                 "Sending Page Data... page 3 of 3", "Page Ok"}) {
            at = all.find(std::string("Fax Sender on Modem 1: ") + step, at);
            ASSERT_NE(at, std::string::npos) << step << " in\n" << all;
            at = all.find('\n', at);
        }
        EXPECT_EQ(std::adjacent_find(callStatus.begin(), callStatus.end()), callStatus.end()) << all;
    }

    // 3. Both rows with their zipped images and logs; the pages arrived as they were sent.
    auto sent = rows("kvssent", "SELECT FS_RESULT, length(FS_APFBLOB), length(FS_LOG) FROM kvssent WHERE FS_JOB = ?", {job});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GT(sent[0][1].asInt(), 0);
    EXPECT_GT(sent[0][2].asInt(), 0);
    auto recv = rows("kvsrecv", "SELECT RF_INDEX, RF_RECVFROM, RF_PAGESINFAX, length(RF_APFBLOB), length(RF_LOG) FROM kvsrecv");
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0][1].asString(), "100");
    EXPECT_EQ(recv[0][2].asInt(), 3);
    EXPECT_GT(recv[0][3].asInt(), 0);
    EXPECT_GT(recv[0][4].asInt(), 0);
    const auto pages = receivedPages(data, dir.path(), recv[0][0].asInt());
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(simtest::pageMatches(coverWith(3), pages[0], kHeaderSkip));
    EXPECT_FALSE(simtest::pageMatches(coverWith(2), pages[0], kHeaderSkip));
    EXPECT_TRUE(simtest::pageMatches(source[0], pages[1], kHeaderSkip));
    EXPECT_TRUE(simtest::pageMatches(source[1], pages[2], kHeaderSkip));

    // 4. The next scan finds nothing; both modems show their call and are ready again.
    ASSERT_TRUE(s.until([&] { return s.logged("No Jobs in table") && s.loggedCount("Receiver on Modem 2 Started") >= 2; }, 60s))
        << s.log();
    s.w.modems().RefreshModemStatus();
    ASSERT_NE(s.w.modems().modemStatus.row(1), nullptr);
    ASSERT_NE(s.w.modems().modemStatus.row(2), nullptr);
    EXPECT_EQ(s.w.modems().modemStatus.row(1)->sender, "Idle");
    EXPECT_EQ(s.w.modems().modemStatus.row(2)->receiver, "Monitoring Calls");
    EXPECT_GT(s.w.modems().SentBytesByModem[1], 0);
    EXPECT_GT(s.w.modems().ReceivedBytesByModem[2], 0);
    EXPECT_EQ(s.w.modems().SentBytesByModem[2], 0);
    EXPECT_EQ(s.w.modems().ReceivedBytesByModem[1], 0);

    // 5. The session ends: the server inactive, every thread stopped and joined.
    ASSERT_TRUE(s.endSession(60s));
    EXPECT_EQ(rows("kvsoptions", "SELECT OPTS_SERVERACTIVE FROM kvsoptions")[0][0].asInt(), 0);
    EXPECT_TRUE(s.threadLogged("Main Thread: Stopping Mailer Thread..."));
    EXPECT_TRUE(s.threadLogged("Mailer Thread: Quit Acknowledged"));
    EXPECT_TRUE(s.w.workers().StopAllThreads(10s).empty());
}

// The last `rows` rows of a page; empty when it has fewer.
simtest::Raster lowestLines(const simtest::Raster& page, size_t rows) {
    if (page.size() < rows) return {};
    return simtest::Raster(page.end() - static_cast<std::ptrdiff_t>(rows), page.end());
}
bool hasBlack(const std::vector<uint8_t>& row) {
    return std::any_of(row.begin(), row.end(), [](uint8_t b) { return b != 0; });
}

TEST_F(ServerRig, TextJobWithACoverArrivesWholeDownToTheDescendersOfItsLastLine) {
    // A text document converted by the client tool itself, at its own (normal) resolution,
    // behind a cover page: every row of it arrives, at full height, its last line included.
    writeFile(dir / "letter.txt", "Dear reader,\nthe last line of this page follows:\ngjpqy gjpqy gjpqy\n");
    auto converter = kv::fax::InitTextConverter();
    ASSERT_EQ(kv::fax::ConvertDocument(*converter, (dir / "letter.txt").string(), (dir / "alone.apf").string()), 0);
    ASSERT_TRUE(kv::fax::UnpackApfToTiff((dir / "alone.apf").string(), (dir / "alone.tif").string()));
    const auto alone = simtest::readTiff(dir / "alone.tif");
    ASSERT_EQ(alone.size(), 1u);
    // The standard font's glyph rows below the baseline are the last 4 of its 16 rows; a
    // normal-resolution line is drawn twice in the TIFF: 8 rows.
    const size_t descender = 8;
    ASSERT_EQ(alone[0].size(), 3u * 16u * 2u);
    for (const auto& row : lowestLines(alone[0], descender)) ASSERT_TRUE(hasBlack(row));
    const auto tpl = pagesTemplate();
    writeFile(dir / "cover.fcp", std::string(tpl.begin(), tpl.end()));

    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--register-client", "--computer", "E2E-DESK", "--submitter", "Tester", "--number", "200",
                            "--to", "Receiver", "--document", (dir / "letter.txt").string(), "--cover",
                            (dir / "cover.fcp").string()});
    ASSERT_GT(job, 0);
    auto last = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(s.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 100ms) return false;
            last = std::chrono::steady_clock::now();
            return !rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).empty() &&
                   !rows("kvsrecv", "SELECT 1 FROM kvsrecv").empty();
        },
        300s))
        << s.log();
    auto recv = rows("kvsrecv", "SELECT RF_INDEX, RF_PAGESINFAX FROM kvsrecv");
    ASSERT_EQ(recv.size(), 1u);
    EXPECT_EQ(recv[0][1].asInt(), 2);
    const int64_t index = recv[0][0].asInt();

    // The received text page and the one saved as a TIFF file from the received fax.
    const auto pages = receivedPages(data, dir.path(), index);
    ASSERT_EQ(pages.size(), 2u);
    const fs::path saved = dir / "saved";
    fs::create_directories(saved);
    ASSERT_EQ(s.w.admin().SaveSelectedImages(kv::server::AdminRows::Received, {index}, false, saved.string()), 1);
    std::vector<simtest::Raster> savedPages;
    for (const auto& e : fs::directory_iterator(saved))
        if (e.path().extension() == ".tif") savedPages = simtest::readTiff(e.path());
    ASSERT_EQ(savedPages.size(), 2u);
    for (const simtest::Raster* page : std::array<const simtest::Raster*, 2>{&pages[1], &savedPages[1]}) {
        // The page as converted alone, every row, below the header line the sender adds.
        EXPECT_TRUE(simtest::pageMatches(alone[0], *page)) << page->size() << " rows";
        EXPECT_GE(page->size(), alone[0].size() + 16u);
        const auto bottom = lowestLines(*page, descender);
        ASSERT_EQ(bottom.size(), descender);
        for (const auto& row : bottom) EXPECT_TRUE(hasBlack(row));
    }
}

TEST_F(ServerRig, ProgramStartsHeadlessAndEndsOnSigterm) {
    ChildProcess server;
    const fs::path out = dir / "kvserver.out";
    server.start({(programDir() / "kvserver").string(), "--headless"}, out);
    auto waitFor = [&](const std::string& text, std::chrono::seconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (readFile(out).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || server.exited()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    ASSERT_TRUE(waitFor("Startup Sequence Complete", 60s)) << readFile(out);
    ASSERT_TRUE(waitFor("[SetFaxTimer] [FormCreate][Timer On]", 30s)) << readFile(out);
    EXPECT_EQ(rows("kvsoptions", "SELECT OPTS_SERVERACTIVE FROM kvsoptions")[0][0].asInt(), 1);

    ::kill(server.pid(), SIGTERM);
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = server.exited();
        if (!ended) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(ended) << readFile(out);
    EXPECT_EQ(server.exitCode(), 0) << readFile(out);
    const std::string log = readFile(out);
    EXPECT_NE(log.find("Mailer Thread: Quit Acknowledged"), std::string::npos) << log;
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    EXPECT_EQ(rows("kvsoptions", "SELECT OPTS_SERVERACTIVE FROM kvsoptions")[0][0].asInt(), 0);
}

}  // namespace
}  // namespace kvtest
