// The page printer: scale modes, orientation, margins and the print job across the pages.
#include "delivery/tifprint.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kv::delivery {

// Turns page images into printed sheets: paper data becomes metrics in device pixels, a placement
// and those metrics become a destination rectangle, and the image is drawn into it. PrintGraphic
// runs this chain once per page, and its page flags decide when a job is opened, moved to a new
// sheet and ended. Orientation has to be settled before a job opens because it is one of the job's
// settings, while the metrics can be read only afterwards. The job, metrics, chosen printer and
// orientation carry over from page to page.
std::vector<std::string> CupsPrintTargetFactory::PrinterNames() {
    return CupsPrintTarget::PrinterNames();
}

std::unique_ptr<PrintTarget> CupsPrintTargetFactory::MakeTarget(const std::string& printer,
                                                                const CupsJobSettings& job) {
    return std::make_unique<CupsPrintTarget>(printer, job);
}

std::shared_ptr<PrintTargetFactory> SystemPrinters() {
    static const auto printers = std::make_shared<CupsPrintTargetFactory>();
    return printers;
}

std::string SelectPrinterByName(PrintTargetFactory& printers, const std::string& name) {
    if (name.empty()) return {};
    for (const auto& installed : printers.PrinterNames())
        if (installed == name) return name;
    return {};
}

std::string MediaForPaperCode(int32_t code) {
    switch (code) {
    case 1: return "na_letter_8.5x11in";
    case 2: return "iso_a4_210x297mm";
    case 3: return "na_legal_8.5x14in";
    default: return {};
    }
}

TPrinterMetrics MetricsFromPaper(const PaperInfo& paper) {
    const double dpi = paper.DotsPerInch;
    // Points are 1/72 inch and the result is rounded down: 595 pt at 300 dpi is 2479.2, so 2479
    // pixels.
    auto px = [dpi](double pt) { return int(std::floor(pt / 72.0 * dpi)); };
    TPrinterMetrics m;
    m.HorzRes = px(paper.PrintWidthPt);
    m.VertRes = px(paper.PrintHeightPt);
    m.LogPixelsX = paper.DotsPerInch;
    m.LogPixelsY = paper.DotsPerInch;
    m.OffsetX = px(paper.PrintLeftPt);
    m.OffsetY = px(paper.PrintTopPt);
    // What remains of the sheet after the offset and the printable width; each term is rounded on
    // its own, so the difference is held at zero or above.
    m.MarginRight = std::max(0, px(paper.WidthPt) - m.OffsetX - m.HorzRes);
    m.MarginBottom = std::max(0, px(paper.HeightPt) - m.OffsetY - m.VertRes);
    return m;
}

TPrintRect ComputePrintRect(const TPlacement& place, const TPrinterMetrics& m, int width, int height,
                            double graphicDpiX, double graphicDpiY, bool firstPage) {
    TPrintRect r;
    // An empty graphic gets an empty rectangle, which also keeps the divisions by w and h below
    // from dividing by zero.
    if (width <= 0 || height <= 0) return r;
    const double w = width, h = height, pw = m.HorzRes, ph = m.VertRes;
    double right = 0, bottom = 0;
    switch (place.Mode) {
    case 0: {
        // A graphic without a resolution is taken at the printer's.
        const double sx = graphicDpiX > 0 ? m.LogPixelsX / graphicDpiX : 1.0;
        const double sy = graphicDpiY > 0 ? m.LogPixelsY / graphicDpiY : 1.0;
        // Each axis uses its own resolution, so a 1728 x 1078 graphic at 204 x 98 dpi keeps its
        // physical shape at 300 dpi: 2541 x 3300.
        right = std::trunc(w * sx);
        bottom = std::trunc(h * sy);
        if ((right > pw || bottom > ph) && right > 0 && bottom > 0) {
            // Mode 0 only shrinks. For 2541 x 3300 on a 2400 x 3200 area the width ratio 0.9445 is
            // the smaller one, and the height becomes 3116.
            const double f = std::min(pw / right, ph / bottom);
            right = std::trunc(right * f);
            bottom = std::trunc(bottom * f);
        }
        break;
    }
    case 2:
        right = std::trunc(m.LogPixelsX * place.WidthInches);
        bottom = std::trunc(h * (right / w));
        break;
    case 3:
        bottom = std::trunc(m.LogPixelsY * place.HeightInches);
        right = std::trunc(w * (bottom / h));
        break;
    case 4:
        right = std::trunc(m.LogPixelsX * place.WidthInches);
        bottom = std::trunc(m.LogPixelsY * place.HeightInches);
        break;
    case 5:
        right = pw - 1;
        bottom = ph - 1;
        break;
    default:  // 1 and anything unknown: fit the printable area, proportions kept
        right = pw;
        bottom = std::trunc(h * (pw / w));
        // The width is filled first, and the height takes over when that is too tall: 1000 x 2000
        // on 2400 x 3200 would be 4800 high, so it becomes 1600 x 3200.
        if (bottom >= ph) {
            bottom = ph;
            right = std::trunc(w * (ph / h));
        }
        break;
    }
    r.Right = int(right);
    r.Bottom = int(bottom);
    const bool margins = place.Mode == 0 || place.Mode == 2 || place.Mode == 3 || place.Mode == 4;
    if (margins && firstPage) {
        // Margins count from the paper's edge but the rectangle from the printable area, so the
        // offset is taken off: 0.5 inch at 300 dpi with an offset of 50 shifts by 100. Both edges
        // move, so the size stays.
        const int x = std::max(0, int(std::trunc(m.LogPixelsX * place.LeftMargin)) - m.OffsetX);
        const int y = std::max(0, int(std::trunc(m.LogPixelsY * place.TopMargin)) - m.OffsetY);
        r.Left += x;
        r.Right += x;
        r.Top += y;
        r.Bottom += y;
    }
    return r;
}

bool LandscapeFor(const TPlacement& place, int width, int height) {
    if (place.Mode == 4) return place.WidthInches > place.HeightInches;
    return width > height;
}

namespace {

std::string targetError(PrintTarget& target, const std::string& what, const std::string& printer) {
    std::string text = what + " on " + (printer.empty() ? std::string("the default printer") : printer);
    // Only a CUPS target can add its own reason; any other target gives the plain text.
    if (auto* cups = dynamic_cast<CupsPrintTarget*>(&target); cups && !cups->LastError().empty())
        text += ": " + cups->LastError();
    return text;
}

}  // namespace

TDibGraphicPrinter::TDibGraphicPrinter(std::shared_ptr<PrintTargetFactory> printers)
    : printers_(std::move(printers)) {
    SetPrintMode(1);
}

TDibGraphicPrinter::~TDibGraphicPrinter() {
    if (own_ && own_->Printing()) own_->Abort();
}

void TDibGraphicPrinter::SetPrintMode(int mode) {
    // This tests the mode in force before the change, so mode_ must be assigned after it.
    if (mode_ == 4 && ManageDocument && !KeepOrientation) landscape_ = WidthInInches > HeightInInches;
    GetPrinterMetrics();
    mode_ = mode;
}

void TDibGraphicPrinter::GetPrinterMetrics() {
    // The sheet is known once a job is open on it; before that nothing is printed.
    if (PrintTarget* t = target()) metrics_ = MetricsFromPaper(t->Paper());
}

void TDibGraphicPrinter::beginOwnDocument() {
    // A first page may arrive while an earlier job is still open; that job is ended before own_ is
    // replaced.
    if (own_ && own_->Printing()) own_->EndDocument();
    if (!printers_) throw std::runtime_error("No printers to print on");
    CupsJobSettings job;
    job.Media = Media;
    job.Landscape = landscape_;
    own_ = printers_->MakeTarget(selected_, job);
    if (!own_ || !own_->BeginDocument(Title)) {
        // The text is built before the reset because it reads the last error from the target.
        const std::string text = own_ ? targetError(*own_, "The print job could not start", selected_)
                                      : "The print job could not start";
        own_.reset();
        throw std::runtime_error(text);
    }
}

void TDibGraphicPrinter::PrintGraphic(fax::TImagePage& page) {
    // The name is looked up once per object; a PrinterName changed after that has no effect.
    if (!PrinterName.empty() && !printerSelected_) {
        selected_ = printers_ ? SelectPrinterByName(*printers_, PrinterName) : std::string();
        printerSelected_ = true;
    }
    const TPlacement place = placement();
    if (ManageDocument && FirstPage && !KeepOrientation) landscape_ = LandscapeFor(place, page.Width(), page.Height());

    // The job's sheet is known only once the job is open, so it is opened before the
    // rectangle is worked out.
    if (ManageDocument) {
        // A page that finds no running job opens one even without FirstPage. With neither flag
        // set, the page is drawn on the current sheet.
        if (FirstPage || !own_ || !own_->Printing())
            beginOwnDocument();
        else if (NewPage)
            own_->NewPage();
    }
    PrintTarget* t = target();
    if (!t || !t->Canvas()) throw std::runtime_error("No print job to print on");
    // For a caller's target the metrics are read on the first page and reused for the later ones.
    if (FirstPage || ManageDocument) GetPrinterMetrics();

    const TPrintRect r = ComputePrintRect(place, metrics_, page.Width(), page.Height(), page.XRes, page.YRes, FirstPage);
    try {
        fax::DrawImagePage(t->Canvas(), page, r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top);
    } catch (...) {
        // Only a job begun here is aborted; a caller's target is left for the caller to deal with.
        if (ManageDocument && own_) {
            own_->Abort();
            own_.reset();
        }
        throw;
    }
    if (ManageDocument && LastPage) {
        const bool ok = own_->EndDocument();
        if (!ok) {
            const std::string text = targetError(*own_, "The print job could not be completed", selected_);
            own_.reset();
            throw std::runtime_error(text);
        }
        own_.reset();
    }
}

}  // namespace kv::delivery
