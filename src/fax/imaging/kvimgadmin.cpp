// Image administration and the page helpers behind every fax image the server hands out:
// TIFF pages through libtiff, APF pages through the unpacker, PDF through cairo with the
// pages embedded as CCITT Group 4 data, grey JPEG through libjpeg, and plain BMP files.
#include "fax/imaging/kvimgadmin.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/format/mh.h"
#include "platform/heap.h"
#include "platform/sharedfiles.h"

namespace fs = std::filesystem;

namespace kv::fax {

namespace {

constexpr double kMetresPerInch = 39.37007874;

[[noreturn]] void badGraphics(const std::string& what) {
    throw EBadGraphicsFormat(ec::BadGraphicsFormat, LookupErrorText(ec::BadGraphicsFormat) + ": " + what);
}

[[noreturn]] void ioError(int err, bool writing, const std::string& name) {
    const int code = IoErrorCode(err, writing);
    throw EInOutError(code, LookupErrorText(code) + ": " + name);
}

std::string lowerExt(const std::string& name) {
    std::string e = fs::path(name).extension().string();
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

bool fileExists(const std::string& name) {
    std::error_code ec;
    return !name.empty() && fs::is_regular_file(name, ec);
}

// ---- libtiff plumbing -------------------------------------------------------------------

int tiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    auto* msg = static_cast<std::string*>(user);
    *msg = (module && *module) ? std::string(module) + ": " + buf : std::string(buf);
    return 1;
}

int tiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFFOpenOptions* tiffOptions(std::string* msg) {
    TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(o, tiffError, msg);
    TIFFOpenOptionsSetWarningHandlerExtR(o, tiffWarning, nullptr);
    return o;
}

TIFF* openTiff(const std::string& name, const char* mode, std::string* msg) {
    TIFFOpenOptions* o = tiffOptions(msg);
    TIFF* t = TIFFOpenExt(name.c_str(), mode, o);
    TIFFOpenOptionsFree(o);
    return t;
}

void setBilevelFields(TIFF* t, int w, int h, double xres, double yres) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, float(xres));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, float(yres));
}

double readResolution(TIFF* t, ttag_t tag) {
    float v = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (!TIFFGetField(t, tag, &v) || !(v > 0) || !std::isfinite(v) || unit == RESUNIT_NONE) return 200;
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
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &i.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &i.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &i.bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &i.spp);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &i.photometric))
        i.photometric = i.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &i.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &i.fillOrder);
    i.xres = readResolution(t, TIFFTAG_XRESOLUTION);
    i.yres = readResolution(t, TIFFTAG_YRESOLUTION);
    return i;
}

class TiffPages : public TImagePages {
public:
    explicit TiffPages(const std::string& name) : name_(name) {
        if (!fileExists(name)) ioError(ENOENT, false, name);
        // Read, not mapped: a mapped file counts its touched pages against the process for
        // as long as it is open, so memory would grow with the file.
        tif_ = openTiff(name, "rm", &msg_);
        if (!tif_) badGraphics(name + (msg_.empty() ? "" : " (" + msg_ + ")"));
        count_ = TIFFNumberOfDirectories(tif_);
    }
    ~TiffPages() override {
        if (tif_) TIFFClose(tif_);
    }
    int PageCount() const override { return count_; }

    TiffPageInfo Select(int page) {
        if (page < 1 || page > count_)
            throw EInvalidPageNumber(ec::InvalidPageNumber, LookupErrorText(ec::InvalidPageNumber));
        // Pages are mostly asked for in order: the next directory is read from where the
        // current one points, since going to a page by number walks the chain from the start.
        const tdir_t want = tdir_t(page - 1);
        const tdir_t cur = TIFFCurrentDirectory(tif_);
        if (want == cur + 1) {
            if (!TIFFReadDirectory(tif_)) fail();
        } else if (want != cur && !TIFFSetDirectory(tif_, want)) {
            fail();
        }
        TiffPageInfo i = readInfo(tif_);
        if (i.width == 0 || i.height == 0 || i.width > uint32_t(kMaxPictureSide) ||
            i.height > uint32_t(kMaxPictureSide) || int64_t(i.width) * i.height > kMaxPicturePixels)
            badGraphics(name_ + ": page " + std::to_string(page) + " is " + std::to_string(i.width) + " x " +
                        std::to_string(i.height) + " pixels; at most " + std::to_string(kMaxPictureSide) +
                        " in each direction and " + std::to_string(kMaxPicturePixels) + " in all");
        return i;
    }

    TImagePage Page(int page) override {
        const TiffPageInfo i = Select(page);
        TImagePage p;
        p.XRes = i.xres;
        p.YRes = i.yres;
        const bool bilevel = i.bps == 1 && i.spp == 1 &&
                             (i.photometric == PHOTOMETRIC_MINISWHITE || i.photometric == PHOTOMETRIC_MINISBLACK);
        if (bilevel && !TIFFIsTiled(tif_)) {
            TMonoBitmap& bm = p.Mono;
            bm.Width = int(i.width);
            bm.Height = int(i.height);
            bm.Stride = (bm.Width + 7) / 8;
            bm.Bits.assign(size_t(bm.Stride) * size_t(bm.Height), 0);
            if (TIFFScanlineSize(tif_) < tmsize_t(bm.Stride)) badGraphics(name_ + ": scanline size");
            std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif_)));
            const uint8_t mask = uint8_t(0xFF << ((8 - bm.Width % 8) % 8));
            for (int y = 0; y < bm.Height; ++y) {
                if (TIFFReadScanline(tif_, row.data(), uint32_t(y), 0) < 0) fail();
                uint8_t* dst = bm.Row(y);
                std::memcpy(dst, row.data(), size_t(bm.Stride));
                if (i.photometric == PHOTOMETRIC_MINISBLACK)
                    for (int k = 0; k < bm.Stride; ++k) dst[k] = uint8_t(~dst[k]);
                dst[bm.Stride - 1] &= mask;
            }
            // A single-strip Group 4 page of the usual kind keeps its coded data, so the
            // page reaches TIFF and PDF output without coding it again.
            readG4Strip(i, p.G4);
            return p;
        }
        // Anything else goes through libtiff's RGBA reader.
        std::vector<uint32_t> rgba(size_t(i.width) * i.height);
        if (!TIFFReadRGBAImageOriented(tif_, i.width, i.height, rgba.data(), ORIENTATION_TOPLEFT, 0)) fail();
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
        for (size_t k = 0; k < rgba.size(); ++k) {
            p.Rgb.Pixels[k * 3] = uint8_t(TIFFGetR(rgba[k]));
            p.Rgb.Pixels[k * 3 + 1] = uint8_t(TIFFGetG(rgba[k]));
            p.Rgb.Pixels[k * 3 + 2] = uint8_t(TIFFGetB(rgba[k]));
        }
        return p;
    }

    TImagePage CodedPage(int page) override {
        const TiffPageInfo i = Select(page);
        TImagePage p;
        if (TIFFIsTiled(tif_) || i.bps != 1 || i.spp != 1 || !readG4Strip(i, p.G4)) return Page(page);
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
        out.clear();
        uint32_t g4opts = 0;
        TIFFGetFieldDefaulted(tif_, TIFFTAG_GROUP4OPTIONS, &g4opts);
        if (i.compression != COMPRESSION_CCITTFAX4 || i.photometric != PHOTOMETRIC_MINISWHITE ||
            i.fillOrder != FILLORDER_MSB2LSB || g4opts != 0 || TIFFNumberOfStrips(tif_) != 1)
            return false;
        const tmsize_t n = TIFFRawStripSize(tif_, 0);
        if (n <= 0 || n >= (tmsize_t(1) << 28)) return false;
        out.resize(size_t(n));
        if (TIFFReadRawStrip(tif_, 0, out.data(), n) != n) out.clear();
        return !out.empty();
    }

    std::string name_;
    std::string msg_;  // outlives the handle: libtiff's error handler writes here
    TIFF* tif_ = nullptr;
    int count_ = 0;
};

class ApfPages : public TImagePages {
public:
    explicit ApfPages(const std::string& name) : name_(name) {
        count_ = ApfPageCount(name);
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
        bm.Width = ph.Wide() ? 2048 : 1728;
        bm.Stride = bm.Width / 8;
        std::vector<uint8_t>& bits = bm.Bits;
        bits.reserve(size_t(bm.Stride) * 2400);  // a whole fax page grows without moving
        bool tooTall = false;
        TFaxUnpacker u([&](bool starting, bool ending, const uint8_t* line, int bytes, int) -> int {
            if (starting || ending) return 0;
            if (bm.Height >= kMaxPictureSide) {
                tooTall = true;
                return ec::CantMakeBitmap;
            }
            bits.resize(bits.size() + size_t(bm.Stride), 0);
            if (bytes > 0) std::memcpy(bm.Row(bm.Height), line, size_t(std::min(bytes, bm.Stride)));
            ++bm.Height;
            return 0;
        });
        u.ClearFlag(TFaxUnpacker::ufYield | TFaxUnpacker::ufHalfWidth);
        u.SetFlag(TFaxUnpacker::ufDoubleHeight);  // only normal-resolution pages are doubled
        rc = u.DecodePage(name_, page);
        if (tooTall)
            throw ECantMakeBitmap(ec::CantMakeBitmap, name_ + ": page " + std::to_string(page) +
                                                          " is taller than " + std::to_string(kMaxPictureSide) +
                                                          " rows");
        if (rc != 0) RaiseForCode(rc);
        if (bm.Height == 0)
            throw ECantMakeBitmap(ec::CantMakeBitmap, LookupErrorText(ec::CantMakeBitmap) + ": page " +
                                                          std::to_string(page) + " holds no lines");
        return p;
    }

private:
    std::string name_;
    int count_ = 0;
};

uint8_t reverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

void checkCairo(cairo_status_t st, const std::string& what) {
    if (st != CAIRO_STATUS_SUCCESS) {
        const int code = st == CAIRO_STATUS_NO_MEMORY ? ec::OutOfMemory : ec::DeviceWriteError;
        throw EInOutError(code, LookupErrorText(code) + ": " + what + " (" + cairo_status_to_string(st) + ")");
    }
}

}  // namespace

// ---- page sources -------------------------------------------------------------------------

bool IsApfFile(const std::string& fileName) {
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

std::unique_ptr<TImagePages> OpenImagePages(const std::string& fileName) {
    if (IsApfFile(fileName)) return OpenApfPages(fileName);
    return OpenTiffPages(fileName);
}

// ---- pages made ready ahead ------------------------------------------------------------

namespace {
// Helper threads in use by every conversion of the process.
std::atomic<int> helpersInUse{0};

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

struct TPagesAhead::Impl {
    struct Slot {
        int page = 0;  // the page held, 0 when empty
        TImagePage ready;
        std::exception_ptr error;
    };

    Impl(TImagePages& p, Prepare f) : pages(p), prepare(std::move(f)), count(p.PageCount()) {}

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
                s.ready = prepare(reader, p);
            } catch (...) {
                s.error = std::current_exception();
            }
            {
                std::lock_guard lock(m);
                heldBytes += bytesOf(s.ready);
                slots[size_t(p) % slots.size()] = std::move(s);
            }
            filled.notify_all();
        }
    }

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
    if (d.count < 2) return;
    d.claimed = claimHelpers(std::min(d.count, 8));
    // Each helper reads through its own reader of the same pages.
    for (int k = 0; k < d.claimed; ++k) {
        try {
            auto r = pages.Reopen();
            if (!r || r->PageCount() != d.count) break;
            d.readers.push_back(std::move(r));
        } catch (const std::exception&) {
            break;
        }
    }
    helpersInUse -= d.claimed - int(d.readers.size());
    d.claimed = int(d.readers.size());
    if (d.readers.empty()) return;
    d.slots.resize(size_t(2 * d.claimed + 2));
    try {
        for (auto& r : d.readers) d.threads.emplace_back([&d, reader = r.get()] { d.work(*reader); });
    } catch (...) {
        d.end();
        throw;
    }
}

TPagesAhead::~TPagesAhead() { impl_->end(); }

int TPagesAhead::Helpers() const { return int(impl_->threads.size()); }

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
        at = Impl::Slot{};
        d.heldBytes -= Impl::bytesOf(s.ready);
        d.taken = page;
    }
    d.space.notify_all();
    if (s.error) std::rethrow_exception(s.error);
    return std::move(s.ready);
}

// ---- bitmaps and Group 4 ----------------------------------------------------------------

TMonoBitmap WidenBitmap(const TMonoBitmap& bitmap, int width) {
    TMonoBitmap out;
    out.Width = width;
    out.Height = bitmap.Height;
    out.Stride = (width + 7) / 8;
    out.Bits.assign(size_t(out.Stride) * size_t(out.Height), 0);
    const int copyBytes = std::min(out.Stride, (std::min(width, bitmap.Width) + 7) / 8);
    const int keep = std::min(width, bitmap.Width);
    const uint8_t mask = uint8_t(0xFF << ((8 - keep % 8) % 8));
    for (int y = 0; y < out.Height; ++y) {
        if (copyBytes == 0) break;
        std::memcpy(out.Row(y), bitmap.Row(y), size_t(copyBytes));
        out.Row(y)[copyBytes - 1] &= mask;
    }
    return out;
}

std::vector<uint8_t> EncodeG4(const TMonoBitmap& bitmap) {
    if (bitmap.Empty() || bitmap.Bits.size() < size_t(bitmap.Stride) * size_t(bitmap.Height))
        badGraphics("empty page");
    return EncodeGroup4(bitmap.Bits.data(), bitmap.Width, bitmap.Height, size_t(bitmap.Stride));
}

void EnsureG4(TImagePage& page) {
    if (page.IsMono() && page.G4.empty()) page.G4 = EncodeG4(page.Mono);
}

void DropRaster(TImagePage& page) {
    if (!page.IsMono()) return;
    EnsureG4(page);
    std::vector<uint8_t>().swap(page.Mono.Bits);
}

namespace {
// The page's Group 4 data (a copy: the page may be drawn again) as the image's CCITT data.
void attachG4(cairo_surface_t* img, const TImagePage& page, int W, int H) {
    auto* data = new std::vector<uint8_t>(page.G4);
    cairo_surface_set_mime_data(img, CAIRO_MIME_TYPE_CCITT_FAX, data->data(), data->size(),
                                [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); }, data);
    auto* params = new std::string("Columns=" + std::to_string(W) + " Rows=" + std::to_string(H) + " K=-1");
    cairo_surface_set_mime_data(img, CAIRO_MIME_TYPE_CCITT_FAX_PARAMS,
                                reinterpret_cast<const unsigned char*>(params->data()), params->size(),
                                [](void* p) { delete static_cast<std::string*>(p); }, params);
}
}  // namespace

void DrawImagePage(cairo_t* cr, TImagePage& page, double x, double y, double w, double h) {
    const int W = page.Width(), H = page.Height();
    if (W <= 0 || H <= 0 || w <= 0 || h <= 0) return;
    cairo_surface_t* img = nullptr;
    // Size of the image in its own space: a PDF draws a bilevel page from its CCITT data
    // alone, so a single-pixel stand-in carries the data and no raster is built.
    int iw = W, ih = H;
    const bool pdf = cairo_surface_get_type(cairo_get_target(cr)) == CAIRO_SURFACE_TYPE_PDF;
    if (page.IsMono() && pdf) {
        EnsureG4(page);
        iw = ih = 1;
        img = cairo_image_surface_create(CAIRO_FORMAT_A1, 1, 1);
        checkCairo(cairo_surface_status(img), "page bitmap");
        cairo_surface_mark_dirty(img);
        attachG4(img, page, W, H);
    } else if (page.IsMono()) {
        img = cairo_image_surface_create(CAIRO_FORMAT_A1, W, H);
        checkCairo(cairo_surface_status(img), "page bitmap");
        cairo_surface_flush(img);
        uint8_t* d = cairo_image_surface_get_data(img);
        const int st = cairo_image_surface_get_stride(img);
        // cairo's A1 pixels follow the machine's bit order inside 32-bit words.
        const bool little = [] {
            const uint16_t one = 1;
            return *reinterpret_cast<const uint8_t*>(&one) == 1;
        }();
        for (int r = 0; r < H; ++r) {
            const uint8_t* src = page.Mono.Row(r);
            uint8_t* dst = d + size_t(r) * size_t(st);
            for (int k = 0; k < page.Mono.Stride; ++k) dst[k] = little ? reverseBits(src[k]) : src[k];
        }
        cairo_surface_mark_dirty(img);
        try {
            EnsureG4(page);
        } catch (...) {
            cairo_surface_destroy(img);
            throw;
        }
        attachG4(img, page, W, H);
    } else {
        img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
        checkCairo(cairo_surface_status(img), "page bitmap");
        cairo_surface_flush(img);
        uint8_t* d = cairo_image_surface_get_data(img);
        const int st = cairo_image_surface_get_stride(img);
        for (int r = 0; r < H; ++r) {
            auto* dst = reinterpret_cast<uint32_t*>(d + size_t(r) * size_t(st));
            for (int c = 0; c < W; ++c) {
                const uint8_t* px = page.Rgb.Pixel(c, r);
                dst[c] = uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2];
            }
        }
        cairo_surface_mark_dirty(img);
    }
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / iw, h / ih);
    cairo_set_source_surface(cr, img, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(img);
}

// ---- files written aside ----------------------------------------------------------------

TAsideFile::TAsideFile(const std::string& target) : target_(target) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[24];
        std::snprintf(tag, sizeof tag, ".%08x%04x.tmp", unsigned(rd()), unsigned(rd() & 0xFFFF));
        std::string name = target + tag;
        const int fd = openNoFollow(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            ::close(fd);
            work_ = std::move(name);
            return;
        }
        if (errno != EEXIST) ioError(errno, true, target);
    }
    ioError(EEXIST, true, target);
}

TAsideFile::~TAsideFile() {
    if (!done_ && !work_.empty()) removeFileNoFollow(work_);
}

void TAsideFile::Commit() {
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
    impl_->tif = openTiff(impl_->file.WorkName(), "w", &impl_->msg);
    if (!impl_->tif) ioError(errno ? errno : EIO, true, target);
}

TTiffPageWriter::~TTiffPageWriter() {
    if (impl_->tif) TIFFClose(impl_->tif);
}

void TTiffPageWriter::AddPage(const TImagePage& page) {
    TIFF* t = impl_->tif;
    if (!t) throw EInOutError(ec::InvalidHandle, LookupErrorText(ec::InvalidHandle));
    const int w = page.Width(), h = page.Height();
    if (w <= 0 || h <= 0) badGraphics("empty page");
    bool ok = true;
    if (page.IsMono()) {
        setBilevelFields(t, w, h, page.XRes, page.YRes);
        // The page's strip goes in as coded (by our own Group 4 coder when not yet).
        std::vector<uint8_t> coded;
        if (page.G4.empty()) coded = EncodeG4(page.Mono);
        const std::vector<uint8_t>& g4 = page.G4.empty() ? coded : page.G4;
        ok = TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(g4.data()), tmsize_t(g4.size())) >= 0;
    } else {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, float(page.XRes));
        TIFFSetField(t, TIFFTAG_YRESOLUTION, float(page.YRes));
        std::vector<uint8_t> row(size_t(w) * 3);
        for (int y = 0; y < h && ok; ++y) {
            std::memcpy(row.data(), page.Rgb.Pixel(0, y), row.size());
            ok = TIFFWriteScanline(t, row.data(), uint32_t(y), 0) >= 0;
        }
    }
    ok = ok && TIFFWriteDirectory(t);
    if (!ok) throw EInOutError(ec::DeviceWriteError, LookupErrorText(ec::DeviceWriteError) + ": " + impl_->msg);
    ++pages_;
}

void TTiffPageWriter::Commit() {
    if (impl_->tif) {
        TIFFClose(impl_->tif);
        impl_->tif = nullptr;
    }
    if (!impl_->msg.empty())
        throw EInOutError(ec::DeviceWriteError, LookupErrorText(ec::DeviceWriteError) + ": " + impl_->msg);
    impl_->file.Commit();
}

void WritePdf(const std::string& target, TImagePages& pages) {
    const int n = pages.PageCount();
    if (n < 1) throw EFaxBadFormat(ec::FaxBadFormat, LookupErrorText(ec::FaxBadFormat) + ": no pages");
    // cairo makes and frees a compressor of a few hundred kilobytes for every page: kept
    // for reuse, not handed back to the kernel and faulted in again page after page.
    KeepHeapForReuse();
    TAsideFile file(target);
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    auto release = [&] {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
        cr = nullptr;
        surface = nullptr;
    };
    // Bilevel pages are coded ahead; the PDF needs their Group 4 data, not their raster.
    TPagesAhead ahead(pages, [](TImagePages& source, int i) {
        TImagePage page = source.CodedPage(i);
        if (page.IsMono() && page.Width() <= kMaxPageRows && page.Height() <= kMaxPageRows) DropRaster(page);
        return page;
    });
    try {
        for (int i = 1; i <= n; ++i) {
            TImagePage page = ahead.Take(i);
            if (page.Width() > kMaxPageRows || page.Height() > kMaxPageRows)
                badGraphics(target + ": page " + std::to_string(i) + " is " + std::to_string(page.Width()) + " x " +
                            std::to_string(page.Height()) + " pixels; a PDF page takes at most " +
                            std::to_string(kMaxPageRows) + " in each direction");
            const double wpt = page.Width() / page.XRes * 72.0;
            const double hpt = page.Height() / page.YRes * 72.0;
            if (!surface) {
                surface = cairo_pdf_surface_create(file.WorkName().c_str(), wpt, hpt);
                checkCairo(cairo_surface_status(surface), target);
                cr = cairo_create(surface);
            } else {
                cairo_pdf_surface_set_size(surface, wpt, hpt);
            }
            DrawImagePage(cr, page, 0, 0, wpt, hpt);
            cairo_show_page(cr);
            checkCairo(cairo_status(cr), target);
        }
        cairo_destroy(cr);
        cr = nullptr;
        cairo_surface_finish(surface);
        checkCairo(cairo_surface_status(surface), target);
        release();
    } catch (...) {
        release();
        throw;
    }
    file.Commit();
}

void WriteBmp(const std::string& target, const TImagePage& page) {
    const int w = page.Width(), h = page.Height();
    if (w <= 0 || h <= 0) badGraphics("empty page");
    const bool mono = page.IsMono();
    const uint32_t rowBytes = mono ? uint32_t((w + 31) / 32 * 4) : uint32_t((w * 3 + 3) / 4 * 4);
    const uint32_t paletteBytes = mono ? 8 : 0;
    const uint32_t offBits = 14 + 40 + paletteBytes;
    const uint32_t imageBytes = rowBytes * uint32_t(h);
    std::vector<uint8_t> head(offBits, 0);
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
        head[54] = head[55] = head[56] = 0xFF;  // index 0 white, index 1 black
    }
    TAsideFile file(target);
    {
        std::ofstream out(file.WorkName(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        std::vector<uint8_t> row(rowBytes, 0);
        for (int y = h - 1; y >= 0 && out; --y) {
            std::fill(row.begin(), row.end(), 0);
            if (mono) {
                std::memcpy(row.data(), page.Mono.Row(y), size_t(page.Mono.Stride));
                row[size_t(page.Mono.Stride - 1)] &= uint8_t(0xFF << ((8 - w % 8) % 8));
            } else {
                for (int x = 0; x < w; ++x) {
                    const uint8_t* px = page.Rgb.Pixel(x, y);
                    row[size_t(x) * 3] = px[2];
                    row[size_t(x) * 3 + 1] = px[1];
                    row[size_t(x) * 3 + 2] = px[0];
                }
            }
            out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
        }
        out.flush();
        if (!out) ioError(errno ? errno : EIO, true, target);
    }
    file.Commit();
}

namespace {

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpegErrorExit(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, e->message);
    longjmp(e->jump, 1);
}

// Plain C-style body: nothing with a destructor lives across the setjmp.
bool writeJpegFile(FILE* f, const uint8_t* grey, int w, int h, int xdpi, int ydpi, int quality,
                   char* message) {
    jpeg_compress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegErrorExit;
    err.message[0] = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        return false;
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.density_unit = 1;  // dots per inch
    c.X_density = UINT16(xdpi);
    c.Y_density = UINT16(ydpi);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(grey + size_t(c.next_scanline) * size_t(w));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return true;
}

}  // namespace

void WriteGreyJpeg(const std::string& target, const TImagePage& page, int quality) {
    const int w = page.Width(), h = page.Height();
    if (w <= 0 || h <= 0 || w > 65500 || h > 65500) badGraphics("page size for JPEG");
    std::vector<uint8_t> grey(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = grey.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x) {
            if (page.IsMono()) {
                dst[x] = page.Mono.Black(x, y) ? 0 : 255;
            } else {
                const uint8_t* px = page.Rgb.Pixel(x, y);
                dst[x] = uint8_t((px[0] * 299 + px[1] * 587 + px[2] * 114 + 500) / 1000);
            }
        }
    }
    TAsideFile file(target);
    FILE* f = std::fopen(file.WorkName().c_str(), "wb");
    if (!f) ioError(errno, true, target);
    char message[JMSG_LENGTH_MAX] = {};
    const bool ok = writeJpegFile(f, grey.data(), w, h, int(std::lround(page.XRes)), int(std::lround(page.YRes)),
                                  quality, message);
    const bool closed = std::fclose(f) == 0;
    if (!ok) badGraphics(std::string("JPEG: ") + message);
    if (!closed) ioError(errno, true, target);
    file.Commit();
}

// ---- TKVImgAdmin ------------------------------------------------------------------------

void TKVImgAdmin::LoadImageInfo(const std::string& fileName) {
    if (!fileExists(fileName)) return;
    fileName_ = fileName;
    const std::string ext = lowerExt(fileName);
    if (IsApfFile(fileName)) {
        ApfPages pages(fileName);
        pageCount_ = pages.PageCount();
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
    pageCount_ = (ext == ".tif" || ext == ".tiff") ? pages.PageCount() : 1;
    const TiffPageInfo i = pages.Select(1);
    height_ = int(i.height);
    width_ = int(i.width);
    horzRes_ = int(std::lround(i.xres));
    vertRes_ = int(std::lround(i.yres));
    bitsPerPixel_ = int(i.bps) * int(i.spp);
    if (i.bps == 1 && i.spp == 1)
        imageFormat_ = ifBlackWhite;
    else if (i.spp == 1 && i.photometric != PHOTOMETRIC_PALETTE)
        imageFormat_ = ifGray;
    else
        imageFormat_ = ifColor;
}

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
        for (int i = 1; i <= pages->PageCount(); ++i) writer.AddPage(ahead.Take(i));
        writer.Commit();
        return true;
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    }
}

bool TKVImgAdmin::ConvertToPdf(const std::string& source, const std::string& dest) {
    if (!fileExists(source)) return false;
    // An existing PDF is replaced only by a finished one (WritePdf works aside).
    auto pages = OpenImagePages(source);
    WritePdf(dest, *pages);
    return fileExists(dest);
}

}  // namespace kv::fax
