// Converter and unpacker components: property handling, engine set-up before every
// operation, user-input callbacks, the resolution change of whole APF files, and the
// mapping of engine codes to exceptions.
#include "fax/imaging/faxcvtcomp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "platform/folders.h"
#include "platform/ignored.h"

namespace kv::fax {

namespace {

// The lengths are compared first because std::equal reads as many characters of b as a has, which
// would run past the end of a shorter b.
bool sameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts keep bytes above 127 from reaching tolower as negative numbers, for
               // which its behaviour is undefined.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The code an exception from a handler becomes; never 0, so a failure stays a failure.
int failureCode(std::exception_ptr e) {
    // Engine codes are negative, so -8006 passes unchanged, while 0 or a positive code becomes
    // -9999 and cannot be read as success.
    int code = ExceptionToCode(e);
    return code < 0 ? code : -9999;
}

}  // namespace

// The input of idUser: the component's open, read and close events.
class UserInput final : public TFaxInput {
public:
    explicit UserInput(TFxCustomFaxConverter* owner) : owner_(owner) {}

    int Open(TFaxConvertRec&, const std::string& fileName) override {
        // An exception of the event handler becomes an engine code here, so it does not unwind
        // through the engine. The component's raise() turns the code of the finished call into an
        // exception again.
        try {
            owner_->DoOpenUserFile(fileName);
        } catch (...) {
            return failureCode(std::current_exception());
        }
        return 0;
    }
    int ReadLine(TFaxConvertRec& rec, uint8_t* raster, int& byteCount, bool& endOfPage,
                 bool& morePages) override {
        // Without a read event the input ends at once: the page is closed and no further page is
        // announced, so the conversion does not wait for lines nobody delivers.
        if (!owner_->OnReadUserLine) {
            endOfPage = true;
            morePages = false;
            return 0;
        }
        // The handler starts with the size of a full line, 216 bytes for 1728 dots, and may change
        // it through the reference. It is also the room the handler can count on in the raster.
        byteCount = rec.LineWidth / 8;
        try {
            owner_->OnReadUserLine(owner_, raster, byteCount, endOfPage, morePages);
        } catch (...) {
            return failureCode(std::current_exception());
        }
        return 0;
    }
    void Close(TFaxConvertRec&) override {
        try {
            owner_->DoCloseUserFile();
        } catch (...) {
            kv::ignoreError("the conversion has its result; closing the caller's input cannot change it");
        }
    }

private:
    // Not owned. The converter holds the record built around this input in rec_, so the owner
    // outlives it.
    TFxCustomFaxConverter* owner_;
};

// ---- Converter ------------------------------------------------------------------------

TFxCustomFaxConverter::TFxCustomFaxConverter() = default;
TFxCustomFaxConverter::~TFxCustomFaxConverter() = default;

void TFxCustomFaxConverter::SetOptions(TFaxCvtOptionsSet o) {
    // Bits outside this mask are dropped without an error, so a caller reading Options() back may
    // see fewer bits than it set.
    o &= coDoubleWidth | coHalfHeight | coCenterImage | coYield | coYieldOften;
    if (o & coYieldOften) o |= coYield;
    options_ = o;
}

void TFxCustomFaxConverter::SetDocumentFile(const std::string& name) {
    // Setting the same name again changes nothing, so an OutFileName chosen by hand in the
    // meantime survives.
    if (name == documentFile_) return;
    documentFile_ = name;
    // "in/a.tif" gives "in/a.APF". While Loading the output name stays as it is, so the order in
    // which the two properties are loaded does not matter.
    if (!name.empty() && !Loading)
        outFileName_ = std::filesystem::path(name).replace_extension(".APF").string();
}

// While Loading the code comes back instead of an exception, so code after a call of raise() can
// run with a failure behind it and has to allow for that.
int TFxCustomFaxConverter::raise(int code) { return RaiseOnErrorCode(code, Loading); }

bool TFxCustomFaxConverter::DoStatus(bool starting, bool ending, int pages, int lines,
                                     int64_t bytes, int64_t bytesToConvert) {
    // Starts as false, so a conversion goes on when there is no handler or the handler leaves the
    // flag alone.
    bool abort = false;
    // The event takes int counts while the engine counts in 64 bits. Larger values are held at
    // 2147483647 instead of wrapping to negative ones.
    if (OnStatus)
        OnStatus(this, starting, ending, pages, lines, int(std::min<int64_t>(bytes, INT32_MAX)),
                 int(std::min<int64_t>(bytesToConvert, INT32_MAX)), abort);
    return abort;
}

void TFxCustomFaxConverter::DoOutputLine(const uint8_t* data, int len, bool endOfPage, bool morePages) {
    if (OnOutputLine) OnOutputLine(this, data, len, endOfPage, morePages);
}

void TFxCustomFaxConverter::DoOpenUserFile(const std::string& name) {
    if (OnOpenUserFile) OnOpenUserFile(this, name);
}

void TFxCustomFaxConverter::DoCloseUserFile() {
    if (OnCloseUserFile) OnCloseUserFile(this);
}

void TFxCustomFaxConverter::FreeConverter() { rec_.reset(); }

void TFxCustomFaxConverter::PrepareConverter() {
    // The old record goes first, so an input type that sets up nothing leaves rec_ null and not a
    // record with stale settings.
    FreeConverter();
    switch (inputType_) {
    case idText: rec_ = InitTextConverter(); break;
    case idTextEx: rec_ = InitEnhancedTextConverter(); break;
    case idTiff: rec_ = InitTiffConverter(); break;
    case idPcx: rec_ = InitPcxConverter(); break;
    case idDcx: rec_ = InitDcxConverter(); break;
    case idBmp: rec_ = InitBmpConverter(); break;
    case idBitmap: rec_ = InitBitmapConverter(); break;
    case idUser: rec_ = InitConvertRec(std::make_unique<UserInput>(this), defUserExt_); break;
    case idNone: raise(ec::BadArgument); return;
    }
    TFaxConvertRec& r = *rec_;
    r.Owner = this;
    r.Flags = options_;
    // The unsigned properties are limited before the cast to int, so a huge value cannot turn
    // negative: a left margin of 5000 becomes 4095.
    SetFaxConverterMargins(r, int(std::min(leftMargin_, 4095u)), int(std::min(topMargin_, 65535u)));
    SetFaxConverterResolution(r, resolution_ == frHigh);
    SetFaxConverterWidth(r, width_ == fwWide ? kFaxWidthWide : kFaxWidthNormal);
    SetFaxConverterStationID(r, stationID_);
    // Goes through the virtual DoStatus, so overrides in derived classes see the progress too. Its
    // true result is the request to abort.
    r.Status = [this](const TFaxConvertRec& rec, bool starting, bool ending) {
        return DoStatus(starting, ending, rec.CurrentPage, rec.CurrentLine, rec.BytesRead, rec.BytesToRead);
    };
    // Taken over at preparation: a MessagePump assigned later counts from the next operation on.
    r.Yield = MessagePump;
    // Only the two text inputs need tab stops, a page length and a font. The font is set up for
    // the current resolution, which therefore has to be chosen before the preparation.
    if (inputType_ == idText) {
        SetTextTabStop(r, int(std::min(tabStop_, 255u)));
        SetTextLinesPerPage(r, int(std::min(linesPerPage_, 1u << 30)));
        int perGlyph = fontType_ == ffSmall ? kSmallFontMetrics.BytesPerGlyph : kStandardFontMetrics.BytesPerGlyph;
        raise(LoadFaxFont(r, fontFile_, perGlyph, resolution_ == frHigh));
    } else if (inputType_ == idTextEx) {
        SetTextTabStop(r, int(std::min(tabStop_, 255u)));
        SetTextLinesPerPage(r, int(std::min(linesPerPage_, 1u << 30)));
        raise(SetEnhancedFont(r, enhFont_, resolution_ == frHigh));
    }
}

void TFxCustomFaxConverter::ConvertDocumentToApf() {
    // A bitmap does not come from DocumentFile, so idBitmap is refused here and served by
    // ConvertBitmapToApf.
    if (inputType_ == idNone || inputType_ == idBitmap) {
        raise(ec::BadArgument);
        // Reached while Loading, when raise() returns instead of throwing.
        return;
    }
    PrepareConverter();
    if (!rec_) return;
    raise(ConvertDocument(*rec_, documentFile_, outFileName_));
}

template <class Bitmap>
void TFxCustomFaxConverter::convertBitmap(const Bitmap& bitmap) {
    // PrepareConverter picks the engine input by inputType_, so the type is switched for this call
    // and the caller's choice is put back on both ways out.
    TFaxInputDocumentType saved = inputType_;
    inputType_ = idBitmap;
    try {
        PrepareConverter();
        int rc = UseBitmap(*rec_, bitmap);
        if (rc == 0 && documentFile_.empty() && outFileName_.empty()) rc = ec::FileNotFound;
        if (rc == 0) rc = ConvertDocument(*rec_, documentFile_, outFileName_);
        FreeConverter();
        inputType_ = saved;
        // Raised after the clean-up. If it throws, the catch block below repeats that clean-up,
        // which does no harm: the record is already gone and the same type is stored again.
        raise(rc);
    } catch (...) {
        FreeConverter();
        inputType_ = saved;
        throw;
    }
}

void TFxCustomFaxConverter::ConvertBitmapToApf(const TMonoBitmap& bitmap) { convertBitmap(bitmap); }
void TFxCustomFaxConverter::ConvertBitmapToApf(const TRgbBitmap& bitmap) { convertBitmap(bitmap); }

void TFxCustomFaxConverter::ConvertApfToNormalResolution(const std::string& fileName) {
    ChangeApfResolution(fileName, frNormal);
}

void TFxCustomFaxConverter::ChangeApfResolution(const std::string& fileName, TFaxResolution resolution) {
    // The pages are redrawn as they are: full width, no margins, no centring or widening.
    // Every property touched here is put back afterwards, also after a failure.
    struct Restore {
        // Must stay the first member: the initializers below read the converter through it, and
        // members are initialized in the order of their declaration.
        TFxCustomFaxConverter& c;
        TFaxResolution resolution = c.resolution_;
        TFaxWidth width = c.width_;
        TFaxCvtOptionsSet options = c.options_;
        unsigned left = c.leftMargin_, top = c.topMargin_;
        std::string out = c.outFileName_;
        ~Restore() {
            c.resolution_ = resolution;
            c.width_ = width;
            c.options_ = options;
            c.leftMargin_ = left;
            c.topMargin_ = top;
            c.outFileName_ = out;
        }
    } restore{*this};

    // A separate unpacker does the decoding. It shares the Loading mode and the message pump, so
    // errors and yielding behave as in the converter.
    TFxFaxUnpacker unpacker;
    unpacker.Loading = Loading;
    unpacker.MessagePump = MessagePump;
    unpacker.SetInFileName(fileName);
    unpacker.Scaling = true;
    unpacker.SetHorizMult(1);
    unpacker.SetHorizDiv(1);
    unpacker.SetVertMult(1);
    // Normal resolution halves what the unpacker doubled; high keeps the doubled lines.
    unpacker.SetVertDiv(resolution == frNormal ? 2 : 1);
    // A normal page of 1100 lines is doubled to 2200. The vertical divisor 2 brings it back to
    // 1100 for frNormal, and the divisor 1 leaves 2200 for frHigh.
    unpacker.AutoScaleMode = asDoubleHeight;
    resolution_ = resolution;
    leftMargin_ = 0;
    topMargin_ = 0;
    // Only the yield bits stay. Double width, half height and centring would change the picture on
    // its way back into the file.
    options_ &= coYield | coYieldOften;

    int pages = unpacker.GetPageCount();
    if (pages <= 0) return;  // a file without pages is not touched
    // The new pages collect here while the original is still being read, and only the merge at the
    // end writes to it. The folder object has to live until that merge is done.
    PrivateTempFolder temp("apfres");
    std::vector<std::string> names;
    for (int page = 1; page <= pages; ++page) {
        TApfFileHeader fh;
        TApfPageHeader ph;
        // Read for each page, because wide and normal pages can stand in one file.
        raise(ReadApfPageHeader(fileName, page, fh, ph));
        int lineWidth = ph.Wide() ? kFaxWidthWide : kFaxWidthNormal;
        // The converter's line must be as wide as the bitmap built below, or the page would not
        // keep its place.
        width_ = ph.Wide() ? fwWide : fwNormal;
        TMonoBitmap bmp = unpacker.DecodePageToBitmap(page);
        // Widen to the full line so that the page keeps its place and width.
        TMonoBitmap full;
        full.Width = lineWidth;
        full.Stride = lineWidth / 8;
        // A page that decodes to no rows gets one blank row, so it still goes through the
        // converter as a page.
        full.Height = std::max(bmp.Height, 1);
        full.Bits.assign(size_t(full.Stride) * full.Height, 0);
        // Copies the shorter of the two strides, so neither row is overrun. What lies to the right
        // stays zero from the assign above.
        for (int y = 0; y < bmp.Height; ++y)
            std::memcpy(full.Row(y), bmp.Row(y), size_t(std::min(bmp.Stride, full.Stride)));
        char name[32];
        // Two hex digits are the minimum, not a limit: page 10 gives tpsapf0A.apf and page 256
        // tpsapf100.apf, so the names stay distinct.
        std::snprintf(name, sizeof name, "tpsapf%02X.apf", page);
        outFileName_ = (temp.path() / name).string();
        ConvertBitmapToApf(full);
        names.push_back(outFileName_);
    }
    // The names are in page order, which the merged file depends on.
    MergeFaxFiles(fileName, names);
}

// ---- Unpacker -------------------------------------------------------------------------

TFxCustomFaxUnpacker::TFxCustomFaxUnpacker() = default;
TFxCustomFaxUnpacker::~TFxCustomFaxUnpacker() = default;

int TFxCustomFaxUnpacker::raise(int code) { return RaiseOnErrorCode(code, Loading); }

void TFxCustomFaxUnpacker::SetOptions(TUnpackerOptionsSet o) {
    options_ = o & (uoYield | uoAbort);
    if (!rec_) return;
    if (options_ & uoYield)
        rec_->SetFlag(TFaxUnpacker::ufYield);
    else
        rec_->ClearFlag(TFaxUnpacker::ufYield);
    // An abort is only ever set here. Leaving uoAbort out of a later call does not withdraw it;
    // the next preparation does, with a new record.
    if (options_ & uoAbort) rec_->SetFlag(TFaxUnpacker::ufAbort);
}

void TFxCustomFaxUnpacker::SetInFileName(const std::string& name) {
    if (sameNoCase(name, inFileName_)) return;
    inFileName_ = name;
    outFileName_ = std::filesystem::path(name).replace_extension().string();
}

void TFxCustomFaxUnpacker::DoOutputLine(bool starting, bool ending, const uint8_t* data, int len, int page) {
    if (OnOutputLine) OnOutputLine(this, starting, ending, data, len, page);
}

void TFxCustomFaxUnpacker::DoStatus(const std::string& file, int page, int bytesUnpacked, int bytesToUnpack) {
    if (OnStatus) OnStatus(this, file, page, bytesUnpacked, bytesToUnpack);
}

void TFxCustomFaxUnpacker::PrepareUnpacker() {
    // The line handler catches everything and answers with a code, so an exception in an output
    // event ends the decode as an engine failure and is raised afterwards by the component.
    rec_ = std::make_unique<TFaxUnpacker>(
        [this](bool starting, bool ending, const uint8_t* line, int bytes, int page) -> int {
            try {
                DoOutputLine(starting, ending, line, bytes, page);
            } catch (...) {
                return failureCode(std::current_exception());
            }
            return 0;
        });
    rec_->SetStatusHandler([this](const std::string& file, int page, uint32_t done, uint32_t total) {
        DoStatus(file, page, int(std::min<uint32_t>(done, INT32_MAX)), int(std::min<uint32_t>(total, INT32_MAX)));
    });
    if (MessagePump) rec_->SetYieldHandler(MessagePump);
    // Cleared first, so the properties alone decide which of these flags are on, whatever a new
    // record starts with.
    rec_->ClearFlag(TFaxUnpacker::ufYield | TFaxUnpacker::ufDoubleHeight | TFaxUnpacker::ufHalfWidth |
                    TFaxUnpacker::ufAbort);
    if (options_ & uoYield) rec_->SetFlag(TFaxUnpacker::ufYield);
    if (AutoScaleMode == asDoubleHeight) rec_->SetFlag(TFaxUnpacker::ufDoubleHeight);
    if (AutoScaleMode == asHalfWidth) rec_->SetFlag(TFaxUnpacker::ufHalfWidth);
    options_ &= ~uoAbort;  // an abort is not carried over into a new preparation
    // A refused range is raised here, before any page is read.
    if (WhitespaceCompression) raise(rec_->SetUnpackWhitespace(WhitespaceFrom, WhitespaceTo));
    if (Scaling) rec_->SetUnpackScaling(hMul_, hDiv_, vMul_, vDiv_);
}

int TFxCustomFaxUnpacker::GetPageCount() {
    // One int carries both results: a count from 0 up, or a negative error code.
    const int pages = ApfPageCount(inFileName_);
    return raise(pages) < 0 ? 0 : pages;  // raises unless loading, where an error counts no pages
}

bool TFxCustomFaxUnpacker::IsHighResolution() {
    TApfFileHeader fh;
    TApfPageHeader ph;
    // The first page speaks for the whole file. While Loading, an unreadable header counts as
    // normal resolution.
    if (raise(ReadApfPageHeader(inFileName_, 1, fh, ph)) < 0) return false;
    return ph.HighResolution();
}

bool TFxCustomFaxUnpacker::IsWidePage() {
    TApfFileHeader fh;
    TApfPageHeader ph;
    if (raise(ReadApfPageHeader(inFileName_, 1, fh, ph)) < 0) return false;
    return ph.Wide();
}

TMonoBitmap TFxCustomFaxUnpacker::DecodePageToBitmap(int page) {
    // A new record for each page, so properties changed between two calls take effect.
    PrepareUnpacker();
    TMonoBitmap bmp;
    // While Loading a failure is not thrown, and the caller gets the bitmap as the engine left it.
    raise(rec_->UnpackPageToBitmap(inFileName_, page, bmp));
    return bmp;
}

}  // namespace kv::fax
