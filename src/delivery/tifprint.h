// The page printer: places one page image on a printer by one of six scale modes and runs
// the print job across the pages of a fax (orientation chosen on the first page, a new sheet
// per page, the job ended with the last). The printer thread prints with it, and so do the
// print preview and the main window's print commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fax/imaging/kvimgadmin.h"
#include "platform/printtarget.h"

namespace kv::delivery {

// The printers of this machine: their names and a print target for one job. The CUPS one
// is the real set; tests hand in one that writes PDF files.
class PrintTargetFactory {
public:
    virtual ~PrintTargetFactory() = default;
    virtual std::vector<std::string> PrinterNames() = 0;
    // A target for one job on `printer` (empty: the default printer) with the job's own
    // paper and orientation; the printer's stored defaults stay as they are.
    virtual std::unique_ptr<PrintTarget> MakeTarget(const std::string& printer, const CupsJobSettings& job) = 0;
};

class CupsPrintTargetFactory : public PrintTargetFactory {
public:
    std::vector<std::string> PrinterNames() override;
    std::unique_ptr<PrintTarget> MakeTarget(const std::string& printer, const CupsJobSettings& job) override;
};

// The CUPS printers, shared by whoever prints.
std::shared_ptr<PrintTargetFactory> SystemPrinters();

// The installed printer of exactly that name, or empty (the default printer) when the name
// is empty or no printer has it.
std::string SelectPrinterByName(PrintTargetFactory& printers, const std::string& name);

// The media of paper code 1 (letter), 2 (A4) or 3 (legal); empty for any other code, which
// leaves the printer's own paper.
std::string MediaForPaperCode(int32_t code);

// What the page printer knows of the sheet, in device pixels: the printable area, the
// resolution, where the printable area starts and what is left unprintable at the bottom
// and right.
struct TPrinterMetrics {
    int HorzRes = 0;
    int VertRes = 0;
    int LogPixelsX = 0;
    int LogPixelsY = 0;
    int OffsetY = 0;  // printing offset down
    int OffsetX = 0;  // printing offset across
    int MarginBottom = 0;
    int MarginRight = 0;
};
TPrinterMetrics MetricsFromPaper(const PaperInfo& paper);

// Destination of a page, in device pixels from the printable area's top-left corner;
// Right and Bottom are exclusive.
struct TPrintRect {
    int Left = 0;
    int Top = 0;
    int Right = 0;
    int Bottom = 0;
    bool operator==(const TPrintRect&) const = default;
};

// How a page is placed: the scale mode (0 by resolution, 1 fit keeping proportions, 2 fixed
// width, 3 fixed height, 4 fixed box, 5 whole printable area; others act as 1), the box in
// inches and the margins in inches.
struct TPlacement {
    int Mode = 1;
    double WidthInches = 5.0;
    double HeightInches = 5.0;
    double LeftMargin = 0;
    double TopMargin = 0;
};

// The page's rectangle for a graphic of `width` x `height` pixels at the given resolution.
// Margins apply in modes 0, 2, 3 and 4, and only on the first page.
TPrintRect ComputePrintRect(const TPlacement& place, const TPrinterMetrics& m, int width, int height,
                            double graphicDpiX, double graphicDpiY, bool firstPage);
// Landscape paper for the page: the box decides in mode 4, the graphic in every other mode.
bool LandscapeFor(const TPlacement& place, int width, int height);

class TDibGraphicPrinter {
public:
    explicit TDibGraphicPrinter(std::shared_ptr<PrintTargetFactory> printers = SystemPrinters());
    ~TDibGraphicPrinter();  // drops a job it began and did not end
    TDibGraphicPrinter(const TDibGraphicPrinter&) = delete;
    TDibGraphicPrinter& operator=(const TDibGraphicPrinter&) = delete;

    // Sets the mode; with mode 4 in force, a managed document and orientation not kept, the
    // box decides the orientation first. Re-reads the metrics.
    void SetPrintMode(int mode);
    int PrintMode() const { return mode_; }

    double WidthInInches = 5.0;  // the box of modes 2, 3 and 4
    double HeightInInches = 5.0;
    double LeftMargin = 0;  // inches, modes 0, 2, 3 and 4
    double TopMargin = 0;
    bool ManageDocument = true;
    std::string Title;
    std::string PrinterName;  // empty: the default printer
    std::string Media;        // the job's paper; empty: the printer's own
    bool KeepOrientation = false;
    bool FirstPage = false;
    bool LastPage = false;
    bool NewPage = false;

    // Without document management the caller's target, begun and ended by the caller.
    void SetTarget(PrintTarget* target) { external_ = target; }

    void GetPrinterMetrics();
    const TPrinterMetrics& Metrics() const { return metrics_; }
    bool Landscape() const { return landscape_; }
    // The printer the job went to after selection by name (empty: the default printer).
    const std::string& SelectedPrinter() const { return selected_; }
    bool PrinterSelected() const { return printerSelected_; }

    // Prints one page as the page flags say. Failures raise; a job this object began is
    // dropped first.
    void PrintGraphic(fax::TImagePage& page);

private:
    PrintTarget* target() const { return own_ ? own_.get() : external_; }
    TPlacement placement() const { return {mode_, WidthInInches, HeightInInches, LeftMargin, TopMargin}; }
    void beginOwnDocument();

    std::shared_ptr<PrintTargetFactory> printers_;
    int mode_ = 1;
    TPrinterMetrics metrics_;
    std::unique_ptr<PrintTarget> own_;
    PrintTarget* external_ = nullptr;
    std::string selected_;
    bool printerSelected_ = false;
    bool landscape_ = false;
};

}  // namespace kv::delivery
