// Converted fax files keep their bytes: text pages in both fonts and resolutions, picture
// pages with every placement, and a fax file decoded to TIFF give the same files, byte for
// byte, as the straightforward coder they were first written with (pixel-by-pixel runs,
// each glyph drawn and each line coded anew). The digests below were taken from it, so a
// faster coder, renderer or decoder must not change a single bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/unpacker.h"
#include "support/tempdir.h"

namespace {

// FNV-1a over a file's bytes, the header's creation time (bytes 6 to 9) left out.
uint64_t fileDigest(const std::string& path, bool apf) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (apf && i >= 6 && i < 10) continue;
        h = (h ^ uint8_t(bytes[i])) * 1099511628211ull;
    }
    return bytes.empty() ? 0 : h;
}

// Three pages of text: every character from blank to 255, tabs, short and long lines,
// runs of repeated lines.
std::string sampleText() {
    std::string s;
    for (int i = 0; i < 150; ++i) {
        std::string line;
        switch (i % 5) {
            case 0:
                for (int c = 32 + i % 7; c < 256; c += 3) line += char(c);
                break;
            case 1: line = "Line " + std::to_string(i) + "\tof a letter:\tthe quick brown fox"; break;
            case 2: line = std::string(size_t(i % 40), '-') + "|" + std::string(size_t(i % 13), '#'); break;
            case 3: line = ""; break;
            default: line = "WWWW MMMM iiii llll 0123456789 " + std::to_string(i * 7919); break;
        }
        s += line + "\r\n";
    }
    return s;
}

// A page of strokes, blocks and single pixels, `width` x `height`.
kv::fax::TMonoBitmap samplePicture(int width, int height, unsigned seed) {
    kv::fax::TMonoBitmap bm;
    bm.Width = width;
    bm.Height = height;
    bm.Stride = (width + 7) / 8;
    bm.Bits.assign(size_t(bm.Stride) * size_t(height), 0);
    uint32_t x = seed;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    auto set = [&](int px, int y) {
        if (px >= 0 && px < width) bm.Row(y)[px / 8] |= uint8_t(0x80 >> (px % 8));
    };
    for (int y = 0; y < height; ++y) {
        if (y % 40 < 20) {
            for (int px = int(next() % 30); px < width; px += 6 + int(next() % 40))
                for (int k = int(next() % 7); k >= 0; --k) set(px + k, y);
        } else if (y % 40 < 24) {
            for (int px = 100; px < width - 100; ++px) set(px, y);  // a rule
        } else if (y % 97 == 0) {
            for (int px = 0; px < width; ++px) set(px, y);  // solid black line
        }
        set(width - 1, y);  // the last pixel black
    }
    return bm;
}

// The conversions whose bytes must not change: text (standard font at normal and high
// resolution, small font) and pictures (double width and centred, margins, high resolution,
// a wide line), then the first text file decoded to TIFF.
std::vector<uint64_t> conversionDigests(const std::filesystem::path& dir) {
    using namespace kv::fax;
    std::vector<uint64_t> out;
    const std::string txt = (dir / "sample.txt").string();
    std::ofstream(txt, std::ios::binary) << sampleText();
    struct TextCase { bool high; int glyphBytes; int perPage; };
    const TextCase texts[] = {{false, 48, 60}, {true, 48, 60}, {false, 16, 0}};
    int k = 0;
    for (const TextCase& c : texts) {
        auto rec = InitTextConverter();
        SetTextLinesPerPage(*rec, c.perPage);
        SetFaxConverterResolution(*rec, c.high);
        LoadFaxFont(*rec, "", c.glyphBytes, c.high);
        const std::string apf = (dir / ("text" + std::to_string(k++) + ".apf")).string();
        out.push_back(ConvertDocument(*rec, txt, apf) == 0 ? fileDigest(apf, true) : 1);
    }
    struct PictureCase { int width; uint16_t options; int margin; bool high; bool wide; };
    const PictureCase pictures[] = {{800, coDoubleWidth | coCenterImage, 0, false, false},
                                    {1728, 0, 37, false, false},
                                    {1000, coCenterImage, 0, true, false},
                                    {2048, coHalfHeight, 50, false, true}};
    for (const PictureCase& c : pictures) {
        TFxFaxConverter cvt;
        cvt.SetTopMargin(3);
        cvt.SetLeftMargin(c.margin);
        cvt.SetOptions(TFaxCvtOptionsSet(c.options | coYield));
        cvt.SetResolution(c.high ? frHigh : frNormal);
        cvt.SetWidth(c.wide ? fwWide : fwNormal);
        const std::string apf = (dir / ("picture" + std::to_string(k++) + ".apf")).string();
        cvt.SetOutFileName(apf);
        cvt.ConvertBitmapToApf(samplePicture(c.width, 300, unsigned(k)));
        out.push_back(fileDigest(apf, true));
    }
    const std::string tif = (dir / "text0.tif").string();
    out.push_back(UnpackApfToTiff((dir / "text0.apf").string(), tif) ? fileDigest(tif, false) : 1);
    return out;
}

}  // namespace

TEST(CodedPages, SameBytesAsBefore) {
    kvtest::TempDir dir;
    const uint64_t expected[] = {
        0xe4e4460cbe669607ull,
        0x510eecf2f0493346ull,
        0xcec9da1fa6da41f0ull,
        0xce56b04aa3e9f248ull,
        0xf6015976b201a7abull,
        0xd4fa5ae41687f70cull,
        0x67eda73cf391f1c2ull,
        0x2d6a00d0c0c6b05bull,
    };
    const char* names[] = {"text, standard font", "text, standard font, high resolution", "text, small font",
                           "picture, double width, centred", "picture, margin 37",
                           "picture, centred, high resolution", "picture, wide, half height", "text as TIFF"};
    const std::vector<uint64_t> got = conversionDigests(dir.path());
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << names[i];
}
