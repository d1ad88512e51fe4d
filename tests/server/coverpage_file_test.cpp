// The cover page as files: the BMP the renderer saves, the APF the conversion makes of
// it (read back through the fax engine), and the failures of both.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "coverpage_support.h"
#include "fax/imaging/faxcvtcomp.h"
#include "platform/prompter.h"
#include "support/processstate.h"
#include "coverpage/coverpage.h"

namespace {

using namespace kv::server;
using kvtest::TpfWriter;

// Runs a cover template through both file steps: rendering to a BMP, then converting that BMP to
// an APF, which the fax unpacker reads back. Each test builds its template in a temporary
// directory and judges the outcome by the returned result and the files on disk. Two further
// witnesses are the prompts recorded by a headless prompter, installed before rendering starts,
// and the status texts passed to the conversion's callback. A BMP stores its header numbers low
// byte first, so they are assembled here byte by byte, whatever the byte order of the host.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(s.at(at + size_t(i)));
    return v;
}

class CoverPageFiles : public ::testing::Test {
protected:
    // The test keeps its own pointer to the prompter it installs, because records() is read after
    // the call to see whether an administrator was told.
    void SetUp() override {
        prompts_ = std::make_shared<kv::HeadlessPrompter>(kv::HeadlessPrompter::Answers{},
                                                           [](kv::PromptKind, const std::string&) {});
        state_.prompter(prompts_);
    }

    // With the default name, calls within one test share a single path, so the loop over damaged
    // templates relies on each write replacing the one before.
    std::string writeTemplate(const std::vector<uint8_t>& bytes, const std::string& name = "cover.tpf") {
        const std::string path = (dir_ / name).string();
        kvtest::writeFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    // Members are destroyed in reverse order: the process state goes first, then this reference to
    // the prompter, and the directory last.
    kvtest::TempDir dir_{"kvcover"};
    std::shared_ptr<kv::HeadlessPrompter> prompts_;
    kvtest::ProcessState state_;
};

TEST_F(CoverPageFiles, PageBecomesAOnePageApfAtEitherResolution) {
    const std::string tpl = writeTemplate(kvtest::coverTemplate([](TpfWriter& t) {
        kvtest::staticText(t, "Title", 100, 100, "Fax for $R");
        kvtest::element(t, "TShape", "Frame", 10, 10, 580, 880).end();
    }));
    const std::string bmp = (dir_ / "0123456789ABCDEF0123456789ABCDEF.bmp").string();
    const TCoverPageResult page = RenderCoverPage(tpl, kvtest::jobValues(), bmp);
    ASSERT_TRUE(page.Ok()) << page.Error;
    EXPECT_EQ(page.Path, bmp);

    // A 1728 x 2236 bitmap of one bit per pixel.
    const std::string file = kvtest::readFile(bmp);
    // The checks below index up to offset 28, so a short file has to stop the test here. In a BMP
    // header the width is at 18, the height at 22 and the bits per pixel at 28.
    ASSERT_GT(file.size(), 62u);
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(le32(file, 18), 1728u);
    EXPECT_EQ(le32(file, 22), 2236u);
    EXPECT_EQ(uint8_t(file[28]), 1);

    std::vector<std::string> status;
    // The flag selects the resolution: false gives the high-resolution APF, true (further down)
    // the normal one with half the rows.
    const TCoverPageResult high = BuildCoverPageApf(bmp, false, [&](const std::string& s) { status.push_back(s); });
    ASSERT_TRUE(high.Ok()) << high.Error;
    EXPECT_EQ(high.Path, (dir_ / "0123456789ABCDEF0123456789ABCDEF.apf").string());
    EXPECT_EQ(status, (std::vector<std::string>{"Building Cover Page...", "Cover Page Done"}));

    kv::fax::TFxFaxUnpacker unpacker;
    unpacker.SetInFileName(high.Path);
    EXPECT_EQ(unpacker.GetPageCount(), 1);
    EXPECT_TRUE(unpacker.IsHighResolution());
    // Scaling is turned off before decoding, so the height checked is that of the stored rows.
    unpacker.AutoScaleMode = kv::fax::asNone;
    const kv::fax::TMonoBitmap decoded = kv::fax::WidenBitmap(unpacker.DecodePageToBitmap(1), 1728);
    ASSERT_EQ(decoded.Height, 2236);
    // The frame's corner and the title come through where the page had them.
    EXPECT_TRUE(decoded.Black(kvtest::pageX(10), kvtest::pageY(10)));
    // Design (100, 100) scales to (288, 248). The frame runs from about x = 28 to x = 1699 on the
    // page, well outside this region, so ink found here belongs to the title.
    EXPECT_FALSE(kvtest::inkBox(decoded, 288, 248, 700, 320).empty());

    // Both conversions start from the same BMP. Removing the first result keeps a leftover
    // high-resolution file from standing in for the second.
    std::filesystem::remove(high.Path);
    const TCoverPageResult normal = BuildCoverPageApf(bmp, true);
    ASSERT_TRUE(normal.Ok()) << normal.Error;
    kv::fax::TFxFaxUnpacker normalReader;
    normalReader.SetInFileName(normal.Path);
    EXPECT_EQ(normalReader.GetPageCount(), 1);
    EXPECT_FALSE(normalReader.IsHighResolution());
    normalReader.AutoScaleMode = kv::fax::asNone;
    EXPECT_EQ(normalReader.DecodePageToBitmap(1).Height, 2236 / 2);
    EXPECT_TRUE(prompts_->records().empty());
}

TEST_F(CoverPageFiles, DamagedTemplatesLeaveNoBitmap) {
    const std::vector<uint8_t> good = kvtest::coverTemplate([](TpfWriter& t) { kvtest::staticText(t, "T", 1, 1, "x"); });
    std::string deep = "TPF0";
    // Each 17-byte round opens a panel: name length 14, the class name, an empty component name
    // and an empty property list. None is closed, so the depth limit has to fire before the data
    // runs out.
    for (int i = 0; i < 100; ++i) deep += std::string("\x0ETDesignerPanel\x00\x00", 17);
    // Each case expects a fragment of the message. The picture's length bytes 00 00 00 10 claim
    // 268,435,456 bytes where only a few follow.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 5), "runs past the end"},
        {"length past the end",
         kvtest::coverTemplate([](TpfWriter& t) { t.begin("TImage", "I").raw(std::string("\x0CPicture.Data\x0A\x00\x00\x00\x10", 18)).end(); }),
         "runs past the end"},
        {"unknown class", kvtest::coverTemplate([](TpfWriter& t) { t.begin("TWebBrowser", "W").end(); }), "Class TWebBrowser not found"},
        {"deep nesting", std::vector<uint8_t>(deep.begin(), deep.end()), "nested deeper"},
        {"empty file", {}, "signature"},
    };
    for (const auto& c : cases) {
        // Every case aims at the same output path, so a bitmap left by one would also fail the
        // cases after it.
        const std::string bmp = (dir_ / "page.bmp").string();
        const TCoverPageResult r = RenderCoverPage(writeTemplate(c.bytes), kvtest::jobValues(), bmp);
        EXPECT_FALSE(r.Ok()) << c.what;
        EXPECT_NE(r.Error.find(c.error), std::string::npos) << c.what << ": " << r.Error;
        EXPECT_FALSE(std::filesystem::exists(bmp)) << c.what;
    }
    const TCoverPageResult missing = RenderCoverPage((dir_ / "none.tpf").string(), kvtest::jobValues(),
                                                     (dir_ / "page.bmp").string());
    EXPECT_NE(missing.Error.find("Cannot open file"), std::string::npos) << missing.Error;
    EXPECT_TRUE(prompts_->records().empty());  // template failures go to the caller only
}

TEST_F(CoverPageFiles, FailureToSaveIsReportedToTheAdministrator) {
    const std::string tpl = writeTemplate(kvtest::coverTemplate([](TpfWriter& t) { kvtest::staticText(t, "T", 1, 1, "x"); }));
    // The template is good and only the target's parent folder is absent, which puts the failure
    // in the saving step.
    const std::string bmp = (dir_ / "no such folder" / "page.bmp").string();
    const TCoverPageResult r = RenderCoverPage(tpl, kvtest::jobValues(), bmp);
    EXPECT_FALSE(r.Ok());
    // rfind with position 0 tests for a prefix: the reason for the failure may follow it.
    EXPECT_EQ(r.Error.rfind("Error Generating Cover Page Image: ", 0), 0u) << r.Error;
    ASSERT_EQ(prompts_->records().size(), 1u);
    EXPECT_EQ(prompts_->records()[0].kind, kv::PromptKind::Error);
    EXPECT_EQ(prompts_->records()[0].text, r.Error);
    EXPECT_FALSE(std::filesystem::exists(bmp));
}

TEST_F(CoverPageFiles, ConversionFailureGivesNoApf) {
    // The text opens with the BM signature, so a look at the first two bytes alone would not
    // reject it.
    kvtest::writeFile(dir_ / "broken.bmp", "BM this is no bitmap");
    std::vector<std::string> status;
    const TCoverPageResult r =
        BuildCoverPageApf((dir_ / "broken.bmp").string(), false, [&](const std::string& s) { status.push_back(s); });
    EXPECT_FALSE(r.Ok());
    EXPECT_FALSE(r.Error.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "broken.apf"));
    // The closing status arrives after a failure too. It marks the end of the work, and success
    // has to be read from the result.
    EXPECT_EQ(status.back(), "Cover Page Done");
}

}  // namespace
