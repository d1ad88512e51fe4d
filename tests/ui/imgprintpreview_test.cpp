// The fax image print preview under the offscreen platform: a real multi-page TIFF file,
// printers that write each job into a PDF file, and the printed pages told apart by what
// pdftoppm renders of them.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/imgprintpreview.h"

#include "fax/imaging/converter.h"

#include "delivery/print_support.h"
#include "platform/prompter.h"
#include "support/tempdir.h"
#include "support/processstate.h"

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QScrollArea>
#include <QScrollBar>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using kv::ui::ImgPrintPreview;
using kv::ui::PreviewPrintDialog;

// Media names in the self-describing form CUPS uses. The tests compare them as text with what the
// preview puts into the job settings, so the spelling must match exactly.
constexpr const char* kLetter = "na_letter_8.5x11in";
constexpr const char* kA4 = "iso_a4_210x297mm";
constexpr const char* kLegal = "na_legal_8.5x14in";

// A blank page with one block whose height tells the page number (40 lines per number).
kv::fax::TImagePage numberedPage(int number, int height = 2100) {
    // The block spans columns 400 to 599 and starts at row 300, so page 3 is black from row 300 to
    // 419. The number is not checked against the height: a page of 2100 rows has room for numbers
    // up to 45, and a higher one would write past Bits.
    kv::fax::TImagePage page;
    auto& bm = page.Mono;
    bm.Width = 1728;
    bm.Height = height;
    // One bit per pixel gives 216 bytes a row. The leftmost pixel is the highest bit of its byte,
    // hence the mask 0x80 >> (x & 7) below, and a set bit is black.
    bm.Stride = 1728 / 8;
    bm.Bits.assign(size_t(bm.Stride) * size_t(height), 0);
    for (int y = 300; y < 300 + 40 * number; ++y)
        for (int x = 400; x < 600; ++x) bm.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
    return page;
}

// Rows of each page of a PDF, rendered in grey at 50 dpi, that hold a dark pixel (below
// half grey: the light tone a renderer may give an image's background does not count).
std::vector<std::vector<int>> darkRows(const fs::path& pdf, const fs::path& work) {
    // One .pgm file is written per page into the work folder, under the prefix "pg". The folder
    // should hold no other .pgm files, since the loop below takes them all for pages.
    kvtest::runCommand("pdftoppm -gray -r 50 '" + pdf.string() + "' '" + (work / "pg").string() + "'");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path().extension() == ".pgm") files.push_back(e.path());
    // Directory order is unspecified. Sorting by name gives page order because pdftoppm pads its
    // page numbers to equal width.
    std::sort(files.begin(), files.end());
    std::vector<std::vector<int>> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string magic;
        int w = 0, h = 0, max = 0;
        in >> magic >> w >> h >> max;
        // One whitespace byte separates the header from the pixels. Left unread, it would shift
        // the whole image by one pixel.
        in.get();
        std::vector<unsigned char> px(size_t(w) * size_t(h));
        in.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
        std::vector<int> rows;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (px[size_t(y) * size_t(w) + size_t(x)] < 128) {
                    rows.push_back(y);
                    // One dark pixel is enough, so a row is listed once and the list stays in
                    // ascending order, which lets printedNumbers use its ends as the block's
                    // edges.
                    break;
                }
        // A page with no dark pixel still adds an empty list, so the index in the result remains
        // the page's position in the PDF.
        out.push_back(rows);
        // Removing the rendered page lets a later call use the same work folder without counting
        // it again.
        fs::remove(f);
    }
    return out;
}

// The page numbers of a printed PDF, read back from the block heights.
std::vector<int> printedNumbers(const fs::path& pdf, const fs::path& work) {
    // The distance from first to last dark row is the block height: page 3 has 120 lines, about 30
    // rows at 50 dpi, so 30 / 10 gives 3. Rounding absorbs a few rows of blur at the edges. A
    // blank page reads as 0, and a status stamp would spoil the result because it adds dark rows
    // above the block.
    std::vector<int> out;
    for (const auto& rows : darkRows(pdf, work))
        out.push_back(rows.empty() ? 0 : int(std::lround((rows.back() - rows.front() + 1) / 10.0)));  // 40 lines at 200 dpi = 10 px at 50
    return out;
}

// Holds what a preview test needs for its whole run. Member order matters: dir must come before
// fax, whose initializer uses its path.
struct PreviewFixture {
    kvtest::ProcessState state;
    kvtest::TempDir dir{"kvpreview"};
    std::shared_ptr<kvtest::PdfPrinters> printers;
    std::shared_ptr<kv::HeadlessPrompter> prompts = std::make_shared<kv::HeadlessPrompter>();
    fs::path fax = dir.path() / "fax.tif";
    explicit PreviewFixture(int pages, int height = 2100) {
        kvtest::uiApp();
        fs::create_directories(dir.path() / "jobs");
        printers = std::make_shared<kvtest::PdfPrinters>(dir.path() / "jobs", std::vector<std::string>{"Office"}, 100);
        std::vector<kv::fax::TImagePage> list;
        // Pages are numbered from 1, so the block on a printed page gives its position in the fax
        // directly.
        for (int i = 1; i <= pages; ++i) list.push_back(numberedPage(i, height));
        kvtest::writeTiff(fax, list);
        // Prompts raised by the preview now land in this object, where a test can count them
        // through records().
        state.prompter(prompts);
    }
};

// A page of 60 text lines is taller than the window: it scrolls down to its last line, whose
// descenders ("Wy") show whole, read back from the pixels on the screen.
TEST(ImgPrintPreview, ATallTextPageScrollsToTheWholeOfItsLastLine) {
    kvtest::uiApp();
    kvtest::TempDir dir;
    std::string text;
    for (int i = 1; i <= 60; ++i) text += "Line " + std::to_string(i) + " Wy\r\n";
    std::ofstream(dir / "text.txt", std::ios::binary) << text;
    auto rec = kv::fax::InitTextConverter();
    // With 60 lines to a page the whole text lands on one page, which the height check below
    // relies on: 60 lines of 16 rows, doubled, are 1920.
    kv::fax::SetTextLinesPerPage(*rec, 60);
    ASSERT_EQ(kv::fax::ConvertDocument(*rec, (dir / "text.txt").string(), (dir / "text.apf").string()), 0);
    // The null printer factory is enough here because this test doesn't print.
    ImgPrintPreview preview((dir / "text.apf").string(), 0, nullptr);
    preview.show();
    ASSERT_EQ(preview.pageShown().Height(), 60 * 16 * 2);  // normal resolution, rows doubled
    auto* area = preview.findChild<QScrollArea*>();
    ASSERT_NE(area, nullptr);
    // Pending layout events must run first, otherwise the scroll bar's maximum may not yet reflect
    // the page's size.
    QApplication::processEvents();
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    QApplication::processEvents();
    // The lowest dark row of the page as drawn, and of what the window shows of it.
    auto lowestDark = [](const QImage& img) {
        for (int y = img.height() - 1; y >= 0; --y)
            for (int x = 0; x < img.width(); ++x)
                if (qGray(img.pixel(x, y)) < 128) return y;
        return -1;
    };
    // Grabbing the inner widget draws the full page, including what is scrolled out of sight;
    // grabbing the viewport further down gives just the visible part.
    const QImage page = area->widget()->grab().toImage();
    const int pageBottom = lowestDark(page);
    ASSERT_GT(pageBottom, page.height() - 8);  // the descenders end the page
    const QImage shown = area->viewport()->grab().toImage();
    // The offset turns a page row into a window row. If a page of 1920 rows were shown in a window
    // of 600, top would be -1320 and page row 1915 would appear at window row 595.
    const int top = area->widget()->y();  // negative once scrolled
    EXPECT_EQ(lowestDark(shown), pageBottom + top) << "page " << page.height() << " rows, window " << shown.height();
    EXPECT_LE(page.height() + top, shown.height());
    kvtest::screenshot(preview, "imgprintpreview_text_page_end");
}

TEST(ImgPrintPreview, PrintDialogLabelsShowTheirWordsAndTheirShortcutsReachTheirFields) {
    kvtest::uiApp();
    PreviewPrintDialog d({"Office", "Home"}, 3);
    d.show();
    // Keyboard focus and Alt shortcuts work in the active window, so the key presses below depend
    // on this.
    QApplication::setActiveWindow(&d);
    // A label shows an "&" as a letter unless it has a buddy to give its shortcut to.
    for (QLabel* label : d.findChildren<QLabel*>()) {
        const QString text = label->text();
        const bool mnemonic = text.contains(QRegularExpression("&[^&]"));
        if (mnemonic) {
            EXPECT_NE(label->buddy(), nullptr) << text.toStdString() << " shows its \"&\"";
        }
    }
    struct Case {
        Qt::Key key;
        QWidget* field;
    } cases[] = {{Qt::Key_C, d.copies()}, {Qt::Key_O, d.collate()}};
    for (const auto& c : cases) {
        // Focus starts from the printer box for each key, so a field that already had it can't
        // pass by accident.
        d.printer()->setFocus();
        QTest::keyClick(&d, c.key, Qt::AltModifier);
        EXPECT_TRUE(c.field->hasFocus()) << "Alt+" << QKeySequence(c.key).toString().toStdString();
    }
    kvtest::screenshot(d, "imgprintpreview_print_dialog");
}

TEST(ImgPrintPreview, PrintOrderAndPaperCodes) {
    // The arguments are first page, last page, copies and collation. Collated repeats the whole
    // range, uncollated repeats each page before going on to the next.
    EXPECT_EQ(kv::ui::PreviewPrintOrder(2, 3, 2, true), (std::vector<int>{2, 3, 2, 3}));
    EXPECT_EQ(kv::ui::PreviewPrintOrder(2, 3, 2, false), (std::vector<int>{2, 2, 3, 3}));
    EXPECT_EQ(kv::ui::PreviewPrintOrder(4, 4, 3, true), (std::vector<int>{4, 4, 4}));
    // Here the function gets a code and no page length, so 4 yields letter and 5 yields A4. When a
    // preview prints, a long page turns both into legal, as the selection test shows. Code 0 falls
    // back to letter.
    const std::pair<int, const char*> media[] = {{1, kLetter}, {2, kA4}, {3, kLegal}, {4, kLetter}, {5, kA4}, {0, kLetter}};
    for (const auto& [code, name] : media) EXPECT_EQ(kv::ui::PreviewMediaForPaperCode(code), name) << code;
}

TEST(ImgPrintPreview, PagesTwoToThreeInTwoCopiesAreOneDocumentCollatedOrNot) {
    PreviewFixture f(5);
    for (const bool collated : {true, false}) {
        SCOPED_TRACE(collated ? "collated" : "not collated");
        ImgPrintPreview preview(f.fax.string(), 5, f.printers);
        preview.show();
        ASSERT_EQ(preview.pageCount(), 5);
        EXPECT_EQ(preview.pageLabel()->text(), "Page 1 of 5");
        // The callback stands in for the user at the print dialog: it sets the fields, then
        // returns true for Print or false for Cancel.
        preview.askPrint = [&](PreviewPrintDialog& d) {
            EXPECT_TRUE(d.pageNumbers()->isEnabled());
            EXPECT_TRUE(d.collate()->isChecked()) << "preset with several pages";
            // Entry 0 is the default printer, which a job records as an empty name, so the
            // factory's first named printer is at index 1.
            d.printer()->setCurrentIndex(1);
            d.pageNumbers()->setChecked(true);
            d.fromPage()->setValue(2);
            d.toPage()->setValue(3);
            d.copies()->setValue(2);
            d.collate()->setChecked(collated);
            return true;
        };
        // Both rounds share one fixture and its job list keeps growing, so the check is for one
        // more job than before, and the newest is at the back.
        const size_t before = f.printers->Jobs().size();
        preview.printClick();
        EXPECT_TRUE(preview.printed());
        const auto jobs = f.printers->Jobs();
        ASSERT_EQ(jobs.size(), before + 1) << "one document";
        EXPECT_EQ(jobs.back().printer, "Office");
        EXPECT_EQ(jobs.back().settings.Media, kA4) << "2100 lines under 'A4 or legal by length'";
        kvtest::TempDir work("kvink");
        EXPECT_EQ(printedNumbers(jobs.back().file, work.path()),
                  collated ? (std::vector<int>{2, 3, 2, 3}) : (std::vector<int>{2, 2, 3, 3}));
        EXPECT_EQ(preview.currentPage(), 3) << "the view shows the last printed page";
        kvtest::screenshot(preview, collated ? "imgprintpreview_printed_collated" : "imgprintpreview_printed");
    }
}

TEST(ImgPrintPreview, SelectionPrintsThePageOnDisplayAndTheImageChoosesThePaper) {
    // Options 1 to 3 give letter, A4 and legal for the same 2100 lines. Options 4 and 5 look at
    // the length: 2100 lines stay on letter or A4, while 3000 lines go to legal under either.
    const struct {
        int height;
        int option;
        const char* media;
    } cases[] = {{2100, 5, kA4}, {3000, 5, kLegal}, {2100, 4, kLetter}, {3000, 4, kLegal}, {2100, 1, kLetter},
                 {2100, 2, kA4}, {2100, 3, kLegal}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " lines, option " + std::to_string(c.option));
        PreviewFixture f(3, c.height);
        ImgPrintPreview preview(f.fax.string(), c.option, f.printers);
        preview.show();
        // Moving to page 2 first makes the result telling: a selection that ignored the display
        // and printed page 1 would read back as 1.
        preview.nextButton()->click();
        preview.askPrint = [](PreviewPrintDialog& d) {
            d.selection()->setChecked(true);
            return true;
        };
        preview.printClick();
        ASSERT_EQ(f.printers->Jobs().size(), 1u);
        EXPECT_EQ(f.printers->Jobs()[0].settings.Media, c.media);
        EXPECT_EQ(f.printers->Jobs()[0].printer, "") << "the default printer";
        kvtest::TempDir work("kvink");
        EXPECT_EQ(printedNumbers(f.printers->Jobs()[0].file, work.path()), std::vector<int>{2});
        kvtest::screenshot(preview, "imgprintpreview_selection_" + std::to_string(c.height) + "_" +
                                        std::to_string(c.option));
    }
}

TEST(ImgPrintPreview, OnePageNavigationCancelAndTheStamp) {
    PreviewFixture f(1);
    ImgPrintPreview preview(f.fax.string(), 1, f.printers);
    // The text alone doesn't stamp the page; the status option must also be shown and checked, as
    // the steps below prove one by one.
    preview.setStatusText("12/16/2026 10:30 Acme Ltd 555-0101 Success");
    preview.show();
    EXPECT_EQ(preview.windowTitle(), "Print Preview");
    EXPECT_EQ(preview.pageLabel()->text(), "Page 1 of 1");
    for (QToolButton* b : {preview.firstButton(), preview.previousButton(), preview.nextButton(), preview.lastButton()})
        EXPECT_FALSE(b->isEnabled());
    EXPECT_FALSE(preview.statusOptionShown());
    // Counts black pixels in the top 60 rows. The numbered block begins at row 300, so anything
    // found here comes from the stamp. The image is fetched anew on each call because redrawing
    // changes it.
    const auto blackAtTop = [&] {
        const auto& bm = preview.pageShown().Mono;
        int n = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < bm.Width; ++x) n += bm.Black(x, y);
        return n;
    };
    EXPECT_EQ(blackAtTop(), 0) << "the option hidden: no stamp";

    preview.askPrint = [](PreviewPrintDialog& d) {
        EXPECT_FALSE(d.pageNumbers()->isEnabled());
        EXPECT_FALSE(d.selection()->isEnabled());
        EXPECT_FALSE(d.collate()->isChecked());
        return false;  // Cancel
    };
    preview.printClick();
    EXPECT_FALSE(preview.printed());
    EXPECT_TRUE(f.printers->Jobs().empty());

    preview.SetPrintStatusOption(true);
    EXPECT_TRUE(preview.statusOptionShown());
    EXPECT_TRUE(preview.statusCheck()->isChecked());
    // The page is redrawn explicitly after the option is switched on. Toggling the check box
    // further down needs no such call, as the image follows it at once.
    preview.showPage();
    EXPECT_GT(blackAtTop(), 200) << "the stamp is in the page image";
    QApplication::processEvents();
    EXPECT_TRUE(preview.statusCheck()->isVisible());
    kvtest::screenshot(preview, "imgprintpreview_stamp");
    preview.statusCheck()->setChecked(false);
    EXPECT_EQ(blackAtTop(), 0);
    preview.statusCheck()->setChecked(true);
    preview.askPrint = [](PreviewPrintDialog&) { return true; };
    preview.printClick();
    ASSERT_TRUE(preview.printed());
    kvtest::TempDir work("kvink");
    const auto rows = darkRows(f.printers->Jobs().at(0).file, work.path());
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_FALSE(rows[0].empty());
    EXPECT_LT(rows[0].front(), 20) << "the stamp printed at the top of the page";
}

// Printers whose every job goes to a file that cannot be written.
class BrokenPrinters : public kv::delivery::PrintTargetFactory {
public:
    std::vector<std::string> PrinterNames() override { return {}; }
    std::unique_ptr<kv::PrintTarget> MakeTarget(const std::string&, const kv::CupsJobSettings&) override {
        // The folder itself is missing, so the file can't be created whatever rights the test runs
        // with.
        return std::make_unique<kv::PdfPrintTarget>("/nonexistent-folder/job.pdf");
    }
};

TEST(ImgPrintPreview, AFailedPrintIsReportedNotPrintedAndTheWindowStillClosesWhileCancelKeepsItOpen) {
    PreviewFixture f(2);
    ImgPrintPreview preview(f.fax.string(), 1, std::make_shared<BrokenPrinters>());
    preview.show();
    kvtest::screenshot(preview, "imgprintpreview_broken_printer");
    preview.askPrint = [](PreviewPrintDialog&) { return false; };
    preview.printClick();
    // A posted close request takes effect when events are processed. Without this step the window
    // would still be visible even if cancelling had asked it to close.
    QApplication::processEvents();
    EXPECT_TRUE(preview.isVisible()) << "cancelled: nothing printed, the window stays";
    preview.askPrint = [](PreviewPrintDialog&) { return true; };
    preview.printClick();
    EXPECT_FALSE(preview.printed());
    // Exactly one record also shows that the cancelled attempt before it raised no prompt.
    ASSERT_EQ(f.prompts->records().size(), 1u);
    EXPECT_EQ(f.prompts->records()[0].kind, kv::PromptKind::Error);
    QApplication::processEvents();
    EXPECT_FALSE(preview.isVisible()) << "the close request is posted after a print run, failed or not";
}

}  // namespace
