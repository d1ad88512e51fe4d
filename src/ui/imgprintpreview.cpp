// The fax image print preview.
#include "ui/imgprintpreview.h"
#include "ui/guard.h"

#include "platform/prompter.h"
#include "storage/funcs.h"
#include "ui/barstyle.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <exception>

namespace kv::ui {

// For pages 2 to 3 in two copies, collated gives 2, 3, 2, 3 and uncollated gives 2, 2, 3, 3. Both
// ends are included; no copies, or `from` above `to`, gives an empty list.
std::vector<int> PreviewPrintOrder(int from, int to, int copies, bool collated) {
    std::vector<int> out;
    if (collated) {
        for (int k = 0; k < copies; ++k)
            for (int j = from; j <= to; ++j) out.push_back(j);
    } else {
        for (int j = from; j <= to; ++j)
            for (int k = 0; k < copies; ++k) out.push_back(j);
    }
    return out;
}

std::string PreviewMediaForPaperCode(int32_t code) {
    switch (code) {
        case 2:
        case 5: return "iso_a4_210x297mm";
        case 3: return "na_legal_8.5x14in";
        default: return "na_letter_8.5x11in";
    }
}

// The text is first drawn into a separate mask of the page's size, then each covered pixel is set
// to black in the page. This lets one drawing path serve both mono and colour pages. An empty page
// or text returns before anything changes, so the coded data are kept too.
void StampStatusText(fax::TImagePage& page, const std::string& text) {
    const int w = page.Width(), h = page.Height();
    if (w <= 0 || h <= 0 || text.empty()) return;
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t* cr = cairo_create(mask);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Arial 18");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);  // no wrap: what passes the edge is clipped
    cairo_move_to(cr, 0, 5);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_destroy(cr);
    // Cairo may hold back drawing; the flush makes sure it is in memory before the pixels are read
    // directly.
    cairo_surface_flush(mask);
    const unsigned char* data = cairo_image_surface_get_data(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    for (int y = 0; y < h; ++y) {
        // Cairo pads its rows to a multiple of four bytes, so a mask 1001 pixels wide has rows of
        // 1004 bytes. Stepping by the width instead would skew the text.
        const unsigned char* row = data + size_t(y) * size_t(stride);
        for (int x = 0; x < w; ++x) {
            // Letter edges are smoothed and come as partial coverage. A mono page has no grey, so
            // half coverage or more counts as black and the rest is left alone.
            if (row[x] < 128) continue;
            if (page.IsMono()) {
                // Eight pixels share a byte, leftmost in the highest bit: x = 10 is byte 1, bit
                // 0x80 >> 2 = 0x20. A set bit is black, and the OR keeps what was already black.
                page.Mono.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
            } else {
                // Three bytes per pixel with no padding between rows: at width 100, x = 5 and y =
                // 2 start at byte (200 + 5) * 3 = 615.
                uint8_t* p = page.Rgb.Pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
                p[0] = p[1] = p[2] = 0;
            }
        }
    }
    cairo_surface_destroy(mask);
    page.G4.clear();  // the coded data no longer match the picture
}

namespace {

// A QImage built on a buffer only points into it. copy() gives the result its own pixels, so it
// stays valid when the page is replaced or changed.
QImage toImage(const fax::TImagePage& page) {
    if (page.IsMono()) {
        const auto& bm = page.Mono;
        QImage image(bm.Bits.data(), bm.Width, bm.Height, bm.Stride, QImage::Format_Mono);
        // Index 0 is white and 1 is black, the same meaning StampStatusText() relies on when it
        // sets bits.
        image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
        return image.copy();
    }
    const auto& rgb = page.Rgb;
    // The row length is given because QImage would otherwise assume rows padded to four bytes,
    // which these are not.
    return QImage(rgb.Pixels.data(), rgb.Width, rgb.Height, rgb.Width * 3, QImage::Format_RGB888).copy();
}

}  // namespace

PreviewPrintDialog::PreviewPrintDialog(const std::vector<std::string>& printers, int pageCount, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("Print");
    auto* top = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    printer_ = new QComboBox(this);
    printer_->addItem("(Default printer)", QString());
    // The name is stored as item data beside the visible text, and printerName() reads the data.
    // The words "(Default printer)" can therefore never be taken for a printer's name.
    for (const auto& p : printers) printer_->addItem(QString::fromStdString(p), QString::fromStdString(p));
    form->addRow("Printer:", printer_);
    top->addLayout(form);

    auto* range = new QGroupBox("Print Range", this);
    auto* rl = new QVBoxLayout(range);
    all_ = new QRadioButton("&All", range);
    all_->setChecked(true);
    rl->addWidget(all_);
    auto* pagesRow = new QHBoxLayout;
    pages_ = new QRadioButton("Pa&ges from", range);
    from_ = new QSpinBox(range);
    to_ = new QSpinBox(range);
    // A page count of zero still gives the valid range 1 to 1.
    for (QSpinBox* s : {from_, to_}) s->setRange(1, std::max(1, pageCount));
    from_->setValue(1);
    // The value has to follow the range: a spin box starts with a maximum of 99, so 150 set
    // earlier would be cut to 99.
    to_->setValue(std::max(1, pageCount));
    pagesRow->addWidget(pages_);
    pagesRow->addWidget(from_);
    pagesRow->addWidget(new QLabel("to", range));
    pagesRow->addWidget(to_);
    pagesRow->addStretch();
    rl->addLayout(pagesRow);
    selection_ = new QRadioButton("&Selection", range);
    rl->addWidget(selection_);
    // Page numbers and selection only make sense with more than one page.
    const bool several = pageCount > 1;
    for (QWidget* w : {static_cast<QWidget*>(pages_), static_cast<QWidget*>(from_), static_cast<QWidget*>(to_),
                       static_cast<QWidget*>(selection_)})
        w->setEnabled(several);
    top->addWidget(range);

    auto* copiesRow = new QHBoxLayout;
    auto* copiesLabel = new QLabel("Number of &copies:", this);
    copiesRow->addWidget(copiesLabel);
    copies_ = new QSpinBox(this);
    copies_->setRange(1, 999);
    copiesLabel->setBuddy(copies_);  // the "&" marks its shortcut, not a letter to show
    copiesRow->addWidget(copies_);
    collate_ = new QCheckBox("C&ollate", this);
    collate_->setChecked(several);
    copiesRow->addWidget(collate_);
    copiesRow->addStretch();
    top->addLayout(copiesRow);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    top->addWidget(box);
}

PreviewPrintDialog::Range PreviewPrintDialog::range() const {
    if (pages_->isChecked()) return Range::Pages;
    if (selection_->isChecked()) return Range::Selection;
    return Range::All;
}

std::string PreviewPrintDialog::printerName() const { return printer_->currentData().toString().toStdString(); }

// A null factory is replaced by the system printers, so printers_ can be used without a check. The
// file is not opened here; that waits for the first show event.
ImgPrintPreview::ImgPrintPreview(std::string imageFile, int32_t paperSizeOption,
                                 std::shared_ptr<delivery::PrintTargetFactory> printers, QWidget* parent)
    : QDialog(parent), imageFile_(std::move(imageFile)), paperSizeOption_(paperSizeOption),
      printers_(printers ? std::move(printers) : delivery::SystemPrinters()) {
    setWindowTitle("Print Preview");
    setWindowState(Qt::WindowMaximized);
    auto* top = new QVBoxLayout(this);
    auto* bar = new QToolBar(this);
    print_ = AddToolButton(bar, "Print");
    bar->addSeparator();
    pageButtons_ = PageButtons::AddTo(bar);
    pageButtons_.label->setText("Page 1 of 1");
    bar->addSeparator();
    close_ = AddToolButton(bar, "Close");
    bar->addSeparator();
    check_ = new QCheckBox("&Print Status on Image", bar);
    // A widget in a tool bar is shown and hidden through the action addWidget() returns, so the
    // action is kept as well as the check box.
    checkAction_ = bar->addWidget(check_);
    checkAction_->setVisible(false);
    top->addWidget(bar);
    scroll_ = new QScrollArea(this);
    scroll_->setAlignment(Qt::AlignHCenter);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A page taller than the window scrolls, so its last line can be read whole.
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_ = new QLabel(scroll_);
    // The scroll area does not resize its widget by default, so fitToWidth() sets the label's size
    // itself.
    scroll_->setWidget(view_);
    top->addWidget(scroll_, 1);
    status_ = new QStatusBar(this);
    status_->addWidget(new QLabel(status_), 1);
    status_->addWidget(new QLabel(status_), 1);
    top->addWidget(status_);
    ApplyBarStyle(*bar);
    ApplyStatusBarStyle(*status_);

    setMinimumSize(760, 900);  // the whole tool bar and a readable page when not maximized

    connect(pageButtons_.first, &QToolButton::clicked, this, guard("firstClicked", [this] {
        current_ = 1;
        showPage();
    }));
    connect(pageButtons_.previous, &QToolButton::clicked, this, guard("previousClicked", [this] {
        // The page number is held within the range at both ends: Previous on page 1 draws page 1
        // again, and Next on the last page stays there.
        current_ = std::max(1, current_ - 1);
        showPage();
    }));
    connect(pageButtons_.next, &QToolButton::clicked, this, guard("nextClicked", [this] {
        current_ = std::min(pageCount_, current_ + 1);
        showPage();
    }));
    connect(pageButtons_.last, &QToolButton::clicked, this, guard("lastClicked", [this] {
        current_ = pageCount_;
        showPage();
    }));
    connect(check_, &QCheckBox::toggled, this, guard("checkToggled", [this](bool on) {
        if (on == printStatus_) return;
        printStatus_ = on;
        renderPage(current_);
    }));
    connect(print_, &QToolButton::clicked, this, guard("printClicked", [this] { printClick(); }));
    connect(close_, &QToolButton::clicked, this, &QDialog::reject);
}

// The signal is blocked so that setting the box does not draw a page, perhaps before the file has
// been opened. The handler then cannot update printStatus_, so it is copied here; the change shows
// at the next renderPage().
void ImgPrintPreview::SetPrintStatusOption(bool show) {
    statusShown_ = show;
    checkAction_->setVisible(show);
    const QSignalBlocker quiet(check_);
    check_->setChecked(show);
    printStatus_ = check_->isChecked();
}

bool ImgPrintPreview::statusOptionShown() const { return checkAction_->isVisible(); }

void ImgPrintPreview::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!firstActivation_) return;
    // A window can be shown more than once, but the file's pages are counted only the first time.
    // The flag is cleared before the attempt, so a failed open is not repeated at the next show.
    firstActivation_ = false;
    try {
        pageCount_ = fax::OpenImagePages(imageFile_)->PageCount();
    } catch (const std::exception& ex) {
        prompter().error(ex.what());
        // With no pages, showPage() draws nothing and printClick() returns at once.
        pageCount_ = 0;
    }
    current_ = 1;
    showPage();
}

void ImgPrintPreview::showPage() {
    pageButtons_.Show(current_, pageCount_);
    if (pageCount_ > 0) renderPage(current_);
}

// The page is read from the file again each time, so the stamp always goes onto an unstamped
// picture and clearing the check box really removes it. The stamp is drawn before the conversion,
// so the view and the printer get the same page. If reading fails, the error is shown and the page
// already held stays.
void ImgPrintPreview::renderPage(int n) {
    try {
        page_ = fax::OpenImagePages(imageFile_)->Page(n);
    } catch (const std::exception& ex) {
        prompter().error(ex.what());
        return;
    }
    if (statusShown_ && printStatus_) StampStatusText(page_, statusText_);
    image_ = toImage(page_);
    fitToWidth();
}

void ImgPrintPreview::fitToWidth() {
    // Resize events can arrive before the first page has been drawn.
    if (image_.isNull()) return;
    // The page fills the width; when it is taller than the window, the width left beside
    // the scroll bar.
    const int frame = 2 * scroll_->frameWidth();
    int width = scroll_->width() - frame;
    // Tests whether the page, scaled to this width, is taller than the window, without dividing. A
    // 1728 by 2200 image at width 864 becomes 1100 high; in a height of 1000 it needs the scroll
    // bar, so its width is taken off. The 64-bit products keep large images from overflowing.
    if (int64_t(image_.height()) * width > int64_t(image_.width()) * (scroll_->height() - frame))
        width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_->verticalScrollBar());
    // Keeps the width positive in a very small window.
    width = std::max(50, width);
    // Scaled from the full image and not from the picture on show, so repeated resizing loses no
    // sharpness.
    const QImage scaled = image_.scaledToWidth(width, Qt::SmoothTransformation);
    view_->setPixmap(QPixmap::fromImage(scaled));
    view_->resize(scaled.size());
}

void ImgPrintPreview::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    fitToWidth();
}

// Cancelling the choices leaves the preview open with printed_ false. Once a job has been tried,
// the preview closes whether it worked or not, and printed() tells the caller which.
void ImgPrintPreview::printClick() {
    printed_ = false;
    if (pageCount_ <= 0) return;
    // The paper goes with this job only; the printer's own settings stay as they are.
    const std::string media = PreviewMediaForPaperCode(ChoosePaperSize(page_.Height(), paperSizeOption_));
    PreviewPrintDialog dialog(printers_->PrinterNames(), pageCount_, this);
    const bool ok = askPrint ? askPrint(dialog) : dialog.exec() == QDialog::Accepted;
    if (!ok) return;
    int from = 1, to = pageCount_;
    if (dialog.range() == PreviewPrintDialog::Range::Pages) {
        from = std::clamp(dialog.fromPage()->value(), 1, pageCount_);
        // `to` is limited to at least `from`, so the range is never empty: from 5 to 2 on an
        // eight-page fax prints page 5.
        to = std::clamp(dialog.toPage()->value(), from, pageCount_);
    } else if (dialog.range() == PreviewPrintDialog::Range::Selection) {
        // The selection is the page on display.
        from = to = current_;
    }
    const std::vector<int> order = PreviewPrintOrder(from, to, dialog.copies()->value(), dialog.collate()->isChecked());
    try {
        delivery::TDibGraphicPrinter printer(printers_);
        printer.SetPrintMode(0);
        printer.PrinterName = dialog.printerName();
        printer.Media = media;
        printer.Title = "Print Preview";
        for (size_t i = 0; i < order.size(); ++i) {
            current_ = order[i];
            renderPage(current_);  // the view follows the printed page
            // The three flags mark the sheet's place in the job. Of three sheets, the first has
            // FirstPage, the second and third have NewPage, and the third also has LastPage; a
            // single sheet is both first and last and has no NewPage.
            printer.FirstPage = i == 0;
            printer.LastPage = i + 1 == order.size();
            printer.NewPage = i > 0;
            printer.PrintGraphic(page_);
        }
        // Reached only when no sheet threw, so a job that failed halfway does not count as
        // printed.
        printed_ = true;
    } catch (const std::exception& ex) {
        prompter().error(ex.what());
    }
    // The label alone is set, since showPage() would read and draw the page once more.
    pageButtons_.label->setText(QString("Page %1 of %2").arg(current_).arg(pageCount_));
    // Queued, so the dialog closes from the event loop after this click handler has returned.
    QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
}

}  // namespace kv::ui
