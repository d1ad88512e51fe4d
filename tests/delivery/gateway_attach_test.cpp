// The gateway's attachment conversion: hostile file and entry names, zip bombs and
// archives of too many entries stay inside the mail's folder and within the caps; every
// handled type becomes fax pages, joined and zipped for the job.
#include "delivery/raattach.h"
#include "gateway_support.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace kv;
using namespace kv::delivery;
using namespace kvtest;
namespace fs = std::filesystem;

// Every file below a folder, as relative paths.
std::set<std::string> treeOf(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

class GatewayAttachments : public ::testing::Test {
protected:
    TempDir root{"kvgwatt"};
    fs::path folder = root.path() / "Attachments" / "msg1";
    fs::path work = root.path() / "working";
    std::vector<std::string> logged;
    void SetUp() override {
        fs::create_directories(folder);
        fs::create_directories(work);
        fs::create_directories(root.path() / "etc");
    }
    TRAAttachments make(AttachmentLimits limits = {}) {
        return TRAAttachments(folder.string(), work.string(), [this](const std::string& t) { logged.push_back(t); },
                              std::chrono::milliseconds(0), limits);
    }
    int pagesOfJob(const AttachmentResult& r) {
        int err = 0;
        zip_t* z = zip_open(r.jobZip.c_str(), ZIP_RDONLY, &err);
        if (!z) return -1;
        EXPECT_EQ(zip_get_num_entries(z, 0), 1);
        EXPECT_STREQ(zip_get_name(z, 0, 0), "JobBlobApf.apf");
        zip_discard(z);
        return make().PagesInApfFile((folder / "JobBlobApf.apf").string());
    }
};

TEST_F(GatewayAttachments, NamesFromOutsideBecomeBaseNamesOrAreRefused) {
    struct Case {
        std::string name;
        std::optional<std::string> safe;
    } cases[] = {
        {"report.txt", "report.txt"}, {"../x", "x"},     {"/etc/x", "x"},       {"a\\..\\x", "x"},
        {"dir/sub/", std::nullopt},   {"..", std::nullopt}, {".", std::nullopt}, {"", std::nullopt},
        {"-rf.txt", std::nullopt},    {"a\nb.txt", std::nullopt}, {"tab\t.txt", std::nullopt},
        {std::string(256, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SafeAttachmentName(c.name), c.safe) << c.name;
}

TEST_F(GatewayAttachments, HostileNamesWriteNothingOutsideTheMailFolder) {
    const auto before = treeOf(root.path());
    // A link planted under an attachment's name is replaced, not followed.
    fs::create_symlink(root.path() / "etc" / "target", folder / "x");
    const std::string zip = zipFile(root.path(), {{"../../evil.txt", "evil"}, {"/abs/abs.txt", "abs"},
                                                  {"sub\\..\\..\\win.txt", "win"}, {"dir/", ""}, {"..", "dots"}});
    AttachmentResult r;
    ASSERT_TRUE(make().ProcessAttachments({{"../x", "one"}, {"/etc/x", "two"}, {"a\\..\\x", "three"},
                                           {"..", "refused"}, {"-rf", "refused"}, {"bundle.zip", zip}},
                                          r));
    auto after = treeOf(root.path());
    for (const auto& p : before) after.erase(p);
    // Only the mail's own folder changed.
    for (const auto& p : after) EXPECT_TRUE(p.starts_with("Attachments/msg1/")) << p;
    EXPECT_FALSE(fs::exists(root.path() / "etc" / "target"));
    EXPECT_EQ(readFile(folder / "x"), "three");  // the last of the same name wins
    EXPECT_FALSE(fs::is_symlink(folder / "x"));
    EXPECT_EQ(readFile(folder / "evil.txt"), "evil");
    EXPECT_EQ(readFile(folder / "abs.txt"), "abs");
    EXPECT_EQ(readFile(folder / "win.txt"), "win");
    EXPECT_EQ(r.pages, 3);  // the three text files, one page each
}

TEST_F(GatewayAttachments, ZipBombAndTooManyEntriesFailWithinTheCaps) {
    AttachmentLimits limits;
    limits.maxUnpackedBytes = 1 << 20;
    AttachmentResult r;
    const std::string bomb = zipFile(root.path(), {{"small.txt", "hello"}, {"bomb.txt", std::string(8 << 20, '\0')}});
    EXPECT_LT(bomb.size(), 64u << 10);
    EXPECT_FALSE(make(limits).ProcessAttachments({{"bomb.zip", bomb}}, r));
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(folder)) total += fs::file_size(e.path());
    EXPECT_LT(total, (1u << 20) + bomb.size() + 1);
    EXPECT_FALSE(fs::exists(folder / "bomb.txt"));

    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 10000; ++i) many.push_back({"f" + std::to_string(i) + ".dat", "x"});
    EXPECT_FALSE(make().ProcessAttachments({{"many.zip", zipFile(root.path(), many)}}, r));
    size_t files = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++files;
    EXPECT_EQ(files, 1u);  // the archive itself, nothing unpacked
    bool told = false;
    for (const auto& l : logged) told |= l.find("more than 1000 entries") != std::string::npos;
    EXPECT_TRUE(told);
}

TEST_F(GatewayAttachments, EveryHandledTypeBecomesPagesOfOneDocument) {
    AttachmentResult r;
    const std::string zip = zipFile(root.path(), {{"inner/b.txt", "zipped text\r\n"}, {"c.tif", sharedStripTiff(1, 1728, 1100)}});
    ASSERT_TRUE(make().ProcessAttachments({{"a.TXT", "plain text\r\nsecond line\r\n"},
                                           {"d.tif", sharedStripTiff(3, 1728, 2200)},
                                           {"e.pcx", pcxFile(300, 200)},
                                           {"f.dcx", dcxFile({pcxFile(200, 100), pcxFile(100, 50)})},
                                           {"g.bmp", bmpFile(200, 120)},
                                           {"h.rtf", rtfFile(20)},
                                           {"bundle.zip", zip},
                                           {"ignored.doc", "not handled"},
                                           {"cover.fcp", "cover template"}},
                                          r))
        << ::testing::PrintToString(logged);
    // a, b (zipped), c (zipped), d x3, e, f x2, g, h
    EXPECT_EQ(r.pages, 11);
    EXPECT_EQ(pagesOfJob(r), 11);
    EXPECT_TRUE(r.coverFound);
    EXPECT_EQ(fs::path(r.coverPath).filename(), "cover.fcp");
    EXPECT_TRUE(fs::exists(folder / "zzzh.txt"));
    // The TIFF's page files are gone from the work folder.
    EXPECT_TRUE(fs::is_empty(work));
}

// A few bytes can stand for thousands of pages: a document over the cap is refused, a TIFF
// before any of its pages is made.
TEST_F(GatewayAttachments, MorePagesThanTheCapMakeNoDocument) {
    AttachmentLimits cap;
    cap.maxPages = 3;
    struct Case {
        std::string what;
        std::vector<GatewayAttachment> files;
        bool over;
    } cases[] = {
        {"3 pages in all", {{"a.txt", "1\f2"}, {"d.tif", sharedStripTiff(1, 1728, 100)}}, false},
        {"a text of 4 pages", {{"a.txt", "1\f2\f3\f4"}}, true},
        {"two texts of 2 pages", {{"a.txt", "1\f2"}, {"b.txt", "3\f4"}}, true},
        {"a TIFF of 4 pages", {{"d.tif", sharedStripTiff(4, 1728, 100)}}, true},  // last: see below
    };
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        logged.clear();
        AttachmentResult r;
        EXPECT_EQ(make(cap).ProcessAttachments(c.files, r), !c.over) << c.what << ::testing::PrintToString(logged);
        EXPECT_EQ(r.tooManyPages, c.over) << c.what;
        EXPECT_EQ(fs::exists(folder / "JobBlobZip.Zip"), !c.over) << c.what;
        if (!c.over) {
            EXPECT_EQ(r.pages, 3) << c.what;
        }
        EXPECT_TRUE(fs::is_empty(work)) << c.what;
    }
    EXPECT_FALSE(fs::exists(folder / "d.apf"));  // the TIFF over the cap was never converted
}

TEST_F(GatewayAttachments, CoverOnlyAndBrokenFiles) {
    AttachmentResult r;
    ASSERT_TRUE(make().ProcessAttachments({{"cover.fcp", "cover template"}, {"notes.doc", "x"}}, r));
    EXPECT_EQ(r.pages, 0);
    EXPECT_TRUE(r.coverFound);
    EXPECT_FALSE(fs::exists(r.jobZip));

    for (const auto& bad : std::vector<GatewayAttachment>{{"broken.tif", "not a tiff"}, {"broken.zip", "not a zip"},
                                                          {"broken.pcx", "no"}, {"broken.apf", "no apf"}}) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        EXPECT_FALSE(make().ProcessAttachments({{"fine.txt", "fine"}, bad}, r)) << bad.fileName;
    }
}

}  // namespace
