// Print targets on cairo: the drawing is always a PDF, written to a file or streamed to a
// CUPS queue. Per-job settings travel as job options; the queue's own defaults (its
// lpoptions) are never written.
#include "platform/printtarget.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace kv {

// Lets callers draw in printer dots on a cairo PDF surface, kept either in a file or streamed into
// a CUPS job. BeginDocument fixes the paper and attaches the surface, NewPage separates pages, and
// EndDocument emits the last page, finishes the PDF and reports whether it all went out. Abort
// drops the document instead. In the CUPS target the printing_ flag links the parts: the stream
// callback, the job state check and Abort can each clear it, and data is refused from then on.
PrintTarget::~PrintTarget() = default;

int PrintTarget::PageWidth() const {
    const PaperInfo p = Paper();
    // Rounded down so that the last dot stays inside the printable area: A4 with 4.23 mm margins
    // at 600 dpi leaves 201.54 mm, or 4760.8 dots, giving 4760.
    return int(std::floor(p.PrintWidthPt / 72.0 * p.DotsPerInch));
}

int PrintTarget::PageHeight() const {
    const PaperInfo p = Paper();
    return int(std::floor(p.PrintHeightPt / 72.0 * p.DotsPerInch));
}

// Call this between pages only, as EndDocument emits the last page itself. cairo keeps the
// transform and clip across pages, so they are set anew here.
void PrintTarget::NewPage() {
    if (!cr_) return;
    cairo_show_page(cr_);
    resetCanvasTransform();
}

// Takes over the caller's reference to the surface; releaseSurface gives it back.
void PrintTarget::attachSurface(cairo_surface_t* surface) {
    surface_ = surface;
    cr_ = cairo_create(surface_);
    resetCanvasTransform();
}

void PrintTarget::resetCanvasTransform() {
    if (!cr_) return;
    const PaperInfo p = Paper();
    cairo_identity_matrix(cr_);
    cairo_reset_clip(cr_);
    // The margin is in points, so the shift must come before the scale. At 600 dpi one unit is
    // then 0.12 point, and dot (0,0) is the corner of the printable area.
    cairo_translate(cr_, p.PrintLeftPt, p.PrintTopPt);
    cairo_scale(cr_, 72.0 / p.DotsPerInch, 72.0 / p.DotsPerInch);
}

// Clearing the pointers makes a repeated call do nothing. Dropping an unfinished surface finishes
// it, which can still write output.
void PrintTarget::releaseSurface() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) cairo_surface_destroy(surface_);
    cr_ = nullptr;
    surface_ = nullptr;
}

// ---- PDF file -----------------------------------------------------------------------------

PdfPrintTarget::PdfPrintTarget(std::string fileName, PaperInfo paper)
    : fileName_(std::move(fileName)), paper_(paper) {}

// The base destructor releases nothing, so the subclass has to.
PdfPrintTarget::~PdfPrintTarget() { releaseSurface(); }

bool PdfPrintTarget::BeginDocument(const std::string& title) {
    releaseSurface();
    cairo_surface_t* s = cairo_pdf_surface_create(fileName_.c_str(), paper_.WidthPt, paper_.HeightPt);
    // cairo returns an error surface rather than null, so the status is what tells, and even a
    // failed surface must be destroyed.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    cairo_pdf_surface_set_metadata(s, CAIRO_PDF_METADATA_TITLE, title.c_str());
    title_ = title;
    attachSurface(s);
    printing_ = true;
    return true;
}

bool PdfPrintTarget::EndDocument() {
    if (!cr_) return false;
    cairo_show_page(cr_);
    // Finishing writes the rest of the PDF, so a full disk may show only now. The status has to be
    // read before the surface is released.
    cairo_surface_finish(surface_);
    const bool ok = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS;
    releaseSurface();
    printing_ = false;
    return ok;
}

void PdfPrintTarget::Abort() {
    releaseSurface();
    printing_ = false;
    // Removed after the release, which may still write to the file. This also deletes a document
    // that EndDocument has already completed.
    std::remove(fileName_.c_str());
}

// ---- CUPS ---------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> BuildCupsJobOptions(const CupsJobSettings& settings) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!settings.Media.empty()) out.emplace_back("media", settings.Media);
    // One copy or fewer adds no option, which leaves the number to the queue.
    if (settings.Copies > 1) out.emplace_back("copies", std::to_string(settings.Copies));
    // The sheet is drawn already laid out: no further scaling or page rotation by the queue.
    out.emplace_back("print-scaling", "none");
    return out;
}

PaperInfo PaperFromCupsSize(int width, int length, int bottom, int left, int right, int top, int dpi,
                            bool landscape) {
    // CUPS sizes are in hundredths of a millimetre: 21000 is 210 mm, or about 595.28 points.
    auto pt = [](int hundredthsMm) { return hundredthsMm / 100.0 / 25.4 * 72.0; };
    PaperInfo p;
    p.DotsPerInch = dpi > 0 ? dpi : 600;
    p.Landscape = landscape;
    double w = pt(width), h = pt(length), l = pt(left), t = pt(top), r = pt(right), b = pt(bottom);
    if (landscape) {
        // The sheet turned a quarter to the left: the old right margin is now the top.
        std::swap(w, h);
        // The margins move round in a circle, so the old values are saved first. Left 10, top 20,
        // right 30, bottom 40 become left 20, top 30, right 40, bottom 10.
        const double ol = l, ot = t, orr = r, ob = b;
        l = ot;
        t = orr;
        r = ob;
        b = ol;
    }
    p.WidthPt = w;
    p.HeightPt = h;
    p.PrintLeftPt = l;
    p.PrintTopPt = t;
    // Margins wider than the sheet give an empty printable area, not a negative one.
    p.PrintWidthPt = std::max(0.0, w - l - r);
    p.PrintHeightPt = std::max(0.0, h - t - b);
    return p;
}

struct CupsPrintTarget::Impl {
    cups_dest_t* dest = nullptr;
    cups_dinfo_t* info = nullptr;
    // Zero means no job was created; Printing and Abort then leave the scheduler alone.
    int jobId = 0;
    int numOptions = 0;
    cups_option_t* options = nullptr;
    http_t* statusHttp = nullptr;  // a second connection: the default one carries the document
    std::chrono::steady_clock::time_point lastCheck{};

    ~Impl() {
        if (statusHttp) httpClose(statusHttp);
        if (options) cupsFreeOptions(numOptions, options);
        if (info) cupsFreeDestInfo(info);
        if (dest) cupsFreeDests(1, dest);
    }
};

CupsPrintTarget::CupsPrintTarget(std::string printer, CupsJobSettings settings)
    : printer_(std::move(printer)), settings_(std::move(settings)) {}

CupsPrintTarget::~CupsPrintTarget() {
    // Must run before impl_ is deleted, because cancelling needs its destination and job number.
    if (printing_) Abort();
    releaseSurface();
    delete impl_;
}

std::vector<std::string> CupsPrintTarget::PrinterNames() {
    std::vector<std::string> out;
    cups_dest_t* dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    for (int i = 0; i < n; ++i) out.emplace_back(dests[i].name);
    cupsFreeDests(n, dests);
    return out;
}

std::string CupsPrintTarget::DefaultPrinter() {
    std::string out;
    // A null name asks for the user's default destination; without one the result is empty.
    cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (d) {
        out = d->name;
        cupsFreeDests(1, d);
    }
    return out;
}

// The closure is the target's printing_ flag. An error returned here puts the surface into an
// error state, which EndDocument then reports.
static cairo_status_t cupsWrite(void* closure, const unsigned char* data, unsigned int length) {
    auto* printing = static_cast<bool*>(closure);
    if (!*printing) return CAIRO_STATUS_WRITE_ERROR;
    if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(data), length) != HTTP_STATUS_CONTINUE) {
        *printing = false;
        return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
}

bool CupsPrintTarget::BeginDocument(const std::string& title) {
    delete impl_;
    impl_ = new Impl;
    error_.clear();
    impl_->dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer_.empty() ? nullptr : printer_.c_str(), nullptr);
    if (!impl_->dest) {
        error_ = "No such printer: " + (printer_.empty() ? std::string("(default)") : printer_);
        return false;
    }
    impl_->info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, impl_->dest);
    cups_size_t size{};
    bool haveSize = false;
    if (impl_->info) {
        haveSize = settings_.Media.empty()
                       ? cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, impl_->dest, impl_->info, 0, &size)
                       : cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, impl_->dest, impl_->info,
                                                settings_.Media.c_str(), 0, &size);
    }
    if (!haveSize) {
        // A queue that lists no media (a raw queue): the size asked for, else A4, with a
        // small margin, so the job's paper and orientation still hold.
        const pwg_media_t* pwg = settings_.Media.empty() ? nullptr : pwgMediaForPWG(settings_.Media.c_str());
        // The same unit as above: 210 by 297 mm, with margins of 4.23 mm, about 12 points.
        size.width = pwg ? pwg->width : 21000;
        size.length = pwg ? pwg->length : 29700;
        size.bottom = size.left = size.right = size.top = 423;
    }
    paper_ = PaperFromCupsSize(size.width, size.length, size.bottom, size.left, size.right, size.top, 600,
                               settings_.Landscape);
    for (const auto& [name, value] : BuildCupsJobOptions(settings_))
        impl_->numOptions = cupsAddOption(name.c_str(), value.c_str(), impl_->numOptions, &impl_->options);
    // IPP success codes run up to IPP_STATUS_OK_CONFLICTING, so only greater values are failures;
    // a job with substituted options still goes ahead.
    if (cupsCreateDestJob(CUPS_HTTP_DEFAULT, impl_->dest, impl_->info, &impl_->jobId, title.c_str(),
                          impl_->numOptions, impl_->options) > IPP_STATUS_OK_CONFLICTING) {
        error_ = cupsLastErrorString();
        return false;
    }
    if (cupsStartDestDocument(CUPS_HTTP_DEFAULT, impl_->dest, impl_->info, impl_->jobId, title.c_str(),
                              CUPS_FORMAT_PDF, 0, nullptr, 1) != HTTP_STATUS_CONTINUE) {
        error_ = cupsLastErrorString();
        // The job already exists at this point and would stay in the queue without a document.
        cupsCancelDestJob(CUPS_HTTP_DEFAULT, impl_->dest, impl_->jobId);
        return false;
    }
    // Set before the surface is created, since cupsWrite refuses data while the flag is false.
    printing_ = true;
    attachSurface(cairo_pdf_surface_create_for_stream(cupsWrite, &printing_, paper_.WidthPt, paper_.HeightPt));
    return true;
}

// Returns the flag, clearing it once the scheduler says the job was canceled or aborted. A failed
// connection or request leaves it unchanged, and so does a completed job.
bool CupsPrintTarget::Printing() {
    if (!printing_ || !impl_ || impl_->jobId == 0) return printing_;
    // Ask the scheduler about the job at most once a second.
    const auto now = std::chrono::steady_clock::now();
    if (now - impl_->lastCheck < std::chrono::seconds(1)) return printing_;
    impl_->lastCheck = now;
    // Opened once and kept for later checks. The wait is limited to 5000 ms, and a failed attempt
    // is repeated at a later check.
    if (!impl_->statusHttp)
        impl_->statusHttp = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 5000,
                                         nullptr);
    if (!impl_->statusHttp) return printing_;
    ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[1024];
    std::snprintf(uri, sizeof uri, "ipp://localhost/jobs/%d", impl_->jobId);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    // cupsDoRequest frees the request itself, so only the response is deleted below.
    ipp_t* resp = cupsDoRequest(impl_->statusHttp, req, "/");
    if (resp) {
        if (ipp_attribute_t* a = ippFindAttribute(resp, "job-state", IPP_TAG_ENUM)) {
            const int state = ippGetInteger(a, 0);
            if (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED) printing_ = false;
        }
        ippDelete(resp);
    }
    return printing_;
}

bool CupsPrintTarget::EndDocument() {
    if (!cr_ || !impl_) return false;
    cairo_show_page(cr_);
    // Sends the rest of the PDF through cupsWrite, so printing_ must not be cleared before this.
    cairo_surface_finish(surface_);
    bool ok = cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS && printing_;
    releaseSurface();
    // Called even when drawing or sending failed, to end the open document request; success here
    // does not turn ok back to true.
    if (cupsFinishDestDocument(CUPS_HTTP_DEFAULT, impl_->dest, impl_->info) > IPP_STATUS_OK_CONFLICTING) {
        error_ = cupsLastErrorString();
        ok = false;
    }
    printing_ = false;
    return ok;
}

void CupsPrintTarget::Abort() {
    const bool wasPrinting = printing_;
    // Cleared before the release, so that the PDF's remaining output is refused by cupsWrite
    // instead of being sent.
    printing_ = false;
    releaseSurface();
    if (impl_ && impl_->jobId) {
        if (wasPrinting) cupsFinishDestDocument(CUPS_HTTP_DEFAULT, impl_->dest, impl_->info);
        // jobId stays set after EndDocument, so a later Abort still asks for the job to be
        // cancelled.
        cupsCancelDestJob(CUPS_HTTP_DEFAULT, impl_->dest, impl_->jobId);
    }
}

}  // namespace kv
