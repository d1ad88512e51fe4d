// The document-to-fax converter engine: reads a document one raster line at a time
// through an input kind (plain text with the built-in font, enhanced text with a system
// font, or the picture inputs of imageinputs.h), codes every line with MH and writes an
// APF file. Results are 0 or the fax engine's negative codes; nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fax/imaging/fonts.h"
#include "fax/format/mh.h"

namespace kv::fax {

// Option bits, in the order of the component's option set.
enum TFaxCvtOption : uint16_t {
    coDoubleWidth = 1,
    coHalfHeight = 2,
    coCenterImage = 4,
    coYield = 8,
    coYieldOften = 16,
};
constexpr uint16_t kDefaultCvtOptions = coDoubleWidth | coCenterImage | coYield;  // 13

// A system font for enhanced text (family as fontconfig knows it, size in points).
struct TFont {
    std::string Name = "Sans";
    int Size = 10;
    bool Bold = false;
    bool Italic = false;
    bool operator==(const TFont&) const = default;
};

struct TFaxConvertRec;

// One input kind. Open and ReadLine return 0 or a negative code; ReadLine fills one row
// of the (cleared) raster buffer and reports its byte count, end of page and more pages.
class TFaxInput {
public:
    virtual ~TFaxInput() = default;
    virtual int Open(TFaxConvertRec& rec, const std::string& fileName) = 0;
    virtual int ReadLine(TFaxConvertRec& rec, uint8_t* raster, int& byteCount, bool& endOfPage,
                         bool& morePages) = 0;
    virtual void Close(TFaxConvertRec& rec) = 0;
};

// Status report: starting or ending flag; returns true to abort the conversion.
using TFaxCvtStatus = std::function<bool(const TFaxConvertRec& rec, bool starting, bool ending)>;
// Processes one pending message of the caller's loop: 0, or -1003 on a quit message.
using TFaxCvtYield = std::function<int()>;
// Receives each coded line, or the end of a page (no bytes) with the more-pages flag.
using TFaxOutputLine =
    std::function<int(const uint8_t* data, int count, bool endOfPage, bool morePages)>;

struct TFaxConvertRec {
    bool HighRes = false;
    bool DoubleWidth = false;  // decided by the picture inputs at open
    bool HalfHeight = false;
    uint16_t Flags = kDefaultCvtOptions;
    int LineWidth = kFaxWidthNormal;
    int LeftMargin = 50;
    int TopMargin = 0;
    int CurrentPage = 0;  // both counted from 1 while converting
    int CurrentLine = 0;
    int CenterOfs = 0;    // centring offset in whole bytes
    int64_t BytesRead = 0;
    int64_t BytesToRead = 0;
    std::string DefExt;   // default input extension, at most 3 characters
    std::string InFileName;
    std::string OutFileName;
    std::string StationID;
    std::unique_ptr<TFaxInput> Input;
    TFaxCvtStatus Status;
    TFaxCvtYield Yield;
    void* Owner = nullptr;
    TMHEncoder Coder;
    uint8_t Raster[kCodedLineSize] = {};
};

// A record for one input kind, with the initial values (options 13, width 1728, left
// margin 50). Freeing the record frees the input.
std::unique_ptr<TFaxConvertRec> InitConvertRec(std::unique_ptr<TFaxInput> input,
                                               const std::string& defaultExt);

void SetFaxConverterOption(TFaxConvertRec& rec, uint16_t options);    // sets the bits
void ClearFaxConverterOption(TFaxConvertRec& rec, uint16_t options);
void SetFaxConverterMargins(TFaxConvertRec& rec, int left, int top);
void SetFaxConverterResolution(TFaxConvertRec& rec, bool high);
void SetFaxConverterWidth(TFaxConvertRec& rec, int pixels);  // 2048 wide, else 1728
void SetFaxConverterStationID(TFaxConvertRec& rec, const std::string& id);

// Plain text with the built-in font and enhanced text with a system font; both take
// "TXT" as the default extension.
std::unique_ptr<TFaxConvertRec> InitTextConverter();
std::unique_ptr<TFaxConvertRec> InitEnhancedTextConverter();

// Text settings (ignored by other kinds): a tab stop of 0 keeps the current one; lines
// per page 0 means no limit.
void SetTextTabStop(TFaxConvertRec& rec, int tabStop);
void SetTextLinesPerPage(TFaxConvertRec& rec, int lines);

// Loads the small (16 bytes per glyph) or standard (48) font from the built-in resource;
// the file name is accepted and not read. Double height stores each glyph row twice.
// 0 or -8052.
int LoadFaxFont(TFaxConvertRec& rec, const std::string& fontFile, int bytesPerGlyph,
                bool doubleHeight);

// Chooses the font of enhanced text and the resolution. 0 or -8055 (too large).
int SetEnhancedFont(TFaxConvertRec& rec, const TFont& font, bool highRes);

// Tabs to blanks up to the next multiple of `tabStop`; the result is cut at 255.
std::string ExpandTabs(const std::string& text, int tabStop);

// ORs glyph row `row` of `text` into `raster`, in the record's text font (built-in or
// enhanced); enhanced text draws the line at row 0, so its rows go in order from 0.
void RenderTextRow(TFaxConvertRec& rec, const std::string& text, int row, uint8_t* raster);
// Glyph rows of one text line in the record's text font; 0 for other input kinds.
int TextRowsPerLine(const TFaxConvertRec& rec);

// Converts `inName` into the APF file `outName` (empty: the input's name with "APF").
// The output appears only when the conversion succeeded. 0 or a negative code.
int ConvertDocument(TFaxConvertRec& rec, const std::string& inName, const std::string& outName);

// The conversion run: pages and lines through the input, each line coded and handed to
// `output`. 0 or a negative code.
int ConvertPages(TFaxConvertRec& rec, const std::string& inName, const TFaxOutputLine& output);

// The output name ConvertDocument uses.
std::string ApfOutputName(const std::string& inName, const std::string& outName);

}  // namespace kv::fax
