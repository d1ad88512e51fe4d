// The data folder's disk fills up during a call to a fax terminal (a small disk mounted over
// the data folder, each case both on a tmpfs and on an ext4 file system in a loop-mounted
// image; skipped where mounting is not allowed): once space returns the call is recorded,
// and after a restart the job is not sent again and no empty fax file is kept; a disk full
// before dialling is named as the cause, costs the job no attempt and reaches no far end;
// a fax received while the disk is full is recorded once room is back, without a restart,
// also when the room back is only the part of an ext4 disk kept for root, the server's account.
#include "../sim/simtools.h"
#include "coverpage_support.h"
#include "fax/format/apf.h"
#include "e2e_fixture.h"
#include "logwatch.h"
#include "platform/text.h"
#include "storage/dbdates.h"
#include "storage/zipblob.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

namespace kvtest {
namespace {

// A small disk of its own, mounted over a folder for one test and taken away again on every
// path (lazily when still busy, its loop device let go and its image removed).
class ScratchDisk {
public:
    enum class Kind { Tmpfs, Ext4 };
    static constexpr uintmax_t kSize = 24 * 1024 * 1024;

    ScratchDisk() = default;
    ScratchDisk(const ScratchDisk&) = delete;
    ScratchDisk& operator=(const ScratchDisk&) = delete;
    ~ScratchDisk() { release(); }

    // Mounts the disk over `at`, an ext4 image kept in `scratch`; empty once mounted, else why not.
    std::string mount(Kind kind, const fs::path& at, const fs::path& scratch) {
        fs::create_directories(at);
        if (kind == Kind::Tmpfs) {
            if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=24m,mode=0755") != 0)
                return std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + "); needs root";
        } else {
            image_ = scratch / "data-disk.img";
            { std::ofstream(image_, std::ios::binary); }
            fs::resize_file(image_, kSize);
            // mkfs's defaults, its 5% kept for root among them: the disk an administrator's data
            // folder lies on. The server runs as root here as the test does, so both may write into
            // that reserve: the test's filler takes it too, and the disk is full for the server as
            // well, while the room other users are told of (statvfs's f_bavail) is gone first.
            std::string out;
            if (const int rc = kv::runProgram({systemTool("mkfs.ext4"), "-q", "-F", image_.string()}, out, 60000);
                rc != 0)
                return "mkfs.ext4 failed (exit " + std::to_string(rc) + "); e2fsprogs is needed";
            if (const int rc = kv::runProgram({systemTool("losetup"), "--find", "--show", image_.string()}, out);
                rc != 0)
                return "no loop device can be set up here (losetup exit " + std::to_string(rc) + "); needs root";
            loop_ = out.substr(0, out.find_first_of("\r\n"));
            if (::mount(loop_.c_str(), at.c_str(), "ext4", 0, nullptr) != 0)
                return "an ext4 loop device cannot be mounted here (" + std::string(std::strerror(errno)) +
                       "); needs root";
        }
        at_ = at;
        return {};
    }

    void release() {
        if (!at_.empty() && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
        at_.clear();
        // A device still held by a lazy unmount is let go by the kernel once its last user closes it.
        if (!loop_.empty()) {
            std::string out;
            kv::runProgram({systemTool("losetup"), "--detach", loop_}, out);
        }
        loop_.clear();
        std::error_code ec;
        if (!image_.empty()) fs::remove(image_, ec);
        image_.clear();
    }

private:
    // The administrator's tools sit outside a user's PATH.
    static std::string systemTool(const std::string& name) {
        for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
            if (::access((fs::path(folder) / name).c_str(), X_OK) == 0) return (fs::path(folder) / name).string();
        return name;
    }

    fs::path at_, image_;
    std::string loop_;
};

const char* DiskName(ScratchDisk::Kind kind) { return kind == ScratchDisk::Kind::Tmpfs ? "tmpfs" : "ext4"; }
void PrintTo(ScratchDisk::Kind kind, std::ostream* out) { *out << DiskName(kind); }
std::string CaseName(const ::testing::TestParamInfo<ScratchDisk::Kind>& info) { return DiskName(info.param); }

class FullDisk : public ServerRig, public ::testing::WithParamInterface<ScratchDisk::Kind> {
protected:
    void SetUp() override {
        if (const std::string why = disk_.mount(GetParam(), data, dir.path()); !why.empty()) GTEST_SKIP() << why;
        mounted_ = true;
        ServerRig::SetUp();
        // The far ends are the emulator's fax terminals, off the full disk: one receives, two
        // call the receiving modem.
        sim.stop();
        const fs::path onePage = dir.path() / "one.tif";
        simtest::writeTiff(onePage, {simtest::makePage(400, 1)});
        const fs::path twoPages = dir.path() / "two.tif";
        simtest::writeTiff(twoPages, {simtest::makePage(1100, 2), simtest::makePage(1100, 3)});
        sim.start("modem a number=100\nmodem b number=200\nterminal 400 receive=" + (dir.path() / "t400.tif").string() +
                      "\nterminal 500 send=" + onePage.string() + " ident=FULL-DISK\nterminal 501 send=" +
                      onePage.string() + " ident=ROOM-BACK\nterminal 502 send=" + twoPages.string() +
                      " ident=CUT-SHORT\n",
                  600s);
    }
    void TearDown() override {
        disk_.release();
        if (mounted_) ServerRig::TearDown();
    }
    // Fills the disk to the last byte.
    void fill() {
        std::ofstream f(filler_, std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
        f.close();
        fillTheRest(data / "filler2");
    }
    // The last bytes one write at a time: a stream's buffer would leave them free.
    static void fillTheRest(const fs::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::string block(4096, 'x');
        for (size_t chunk = block.size(); chunk > 0; chunk /= 2)
            while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {}
        ::close(fd);
    }
    void release() {
        fs::remove(filler_);
        fs::remove(data / "filler2");
    }
    // Terminal 500 calls the receiving modem, and the disk fills as the fax is handed to its
    // updater; true once the updater has kept the fax unrecorded.
    ::testing::AssertionResult receiveWhileFilling(InProcessServer& s) {
        bool filled = false;
        const int watch = s.w.threadMessages.changed.subscribe([&] {
            if (filled) return;
            for (const auto& node : s.w.threadMessages.nodes())
                for (const auto& row : node.rows)
                    if (!filled && row.text.find("WM_UPDATERECVINTHREAD Sent to RUpdater") != std::string::npos) {
                        filled = true;
                        fill();
                    }
        });
        if (const std::string dialled = sim.control("b", "DIAL 500"); dialled != "OK") {
            s.w.threadMessages.changed.unsubscribe(watch);
            return ::testing::AssertionFailure() << "the emulator did not dial: " << dialled;
        }
        const bool keptLogged =
            s.until([&] { return s.threadLogged("Received fax could not be recorded"); }, 240s);
        s.w.threadMessages.changed.unsubscribe(watch);
        if (!keptLogged) return ::testing::AssertionFailure() << s.log() << sim.transcript("b");
        if (!filled) return ::testing::AssertionFailure() << "the disk was not filled at the hand-off";
        return ::testing::AssertionSuccess();
    }
    // Terminal 502 calls the receiving modem with two pages, and the disk fills once the first
    // is in the fax file; true once the updater has kept what came unrecorded.
    ::testing::AssertionResult receiveCutByTheFullDisk(InProcessServer& s) {
        const fs::path receiving = data / "Receiving" / "ReceivingOnModem2";
        bool filled = false;
        auto fillAfterPageOne = [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(receiving, ec))
                if (!filled && kv::fax::ApfPagesOrZero(e.path().string()) >= 1) {
                    filled = true;
                    fill();
                }
            return filled;
        };
        if (const std::string dialled = sim.control("b", "DIAL 502"); dialled != "OK")
            return ::testing::AssertionFailure() << "the emulator did not dial: " << dialled;
        if (!s.until(fillAfterPageOne, 240s))
            return ::testing::AssertionFailure() << "the first page never reached the fax file\n" << s.log();
        if (!s.until([&] { return s.threadLogged("Received fax could not be recorded"); }, 240s))
            return ::testing::AssertionFailure() << s.log() << sim.transcript("b");
        return ::testing::AssertionSuccess();
    }
    // Fax files (and their descriptions) anywhere under `folder`.
    static std::vector<fs::path> faxFilesIn(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string ext = kv::lowerAscii(it->path().extension().string());
            if (it->is_regular_file(ec) && (ext == ".apf" || ext == ".ini" || ext == ".log" || ext == ".recording"))
                out.push_back(it->path());
        }
        return out;
    }
    int dials() {
        const std::string t = sim.transcript("a");
        int n = 0;
        for (size_t at = t.find("> ATD"); at != std::string::npos; at = t.find("> ATD", at + 1)) ++n;
        return n;
    }

    ScratchDisk disk_;
    bool mounted_ = false;
    fs::path filler_ = data / "filler";
};

TEST_P(FullDisk, TheCallIsRecordedOnceSpaceReturnsAndNotSentAgain) {
    writeFile(dir / "document.txt", "A one-page document.\n");
    ChildProcess first;
    const auto out1 = start(first, "first.out");
    ASSERT_TRUE(waitFor(first, out1, "Startup Sequence Complete", 60s)) << readFile(out1);
    const int job = submit({"--computer", "E2E-DESK", "--number", "400", "--document", (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitFor(first, out1, "in progress: Yes", 60s)) << readFile(out1);
    fill();
    ASSERT_TRUE(waitFor(first, out1, "Fax Job: " + std::to_string(job) + " Finished", 200s)) << readFile(out1);
    // The sent updater meets the full disk: the attempt's record waits for room.
    ASSERT_TRUE(waitFor(first, out1, "UpdateSentFax Error: job " + std::to_string(job) + " not settled yet", 120s))
        << readFile(out1);
    release();
    auto sentRows = [&] { return rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).size(); };
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end && sentRows() == 0) std::this_thread::sleep_for(500ms);
    ::kill(first.pid(), SIGTERM);
    for (int i = 0; i < 600 && !first.exited(); ++i) std::this_thread::sleep_for(100ms);

    ChildProcess second;
    const auto out2 = start(second, "second.out");
    ASSERT_TRUE(waitFor(second, out2, "Startup Sequence Complete", 60s)) << readFile(out2);
    ASSERT_TRUE(waitFor(second, out2, "No Jobs in table", 90s)) << readFile(out1) << readFile(out2);
    EXPECT_EQ(sentRows(), 1u) << readFile(out1) << readFile(out2);
    EXPECT_EQ(dials(), 1) << sim.transcript("a") << readFile(out1) << readFile(out2);
    // No fax was kept empty.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".apf") {
            EXPECT_GT(it->file_size(ec), 0u) << it->path();
        }
    }
    ::kill(second.pid(), SIGTERM);
    for (int i = 0; i < 600 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
}

// The disk fills while the last of four pages (a cover and three) is on the line, and the
// server is stopped before space returns: the outcome still reaches the journal, the next
// start records it once with every page the far end got, and nothing is sent again.
TEST_P(FullDisk, FullAtTheLastPageAndStoppedWhileFullTheFarEndHasTheFaxOnce) {
    writeFile(dir / "document.txt", "Page one.\n\fPage two.\n\fPage three.\n");
    const auto tpl = coverTemplate([](TpfWriter& t) { staticText(t, "Pages", 60, 100, "Pages: $N"); });
    writeFile(dir / "cover.fcp", std::string(tpl.begin(), tpl.end()));
    ChildProcess first;
    const auto out1 = start(first, "first.out");
    ASSERT_TRUE(waitFor(first, out1, "Startup Sequence Complete", 60s)) << readFile(out1);
    const int64_t job = submit({"--computer", "E2E-DESK", "--number", "400", "--document",
                                (dir / "document.txt").string(), "--cover", (dir / "cover.fcp").string()});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitFor(first, out1, "Sending Page Data... page 4 of 4", 200s)) << readFile(out1);
    fill();
    ASSERT_TRUE(waitFor(first, out1, "Fax Job: " + std::to_string(job) + " Finished", 200s)) << readFile(out1);
    ::kill(first.pid(), SIGTERM);
    for (int i = 0; i < 600 && !first.exited(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(first.exited()) << readFile(out1);
    EXPECT_EQ(readFile(out1).find("could not be journalled"), std::string::npos) << readFile(out1);
    release();

    ChildProcess second;
    const auto out2 = start(second, "second.out");
    ASSERT_TRUE(waitFor(second, out2, "Startup Sequence Complete", 60s)) << readFile(out2);
    ASSERT_TRUE(waitFor(second, out2, "No Jobs in table", 90s)) << readFile(out1) << readFile(out2);
    const auto sent = rows("kvssent", "SELECT FS_RESULT, FS_PAGESINFAX FROM kvssent WHERE FS_JOB = ?", {job});
    ASSERT_EQ(sent.size(), 1u) << readFile(out1) << readFile(out2);
    EXPECT_EQ(sent[0][0].asString(), "OK");
    EXPECT_EQ(sent[0][1].asInt(), 4) << "the pages that went out, the cover with them";
    EXPECT_EQ(dials(), 1) << sim.transcript("a") << readFile(out1) << readFile(out2);
    const std::string farEnd = sim.control("a", "RESULT 400");
    EXPECT_NE(farEnd.find("pages=4 calls=1 "), std::string::npos) << farEnd;
    ::kill(second.pid(), SIGTERM);
    for (int i = 0; i < 600 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
}

// The disk is full before a job's fax is made, for longer than every retry wait of the
// modem together: a full disk is the server's own condition, so the tries while it lasts
// cost the job no attempt and reach no far end (the hold is logged once, with its cause,
// not a corrupt image; no try says the job finished or frees its sender twice, and a job
// without a cover page is not said to have failed on one); once room is back the job goes
// out as its first attempt, and its one row agrees with what the far end holds.
TEST_P(FullDisk, AFullDiskLongerThanEveryRetryWaitCostsNoAttempt) {
    exec("kvmodems", "UPDATE kvmodems SET FAX_DIALRETRYWAIT = 2, FAX_RETRYATTEMPTS = 3 WHERE MODEM_NUMBER = 1");
    writeFile(dir / "document.txt", "A one-page document.\n");
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--computer", "E2E-DESK", "--number", "400", "--hold", "--document",
                            (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    // Every try, counted as it is logged (the log's view starts again past its limit).
    const std::string taken = "Processing Fax Job: " + std::to_string(job) + " On Modem 1";
    int tries = 0, holds = 0, rowWrites = 0;
    bool noSpace = false;
    // What the tries log while the disk is full.
    bool roomBack = false;
    int finished = 0, releasesThisTry = 0, mostReleasesInATry = 0;
    std::vector<std::string> jobHeld, coverLines;
    LogWatch watch(s.w.messageLog, [&](const std::string& line) {
        tries += line.find(taken) != std::string::npos;
        rowWrites += line.find("could not be updated") != std::string::npos;
        holds += line.find("no job is prepared until room comes back") != std::string::npos;
        noSpace = noSpace || line.find("No space left on device") != std::string::npos;
        if (roomBack) return;
        if (line.find(taken) != std::string::npos) releasesThisTry = 0;
        if (line.find("Sender on Modem: 1 Flagged Not in Use") != std::string::npos)
            mostReleasesInATry = std::max(mostReleasesInATry, ++releasesThisTry);
        finished += line.find("Fax Job: " + std::to_string(job) + " Finished") != std::string::npos;
        if (line.find("Fax Job: " + std::to_string(job) + " held: no room on the data folder's disk") !=
            std::string::npos)
            jobHeld.push_back(line);
        if (kv::lowerAscii(line).find("cover") != std::string::npos) coverLines.push_back(line);
    });
    fill();
    // The job is let go in a little room made for it, which is then filled again.
    fs::resize_file(filler_, fs::file_size(filler_) - 256 * 1024);
    exec("jobs", "UPDATE jobs SET JOB_ONHOLD = 0 WHERE JOB_INDEX = ?", {job});
    fillTheRest(data / "filler3");
    // More tries than the four attempts the modem allows, each a retry wait apart.
    ASSERT_TRUE(s.until([&] { return tries >= 6; }, 240s)) << s.log();
    EXPECT_EQ(holds, 1) << s.log();
    EXPECT_EQ(rowWrites, 0) << "a held job's row is not written on the full disk\n" << s.log();
    EXPECT_TRUE(noSpace) << s.log();
    EXPECT_FALSE(s.threadLogged("Fax Job " + std::to_string(job) + " attempt")) << s.log();
    EXPECT_FALSE(s.threadLogged("Fax Job Image is Corrupt")) << s.log();
    EXPECT_EQ(dials(), 0) << sim.transcript("a");
    const auto row = rows("jobs", "SELECT JOB_TRIESCOMPLETED, JOB_PROCESSED FROM jobs WHERE JOB_INDEX = ?", {job});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].asInt(), 0);
    EXPECT_FALSE(row[0][1].asBool());
    EXPECT_EQ(finished, 0) << s.log();
    EXPECT_EQ(mostReleasesInATry, 1) << s.log();
    // Not ASSERT while the disk is full: the server must still end in order.
    EXPECT_EQ(jobHeld.size(), 1u) << s.log();
    // Its cause names the work file the full disk refused: the job's document, or, where
    // the disk still took that small file (ext4 keeps a few blocks of its own), the space
    // for the call's outcome.
    for (const auto& line : jobHeld)
        EXPECT_TRUE(line.find("TempApf" + std::to_string(job) + ".") != std::string::npos ||
                    line.find("no room for the outcome journal; nothing dialled") != std::string::npos)
            << line;
    EXPECT_TRUE(coverLines.empty()) << ::testing::PrintToString(coverLines);

    // Room is back: the job goes out as its first attempt, recorded once.
    roomBack = true;
    release();
    fs::remove(data / "filler3");
    auto sent = [&] { return rows("kvssent", "SELECT FS_RESULT, FS_PAGESINFAX FROM kvssent WHERE FS_JOB = ?", {job}); };
    ASSERT_TRUE(s.until([&] { return !sent().empty(); }, 300s)) << s.log() << sim.transcript("a");
    // A further attempt, were one to come, would start within a scan or two.
    s.until([] { return false; }, 6s);
    const auto rowsSent = sent();
    ASSERT_EQ(rowsSent.size(), 1u);
    EXPECT_EQ(rowsSent[0][0].asString(), "OK") << s.log();
    EXPECT_EQ(rowsSent[0][1].asInt(), 1);
    EXPECT_TRUE(s.threadLogged("Fax Job " + std::to_string(job) + " attempt 1 ended")) << s.log();
    EXPECT_FALSE(s.threadLogged("Key not found")) << s.log();
    EXPECT_TRUE(s.logged("Room is back on the data folder's disk")) << s.log();
    EXPECT_EQ(dials(), 1) << sim.transcript("a");
    const std::string farEnd = sim.control("a", "RESULT 400");
    EXPECT_NE(farEnd.find("pages=1 calls=1 history=1 "), std::string::npos) << farEnd;
}

// The disk fills as a received fax is handed to its updater: the fax is kept, not
// recorded, while the disk stays full. Once room is back the running server records it
// within a minute, once, as any received fax (its image in the row, its copy in the save
// folder), and the kept folder is emptied; a restart records nothing again (a later call
// is the only new row).
TEST_P(FullDisk, AFaxReceivedWhileFullIsRecordedOnceRoomIsBackWithoutARestart) {
    const fs::path saved = dir.path() / "Saved";
    exec("kvsoptions", "UPDATE kvsoptions SET OPTS_SAVEINCOMINGTOFOLDER = 1, OPTS_SAVEFOLDERNAME = ?",
         {saved.string()});
    const fs::path kept = data / "Unrecorded" / "RecvOnModem2";
    auto received = [&] {
        return rows("kvsrecv", "SELECT RF_RECVFROM, RF_RESULT, RF_PAGESINFAX, RF_APFBLOB FROM kvsrecv ORDER BY RF_INDEX");
    };
    auto filesIn = [](const fs::path& folder, const std::string& ext) {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec) && (ext.empty() || it->path().extension() == ext)) out.push_back(it->path());
        return out;
    };
    {
        InProcessServer s;
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 1; }, 60s)) << s.log();
        ASSERT_TRUE(receiveWhileFilling(s));
        // Still full over two of the updater's looks at the disk: nothing recorded, nothing lost.
        s.until([] { return false; }, 12s);
        EXPECT_TRUE(received().empty()) << s.log();
        const auto keptFaxes = filesIn(kept, ".apf");
        ASSERT_EQ(keptFaxes.size(), 1u) << s.log();
        const fs::path keptCopy = dir.path() / "kept.apf";
        fs::copy_file(keptFaxes[0], keptCopy);
        EXPECT_TRUE(filesIn(saved, "").empty());

        release();
        ASSERT_TRUE(s.until([&] { return !received().empty(); }, 60s)) << s.log();
        const auto got = received();
        ASSERT_EQ(got.size(), 1u) << s.log();
        EXPECT_EQ(got[0][0].asString(), "FULL-DISK");
        EXPECT_EQ(got[0][1].asString(), "OK");
        EXPECT_EQ(got[0][2].asInt(), 1);
        ASSERT_TRUE(got[0][3].isBlob());
        EXPECT_TRUE(kv::db::BlobHoldsFile(kv::db::Blob{got[0][3].blobBytes()}, keptCopy));
        EXPECT_TRUE(s.until([&] { return filesIn(kept, "").empty() && filesIn(saved, ".tif").size() == 1; }, 60s))
            << ::testing::PrintToString(filesIn(kept, "")) << ::testing::PrintToString(filesIn(saved, "")) << s.log();
        ASSERT_TRUE(s.endSession(60s)) << s.log();
    }
    // After a restart the kept fax is not recorded again: a later call is the only new row.
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 1; }, 60s)) << s.log();
    ASSERT_EQ(sim.control("b", "DIAL 501"), "OK");
    ASSERT_TRUE(s.until([&] { return received().size() >= 2; }, 240s)) << s.log() << sim.transcript("b");
    const auto got = received();
    ASSERT_EQ(got.size(), 2u) << s.log();
    EXPECT_EQ(got[0][0].asString(), "FULL-DISK");
    EXPECT_EQ(got[1][0].asString(), "ROOM-BACK");
    EXPECT_TRUE(filesIn(kept, "").empty());
}

// The disk fills while the second of two pages is on the line. The receiver ends the call
// at once, and the far end is told the fax failed rather than left waiting on silence. The
// page that came is kept with the call's details; once room is back the running server
// records it, and nothing of it is left in the receiving or kept folders.
TEST_P(FullDisk, AFaxCutShortByTheFullDiskIsRecordedOnceRoomIsBackWithoutARestart) {
    auto received = [&] {
        return rows("kvsrecv", "SELECT RF_RECVFROM, RF_RESULT, RF_PAGESINFAX FROM kvsrecv ORDER BY RF_INDEX");
    };
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 1; }, 60s)) << s.log();
    ASSERT_TRUE(receiveCutByTheFullDisk(s));
    const std::string farEnd = sim.control("b", "RESULT 502");
    // The line dropped under the caller, who knows its first page arrived; a caller left on
    // a silent line would have ended on one of its timers instead.
    EXPECT_NE(farEnd.find("pages=1 calls=1 "), std::string::npos) << farEnd;
    EXPECT_NE(farEnd.find("call dropped"), std::string::npos) << farEnd;
    EXPECT_TRUE(received().empty()) << s.log();

    release();
    ASSERT_TRUE(s.until([&] { return !received().empty(); }, 120s)) << s.log() << farEnd;
    const auto got = received();
    ASSERT_EQ(got.size(), 1u) << s.log();
    EXPECT_EQ(got[0][0].asString(), "CUT-SHORT");
    EXPECT_NE(got[0][1].asString(), "OK");
    EXPECT_EQ(got[0][2].asInt(), 1);
    EXPECT_TRUE(s.until([&] { return faxFilesIn(data / "Receiving").empty() && faxFilesIn(data / "Unrecorded").empty(); },
                        60s))
        << ::testing::PrintToString(faxFilesIn(data)) << s.log();
    ASSERT_TRUE(s.endSession(60s)) << s.log();
}

// The same, stopped while the disk is still full and started again once room is back: the
// fax is recorded once, with the call's caller, time and result, not as one recovered.
TEST_P(FullDisk, AStopWhileACutFaxWaitsForRoomKeepsTheCallsDetails) {
    const fs::path saved = dir.path() / "Saved";
    exec("kvsoptions", "UPDATE kvsoptions SET OPTS_SAVEINCOMINGTOFOLDER = 1, OPTS_SAVEFOLDERNAME = ?",
         {saved.string()});
    kv::TDateTime stoppedAt = 0;
    {
        InProcessServer s;
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 1; }, 60s)) << s.log();
        ASSERT_TRUE(receiveCutByTheFullDisk(s));
        ASSERT_TRUE(s.endSession(60s)) << s.log();
        stoppedAt = kv::nowDateTime();
        // Nothing of the fax went with the stop.
        EXPECT_FALSE(faxFilesIn(data / "Unrecorded").empty()) << s.log();
    }
    release();
    // The clock moves past the stop's second, so a row stamped at the restart would show.
    while (kv::nowDateTime() < stoppedAt + 1.5 / 86400) std::this_thread::sleep_for(100ms);
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const auto got = [&] {
        return rows("kvsrecv", "SELECT RF_RECVFROM, RF_RESULT, RF_PAGESINFAX, RF_DATERECV, RF_TIMERECV FROM kvsrecv");
    };
    ASSERT_TRUE(s.until([&] { return !got().empty(); }, 120s)) << s.log();
    const auto row = got();
    ASSERT_EQ(row.size(), 1u) << s.log();
    EXPECT_EQ(row[0][0].asString(), "CUT-SHORT");
    EXPECT_EQ(row[0][2].asInt(), 1);
    EXPECT_NE(row[0][1].asString(), "Recovered after the server stopped");
    EXPECT_NE(row[0][1].asString(), "OK");
    const auto at = kv::db::CombineDbDateTime(row[0][3], row[0][4]);
    ASSERT_TRUE(at.has_value());
    EXPECT_LE(*at, stoppedAt) << row[0][3].asString() << " " << row[0][4].asString();
    // Its page reached the save folder as any received fax's.
    EXPECT_TRUE(s.until([&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(saved, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().extension() == ".tif") return true;
        return false;
    }, 60s)) << s.log();
    EXPECT_TRUE(s.until([&] { return faxFilesIn(data / "Unrecorded").empty(); }, 60s)) << s.log();
    ASSERT_TRUE(s.endSession(60s)) << s.log();
}

// A disk with blocks kept for root (ext4's default 5%): the server, running as root as the
// test does, writes into them once the room other users have is gone. A received fax kept
// while the disk was full is recorded when room comes back for root, though none comes back
// for anyone else.
class FullDiskRootsReserve : public FullDisk {};

TEST_P(FullDiskRootsReserve, AKeptFaxIsRecordedInTheRoomLeftForRoot) {
    ASSERT_EQ(::geteuid(), 0u) << "root's reserve is root's only";
    auto received = [&] { return rows("kvsrecv", "SELECT RF_RECVFROM, RF_RESULT FROM kvsrecv ORDER BY RF_INDEX"); };
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    ASSERT_TRUE(s.until([&] { return s.loggedCount("Receiver on Modem 2 Started") >= 1; }, 60s)) << s.log();
    ASSERT_TRUE(receiveWhileFilling(s));
    // Back: some room, less than the disk keeps for root.
    fs::remove(data / "filler2");
    fs::resize_file(filler_, fs::file_size(filler_) - 1100 * 1024);
    const auto space = fs::space(data);
    ASSERT_EQ(space.available, 0u) << "free " << space.free;
    ASSERT_TRUE(s.until([&] { return !received().empty(); }, 120s)) << s.log();
    const auto got = received();
    ASSERT_EQ(got.size(), 1u) << s.log();
    EXPECT_EQ(got[0][0].asString(), "FULL-DISK");
    EXPECT_EQ(got[0][1].asString(), "OK");
    ASSERT_TRUE(s.endSession(60s)) << s.log();
}

INSTANTIATE_TEST_SUITE_P(Disk, FullDiskRootsReserve, ::testing::Values(ScratchDisk::Kind::Ext4), CaseName);

INSTANTIATE_TEST_SUITE_P(Disk, FullDisk, ::testing::Values(ScratchDisk::Kind::Tmpfs, ScratchDisk::Kind::Ext4),
                         CaseName);

}  // namespace
}  // namespace kvtest
