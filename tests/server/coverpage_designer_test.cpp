// The designer's panel and ruler: their properties and what they paint.
#include <gtest/gtest.h>

#include <cairo.h>

#include "coverpage/designerpanel.h"

namespace {

using namespace kv::server;

// A white canvas of w x h pixels a control paints on; pixels read back as 0xRRGGBB.
class Canvas {
public:
    Canvas(int w, int h) : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr_(cairo_create(surface_)) {
        cairo_set_source_rgb(cr_, 1, 1, 1);
        cairo_paint(cr_);
    }
    ~Canvas() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    cairo_t* cr() { return cr_; }
    uint32_t at(int x, int y) {
        cairo_surface_flush(surface_);
        const uint8_t* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        return reinterpret_cast<const uint32_t*>(row)[x] & 0xFFFFFF;
    }

private:
    cairo_surface_t* surface_;
    cairo_t* cr_;
};

TEST(CoverDesigner, InchesToMillimetres) {
    EXPECT_DOUBLE_EQ(InchesToMillimetres(39.37), 1000);
    EXPECT_NEAR(InchesToMillimetres(8.5), 215.9, 0.001);
}

TEST(CoverDesigner, RulerSizesFollowItsDirection) {
    TRuler ruler;
    EXPECT_TRUE(ruler.IsHorizontal());
    EXPECT_EQ(ruler.SizePixels(), 600);
    EXPECT_DOUBLE_EQ(ruler.SizeInches(), 8.5);
    EXPECT_EQ(ruler.Height, 16);
    EXPECT_NEAR(ruler.PixelsPerInch(), 600 / 8.5, 1e-9);
    EXPECT_NEAR(ruler.PixelsPerCm(), 600 / (InchesToMillimetres(8.5) / 10), 1e-9);

    ruler.SetIsHorizontal(false);
    EXPECT_EQ(ruler.SizePixels(), 900);
    EXPECT_DOUBLE_EQ(ruler.SizeInches(), 11);
    EXPECT_EQ(ruler.Width, 16);
    ruler.SetSizeInches(0);  // ignored
    ruler.SetSizePixels(0);  // ignored
    EXPECT_DOUBLE_EQ(ruler.SizeInches(), 11);
    EXPECT_EQ(ruler.SizePixels(), 900);
    ruler.SetSizePixels(1100);
    EXPECT_NEAR(ruler.PixelsPerInch(), 100, 1e-9);
}

TEST(CoverDesigner, RulerMarksTenthsAndMarkers) {
    TRuler ruler;
    ruler.Width = 600;
    {
        Canvas c(600, 16);
        ruler.Paint(c.cr());
        EXPECT_EQ(c.at(7, 8), 0x000000u);   // first tenth: round(600 / 8.5 / 10) = 7
        EXPECT_EQ(c.at(14, 8), 0x000000u);  // second tenth
        EXPECT_EQ(c.at(5, 8), 0xFFFFFFu);   // window colour between the marks
    }
    ruler.SetScrollOffset(3);
    ruler.SetMarkers(100, -1);
    {
        Canvas c(600, 16);
        ruler.Paint(c.cr());
        EXPECT_EQ(c.at(4, 8), 0x000000u);  // the marks move with the scroll offset
        EXPECT_EQ(c.at(7, 8), 0xFFFFFFu);
        EXPECT_EQ(c.at(97, 5), 0xFF0000u);  // the marker at 100, less the offset
        EXPECT_EQ(c.at(96, 5), 0xFF0000u);
    }
    TRuler vertical;
    vertical.SetIsHorizontal(false);
    vertical.SetIsMetric(true);
    vertical.Height = 900;
    Canvas c(16, 900);
    vertical.Paint(c.cr());
    // Centimetres: quarters at round(step x 900 / 27.94 / 4), axes exchanged.
    EXPECT_EQ(c.at(7, 8), 0x000000u);   // step 1
    EXPECT_EQ(c.at(7, 24), 0x000000u);  // step 3
}

TEST(CoverDesigner, PanelPaintsItsGridOnlyWhereAsked) {
    TDesignerPanel panel;
    panel.Width = 60;
    panel.Height = 40;
    panel.BevelOuter = bvNone;
    panel.ShowGrid = true;
    EXPECT_EQ(panel.GridSpacingX, 10);
    EXPECT_EQ(panel.GridSpacingY, 10);
    {
        Canvas c(60, 40);
        panel.Paint(c.cr());
        EXPECT_EQ(c.at(1, 1), 0x000000u);
        EXPECT_EQ(c.at(51, 31), 0x000000u);
        EXPECT_EQ(c.at(2, 1), ColorToRgb(clBtnFace));
    }
    {
        // Points outside the clipping rectangle are skipped.
        Canvas c(60, 40);
        cairo_rectangle(c.cr(), 20, 0, 40, 40);
        cairo_clip(c.cr());
        panel.Paint(c.cr());
        EXPECT_EQ(c.at(11, 11), 0xFFFFFFu);
        EXPECT_EQ(c.at(21, 11), 0x000000u);
    }
    // A spacing of 0 would never end: no grid at all.
    panel.GridSpacingX = 0;
    Canvas c(60, 40);
    panel.Paint(c.cr());
    EXPECT_EQ(c.at(1, 1), ColorToRgb(clBtnFace));
}

}  // namespace
