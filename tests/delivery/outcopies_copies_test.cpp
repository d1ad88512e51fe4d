// Folder copies of sent faxes: names, subfolders, TIFF against PDF as the poppler and
// libtiff tools read them, names that try to leave the folder, and serial numbers that
// stay unique while several updaters copy at once.
#include "delivery/outcopies.h"
#include "delivery/supdater.h"

#include "platform/folders.h"
#include "storage/funcs.h"
#include "updater_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

using namespace kvtest;
using namespace kv::delivery;
namespace fs = std::filesystem;

namespace {

// Checks folder copies first through direct calls to SaveOutgoingToFolder() and CopySerial, then
// through two updater threads working on posted jobs. A direct call returns the path it wrote, or
// an empty string when there is no copy, and the tests judge folder, name and page count from that
// path. today() supplies the folder name expected for dated copies. The serial tests let several
// threads draw from one counter and compare both the numbers used and the reports of the next
// number.
std::string today() {
    const kv::CivilDateTime c = kv::decodeDateTime(kv::nowDateTime());
    // A date such as 12-15-2026 needs 10 characters and the closing zero, so 16 is enough.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", c.month, c.day, c.year);
    return buf;
}

TEST(OutgoingCopies, NamesSubfoldersAndFormats) {
    struct Case {
        const char* what;
        bool nameFolders, dated, pdf;
        // Empty means no serial, and the name is then made from the time.
        std::optional<int32_t> serial;
        std::string folder;  // below the save folder
        const char* name;    // pattern of the file name
    };
    // A time name has 17 digits, or 9 when the copy goes into a dated folder. A serial replaces
    // the time and is padded to eight digits, so 42 becomes 00000042.
    const Case cases[] = {
        {"plain", false, false, false, {}, "", "[0-9]{17}(am|pm)\\.tif"},
        {"per submitter", true, false, false, {}, "WS12", "[0-9]{17}(am|pm)\\.tif"},
        {"dated", false, true, false, {}, today(), "[0-9]{9}(am|pm)\\.tif"},
        {"both", true, true, false, {}, "WS12/" + today(), "[0-9]{9}(am|pm)\\.tif"},
        {"serial wins over the time", true, true, false, 42, "WS12/" + today(), "00000042\\.tif"},
        {"pdf", false, false, true, {}, "", "[0-9]{17}(am|pm)\\.pdf"},
        {"pdf with serial", false, false, true, 7, "", "00000007\\.pdf"},
    };
    TempDir dir("kvcopies");
    const std::string fax = makeFax(dir / "work" / "Job5.apf", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path save = dir / ("save-" + std::string(c.what));
        fs::create_directories(save);
        // The blanks around the name must be trimmed, because the expected folder is plain WS12.
        const std::string written = SaveOutgoingToFolder(fax, " WS12 ", {save.string(), c.nameFolders, c.dated, c.pdf}, c.serial);
        ASSERT_FALSE(written.empty());
        const fs::path p(written);
        // Appending an empty path would add a trailing separator, and "save/" does not compare
        // equal to "save", so the case without a subfolder is kept apart.
        EXPECT_EQ(p.parent_path(), c.folder.empty() ? save : save / c.folder);
        EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(c.name))) << p.filename();
        if (c.pdf) {
            EXPECT_EQ(pdfPages(written), 2);
            EXPECT_FALSE(fs::exists(fs::path(written).replace_extension(".tif"))) << "the TIFF goes once the PDF exists";
        } else {
            EXPECT_TRUE(tiffinfoAccepts(written));
            EXPECT_EQ(tiffPages(written), 2);
        }
    }
    EXPECT_TRUE(fs::exists(fax)) << "the sent file itself is left to the updater";
}

// A missing save folder, an empty folder name and a missing fax all end in an empty return value.
TEST(OutgoingCopies, NoCopyWithoutFolderOrFile) {
    TempDir dir("kvcopies");
    const std::string fax = makeFax(dir / "Job1.apf", 1);
    EXPECT_EQ(SaveOutgoingToFolder(fax, "WS12", {(dir / "missing").string(), false, false, false}, {}), "");
    EXPECT_FALSE(fs::exists(dir / "missing")) << "the base folder is not made";
    EXPECT_EQ(SaveOutgoingToFolder(fax, "WS12", {"", true, true, false}, {}), "");
    EXPECT_EQ(SaveOutgoingToFolder((dir / "none.apf").string(), "WS12", {dir.path().string(), false, false, false}, {}),
              "");
}

TEST(OutgoingCopies, SubmitterNameStaysOneFolder) {
    TempDir dir("kvcopies");
    const std::string fax = makeFax(dir / "Job1.apf", 1);
    const fs::path save = dir / "save";
    fs::create_directories(save);
    for (const char* name : {"../../evil", "..", "a\\b"}) {
        SCOPED_TRACE(name);
        const std::string written = SaveOutgoingToFolder(fax, name, {save.string(), true, false, false}, {});
        ASSERT_FALSE(written.empty());
        // The copy must lie exactly one level below the save folder. If "../../evil" were used as
        // it stands, this would give save/../.. instead.
        EXPECT_EQ(fs::path(written).parent_path().parent_path(), save);
    }
    // Two steps up from save is the folder that holds dir, so that is where the first name would
    // lead.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil"));
    EXPECT_TRUE(kv::isSafePathComponent("WS12"));
    EXPECT_FALSE(kv::isSafePathComponent("x/y"));
    EXPECT_FALSE(kv::isSafePathComponent(""));
}

TEST(CopySerial, SharedPerFolderAndReportedInOrder) {
    TempDir dir("kvserial");
    auto a = CopySerial::forFolder(dir.path().string(), 10);
    // The trailing slash spells the same folder differently and must still find the existing
    // counter.
    auto b = CopySerial::forFolder(dir.path().string() + "/", 5);
    EXPECT_EQ(a, b) << "one counter per data folder";
    EXPECT_EQ(b->current(), 10) << "a lower setting never moves it back";

    std::mutex m;
    std::vector<int32_t> taken, reported;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // take() returns the number drawn and passes the one after it to the callback: the
                // first draw gives 10 and reports 11.
                const int32_t n = a->take([&](int32_t next) {
                    // This guard ends with the callback, before the same thread locks m again
                    // below. Holding m across take() would deadlock, as std::mutex cannot be
                    // locked twice by one thread.
                    std::lock_guard<std::mutex> g(m);
                    reported.push_back(next);
                });
                std::lock_guard<std::mutex> g(m);
                taken.push_back(n);
            }
        });
    for (auto& t : threads) t.join();
    // Four threads with 200 draws each make 800; a number given out twice would collapse in the
    // set and lower the count.
    EXPECT_EQ(std::set<int32_t>(taken.begin(), taken.end()).size(), 800u);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << "reports arrive in the order taken";
    // The start of 10 plus 800 draws.
    EXPECT_EQ(reported.back(), 810);
}

TEST(OutgoingCopies, TwoUpdatersAtOnceNeverShareAName) {
    SentRig sent;
    auto& folder = sent.folder;
    auto& rig = sent.rig;
    const fs::path save = folder.data.path() / "Outgoing";
    fs::create_directories(save);
    std::vector<std::shared_ptr<TSUpdaterThread>> threads;
    for (int modem = 1; modem <= 2; ++modem) {
        auto s = sent.settings(modem);
        s.saveToFolder = true;
        s.folderName = save.string();
        s.useSerial = true;
        s.serial = 42;  // both start from the same setting
        threads.push_back(std::make_shared<TSUpdaterThread>(rig.loop, s));
    }
    for (int k = 0; k < 6; ++k) {
        // Even k goes to modem 1 and odd k to modem 2, three jobs each.
        const int modem = 1 + k % 2;
        const int job = folder.addJob("Ann", "WS12");
        auto r = sent.attempt(job, modem, 0, 1000, 0);
        threads[size_t(modem - 1)]->post(kv::evl::Message(kv::server::WM_UPDATESENTINTHREAD, 0, 0, std::move(r)));
    }
    // Both threads start before either is finished. A single loop doing start and finish would run
    // them one after the other and never let them compete.
    for (auto& t : threads) rig.start(t);
    for (auto& t : threads) rig.finish(t);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(save)) names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"00000042.tif", "00000043.tif", "00000044.tif",
                                               "00000045.tif", "00000046.tif", "00000047.tif"};
    EXPECT_EQ(names, expected);
    std::vector<intptr_t> reported;
    for (const auto* s : rig.all(kv::server::WM_OUTSERIALCHANGED)) reported.push_back(s->wparam);
    // Left unsorted, since the order itself is checked: even from two threads the reports must
    // rise, each one above the number in the file name.
    EXPECT_EQ(reported, (std::vector<intptr_t>{43, 44, 45, 46, 47, 48}));
}

}  // namespace
