// The fax printer: prints an APF fax file on a PrintTarget page by page, one, two or four
// fax pages per sheet, scaled to the sheet or at actual size, with optional header and
// footer lines whose tags ($D $F $N $P $T) are filled in, and reports its progress through
// events and an optional log file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/printtarget.h"

namespace kv::fax {

struct TImagePage;
class TFxCustomFaxPrinter;

// A font of a margin line: family, size in points, bold.
struct TFxPrinterFont {
    std::string Name = "DejaVu Sans";
    double Size = 10;
    bool Bold = false;
};

class TFxCustomFaxPrinterMargin {
public:
    std::string Caption;
    bool Enabled = false;
    TFxPrinterFont Font;
    int16_t Height = 0;  // text height last measured when the margin was drawn
};
class TFxFaxPrinterMargin : public TFxCustomFaxPrinterMargin {};

// Appends one line per print run milestone to its log file.
class TFxCustomFaxPrinterLog {
public:
    virtual ~TFxCustomFaxPrinterLog() = default;
    std::string LogFileName = "FAXPRINT.LOG";
    TFxCustomFaxPrinter* FaxPrinter = nullptr;
    // Raises std::system_error when the file cannot be opened for appending.
    void AppendLogLine(int code);
};
class TFxFaxPrinterLog : public TFxCustomFaxPrinterLog {};

// A status display the printer keeps informed; the system has no concrete one.
class TFxAbstractFaxPrinterStatus {
public:
    virtual ~TFxAbstractFaxPrinterStatus() = default;
    virtual void RefreshStatus(bool firstReport, bool lastReport) = 0;
    virtual bool StatusVisible() const { return true; }
    TFxCustomFaxPrinter* FaxPrinter = nullptr;
};

enum TFaxPrintScale { psNone = 0, psFitToPage = 1 };

// Log codes and progress states of a print run.
enum TFaxPrintLogCode { lcStart = 0, lcFinish = 1, lcAbort = 2, lcFailed = 3 };
enum TFaxPrintProgress : uint8_t { ppIdle = 0, ppComposing = 1, ppRendering = 2, ppSubmitting = 3, ppConverting = 4 };

class TFxCustomFaxPrinter {
public:
    TFxCustomFaxPrinter();
    virtual ~TFxCustomFaxPrinter();
    TFxCustomFaxPrinter(const TFxCustomFaxPrinter&) = delete;
    TFxCustomFaxPrinter& operator=(const TFxCustomFaxPrinter&) = delete;

    // The print target every run goes to (not owned).
    void SetTarget(PrintTarget* target) { target_ = target; }
    PrintTarget* Target() const { return target_; }

    const std::string& FileName() const { return fileName_; }
    // Reads page count, resolution and width of page 1; raises for a file that is not APF.
    void SetFileName(const std::string& name);
    int PageCount() const { return pageCount_; }
    int CurrentPage() const { return currentPage_; }
    int FirstPage() const { return firstPage_; }
    int LastPage() const { return lastPage_; }
    void SetFirstPage(int p) { firstPage_ = p; }
    void SetLastPage(int p) { lastPage_ = p; }
    bool HighResolution() const { return highRes_; }
    bool WidePage() const { return wide_; }

    TFaxPrintScale PrintScale = psFitToPage;
    bool MultiPage = false;
    std::string Caption = "APro Fax Printer";  // the print job's title
    TFxFaxPrinterMargin FaxHeader;
    TFxFaxPrinterMargin FaxFooter;

    void SetStatusDisplay(TFxAbstractFaxPrinterStatus* s);
    TFxAbstractFaxPrinterStatus* StatusDisplay() const { return status_; }
    void SetFaxPrinterLog(TFxCustomFaxPrinterLog* log);
    TFxCustomFaxPrinterLog* FaxPrinterLog() const { return log_; }

    std::function<void(TFxCustomFaxPrinter*, int currentPage, int pageCount)> OnNextPage;
    std::function<void(TFxCustomFaxPrinter*, int logCode)> OnFaxPrintLog;
    std::function<void(TFxCustomFaxPrinter*, TFaxPrintProgress)> OnFaxPrintStatus;
    // Lets the caller's pending messages run between the steps of a page.
    std::function<void()> MessagePump;

    TFaxPrintProgress PrintProgress() const { return progress_; }

    // Prints pages FirstPage to LastPage of FileName; nothing for a file without pages.
    // Decoding and drawing failures raise (a page without a bitmap is logged as a failure
    // first); a job cancelled at the printer ends the run quietly.
    void PrintFaxFile();

    std::string ExpandMarginTags(const std::string& caption, int page) const;

protected:
    // Draw the margin's text and rule inside `rect` (left, top, right, bottom in device
    // dots) and move its top down (header) or its bottom up (footer).
    virtual void RenderHeaderMargin(int page, double rect[4]);
    virtual void RenderFooterMargin(int page, double rect[4]);

    void SetPrintProgress(TFaxPrintProgress state);
    void ReportPrintLog(int code);

private:
    double drawMarginText(TFxCustomFaxPrinterMargin& m, const std::string& text, double left, double top,
                          double right, bool measureOnly);
    void pump();

    PrintTarget* target_ = nullptr;
    std::string fileName_;
    int pageCount_ = 0;
    int currentPage_ = 0;
    int firstPage_ = 0;
    int lastPage_ = 0;
    bool highRes_ = false;
    bool wide_ = false;
    TFaxPrintProgress progress_ = ppIdle;
    TFxAbstractFaxPrinterStatus* status_ = nullptr;
    TFxCustomFaxPrinterLog* log_ = nullptr;
};

class TFxFaxPrinter : public TFxCustomFaxPrinter {};

}  // namespace kv::fax
