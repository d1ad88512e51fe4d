// Report choice, preview, printing and export.
#include "ui/reports.h"
#include "ui/guard.h"

#include "delivery/tifprint.h"
#include "platform/prompter.h"
#include "ui/barstyle.h"
#include "storage/db.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolBar>
#include <QVBoxLayout>

#include <cairo.h>

#include <exception>

namespace kv::ui {

namespace mt = maintenance;

// Lets the user pick a report type, then shows that report page by page with printing and export.
// RunPrintReport drives the sequence: the radio dialog yields a type, the type names a template
// file, and the template and table data become one document that the preview draws from. Page
// navigation and zoom both end in showPage, which renders through cairo into an image shown by a
// label. Printing and export work from the document, not from that image, so the zoom does not
// affect them.
SelectReportDialog::SelectReportDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Select Report");
    auto* top = new QVBoxLayout(this);
    auto* group = new QGroupBox("  Report Type  ", this);
    auto* gl = new QVBoxLayout(group);
    const char* captions[4] = {"Report of Fax &Jobs", "Report of &Sent Faxes", "Report of Faxes &Received",
                               "&Network Client Statistics"};
    for (int i = 0; i < 4; ++i) {
        // The loop index doubles as the numeric value of the report type, so the captions must
        // stay in the order of that enum; button() and selected() cast between the two. The shared
        // parent makes the radio buttons exclude each other.
        buttons_[i] = new QRadioButton(captions[i], group);
        gl->addWidget(buttons_[i]);
    }
    buttons_[0]->setChecked(true);
    top->addWidget(group);
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    top->addWidget(box);
}

void SelectReportDialog::select(mt::ReportType type) { button(type)->setChecked(true); }

mt::ReportType SelectReportDialog::selected() const {
    for (int i = 0; i < 4; ++i)
        if (buttons_[i]->isChecked()) return static_cast<mt::ReportType>(i);
    // The constructor checks the first button, so this is only a defined result for the case that
    // none is checked.
    return mt::ReportType::Jobs;
}

QRadioButton* SelectReportDialog::button(mt::ReportType type) const { return buttons_[static_cast<int>(type)]; }

QImage RenderReportPage(const mt::ReportDocument& doc, const PaperInfo& paper, int page, double pixelsPerPoint) {
    // Rounds to the nearest pixel and keeps at least one: 595 pt at 0.6667 pixels per point is
    // 396.7, which gives 397.
    const int w = std::max(1, static_cast<int>(paper.WidthPt * pixelsPerPoint + 0.5));
    const int h = std::max(1, static_cast<int>(paper.HeightPt * pixelsPerPoint + 0.5));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Scaling comes before translating, so the margins are given in points and grow with the zoom:
    // a left margin of 18 pt at 1.333 pixels per point moves the origin by 24 pixels.
    cairo_scale(cr, pixelsPerPoint, pixelsPerPoint);
    cairo_translate(cr, paper.PrintLeftPt, paper.PrintTopPt);
    doc.DrawPage(cr, paper, page);
    cairo_destroy(cr);
    // Drawing still pending in cairo must reach the buffer before its bytes are read directly.
    cairo_surface_flush(surface);
    // Borrows the surface's pixels with cairo's own row stride. Both formats hold premultiplied
    // 32-bit ARGB, so nothing has to be converted.
    QImage image(cairo_image_surface_get_data(surface), w, h, cairo_image_surface_get_stride(surface),
                 QImage::Format_ARGB32_Premultiplied);
    // The deep copy must be taken while the surface exists; the borrowing image would point at
    // freed memory after the destroy.
    QImage copy = image.copy();
    cairo_surface_destroy(surface);
    return copy;
}

// The document is kept by reference and must outlive the dialog. A null printer factory is
// replaced by the system printers.
ReportPreviewDialog::ReportPreviewDialog(const mt::ReportDocument& doc,
                                         std::shared_ptr<delivery::PrintTargetFactory> printers, QWidget* parent)
    : QDialog(parent), doc_(doc), printers_(printers ? std::move(printers) : delivery::SystemPrinters()) {
    setWindowTitle(QString::fromStdString("Preview - " + doc.Template().title));
    auto* top = new QVBoxLayout(this);
    auto* bar = new QToolBar(this);
    pageButtons_ = PageButtons::AddTo(bar);
    ApplyBarStyle(*bar);
    bar->addSeparator();
    zoomBox_ = new QComboBox(bar);
    for (int z : {50, 75, 100, 150, 200}) zoomBox_->addItem(QString::number(z) + " %", z);
    // Index 2 is 100 %, matching the initial zoom_. It is set before the signal is connected, so
    // no page is drawn while view_ is still missing.
    zoomBox_->setCurrentIndex(2);
    bar->addWidget(zoomBox_);
    bar->addSeparator();
    printer_ = new QComboBox(bar);
    // print() reads the entry's data, not its text, so the default printer is passed on as an
    // empty name.
    printer_->addItem("(Default printer)", QString());
    for (const auto& name : printers_->PrinterNames()) printer_->addItem(QString::fromStdString(name), QString::fromStdString(name));
    bar->addWidget(printer_);
    QToolButton* printButton = AddToolButton(bar, "Print");
    QToolButton* exportButton = AddToolButton(bar, "Export");
    auto* menu = new QMenu(exportButton);
    menu->addAction("PDF File...", this, guard("ExportPdf", [this] { askExport(ExportKind::Pdf); }));
    menu->addAction("CSV File...", this, guard("ExportCsv", [this] { askExport(ExportKind::Csv); }));
    menu->addAction("HTML File...", this, guard("ExportHtml", [this] { askExport(ExportKind::Html); }));
    exportButton->setMenu(menu);
    exportButton->setPopupMode(QToolButton::InstantPopup);
    bar->addSeparator();
    QToolButton* close = AddToolButton(bar, "Close");
    top->addWidget(bar);
    scroll_ = new QScrollArea(this);
    scroll_->setAlignment(Qt::AlignHCenter);
    scroll_->setBackgroundRole(QPalette::Dark);
    view_ = new QLabel(scroll_);
    scroll_->setWidget(view_);
    top->addWidget(scroll_, 1);

    connect(pageButtons_.first, &QToolButton::clicked, this, guard("firstClicked", [this] { showPage(0); }));
    connect(pageButtons_.previous, &QToolButton::clicked, this,
            guard("previousClicked", [this] { showPage(current_ - 1); }));
    connect(pageButtons_.next, &QToolButton::clicked, this, guard("nextClicked", [this] { showPage(current_ + 1); }));
    connect(pageButtons_.last, &QToolButton::clicked, this,
            guard("lastClicked", [this] { showPage(pageCount() - 1); }));
    connect(zoomBox_, &QComboBox::currentIndexChanged, this,
            guard("zoomBoxCurrentIndexChanged", [this](int i) { setZoom(zoomBox_->itemData(i).toInt()); }));
    connect(printButton, &QToolButton::clicked, this, guard("printButtonClicked", [this] { print(); }));
    connect(close, &QToolButton::clicked, this, &QDialog::accept);
    // Room for the whole tool bar and most of a page's width.
    setMinimumSize(900, 760);
    showPage(0);
}

int ReportPreviewDialog::pageCount() const { return doc_.PageCount(paper_); }

// Clamping here lets the buttons ask for a neighbour without checking: with 3 pages, "previous" on
// page 0 asks for -1 and stays at 0, "next" on page 2 asks for 3 and stays at 2. Pages count from
// 0 inside and from 1 on the label. At 100 % the scale is 96 / 72 = 1.333, so a sheet 612 pt wide
// becomes 816 pixels.
void ReportPreviewDialog::showPage(int page) {
    const int count = pageCount();
    current_ = std::clamp(page, 0, count - 1);
    pageButtons_.Show(current_ + 1, count);
    // Screen pixels at 96 per inch.
    image_ = RenderReportPage(doc_, paper_, current_, zoom_ / 100.0 * 96.0 / 72.0);
    view_->setPixmap(QPixmap::fromImage(image_));
    // The scroll area does not resize its widget, so the label takes the image's size here to keep
    // the scroll range right.
    view_->resize(image_.size());
}

void ReportPreviewDialog::setZoom(int percent) {
    zoom_ = std::clamp(percent, 10, 400);
    const int i = zoomBox_->findData(zoom_);
    // Changing the index emits the signal that calls setZoom again; the nested call finds the
    // index already equal and only redraws, which ends the recursion. A zoom missing from the
    // list, such as 1000 clamped to 400, leaves the box as it was.
    if (i >= 0 && i != zoomBox_->currentIndex()) zoomBox_->setCurrentIndex(i);
    showPage(current_);
}

bool ReportPreviewDialog::print() {
    try {
        const std::string name = printer_->currentData().toString().toStdString();
        std::unique_ptr<PrintTarget> target = printers_->MakeTarget(name, CupsJobSettings{});
        // A missing target and a failed print share one message, while an exception shows its own
        // text; all three return false.
        if (!target || !doc_.Print(*target)) {
            prompter().error("The report could not be printed");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        prompter().error(e.what());
        return false;
    }
}

bool ReportPreviewDialog::exportTo(ExportKind kind, const std::filesystem::path& file) {
    // Success means that the export function did not throw; its exception text is what the user
    // sees.
    try {
        switch (kind) {
            case ExportKind::Pdf: mt::ExportReportPdf(doc_, file); break;
            case ExportKind::Csv: mt::ExportReportCsv(doc_, file); break;
            case ExportKind::Html: mt::ExportReportHtml(doc_, file); break;
        }
        return true;
    } catch (const std::exception& e) {
        prompter().error(e.what());
        return false;
    }
}

void ReportPreviewDialog::askExport(ExportKind kind) {
    // Indexed by ExportKind, so the order must match that enum: Pdf, Csv, Html.
    const char* filters[] = {"PDF files (*.pdf)", "CSV files (*.csv)", "HTML files (*.html *.htm)"};
    const QString file = QFileDialog::getSaveFileName(this, "Export", QString(), filters[static_cast<int>(kind)]);
    // A cancelled file dialog returns an empty name. The result can be ignored because exportTo
    // has already shown any error.
    if (!file.isEmpty()) exportTo(kind, file.toStdString());
}

void RunPrintReport(int pageIndex, const std::filesystem::path& programFolder, const std::filesystem::path& dataFolder,
                    QWidget* parent, PrintReportHooks hooks) {
    SelectReportDialog select(parent);
    // Preselects the type that belongs to the main window's current page; the user may still
    // change it.
    select.select(mt::ReportTypeForPage(pageIndex));
    const bool ok = hooks.ask ? hooks.ask(select) : select.exec() == QDialog::Accepted;
    if (!ok) return;
    const std::filesystem::path file = mt::ReportTemplateFolder(programFolder) / mt::ReportTemplateFile(select.selected());
    std::error_code ec;
    // The error_code overload does not throw for an unreadable path. This check stands outside the
    // try block, so such a path ends in the missing-template warning.
    if (!std::filesystem::exists(file, ec)) {
        prompter().warning(mt::MissingTemplateText(file));
        return;
    }
    try {
        const mt::ReportTemplate tmpl = mt::LoadReportTemplate(file);
        db::Database db(dataFolder);  // a session of its own
        const mt::ReportDocument doc(tmpl, mt::LoadReportData(db, tmpl), mt::ReportPrintTime());
        // Declared after the document it refers to, so it is destroyed first. Being a local, it is
        // gone once this block ends, and a show hook must be finished with it when it returns.
        ReportPreviewDialog preview(doc, hooks.printers, parent);
        if (hooks.show)
            hooks.show(preview);
        else
            preview.exec();
    } catch (const std::exception& e) {
        prompter().error(e.what());
    }
}

}  // namespace kv::ui
