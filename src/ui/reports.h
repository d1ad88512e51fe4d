// The printed reports on screen: the report-type choice, the preview with page navigation
// and zoom, printing to a chosen printer through a print target, and the exports; and the
// "Print Report" procedure that ties them together.
#pragma once

#include "maintenance/reports.h"

#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>

#include <filesystem>
#include <functional>
#include <memory>

namespace kv::delivery {
class PrintTargetFactory;
}

#include "ui/pagebuttons.h"

namespace kv::ui {

// "Select Report".
class SelectReportDialog : public QDialog {
    Q_OBJECT
public:
    explicit SelectReportDialog(QWidget* parent = nullptr);
    void select(maintenance::ReportType type);
    maintenance::ReportType selected() const;
    QRadioButton* button(maintenance::ReportType type) const;

private:
    QRadioButton* buttons_[4];
};

// A page of the report drawn at `pixelsPerPoint`, the sheet white with the printable area
// at its place.
QImage RenderReportPage(const maintenance::ReportDocument& doc, const PaperInfo& paper, int page,
                        double pixelsPerPoint);

// The report's preview: first, previous, "Page n of m", next, last, zoom, the printer and
// "Print", "Export" (PDF, CSV, HTML) and "Close".
class ReportPreviewDialog : public QDialog {
    Q_OBJECT
public:
    ReportPreviewDialog(const maintenance::ReportDocument& doc, std::shared_ptr<delivery::PrintTargetFactory> printers,
                        QWidget* parent = nullptr);
    int currentPage() const { return current_; }
    int pageCount() const;
    void showPage(int page);
    void setZoom(int percent);
    QLabel* pageLabel() const { return pageButtons_.label; }
    QComboBox* printerBox() const { return printer_; }
    QToolButton* firstButton() const { return pageButtons_.first; }
    QToolButton* previousButton() const { return pageButtons_.previous; }
    QToolButton* nextButton() const { return pageButtons_.next; }
    QToolButton* lastButton() const { return pageButtons_.last; }
    const QImage& pageImage() const { return image_; }
    // One job on the printer in the box, on its paper. False, with an error shown, on failure.
    bool print();
    enum class ExportKind { Pdf, Csv, Html };
    // Writes the export; an error is shown and false returned.
    bool exportTo(ExportKind kind, const std::filesystem::path& file);

private:
    void askExport(ExportKind kind);
    const maintenance::ReportDocument& doc_;
    std::shared_ptr<delivery::PrintTargetFactory> printers_;
    PaperInfo paper_;  // of the preview: the default sheet
    int current_ = 0;
    int zoom_ = 100;
    QImage image_;
    PageButtons pageButtons_;
    QLabel* view_;
    QScrollArea* scroll_;
    QComboBox* printer_;
    QComboBox* zoomBox_;
};

// "Print Report" from the main window's page `pageIndex`: the type is asked for, the
// template looked up in the program folder's "Report Templates" (a missing one is warned
// about with its full name), the data folder's tables read in a session of its own and the
// preview shown. `ask` and `show` run the two dialogs (modally by default).
struct PrintReportHooks {
    std::function<bool(SelectReportDialog&)> ask;
    std::function<void(ReportPreviewDialog&)> show;
    std::shared_ptr<delivery::PrintTargetFactory> printers;
};
void RunPrintReport(int pageIndex, const std::filesystem::path& programFolder, const std::filesystem::path& dataFolder,
                    QWidget* parent = nullptr, PrintReportHooks hooks = {});

}  // namespace kv::ui
