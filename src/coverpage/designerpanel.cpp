// Template controls: their stored properties, the colours and fonts they name, the
// pictures they carry, and the painting of the designer's panel and ruler.
#include "coverpage/designerpanel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <pango/pangocairo.h>

#include "fax/imaging/imageinputs.h"
#include "fax/imaging/pangotext.h"
#include "platform/codepage.h"
#include "platform/fdio.h"

namespace kv::server {

namespace {

// Shared exit of the value readers below. They take the full property name, "Font.Size" and not
// "Size", so that the message names what the template holds.
[[noreturn]] void badValue(std::string_view name) {
    throw ETemplateError("Invalid property value: " + std::string(name));
}

// The range is tested on the wide stored number before the cast, so 2147483648 raises instead of
// wrapping to a negative coordinate.
int intValue(std::string_view name, const TTpfValue& v) {
    if (v.kind != TTpfValue::Kind::Integer || v.Integer < std::numeric_limits<int32_t>::min() ||
        v.Integer > std::numeric_limits<int32_t>::max())
        badValue(name);
    return int(v.Integer);
}

bool boolValue(std::string_view name, const TTpfValue& v) {
    if (v.kind != TTpfValue::Kind::Boolean) badValue(name);
    return v.Boolean;
}

const std::string& textValue(std::string_view name, const TTpfValue& v) {
    if (v.kind != TTpfValue::Kind::String) badValue(name);
    return v.Text;
}

// A whole number may be stored as an integer, so both kinds are taken: a ruler length of 11 reads
// the same as 11.0. Infinity and NaN pass through here; SetSizeInches turns them away.
double floatValue(std::string_view name, const TTpfValue& v) {
    if (v.kind == TTpfValue::Kind::Integer) return double(v.Integer);
    if (v.kind != TTpfValue::Kind::Float) badValue(name);
    return v.Float;
}

// An enumeration stored by the name of its member.
template <size_t N>
int enumValue(std::string_view name, const TTpfValue& v, const char* const (&members)[N]) {
    // The result is the position in `members`, which the callers cast straight to their
    // enumeration. A table must therefore keep the order of the enumeration it serves: "bvRaised"
    // gives 2.
    if (v.kind == TTpfValue::Kind::Ident)
        for (size_t i = 0; i < N; ++i)
            if (SameName(v.Text, members[i])) return int(i);
    // Reached for a wrong kind and for an unknown member name alike, since neither has a usable
    // position.
    badValue(name);
}

// Plain colours here hold red in the low byte and blue in the third, the reverse of kSystemRgb:
// clRed is 0x0000FF. ColorToRgb swaps the two ends.
struct NamedColor {
    const char* name;
    TColor color;
};
// A top byte of 0xFF means that the low byte is an index into kSystemRgb and not a colour. Thus
// clNone and clDefault, with other top bytes, count as plain colours and come out white and black.
constexpr TColor kSystem = TColor(0xFF000000);
constexpr NamedColor kColorNames[] = {
    {"clBlack", 0x000000}, {"clMaroon", 0x000080}, {"clGreen", 0x008000}, {"clOlive", 0x008080},
    {"clNavy", 0x800000}, {"clPurple", 0x800080}, {"clTeal", 0x808000}, {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0}, {"clRed", 0x0000FF}, {"clLime", 0x00FF00}, {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000}, {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00}, {"clWhite", 0xFFFFFF},
    {"clLtGray", 0xC0C0C0}, {"clDkGray", 0x808080}, {"clMoneyGreen", 0xC0DCC0},
    {"clSkyBlue", 0xF0CAA6}, {"clCream", 0xF0FBFF}, {"clMedGray", 0xA4A0A0},
    {"clNone", 0x1FFFFFFF}, {"clDefault", 0x20000000},
    {"clScrollBar", kSystem | 0}, {"clBackground", kSystem | 1}, {"clActiveCaption", kSystem | 2},
    {"clInactiveCaption", kSystem | 3}, {"clMenu", kSystem | 4}, {"clWindow", kSystem | 5},
    {"clWindowFrame", kSystem | 6}, {"clMenuText", kSystem | 7}, {"clWindowText", kSystem | 8},
    {"clCaptionText", kSystem | 9}, {"clActiveBorder", kSystem | 10},
    {"clInactiveBorder", kSystem | 11}, {"clAppWorkSpace", kSystem | 12},
    {"clHighlight", kSystem | 13}, {"clHighlightText", kSystem | 14}, {"clBtnFace", kSystem | 15},
    {"clBtnShadow", kSystem | 16}, {"clGrayText", kSystem | 17}, {"clBtnText", kSystem | 18},
    {"clInactiveCaptionText", kSystem | 19}, {"clBtnHighlight", kSystem | 20},
    {"cl3DDkShadow", kSystem | 21}, {"cl3DLight", kSystem | 22}, {"clInfoText", kSystem | 23},
    {"clInfoBk", kSystem | 24}, {"clHotLight", kSystem | 26},
    {"clGradientActiveCaption", kSystem | 27}, {"clGradientInactiveCaption", kSystem | 28},
    {"clMenuHighlight", kSystem | 29}, {"clMenuBar", kSystem | 30},
};

// System colours of a default desktop, 0xRRGGBB, by index.
constexpr uint32_t kSystemRgb[31] = {
    0xC8C8C8, 0x000000, 0x99B4D1, 0xBFCDDB, 0xF0F0F0, 0xFFFFFF, 0x646464, 0x000000,
    0x000000, 0x000000, 0xB4B4B4, 0xF4F7FC, 0xABABAB, 0x3399FF, 0xFFFFFF, 0xF0F0F0,
    0xA0A0A0, 0x6D6D6D, 0x000000, 0x000000, 0xFFFFFF, 0x696969, 0xE3E3E3, 0x000000,
    0xFFFFE1, 0x000000, 0x0066CC, 0xB9D1EA, 0xD7E4F2, 0x3399FF, 0xF0F0F0,
};
// The two bevel colours, white and mid grey (0xA0A0A0) by the table above.
constexpr TColor clBtnHighlight = kSystem | 20;
constexpr TColor clBtnShadow = kSystem | 16;

// A colour stored as a number or by name. Names this table lacks (newer designers know
// more) read as black, so the element stays visible.
TColor colorValue(std::string_view name, const TTpfValue& v) {
    // The number must fit 32 signed bits, so a system colour is stored as a negative number:
    // -16777211 is 0xFF000005, the same as clWindow.
    if (v.kind == TTpfValue::Kind::Integer) return TColor(intValue(name, v));
    if (v.kind != TTpfValue::Kind::Ident) badValue(name);
    for (const NamedColor& c : kColorNames)
        if (SameName(v.Text, c.name)) return c.color;
    return clBlack;
}

// Multiplies in floating point, so the product cannot overflow an int, and rounds to nearest with
// halves away from zero. `c` must not be 0, and the result must fit an int, which is why callers
// clamp what a template supplies.
int mulDiv(int a, int b, int c) { return int(std::lround(double(a) * b / c)); }

void setColor(cairo_t* cr, TColor color) {
    uint32_t rgb = ColorToRgb(color);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Empty and negative sizes are dropped here because cairo would draw a negative width to the left
// of x. Callers can therefore pass differences of edges without testing them. The colour stays set
// as cairo's source afterwards.
void fillRect(cairo_t* cr, double x, double y, double w, double h, TColor color) {
    if (w <= 0 || h <= 0) return;
    setColor(cr, color);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// The platform's three-dimensional frame: `width` rings, top and left edges in one
// colour, bottom and right in the other; the rectangle shrinks by the rings drawn.
void frame3D(cairo_t* cr, int& l, int& t, int& r, int& b, TColor topColor, TColor bottomColor, int width) {
    // The test on the remaining rectangle ends the loop once nothing is left, so a huge width
    // costs no more rings than fit. Two rings turn the rectangle 0,0,10,6 into 2,2,8,4.
    for (; width > 0 && r - l > 0 && b - t > 0; --width) {
        // The top and left edges stop one pixel short while the right and bottom ones run full
        // length, so the top right and bottom left corners take the bottom colour.
        fillRect(cr, l, t, r - l - 1, 1, topColor);
        fillRect(cr, l, t, 1, b - t - 1, topColor);
        fillRect(cr, r - 1, t, 1, b - t, bottomColor);
        fillRect(cr, l, b - 1, r - l, 1, bottomColor);
        ++l, ++t, --r, --b;
    }
}

// Light falls from the top left: a lowered bevel is dark above and light below, and every other
// cut gets the reverse. Callers leave out bvNone before they ask.
void bevelColors(TBevelCut cut, TColor& top, TColor& bottom) {
    top = cut == bvLowered ? clBtnShadow : clBtnHighlight;
    bottom = cut == bvLowered ? clBtnHighlight : clBtnShadow;
}

// The picture's bitmap, decoded by the fax engine's BMP reader (which checks every header
// and bounds every size) from an anonymous in-memory file. Colour pictures come out
// dithered, as the converter renders them.
fax::TMonoBitmap decodeBmp(std::string_view bmp) {
    auto invalid = [] { return ETemplateError("Bitmap image is not valid"); };
    // 26 bytes are the 14-byte file header plus the smallest, 12-byte, bitmap header; with them
    // the reads up to byte 21 stay inside the data.
    if (bmp.size() < 26) throw invalid();
    auto byte = [&](size_t i) { return uint32_t(uint8_t(bmp[i])); };
    const uint32_t headerSize = byte(14) | byte(15) << 8 | byte(16) << 16 | byte(17) << 24;
    // The 12-byte header stores the width in 16 unsigned bits, the later ones in 32 signed bits.
    // Bytes C0 06 00 00 give 1728.
    const int64_t width = headerSize == 12 ? int64_t(byte(18) | byte(19) << 8)
                                           : int64_t(int32_t(byte(18) | byte(19) << 8 | byte(20) << 16 | byte(21) << 24));
    // The reader opens its input by file name, so the bytes go into a memory file that is reached
    // through /proc/self/fd. The descriptor must stay open until the reader has opened that name;
    // `closer` releases it on every way out, raises included.
    int fd = ::memfd_create("coverpicture", MFD_CLOEXEC);
    if (fd < 0) throw ETemplateError("Cannot hold the template's picture in memory");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!WriteAll(fd, bmp.data(), bmp.size())) throw ETemplateError("Cannot hold the template's picture in memory");
    auto rec = fax::InitBmpConverter();
    rec->Flags = 0;  // no widening, halving or centring: rows as they are
    fax::SetFaxConverterMargins(*rec, 0, 0);
    if (rec->Input->Open(*rec, "/proc/self/fd/" + std::to_string(fd)) != 0) throw invalid();
    fax::TMonoBitmap bitmap;
    bitmap.Width = int(width);
    // Eight pixels to a byte, rounded up: a width of 1725 takes 216 bytes a row.
    bitmap.Stride = (bitmap.Width + 7) / 8;
    int rc = 0;
    for (;;) {
        // Cleared for each row, so bytes the reader leaves untouched are 0 and nothing of the row
        // before shows through.
        uint8_t raster[fax::kCodedLineSize] = {};
        int count = 0;
        bool endOfPage = false, morePages = false;
        rc = rec->Input->ReadLine(*rec, raster, count, endOfPage, morePages);
        // The height limit ends the loop with rc still 0, so a taller picture is cut and kept, not
        // refused. Only the first page is read.
        if (rc != 0 || endOfPage || bitmap.Height >= fax::kMaxPictureSide) break;
        bitmap.Bits.insert(bitmap.Bits.end(), raster, raster + bitmap.Stride);
        ++bitmap.Height;
    }
    rec->Input->Close(*rec);
    // Tested after Close, so the input is closed for a damaged picture too; the rows gathered so
    // far are then dropped.
    if (rc != 0) throw invalid();
    return bitmap;
}

// "Picture.Data": the graphic's class name, then its own data; a bitmap's data is its
// length and a BMP file. Other graphics are kept as no picture.
fax::TMonoBitmap pictureData(std::string_view name, const TTpfValue& v) {
    // Layout of the data: one byte with the length of the name, the name, four bytes of size with
    // the low byte first, then the BMP file. For "TBitmap" the file starts at offset 1 + 7 + 4 =
    // 12.
    if (v.kind != TTpfValue::Kind::Binary || v.Text.empty()) badValue(name);
    std::string_view data = v.Text;
    const size_t nameLen = uint8_t(data[0]);
    if (data.size() < 1 + nameLen) badValue(name);
    if (!SameName(data.substr(1, nameLen), "TBitmap")) return {};
    data.remove_prefix(1 + nameLen);
    if (data.size() < 4) badValue(name);
    const uint32_t size = uint32_t(uint8_t(data[0])) | uint32_t(uint8_t(data[1])) << 8 |
                          uint32_t(uint8_t(data[2])) << 16 | uint32_t(uint8_t(data[3])) << 24;
    // The four size bytes are known to be there, so the subtraction cannot go below zero. Bytes
    // after the stated size are ignored.
    if (size > data.size() - 4) badValue(name);
    // A size of zero is a picture control left empty, which is no error.
    if (size == 0) return {};
    return decodeBmp(data.substr(4, size));
}

// Text safe for pango: valid UTF-8 (anything else read as Windows-1252), no NULs.
std::string layoutText(std::string_view text) {
    std::string s = decodeLegacyText(text);
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

}  // namespace

// Gives 0xRRGGBB. clMaroon, 0x000080, becomes 0x800000; clWindow, index 5, becomes 0xFFFFFF. An
// index past the end of the table gives black.
uint32_t ColorToRgb(TColor color) {
    if (uint32_t(color) >> 24 == 0xFF) {
        uint32_t index = uint32_t(color) & 0xFF;
        return index < std::size(kSystemRgb) ? kSystemRgb[index] : 0;
    }
    uint32_t c = uint32_t(color) & 0xFFFFFF;
    return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16);
}

// Compares the plain sum of the three parts, at most 765, with about half of it. Pure red (255) is
// dark; clGray, 3 x 128 = 384, just is not.
bool IsDarkColor(TColor color) {
    uint32_t rgb = ColorToRgb(color);
    return ((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF) < 383;
}

// The sign of Height does not matter here. The rounding gives back the size that was read: 10
// points are stored as -13, and 13 x 72 / 96 = 9.75 gives 10 again.
int TTemplateFont::Size() const { return std::abs(mulDiv(Height, 72, 96)); }

// Reckons with 39.37 inches to the metre: 8.5 inches give 215.9 mm.
double InchesToMillimetres(double inches) { return inches / 39.37 * 1000; }

// ---- Text ------------------------------------------------------------------------------

TTemplateText::TTemplateText(cairo_t* cr, const TTemplateFont& font, int points)
    : cr_(cr), layout_(pango_cairo_create_layout(cr)) {
    // Each thread has its own default font map, so no lock is needed here.
    PangoContext* ctx = pango_layout_get_context(layout_);
    fax::SetUnsmoothedFontOptions(ctx, true);

    PangoFontDescription* desc = pango_font_description_new();
    const std::string family = layoutText(font.Name);
    // Tested after the cleaning, because a name made only of NULs is empty by then as well.
    pango_font_description_set_family(desc, family.empty() ? "Sans" : family.c_str());
    // The size in points at the 96 dots per inch of the designer's screen.
    const int pixels = std::max(mulDiv(std::clamp(points, 1, 1000), 96, 72), 1);
    // An absolute size keeps Pango from applying a resolution of its own; 12 points give 16
    // pixels. Points are clamped to 1 to 1000 first, so a zero or absurd size still gives a usable
    // font.
    pango_font_description_set_absolute_size(desc, double(pixels) * PANGO_SCALE);
    pango_font_description_set_weight(desc, font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc, font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);
    if (font.Underline || font.StrikeOut) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (font.Underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font.StrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        // The attributes carry no range, so they cover the whole text and also texts set later.
        // The layout holds its own reference, hence the unref that follows.
        pango_layout_set_attributes(layout_, attrs);
        pango_attr_list_unref(attrs);
    }
    // The font options were changed in the context after the layout was made, so the layout is
    // told to drop what it worked out before.
    pango_layout_context_changed(layout_);
}

// Only the layout is released; the cairo context is borrowed and must live at least as long as
// this object is used for drawing.
TTemplateText::~TTemplateText() { g_object_unref(layout_); }

void TTemplateText::SetText(std::string_view text) {
    // More than a page can show is cut, so a hostile template cannot make the layout huge.
    constexpr size_t kMaxText = 32768;
    std::string s = layoutText(text);
    if (s.size() > kMaxText) {
        // Steps back while the first byte to be dropped continues a character. If a two-byte
        // character fills bytes 32767 and 32768, the cut moves to 32767 and the character goes as
        // a whole.
        size_t cut = kMaxText;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        s.resize(cut);
    }
    pango_layout_set_text(layout_, s.data(), int(s.size()));
}

void TTemplateText::SetWrapWidth(int pixels) {
    // At least 1, because Pango takes a negative width as "do not wrap". Lines break only between
    // words, so a longer word runs past the width.
    pango_layout_set_width(layout_, std::max(pixels, 1) * PANGO_SCALE);
    pango_layout_set_wrap(layout_, PANGO_WRAP_WORD);
}

// Centres within the wrap width when one is set, otherwise each line against the widest one.
void TTemplateText::SetCentred() { pango_layout_set_alignment(layout_, PANGO_ALIGN_CENTER); }

int TTemplateText::Width() const {
    int w = 0;
    pango_layout_get_pixel_size(layout_, &w, nullptr);
    return w;
}

int TTemplateText::Height() const {
    int h = 0;
    pango_layout_get_pixel_size(layout_, nullptr, &h);
    return h;
}

// x and y are the top left corner of the text, not its baseline. The colour is whatever source
// cairo holds, so callers set it just before.
void TTemplateText::Draw(int x, int y) {
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout_);
}

// ---- Properties ------------------------------------------------------------------------

void TControl::ReadProperty(std::string_view name, const TTpfValue& v) {
    // End of the chain: each subclass takes its own names and hands the rest down to here. A name
    // that nobody knows is passed over in silence, while a known name with a wrong value raises.
    if (SameName(name, "Left")) Left = intValue(name, v);
    else if (SameName(name, "Top")) Top = intValue(name, v);
    else if (SameName(name, "Width")) Width = intValue(name, v);
    else if (SameName(name, "Height")) Height = intValue(name, v);
    else if (SameName(name, "Tag")) Tag = intValue(name, v);
    else if (SameName(name, "Visible")) Visible = boolValue(name, v);
    else if (SameName(name, "ParentFont")) ParentFont = boolValue(name, v);
    else if (name.size() > 5 && SameName(name.substr(0, 5), "Font.")) {
        const std::string_view part = name.substr(5);
        // Any stored font property means a font of the control's own. A ParentFont that comes
        // later in the stream still has the last word.
        ParentFont = false;
        // Size is kept as a negative Height at 96 dots per inch: 12 becomes -16. It is clamped
        // before the conversion, so the result fits an int.
        if (SameName(part, "Name")) Font.Name = textValue(name, v);
        else if (SameName(part, "Height")) Font.Height = intValue(name, v);
        else if (SameName(part, "Size")) Font.Height = -mulDiv(std::clamp(intValue(name, v), -100000, 100000), 96, 72);
        else if (SameName(part, "Color")) Font.Color = colorValue(name, v);
        else if (SameName(part, "Style")) {
            if (v.kind != TTpfValue::Kind::Set) badValue(name);
            // The set is the complete style, so the old flags go first; an empty set leaves plain
            // text.
            Font.Bold = Font.Italic = Font.Underline = Font.StrikeOut = false;
            for (const std::string& m : v.Names) {
                if (SameName(m, "fsBold")) Font.Bold = true;
                else if (SameName(m, "fsItalic")) Font.Italic = true;
                else if (SameName(m, "fsUnderline")) Font.Underline = true;
                else if (SameName(m, "fsStrikeOut")) Font.StrikeOut = true;
                else badValue(name);
            }
        }
    }
}

void TStaticText::ReadProperty(std::string_view name, const TTpfValue& v) {
    if (SameName(name, "Caption")) Caption = textValue(name, v);
    else TControl::ReadProperty(name, v);
}

void TMemo::ReadProperty(std::string_view name, const TTpfValue& v) {
    if (SameName(name, "Lines.Strings")) {
        if (v.kind != TTpfValue::Kind::List) badValue(name);
        // The stored list replaces the lines held so far. An item that is not a string raises.
        Lines.clear();
        for (const TTpfValue& item : v.Items) Lines.push_back(textValue(name, item));
    } else {
        TControl::ReadProperty(name, v);
    }
}

void TEdit::ReadProperty(std::string_view name, const TTpfValue& v) {
    if (SameName(name, "Text")) Text = textValue(name, v);
    else TControl::ReadProperty(name, v);
}

void TShape::ReadProperty(std::string_view name, const TTpfValue& v) {
    static const char* const shapes[] = {"stRectangle", "stSquare",  "stRoundRect",
                                         "stRoundSquare", "stEllipse", "stCircle"};
    static const char* const pens[] = {"psSolid", "psDash",        "psDot",       "psDashDot",  "psDashDotDot",
                                       "psClear", "psInsideFrame", "psUserStyle", "psAlternate"};
    // An unknown shape or pen style raises, unlike an unknown colour name, which reads as black.
    if (SameName(name, "Shape")) Shape = TShapeType(enumValue(name, v, shapes));
    else if (SameName(name, "Pen.Style")) PenStyle = TPenStyle(enumValue(name, v, pens));
    else if (SameName(name, "Pen.Color")) PenColor = colorValue(name, v);
    else TControl::ReadProperty(name, v);
}

void TImage::ReadProperty(std::string_view name, const TTpfValue& v) {
    // A graphic of another class leaves an empty bitmap here, while a damaged one raises and so
    // stops the loading.
    if (SameName(name, "Picture.Data")) Picture = pictureData(name, v);
    else TControl::ReadProperty(name, v);
}

void TPanelControl::ReadProperty(std::string_view name, const TTpfValue& v) {
    static const char* const cuts[] = {"bvNone", "bvLowered", "bvRaised", "bvSpace"};
    if (SameName(name, "Color")) Color = colorValue(name, v);
    else if (SameName(name, "BevelInner")) BevelInner = TBevelCut(enumValue(name, v, cuts));
    else if (SameName(name, "BevelOuter")) BevelOuter = TBevelCut(enumValue(name, v, cuts));
    else if (SameName(name, "BevelWidth")) BevelWidth = intValue(name, v);
    else if (SameName(name, "BorderWidth")) BorderWidth = intValue(name, v);
    else if (SameName(name, "Caption")) Caption = textValue(name, v);
    else TControl::ReadProperty(name, v);
}

void TDesignerPanel::ReadProperty(std::string_view name, const TTpfValue& v) {
    if (SameName(name, "ShowGrid")) ShowGrid = boolValue(name, v);
    else if (SameName(name, "GridSpacingX")) GridSpacingX = intValue(name, v);
    else if (SameName(name, "GridSpacingY")) GridSpacingY = intValue(name, v);
    else if (SameName(name, "IsMetric")) IsMetric = boolValue(name, v);
    else TPanelControl::ReadProperty(name, v);
}

void TRuler::ReadProperty(std::string_view name, const TTpfValue& v) {
    // These go through the setters so that the densities follow. Order counts: a change of
    // IsHorizontal resets both sizes to its defaults, so sizes must come after it in the stream to
    // last.
    if (SameName(name, "SizePixels")) SetSizePixels(intValue(name, v));
    else if (SameName(name, "SizeInches")) SetSizeInches(floatValue(name, v));
    else if (SameName(name, "IsMetric")) SetIsMetric(boolValue(name, v));
    else if (SameName(name, "IsHorizontal")) SetIsHorizontal(boolValue(name, v));
    else TPanelControl::ReadProperty(name, v);
}

// ---- Panel -----------------------------------------------------------------------------

void TPanelControl::Paint(cairo_t* cr) const {
    // Paints from the outside in, each frame shrinking the rectangle for the next. With a width of
    // 100, two bevels of 1 and a border of 2, the face is 100 - 2 x 4 = 92 wide.
    int l = 0, t = 0, r = Width, b = Height;
    TColor top, bottom;
    if (BevelOuter != bvNone) {
        bevelColors(BevelOuter, top, bottom);
        frame3D(cr, l, t, r, b, top, bottom, BevelWidth);
    }
    frame3D(cr, l, t, r, b, Color, Color, BorderWidth);
    if (BevelInner != bvNone) {
        bevelColors(BevelInner, top, bottom);
        frame3D(cr, l, t, r, b, top, bottom, BevelWidth);
    }
    fillRect(cr, l, t, r - l, b - t, Color);
    if (!Caption.empty()) {
        TTemplateText text(cr, Font, Font.Size());
        text.SetText(Caption);
        setColor(cr, Font.Color);
        // Centred in what the frames left over. A caption wider than that starts left of the face
        // and sticks out evenly on both sides.
        text.Draw(l + (r - l - text.Width()) / 2, t + (b - t - text.Height()) / 2);
    }
}

// Every panel starts with one invisible edit as its first child. `children_` owns it and
// hiddenEdit_ only points at it; the pointer stays good when the vector grows, since the object
// itself does not move.
TDesignerPanel::TDesignerPanel() {
    auto edit = std::make_unique<TEdit>();
    edit->Top = 1;
    edit->Visible = false;
    hiddenEdit_ = edit.get();
    children_.push_back(std::move(edit));
}

void TDesignerPanel::AddControl(std::unique_ptr<TControl> control) { children_.push_back(std::move(control)); }

std::vector<const TControl*> TDesignerPanel::Controls() const {
    std::vector<const TControl*> order;
    // Controls without a window come first and windowed ones last, so drawing in this order puts
    // the latter on top. Within each group the order of adding is kept. Invisible controls are
    // listed too, and the panel keeps ownership of all of them.
    for (bool windowed : {false, true})
        for (const auto& c : children_)
            if (c->Windowed() == windowed) order.push_back(c.get());
    return order;
}

void TDesignerPanel::Paint(cairo_t* cr) const {
    TPanelControl::Paint(cr);
    // A spacing below 1 would never advance: no grid then.
    if (!ShowGrid || GridSpacingX < 1 || GridSpacingY < 1) return;
    // Only the dots inside the clip are visited, so repainting a small part of a large page stays
    // cheap.
    double cx1, cy1, cx2, cy2;
    cairo_clip_extents(cr, &cx1, &cy1, &cx2, &cy2);
    auto first = [](double clipStart, int spacing) {
        // Grid dots sit at 1, 1 + spacing and so on; this finds the first one at or after the
        // clip's start. For a start of 20 and a spacing of 8, k is 3 and the dot is 25.
        int64_t k = clipStart > 1 ? int64_t(std::ceil((clipStart - 1) / spacing)) : 0;
        return 1 + k * spacing;
    };
    // 64 bits, so that adding a very large spacing to a coordinate cannot overflow.
    const int64_t xEnd = std::min<int64_t>(Width, int64_t(std::ceil(cx2)));
    const int64_t yEnd = std::min<int64_t>(Height, int64_t(std::ceil(cy2)));
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (int64_t y = first(cy1, GridSpacingY); y < yEnd; y += GridSpacingY) {
        for (int64_t x = first(cx1, GridSpacingX); x < xEnd; x += GridSpacingX)
            cairo_rectangle(cr, double(x), double(y), 1, 1);
        // Filled row by row, which keeps cairo's path down to one row of squares.
        cairo_fill(cr);
    }
}

// ---- Ruler -----------------------------------------------------------------------------

TRuler::TRuler() {
    BevelInner = bvNone;
    BevelOuter = bvRaised;
    BorderWidth = 0;
    Color = clWindow;
    // The setter acts only on a change, so the default sizes are filled in here only as long as
    // isHorizontal_ starts out false.
    SetIsHorizontal(true);
}

void TRuler::updateDensities() {
    // 600 pixels over 8.5 inches are about 70.6 pixels to the inch and 27.8 to the centimetre.
    // Without a length both become 0, and Paint then draws no scale.
    if (sizeInches_ != 0) {
        pixelsPerInch_ = sizePixels_ / sizeInches_;
        pixelsPerCm_ = sizePixels_ / (InchesToMillimetres(sizeInches_) / 10);
    } else {
        pixelsPerInch_ = pixelsPerCm_ = 0;
    }
}

void TRuler::SetSizePixels(int pixels) {
    // Zero is ignored and the old size stays, so a ruler does not lose its scale through an empty
    // value.
    if (pixels == sizePixels_ || pixels == 0) return;
    sizePixels_ = pixels;
    updateDensities();
}

void TRuler::SetSizeInches(double inches) {
    if (inches == sizeInches_ || inches == 0 || !std::isfinite(inches)) return;
    sizeInches_ = inches;
    updateDensities();
}

void TRuler::SetIsHorizontal(bool horizontal) {
    // Turning the ruler replaces both sizes and sets its thickness to 16; its other side is left
    // for the caller to set.
    if (horizontal == isHorizontal_) return;
    isHorizontal_ = horizontal;
    if (horizontal) {
        SetSizePixels(600);
        SetSizeInches(8.5);
        Height = 16;
    } else {
        SetSizePixels(900);
        SetSizeInches(11);
        Width = 16;
    }
}

void TRuler::Paint(cairo_t* cr) const {
    TPanelControl::Paint(cr);
    const bool metric = isMetric_;
    const double density = metric ? pixelsPerCm_ : pixelsPerInch_;
    // Quarters of a centimetre or tenths of an inch: 8.5 inches make 85 steps.
    const int divisions = metric ? 4 : 10;
    const double stepsWanted = metric ? InchesToMillimetres(sizeInches_) / 10 * 4 : sizeInches_ * 10;
    const int extent = isHorizontal_ ? Width : Height;
    if (density > 0 && stepsWanted >= 1) {
        TTemplateText text(cr, Font, Font.Size());
        // Only the steps that can land on the ruler: from the first past the scroll
        // offset to the last within reach of its far end (labels reach 7 pixels back).
        const double perStep = density / divisions;
        // With 70.6 pixels to the inch a step is 7.06 pixels; at a scroll offset of 300 the first
        // step is 42. It falls at -4 and is skipped below, so the first mark drawn is step 43, at
        // 4.
        const double firstStep = std::max(1.0, std::floor((scrollOffset_ + 0.5) / perStep));
        const double lastStep = std::min({stepsWanted, (double(scrollOffset_) + extent + 8) / perStep + 1,
                                          firstStep + 100000});
        // Both ends are capped before the cast, since a double too large for 64 bits has no
        // defined conversion. The cap of 100000 steps above bounds the work when the steps are
        // tiny.
        for (int64_t step = int64_t(std::min(firstStep, 1e15)); step <= int64_t(std::min(lastStep, 1e15)); ++step) {
            // Reckoned from the step number each time, not added up, so rounding errors do not
            // grow along the ruler.
            const double at = std::nearbyint(double(step) * perStep) - scrollOffset_;
            if (at <= 0) continue;
            // Positions only rise with the step, so nothing further on can reach the ruler either.
            if (at > double(extent) + 8) break;
            const int pos = int(at);
            auto label = [&](const std::string& s, int x, int y) {
                text.SetText(s);
                setColor(cr, Font.Color);
                text.Draw(x, y);
            };
            // Full units get their number, halves a plus and other steps a single dot. In inches
            // step 20 shows "2", step 25 "+" and step 23 a dot. The offsets set each label roughly
            // centred on its position by the count of its digits.
            if (step % divisions == 0) {
                const std::string number = std::to_string(step / divisions);
                const bool oneDigit = number.size() == 1;
                if (isHorizontal_) label(number, pos - (metric ? (oneDigit ? 2 : 5) : (oneDigit ? 3 : 7)), 1);
                else label(number, oneDigit ? 4 : 1, pos - 6);
            } else if (step % (divisions / 2) == 0) {
                if (isHorizontal_) label("+", pos - (metric ? 2 : 3), 1);
                else label("+", 4, pos - 7);
            } else if (isHorizontal_) {
                fillRect(cr, pos, 8, 1, 1, clBlack);
            } else {
                fillRect(cr, 7, pos, 1, 1, clBlack);
            }
        }
    }
    // Drawn last, so the markers lie over the scale, and also when there is no scale. A negative
    // marker is not shown. Marker 300 at a scroll offset of 100 covers pixels 199 and 200.
    for (int marker : markers_) {
        const int64_t at = int64_t(marker) - scrollOffset_;
        if (marker < 0 || at < 0) continue;
        if (isHorizontal_) fillRect(cr, double(at - 1), 0, 2, Height, clRed);
        else fillRect(cr, 0, double(at - 1), Width, 2, clRed);
    }
}

}  // namespace kv::server
