// The controls a cover-page template is made of, as the server holds them once loaded:
// the page designer's own panel (TDesignerPanel, the template's root) and ruler (TRuler),
// and the stock static texts, memos, pictures, shapes and edit boxes placed on the page.
// Each takes its properties from the template stream; the panel and the ruler also paint
// themselves as the designer shows them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fax/imaging/unpacker.h"
#include "coverpage/tpfstream.h"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace kv::server {

// A colour as stored: 0x00BBGGRR, or a system colour (0xFF000000 plus its index).
using TColor = int32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNavy = 0x800000;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clWindow = TColor(0xFF000005);
constexpr TColor clWindowText = TColor(0xFF000008);
constexpr TColor clBtnFace = TColor(0xFF00000F);

// 0xRRGGBB of a colour (system colours as a default desktop shows them).
uint32_t ColorToRgb(TColor color);
// Whether the colour comes out black on a black-and-white page.
bool IsDarkColor(TColor color);

struct TTemplateFont {
    std::string Name = "Tahoma";
    int Height = -11;  // pixels at 96 dpi; negative: character height, positive: cell height
    TColor Color = clWindowText;
    bool Bold = false;
    bool Italic = false;
    bool Underline = false;
    bool StrikeOut = false;

    int Size() const;  // points
};

// Text in a template font on a cairo context, measured and drawn in whole pixels without
// smoothing; fontconfig substitutes a font this machine lacks. Text is UTF-8.
class TTemplateText {
public:
    TTemplateText(cairo_t* cr, const TTemplateFont& font, int points);
    ~TTemplateText();
    TTemplateText(const TTemplateText&) = delete;
    TTemplateText& operator=(const TTemplateText&) = delete;

    void SetText(std::string_view text);  // cut after 32 KB: more than a page holds
    void SetWrapWidth(int pixels);  // breaks lines between words
    void SetCentred();              // lines centred on the widest one
    int Width() const;              // logical extent
    int Height() const;
    void Draw(int x, int y);        // top-left corner of the logical extent

private:
    cairo_t* cr_;
    PangoLayout* layout_;
};

class TControl {
public:
    virtual ~TControl() = default;
    virtual std::string_view ClassName() const = 0;
    // Graphic (windowless) controls come before windowed ones in their parent's control
    // order, whatever the order of the stream.
    virtual bool Windowed() const { return true; }
    // Takes one stored property ("Left", "Font.Name" ...); properties a control does not
    // use are skipped. Raises ETemplateError for a used property of the wrong kind.
    virtual void ReadProperty(std::string_view name, const TTpfValue& value);

    std::string Name;
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    int Tag = 0;
    bool Visible = true;
    TTemplateFont Font;  // starts as the parent's font; any stored font property sets ParentFont off
    bool ParentFont = true;
};

class TStaticText : public TControl {
public:
    TStaticText() { Width = 65, Height = 17; }
    std::string_view ClassName() const override { return "TStaticText"; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    std::string Caption;
};

class TMemo : public TControl {
public:
    TMemo() { Width = 185, Height = 89; }
    std::string_view ClassName() const override { return "TMemo"; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    std::vector<std::string> Lines;  // loaded, never printed
};

class TEdit : public TControl {
public:
    TEdit() { Width = 121, Height = 21; }
    std::string_view ClassName() const override { return "TEdit"; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    std::string Text;
};

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };
enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame, psUserStyle, psAlternate };

class TShape : public TControl {
public:
    TShape() { Width = 65, Height = 65; }
    std::string_view ClassName() const override { return "TShape"; }
    bool Windowed() const override { return false; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    TShapeType Shape = stRectangle;
    TPenStyle PenStyle = psSolid;
    TColor PenColor = clBlack;
};

class TImage : public TControl {
public:
    TImage() { Width = 105, Height = 105; }
    std::string_view ClassName() const override { return "TImage"; }
    bool Windowed() const override { return false; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    fax::TMonoBitmap Picture;  // the picture's bitmap (1 = black); empty for other graphics
};

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };

// What the designer's panel and ruler share with the platform's panel: colour, bevels,
// caption and its painting.
class TPanelControl : public TControl {
public:
    TPanelControl() { Width = 185, Height = 41; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    // Paints the control in its own coordinates (0, 0)-(Width, Height).
    virtual void Paint(cairo_t* cr) const;

    TColor Color = clBtnFace;
    TBevelCut BevelInner = bvNone;
    TBevelCut BevelOuter = bvRaised;
    int BevelWidth = 1;
    int BorderWidth = 0;
    std::string Caption;
};

// The page designer's panel and the root of every template: the page in design pixels,
// its elements as child controls, the designer's dot grid.
class TDesignerPanel : public TPanelControl {
public:
    TDesignerPanel();
    std::string_view ClassName() const override { return "TDesignerPanel"; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    void Paint(cairo_t* cr) const override;

    void AddControl(std::unique_ptr<TControl> control);
    // The children in the platform's control order: graphic controls first, then the
    // windowed ones (the hidden edit box first among them), each group as added.
    std::vector<const TControl*> Controls() const;
    const TEdit& HiddenEdit() const { return *hiddenEdit_; }

    bool ShowGrid = false;
    int GridSpacingX = 10;
    int GridSpacingY = 10;
    bool IsMetric = false;  // stored only

private:
    std::vector<std::unique_ptr<TControl>> children_;
    TEdit* hiddenEdit_;
};

// The designer's ruler: marks inches (tenths, halves and whole numbers) or centimetres
// (quarters, halves and whole numbers) along a horizontal or vertical strip.
class TRuler : public TPanelControl {
public:
    TRuler();
    std::string_view ClassName() const override { return "TRuler"; }
    void ReadProperty(std::string_view name, const TTpfValue& value) override;
    void Paint(cairo_t* cr) const override;

    int SizePixels() const { return sizePixels_; }
    double SizeInches() const { return sizeInches_; }
    bool IsMetric() const { return isMetric_; }
    bool IsHorizontal() const { return isHorizontal_; }
    double PixelsPerInch() const { return pixelsPerInch_; }
    double PixelsPerCm() const { return pixelsPerCm_; }
    // Equal values and 0 are ignored; the densities follow.
    void SetSizePixels(int pixels);
    void SetSizeInches(double inches);
    void SetIsMetric(bool metric) { isMetric_ = metric; }
    // Horizontal: 600 pixels for 8.5 inches, 16 high; vertical: 900 for 11, 16 wide.
    void SetIsHorizontal(bool horizontal);
    // The designer's scrolling and mouse tracking move these (markers -1: none).
    void SetScrollOffset(int pixels) { scrollOffset_ = pixels; }
    void SetMarkers(int first, int second) { markers_[0] = first, markers_[1] = second; }

private:
    void updateDensities();
    int sizePixels_ = 0;
    double sizeInches_ = 0;
    bool isMetric_ = false;
    bool isHorizontal_ = false;
    int scrollOffset_ = 0;
    int markers_[2] = {-1, -1};
    double pixelsPerInch_ = 0;
    double pixelsPerCm_ = 0;
};

// Inches / 39.37 x 1000.
double InchesToMillimetres(double inches);

}  // namespace kv::server
