// Receipt pages: the text, the page with its thumbnail, and the TIFF it goes into.
#include "delivery/receiptmaker.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "fax/imaging/pangotext.h"
#include "platform/codepage.h"
#include "storage/funcs.h"

namespace fs = std::filesystem;

namespace kv::delivery {

namespace {

// Pango font maps must not be shared between threads unguarded; one for the process.
PangoFontMap* fontMap() {
    // Created on first use and kept until the process ends. RenderReceiptPage must hold pangoLock
    // for as long as it uses something made from this map.
    static PangoFontMap* map = pango_cairo_font_map_new();
    return map;
}
std::mutex& pangoLock() {
    static std::mutex m;
    return m;
}

// Draws text lines black-on-nothing into an alpha surface, without smoothing, since the
// page ends up with one bit per pixel.
class TextCanvas {
public:
    TextCanvas(int width, int height) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
        // Cairo reports failure through an error surface, not a null pointer, so the status has to
        // be asked. The surface is released by hand because a destructor does not run for an
        // object whose constructor threw.
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface_);
            throw std::runtime_error("Out of memory for the receipt page");
        }
        cr_ = cairo_create(surface_);
        PangoContext* ctx = fax::NewUnsmoothedContext(fontMap(), cr_);
        layout_ = pango_layout_new(ctx);
        // The layout holds its own reference to the context, so this one can go.
        g_object_unref(ctx);
        // Keeps a line break inside a value, such as a sender's name, from starting a second row
        // that would run into the next receipt line.
        pango_layout_set_single_paragraph_mode(layout_, TRUE);
    }
    ~TextCanvas() {
        g_object_unref(layout_);
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    // The three handles are owned and released in the destructor; a copy would release them twice.
    TextCanvas(const TextCanvas&) = delete;
    TextCanvas& operator=(const TextCanvas&) = delete;

    // Must be called before LineHeight or Draw, whose results depend on the current font. The
    // layout copies the description, so it is freed here.
    void SetFont(int points) {
        PangoFontDescription* desc = pango_font_description_new();
        pango_font_description_set_family(desc, kReceiptFontFamily);
        pango_font_description_set_size(desc, points * PANGO_SCALE);
        pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
        pango_layout_set_font_description(layout_, desc);
        pango_font_description_free(desc);
    }
    // Height of a line of the current font, measured on "Ay".
    int LineHeight() {
        setText("Ay");
        PangoRectangle logical;
        pango_layout_get_pixel_extents(layout_, nullptr, &logical);
        // At least 1, so the rows of the page keep moving down even if the font reports no height.
        return std::max(logical.height, 1);
    }
    void Draw(int x, int y, const std::string& text) {
        // Pango accepts only UTF-8, so the text is converted from its legacy encoding first. The
        // point given is the top left corner of the line, not its baseline.
        setText(decodeLegacyText(text));
        cairo_move_to(cr_, x, y);
        cairo_set_source_rgba(cr_, 0, 0, 0, 1);
        pango_cairo_show_layout(cr_, layout_);
    }
    // Ink as bits, 1 = black.
    fax::TMonoBitmap Bitmap() {
        // Drawing may still be pending inside cairo; without the flush the bytes read below could
        // be out of date.
        cairo_surface_flush(surface_);
        fax::TMonoBitmap bm;
        bm.Width = cairo_image_surface_get_width(surface_);
        bm.Height = cairo_image_surface_get_height(surface_);
        // Rows are packed to whole bytes: a width of 10 needs (10 + 7) / 8 = 2. Cairo pads its own
        // rows, so the source is stepped with cairo's stride and not with this one.
        bm.Stride = (bm.Width + 7) / 8;
        bm.Bits.assign(size_t(bm.Stride) * size_t(bm.Height), 0);
        const uint8_t* data = cairo_image_surface_get_data(surface_);
        const int stride = cairo_image_surface_get_stride(surface_);
        for (int y = 0; y < bm.Height; ++y) {
            const uint8_t* src = data + size_t(y) * size_t(stride);
            uint8_t* dst = bm.Row(y);
            // The leftmost pixel is the highest bit. Pixel 10 lands in byte 1 with mask 0x80 >> 2
            // = 0x20. A coverage of 128 or more out of 255 counts as ink.
            for (int x = 0; x < bm.Width; ++x)
                if (src[x] >= 128) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        return bm;
    }

private:
    void setText(const std::string& utf8) { pango_layout_set_text(layout_, utf8.c_str(), int(utf8.size())); }

    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoLayout* layout_ = nullptr;
};

void setBlack(fax::TMonoBitmap& bm, int x, int y) {
    // Points off the page are dropped, so callers may draw a frame or picture that reaches past
    // the edge.
    if (x < 0 || y < 0 || x >= bm.Width || y >= bm.Height) return;
    bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
}

// The page shrunk to `w` x `h` by area: a pixel is black when at least a third of what it
// covers is, so thin strokes survive.
fax::TMonoBitmap shrinkPage(const fax::TImagePage& page, int w, int h) {
    // Needs a page and a target of at least 1 x 1, which DrawFirstPageThumbnail makes sure of; a
    // zero width or height would divide by zero.
    const int W = page.Width(), H = page.Height();
    std::vector<int> colOf(static_cast<size_t>(W)), rowOf(static_cast<size_t>(H));
    std::vector<int> colSpan(static_cast<size_t>(w), 0), rowSpan(static_cast<size_t>(h), 0);
    // Stores the target column of each source column and counts how many fall into it. Going from
    // 1700 to 500 wide, column 10 goes to 10 * 500 / 1700 = 2. The 64-bit product keeps wide pages
    // from overflowing.
    for (int x = 0; x < W; ++x) ++colSpan[size_t(colOf[size_t(x)] = int(int64_t(x) * w / W))];
    for (int y = 0; y < H; ++y) ++rowSpan[size_t(rowOf[size_t(y)] = int(int64_t(y) * h / H))];
    std::vector<int> black(size_t(w) * size_t(h), 0);
    for (int y = 0; y < H; ++y) {
        int* row = black.data() + size_t(rowOf[size_t(y)]) * size_t(w);
        if (page.IsMono()) {
            const uint8_t* src = page.Mono.Row(y);
            for (int k = 0; k < page.Mono.Stride; ++k) {
                if (!src[k]) continue;
                for (int b = 0; b < 8; ++b) {
                    const int x = k * 8 + b;
                    // The test against W ignores the padding bits at the end of a row.
                    if (x < W && ((src[k] >> (7 - b)) & 1)) ++row[colOf[size_t(x)]];
                }
            }
        } else {
            for (int x = 0; x < W; ++x) {
                const uint8_t* p = page.Rgb.Pixel(x, y);
                // The weights add up to 1000, so this compares brightness with 128 without
                // fractions. Pure red gives 255 * 299 = 76245, below 128000, and counts as black;
                // pure green gives 149685 and stays white.
                if (p[0] * 299 + p[1] * 587 + p[2] * 114 < 128 * 1000) ++row[colOf[size_t(x)]];
            }
        }
    }
    fax::TMonoBitmap out;
    out.Width = w;
    out.Height = h;
    out.Stride = (w + 7) / 8;
    out.Bits.assign(size_t(out.Stride) * size_t(h), 0);
    for (int ty = 0; ty < h; ++ty)
        for (int tx = 0; tx < w; ++tx) {
            // The spans can differ from pixel to pixel, so the area is worked out each time. A
            // pixel covering 3 x 4 = 12 source pixels turns black from 4 black ones on, since 4 *
            // 3 >= 12. When the target is larger than the page, some areas are 0 and stay white.
            const int area = colSpan[size_t(tx)] * rowSpan[size_t(ty)];
            if (area > 0 && black[size_t(ty) * size_t(w) + size_t(tx)] * 3 >= area) setBlack(out, tx, ty);
        }
    return out;
}

}  // namespace

// Ignores case and surrounding white space but nothing else: " Ok " counts, "OK 2" does not. The
// casts to unsigned char are required because the character functions are undefined for negative
// values.
bool IsOkResult(const std::string& result) {
    size_t b = 0, e = result.size();
    while (b < e && std::isspace(static_cast<unsigned char>(result[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(result[e - 1]))) --e;
    return e - b == 2 && std::tolower(static_cast<unsigned char>(result[b])) == 'o' &&
           std::tolower(static_cast<unsigned char>(result[b + 1])) == 'k';
}

// okOnly narrows the option and cannot switch it on: with both set, "Busy" gives no receipt and
// "ok" does.
bool SentReceiptWanted(bool receiptOption, bool okOnly, const std::string& result) {
    return receiptOption && (!okOnly || IsOkResult(result));
}

namespace {

// The values both records carry.
template <class Record>
void fillCommon(TReceiptMaker& m, const Record& r) {
    m.Result = r.result;
    m.Date = r.date;
    m.Time = r.time;
    m.Pages = r.pages;
    m.Duration = r.duration;
    m.ModemNumber = r.modemNumber;
    m.JobNumber = r.faxIndex;
}

}  // namespace

// Kind is set here and in the other overload; BuildReceiptText refuses to work until one of them
// has run, and picks the heading and the fields by it.
void TReceiptMaker::Fill(const server::TIReceiptRecord& r) {
    Kind = rkReceived;
    ReceivedFrom = r.receivedFrom;
    fillCommon(*this, r);
}

void TReceiptMaker::Fill(const server::TOReceiptRecord& r) {
    Kind = rkSent;
    SentTo = r.sentTo;
    FaxNumber = r.faxNumber;
    SubmittedBy = r.submittedBy;
    fillCommon(*this, r);
}

// Must come before MakeReceipt, which takes the thumbnail from this path and writes the receipt to
// it. The page count serves only to choose the caption above the thumbnail.
void TReceiptMaker::LoadFaxImage(const std::string& path) {
    faxImageFile_ = path;
    pageCount_ = 0;
    if (!fs::exists(path)) return;
    try {
        pageCount_ = fax::OpenTiffPages(path)->PageCount();
    } catch (const std::exception&) {
        pageCount_ = 0;  // an unreadable image fails where it is used
    }
}

// Each step uses what the one before left behind: the lines, then the page, then the file. The
// first failure stops the chain, so the fax file is not touched unless the page was drawn.
bool TReceiptMaker::MakeReceipt() {
    return BuildReceiptText() && RenderReceiptPage() && InsertReceiptPage();
}

bool TReceiptMaker::BuildReceiptText() {
    if (Kind == rkNone) return false;
    lines_.clear();
    try {
        const bool ok = IsOkResult(Result);
        // Empty lines still take up a row when drawn, so these two form the top margin.
        lines_.push_back("");
        lines_.push_back("");
        lines_.push_back("Korvel Fax Server Version " + GetExeVersion());
        if (Kind == rkReceived)
            lines_.push_back(ok ? "RECEIVED FAX CONFIRMATION" : "RECEIVED FAX ERROR REPORT");
        else
            lines_.push_back(ok ? "SENT FAX CONFIRMATION" : "SENT FAX ERROR REPORT");
        lines_.push_back(std::string(38, '-'));
        lines_.push_back("Status: " + Result);
        lines_.push_back("Date: " + Date);
        lines_.push_back("Time: " + Time);
        lines_.push_back("Pages: " + std::to_string(Pages));
        lines_.push_back("Duration: " + durationText(Duration));
        if (Kind == rkReceived) {
            lines_.push_back("Received From: " + ReceivedFrom);
            lines_.push_back("Modem Number: " + std::to_string(ModemNumber));
            lines_.push_back("Server Job #: " + std::to_string(JobNumber));
        } else {
            lines_.push_back("Sent To: " + SentTo);
            lines_.push_back("Fax Number: " + FaxNumber);
            lines_.push_back("Modem Number: " + std::to_string(ModemNumber));
            lines_.push_back("Server Job #: " + std::to_string(JobNumber));
            lines_.push_back("Submitted By: " + SubmittedBy);
        }
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    }
    return !lines_.empty();
}

bool TReceiptMaker::RenderReceiptPage() {
    try {
        int top = 0;
        {
            // Declared before the canvas, so it is released after the canvas has freed its Pango
            // objects. The block ends before the thumbnail, which uses no Pango and need not hold
            // up other threads.
            std::lock_guard<std::mutex> lock(pangoLock());
            TextCanvas canvas(kReceiptWidth, kReceiptHeight);
            canvas.SetFont(kReceiptTextPoints);
            const int h = canvas.LineHeight();
            int y = 0;
            for (const auto& line : lines_) {
                canvas.Draw(kReceiptTextLeft, y, line);
                y += h;
            }
            // Leaves one blank row before the caption. A sent receipt has 15 lines, so with row
            // height h the caption stands at 16h and the picture starts at 17h.
            y += h;
            canvas.SetFont(kReceiptNotePoints);
            canvas.Draw(kReceiptTextLeft, y,
                        pageCount_ == 1 ? "The fax image appears below..." : "Page 1 of fax image appears below...");
            top = y + h;
            page_ = canvas.Bitmap();
        }
        // A missing fax file just leaves the thumbnail out; the receipt text is still a valid
        // page.
        if (fs::exists(faxImageFile_)) DrawFirstPageThumbnail(top);
    } catch (const std::exception& e) {
        lastError_ = e.what();
        page_ = {};
        return false;
    }
    lines_.clear();
    return !page_.Empty();
}

void TReceiptMaker::DrawFirstPageThumbnail(int top) {
    // A box of letter proportions filling 90% of the height left.
    const int boxH = (kReceiptHeight - top) * 90 / 100;
    // With 1000 rows left below the text, the box is 900 high and 900 * 850 / 1100 = 695 wide.
    const int boxW = boxH * 850 / 1100;
    if (boxH <= 0 || boxW <= 0 || page_.Empty()) return;
    auto pages = fax::OpenTiffPages(faxImageFile_);
    if (pages->PageCount() < 1) return;
    const fax::TImagePage first = pages->Page(1);
    if (first.Width() <= 0 || first.Height() <= 0) return;
    // The page's own proportions as printed, whatever its resolution across and down.
    const double inW = first.Width() / (first.XRes > 0 ? first.XRes : 200.0);
    const double inH = first.Height() / (first.YRes > 0 ? first.YRes : 200.0);
    // Fills the width first and falls back to the height if the picture is too tall. A 1728 x 1100
    // page at 204 x 98 dpi is about 8.47 x 11.22 inches; in a box of 695 x 900 it would be 921
    // high, so it becomes 679 x 900.
    int w = boxW, h = int(std::lround(boxW * inH / inW));
    if (h > boxH) {
        h = boxH;
        w = int(std::lround(boxH * inW / inH));
    }
    // A very long or very flat page could round to zero, which shrinkPage cannot take.
    w = std::max(w, 1);
    h = std::max(h, 1);
    const fax::TMonoBitmap thumb = shrinkPage(first, w, h);
    const int x = kReceiptWidth / 2 - w / 2;
    for (int ty = 0; ty < h; ++ty)
        for (int tx = 0; tx < w; ++tx)
            if (thumb.Black(tx, ty)) setBlack(page_, x + tx, top + ty);
    // The frame: three pixels off the picture at the left and top, on its edge at the right
    // and bottom.
    for (int fx = x - 3; fx <= x + w; ++fx) {
        setBlack(page_, fx, top - 3);
        setBlack(page_, fx, top + h);
    }
    for (int fy = top - 3; fy <= top + h; ++fy) {
        setBlack(page_, x - 3, fy);
        setBlack(page_, x + w, fy);
    }
}

bool TReceiptMaker::InsertReceiptPage() {
    fax::TImagePage receipt;
    receipt.Mono = std::move(page_);
    receipt.XRes = kReceiptDpi;
    receipt.YRes = kReceiptDpi;
    // The bits were moved into the receipt; this puts the size fields back to empty as well, so
    // the page cannot be taken for a drawn one.
    page_ = {};
    bool ok = false;
    try {
        // Written aside and renamed into place, so the fax file is never half there.
        if (Replace) {
            fax::TTiffPageWriter writer(faxImageFile_);
            writer.AddPage(receipt);
            writer.Commit();
            ok = fs::exists(faxImageFile_);
        } else {
            // Copies the existing pages in order and puts the receipt last: a fax of three pages
            // becomes four. The old file can still be read while the new one is written, because
            // it is not replaced before Commit.
            auto pages = fax::OpenTiffPages(faxImageFile_);
            fax::TTiffPageWriter writer(faxImageFile_);
            for (int i = 1; i <= pages->PageCount(); ++i) writer.AddPage(pages->Page(i));
            writer.AddPage(receipt);
            writer.Commit();
            ok = true;
        }
    } catch (const std::exception& e) {
        lastError_ = e.what();
        ok = false;
    }
    return ok;
}

namespace {

template <class Record>
bool makeReceipt(std::unique_ptr<Record> record, const std::string& tiffFile, bool receipt, bool printFax,
                 std::string& error) {
    if (!record) {
        error = "No receipt record";
        return false;
    }
    TReceiptMaker maker;
    maker.Fill(*record);
    record.reset();
    // The receipt takes the place of the fax only when a receipt is wanted and the fax itself is
    // not to be printed. In the other cases the fax pages stay and the receipt is added after
    // them.
    maker.Replace = receipt && !printFax;
    maker.LoadFaxImage(tiffFile);
    if (maker.MakeReceipt()) return true;
    error = maker.LastError();
    return false;
}

}  // namespace

// Differs from the outgoing version in the record type alone, which selects the Fill overload and
// with it the wording. The record is used up even when the receipt fails.
bool MakeIncomingReceipt(std::unique_ptr<server::TIReceiptRecord> record, const std::string& tiffFile,
                         bool receipt, bool printFax, std::string& error) {
    return makeReceipt(std::move(record), tiffFile, receipt, printFax, error);
}

bool MakeOutgoingReceipt(std::unique_ptr<server::TOReceiptRecord> record, const std::string& tiffFile,
                         bool receipt, bool printFax, std::string& error) {
    return makeReceipt(std::move(record), tiffFile, receipt, printFax, error);
}

}  // namespace kv::delivery
