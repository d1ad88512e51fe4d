// Where printed pages go: a sheet-by-sheet drawing target with its paper, printable area
// and resolution. The CUPS target sends each job to a print queue as one PDF with per-job
// options (never touching the queue's stored defaults); the PDF-file target writes the
// same drawing into a file, for "print to file" and for tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kv {

// The sheet of one job: its size and printable area in points (1/72 in), the device
// resolution the drawing is measured in, and the orientation.
struct PaperInfo {
    double WidthPt = 595.28;   // A4
    double HeightPt = 841.89;
    double PrintLeftPt = 12;   // printable area inside the sheet
    double PrintTopPt = 12;
    double PrintWidthPt = 571.28;
    double PrintHeightPt = 817.89;
    int DotsPerInch = 600;
    bool Landscape = false;
};

class PrintTarget {
public:
    virtual ~PrintTarget();

    // Opens the job. False when it cannot be started (no printer, no file).
    virtual bool BeginDocument(const std::string& title) = 0;
    // Ends the current sheet and starts the next.
    virtual void NewPage();
    // Ends the job and hands it over. False when that failed.
    virtual bool EndDocument() = 0;
    // Drops the job.
    virtual void Abort() = 0;
    // True between BeginDocument and EndDocument while the job is neither aborted nor
    // cancelled at the printer.
    virtual bool Printing() = 0;
    virtual PaperInfo Paper() const = 0;

    // The current sheet's drawing context while printing: units are device dots, the
    // origin is the printable area's top-left corner.
    cairo_t* Canvas() const { return cr_; }
    // Printable area in device dots.
    int PageWidth() const;
    int PageHeight() const;
    int DotsPerInch() const { return Paper().DotsPerInch; }

protected:
    // Starts drawing on a PDF surface of the paper's size; sets up the dot scale.
    void attachSurface(cairo_surface_t* surface);
    void resetCanvasTransform();
    void releaseSurface();
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
};

// Writes the job into a PDF file.
class PdfPrintTarget : public PrintTarget {
public:
    explicit PdfPrintTarget(std::string fileName, PaperInfo paper = {});
    ~PdfPrintTarget() override;

    bool BeginDocument(const std::string& title) override;
    bool EndDocument() override;
    void Abort() override;
    bool Printing() override { return printing_; }
    PaperInfo Paper() const override { return paper_; }

    // Stands for a job cancelled at the printer: Printing() turns false.
    void Cancel() { printing_ = false; }
    const std::string& Title() const { return title_; }

private:
    std::string fileName_;
    PaperInfo paper_;
    std::string title_;
    bool printing_ = false;
};

// Per-job settings of a CUPS print job.
struct CupsJobSettings {
    std::string Media;     // a media name ("iso_a4_210x297mm", "na_letter_8.5x11in"); empty: the queue's
    bool Landscape = false;
    int Copies = 1;
};

// The job options sent with each job (name, value). The drawing is already laid out for
// the sheet, so the queue is asked not to scale it again.
std::vector<std::pair<std::string, std::string>> BuildCupsJobOptions(const CupsJobSettings& settings);

// Converts CUPS media dimensions (hundredths of millimetres: width, length, and the
// bottom, left, right and top margins) into a PaperInfo.
PaperInfo PaperFromCupsSize(int width, int length, int bottom, int left, int right, int top, int dpi,
                            bool landscape);

// Prints to a CUPS queue. The job is streamed as PDF while it is drawn.
class CupsPrintTarget : public PrintTarget {
public:
    // An empty printer name means the default printer.
    explicit CupsPrintTarget(std::string printer = {}, CupsJobSettings settings = {});
    ~CupsPrintTarget() override;

    static std::vector<std::string> PrinterNames();
    static std::string DefaultPrinter();

    bool BeginDocument(const std::string& title) override;
    bool EndDocument() override;
    void Abort() override;
    bool Printing() override;
    PaperInfo Paper() const override { return paper_; }

    const std::string& LastError() const { return error_; }

private:
    struct Impl;
    Impl* impl_ = nullptr;
    std::string printer_;
    CupsJobSettings settings_;
    PaperInfo paper_;
    std::string error_;
    bool printing_ = false;
};

}  // namespace kv
