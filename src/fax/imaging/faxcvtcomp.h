// The converter and unpacker components: the objects through which the rest of the
// system converts documents and pictures into APF files, changes a file's resolution,
// and decodes APF pages into bitmaps. Each keeps one engine record, set up from its
// properties before every operation, and raises the exception of any failure code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fax/imaging/converter.h"
#include "fax/imaging/fonts.h"
#include "fax/imaging/imageinputs.h"
#include "fax/imaging/unpacker.h"

namespace kv::fax {

enum TFaxInputDocumentType { idNone, idText, idTextEx, idTiff, idPcx, idDcx, idBmp, idBitmap, idUser };
enum TFaxResolution { frNormal, frHigh };
enum TFaxWidth { fwNormal, fwWide };
enum TAutoScaleMode { asNone, asDoubleHeight, asHalfWidth };

// Option sets are bit masks: converter options are the TFaxCvtOption bits.
using TFaxCvtOptionsSet = uint16_t;
enum TUnpackerOption : uint16_t { uoYield = 1, uoAbort = 2 };
using TUnpackerOptionsSet = uint16_t;

class TFxCustomFaxConverter;
class TFxCustomFaxUnpacker;

using TFaxConvertStatusEvent =
    std::function<void(TFxCustomFaxConverter* F, bool Starting, bool Ending, int PagesConverted,
                       int LinesConverted, int BytesConverted, int BytesToConvert, bool& Abort)>;
using TFaxOutputLineEvent = std::function<void(TFxCustomFaxConverter* F, const uint8_t* Data,
                                               int Len, bool EndOfPage, bool MorePages)>;
using TFaxOpenFileEvent = std::function<void(TFxCustomFaxConverter* F, const std::string& FName)>;
using TFaxCloseFileEvent = std::function<void(TFxCustomFaxConverter* F)>;
using TFaxReadLineEvent = std::function<void(TFxCustomFaxConverter* F, uint8_t* Data, int& Len,
                                             bool& EndOfPage, bool& MorePages)>;

class TFxCustomFaxConverter {
public:
    TFxCustomFaxConverter();
    virtual ~TFxCustomFaxConverter();
    TFxCustomFaxConverter(const TFxCustomFaxConverter&) = delete;
    TFxCustomFaxConverter& operator=(const TFxCustomFaxConverter&) = delete;

    TFaxInputDocumentType InputDocumentType() const { return inputType_; }
    void SetInputDocumentType(TFaxInputDocumentType t) { inputType_ = t; }
    TFaxCvtOptionsSet Options() const { return options_; }
    void SetOptions(TFaxCvtOptionsSet o);  // coYieldOften without coYield adds coYield
    TFaxResolution Resolution() const { return resolution_; }
    void SetResolution(TFaxResolution r) { resolution_ = r; }
    TFaxWidth Width() const { return width_; }
    void SetWidth(TFaxWidth w) { width_ = w; }
    unsigned TopMargin() const { return topMargin_; }
    void SetTopMargin(unsigned m) { topMargin_ = m; }
    unsigned LeftMargin() const { return leftMargin_; }
    void SetLeftMargin(unsigned m) { leftMargin_ = m; }
    unsigned LinesPerPage() const { return linesPerPage_; }
    void SetLinesPerPage(unsigned n) { linesPerPage_ = n; }
    unsigned TabStop() const { return tabStop_; }
    void SetTabStop(unsigned n) { tabStop_ = n; }
    const TFont& EnhFont() const { return enhFont_; }
    void SetEnhFont(const TFont& f) { enhFont_ = f; }
    const std::string& FontFile() const { return fontFile_; }
    void SetFontFile(const std::string& f) { fontFile_ = f; }
    TFaxFont FontType() const { return fontType_; }
    void SetFontType(TFaxFont f) { fontType_ = f; }
    const std::string& DocumentFile() const { return documentFile_; }
    // A new non-empty name (outside loading) also sets OutFileName to it with ".APF".
    void SetDocumentFile(const std::string& name);
    const std::string& OutFileName() const { return outFileName_; }
    void SetOutFileName(const std::string& name) { outFileName_ = name; }
    const std::string& DefUserExtension() const { return defUserExt_; }
    void SetDefUserExtension(const std::string& e) { defUserExt_ = e; }

    // While set (the component is being loaded), failures are returned, not raised.
    bool Loading = false;

    TFaxConvertStatusEvent OnStatus;
    TFaxOutputLineEvent OnOutputLine;
    TFaxOpenFileEvent OnOpenUserFile;
    TFaxCloseFileEvent OnCloseUserFile;
    TFaxReadLineEvent OnReadUserLine;
    // Processes one pending message of the caller's loop while converting (options
    // coYield and coYieldOften); returns 0 or -1003 for a quit message. None: no yielding.
    TFaxCvtYield MessagePump;

    // Converts DocumentFile into OutFileName. Raises EBadArgument for idNone and idBitmap,
    // and the exception of any engine code.
    void ConvertDocumentToApf();
    // Converts a bitmap into OutFileName (empty: the name derived from DocumentFile).
    void ConvertBitmapToApf(const TMonoBitmap& bitmap);
    void ConvertBitmapToApf(const TRgbBitmap& bitmap);
    void ConvertApfToNormalResolution(const std::string& fileName);
    // Rewrites an APF file page by page at the given resolution, in place.
    void ChangeApfResolution(const std::string& fileName, TFaxResolution resolution);

protected:
    virtual bool DoStatus(bool starting, bool ending, int pages, int lines, int64_t bytes,
                          int64_t bytesToConvert);  // true: abort
    virtual void DoOutputLine(const uint8_t* data, int len, bool endOfPage, bool morePages);
    virtual void DoOpenUserFile(const std::string& name);
    virtual void DoCloseUserFile();

private:
    friend class UserInput;
    void PrepareConverter();
    void FreeConverter();
    template <class Bitmap>
    void convertBitmap(const Bitmap& bitmap);
    int raise(int code);

    TFaxInputDocumentType inputType_ = idNone;
    TFaxCvtOptionsSet options_ = kDefaultCvtOptions;
    TFaxResolution resolution_ = frNormal;
    TFaxWidth width_ = fwNormal;
    unsigned topMargin_ = 0;
    unsigned leftMargin_ = 50;
    unsigned linesPerPage_ = 60;
    unsigned tabStop_ = 4;
    TFont enhFont_;
    std::string fontFile_ = "FAXFONT.FNT";
    TFaxFont fontType_ = ffStandard;
    std::string documentFile_;
    std::string outFileName_;
    std::string defUserExt_;
    std::string stationID_;  // nothing sets it: converted files carry an empty station ID
    std::unique_ptr<TFaxConvertRec> rec_;
};

class TFxFaxConverter : public TFxCustomFaxConverter {};

using TUnpackOutputLineEvent =
    std::function<void(TFxCustomFaxUnpacker* Sender, bool Starting, bool Ending,
                       const uint8_t* Data, int Len, int PageNum)>;
using TUnpackStatusEvent =
    std::function<void(TFxCustomFaxUnpacker* Sender, const std::string& FName, int PageNum,
                       int BytesUnpacked, int BytesToUnpack)>;

class TFxCustomFaxUnpacker {
public:
    TFxCustomFaxUnpacker();
    virtual ~TFxCustomFaxUnpacker();
    TFxCustomFaxUnpacker(const TFxCustomFaxUnpacker&) = delete;
    TFxCustomFaxUnpacker& operator=(const TFxCustomFaxUnpacker&) = delete;

    TUnpackerOptionsSet Options() const { return options_; }
    // With an engine record, uoYield switches its yield flag at once and uoAbort stops a
    // running decode after the current byte.
    void SetOptions(TUnpackerOptionsSet o);
    bool WhitespaceCompression = false;
    unsigned WhitespaceFrom = 0;
    unsigned WhitespaceTo = 0;
    bool Scaling = false;
    unsigned HorizMult() const { return hMul_; }
    unsigned HorizDiv() const { return hDiv_; }
    unsigned VertMult() const { return vMul_; }
    unsigned VertDiv() const { return vDiv_; }
    void SetHorizMult(unsigned v) { if (v) hMul_ = v; }  // 0 is ignored
    void SetHorizDiv(unsigned v) { if (v) hDiv_ = v; }
    void SetVertMult(unsigned v) { if (v) vMul_ = v; }
    void SetVertDiv(unsigned v) { if (v) vDiv_ = v; }
    TAutoScaleMode AutoScaleMode = asDoubleHeight;
    const std::string& InFileName() const { return inFileName_; }
    // A name that differs (letter case ignored) also sets OutFileName to it without
    // extension.
    void SetInFileName(const std::string& name);
    const std::string& OutFileName() const { return outFileName_; }
    void SetOutFileName(const std::string& name) { outFileName_ = name; }

    bool Loading = false;
    TUnpackOutputLineEvent OnOutputLine;
    TUnpackStatusEvent OnStatus;
    TFaxCvtYield MessagePump;

    int GetPageCount();
    bool IsHighResolution();
    bool IsWidePage();
    // Decodes a page into a new bitmap as wide as its black content (rounded up to 16
    // pixels). Raises for any engine code.
    TMonoBitmap DecodePageToBitmap(int page);

protected:
    virtual void DoOutputLine(bool starting, bool ending, const uint8_t* data, int len, int page);
    virtual void DoStatus(const std::string& file, int page, int bytesUnpacked, int bytesToUnpack);

private:
    void PrepareUnpacker();
    int raise(int code);
    TUnpackerOptionsSet options_ = uoYield;
    unsigned hMul_ = 1, hDiv_ = 1, vMul_ = 1, vDiv_ = 1;
    std::string inFileName_;
    std::string outFileName_;
    std::unique_ptr<TFaxUnpacker> rec_;
};

class TFxFaxUnpacker : public TFxCustomFaxUnpacker {};

}  // namespace kv::fax
