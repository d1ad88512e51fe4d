// Fax pages drawn on a cairo canvas (printing, pictures of pages): a bilevel page goes to
// a PDF surface as its own CCITT Group 4 data, so such output stays small and lossless.
// Its own library beside the imaging core, for the programs that draw.
#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fax/format/faxcodes.h"
#include "fax/imaging/kvimgadmin.h"

namespace kv::fax {

namespace {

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

}  // namespace kv::fax
