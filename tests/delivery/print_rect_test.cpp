// Where the page printer puts a page: the six scale modes, margins, orientation and the
// sheet's metrics, as pure functions over a table of sheets and pages.
#include "delivery/tifprint.h"

#include <gtest/gtest.h>

using namespace kv;
using namespace kv::delivery;

namespace {

// Letter at 600 dpi with a quarter inch unprintable all round.
TPrinterMetrics letter600() {
    // Sizes are in hundredths of a millimetre, so 21590 by 27940 is 8.5 by 11 inches and 635 is a
    // quarter inch. At 600 dpi the width is 5100 dots less 150 on either side, which leaves 4800;
    // the height is 6600 less 300, or 6300.
    return MetricsFromPaper(PaperFromCupsSize(21590, 27940, 635, 635, 635, 635, 600, false));
}

TEST(PrintRect, MetricsOfASheet) {
    const TPrinterMetrics m = letter600();
    EXPECT_EQ(m.HorzRes, 4800);
    EXPECT_EQ(m.VertRes, 6300);
    EXPECT_EQ(m.LogPixelsX, 600);
    EXPECT_EQ(m.LogPixelsY, 600);
    EXPECT_EQ(m.OffsetX, 150);
    EXPECT_EQ(m.OffsetY, 150);
    EXPECT_EQ(m.MarginRight, 150);
    EXPECT_EQ(m.MarginBottom, 150);

    // A4 turned: the long side across.
    const TPrinterMetrics l = MetricsFromPaper(PaperFromCupsSize(21000, 29700, 1270, 635, 635, 635, 300, true));
    EXPECT_GT(l.HorzRes, l.VertRes);
    // Offset, printable width and right margin must add up to the whole sheet. The exact value is
    // 3507.87 dots and the fraction is dropped.
    EXPECT_EQ(l.OffsetX + l.HorzRes + l.MarginRight, 3507);  // 297 mm at 300 dpi
}

struct RectCase {
    const char* what;
    TPlacement place;
    int width, height;
    double dpiX, dpiY;
    bool firstPage;
    TPrintRect expected;
};

TEST(PrintRect, ScaleModesAndMargins) {
    // Margins count from the sheet's edge, while the expected rectangles count from the printable
    // area. One inch left is 600 dots less the offset of 150, so Left is 450; half an inch down
    // gives 300 - 150 = 150.
    const TPlacement margins{0, 5, 5, 1.0, 0.5};  // one inch left, half an inch down
    // Takes the placement by value, so `margins` itself stays in mode 0 for the other rows.
    auto with = [](TPlacement p, int mode) {
        p.Mode = mode;
        return p;
    };
    // Sizes go through inches: 1200 pixels at 200 dpi are 6 inches, or 3600 dots. When one side is
    // limited the other follows and its fraction is cut: 4800 * 2200 / 1728 = 6111.1 gives 6111,
    // and 6300 * 1728 / 3000 = 3628.8 gives 3628. Right and Bottom are the origin plus the size,
    // except in mode 5, which ends at 4799 and 6299, one less than the area's 4800 by 6300.
    const RectCase cases[] = {
        {"0: true size when it fits", {0}, 1200, 1600, 200, 200, false, {0, 0, 3600, 4800}},
        {"0: normal resolution is stretched down", {0}, 1200, 700, 200, 100, false, {0, 0, 3600, 4200}},
        {"0: margins on the first page less the offset", margins, 1200, 1600, 200, 200, true, {450, 150, 4050, 4950}},
        {"0: no margins after the first page", margins, 1200, 1600, 200, 200, false, {0, 0, 3600, 4800}},
        {"0: too big shrinks to fit in proportion", {0}, 1728, 2200, 200, 200, false, {0, 0, 4800, 6111}},
        {"0: no resolution is taken at the printer's", {0}, 1200, 1600, 0, 0, false, {0, 0, 1200, 1600}},
        {"1: width limits", {1}, 1728, 2200, 200, 200, false, {0, 0, 4800, 6111}},
        {"1: wide page", {1}, 2200, 1728, 200, 200, false, {0, 0, 4800, 3770}},
        {"1: height limits", {1}, 1728, 3000, 200, 200, false, {0, 0, 3628, 6300}},
        {"1: margins never apply", with(margins, 1), 1728, 2200, 200, 200, true, {0, 0, 4800, 6111}},
        {"2: four inches wide", {2, 4, 5}, 1728, 2200, 200, 200, false, {0, 0, 2400, 3055}},
        {"2: with margins", {2, 4, 5, 1.0, 0.5}, 1728, 2200, 200, 200, true, {450, 150, 2850, 3205}},
        {"3: five inches high", {3, 4, 5}, 1728, 2200, 200, 200, false, {0, 0, 2356, 3000}},
        {"4: the box, proportions dropped", {4, 6, 3}, 1728, 2200, 200, 200, false, {0, 0, 3600, 1800}},
        {"4: a margin inside the offset counts as none", {4, 6, 3, 0.1, 0.1}, 1728, 2200, 200, 200, true,
         {0, 0, 3600, 1800}},
        {"5: the whole printable area", {5}, 1728, 1100, 200, 100, true, {0, 0, 4799, 6299}},
        {"unknown mode fits like 1", {9}, 1728, 2200, 200, 200, false, {0, 0, 4800, 6111}},
        {"empty page", {1}, 0, 0, 200, 200, true, {0, 0, 0, 0}},
    };
    const TPrinterMetrics m = letter600();
    for (const auto& c : cases) {
        const TPrintRect r = ComputePrintRect(c.place, m, c.width, c.height, c.dpiX, c.dpiY, c.firstPage);
        EXPECT_EQ(r, c.expected) << c.what << ": got " << r.Left << "," << r.Top << "," << r.Right << ","
                                 << r.Bottom;
    }
}

// A page wider than high asks for turned paper, and a square one stays upright. In mode 4 the
// page's own shape has no say: a 6 by 3 inch box turns the sheet even for a tall page.
TEST(PrintRect, Orientation) {
    struct Case {
        TPlacement place;
        int width, height;
        bool landscape;
    } cases[] = {
        {{1}, 2200, 1728, true},    {{1}, 1728, 2200, false},  {{0}, 1728, 1728, false},
        {{4, 6, 3}, 1728, 2200, true},  // the box decides in mode 4
        {{4, 3, 6}, 2200, 1728, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LandscapeFor(c.place, c.width, c.height), c.landscape)
            << "mode " << c.place.Mode << " " << c.width << "x" << c.height;
}

}  // namespace
