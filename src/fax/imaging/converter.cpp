// The converter engine: the conversion run shared by all input kinds (pages, top margin,
// half height, status, abort, yielding), the APF output, and the two text inputs.
#include "fax/imaging/converter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/pangolib.h"
#include "fax/imaging/pangotext.h"
#include "platform/codepage.h"

namespace kv::fax {
namespace {

constexpr size_t kMaxTextLine = 255;        // held text after tab expansion
constexpr size_t kMaxRemainder = 255;       // text kept after a form feed
constexpr size_t kMaxInputLine = 64 * 1024; // bytes kept of one input line
constexpr int kMaxEnhancedRows = 255;
constexpr int kMaxEnhancedBuffer = 65536;

// Reads text lines ending in CR, LF or CR LF. Knows it is at the end as soon as the last
// line end has been read, so a final line end yields no extra empty line.
class TextLineReader {
public:
    ~TextLineReader() { close(); }

    int open(const std::string& path) {
        close();
        f_ = std::fopen(path.c_str(), "rb");
        if (!f_) return IoErrorCode(errno, false);
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        size_ = ec ? 0 : int64_t(size);
        pos_ = 0;
        utf8_ = wholeFileIsUtf8();
        return 0;
    }
    // The file as a whole is well-formed UTF-8 (plain ASCII included): its lines are read
    // as UTF-8, any other file's as the code page.
    bool utf8() const { return utf8_; }
    void close() {
        if (f_) std::fclose(f_);
        f_ = nullptr;
    }
    bool atEnd() {
        if (!f_) return true;
        int c = std::fgetc(f_);
        if (c == EOF) return true;
        std::ungetc(c, f_);
        return false;
    }
    // The next line without its line end. Bytes past kMaxInputLine are dropped.
    std::string readLine() {
        std::string line;
        int c;
        while (f_ && (c = std::fgetc(f_)) != EOF) {
            ++pos_;
            if (c == '\n') break;
            if (c == '\r') {
                int n = std::fgetc(f_);
                if (n == '\n')
                    ++pos_;
                else if (n != EOF)
                    std::ungetc(n, f_);
                break;
            }
            if (line.size() < kMaxInputLine) line.push_back(char(c));
        }
        return line;
    }
    int64_t position() const { return pos_; }
    int64_t size() const { return size_; }

private:
    // Reads the file once in blocks; a sequence cut by a block end is checked with the
    // next block. Leaves the file at its start.
    bool wholeFileIsUtf8() {
        std::vector<char> block(64 * 1024);
        std::string pending;
        bool ok = true;
        size_t got;
        while (ok && (got = std::fread(block.data(), 1, block.size(), f_)) > 0) {
            pending.append(block.data(), got);
            size_t cut = pending.size();
            // Hold back the start of a sequence that may go on in the next block.
            for (size_t back = 1; back <= 3 && back <= pending.size(); ++back) {
                const auto b = static_cast<uint8_t>(pending[pending.size() - back]);
                if ((b & 0xC0) == 0x80) continue;
                const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
                if (need > back) cut = pending.size() - back;
                break;
            }
            ok = isValidUtf8(std::string_view(pending).substr(0, cut));
            pending.erase(0, cut);
        }
        ok = ok && !std::ferror(f_) && isValidUtf8(pending);
        std::rewind(f_);
        return ok;
    }

    FILE* f_ = nullptr;
    int64_t pos_ = 0;
    int64_t size_ = 0;
    bool utf8_ = false;
};

// UTF-8 text cut to at most `maxChars` characters, never inside a character.
std::string firstUtf8Chars(std::string_view text, size_t maxChars) {
    size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == maxChars) break;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

// ExpandTabs for UTF-8 text: columns and the 255 limit count characters, not bytes.
std::string expandTabsUtf8(std::string_view text, int tabStop) {
    if (tabStop <= 0) tabStop = 4;
    std::string out;
    size_t col = 0;
    for (char c : text) {
        const bool continuation = (static_cast<uint8_t>(c) & 0xC0) == 0x80;
        if (!continuation && col >= kMaxTextLine) break;
        if (c == '\t') {
            const size_t next = std::min((col / tabStop + 1) * tabStop, kMaxTextLine);
            out.append(next - col, ' ');
            col = next;
        } else {
            out.push_back(c);
            if (!continuation) ++col;
        }
    }
    return out;
}

// What both text kinds share: reading lines, form feeds, tabs and paging. The kinds
// differ in how a text line becomes raster rows.
class TextInputBase : public TFaxInput {
public:
    int TabStop = 4;
    int LinesPerPage = 0;

    int Open(TFaxConvertRec& rec, const std::string& fileName) override {
        linesOnPage_ = 0;
        row_ = 0;
        held_ = false;
        remainderWaits_ = false;
        int rc = reader_.open(fileName);
        if (rc) return rc;
        utf8Input_ = reader_.utf8();
        rec.BytesRead = 0;
        rec.BytesToRead = reader_.size();
        return 0;
    }

    void Close(TFaxConvertRec&) override { reader_.close(); }

    // One text line drawn outside a conversion (the header line of a sent page).
    int RowsPerLine() const { return rowsPerLine(); }
    // The text is the program's own (UTF-8).
    void RenderRow(const TFaxConvertRec& rec, const std::string& text, int row, uint8_t* raster) {
        renderRow(rec, utf8Text() ? text : utf8ToWindows1252(text), row, raster);
    }

    int ReadLine(TFaxConvertRec& rec, uint8_t* raster, int& byteCount, bool& endOfPage,
                 bool& morePages) override {
        byteCount = 0;
        if (row_ == 0) {
            if (held_) {
                // The text that ended the previous page opens this one (already counted).
                current_ = std::move(heldText_);
                held_ = false;
            } else {
                if (reader_.atEnd() && !remainderWaits_) {
                    morePages = false;
                    // A page never ends without a line: an empty input gives one white line.
                    endOfPage = rec.CurrentLine != 1;
                    return 0;
                }
                std::string text;
                bool afterFormFeed = false;
                if (remainderWaits_) {
                    text = std::move(remainder_);
                    afterFormFeed = remainderAfterFF_;
                    remainderWaits_ = false;
                } else {
                    text = decodeLine(reader_.readLine());
                    rec.BytesRead = reader_.position();
                    rec.BytesToRead = std::max(reader_.size(), rec.BytesRead);
                }
                bool cutAtFormFeed = false;
                size_t ff = text.find('\f');
                if (ff != std::string::npos) {
                    remainder_ = utf8Text() ? firstUtf8Chars(std::string_view(text).substr(ff + 1), kMaxRemainder)
                                            : text.substr(ff + 1, kMaxRemainder);
                    remainderWaits_ = true;
                    remainderAfterFF_ = true;
                    text.resize(ff);
                    cutAtFormFeed = true;
                }
                text = utf8Text() ? expandTabsUtf8(text, TabStop) : ExpandTabs(text, TabStop);
                cutText(rec, text);
                ++linesOnPage_;
                bool overflow = LinesPerPage != 0 && linesOnPage_ > LinesPerPage;
                if (afterFormFeed || overflow) {
                    bool hold = !(afterFormFeed && text.empty());
                    if (!afterFormFeed && cutAtFormFeed && text.empty()) {
                        // A form feed right where the line count already ended the page
                        // starts no further, empty page.
                        hold = false;
                        remainderAfterFF_ = false;
                        if (remainder_.empty()) remainderWaits_ = false;
                    }
                    if (hold) {
                        heldText_ = std::move(text);
                        held_ = true;
                    }
                    linesOnPage_ = hold ? 1 : 0;
                    endOfPage = true;
                    morePages = held_ || remainderWaits_ || !reader_.atEnd();
                    return 0;
                }
                current_ = std::move(text);
            }
        }
        byteCount = nextRow(rec, current_, row_, raster);
        if (++row_ >= rowsPerLine()) row_ = 0;
        endOfPage = false;
        morePages = true;
        return 0;
    }

protected:
    // A line of the file as the kind holds its text: code-page bytes for the built-in font,
    // UTF-8 for system fonts. `utf8Input_` says how the file is read.
    virtual std::string decodeLine(std::string line) const = 0;
    // The kind holds UTF-8 text (cuts and tab columns count characters).
    virtual bool utf8Text() const = 0;
    virtual void cutText(const TFaxConvertRec& rec, std::string& text) = 0;
    virtual int rowsPerLine() const = 0;
    virtual int renderRow(const TFaxConvertRec& rec, const std::string& text, int row,
                          uint8_t* raster) = 0;
    // The rows of a conversion, in order from 0 into a cleared raster; a kind may reuse
    // the row before.
    virtual int nextRow(const TFaxConvertRec& rec, const std::string& text, int row, uint8_t* raster) {
        return renderRow(rec, text, row, raster);
    }

    bool utf8Input_ = false;

private:
    TextLineReader reader_;
    int linesOnPage_ = 0;
    int row_ = 0;  // glyph row to render next; 0 with no text line being rendered
    std::string current_;
    bool held_ = false;
    std::string heldText_;
    bool remainderWaits_ = false;
    bool remainderAfterFF_ = false;
    std::string remainder_;
};

// The plain-text kind: the built-in font.
class PlainTextInput final : public TextInputBase {
public:
    TFaxFontMetrics Metrics = kStandardFontMetrics;
    std::vector<uint8_t> Glyphs;  // 256 glyphs
    // Glyph row r of character c at [r * 256 + c], in the top 24 bits: the glyphs of one
    // raster row lie side by side.
    std::vector<uint32_t> RowBits;
    // Bit r of character c: glyph row r equals row r - 1.
    uint64_t SameRows[256] = {};

    // RowBits and SameRows from Glyphs and Metrics.
    void MakeRowBits() {
        const TFaxFontMetrics& m = Metrics;
        RowBits.assign(size_t(m.Rows) * 256, 0);
        std::fill(std::begin(SameRows), std::end(SameRows), 0);
        if (m.BytesPerRow > 3 || Glyphs.size() < size_t(256) * size_t(m.BytesPerGlyph)) return;
        for (int r = 0; r < m.Rows; ++r)
            for (int c = 0; c < 256; ++c) {
                const uint8_t* g = Glyphs.data() + size_t(c) * m.BytesPerGlyph + size_t(r) * m.BytesPerRow;
                uint32_t bits = 0;
                for (int b = 0; b < m.BytesPerRow; ++b) bits |= uint32_t(g[b]) << (24 - 8 * b);
                RowBits[size_t(r) * 256 + size_t(c)] = bits;
                if (r > 0 && r < 64 && bits == RowBits[size_t(r - 1) * 256 + size_t(c)])
                    SameRows[c] |= uint64_t(1) << r;
            }
    }

    // ORs glyph row `row` of each character into the raster. The glyph rows gather in a
    // word that covers 64 pixels from raster byte `at` and goes into the raster 32 pixels
    // at a time, so each raster byte is touched once or twice per row, not per glyph.
    void Render(const std::string& text, int row, uint8_t* raster) const {
        const TFaxFontMetrics& m = Metrics;
        if (RowBits.empty() || row < 0 || row >= m.Rows || m.BytesPerRow > 3) return;
        const uint32_t* bitsOf = RowBits.data() + size_t(row) * 256;
        const size_t gw = size_t(m.GlyphWidth);
        uint64_t acc = 0;  // first pixel most significant
        size_t at = 0;     // raster byte of the word's first pixel
        for (size_t i = 0; i < text.size(); ++i) {
            const size_t x0 = i * gw;
            if ((x0 >> 3) + 4 > size_t(kCodedLineSize)) break;
            while (x0 - at * 8 > 40) {  // make room for 24 bits
                uint8_t* p = raster + at;
                const uint32_t hi = uint32_t(acc >> 32);
                p[0] |= uint8_t(hi >> 24);
                p[1] |= uint8_t(hi >> 16);
                p[2] |= uint8_t(hi >> 8);
                p[3] |= uint8_t(hi);
                acc <<= 32;
                at += 4;
            }
            acc |= (uint64_t(bitsOf[uint8_t(text[i])]) << 32) >> (x0 - at * 8);
        }
        const size_t left = std::min(size_t(8), size_t(kCodedLineSize) - at);
        for (size_t k = 0; k < left; ++k) raster[at + k] |= uint8_t(acc >> (56 - 8 * k));
    }

protected:
    // The font's glyphs are the code page's characters; a UTF-8 character the code page
    // lacks becomes "?".
    std::string decodeLine(std::string line) const override {
        return utf8Input_ ? utf8ToWindows1252(line) : line;
    }
    bool utf8Text() const override { return false; }
    void cutText(const TFaxConvertRec& rec, std::string& text) override {
        int maxChars = rec.LineWidth / Metrics.GlyphWidth - rec.LeftMargin / Metrics.GlyphWidth;
        if (maxChars < 0) maxChars = 0;
        if (text.size() > size_t(maxChars)) text.resize(maxChars);
    }
    int rowsPerLine() const override { return Metrics.Rows; }
    int renderRow(const TFaxConvertRec&, const std::string& text, int row, uint8_t* raster) override {
        Render(text, row, raster);
        return int((text.size() * Metrics.GlyphWidth + 7) / 8);
    }
    // The font repeats many glyph rows: a row that repeats the one before in every glyph
    // of the line is the previous raster row again, copied instead of drawn.
    int nextRow(const TFaxConvertRec& rec, const std::string& text, int row, uint8_t* raster) override {
        const size_t bytes = size_t(rec.LineWidth / 8);
        if (row == 0 || bytes > sizeof lastRow_) {
            lineSame_ = bytes > sizeof lastRow_ ? 0 : ~uint64_t(0);
            for (char c : text) lineSame_ &= SameRows[uint8_t(c)];
        } else if ((lineSame_ >> row) & 1) {
            std::memcpy(raster, lastRow_, bytes);
            return int((text.size() * Metrics.GlyphWidth + 7) / 8);
        }
        const int count = renderRow(rec, text, row, raster);
        if (bytes <= sizeof lastRow_) std::memcpy(lastRow_, raster, bytes);
        return count;
    }

private:
    uint64_t lineSame_ = 0;  // rows of the current text line that repeat the row before
    uint8_t lastRow_[kFaxWidthWide / 8] = {};
};

// The enhanced-text kind: each text line drawn with a system font through pango.
class EnhancedTextInput final : public TextInputBase {
public:
    ~EnhancedTextInput() override {
        std::lock_guard<std::mutex> lock(pangoLock());
        release();
    }

    int SetFont(TFaxConvertRec& rec, const TFont& font, bool highRes) {
        std::lock_guard<std::mutex> lock(pangoLock());
        release();
        rec.HighRes = highRes;
        width_ = std::max(rec.LineWidth - rec.LeftMargin, 8);
        lineBytes_ = rec.LineWidth / 8;
        surface_ = Pango().cairo_image_surface_create(CAIRO_FORMAT_A8, width_, 1);
        cairo_t* probe = Pango().cairo_create(surface_);
        PangoLayout* layout = makeLayout(probe, font, highRes);
        Pango().pango_layout_set_text(layout, "Wy", -1);
        PangoRectangle logical;
        Pango().pango_layout_get_pixel_extents(layout, nullptr, &logical);
        Pango().g_object_unref(layout);
        Pango().cairo_destroy(probe);
        Pango().cairo_surface_destroy(surface_);
        surface_ = nullptr;
        rows_ = std::max(logical.height, 1);
        int bitmapRowBytes = (width_ + 15) / 16 * 2;
        if (rows_ > kMaxEnhancedRows || int64_t(bitmapRowBytes) * rows_ > kMaxEnhancedBuffer)
            return ec::EnhFontTooLarge;
        surface_ = Pango().cairo_image_surface_create(CAIRO_FORMAT_A8, width_, rows_);
        if (Pango().cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
            release();
            return ec::OutOfMemory;
        }
        cr_ = Pango().cairo_create(surface_);
        layout_ = makeLayout(cr_, font, highRes);
        highRes_ = highRes;
        rowBits_.assign(size_t(rows_) * lineBytes_, 0);
        return 0;
    }
    bool Ready() const { return layout_ != nullptr; }

protected:
    std::string decodeLine(std::string line) const override {
        if (!utf8Input_) return windows1252ToUtf8(line);
        // A line cut at the reader's limit may end inside a character.
        while (!line.empty() && !isValidUtf8(line)) line.pop_back();
        return line;
    }
    bool utf8Text() const override { return true; }
    void cutText(const TFaxConvertRec&, std::string&) override {}  // the bitmap clips
    int rowsPerLine() const override { return rows_; }
    int renderRow(const TFaxConvertRec& rec, const std::string& text, int row,
                  uint8_t* raster) override {
        if (row == 0) drawLine(text);
        const uint8_t* src = rowBits_.data() + size_t(row) * lineBytes_;
        int n = std::min(lineBytes_, rec.LineWidth / 8);
        if (highRes_) {
            for (int i = 0; i < n; ++i) raster[i] |= src[i];
        } else {
            // Normal resolution: the left half of the row, every pixel doubled.
            for (int x = 0; x < n * 4; ++x) {
                if (!((src[x >> 3] >> (7 - (x & 7))) & 1)) continue;
                int d = 2 * x;
                raster[d >> 3] |= uint8_t(0xC0 >> (d & 7));
            }
        }
        return rec.LineWidth / 8;
    }

private:
    // One font map for the process, kept for its whole life (fontconfig's caches hang off
    // it); pango font maps are not shared between threads, hence the lock around drawing.
    static PangoFontMap* fontMap() {
        static PangoFontMap* map = Pango().pango_cairo_font_map_new();
        return map;
    }
    static std::mutex& pangoLock() {
        static std::mutex m;
        return m;
    }

    static PangoLayout* makeLayout(cairo_t* cr, const TFont& font, bool highRes) {
        PangoContext* ctx = NewUnsmoothedContext(fontMap(), cr);
        PangoLayout* layout = Pango().pango_layout_new(ctx);
        Pango().g_object_unref(ctx);
        PangoFontDescription* desc = Pango().pango_font_description_new();
        Pango().pango_font_description_set_family(desc, font.Name.c_str());
        int points = std::clamp(font.Size, 1, 1000) * (highRes ? 2 : 1);
        Pango().pango_font_description_set_size(desc, points * PANGO_SCALE);
        Pango().pango_font_description_set_weight(desc, font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        Pango().pango_font_description_set_style(desc, font.Italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
        Pango().pango_layout_set_font_description(layout, desc);
        Pango().pango_font_description_free(desc);
        Pango().pango_layout_set_single_paragraph_mode(layout, TRUE);
        Pango().pango_layout_context_changed(layout);
        return layout;
    }

    void drawLine(const std::string& text) {
        std::lock_guard<std::mutex> lock(pangoLock());
        std::fill(rowBits_.begin(), rowBits_.end(), 0);
        Pango().cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
        Pango().cairo_paint(cr_);
        Pango().cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
        Pango().pango_layout_set_text(layout_, text.c_str(), int(text.size()));
        Pango().cairo_move_to(cr_, 0, 0);
        Pango().cairo_set_source_rgba(cr_, 0, 0, 0, 1);
        Pango().pango_cairo_show_layout(cr_, layout_);
        Pango().cairo_surface_flush(surface_);
        const uint8_t* data = Pango().cairo_image_surface_get_data(surface_);
        int stride = Pango().cairo_image_surface_get_stride(surface_);
        int w = std::min(width_, lineBytes_ * 8);
        for (int y = 0; y < rows_; ++y) {
            const uint8_t* src = data + size_t(y) * stride;
            uint8_t* dst = rowBits_.data() + size_t(y) * lineBytes_;
            for (int x = 0; x < w; ++x)
                if (src[x] >= 128) dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
    }

    void release() {
        // Callers hold the pango lock.
        if (layout_) Pango().g_object_unref(layout_);
        if (cr_) Pango().cairo_destroy(cr_);
        if (surface_) Pango().cairo_surface_destroy(surface_);
        layout_ = nullptr;
        cr_ = nullptr;
        surface_ = nullptr;
    }

    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoLayout* layout_ = nullptr;
    int width_ = 0;
    int rows_ = 1;
    int lineBytes_ = 0;
    bool highRes_ = false;
    std::vector<uint8_t> rowBits_;
};

}  // namespace

std::unique_ptr<TFaxConvertRec> InitConvertRec(std::unique_ptr<TFaxInput> input,
                                               const std::string& defaultExt) {
    auto rec = std::make_unique<TFaxConvertRec>();
    rec->Input = std::move(input);
    rec->DefExt = defaultExt.substr(0, 3);
    return rec;
}

void SetFaxConverterOption(TFaxConvertRec& rec, uint16_t options) { rec.Flags |= options; }
void ClearFaxConverterOption(TFaxConvertRec& rec, uint16_t options) { rec.Flags &= ~options; }
void SetFaxConverterMargins(TFaxConvertRec& rec, int left, int top) {
    rec.LeftMargin = std::max(left, 0);
    rec.TopMargin = std::max(top, 0);
}
void SetFaxConverterResolution(TFaxConvertRec& rec, bool high) { rec.HighRes = high; }
void SetFaxConverterWidth(TFaxConvertRec& rec, int pixels) {
    rec.LineWidth = pixels == kFaxWidthWide ? kFaxWidthWide : kFaxWidthNormal;
}
void SetFaxConverterStationID(TFaxConvertRec& rec, const std::string& id) {
    rec.StationID = id.substr(0, kApfStationIdLen);
}

std::unique_ptr<TFaxConvertRec> InitTextConverter() {
    auto rec = InitConvertRec(std::make_unique<PlainTextInput>(), "TXT");
    LoadFaxFont(*rec, "FAXFONT.FNT", kStandardFontMetrics.BytesPerGlyph, false);
    return rec;
}

std::unique_ptr<TFaxConvertRec> InitEnhancedTextConverter() {
    return InitConvertRec(std::make_unique<EnhancedTextInput>(), "TXT");
}

void SetTextTabStop(TFaxConvertRec& rec, int tabStop) {
    if (auto* t = dynamic_cast<TextInputBase*>(rec.Input.get()); t && tabStop > 0)
        t->TabStop = tabStop;
}

void SetTextLinesPerPage(TFaxConvertRec& rec, int lines) {
    if (auto* t = dynamic_cast<TextInputBase*>(rec.Input.get())) t->LinesPerPage = std::max(lines, 0);
}

int LoadFaxFont(TFaxConvertRec& rec, const std::string& /*fontFile*/, int bytesPerGlyph,
                bool doubleHeight) {
    auto* t = dynamic_cast<PlainTextInput*>(rec.Input.get());
    std::span<const uint8_t> res = FindFontResource("AWFAXFONT", "FAXFONT");
    if (!t || res.size() != kFaxFontResourceSize) return ec::FontNotFound;
    TFaxFontMetrics m;
    size_t offset;
    if (bytesPerGlyph == kSmallFontMetrics.BytesPerGlyph) {
        m = kSmallFontMetrics;
        offset = kSmallFontOffset;
    } else if (bytesPerGlyph == kStandardFontMetrics.BytesPerGlyph) {
        m = kStandardFontMetrics;
        offset = kStandardFontOffset;
    } else {
        return ec::FontNotFound;
    }
    const uint8_t* src = res.data() + offset;
    if (!doubleHeight) {
        t->Glyphs.assign(src, src + 256 * m.BytesPerGlyph);
    } else {
        TFaxFontMetrics d = m;
        d.BytesPerGlyph *= 2;
        d.Rows *= 2;
        t->Glyphs.assign(size_t(256) * d.BytesPerGlyph, 0);
        for (int ch = 0; ch < 256; ++ch)
            for (int r = 0; r < m.Rows; ++r)
                for (int k = 0; k < 2; ++k)
                    std::memcpy(&t->Glyphs[ch * d.BytesPerGlyph + (2 * r + k) * m.BytesPerRow],
                                src + ch * m.BytesPerGlyph + r * m.BytesPerRow, m.BytesPerRow);
        m = d;
    }
    t->Metrics = m;
    t->MakeRowBits();
    return 0;
}

int SetEnhancedFont(TFaxConvertRec& rec, const TFont& font, bool highRes) {
    auto* t = dynamic_cast<EnhancedTextInput*>(rec.Input.get());
    if (!t) return ec::BadArgument;
    try {
        return t->SetFont(rec, font, highRes);
    } catch (const ELibraryUnavailable&) {
        return ec::FontNotFound;  // no system fonts without the text libraries
    }
}

std::string ExpandTabs(const std::string& text, int tabStop) {
    if (tabStop <= 0) tabStop = 4;
    std::string out;
    for (char c : text) {
        if (out.size() >= kMaxTextLine) break;
        if (c == '\t') {
            size_t next = (out.size() / tabStop + 1) * tabStop;
            out.append(std::min(next, kMaxTextLine) - out.size(), ' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void RenderTextRow(TFaxConvertRec& rec, const std::string& text, int row, uint8_t* raster) {
    if (auto* t = dynamic_cast<TextInputBase*>(rec.Input.get())) t->RenderRow(rec, text, row, raster);
}

int TextRowsPerLine(const TFaxConvertRec& rec) {
    auto* t = dynamic_cast<const TextInputBase*>(rec.Input.get());
    return t ? t->RowsPerLine() : 0;
}

std::string ApfOutputName(const std::string& inName, const std::string& outName) {
    std::filesystem::path p;
    if (!outName.empty()) {
        p = outName;
        if (!p.has_extension()) p += ".APF";
    } else {
        p = inName;
        p.replace_extension(".APF");
    }
    return p.string();
}

namespace {

int reportStatus(TFaxConvertRec& rec, bool starting, bool ending) {
    if (rec.Status && rec.Status(rec, starting, ending)) return ec::ConvertAbort;
    return 0;
}

int yieldOnce(TFaxConvertRec& rec) { return rec.Yield ? rec.Yield() : 0; }

int readLine(TFaxConvertRec& rec, bool& endOfPage, bool& morePages) {
    std::memset(rec.Raster, 0, size_t(rec.LineWidth / 8));
    ++rec.CurrentLine;
    int count = 0;
    endOfPage = false;
    int rc = rec.Input->ReadLine(rec, rec.Raster, count, endOfPage, morePages);
    if (rc) return rc;
    return reportStatus(rec, false, false);
}

int convertLines(TFaxConvertRec& rec, const TFaxOutputLine& output) {
    bool morePages = true;
    uint8_t white[kCodedLineSize / 8] = {};
    // No page longer than the readers take: a page that reaches it goes on on a new page.
    const int maxLines = rec.HighRes ? kMaxPageRows : kMaxPageRows / 2;
    int linesOnPage = 0;
    const size_t rasterBytes = size_t(rec.LineWidth / 8);
    uint8_t lastRaster[kFaxWidthWide / 8];
    bool coded = false;  // rec.Coder holds the coded line of lastRaster
    bool codedDouble = false;
    auto topMargin = [&]() -> int {
        // All-white lines as wide as the page's lines, always leaving room for text.
        linesOnPage = 0;
        if (rec.TopMargin <= 0) return 0;
        TMHEncoder coder;
        coder.SetLineWidth(rec.LineWidth);
        coder.EncodeRasterLine(white, size_t(rec.LineWidth / 8));
        for (; linesOnPage < std::min(rec.TopMargin, maxLines - 1); ++linesOnPage)
            if (int rc = output(coder.Data(), coder.ByteCount(), false, false)) return rc;
        return 0;
    };
    while (morePages) {
        ++rec.CurrentPage;
        rec.CurrentLine = 0;
        if (int rc = topMargin()) return rc;
        bool endOfPage = false;
        if (int rc = readLine(rec, endOfPage, morePages)) return rc;
        while (!endOfPage) {
            if (!(rec.HalfHeight && rec.CurrentLine % 2 == 0)) {
                if (linesOnPage >= maxLines) {
                    if (int rc = output(nullptr, 0, true, true)) return rc;
                    ++rec.CurrentPage;
                    if (int rc = topMargin()) return rc;
                }
                ++linesOnPage;
                // A line like the one before (text rows and blank lines repeat often) keeps
                // the coder's last coded line. Picture pages of one document may differ in
                // width (DCX).
                const bool same = coded && codedDouble == rec.DoubleWidth &&
                                  std::memcmp(lastRaster, rec.Raster, rasterBytes) == 0;
                if (!same) {
                    rec.Coder.SetDoubleWidth(rec.DoubleWidth);
                    rec.Coder.EncodeRasterLine(rec.Raster, rasterBytes);
                    coded = rasterBytes <= sizeof lastRaster;
                    if (coded) std::memcpy(lastRaster, rec.Raster, rasterBytes);
                    codedDouble = rec.DoubleWidth;
                }
                if (int rc = output(rec.Coder.Data(), rec.Coder.ByteCount(), false, false)) return rc;
            }
            if ((rec.Flags & coYield) && (rec.Flags & coYieldOften) && rec.CurrentLine % 16 == 0)
                if (int rc = yieldOnce(rec)) return rc;
            if (int rc = readLine(rec, endOfPage, morePages)) return rc;
        }
        if (int rc = output(nullptr, 0, true, morePages)) return rc;
        if (rec.Flags & coYield)
            if (int rc = yieldOnce(rec)) return rc;
    }
    return 0;
}

}  // namespace

int ConvertPages(TFaxConvertRec& rec, const std::string& inName, const TFaxOutputLine& output) {
    if (!rec.Input) return ec::BadArgument;
    rec.CurrentPage = 0;
    rec.CurrentLine = 0;
    rec.BytesRead = 0;
    rec.BytesToRead = 0;
    std::filesystem::path in(inName);
    if (!in.has_extension() && !rec.DefExt.empty()) in += "." + rec.DefExt;
    rec.InFileName = in.string();
    if (int rc = reportStatus(rec, true, false)) return rc;
    if (int rc = rec.Input->Open(rec, rec.InFileName)) return rc;
    rec.Coder.SetLineWidth(rec.LineWidth);
    rec.Coder.SetLeftMargin(rec.LeftMargin);
    int rc = convertLines(rec, output);
    int end = reportStatus(rec, false, true);
    if (rc == 0) rc = end;
    rec.Input->Close(rec);
    return rc;
}

int ConvertDocument(TFaxConvertRec& rec, const std::string& inName, const std::string& outName) {
    rec.OutFileName = ApfOutputName(inName, outName);
    TApfWriter writer;
    writer.SetStationId(rec.StationID);
    writer.SetHighResolution(rec.HighRes);
    writer.SetLineWidth(rec.LineWidth);
    writer.SetSizeLimit(ConversionSizeLimit());
    if (int rc = writer.CreateApfFile(rec.OutFileName)) return rc;
    int rc = ConvertPages(rec, inName, [&](const uint8_t* data, int count, bool eop, bool) {
        return writer.WriteApfLine(data, count, eop);
    });
    if (rc == 0) rc = writer.CloseApfFile();
    if (rc) writer.AbortApfFile();
    return rc;
}

}  // namespace kv::fax
