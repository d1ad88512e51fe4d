// Image administration: the facts of an image file (size, resolution, page count) and the
// conversion of fax images (multi-page TIFF, or APF) into a bitmap, a grey JPEG, a
// multi-page Group 4 TIFF or one PDF. Also the page helpers that the fax-file helpers and
// the fax printer share: pages read from TIFF or APF, and fax pages drawn on cairo as
// their own CCITT data, so PDF output stays small and lossless.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fax/imaging/imageinputs.h"
#include "fax/imaging/unpacker.h"

typedef struct _cairo cairo_t;

namespace kv::fax {

// Pixel format of an image's first page.
enum TImageFormat : uint8_t { ifUnknown = 0, ifBlackWhite = 1, ifGray = 2, ifColor = 3 };

// One page: bilevel (Mono, 1 = black) or, for any other picture, colour (Rgb).
struct TImagePage {
    TMonoBitmap Mono;
    TRgbBitmap Rgb;
    double XRes = 200;  // dots per inch
    double YRes = 200;
    std::vector<uint8_t> G4;  // Group 4 data of Mono, when known (filled on demand)

    bool IsMono() const { return Rgb.Empty(); }
    int Width() const { return IsMono() ? Mono.Width : Rgb.Width; }
    int Height() const { return IsMono() ? Mono.Height : Rgb.Height; }
};

// A source of pages, read one at a time. Page numbers count from 1. Failures raise
// EAPDException (EBadGraphicsFormat, EFaxBadFormat, EInOutError ...).
class TImagePages {
public:
    virtual ~TImagePages() = default;
    virtual int PageCount() const = 0;
    virtual TImagePage Page(int page) = 0;
    // The page for output that embeds coded data (PDF): a page whose Group 4 data can be
    // taken as stored comes with them and its size, but without its raster (Mono.Bits
    // empty); any other page as Page gives it.
    virtual TImagePage CodedPage(int page) { return Page(page); }
    // A second, independent reader of the same file, for reading pages on another thread;
    // null when the source cannot give one.
    virtual std::unique_ptr<TImagePages> Reopen() const { return nullptr; }
};

// Pages made ready on helper threads ahead of the thread that writes them, handed out in
// page order: decoding and coding a fax page costs far more than writing it, and the
// pages of one file are independent. `prepare` runs on the helpers, each with its own
// reader from Reopen (APF sources give one); a source without one, or no free helper,
// prepares on the caller's thread. Helpers are shared by the whole process: conversions
// running side by side never use more of them than the machine has cores besides the
// caller's. At most two pages per helper, and 32 MB beyond the page needed next, wait
// ready, so memory does not grow with the page count.
class TPagesAhead {
public:
    using Prepare = std::function<TImagePage(TImagePages& pages, int page)>;
    TPagesAhead(TImagePages& pages, Prepare prepare);
    ~TPagesAhead();  // stops and joins the helpers
    TPagesAhead(const TPagesAhead&) = delete;
    TPagesAhead& operator=(const TPagesAhead&) = delete;
    // Page `page` (asked for as 1, 2, ... PageCount) as prepare made it, or the exception
    // prepare raised for it.
    TImagePage Take(int page);
    int Helpers() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every page of a TIFF file. Bilevel pages come as Mono (a single-strip Group 4 page also
// brings its G4 data); other pages as Rgb. A missing resolution reads as 200 dpi.
std::unique_ptr<TImagePages> OpenTiffPages(const std::string& fileName);
// Every page of an APF file, decoded at full line width; normal-resolution lines are
// doubled, so every page comes out at 200 x 200 dpi.
std::unique_ptr<TImagePages> OpenApfPages(const std::string& fileName);
// APF when the file carries the APF signature, TIFF otherwise.
std::unique_ptr<TImagePages> OpenImagePages(const std::string& fileName);
bool IsApfFile(const std::string& fileName);

// Group 4 data (MSB first, white = 0 runs) of a bilevel page: one TIFF strip.
std::vector<uint8_t> EncodeG4(const TMonoBitmap& bitmap);
// Fills page.G4 when it is empty.
void EnsureG4(TImagePage& page);
// For output that embeds coded data only: a bilevel page keeps its Group 4 data (coded
// now when not yet) and its size, and lets its raster go.
void DropRaster(TImagePage& page);
// A copy of `bitmap` `width` pixels wide (cut or widened with white).
TMonoBitmap WidenBitmap(const TMonoBitmap& bitmap, int width);

// Draws the page into the rectangle (x, y, w, h) of the context's user space. A bilevel
// page goes to a PDF surface as its CCITT Group 4 data. In the drawing library (cairo).
void DrawImagePage(cairo_t* cr, TImagePage& page, double x, double y, double w, double h);

// A file written under a unique name beside its target and put in place by Commit, so
// that readers and concurrent writers never see a half-written file. Destroying it
// uncommitted removes the work file.
class TAsideFile {
public:
    explicit TAsideFile(const std::string& target);
    ~TAsideFile();
    TAsideFile(const TAsideFile&) = delete;
    TAsideFile& operator=(const TAsideFile&) = delete;
    const std::string& WorkName() const { return work_; }
    // The work file as created, open for writing, for a caller that writes it through the
    // descriptor and closes it; -1 when taken before.
    int TakeDescriptor();
    void Commit();  // raises EInOutError when the rename fails

private:
    std::string target_;
    std::string work_;
    int fd_ = -1;
    bool done_ = false;
};

// Multi-page TIFF writer: bilevel pages Group 4, colour pages LZW, written aside.
class TTiffPageWriter {
public:
    explicit TTiffPageWriter(const std::string& target);
    ~TTiffPageWriter();
    TTiffPageWriter(const TTiffPageWriter&) = delete;
    TTiffPageWriter& operator=(const TTiffPageWriter&) = delete;
    void AddPage(const TImagePage& page);
    int Pages() const { return pages_; }
    void Commit();  // closes the file and puts it in place

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int pages_ = 0;
};

// One PDF page per source page, each at its true size from its resolution, written aside:
// a bilevel page as its Group 4 data, any other as Flate-compressed RGB.
void WritePdf(const std::string& target, TImagePages& pages);
// The page as a Windows bitmap file: 1 bit per pixel for bilevel pages, else 24.
void WriteBmp(const std::string& target, const TImagePage& page);
// The page as a baseline JPEG of 256 grey levels.
void WriteGreyJpeg(const std::string& target, const TImagePage& page, int quality = 75);

class TKVImgAdmin {
public:
    // Fills the fields from the file's first page; a missing file leaves them unchanged.
    // Raises EBadGraphicsFormat for a file that is neither TIFF nor APF.
    void LoadImageInfo(const std::string& fileName);
    // Writes `dest` in the format of its extension (".bmp", ".jpg", ".pdf", ".tif", letter
    // case ignored); any other extension writes nothing and gives false. Failures give
    // false, except that a ".tif" source that cannot be opened raises.
    bool ConvertImage(const std::string& source, const std::string& dest);
    // Every page of the source into one PDF (an existing `dest` is replaced). False when
    // the source does not exist; other failures raise.
    bool ConvertToPdf(const std::string& source, const std::string& dest);

    const std::string& FileName() const { return fileName_; }
    int Height() const { return height_; }
    int Width() const { return width_; }
    int HorzResolution() const { return horzRes_; }
    int VertResolution() const { return vertRes_; }
    int PageCount() const { return pageCount_; }
    TImageFormat ImageFormat() const { return imageFormat_; }
    int BitsPerPixel() const { return bitsPerPixel_; }
    // Message of the failure behind the last false from ConvertImage.
    const std::string& LastError() const { return lastError_; }

private:
    std::string fileName_;
    int height_ = 0;
    int width_ = 0;
    int horzRes_ = 0;
    int vertRes_ = 0;
    int pageCount_ = 0;
    TImageFormat imageFormat_ = ifUnknown;
    int bitsPerPixel_ = 0;
    std::string lastError_;
};

}  // namespace kv::fax
