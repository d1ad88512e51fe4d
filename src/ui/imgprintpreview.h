// "Print Preview": a fax image (multi-page TIFF) page by page, optionally stamped with a
// status line, printed through the page printer with the printer, page range, copies and
// collation asked for, on paper of the size the image needs. The paper goes with the job;
// no printer's stored defaults are touched.
#pragma once

#include "delivery/tifprint.h"
#include "fax/imaging/kvimgadmin.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolButton>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/pagebuttons.h"

namespace kv::ui {

// The pages of a print run in printing order: collated, each copy runs through the range;
// otherwise each page is repeated `copies` times before the next.
std::vector<int> PreviewPrintOrder(int from, int to, int copies, bool collated);
// The media of a paper code: 2 and 5 A4, 3 legal, anything else letter.
std::string PreviewMediaForPaperCode(int32_t code);
// Draws `text` (lines split at line breaks, clipped at the page's right edge) in Arial 18
// from the top left of the page, 5 pixels down, into the page's own image.
void StampStatusText(fax::TImagePage& page, const std::string& text);

// The print choices: printer, range, copies and collation.
class PreviewPrintDialog : public QDialog {
    Q_OBJECT
public:
    enum class Range { All, Pages, Selection };
    PreviewPrintDialog(const std::vector<std::string>& printers, int pageCount, QWidget* parent = nullptr);
    QComboBox* printer() const { return printer_; }
    QRadioButton* allPages() const { return all_; }
    QRadioButton* pageNumbers() const { return pages_; }
    QRadioButton* selection() const { return selection_; }
    QSpinBox* fromPage() const { return from_; }
    QSpinBox* toPage() const { return to_; }
    QSpinBox* copies() const { return copies_; }
    QCheckBox* collate() const { return collate_; }
    Range range() const;
    std::string printerName() const;  // empty: the default printer

private:
    QComboBox* printer_;
    QRadioButton* all_;
    QRadioButton* pages_;
    QRadioButton* selection_;
    QSpinBox* from_;
    QSpinBox* to_;
    QSpinBox* copies_;
    QCheckBox* collate_;
};

class ImgPrintPreview : public QDialog {
    Q_OBJECT
public:
    // `paperSizeOption` is the server's paper-size option (letter, A4, legal, or by length).
    ImgPrintPreview(std::string imageFile, int32_t paperSizeOption,
                    std::shared_ptr<delivery::PrintTargetFactory> printers = delivery::SystemPrinters(),
                    QWidget* parent = nullptr);

    void setStatusText(std::string text) { statusText_ = std::move(text); }
    // Shows the stamp check box (a sent fax with the stamp setting on) and sets it.
    void SetPrintStatusOption(bool show);
    bool printed() const { return printed_; }
    int pageCount() const { return pageCount_; }
    int currentPage() const { return current_; }

    // Runs the print choices; modal by default, replaceable for tests.
    std::function<bool(PreviewPrintDialog&)> askPrint;
    void printClick();
    void showPage();

    QToolButton* printButton() const { return print_; }
    QToolButton* firstButton() const { return pageButtons_.first; }
    QToolButton* previousButton() const { return pageButtons_.previous; }
    QToolButton* nextButton() const { return pageButtons_.next; }
    QToolButton* lastButton() const { return pageButtons_.last; }
    QToolButton* closeButton() const { return close_; }
    QLabel* pageLabel() const { return pageButtons_.label; }
    QCheckBox* statusCheck() const { return check_; }
    // Whether the check box is offered on the tool bar.
    bool statusOptionShown() const;
    // The page on display, as drawn (with the stamp when it is on).
    const fax::TImagePage& pageShown() const { return page_; }

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void renderPage(int n);
    void fitToWidth();
    std::string imageFile_;
    int32_t paperSizeOption_;
    std::shared_ptr<delivery::PrintTargetFactory> printers_;
    int pageCount_ = 0;
    int current_ = 1;
    bool firstActivation_ = true;
    bool statusShown_ = false;
    bool printStatus_ = false;
    std::string statusText_;
    bool printed_ = false;
    fax::TImagePage page_;
    QImage image_;
    QToolButton* print_;
    QToolButton* close_;
    PageButtons pageButtons_;
    QCheckBox* check_;
    QAction* checkAction_;
    QScrollArea* scroll_;
    QLabel* view_;
    QStatusBar* status_;
};

}  // namespace kv::ui
