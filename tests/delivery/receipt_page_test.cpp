// Receipt pages: their text lines, the page's size and resolution, the lines where they
// belong (against the same lines drawn here), the framed thumbnail in the page's
// proportions, and the page appended to the fax's TIFF or put in its place.
#include "delivery/receiptmaker.h"

#include "print_support.h"
#include "storage/funcs.h"
#include "support/tempdir.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace kv;
using namespace kv::delivery;
using namespace kvtest;
using kv::fax::TMonoBitmap;

namespace {

// Text lines drawn the way a receipt should show them: each at the left edge plus ten
// pixels, one under the other, in bold monospace on a 96 dpi canvas.
struct DrawnText {
    TMonoBitmap bitmap;
    // In pixels. The tests use it as the unit for finding a line's rows: line i, counted from 0,
    // fills the rows from i * lineHeight up to (i + 1) * lineHeight.
    int lineHeight = 0;  // of the large font
};

// Draws the text independently of TReceiptMaker, with Pango on a cairo canvas of the receipt's
// size, and turns the result into a one-bit page that can be compared with the raster read back
// from the TIFF.
DrawnText drawExpected(const std::vector<std::string>& lines, const std::string& note) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, kReceiptWidth, kReceiptHeight);
    cairo_t* cr = cairo_create(s);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* opts = cairo_font_options_create();
    // Without antialiasing and with full hinting the glyphs come out as plain black and white, so
    // the comparison does not depend on how grey edges are rounded.
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_FULL);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), opts);
    // Sets how points become pixels: at 96 dpi a font of n points is n * 96 / 72 pixels. Another
    // value would move every line.
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), 96);
    cairo_font_options_destroy(opts);
    auto font = [&](int points) {
        const std::string spec = std::string(kReceiptFontFamily) + " Bold " + std::to_string(points);
        PangoFontDescription* d = pango_font_description_from_string(spec.c_str());
        pango_layout_set_font_description(layout, d);
        pango_font_description_free(d);
        // The font options and the resolution were changed on the context after the layout was
        // made, so the layout has to be told to drop what it worked out before.
        pango_layout_context_changed(layout);
    };
    auto show = [&](int y, const std::string& text) {
        pango_layout_set_text(layout, text.c_str(), -1);
        cairo_move_to(cr, kReceiptTextLeft, y);
        pango_cairo_show_layout(cr, layout);
    };
    DrawnText out;
    font(kReceiptTextPoints);
    pango_layout_set_text(layout, "Ay", -1);
    PangoRectangle logical;
    // Takes the logical rectangle and not the ink, so the height is the font's line spacing and
    // doesn't depend on which letters are measured.
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    out.lineHeight = logical.height;
    for (size_t i = 0; i < lines.size(); ++i) show(int(i) * out.lineHeight, lines[i]);
    font(kReceiptNotePoints);
    show(int(lines.size() + 1) * out.lineHeight, note);
    // Pending drawing must reach the memory before the pixels are read directly.
    cairo_surface_flush(s);
    auto& bm = out.bitmap;
    bm.Width = kReceiptWidth;
    bm.Height = kReceiptHeight;
    bm.Stride = (bm.Width + 7) / 8;
    bm.Bits.assign(size_t(bm.Stride) * size_t(bm.Height), 0);
    const uint8_t* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Copies the 8-bit canvas into packed bits, the leftmost pixel in the highest bit: x = 10 goes
    // to byte 1 with mask 0x20. Cairo may pad its rows, so its own stride is used for reading.
    for (int y = 0; y < bm.Height; ++y)
        for (int x = 0; x < bm.Width; ++x)
            if (data[size_t(y) * size_t(stride) + size_t(x)] >= 128) bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
    // Released only now, because `data` points into the surface's own memory.
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return out;
}

// The band of rows [from, to) of a bitmap.
TMonoBitmap rows(const TMonoBitmap& b, int from, int to) {
    TMonoBitmap out = b;
    // The end is clamped to the bitmap, the start is not, so `from` must lie within it. Width and
    // stride are kept from the copy, and the band therefore starts on a whole row.
    out.Height = std::max(0, std::min(to, b.Height) - from);
    out.Bits.assign(b.Bits.begin() + ptrdiff_t(size_t(from) * size_t(b.Stride)),
                    b.Bits.begin() + ptrdiff_t(size_t(from + out.Height) * size_t(b.Stride)));
    return out;
}

std::unique_ptr<server::TIReceiptRecord> received(const std::string& result) {
    auto r = std::make_unique<server::TIReceiptRecord>();
    r->receivedFrom = "555 0101 Acme";
    r->result = result;
    r->date = "03/14/2026";
    r->time = "9:26 AM";
    r->pages = 1;
    // Durations are fractions of a day: 3723 seconds over 86400, shown on the receipt as 01:02:03.
    r->duration = (1 * 3600 + 2 * 60 + 3) / 86400.0;
    r->modemNumber = 2;
    r->faxIndex = 4711;
    return r;
}

std::unique_ptr<server::TOReceiptRecord> sent(const std::string& result) {
    auto r = std::make_unique<server::TOReceiptRecord>();
    r->sentTo = "Jane Roe";
    r->faxNumber = "555-0199";
    r->result = result;
    r->date = "03/15/2026";
    r->time = "4:05 PM";
    r->pages = 3;
    // 75 seconds, shown as 00:01:15.
    r->duration = 75 / 86400.0;
    r->submittedBy = "jroe";
    r->faxIndex = 12;
    r->modemNumber = 1;
    return r;
}

class Receipt : public ::testing::Test {
protected:
    TempDir dir{"kvreceipt"};
};

TEST_F(Receipt, TextLinesOfBothKinds) {
    TReceiptMaker in;
    // The trailing space is ignored when choosing the confirmation heading, but the status line
    // below still shows the result as it came, "OK " with its space.
    in.Fill(*received("OK "));  // trimmed before it is judged
    ASSERT_TRUE(in.BuildReceiptText());
    const std::vector<std::string> want = {"",
                                           "",
                                           "Korvel Fax Server Version " + GetExeVersion(),
                                           "RECEIVED FAX CONFIRMATION",
                                           std::string(38, '-'),
                                           "Status: OK ",
                                           "Date: 03/14/2026",
                                           "Time: 9:26 AM",
                                           "Pages: 1",
                                           "Duration: 01:02:03",
                                           "Received From: 555 0101 Acme",
                                           "Modem Number: 2",
                                           "Server Job #: 4711"};
    EXPECT_EQ(in.Lines(), want);

    TReceiptMaker out;
    out.Fill(*sent("Cancel requested"));
    ASSERT_TRUE(out.BuildReceiptText());
    const auto& l = out.Lines();
    // Ten lines are common to both kinds. A received fax adds three and a sent one five, which
    // makes 13 and 15; the note and the thumbnail move down accordingly.
    ASSERT_EQ(l.size(), 15u);
    // A result other than OK turns the heading into an error report.
    EXPECT_EQ(l[3], "SENT FAX ERROR REPORT");
    EXPECT_EQ(l[9], "Duration: 00:01:15");
    EXPECT_EQ(std::vector<std::string>(l.begin() + 10, l.end()),
              (std::vector<std::string>{"Sent To: Jane Roe", "Fax Number: 555-0199", "Modem Number: 1",
                                        "Server Job #: 12", "Submitted By: jroe"}));

    // With no record filled in there is nothing to build, and the call says so by returning false.
    TReceiptMaker none;
    EXPECT_FALSE(none.BuildReceiptText());
}

TEST_F(Receipt, AppendedToAOnePageFaxWithItsTextAndFramedThumbnail) {
    const fs::path tif = dir / "fax.tif";
    const auto original = framedPage(1728, 2200, 1);
    writeTiff(tif, {original});
    std::string error;
    // With the last flag true the receipt is added behind the fax's pages; with false it takes
    // their place.
    ASSERT_TRUE(MakeIncomingReceipt(received("OK"), tif.string(), true, true, error)) << error;

    const auto pages = readTiff(tif.string());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(differingPixels(pages[0].raster, original.Mono), 0) << "the fax itself is unchanged";
    const auto& r = pages[1];
    EXPECT_EQ(r.width, 1728u);
    EXPECT_EQ(r.height, 2136u);
    EXPECT_FLOAT_EQ(r.xres, 200);
    EXPECT_FLOAT_EQ(r.yres, 200);
    EXPECT_EQ(r.compression, COMPRESSION_CCITTFAX4);

    // The text, where each line belongs.
    TReceiptMaker m;
    m.Fill(*received("OK"));
    ASSERT_TRUE(m.BuildReceiptText());
    // The note depends on the page count: a fax of one page gets this wording, a longer one gets
    // "Page 1 of fax image appears below...".
    const auto expected = drawExpected(m.Lines(), "The fax image appears below...");
    const int h = expected.lineHeight;
    // Guards the row arithmetic below, which would prove little if the font had come out tiny.
    ASSERT_GT(h, 30);
    const int top = 15 * h;  // 13 lines, an empty one, the note
    // (The thumbnail's frame begins three rows above its top.)
    EXPECT_EQ(renderMismatches(rows(r.raster, 0, top - 3), rows(expected.bitmap, 0, top - 3)), 0);
    EXPECT_EQ(blackPixels(rows(r.raster, 0, 2 * h)), 0) << "two empty lines first";
    EXPECT_GT(blackPixels(rows(r.raster, 3 * h, 4 * h)), 500) << "the heading on the fourth line";
    EXPECT_EQ(blackPixels(rows(r.raster, 13 * h, 14 * h)), 0) << "an empty line before the note";

    // The thumbnail: 90% of the height left, in the page's own proportions, centred, with
    // its frame three pixels off at the left and top and on its edge at the right and bottom.
    const int boxH = (2136 - top) * 90 / 100, boxW = boxH * 850 / 1100;
    const int w = boxW, th = int(std::lround(boxW * 2200.0 / 1728.0));
    // Confirms that the width is what limits this page; if the height did, w and th would have to
    // be worked out the other way round.
    ASSERT_LE(th, boxH);
    // 864 is the middle of the 1728 pixel page.
    const int x = 864 - w / 2;
    auto black = [&](int px, int py) { return r.raster.Black(px, py); };
    // ASSERT stops at the first missing pixel, so a frame that is off by one gives one message and
    // not hundreds.
    for (int fx = x - 3; fx <= x + w; ++fx) {
        ASSERT_TRUE(black(fx, top - 3)) << "top edge at " << fx;
        ASSERT_TRUE(black(fx, top + th)) << "bottom edge at " << fx;
    }
    for (int fy = top - 3; fy <= top + th; ++fy) {
        ASSERT_TRUE(black(x - 3, fy)) << "left edge at " << fy;
        ASSERT_TRUE(black(x + w, fy)) << "right edge at " << fy;
    }
    EXPECT_FALSE(black(x - 2, top + th / 2)) << "a gap inside the left edge";
    EXPECT_EQ(blackPixels(rows(r.raster, top + th + 1, 2136)), 0) << "nothing under the frame";
    // Runs between the side edges at x - 3 and x + w, which are black in this row too and would
    // fail the check.
    for (int gx = x - 2; gx < x + w; ++gx) ASSERT_FALSE(black(gx, top - 2)) << "a gap inside the top edge at " << gx;
    // The page's own frame and its numbered block, shrunk into place.
    const double s = double(w) / 1728.0;
    // The fax's own frame is 6 pixels wide and shrinks to a few, so the second column of the
    // thumbnail is still black.
    EXPECT_TRUE(black(x + 1, top + th / 2));
    // Page 1 has its block in columns 200 to 399 and rows 100 to 159, so (300, 130) is its middle.
    // The point (300, 400) on the next line is blank paper, which shows that the picture is
    // neither filled in nor shifted.
    EXPECT_TRUE(black(x + int(300 * s), top + int(130 * s)));
    EXPECT_FALSE(black(x + int(300 * s), top + int(400 * s)));
}

TEST_F(Receipt, ThreePageSentFaxGetsItsReceiptAsPageFour) {
    const fs::path tif = dir / "sent.tif";
    std::vector<kv::fax::TImagePage> fax = {framedPage(1728, 2200, 1), framedPage(1728, 2000, 2),
                                            framedPage(1728, 1800, 3)};
    writeTiff(tif, fax);
    std::string error;
    ASSERT_TRUE(MakeOutgoingReceipt(sent("Cancel requested"), tif.string(), true, true, error)) << error;
    const auto pages = readTiff(tif.string());
    ASSERT_EQ(pages.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(differingPixels(pages[i].raster, fax[i].Mono), 0) << i;

    TReceiptMaker m;
    m.Fill(*sent("Cancel requested"));
    ASSERT_TRUE(m.BuildReceiptText());
    const auto expected = drawExpected(m.Lines(), "Page 1 of fax image appears below...");
    // 15 lines, an empty one and the note.
    const int top = 17 * expected.lineHeight;
    EXPECT_EQ(renderMismatches(rows(pages[3].raster, 0, top - 3), rows(expected.bitmap, 0, top - 3)), 0);
}

TEST_F(Receipt, ReplacesTheFaxWhenOnlyTheReceiptIsPrinted) {
    const fs::path tif = dir / "fax.tif";
    writeTiff(tif, {framedPage(1728, 2200, 1), framedPage(1728, 2200, 2)});
    std::string error;
    ASSERT_TRUE(MakeIncomingReceipt(received("Busy"), tif.string(), true, false, error)) << error;
    const auto pages = readTiff(tif.string());
    // Both fax pages are gone and one page is left, yet it carries a picture of the old first
    // page, so the fax has to be read before the file is replaced.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].width, 1728u);
    EXPECT_EQ(pages[0].height, 2136u);
    // Still the picture of the fax's first page below the text.
    EXPECT_GT(blackPixels(rows(pages[0].raster, 1000, 2136)), 1000);
}

TEST_F(Receipt, MissingFaxImage) {
    const fs::path tif = dir / "none.tif";
    std::string error;
    // A receipt can't be appended to a fax that isn't there: the call fails with a message and
    // leaves no new file behind.
    EXPECT_FALSE(MakeIncomingReceipt(received("OK"), tif.string(), true, true, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(tif));

    // Only the receipt: the page alone, saying page 1 is below, but with no picture.
    error.clear();
    // Replacing needs no existing fax, so the same missing file is now created with the receipt as
    // its one page.
    ASSERT_TRUE(MakeIncomingReceipt(received("OK"), tif.string(), true, false, error)) << error;
    const auto pages = readTiff(tif.string());
    ASSERT_EQ(pages.size(), 1u);
    const auto expected = drawExpected({"", "", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x"},
                                       "Page 1 of fax image appears below...");
    const int h = expected.lineHeight;
    EXPECT_EQ(renderMismatches(rows(pages[0].raster, 14 * h, 15 * h), rows(expected.bitmap, 14 * h, 15 * h)), 0);
    // Starts four rows above the thumbnail's place, so it would also catch a frame drawn around
    // nothing, whose top edge lies three rows above.
    EXPECT_EQ(blackPixels(rows(pages[0].raster, 15 * h - 4, 2136)), 0);

    std::string e2;
    // The TIFF exists by now, so it is the null record that makes the call fail, again with a
    // message.
    EXPECT_FALSE(MakeOutgoingReceipt(nullptr, tif.string(), true, true, e2));
    EXPECT_FALSE(e2.empty());
}

TEST(ReceiptOptions, SuccessfulSendsOnly) {
    // The option switched off wins over everything else. With okOnly the result is trimmed and
    // compared without regard to case, but as a whole: "  ok " counts as a success and "OKAY" does
    // not. Without okOnly the result plays no part.
    struct Case {
        bool option, okOnly;
        const char* result;
        bool wanted;
    } cases[] = {
        {true, false, "OK", true},     {true, false, "No answer", true}, {true, true, "OK", true},
        {true, true, "  ok ", true},   {true, true, "No answer", false}, {true, true, "OKAY", false},
        {false, false, "OK", false},   {false, true, "OK", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SentReceiptWanted(c.option, c.okOnly, c.result), c.wanted)
            << c.option << c.okOnly << " '" << c.result << "'";
}

}  // namespace
