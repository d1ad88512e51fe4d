// Drawing a cover page: where texts, memos, shapes and pictures land on the 1728 x 2236
// page, and how the job's values fill the placeholders.
#include <gtest/gtest.h>

#include "coverpage_support.h"
#include "coverpage/coverpage.h"

namespace {

using namespace kv::server;
using kvtest::inkBox;
using kvtest::pageX;
using kvtest::pageY;
using kvtest::TpfWriter;

std::vector<uint8_t> oneText(int left, int top, const std::string& caption, int tag = 0) {
    return kvtest::coverTemplate([&](TpfWriter& t) { kvtest::staticText(t, "Text", left, top, caption, tag); });
}

TEST(CoverPageDraw, StaticTextIsScaledFromDesignToPage) {
    const auto atOrigin = kvtest::drawTemplate(oneText(0, 0, "H"));
    const auto moved = kvtest::drawTemplate(oneText(100, 100, "H"));
    ASSERT_EQ(moved.Width, kCoverPageWidth);
    ASSERT_EQ(moved.Height, kCoverPageHeight);
    const kvtest::InkBox a = inkBox(atOrigin), b = inkBox(moved);
    ASSERT_FALSE(b.empty());
    // (100, 100) on a 600 x 900 design is (288, 248) on the page: the glyph's ink sits at
    // the same offset from there as from (0, 0).
    EXPECT_EQ(b.left - a.left, 288);
    EXPECT_EQ(b.top - a.top, 248);
    EXPECT_GE(b.left, 288);
    EXPECT_LE(b.left, 288 + 8);
    EXPECT_GE(b.top, 248);
    EXPECT_LE(b.top, 248 + 30);
    // 12 points scaled by 2.88 is 34 points: a capital some 30 pixels high.
    EXPECT_GT(b.height(), 20);
    EXPECT_LT(b.height(), 45);
}

// A font this machine lacks is replaced by fontconfig's nearest match, not left out.
TEST(CoverPageDraw, MissingFontIsSubstituted) {
    const auto page = kvtest::drawTemplate(kvtest::coverTemplate([](TpfWriter& t) {
        t.begin("TStaticText", "T").string("Caption", "Substitute").string("Font.Name", "Korvel No Such Face").end();
    }));
    EXPECT_GT(inkBox(page).width(), 100);
}

struct TagCase {
    const char* caption;
    const char* sameAs;  // a caption without placeholders that draws identically
    int32_t actions = 0;
};

TEST(CoverPageDraw, PlaceholdersAreFilledInAnyLetterCase) {
    const TagCase cases[] = {
        {"Pages: $N", "Pages: 3"},
        {"Pages: $n", "Pages: 3"},
        {"$d at $T", "12/16/2026 at 10:30:00"},
        {"To $r of $Z", "To Ann Lee of Acme Inc"},
        {"$I from $F, $c", "555-0142 from Bob Roe, Korvel Ltd"},
        {"  Re: $s  ", "Re: Quarterly figures"},
        {"$A( )Urgent ( )For Review", "(X)Urgent (X)For Review", caUrgent | caForReview},
        {"$A( )Urgent ( )For Review", "( )Urgent ( )For Review", 0},
        {"( )Please Reply $A( )Please Reply", "(X)Please Reply ( )Please Reply", caPleaseReply},
        {"$A$a( )Requires Action", "(X)Requires Action", caRequiresAction | caUrgent},
        {"$a( )Urgent", "$a( )Urgent", caUrgent},  // only a capital $A makes action boxes
    };
    for (const TagCase& c : cases) {
        kv::server::TCoverPageValues v = kvtest::jobValues();
        v.Actions = c.actions;
        EXPECT_EQ(kvtest::drawTemplate(oneText(20, 30, c.caption), v).Bits,
                  kvtest::drawTemplate(oneText(20, 30, c.sameAs), v).Bits)
            << c.caption;
    }
}

TEST(CoverPageDraw, PageCountCountsTheCoverUnlessItIsAlone) {
    EXPECT_EQ(CoverPageCount(2, false), 3);
    EXPECT_EQ(CoverPageCount(1, true), 1);
}

// A value is printed as it is: "$S" inside the recipient's name does not pull in the title.
TEST(CoverPageDraw, ValuesAreNotSearchedForPlaceholders) {
    kv::server::TCoverPageValues v = kvtest::jobValues();
    v.Recipient = "A$SB";
    const auto withTitle = kvtest::drawTemplate(oneText(20, 30, "$R"), v);
    v.Title.clear();
    EXPECT_EQ(kvtest::drawTemplate(oneText(20, 30, "$R"), v).Bits, withTitle.Bits);
    EXPECT_FALSE(inkBox(withTitle).empty());
}

TEST(CoverPageDraw, CentredTextIsCentredWhateverItsLeft) {
    const auto left0 = kvtest::drawTemplate(oneText(0, 200, "Facsimile Cover", 1));
    const auto left400 = kvtest::drawTemplate(oneText(400, 200, "Facsimile Cover", 1));
    EXPECT_EQ(left0.Bits, left400.Bits);
    const kvtest::InkBox box = inkBox(left0);
    EXPECT_NEAR((box.left + box.right) / 2.0, kCoverPageWidth / 2.0, 6);
    EXPECT_GE(box.top, pageY(200));
}

std::vector<uint8_t> memoTemplate(int left, int top, int width, int height, int tag = 0) {
    return kvtest::coverTemplate([&](TpfWriter& t) {
        kvtest::element(t, "TMemo", "Memo", left, top, width, height)
            .integer("Tag", tag)
            .string("Font.Name", "Arial")
            .integer("Font.Height", -13)
            .strings("Lines.Strings", {"Designer's sample line"})
            .end();
    });
}

TEST(CoverPageDraw, MemoWrapsTheMessageInsideItsRectangle) {
    kv::server::TCoverPageValues v = kvtest::jobValues();
    v.Message = "Please find attached the quarterly figures we discussed on the phone; "
                "call me when you have read them & we will settle the details.";
    const auto page = kvtest::drawTemplate(memoTemplate(50, 300, 200, 40), v);
    const kvtest::InkBox box = inkBox(page);
    ASSERT_FALSE(box.empty());
    EXPECT_GE(box.left, pageX(50));
    EXPECT_LT(box.right, pageX(50) + pageX(200));
    EXPECT_GE(box.top, pageY(300));
    EXPECT_GT(box.height(), 3 * 30);  // several lines, past the memo's own height if need be

    // The memo's own lines are never printed: without a message its place stays blank.
    v.Message.clear();
    EXPECT_TRUE(inkBox(kvtest::drawTemplate(memoTemplate(50, 300, 200, 40), v)).empty());
}

// A centred memo keeps its scaled width around the page's middle, wherever it stood.
TEST(CoverPageDraw, CentredMemoKeepsItsWidth) {
    kv::server::TCoverPageValues v = kvtest::jobValues();
    for (int i = 0; i < 60; ++i) v.Message += "word ";
    const kvtest::InkBox box = inkBox(kvtest::drawTemplate(memoTemplate(0, 300, 300, 40, 1), v));
    ASSERT_FALSE(box.empty());
    const int width = pageX(300);
    EXPECT_GE(box.left, kCoverPageWidth / 2 - width / 2);
    EXPECT_GT(box.right, kCoverPageWidth / 2 + width / 4);
    EXPECT_LT(box.right, kCoverPageWidth / 2 + width / 2);
}

struct ShapeCase {
    const char* shape;
    const char* pen;
    const char* color;
    bool inked;
};

TEST(CoverPageDraw, ShapesLandInTheirScaledRectangles) {
    const ShapeCase cases[] = {
        {"stRectangle", "psSolid", "clBlack", true}, {"stSquare", "psInsideFrame", "clNavy", true},
        {"stRoundRect", "psSolid", "clBlack", true}, {"stRoundSquare", "psDash", "clRed", true},
        {"stEllipse", "psSolid", "clBlack", true},   {"stCircle", "psDot", "clBlack", true},
        {"stRectangle", "psClear", "clBlack", false}, {"stEllipse", "psSolid", "clWhite", false},
    };
    const int l = pageX(50), t = pageY(60), w = pageX(100), h = pageY(80);
    for (const ShapeCase& c : cases) {
        const auto page = kvtest::drawTemplate(kvtest::coverTemplate([&](TpfWriter& tw) {
            kvtest::element(tw, "TShape", "Shape", 50, 60, 100, 80)
                .ident("Shape", c.shape)
                .ident("Pen.Style", c.pen)
                .ident("Pen.Color", c.color)
                .end();
        }));
        const kvtest::InkBox box = inkBox(page);
        const std::string what = std::string(c.shape) + " " + c.pen + " " + c.color;
        if (!c.inked) {
            EXPECT_TRUE(box.empty()) << what;
            continue;
        }
        EXPECT_NEAR(box.left, l, 1) << what;
        EXPECT_NEAR(box.top, t, 1) << what;
        EXPECT_NEAR(box.right, l + w - 1, 1) << what;
        EXPECT_NEAR(box.bottom, t + h - 1, 1) << what;
        EXPECT_FALSE(page.Black(l + w / 2, t + h / 2)) << what;  // white inside
    }
}

TEST(CoverPageDraw, PictureIsStretchedIntoItsRectangle) {
    // Left half black, right half white: the black part covers the left half of the rectangle.
    const std::string bmp = kvtest::bmpFile(10, 4, [](int x, int) { return x < 5; });
    const auto page = kvtest::drawTemplate(kvtest::coverTemplate([&](TpfWriter& t) {
        kvtest::element(t, "TImage", "Logo", 300, 400, 50, 40).picture("Picture.Data", bmp).end();
    }));
    const int l = pageX(300), t = pageY(400), w = pageX(50), h = pageY(40);
    const kvtest::InkBox box = inkBox(page);
    EXPECT_EQ(box.left, l);
    EXPECT_EQ(box.top, t);
    EXPECT_EQ(box.bottom, t + h - 1);
    EXPECT_NEAR(box.right, l + w / 2 - 1, 1);
}

// Graphic controls are drawn before windowed ones: a white-filled shape later in the
// stream does not hide a text under it, but it does hide a picture before it.
TEST(CoverPageDraw, TextsAreDrawnOverShapesAndPictures) {
    const std::string black = kvtest::bmpFile(4, 4, [](int, int) { return true; });
    const auto page = kvtest::drawTemplate(kvtest::coverTemplate([&](TpfWriter& t) {
        kvtest::staticText(t, "Text", 110, 110, "Inside");
        kvtest::element(t, "TImage", "Pic", 400, 100, 50, 50).picture("Picture.Data", black).end();
        kvtest::element(t, "TShape", "Cover", 100, 100, 400, 100).end();
    }));
    EXPECT_FALSE(inkBox(page, pageX(105), pageY(105), pageX(200), pageY(150)).empty());  // the text
    EXPECT_TRUE(inkBox(page, pageX(405), pageY(105), pageX(445), pageY(145)).empty());   // picture covered
}

// Values no designer writes are held within bounds: the page is drawn, quickly, or refused.
TEST(CoverPageDraw, OutlandishTemplatesAreHeld) {
    EXPECT_THROW(kvtest::drawTemplate(kvtest::coverTemplate({}, 0, 900)), ETemplateError);
    std::string longCaption;
    for (int i = 0; i < 200000; ++i) longCaption += "word ";
    kv::server::TCoverPageValues v = kvtest::jobValues();
    v.Message = longCaption;
    const auto page = kvtest::drawTemplate(kvtest::coverTemplate(
        [&](TpfWriter& t) {
            t.begin("TStaticText", "Long").integer("Top", 1).string("Caption", longCaption).end();
            t.begin("TStaticText", "Big").string("Caption", "B").integer("Font.Height", -2000000000).end();
            kvtest::element(t, "TShape", "Huge", -2000000000, -5, 2000000000, 2000000000).ident("Shape", "stEllipse").end();
            kvtest::element(t, "TMemo", "Memo", 0, 0, 1, 1).end();
        },
        1, 1), v);
    EXPECT_EQ(page.Height, kCoverPageHeight);
}

}  // namespace
