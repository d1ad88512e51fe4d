// The fax printer. Pages are decoded at their full fax line and drawn on the target's
// canvas in device dots; on a PDF-based target each page goes out as its own Group 4
// data. Fit-to-page keeps each page's proportions; actual size never squashes a page.
#include "fax/imaging/faxprinter.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <system_error>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/kvimgadmin.h"
#include "platform/datetime.h"
#include "platform/fdio.h"
#include "platform/sharedfiles.h"
#include "platform/ignored.h"

#include <fcntl.h>
#include <unistd.h>

namespace kv::fax {

// Opens, appends and closes for each entry, so no descriptor stays open between the events of a
// print run. An empty LogFileName switches the log off.
void TFxCustomFaxPrinterLog::AppendLogLine(int code) {
    if (LogFileName.empty()) return;
    // O_APPEND puts each write at the current end of the file, so entries of several writers do
    // not overwrite one another.
    const int fd = openNoFollow(LogFileName, O_WRONLY | O_CREAT | O_APPEND, 0666);
    // EIO stands in when errno is 0, because an error code of 0 would read as success.
    if (fd < 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), LogFileName);
    static const char* const what[] = {" started at ", " finished at ", " aborted at ", " failed at "};
    // A log that belongs to no printer writes an empty file name.
    const std::string file = FaxPrinter ? FaxPrinter->FileName() : std::string();
    // The clamp keeps the index inside the table: 7 is logged as failed and -1 as started.
    std::string line = "Printing " + file + what[std::clamp(code, 0, 3)] + formatDateTime(nowDateTime()) + "\n";
    // Every code but the start closes a run, and the blank line sets it apart from the next one.
    if (code >= 1) line += "\n";
    const bool written = WriteAll(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (!written) throw std::system_error(err ? err : EIO, std::generic_category(), LogFileName);
}

TFxCustomFaxPrinter::TFxCustomFaxPrinter() {
    FaxHeader.Caption = "FILE: $F";
    FaxHeader.Enabled = true;
    FaxFooter.Caption = "PAGE: $P of $N";
    FaxFooter.Enabled = true;
}

TFxCustomFaxPrinter::~TFxCustomFaxPrinter() {
    // The display and the log are not owned, but they are read here, so they must still exist when
    // the printer goes. The back pointer is cleared only if it still names this printer, as
    // another one may have taken the object over.
    if (status_ && status_->FaxPrinter == this) status_->FaxPrinter = nullptr;
    if (log_ && log_->FaxPrinter == this) log_->FaxPrinter = nullptr;
}

void TFxCustomFaxPrinter::SetStatusDisplay(TFxAbstractFaxPrinterStatus* s) {
    status_ = s;
    if (s) s->FaxPrinter = this;
}

void TFxCustomFaxPrinter::SetFaxPrinterLog(TFxCustomFaxPrinterLog* log) {
    log_ = log;
    // The log fetches the file name through this pointer when it writes an entry.
    if (log) log->FaxPrinter = this;
}

void TFxCustomFaxPrinter::SetFileName(const std::string& name) {
    if (name == fileName_) return;
    fileName_ = name;
    // Reset before the file is read: if that fails, the printer has no pages and PrintFaxFile has
    // nothing to do.
    pageCount_ = 0;
    highRes_ = wide_ = false;
    const int pages = ApfPageCount(name);
    // A negative count is an error code.
    if (pages < 0) RaiseForCode(pages);
    pageCount_ = pages;
    if (pageCount_ > 0) {
        TApfFileHeader h;
        TApfPageHeader ph;
        // The first page alone decides the resolution and width reported for the file.
        const int rc = ReadApfPageHeader(name, 1, h, ph);
        if (rc != 0) RaiseForCode(rc);
        highRes_ = ph.HighResolution();
        wide_ = ph.Wide();
    }
    // A new file replaces any page range chosen before: five pages give 1 to 5, an empty file 0 to
    // 0.
    firstPage_ = pageCount_ > 0 ? 1 : 0;
    lastPage_ = pageCount_;
}

void TFxCustomFaxPrinter::pump() {
    if (MessagePump) MessagePump();
}

void TFxCustomFaxPrinter::SetPrintProgress(TFaxPrintProgress state) {
    // The event and the display hear of changes only, while the pump below runs on every call. An
    // exception from the event reaches the caller; one from the display does not.
    if (state != progress_) {
        progress_ = state;
        if (OnFaxPrintStatus) OnFaxPrintStatus(this, state);
        if (status_ && status_->StatusVisible()) {
            try {
                status_->RefreshStatus(false, false);
            } catch (...) {
                kv::ignoreError("a failing status display must not stop the print run");
            }
        }
    }
    pump();
}

void TFxCustomFaxPrinter::ReportPrintLog(int code) {
    // The event comes before the log entry, so it is delivered even when the log file cannot be
    // written and AppendLogLine throws.
    if (OnFaxPrintLog) OnFaxPrintLog(this, code);
    if (log_) log_->AppendLogLine(code);
}

std::string TFxCustomFaxPrinter::ExpandMarginTags(const std::string& caption, int page) const {
    std::string out;
    size_t i = 0;
    while (i < caption.size()) {
        if (caption[i] != '$') {
            out += caption[i++];
            continue;
        }
        // A tag runs from the dollar sign to the next space or the end, and only its first letter
        // counts. On page 2 of 5, "$P of $N" gives "2 of 5", but "$P/$N" is a single tag and gives
        // just "2".
        size_t end = caption.find(' ', i);
        if (end == std::string::npos) end = caption.size();
        // A dollar sign standing alone gives 0, which like an unknown letter adds nothing to the
        // text.
        const char letter = i + 1 < end ? char(std::toupper(static_cast<unsigned char>(caption[i + 1]))) : 0;
        const std::string stamp = formatDateShortTime(nowDateTime());  // "MM/DD/YYYY HH:MM"
        switch (letter) {
            case 'D': out += stamp.substr(0, 10); break;
            case 'F': out += fileName_; break;
            case 'N': out += std::to_string(pageCount_); break;
            case 'P': out += std::to_string(page); break;
            // The time starts after the ten characters of the date and a space. The length check
            // is needed because substr throws when the start lies past the end.
            case 'T': out += stamp.size() > 11 ? stamp.substr(11) : std::string(); break;
            default: break;
        }
        // Stops on the space, which the next round copies. The end is always beyond the dollar
        // sign, so the loop moves on.
        i = end;
    }
    return out;
}

// Draws (or only measures) one margin line at (left, top); returns its height in dots.
double TFxCustomFaxPrinter::drawMarginText(TFxCustomFaxPrinterMargin& m, const std::string& text, double left,
                                           double top, double right, bool measureOnly) {
    cairo_t* cr = target_->Canvas();
    double points = m.Font.Size;
    // Several pages on a sheet get half the type size in whole points: 11 becomes 5.
    if (MultiPage) points = std::trunc(points / 2);
    // A point is 1/72 inch, so 10 points at 200 dpi are about 27.8 dots. The lower limit keeps a
    // tiny size from vanishing.
    const double dots = std::max(1.0, points * target_->DotsPerInch() / 72.0);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, m.Font.Name.c_str());
    pango_font_description_set_weight(desc, m.Font.Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is taken in device units, so Pango's own font resolution does not scale it
    // a second time.
    pango_font_description_set_absolute_size(desc, dots * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    if (!measureOnly) {
        cairo_save(cr);
        // The layout has no width set and does not wrap, so a long caption is cut at the right
        // edge instead of running into the neighbouring page.
        cairo_rectangle(cr, left, top, right - left, h);
        cairo_clip(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, left, top);
        pango_cairo_show_layout(cr, layout);
        cairo_restore(cr);
    }
    pango_font_description_free(desc);
    g_object_unref(layout);
    // Stored when only measuring as well, and limited to what the 16-bit field can hold.
    m.Height = int16_t(std::min(h, 32767));
    return h;
}

static void ruleLine(cairo_t* cr, double left, double y, double right, int dpi) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // About 1/300 inch: 2 dots at 600 dpi, and never less than 1.
    cairo_set_line_width(cr, std::max(1.0, dpi / 300.0));
    cairo_move_to(cr, left, y);
    cairo_line_to(cr, right, y);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void TFxCustomFaxPrinter::RenderHeaderMargin(int page, double rect[4]) {
    const double h = drawMarginText(FaxHeader, ExpandMarginTags(FaxHeader.Caption, page), rect[0], rect[1], rect[2],
                                    false);
    // The rectangle shrinks as the header is drawn. With its top at 2 and a text 20 dots high, the
    // rule lies at 24 and the page starts at 25.
    rect[1] += h + 2;
    ruleLine(target_->Canvas(), rect[0], rect[1], rect[2], target_->DotsPerInch());
    rect[1] += 1;
}

void TFxCustomFaxPrinter::RenderFooterMargin(int page, double rect[4]) {
    const std::string text = ExpandMarginTags(FaxFooter.Caption, page);
    // Measured first, because the footer is placed upwards from the bottom and its height must be
    // known. With the bottom at 2198 and a height of 20, the text starts at 2178, the rule lies at
    // 2176 and the page ends at 2175.
    const double h = drawMarginText(FaxFooter, text, rect[0], 0, rect[2], true);
    drawMarginText(FaxFooter, text, rect[0], rect[3] - h, rect[2], false);
    rect[3] -= h + 2;
    ruleLine(target_->Canvas(), rect[0], rect[3], rect[2], target_->DotsPerInch());
    rect[3] -= 1;
}

void TFxCustomFaxPrinter::PrintFaxFile() {
    if (pageCount_ == 0 || firstPage_ < 1 || lastPage_ < firstPage_) return;
    if (!target_) throw EBadArgument(ec::BadArgument, LookupErrorText(ec::BadArgument) + ": no print target");

    // Set directly and announced below, because SetPrintProgress would send no event if the state
    // were idle already.
    progress_ = ppIdle;
    if (status_) status_->RefreshStatus(true, false);
    if (OnFaxPrintStatus) OnFaxPrintStatus(this, progress_);
    // Logged before the job begins, so a job that cannot start leaves a started and a failed
    // entry.
    ReportPrintLog(lcStart);
    if (!target_->BeginDocument(Caption)) {
        ReportPrintLog(lcFailed);
        throw EInOutError(ec::DeviceWriteError, LookupErrorText(ec::DeviceWriteError) + ": the print job could not start");
    }
    const bool landscape = target_->Paper().Landscape;
    const int dpi = target_->DotsPerInch();
    const double pageW = target_->PageWidth(), pageH = target_->PageHeight();
    try {
        // Opened inside the try block, so a file that cannot be read aborts the job already begun.
        auto pages = OpenApfPages(fileName_);
        for (int p = firstPage_; p <= std::min(lastPage_, pageCount_); ++p) {
            currentPage_ = p;
            // Counts from the first page printed, so a run starting at page 3 still begins in the
            // first place of a sheet.
            const int k = p - firstPage_;
            pump();
            // The first page uses the sheet the job starts with. With several pages to a sheet, a
            // new one begins at k = 4, 8 in portrait and at k = 2, 4 in landscape.
            if (k > 0 && target_->Printing() && (!MultiPage || k % (landscape ? 2 : 4) == 0)) target_->NewPage();
            // The pump may let the user cancel the job, which is why Printing() is asked again
            // after it and before each drawing step.
            pump();
            if (!target_->Printing()) return;  // cancelled at the printer

            if (OnNextPage) OnNextPage(this, p, pageCount_);
            SetPrintProgress(ppConverting);
            TImagePage page;
            try {
                page = pages->Page(p);
            } catch (...) {
                // Only the log entry is made here; the outer handler aborts the job.
                ReportPrintLog(lcFailed);
                throw;
            }
            pump();
            if (!target_->Printing()) return;
            SetPrintProgress(ppComposing);

            double rect[4] = {0, 0, pageW, pageH};  // left, top, right, bottom
            if (MultiPage) {
                const double halfW = std::floor(pageW / 2), halfH = std::floor(pageH / 2);
                rect[2] = halfW;
                if (!landscape) rect[3] = halfH;
                // Portrait fills top left, top right, bottom left, bottom right. Landscape has two
                // places of full height, so slots 2 and 3 are again left and right, on the next
                // sheet.
                const int slot = k % 4;
                if (slot == 1 || slot == 3) {
                    rect[0] = halfW;
                    rect[2] = pageW;
                }
                if (!landscape && (slot == 2 || slot == 3)) {
                    rect[1] = halfH;
                    rect[3] = pageH;
                }
            }
            // Two dots on each side keep neighbouring pages apart.
            rect[0] += 2;
            rect[1] += 2;
            rect[2] -= 2;
            rect[3] -= 2;

            pump();
            if (target_->Printing() && FaxHeader.Enabled) RenderHeaderMargin(p, rect);
            if (target_->Printing() && FaxFooter.Enabled) RenderFooterMargin(p, rect);

            const double bw = page.Width(), bh = page.Height();
            // Margins can use up a small place entirely; the limit keeps its size from going
            // negative.
            const double rw = std::max(0.0, rect[2] - rect[0]), rh = std::max(0.0, rect[3] - rect[1]);
            double w, h;
            if (PrintScale == psFitToPage) {
                // The largest size that fits, at most 93% of the width, in the page's own
                // proportions (the pages are square-pixelled after decoding).
                const double scale = std::min(std::trunc(rw * 0.93) / (bw / page.XRes), rh / (bh / page.YRes));
                // The scale is in device dots per inch of fax. A page of 1728 by 2200 at 200 dpi
                // is 8.64 by 11 inches; in a place of 1696 by 2150 the width allows 1577 / 8.64 =
                // 182.5 and the height 195.5, so it becomes 1577 by about 2008 dots.
                w = bw / page.XRes * scale;
                h = bh / page.YRes * scale;
            } else {
                // Keeps the size in inches: 1728 dots at 200 dpi become 5184 on a 600 dpi target.
                w = bw * dpi / page.XRes;
                h = bh * dpi / page.YRes;
            }
            SetPrintProgress(ppRendering);
            if (target_->Printing()) {
                cairo_t* cr = target_->Canvas();
                cairo_save(cr);
                // At actual size a page longer than its place is cut at the place's end.
                cairo_rectangle(cr, rect[0], rect[1], rw, rh);
                cairo_clip(cr);
                DrawImagePage(cr, page, rect[0], rect[1], w, h);
                cairo_restore(cr);
            }
            SetPrintProgress(ppSubmitting);
        }
    } catch (...) {
        // Failures of decoding, drawing and event handlers all end here: the job is dropped and
        // the caller gets the original exception.
        target_->Abort();
        currentPage_ = 0;
        throw;
    }
    // The last chance for a cancel to be noticed before the job is handed over.
    pump();
    if (!target_->Printing()) {  // cancelled after the last page: as quiet as any cancel
        currentPage_ = 0;
        return;
    }
    ReportPrintLog(target_->EndDocument() ? lcFinish : lcFailed);
    // Set directly, so the display gets its closing refresh before the idle event goes out.
    progress_ = ppIdle;
    if (status_) status_->RefreshStatus(false, true);
    if (OnFaxPrintStatus) OnFaxPrintStatus(this, progress_);
    currentPage_ = 0;
}

}  // namespace kv::fax
