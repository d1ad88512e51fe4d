// The template stream reader and loader: every kind of value, damaged and hostile
// streams, and the controls a loaded template holds.
#include <gtest/gtest.h>

#include <string>

#include "coverpage_support.h"
#include "coverpage/coverpage.h"
#include "coverpage/tpfstream.h"

namespace {

using namespace kv::server;
using kvtest::TpfWriter;

// Feeds byte streams, built with the test writer or spelled out by hand, to the template reader
// and to the loader above it. The reader tests look at the parsed tree of components and values,
// at the messages for damaged data and at the limits on size, items and depth. The loader tests
// look at the control objects made from such a stream, and at the classes and property values it
// refuses. Two helpers turn a template error into its text so that cases can be compared as
// strings; an exception of another type passes through them and fails the test.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// An accepted stream yields a marker text instead of an empty string, so a case that wrongly
// passes is named in the failure output.
std::string errorOf(const std::vector<uint8_t>& data, const TTpfLimits& limits = {}) {
    try {
        ReadTpfStream(data, limits);
    } catch (const ETemplateError& e) {
        return e.what();
    }
    return "(no error)";
}

// Goes through the loader, so the text may come from parsing or from building the controls.
std::string loadError(const std::vector<uint8_t>& data) {
    try {
        LoadCoverPageTemplate(data);
    } catch (const ETemplateError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(CoverTemplateStream, ReadsEveryKindOfValueAndNestedComponents) {
    TpfWriter t;
    // The integers differ in the room they need: -5 fits one byte, 1000 two, -100000 four and 2^40
    // eight. Both fractions are exact in binary, so no rounding blurs the comparison.
    t.begin("TDesignerPanel", "Page")
        .integer("Small", -5)
        .integer("Medium", 1000)
        .integer("Large", -100000)
        .integer("Huge", int64_t(1) << 40)
        .extended("Inches", 8.5)
        .extended("Negative", -0.125)
        .string("Short", "caf\xE9")  // Windows-1252
        .string("Long", std::string(300, 'x'))
        .wideString("Wide", u"\u00C5ngstr\u00F6m \U0001F600")
        .ident("Shape", "stEllipse")
        .boolean("Yes", true)
        .boolean("No", false)
        .set("Font.Style", {"fsBold", "fsItalic"})
        .strings("Lines.Strings", {"one", "two"})
        .binary("Blob", std::string("\x00\x01\xFF", 3));
    // A collection of two items, the second with an order value.
    t.raw(std::string("\x05Items\x0E\x01\x04Name\x06\x01" "a\x00\x02\x07\x01\x04Name\x06\x01" "b\x00\x00", 30));
    // Name length 4, the name, value tag 0x15, then the IEEE double low byte first: 3F F8 followed
    // by six zero bytes is 1.5.
    t.raw(std::string("\x04Real\x15", 6) + std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8));  // double 1.5
    staticText(t, "Label1", 1, 2, "Hello");
    // This panel stays open until the end() two lines down, which makes Deep its child and not a
    // child of Page.
    t.begin("TDesignerPanel", "Inner");
    staticText(t, "Deep", 3, 4, "Down");
    t.end();
    // An inherited component with its child position: flags byte, position, class, name.
    t.raw(std::string("\xF3\x02\x01\x05TEdit\x04" "Flag\x00\x00", 16));
    // Closes Page. Without it the list of children would run into the end of the data.
    t.end();

    const TTpfComponent root = ReadTpfStream(t.data());
    EXPECT_EQ(root.ClassName, "TDesignerPanel");
    EXPECT_EQ(root.Name, "Page");
    // Throws on an absent name, so a property the reader dropped fails the test under its own name
    // and is not mistaken for an empty value.
    auto prop = [&](const std::string& name) -> const TTpfValue& {
        for (const auto& p : root.Properties)
            if (p.Name == name) return p.Value;
        throw std::runtime_error("no property " + name);
    };
    EXPECT_EQ(prop("Small").Integer, -5);
    EXPECT_EQ(prop("Medium").Integer, 1000);
    EXPECT_EQ(prop("Large").Integer, -100000);
    EXPECT_EQ(prop("Huge").Integer, int64_t(1) << 40);
    EXPECT_DOUBLE_EQ(prop("Inches").Float, 8.5);
    EXPECT_DOUBLE_EQ(prop("Negative").Float, -0.125);
    // The single Windows-1252 byte E9 comes back as the character U+00E9 in the encoding of the
    // program's own literals.
    EXPECT_EQ(prop("Short").Text, "caf\u00E9");
    EXPECT_EQ(prop("Long").Text, std::string(300, 'x'));
    // U+1F600 lies outside the 16-bit range and is two UTF-16 units in the stream; they have to be
    // joined into one character.
    EXPECT_EQ(prop("Wide").Text, "\u00C5ngstr\u00F6m \U0001F600");
    EXPECT_EQ(prop("Shape").kind, TTpfValue::Kind::Ident);
    EXPECT_EQ(prop("Shape").Text, "stEllipse");
    EXPECT_TRUE(prop("Yes").Boolean);
    EXPECT_FALSE(prop("No").Boolean);
    EXPECT_EQ(prop("Font.Style").Names, (std::vector<std::string>{"fsBold", "fsItalic"}));
    ASSERT_EQ(prop("Lines.Strings").Items.size(), 2u);
    EXPECT_EQ(prop("Lines.Strings").Items[1].Text, "two");
    EXPECT_EQ(prop("Blob").Text, std::string("\x00\x01\xFF", 3));
    const TTpfValue& items = prop("Items");
    ASSERT_EQ(items.Items.size(), 2u);
    // The second item starts with an order value. Finding Name as its first property shows that
    // the value was consumed and not taken for a property.
    EXPECT_EQ(items.Items[1].Props.at(0).Value.Text, "b");
    EXPECT_DOUBLE_EQ(prop("Real").Float, 1.5);
    // Children keep their stream order: Flag carries a child position of 1 and still comes third.
    ASSERT_EQ(root.Children.size(), 3u);
    EXPECT_EQ(root.Children[2].ClassName, "TEdit");
    EXPECT_EQ(root.Children[2].Name, "Flag");
    // The flags are the low four bits of the prefix byte: 0xF3 & 0x0F is 3.
    EXPECT_EQ(root.Children[2].Flags, 3);
    EXPECT_EQ(root.Children[0].Name, "Label1");
    ASSERT_EQ(root.Children[1].Children.size(), 1u);
    EXPECT_EQ(root.Children[1].Children[0].Name, "Deep");
}

// Every cut of a valid template, at every length, is refused with an error.
TEST(CoverTemplateStream, EveryTruncationIsRefused) {
    const std::vector<uint8_t> full = kvtest::coverTemplate([](TpfWriter& t) {
        kvtest::staticText(t, "Title", 10, 20, "Cover $S");
        kvtest::element(t, "TShape", "Box", 5, 5, 50, 50).ident("Shape", "stRoundRect").end();
    });
    // Proves the whole template valid first; otherwise the refusals below could come from a fault
    // in the template itself.
    ASSERT_NO_THROW(ReadTpfStream(full));
    // Runs from the empty stream up to one byte short of the full one, so even the loss of the
    // last end mark has to be noticed.
    for (size_t n = 0; n < full.size(); ++n) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + std::ptrdiff_t(n));
        EXPECT_THROW(ReadTpfStream(cut), ETemplateError) << "cut at " << n;
    }
}

// Bytes holding zeros are built with an explicit length, since a plain literal would stop at the
// first zero. That length must be kept in step when a case is edited.
struct Damaged {
    const char* what;
    std::string bytes;
    const char* error;  // part of the expected text
};

TEST(CoverTemplateStream, DamagedStreamsGiveClearErrors) {
    // The 20 bytes are the signature (4), the class name with its length (15) and an empty
    // component name (1). The property list is left open, so the argument begins at the first
    // property.
    auto panel = [](const std::string& rest) { return std::string("TPF0\x0ETDesignerPanel\x00", 20) + rest; };
    std::string deepComponents = "TPF0";
    for (int i = 0; i < 40; ++i) deepComponents += std::string("\x0ETDesignerPanel\x00\x00", 17);
    // A property named X whose value is a list, followed by 40 list tags, each opening a list
    // inside the one before.
    std::string deepLists = panel(std::string("\x01X", 2));
    for (int i = 0; i < 40; ++i) deepLists += '\x01';
    // Lengths are claimed far beyond the data: C8 asks for 200 bytes where 5 follow, and the
    // binary asks for 4,294,967,295 where 2 follow. The wide string's 2^31 units take 2^32 bytes,
    // a product that would wrap to 0 in 32 bits. The extended value with exponent 7FFF and only
    // the top mantissa bit set is infinity.
    const Damaged cases[] = {
        {"no signature", "TPF1\x06Object", "signature"},
        {"text form file", "object Form1: TForm1\r\n", "signature"},
        {"string past the end", panel(std::string("\x07" "Caption\x06\xC8short", 15)), "runs past the end"},
        {"binary length of 4 GB", panel(std::string("\x04" "Data\x0A\xFF\xFF\xFF\xFF\x01\x02", 12)), "runs past the end"},
        {"wide string of 2^31 units", panel(std::string("\x01W\x12\x00\x00\x00\x80", 7)), "runs past the end"},
        {"long string past the end", panel(std::string("\x01L\x0C\x10\x00\x00\x00" "abc", 10)), "runs past the end"},
        {"unknown value tag", panel(std::string("\x01X\x63", 3)), "unknown value tag 99"},
        {"end mark as a value", panel(std::string("\x01X\x00", 3)), "end-of-list"},
        {"not-finite extended", panel(std::string("\x01X\x05\x00\x00\x00\x00\x00\x00\x00\x80\xFF\x7F", 13)), "not finite"},
        {"component without class", std::string("TPF0\x00\x00\x00\x00", 8), "without a class name"},
        {"components nested 40 deep", deepComponents, "nested deeper than 16"},
        {"lists nested 40 deep", deepLists, "nested deeper than 16"},
    };
    for (const Damaged& c : cases) {
        const std::string error = errorOf(bytesOf(c.bytes));
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

TEST(CoverTemplateStream, SizeAndItemCapsHold) {
    // Twenty texts with seven properties each. The 21 components alone stay below the cap of 50
    // used here, so more than components must count as items.
    const std::vector<uint8_t> tpl = kvtest::coverTemplate([](TpfWriter& t) {
        for (int i = 0; i < 20; ++i) kvtest::staticText(t, "T" + std::to_string(i), i, i, "x");
    });
    // The designated initialiser changes one limit and leaves the others at their defaults, so
    // each message can be tied to its own cap.
    EXPECT_NE(errorOf(tpl, {.MaxBytes = 100}).find("larger than 100 bytes"), std::string::npos);
    EXPECT_NE(errorOf(tpl, {.MaxItems = 50}).find("more than 50"), std::string::npos);
    // The same bytes pass under the default limits, so the two refusals above come from the
    // lowered caps.
    EXPECT_NO_THROW(ReadTpfStream(tpl));

    kvtest::TempDir dir("kvtpf");
    kvtest::writeFile(dir / "big.tpf", std::string(tpl.begin(), tpl.end()));
    // The byte limit holds for a template read from disk as well as for one in memory.
    EXPECT_THROW(ReadTpfFile((dir / "big.tpf").string(), {.MaxBytes = 100}), ETemplateError);
    try {
        ReadTpfFile((dir / "missing.tpf").string());
        // Reached only if opening the absent file did not throw.
        ADD_FAILURE();
    } catch (const ETemplateError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot open file"), std::string::npos) << e.what();
    }
}

TEST(CoverTemplateLoader, RefusesWhatThePageCannotHold) {
    EXPECT_EQ(loadError(kvtest::coverTemplate([](TpfWriter& t) { t.begin("TButton", "OK").end(); })),
              "Class TButton not found");
    // A class outside the list deep inside a nested panel refuses the template too.
    EXPECT_EQ(loadError(kvtest::coverTemplate([](TpfWriter& t) {
                  // Both inner components are closed here; the outer panel is closed by the
                  // fixture.
                  t.begin("TDesignerPanel", "Inner").begin("TLabel", "L").end().end();
              })),
              "Class TLabel not found");
    // Written without the fixture, which would wrap the text in a panel and hide the wrong root.
    TpfWriter text;
    kvtest::staticText(text, "Alone", 0, 0, "x");
    EXPECT_EQ(loadError(text.data()), "The template's root is a TStaticText, not a TDesignerPanel");
    // The text "10" is not converted to a number: a property of the wrong kind refuses the
    // template.
    EXPECT_EQ(loadError(kvtest::coverTemplate([](TpfWriter& t) { t.begin("TShape", "S").string("Left", "10").end(); })),
              "Invalid property value: Left");
    EXPECT_EQ(loadError(kvtest::coverTemplate([](TpfWriter& t) {
                  t.begin("TImage", "I").picture("Picture.Data", "BM not a bitmap at all, really").end();
              })),
              "Bitmap image is not valid");
}

TEST(CoverTemplateLoader, BuildsTheControlsOfThePage) {
    const std::vector<uint8_t> tpl = kvtest::coverTemplate([](TpfWriter& t) {
        // These belong to the page panel, which the fixture still holds open. They have to come
        // before the first child, because a component's properties precede its children in the
        // stream.
        t.string("Caption", "Design caption").string("Font.Name", "Courier New").integer("Font.Height", -13);
        kvtest::staticText(t, "Title", 10, 20, "Cover");
        t.begin("TStaticText", "Inherits").string("Caption", "x").end();  // no font of its own
        kvtest::element(t, "TShape", "Box", 1, 2, 3, 4)
            .ident("Shape", "stCircle")
            .ident("Pen.Style", "psDot")
            .ident("Pen.Color", "clWhite")
            .end();
        kvtest::element(t, "TMemo", "Msg", 5, 6, 7, 8).strings("Lines.Strings", {"never printed"}).end();
        kvtest::element(t, "TImage", "Logo", 1, 1, 9, 9)
            .picture("Picture.Data", kvtest::bmpFile(3, 2, [](int x, int) { return x == 0; }))
            .end();
        t.begin("TRuler", "Ruler").boolean("IsHorizontal", false).extended("SizeInches", 10).end();
        t.begin("TEdit", "Field").string("Text", "t").end();
    });
    const auto root = LoadCoverPageTemplate(tpl);
    EXPECT_EQ(root->Width, 600);
    EXPECT_EQ(root->Height, 900);
    // The fixture writes ShowGrid as true and the callback writes a caption, so these two values
    // show the loader overriding the stream.
    EXPECT_FALSE(root->ShowGrid);         // switched off after loading
    EXPECT_EQ(root->Caption, "");         // cleared after loading
    EXPECT_EQ(root->Font.Name, "Courier New");

    // The platform's control order: graphic controls first, then the windowed ones,
    // beginning with the panel's own hidden edit box.
    std::vector<std::string> order;
    // The stream holds Title, Inherits, Box, Msg, Logo, Ruler, Field. Box and Logo move to the
    // front, and the unnamed entry after them is the hidden edit box.
    for (const TControl* c : root->Controls()) order.push_back(c->Name);
    EXPECT_EQ(order, (std::vector<std::string>{"Box", "Logo", "", "Title", "Inherits", "Msg", "Ruler", "Field"}));
    EXPECT_EQ(root->HiddenEdit().Top, 1);
    EXPECT_FALSE(root->HiddenEdit().Visible);

    auto find = [&](const std::string& name) {
        for (const TControl* c : root->Controls())
            if (c->Name == name) return c;
        throw std::runtime_error(name);
    };
    EXPECT_EQ(find("Title")->Font.Name, "Arial");
    // At 96 pixels per inch a height of -16 is 16 * 72 / 96 = 12 points.
    EXPECT_EQ(find("Title")->Font.Size(), 12);
    EXPECT_EQ(find("Inherits")->Font.Name, "Courier New");
    // The panel's height of -13 gives 9.75 points, rounded to 10.
    EXPECT_EQ(find("Inherits")->Font.Size(), 10);
    auto* box = dynamic_cast<const TShape*>(find("Box"));
    // The pointer cast gives null for a control of another class, so the test stops here before
    // using it.
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->Shape, stCircle);
    EXPECT_EQ(box->PenStyle, psDot);
    EXPECT_FALSE(IsDarkColor(box->PenColor));
    auto* logo = dynamic_cast<const TImage*>(find("Logo"));
    ASSERT_NE(logo, nullptr);
    ASSERT_EQ(logo->Picture.Width, 3);
    ASSERT_EQ(logo->Picture.Height, 2);
    // The source picture is black in column 0 only; reading row 1 at columns 0 and 1 checks both
    // colours and the second row.
    EXPECT_TRUE(logo->Picture.Black(0, 1));
    EXPECT_FALSE(logo->Picture.Black(1, 1));
    auto* ruler = dynamic_cast<const TRuler*>(find("Ruler"));
    ASSERT_NE(ruler, nullptr);
    // The ruler is not horizontal, and its 900 pixels equal the page's height, not its width of
    // 600.
    EXPECT_EQ(ruler->SizePixels(), 900);
    EXPECT_DOUBLE_EQ(ruler->SizeInches(), 10);
}

}  // namespace
