// Image administration and the page helpers behind every fax image the server hands out:
// TIFF pages through libtiff (opened on first use), APF pages through the unpacker, PDF
// written here with the pages embedded as their CCITT Group 4 data, grey JPEG through
// libjpeg, and plain BMP files.
#include "fax/imaging/kvimgadmin.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/format/mh.h"
#include "fax/imaging/codeclibs.h"
#include "fax/imaging/tifflib.h"
#include "platform/sharedfiles.h"

namespace fs = std::filesystem;

namespace kv::fax {

namespace {

// This is 1 / 0.0254, for the BMP header, which stores its resolution in pixels per metre: 200
// dots per inch become 7874.
constexpr double kMetresPerInch = 39.37007874;

// Marked noreturn so that callers such as lib() can end on it without a return value.
[[noreturn]] void badGraphics(const std::string& what) {
    throw EBadGraphicsFormat(ec::BadGraphicsFormat, LookupErrorText(ec::BadGraphicsFormat) + ": " + what);
}

[[noreturn]] void ioError(int err, bool writing, const std::string& name) {
    const int code = IoErrorCode(err, writing);
    throw EInOutError(code, LookupErrorText(code) + ": " + name);
}

// The result keeps its dot (".tif") and is empty for a name without an extension. Characters go
// through unsigned char because tolower is undefined for negative values.
std::string lowerExt(const std::string& name) {
    std::string e = fs::path(name).extension().string();
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// The error_code overload turns a failed lookup into false instead of an exception. A directory
// also gives false.
bool fileExists(const std::string& name) {
    std::error_code ec;
    return !name.empty() && fs::is_regular_file(name, ec);
}

// ---- libtiff plumbing -------------------------------------------------------------------

int tiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    // A longer message is cut to 511 characters. Each call replaces the stored text, so the string
    // holds the last message when the caller looks at it.
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    auto* msg = static_cast<std::string*>(user);
    *msg = (module && *module) ? std::string(module) + ": " + buf : std::string(buf);
    // A non-zero result tells libtiff that the message is dealt with, so its process-wide handlers
    // are not called as well.
    return 1;
}

int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff keeps `msg` with the opened handle and writes to it on later errors, so the string must
// live until TIFFClose. The caller frees the options.
TIFFOpenOptions* tiffOptions(std::string* msg) {
    TIFFOpenOptions* o = Tiff().TIFFOpenOptionsAlloc();
    Tiff().TIFFOpenOptionsSetErrorHandlerExtR(o, tiffError, msg);
    Tiff().TIFFOpenOptionsSetWarningHandlerExtR(o, tiffWarning, nullptr);
    return o;
}

// A table of a library opened on first use; a library that cannot be loaded raises
// EBadGraphicsFormat with the loader's message.
template <class Table>
const Table& lib(const Table& (*get)()) {
    try {
        return get();
    } catch (const ELibraryUnavailable& e) {
        // badGraphics never returns, so there is no path that leaves this function without a
        // table.
        badGraphics(e.what());
    }
}

// Returns null when libtiff refuses the file, with the reason in `msg`. The first Tiff() call
// stands alone in the try block so that a library that fails to load turns into
// EBadGraphicsFormat. The options are needed just for the open call and are freed whether it
// worked or not.
TIFF* openTiff(const std::string& name, const char* mode, std::string* msg) {
    try {
        Tiff();
    } catch (const ELibraryUnavailable& e) {
        badGraphics(e.what());
    }
    TIFFOpenOptions* o = tiffOptions(msg);
    TIFF* t = Tiff().TIFFOpenExt(name.c_str(), mode, o);
    Tiff().TIFFOpenOptionsFree(o);
    return t;
}

// Describes a page that is one Group 4 strip: rows per strip equals the height, 0 is white and the
// first pixel sits in the high bit. These tags must match the bytes AddPage then stores unchanged
// as strip 0, and they are the same conditions readG4Strip tests when a page is read.
void setBilevelFields(TIFF* t, int w, int h, double xres, double yres) {
    Tiff().TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    Tiff().TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    Tiff().TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    Tiff().TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    Tiff().TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    Tiff().TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    Tiff().TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    Tiff().TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    Tiff().TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    Tiff().TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
    Tiff().TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    Tiff().TIFFSetField(t, TIFFTAG_XRESOLUTION, float(xres));
    Tiff().TIFFSetField(t, TIFFTAG_YRESOLUTION, float(yres));
}

// Gives dots per inch. A missing, zero, negative or non-finite value, or a file that names no
// unit, gives 200. The test is written !(v > 0) so that NaN fails it too. Values per centimetre
// are scaled: 100 per centimetre becomes 254 per inch.
double readResolution(TIFF* t, ttag_t tag) {
    float v = 0;
    uint16_t unit = RESUNIT_INCH;
    Tiff().TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (!Tiff().TIFFGetField(t, tag, &v) || !(v > 0) || !std::isfinite(v) || unit == RESUNIT_NONE) return 200;
    return unit == RESUNIT_CENTIMETER ? v * 2.54 : v;
}

struct TiffPageInfo {
    uint32_t width = 0, height = 0;
    uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISWHITE, compression = COMPRESSION_NONE;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    double xres = 200, yres = 200;
};

TiffPageInfo readInfo(TIFF* t) {
    TiffPageInfo i;
    Tiff().TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &i.width);
    Tiff().TIFFGetField(t, TIFFTAG_IMAGELENGTH, &i.height);
    Tiff().TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &i.bps);
    Tiff().TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &i.spp);
    // libtiff has no default for this tag, so a file without it is judged by its samples: three or
    // more mean RGB, fewer mean a picture with 0 as white.
    if (!Tiff().TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &i.photometric))
        i.photometric = i.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    Tiff().TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &i.compression);
    Tiff().TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &i.fillOrder);
    i.xres = readResolution(t, TIFFTAG_XRESOLUTION);
    i.yres = readResolution(t, TIFFTAG_YRESOLUTION);
    return i;
}

// Reads pages through one libtiff handle, which has one current directory. Select moves the handle
// to a page, and the reads after it (scanlines, strips, tags) apply to whatever page was selected
// last. Page and CodedPage therefore begin with Select, and readG4Strip must follow it. One object
// cannot serve two threads at once.
class TiffPages : public TImagePages {
public:
    explicit TiffPages(const std::string& name) : name_(name) {
        if (!fileExists(name)) ioError(ENOENT, false, name);
        // Read, not mapped: a mapped file counts its touched pages against the process for
        // as long as it is open, so memory would grow with the file.
        tif_ = openTiff(name, "rm", &msg_);
        if (!tif_) badGraphics(name + (msg_.empty() ? "" : " (" + msg_ + ")"));
        count_ = Tiff().TIFFNumberOfDirectories(tif_);
    }
    ~TiffPages() override {
        if (tif_) Tiff().TIFFClose(tif_);
    }
    int PageCount() const override { return count_; }

    TiffPageInfo Select(int page) {
        if (page < 1 || page > count_)
            throw EInvalidPageNumber(ec::InvalidPageNumber, LookupErrorText(ec::InvalidPageNumber));
        // Pages are mostly asked for in order: the next directory is read from where the
        // current one points, since going to a page by number walks the chain from the start.
        const tdir_t want = tdir_t(page - 1);
        // Pages count from 1 here and directories from 0. After opening, directory 0 is current,
        // so a first request for page 1 matches `want == cur` and reads nothing. Page 3 straight
        // after page 2 gives want 2 and cur 1, the read-on case.
        const tdir_t cur = Tiff().TIFFCurrentDirectory(tif_);
        if (want == cur + 1) {
            if (!Tiff().TIFFReadDirectory(tif_)) fail();
        } else if (want != cur && !Tiff().TIFFSetDirectory(tif_, want)) {
            fail();
        }
        TiffPageInfo i = readInfo(tif_);
        // The sides are tested first and the area after that, before any buffer is sized from the
        // header. A page of 32768 x 1024 has exactly 2^25 pixels and passes; one more row is
        // refused.
        if (i.width == 0 || i.height == 0 || i.width > uint32_t(kMaxPictureSide) ||
            i.height > uint32_t(kMaxPictureSide) || int64_t(i.width) * i.height > kMaxPicturePixels)
            badGraphics(name_ + ": page " + std::to_string(page) + " is " + std::to_string(i.width) + " x " +
                        std::to_string(i.height) + " pixels; at most " + std::to_string(kMaxPictureSide) +
                        " in each direction and " + std::to_string(kMaxPicturePixels) + " in all");
        return i;
    }

    // Takes one of three ways: bilevel pages in strips are read row by row into Mono, other
    // one-bit pages go through the RGBA reader and are brought back to one bit, and the rest
    // become Rgb. The result uses one convention whatever the file says: in Mono a set bit is
    // black and the bits past the width are 0.
    TImagePage Page(int page) override {
        const TiffPageInfo i = Select(page);
        TImagePage p;
        p.XRes = i.xres;
        p.YRes = i.yres;
        const bool bilevel = i.bps == 1 && i.spp == 1 &&
                             (i.photometric == PHOTOMETRIC_MINISWHITE || i.photometric == PHOTOMETRIC_MINISBLACK);
        if (bilevel && !Tiff().TIFFIsTiled(tif_)) {
            TMonoBitmap& bm = p.Mono;
            bm.Width = int(i.width);
            bm.Height = int(i.height);
            bm.Stride = (bm.Width + 7) / 8;
            bm.Bits.assign(size_t(bm.Stride) * size_t(bm.Height), 0);
            // The loop below copies Stride bytes out of a buffer of TIFFScanlineSize bytes, so a
            // shorter scanline must be refused here.
            if (Tiff().TIFFScanlineSize(tif_) < tmsize_t(bm.Stride)) badGraphics(name_ + ": scanline size");
            std::vector<uint8_t> row(size_t(Tiff().TIFFScanlineSize(tif_)));
            // Keeps the pixels of the last byte that belong to the picture. Width 1730 leaves 2
            // pixels there: the shift is 6 and the mask 0xC0. Width 1728 fills its last byte, so
            // the shift is 0 and the mask 0xFF.
            const uint8_t mask = uint8_t(0xFF << ((8 - bm.Width % 8) % 8));
            for (int y = 0; y < bm.Height; ++y) {
                // Rows are asked for in rising order, as compressed strips can be decoded only
                // forwards.
                if (Tiff().TIFFReadScanline(tif_, row.data(), uint32_t(y), 0) < 0) fail();
                uint8_t* dst = bm.Row(y);
                std::memcpy(dst, row.data(), size_t(bm.Stride));
                if (i.photometric == PHOTOMETRIC_MINISBLACK)
                    for (int k = 0; k < bm.Stride; ++k) dst[k] = uint8_t(~dst[k]);
                // This has to come after the inversion, which turns the zero padding bits into
                // ones; they would otherwise show up as black pixels past the right edge.
                dst[bm.Stride - 1] &= mask;
            }
            // A single-strip Group 4 page of the usual kind keeps its coded data, so the
            // page reaches TIFF and PDF output without coding it again.
            readG4Strip(i, p.G4);
            return p;
        }
        // Anything else goes through libtiff's RGBA reader.
        std::vector<uint32_t> rgba(size_t(i.width) * i.height);
        // The final 0 asks libtiff to go on past data it cannot decode rather than stop at the
        // first error. Rows arrive top first whatever orientation the file states.
        if (!Tiff().TIFFReadRGBAImageOriented(tif_, i.width, i.height, rgba.data(), ORIENTATION_TOPLEFT, 0)) fail();
        // One-bit pages that are tiled or of another photometric kind arrive here. libtiff has
        // already applied the photometric meaning, so no inversion follows: a pixel whose green
        // value is below 128 is black. Pixel x = 10 goes to byte 1 as bit 0x80 >> 2 = 0x20.
        if (i.bps == 1 && i.spp == 1) {
            TMonoBitmap& bm = p.Mono;
            bm.Width = int(i.width);
            bm.Height = int(i.height);
            bm.Stride = (bm.Width + 7) / 8;
            bm.Bits.assign(size_t(bm.Stride) * size_t(bm.Height), 0);
            for (int y = 0; y < bm.Height; ++y)
                for (int x = 0; x < bm.Width; ++x)
                    if (TIFFGetG(rgba[size_t(y) * i.width + size_t(x)]) < 128)
                        bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
            return p;
        }
        p.Rgb.Width = int(i.width);
        p.Rgb.Height = int(i.height);
        p.Rgb.Pixels.resize(size_t(i.width) * i.height * 3);
        // libtiff packs a pixel into one 32-bit word, so the channels are taken out with its
        // macros and not by byte position. Alpha is dropped.
        for (size_t k = 0; k < rgba.size(); ++k) {
            p.Rgb.Pixels[k * 3] = uint8_t(TIFFGetR(rgba[k]));
            p.Rgb.Pixels[k * 3 + 1] = uint8_t(TIFFGetG(rgba[k]));
            p.Rgb.Pixels[k * 3 + 2] = uint8_t(TIFFGetB(rgba[k]));
        }
        return p;
    }

    // The quick way for callers that want coded data: the page has its size and G4 but an empty
    // Mono.Bits, so nothing may read pixels from it. Pages that are not a plain Group 4 strip fall
    // back to Page, whose Select finds the directory already current. The caller must then check
    // whether G4 is filled.
    TImagePage CodedPage(int page) override {
        const TiffPageInfo i = Select(page);
        TImagePage p;
        if (Tiff().TIFFIsTiled(tif_) || i.bps != 1 || i.spp != 1 || !readG4Strip(i, p.G4)) return Page(page);
        p.XRes = i.xres;
        p.YRes = i.yres;
        p.Mono.Width = int(i.width);
        p.Mono.Height = int(i.height);
        p.Mono.Stride = (p.Mono.Width + 7) / 8;
        return p;
    }

private:
    [[noreturn]] void fail() { badGraphics(name_ + (msg_.empty() ? "" : " (" + msg_ + ")")); }

    // The coded strip of the selected page when it is a single Group 4 strip of the usual
    // kind (white 0, first pixel in the high bit, no options).
    bool readG4Strip(const TiffPageInfo& i, std::vector<uint8_t>& out) {
        // Clearing first means that `out` is empty whenever the result is false.
        out.clear();
        uint32_t g4opts = 0;
        Tiff().TIFFGetFieldDefaulted(tif_, TIFFTAG_GROUP4OPTIONS, &g4opts);
        if (i.compression != COMPRESSION_CCITTFAX4 || i.photometric != PHOTOMETRIC_MINISWHITE ||
            i.fillOrder != FILLORDER_MSB2LSB || g4opts != 0 || Tiff().TIFFNumberOfStrips(tif_) != 1)
            return false;
        // The byte count comes from the file, so it must lie between 1 and 2^28 - 1 before it
        // sizes a buffer.
        const tmsize_t n = Tiff().TIFFRawStripSize(tif_, 0);
        if (n <= 0 || n >= (tmsize_t(1) << 28)) return false;
        out.resize(size_t(n));
        // A short read drops the strip altogether. Page then still has its raster, and EnsureG4
        // can code that later.
        if (Tiff().TIFFReadRawStrip(tif_, 0, out.data(), n) != n) out.clear();
        return !out.empty();
    }

    std::string name_;
    std::string msg_;  // outlives the handle: libtiff's error handler writes here
    TIFF* tif_ = nullptr;
    int count_ = 0;
};

// Holds no open file between calls: Page goes back to the file by name for the header and again
// for the lines. Reopen therefore needs nothing but the name, which lets TPagesAhead give each
// helper thread an object of its own.
class ApfPages : public TImagePages {
public:
    explicit ApfPages(const std::string& name) : name_(name) {
        count_ = ApfPageCount(name);
        // A negative count is an error code and is raised as its exception; the object never
        // exists with one.
        if (count_ < 0) RaiseForCode(count_);
    }
    int PageCount() const override { return count_; }
    // Fax pages are bounded (at most 2,048 x 32,768 pixels) and cost a decode and a coding
    // each, so they are worth making ahead; TIFF pages are mostly stored as Group 4 already
    // and may be large colour pictures, so they are read where they are written.
    std::unique_ptr<TImagePages> Reopen() const override { return std::make_unique<ApfPages>(name_); }

    TImagePage Page(int page) override {
        TApfFileHeader fh;
        TApfPageHeader ph;
        int rc = ReadApfPageHeader(name_, page, fh, ph);
        if (rc == 0 && page < 1) rc = ec::InvalidPageNumber;
        if (rc != 0) RaiseForCode(rc);
        TImagePage p;
        TMonoBitmap& bm = p.Mono;
        // The page header chooses between two widths, giving rows of 256 or 216 bytes. Both widths
        // are multiples of 8, so there are no padding bits to clear.
        bm.Width = ph.Wide() ? 2048 : 1728;
        bm.Stride = bm.Width / 8;
        std::vector<uint8_t>& bits = bm.Bits;
        bits.reserve(size_t(bm.Stride) * 2400);  // a whole fax page grows without moving
        bool tooTall = false;
        // Called by the decoder for the start, the end and each line of the page; start and end
        // bring no row. The height is not known beforehand, so the bitmap grows by one row per
        // line.
        TFaxUnpacker u([&](bool starting, bool ending, const uint8_t* line, int bytes, int) -> int {
            if (starting || ending) return 0;
            if (bm.Height >= kMaxPictureSide) {
                tooTall = true;
                return ec::CantMakeBitmap;
            }
            // The new row is zeroed, so a line shorter than the row stays white on the right, and
            // a longer one is cut to Stride. The resize must come before Row(bm.Height) is used,
            // and Height goes up only after the copy.
            bits.resize(bits.size() + size_t(bm.Stride), 0);
            if (bytes > 0) std::memcpy(bm.Row(bm.Height), line, size_t(std::min(bytes, bm.Stride)));
            ++bm.Height;
            return 0;
        });
        u.ClearFlag(TFaxUnpacker::ufYield | TFaxUnpacker::ufHalfWidth);
        u.SetFlag(TFaxUnpacker::ufDoubleHeight);  // only normal-resolution pages are doubled
        rc = u.DecodePage(name_, page);
        // Tested before `rc` so that the message with the page number and the limit wins over the
        // general text for the code.
        if (tooTall)
            throw ECantMakeBitmap(ec::CantMakeBitmap, name_ + ": page " + std::to_string(page) +
                                                          " is taller than " + std::to_string(kMaxPictureSide) +
                                                          " rows");
        if (rc != 0) RaiseForCode(rc);
        // A page without lines is raised as an error here, because an empty bitmap cannot be
        // coded: EncodeG4 refuses it.
        if (bm.Height == 0)
            throw ECantMakeBitmap(ec::CantMakeBitmap, LookupErrorText(ec::CantMakeBitmap) + ": page " +
                                                          std::to_string(page) + " holds no lines");
        return p;
    }

private:
    std::string name_;
    int count_ = 0;
};

}  // namespace

// ---- page sources -------------------------------------------------------------------------

bool IsApfFile(const std::string& fileName) {
    // Goes by the file's first bytes, not by its name. A file that is missing or shorter than the
    // header is simply not an APF file.
    std::ifstream in(fileName, std::ios::binary);
    uint8_t head[kApfFileHeaderSize] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    return ApfSignatureOk(head);
}

std::unique_ptr<TImagePages> OpenTiffPages(const std::string& fileName) {
    return std::make_unique<TiffPages>(fileName);
}

std::unique_ptr<TImagePages> OpenApfPages(const std::string& fileName) {
    return std::make_unique<ApfPages>(fileName);
}

// Whatever lacks the APF signature is handed to libtiff, so the error for a missing or unknown
// file comes from the TiffPages constructor.
std::unique_ptr<TImagePages> OpenImagePages(const std::string& fileName) {
    if (IsApfFile(fileName)) return OpenApfPages(fileName);
    return OpenTiffPages(fileName);
}

// ---- pages made ready ahead ------------------------------------------------------------

namespace {
// Helper threads in use by every conversion of the process.
std::atomic<int> helpersInUse{0};

// Takes up to `wanted` helper threads from a limit shared by the process, one less than the number
// of cores. With 8 cores and 5 helpers in use, a request for 8 gets 2. hardware_concurrency may
// report 0, which gives no helpers. A failed exchange reloads `inUse`, and the share is worked out
// again. The caller must subtract what it got when done.
int claimHelpers(int wanted) {
    const int cores = int(std::thread::hardware_concurrency());
    const int limit = std::max(0, cores - 1);
    int inUse = helpersInUse.load();
    for (;;) {
        const int got = std::min(wanted, limit - inUse);
        if (got <= 0) return 0;
        if (helpersInUse.compare_exchange_weak(inUse, inUse + got)) return got;
    }
}
}  // namespace

// Makes pages ahead on helper threads and hands them out in order. A helper takes the next page
// number under the lock, prepares the page without it, and puts the result into the page's slot,
// where Take waits for it. The mutex guards the slots, nextPage, heldBytes and stop, and every
// write to taken. Helpers sleep on `space` until the window moves on; Take sleeps on `filled`.
struct TPagesAhead::Impl {
    struct Slot {
        int page = 0;  // the page held, 0 when empty
        TImagePage ready;
        std::exception_ptr error;
    };

    Impl(TImagePages& p, Prepare f) : pages(p), prepare(std::move(f)), count(p.PageCount()) {}

    // A reference, so the source must outlive this object. Take uses it on the caller's thread;
    // helpers use their own readers.
    TImagePages& pages;
    Prepare prepare;
    int count = 0;
    int claimed = 0;  // helper threads counted in helpersInUse
    std::vector<std::unique_ptr<TImagePages>> readers;
    std::vector<std::thread> threads;
    std::mutex m;
    std::condition_variable space, filled;
    std::vector<Slot> slots;  // page p waits in slot p % size
    int nextPage = 1;         // the next page a helper takes
    int taken = 0;            // the last page handed out
    size_t heldBytes = 0;     // of the pages waiting ready
    bool stop = false;

    // Pages waiting ready hold at most this much beyond the one the writer needs next.
    static constexpr size_t kHeldBudget = size_t(32) << 20;

    static size_t bytesOf(const TImagePage& p) { return p.Mono.Bits.size() + p.Rgb.Pixels.size() + p.G4.size(); }

    // The first condition keeps two waiting pages out of one slot: with 6 slots and nothing taken,
    // pages 1 to 6 may start, and page 7, which shares slot 1, waits until page 1 is taken. The
    // second limits memory but never holds back the page needed next. heldBytes counts finished
    // pages, so pages still being made can take the total past the budget.
    bool mayTakeNext() const {
        return nextPage <= taken + int(slots.size()) && (heldBytes <= kHeldBudget || nextPage == taken + 1);
    }

    void work(TImagePages& reader) {
        for (;;) {
            int p;
            {
                std::unique_lock lock(m);
                space.wait(lock, [&] { return stop || nextPage > count || mayTakeNext(); });
                if (stop || nextPage > count) return;
                p = nextPage++;
            }
            Slot s;
            s.page = p;
            try {
                // Runs without the lock, so helpers prepare different pages at the same time.
                s.ready = prepare(reader, p);
            } catch (...) {
                // The error travels in the page's slot and surfaces when Take reaches that page,
                // so the pages before it are still delivered.
                s.error = std::current_exception();
            }
            {
                std::lock_guard lock(m);
                // The size must be added before the move below empties `s`. The slot is free by
                // then: mayTakeNext let this page start only after the page one round earlier had
                // been taken.
                heldBytes += bytesOf(s.ready);
                slots[size_t(p) % slots.size()] = std::move(s);
            }
            filled.notify_all();
        }
    }

    // Setting `stop` under the lock keeps a helper from missing it between testing its condition
    // and falling asleep. Helpers finish the page in hand, then leave. The claim goes back to the
    // shared counter once they have joined; a second call would find no threads and no claim.
    void end() {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        space.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
        helpersInUse -= claimed;
        claimed = 0;
    }
};

TPagesAhead::TPagesAhead(TImagePages& pages, Prepare prepare)
    : impl_(std::make_unique<Impl>(pages, std::move(prepare))) {
    Impl& d = *impl_;
    // A single page gains nothing from being made ahead. Without threads, Take prepares pages
    // itself.
    if (d.count < 2) return;
    d.claimed = claimHelpers(std::min(d.count, 8));
    // Each helper reads through its own reader of the same pages.
    for (int k = 0; k < d.claimed; ++k) {
        try {
            auto r = pages.Reopen();
            // A source that cannot be reopened, or that now reports another page count, ends the
            // search for readers. The work goes on with those found so far, perhaps none.
            if (!r || r->PageCount() != d.count) break;
            d.readers.push_back(std::move(r));
        } catch (const std::exception&) {
            break;
        }
    }
    // Gives back claims that found no reader: 4 claimed and 3 opened returns 1. This must happen
    // before `claimed` is overwritten, since end() later returns that number.
    helpersInUse -= d.claimed - int(d.readers.size());
    d.claimed = int(d.readers.size());
    if (d.readers.empty()) return;
    // Sized before the first thread starts, because helpers use the slot count to place their
    // pages and it must not change under them. Three helpers get 8 slots.
    d.slots.resize(size_t(2 * d.claimed + 2));
    try {
        for (auto& r : d.readers) d.threads.emplace_back([&d, reader = r.get()] { d.work(*reader); });
    } catch (...) {
        // When a thread cannot be started, the ones already running must be joined here: the
        // destructor does not run for a constructor that throws, and destroying a joinable thread
        // ends the process.
        d.end();
        throw;
    }
}

TPagesAhead::~TPagesAhead() { impl_->end(); }

int TPagesAhead::Helpers() const { return int(impl_->threads.size()); }

// Meant for one calling thread, as `taken` is read here without the lock. Pages 1, 2, 3 and so on
// come from the helpers. A page asked for out of turn is prepared on the spot and leaves `taken`
// alone, so the sequence can still be resumed.
TImagePage TPagesAhead::Take(int page) {
    Impl& d = *impl_;
    // Without helpers, or asked out of order, the page is made here.
    if (d.threads.empty() || page != d.taken + 1 || page > d.count) return d.prepare(d.pages, page);
    Impl::Slot s;
    {
        std::unique_lock lock(d.m);
        Impl::Slot& at = d.slots[size_t(page) % d.slots.size()];
        d.filled.wait(lock, [&] { return at.page == page; });
        s = std::move(at);
        // Moving from a slot leaves its page number in place, so an empty slot is written over it.
        at = Impl::Slot{};
        d.heldBytes -= Impl::bytesOf(s.ready);
        // Moves the window on by one page; the notification below wakes helpers that were waiting
        // for that.
        d.taken = page;
    }
    d.space.notify_all();
    // Raised after the lock is released and the helpers are told, so a failed page does not hold
    // up the others.
    if (s.error) std::rethrow_exception(s.error);
    return std::move(s.ready);
}

// ---- bitmaps and Group 4 ----------------------------------------------------------------

TMonoBitmap WidenBitmap(const TMonoBitmap& bitmap, int width) {
    // Works both ways: extra columns on the right are white, surplus ones are cut. From 1728 to
    // 2048 pixels, 216 of 256 bytes per row are copied. From 1728 to 1004, 126 bytes are copied,
    // and the mask 0xF0 clears the 4 pixels beyond column 1003.
    TMonoBitmap out;
    out.Width = width;
    out.Height = bitmap.Height;
    out.Stride = (width + 7) / 8;
    out.Bits.assign(size_t(out.Stride) * size_t(out.Height), 0);
    const int copyBytes = std::min(out.Stride, (std::min(width, bitmap.Width) + 7) / 8);
    const int keep = std::min(width, bitmap.Width);
    const uint8_t mask = uint8_t(0xFF << ((8 - keep % 8) % 8));
    for (int y = 0; y < out.Height; ++y) {
        // With a width of 0 there is no last byte to mask, and the index copyBytes - 1 would be
        // out of range.
        if (copyBytes == 0) break;
        std::memcpy(out.Row(y), bitmap.Row(y), size_t(copyBytes));
        out.Row(y)[copyBytes - 1] &= mask;
    }
    return out;
}

std::vector<uint8_t> EncodeG4(const TMonoBitmap& bitmap) {
    // Besides empty pages this refuses a bitmap whose buffer is smaller than its dimensions say,
    // such as a page from CodedPage or one that went through DropRaster.
    if (bitmap.Empty() || bitmap.Bits.size() < size_t(bitmap.Stride) * size_t(bitmap.Height))
        badGraphics("empty page");
    return EncodeGroup4(bitmap.Bits.data(), bitmap.Width, bitmap.Height, size_t(bitmap.Stride));
}

// Leaves colour pages and pages that already have their coding as they are, so it can be called
// repeatedly at no cost.
void EnsureG4(TImagePage& page) {
    if (page.IsMono() && page.G4.empty()) page.G4 = EncodeG4(page.Mono);
}

void DropRaster(TImagePage& page) {
    if (!page.IsMono()) return;
    // The coding must exist before the raster goes, since it is made from it.
    EnsureG4(page);
    // Swapping with an empty vector releases the memory; clear() would keep the capacity. Width,
    // Height and Stride stay valid.
    std::vector<uint8_t>().swap(page.Mono.Bits);
}

// ---- files written aside ----------------------------------------------------------------

TAsideFile::TAsideFile(const std::string& target) : target_(target) {
    // The work file lies beside the target, so that Commit can rename it without crossing file
    // systems. O_EXCL makes sure that the file is new: a name already taken leads to another
    // random one, up to 100 times, and any other error is raised at once.
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[24];
        std::snprintf(tag, sizeof tag, ".%08x%04x.tmp", unsigned(rd()), unsigned(rd() & 0xFFFF));
        std::string name = target + tag;
        const int fd = openNoFollow(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            work_ = std::move(name);
            return;
        }
        if (errno != EEXIST) ioError(errno, true, target);
    }
    ioError(EEXIST, true, target);
}

// Without a successful Commit the work file is removed, so an exception in a writer leaves the
// target as it was.
TAsideFile::~TAsideFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_ && !work_.empty()) removeFileNoFollow(work_);
}

// Passes ownership of the descriptor to the caller. With fd_ at -1, neither Commit nor the
// destructor closes it a second time.
int TAsideFile::TakeDescriptor() { return std::exchange(fd_, -1); }

// Writers that opened the work file themselves must have closed it by now, or late data could miss
// the rename. `done_` is set last, so a failed rename still leads to removal of the work file.
void TAsideFile::Commit() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!renameNoFollow(work_, target_)) ioError(errno, true, target_);
    done_ = true;
}

struct TTiffPageWriter::Impl {
    explicit Impl(const std::string& target) : file(target) {}
    TAsideFile file;
    std::string msg;
    TIFF* tif = nullptr;
};

TTiffPageWriter::TTiffPageWriter(const std::string& target) : impl_(std::make_unique<Impl>(target)) {
    // Opens the work file again by name; the aside object keeps its own descriptor until Commit.
    // If this throws, destroying Impl removes the file.
    impl_->tif = openTiff(impl_->file.WorkName(), "w", &impl_->msg);
    if (!impl_->tif) ioError(errno ? errno : EIO, true, target);
}

TTiffPageWriter::~TTiffPageWriter() {
    // Runs before Impl's members are destroyed, so libtiff can still write to `msg`, and the
    // handle is closed before the work file is removed.
    if (impl_->tif) Tiff().TIFFClose(impl_->tif);
}

void TTiffPageWriter::AddPage(const TImagePage& page) {
    TIFF* t = impl_->tif;
    // The handle is null after Commit, so pages can no longer be added then.
    if (!t) throw EInOutError(ec::InvalidHandle, LookupErrorText(ec::InvalidHandle));
    const int w = page.Width(), h = page.Height();
    if (w <= 0 || h <= 0) badGraphics("empty page");
    bool ok = true;
    if (page.IsMono()) {
        setBilevelFields(t, w, h, page.XRes, page.YRes);
        // The page's strip goes in as coded (by our own Group 4 coder when not yet).
        std::vector<uint8_t> coded;
        // Codes into a local and leaves `page` unchanged. The reference below picks whichever
        // buffer holds the data, without copying a page that is already coded.
        if (page.G4.empty()) coded = EncodeG4(page.Mono);
        const std::vector<uint8_t>& g4 = page.G4.empty() ? coded : page.G4;
        ok = Tiff().TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(g4.data()), tmsize_t(g4.size())) >= 0;
    } else {
        Tiff().TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        Tiff().TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
        Tiff().TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
        Tiff().TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        Tiff().TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
        Tiff().TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        Tiff().TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        Tiff().TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // libtiff works out the strip size from the length of a row, so the width, bits and
        // samples must be set before this call.
        Tiff().TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, Tiff().TIFFDefaultStripSize(t, 0));
        Tiff().TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        Tiff().TIFFSetField(t, TIFFTAG_XRESOLUTION, float(page.XRes));
        Tiff().TIFFSetField(t, TIFFTAG_YRESOLUTION, float(page.YRes));
        std::vector<uint8_t> row(size_t(w) * 3);
        for (int y = 0; y < h && ok; ++y) {
            std::memcpy(row.data(), page.Rgb.Pixel(0, y), row.size());
            ok = Tiff().TIFFWriteScanline(t, row.data(), uint32_t(y), 0) >= 0;
        }
    }
    // Ends this page and leaves the handle ready for the tags of the next one.
    ok = ok && Tiff().TIFFWriteDirectory(t);
    if (!ok) throw EInOutError(ec::DeviceWriteError, LookupErrorText(ec::DeviceWriteError) + ": " + impl_->msg);
    ++pages_;
}

void TTiffPageWriter::Commit() {
    if (impl_->tif) {
        // Closing may still write, and TIFFClose returns no result. Errors show up only in `msg`,
        // so it is checked after the close and before the rename. A message left from earlier
        // stops the commit as well.
        Tiff().TIFFClose(impl_->tif);
        impl_->tif = nullptr;
    }
    if (!impl_->msg.empty())
        throw EInOutError(ec::DeviceWriteError, LookupErrorText(ec::DeviceWriteError) + ": " + impl_->msg);
    impl_->file.Commit();
}

namespace {

// A number in a PDF: fixed point, no exponent, whatever the process's locale, trailing
// zeros dropped; small values keep six significant places.
std::string pdfNumber(double v) {
    // One more decimal place is added for each zero right after the point. 0.05 gets 7 places, is
    // written as 0.0500000 and ends as 0.05; 612 gets 6 and ends as 612.
    int places = 6;
    for (double a = std::fabs(v); a > 0 && a < 0.1 && places < 30; a *= 10) ++places;
    char buf[64];
    const auto [end, failure] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, places);
    // The number did not fit into the buffer, as with a value of a hundred digits.
    if (failure != std::errc()) return "0";
    std::string out(buf, end);
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out == "-0" ? "0" : out;
}

// The PDF file of WritePdf, written straight out: page after page, each as a page object,
// its content (the picture over the whole page) and its image, with the catalogue, the
// page tree and the cross-reference table at the end. Objects 1 and 2 are the catalogue
// and the page tree; page k (from 0) takes objects 3k+3 to 3k+5.
class PdfImageFile {
public:
    // Writes to `fd` (then its own) for the file `target`.
    PdfImageFile(int fd, const std::string& target) : target_(target), fd_(fd) {
        buf_.reserve(kFlushAt + 4096);
        // Binary bytes in the comment tell transfer programs that the file is binary.
        put("%PDF-1.5\n%\xB5\xED\xAE\xFB\n");
    }
    // Closes the descriptor when Finish was not reached, for instance after an exception.
    ~PdfImageFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PdfImageFile(const PdfImageFile&) = delete;
    PdfImageFile& operator=(const PdfImageFile&) = delete;

    // Writes three objects per page and keeps none of the page's data afterwards. Bilevel pages
    // must bring their G4, which is stored as it is; nothing is coded here.
    void AddPage(const TImagePage& page) {
        const int w = page.Width(), h = page.Height();
        // PDF lengths are in points, 72 to the inch: 1728 pixels at 200 dots per inch give 622.08.
        const std::string wpt = pdfNumber(w / page.XRes * 72.0), hpt = pdfNumber(h / page.YRes * 72.0);
        const int first = 3 + 3 * pages_++;
        beginObject(first);
        put("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + wpt + " " + hpt + "] /Contents " +
            std::to_string(first + 1) + " 0 R /Resources << /XObject << /Im0 " + std::to_string(first + 2) +
            " 0 R >> >> >>\nendobj\n");
        // An image in a PDF fills a square of side 1, so this matrix stretches it to the page
        // size.
        const std::string content = "q " + wpt + " 0 0 " + hpt + " 0 0 cm /Im0 Do Q\n";
        beginObject(first + 1);
        put("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream\nendobj\n");
        std::string head = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " +
                           std::to_string(h) + " /Interpolate true ";
        if (page.IsMono()) {
            // The page's own Group 4 data: 0 bits white as fax pages code them.
            head += "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
                    "/Columns " + std::to_string(w) + " /Rows " + std::to_string(h) + " /BlackIs1 false >>";
            image(first + 2, head, page.G4.data(), page.G4.size());
        } else {
            const std::vector<uint8_t>& rgb = page.Rgb.Pixels;
            // compress2 reads as many bytes as the buffer has, while the image header promises w x
            // h x 3; the two must agree.
            if (rgb.size() != size_t(w) * size_t(h) * 3) badGraphics(target_ + ": page bitmap");
            const TZLib& z = lib(Zlib);
            // compressBound is the worst case, so the output always fits. `size` goes in as the
            // capacity and comes back as the length actually used.
            std::vector<uint8_t> packed(z.compressBound(uLong(rgb.size())));
            uLongf size = uLongf(packed.size());
            if (z.compress2(packed.data(), &size, rgb.data(), uLong(rgb.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
                throw EInOutError(ec::OutOfMemory, LookupErrorText(ec::OutOfMemory) + ": " + target_);
            head += "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode";
            image(first + 2, head, packed.data(), size);
        }
    }

    // The page tree, the catalogue and the cross-reference table; the file is closed.
    void Finish() {
        // The page tree comes after the pages because its count and list are known only now.
        // Objects may stand in any order, as readers find them through the table of offsets.
        beginObject(2);
        std::string kids = "<< /Type /Pages /Count " + std::to_string(pages_) + " /Kids [";
        for (int k = 0; k < pages_; ++k) {
            kids += (k % 10 ? " " : "\n") + std::to_string(3 + 3 * k) + " 0 R";
            // Long lists go out in pieces. This does not disturb the table, because the object's
            // offset was noted when it began.
            if (kids.size() > kFlushAt) put(std::exchange(kids, std::string()));
        }
        put(kids + " ]\n>>\nendobj\n");
        beginObject(1);
        put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
        // Taken before the table's own text is added: bytes written plus bytes buffered is the
        // position of the next byte.
        const uint64_t xref = written_ + buf_.size();
        // Counts entry 0 as well: one page gives entries 0 to 5 and a size of 6.
        const size_t objects = offsets_.size();
        put("xref\n0 " + std::to_string(objects) + "\n0000000000 65535 f \n");
        char entry[24];
        for (size_t k = 1; k < objects; ++k) {
            // An entry must be exactly 20 bytes, line end included, as readers compute its
            // position. The space before the newline makes up the number.
            std::snprintf(entry, sizeof entry, "%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[k]));
            put(entry);
        }
        put("trailer\n<< /Size " + std::to_string(objects) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
            "\n%%EOF\n");
        flush();
        // Write errors can surface as late as the close, so its result counts. fd_ is cleared
        // first, so the destructor does not close it again.
        if (::close(std::exchange(fd_, -1)) != 0) ioError(errno, true, target_);
    }

private:
    static constexpr size_t kFlushAt = size_t(64) << 10;

    // Must be called before any of the object's text is put, since the current position becomes
    // its offset. Objects 1 and 2 keep offset 0 until Finish writes them.
    void beginObject(int number) {
        if (offsets_.size() <= size_t(number)) offsets_.resize(size_t(number) + 1, 0);
        offsets_[size_t(number)] = written_ + buf_.size();
        put(std::to_string(number) + " 0 obj\n");
    }

    void image(int number, const std::string& head, const uint8_t* data, size_t size) {
        beginObject(number);
        put(head + " /Length " + std::to_string(size) + " >>\nstream\n");
        // The image data goes to the file from where it lies, behind the text before it,
        // in one call: copying pages through a buffer costs more than writing them.
        writeAll(data, size);
        put("\nendstream\nendobj\n");
    }

    void put(const std::string& text) {
        buf_ += text;
        if (buf_.size() >= kFlushAt) flush();
    }

    void flush() { writeAll(nullptr, 0); }

    // The buffered text, then `size` bytes from `data`.
    void writeAll(const void* data, size_t size) {
        // The buffered text and the data go out together and in order. One writev may take just
        // part of that: with 100 bytes of text and 1000 of data, a result of 300 uses up the text,
        // moves 200 into the data and leaves 800 for the next round.
        iovec parts[2] = {{buf_.data(), buf_.size()}, {const_cast<void*>(data), size}};
        iovec* at = parts;
        int left = 2;
        while (left > 0) {
            // Empty parts are skipped before the call, so writev always has something to write,
            // and a result of 0 can be treated as a full device.
            if (at->iov_len == 0) {
                ++at;
                --left;
                continue;
            }
            const ssize_t n = ::writev(fd_, at, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ioError(n < 0 ? errno : ENOSPC, true, target_);
            written_ += uint64_t(n);
            size_t done = size_t(n);
            for (; left > 0 && done >= at->iov_len; ++at, --left) done -= at->iov_len;
            if (left > 0) {
                at->iov_base = static_cast<char*>(at->iov_base) + done;
                at->iov_len -= done;
            }
        }
        buf_.clear();
    }

    std::string target_;
    int fd_ = -1;
    int pages_ = 0;
    uint64_t written_ = 0;  // bytes in the file
    std::string buf_;       // bytes after them, not yet written
    // Starts with an entry for object 0, the free entry that heads the table.
    std::vector<uint64_t> offsets_ = {0};
};

}  // namespace

void WritePdf(const std::string& target, TImagePages& pages) {
    const int n = pages.PageCount();
    if (n < 1) throw EFaxBadFormat(ec::FaxBadFormat, LookupErrorText(ec::FaxBadFormat) + ": no pages");
    // The order of these objects matters when an exception ends the function: `pdf` closes the
    // descriptor, `ahead` joins its helpers, and at the end `file` removes the work file.
    TAsideFile file(target);
    // Bilevel pages are coded ahead; the PDF needs their Group 4 data, not their raster.
    TPagesAhead ahead(pages, [](TImagePages& source, int i) {
        TImagePage page = source.CodedPage(i);
        // Pages too large for a PDF are not coded, since the loop below refuses them anyway.
        if (page.IsMono() && page.Width() <= kMaxPageRows && page.Height() <= kMaxPageRows) DropRaster(page);
        return page;
    });
    PdfImageFile pdf(file.TakeDescriptor(), target);
    for (int i = 1; i <= n; ++i) {
        TImagePage page = ahead.Take(i);
        if (page.Width() > kMaxPageRows || page.Height() > kMaxPageRows)
            badGraphics(target + ": page " + std::to_string(i) + " is " + std::to_string(page.Width()) + " x " +
                        std::to_string(page.Height()) + " pixels; a PDF page takes at most " +
                        std::to_string(kMaxPageRows) + " in each direction");
        pdf.AddPage(page);
    }
    // Finish closes the descriptor, so the file is complete before Commit renames it.
    pdf.Finish();
    file.Commit();
}

// Needs the raster itself: a page that went through DropRaster has no rows to copy.
void WriteBmp(const std::string& target, const TImagePage& page) {
    const int w = page.Width(), h = page.Height();
    if (w <= 0 || h <= 0) badGraphics("empty page");
    const bool mono = page.IsMono();
    // BMP rows are padded to a multiple of 4 bytes. 1728 bilevel pixels take 216 bytes; 5 colour
    // pixels take 15, padded to 16.
    const uint32_t rowBytes = mono ? uint32_t((w + 31) / 32 * 4) : uint32_t((w * 3 + 3) / 4 * 4);
    const uint32_t paletteBytes = mono ? 8 : 0;
    const uint32_t offBits = 14 + 40 + paletteBytes;
    const uint32_t imageBytes = rowBytes * uint32_t(h);
    std::vector<uint8_t> head(offBits, 0);
    // Numbers are stored low byte first, one byte at a time, so the result does not depend on the
    // machine's byte order.
    auto put16 = [&](size_t at, uint32_t v) {
        head[at] = uint8_t(v);
        head[at + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) head[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    head[0] = 'B';
    head[1] = 'M';
    put32(2, offBits + imageBytes);
    put32(10, offBits);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));  // positive: rows bottom-up
    put16(26, 1);
    put16(28, mono ? 1 : 24);
    put32(34, imageBytes);
    put32(38, uint32_t(std::lround(page.XRes * kMetresPerInch)));
    put32(42, uint32_t(std::lround(page.YRes * kMetresPerInch)));
    if (mono) {
        put32(46, 2);
        // The fourth byte of each entry stays 0, and so does all of the second entry, which makes
        // it black. A set bit is black in Mono too, so rows can be copied without inversion.
        head[54] = head[55] = head[56] = 0xFF;  // index 0 white, index 1 black
    }
    TAsideFile file(target);
    {
        // The inner block closes this stream before Commit renames the file.
        std::ofstream out(file.WorkName(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        std::vector<uint8_t> row(rowBytes, 0);
        for (int y = h - 1; y >= 0 && out; --y) {
            std::fill(row.begin(), row.end(), 0);
            if (mono) {
                std::memcpy(row.data(), page.Mono.Row(y), size_t(page.Mono.Stride));
                // Clears the bits past the width. It relies on Stride being (w + 7) / 8, as the
                // readers in this document build it.
                row[size_t(page.Mono.Stride - 1)] &= uint8_t(0xFF << ((8 - w % 8) % 8));
            } else {
                for (int x = 0; x < w; ++x) {
                    const uint8_t* px = page.Rgb.Pixel(x, y);
                    // BMP stores blue first, while Pixels holds red first.
                    row[size_t(x) * 3] = px[2];
                    row[size_t(x) * 3 + 1] = px[1];
                    row[size_t(x) * 3 + 2] = px[0];
                }
            }
            out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
        }
        // Pushes out what is still buffered, so that a late write error is seen by the check
        // below.
        out.flush();
        if (!out) ioError(errno ? errno : EIO, true, target);
    }
    file.Commit();
}

namespace {

// `pub` must stay the first member: libjpeg knows just its address, and jpegErrorExit casts that
// back to the whole structure.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg expects this handler not to return; its own version ends the process. The text is
// formatted before the jump, while the library's error state is still at hand.
void jpegErrorExit(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->message);
    longjmp(e->jump, 1);
}

// Plain C-style body: nothing with a destructor lives across the setjmp.
bool writeJpegFile(FILE* f, const uint8_t* grey, int w, int h, int xdpi, int ydpi, int quality,
                   char* message) {
    const TJpegLib& j = Jpeg();  // loaded by the caller
    jpeg_compress_struct c;
    JpegError err;
    c.err = j.jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegErrorExit;
    err.message[0] = 0;
    // Reached a second time through longjmp when a libjpeg call below fails. It is set before the
    // first such call that can report an error, and the message is copied out because `err` ends
    // with this function.
    if (setjmp(err.jump)) {
        j.jpeg_destroy_compress(&c);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        return false;
    }
    // The version and structure size let the loaded library refuse a caller built against a
    // different layout.
    j.jpeg_CreateCompress(&c, JPEG_LIB_VERSION, sizeof c);
    j.jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    j.jpeg_set_defaults(&c);
    j.jpeg_set_quality(&c, quality, TRUE);
    c.density_unit = 1;  // dots per inch
    c.X_density = UINT16(xdpi);
    c.Y_density = UINT16(ydpi);
    j.jpeg_start_compress(&c, TRUE);
    // libjpeg advances next_scanline itself as it accepts rows.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(grey + size_t(c.next_scanline) * size_t(w));
        j.jpeg_write_scanlines(&c, &row, 1);
    }
    j.jpeg_finish_compress(&c);
    j.jpeg_destroy_compress(&c);
    return true;
}

}  // namespace

void WriteGreyJpeg(const std::string& target, const TImagePage& page, int quality) {
    const int w = page.Width(), h = page.Height();
    // 65500 is the largest side libjpeg accepts.
    if (w <= 0 || h <= 0 || w > 65500 || h > 65500) badGraphics("page size for JPEG");
    std::vector<uint8_t> grey(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = grey.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x) {
            if (page.IsMono()) {
                dst[x] = page.Mono.Black(x, y) ? 0 : 255;
            } else {
                const uint8_t* px = page.Rgb.Pixel(x, y);
                // The weights add up to 1000 and the 500 rounds to nearest: white stays 255, and
                // pure red gives (76245 + 500) / 1000 = 76.
                dst[x] = uint8_t((px[0] * 299 + px[1] * 587 + px[2] * 114 + 500) / 1000);
            }
        }
    }
    // Loads the library before any file is created, and before writeJpegFile, where a C++
    // exception would have to pass the setjmp code.
    lib(Jpeg);
    TAsideFile file(target);
    FILE* f = std::fopen(file.WorkName().c_str(), "wb");
    if (!f) ioError(errno, true, target);
    char message[JMSG_LENGTH_MAX] = {};
    const bool ok = writeJpegFile(f, grey.data(), w, h, int(std::lround(page.XRes)), int(std::lround(page.YRes)),
                                  quality, message);
    // Closed before either result is looked at, so the stream is released on failure too. Buffered
    // data may be written only here, which is why the result matters.
    const bool closed = std::fclose(f) == 0;
    if (!ok) badGraphics(std::string("JPEG: ") + message);
    if (!closed) ioError(errno, true, target);
    file.Commit();
}

// ---- TKVImgAdmin ------------------------------------------------------------------------

void TKVImgAdmin::LoadImageInfo(const std::string& fileName) {
    // A missing file leaves the values of the last image in place and raises nothing.
    if (!fileExists(fileName)) return;
    fileName_ = fileName;
    const std::string ext = lowerExt(fileName);
    if (IsApfFile(fileName)) {
        ApfPages pages(fileName);
        pageCount_ = pages.PageCount();
        // The height of an APF page is known only after decoding, so page 1 is decoded in full.
        TImagePage p = pages.Page(1);
        height_ = p.Height();
        width_ = p.Width();
        horzRes_ = int(std::lround(p.XRes));
        vertRes_ = int(std::lround(p.YRes));
        imageFormat_ = ifBlackWhite;
        bitsPerPixel_ = 1;
        return;
    }
    TiffPages pages(fileName);
    // Goes by the extension: a TIFF under another name reports one page, though ConvertImage would
    // still convert all its pages.
    pageCount_ = (ext == ".tif" || ext == ".tiff") ? pages.PageCount() : 1;
    const TiffPageInfo i = pages.Select(1);
    height_ = int(i.height);
    width_ = int(i.width);
    horzRes_ = int(std::lround(i.xres));
    vertRes_ = int(std::lround(i.yres));
    // Three samples of 8 bits give 24.
    bitsPerPixel_ = int(i.bps) * int(i.spp);
    if (i.bps == 1 && i.spp == 1)
        imageFormat_ = ifBlackWhite;
    else if (i.spp == 1 && i.photometric != PHOTOMETRIC_PALETTE)
        imageFormat_ = ifGray;
    else
        imageFormat_ = ifColor;
}

// The extension of `dest` picks the way: PDF and TIFF take all pages, BMP and JPEG the first one.
// The extension must match exactly apart from case, so ".tiff" and ".jpeg" are reported as
// unsupported. Failures leave their text in lastError_, except where opening for TIFF output
// raises.
bool TKVImgAdmin::ConvertImage(const std::string& source, const std::string& dest) {
    lastError_.clear();
    const std::string ext = lowerExt(dest);
    try {
        if (ext == ".pdf") return ConvertToPdf(source, dest);
        if (ext == ".bmp" || ext == ".jpg") {
            auto pages = OpenImagePages(source);
            TImagePage first = pages->Page(1);
            if (ext == ".bmp")
                WriteBmp(dest, first);
            else
                WriteGreyJpeg(dest, first);
            return true;
        }
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    }
    if (ext != ".tif") {
        lastError_ = "Unsupported destination type: " + dest;
        return false;
    }
    // Opening either file raises; everything after turns into false.
    auto pages = OpenImagePages(source);
    TTiffPageWriter writer(dest);
    try {
        // Every page of the source, whatever its name says.
        TPagesAhead ahead(*pages, [](TImagePages& from, int i) {
            TImagePage page = from.Page(i);
            DropRaster(page);
            return page;
        });
        // Pages are taken in rising order, which is what lets the helpers' work be used. On an
        // exception `ahead` ends its threads first, and the uncommitted writer then discards its
        // work file.
        for (int i = 1; i <= pages->PageCount(); ++i) writer.AddPage(ahead.Take(i));
        writer.Commit();
        return true;
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    }
}

bool TKVImgAdmin::ConvertToPdf(const std::string& source, const std::string& dest) {
    // A missing source gives false without an exception, so ConvertImage returns false with an
    // empty lastError_ in that case.
    if (!fileExists(source)) return false;
    // An existing PDF is replaced only by a finished one (WritePdf works aside).
    auto pages = OpenImagePages(source);
    WritePdf(dest, *pages);
    return fileExists(dest);
}

}  // namespace kv::fax
