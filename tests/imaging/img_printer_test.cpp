// The fax printer on the PDF print target: sheets and the order of pages on them, header
// and footer texts, actual size and fit, events, the print log and a cancelled job; and
// the CUPS job options, which need no print server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "fax/imaging/faxprinter.h"
#include "imaging_support.h"
#include "platform/printtarget.h"
#include "support/tempdir.h"

using namespace kv::fax;
namespace fs = std::filesystem;

namespace {

// Prints generated faxes into PDF files and judges the result by what poppler's command line tools
// say about them. The helpers in this namespace turn that output into words with positions, footer
// positions, page counts and image resolutions. A test makes a fax, connects a target and a file
// name to the printer, sets its options, calls PrintFaxFile and then reads the PDF. Positions are
// in points from the top left corner of the sheet, so a smaller y is higher up. Margin tags and
// CUPS options are checked directly, without a print job.
struct Word {
    double x, y;
    std::string text;
};

// Words of every page of a PDF with their positions (pdftotext -bbox), in reading order.
std::vector<std::vector<Word>> pdfWords(const std::string& pdf) {
    const std::string html = kvtest::runCommand("pdftotext -bbox '" + pdf + "' -");
    std::vector<std::vector<Word>> pages;
    // The two alternatives are told apart by group 1: a page tag leaves it unmatched, with length
    // 0, while a word tag fills all three groups. One pass over the output therefore keeps the
    // words grouped by page.
    std::regex re(R"re(<page |<word xMin="([0-9.]+)" yMin="([0-9.]+)"[^>]*>([^<]*)</word>)re");
    for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) {
        if ((*it)[1].length() == 0) {
            pages.emplace_back();
            continue;
        }
        // A word found before the first page tag is dropped, because there is no page yet to hold
        // it.
        if (!pages.empty()) pages.back().push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]});
    }
    return pages;
}

// Position of the footer "PAGE: n of m" for each n on a sheet.
std::map<int, Word> footers(const std::vector<Word>& words) {
    std::map<int, Word> out;
    // The number is taken from the word after "PAGE:", so the loop stops one word early; writing
    // the bound as i + 1 also keeps an empty list from wrapping around. The words "PAGE:", "3",
    // "of", "5" give entry 3 with the position of "PAGE:".
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i].text == "PAGE:") out[std::stoi(words[i + 1].text)] = words[i];
    return out;
}

int pdfPages(const std::string& pdf) {
    std::smatch m;
    const std::string info = kvtest::runCommand("pdfinfo '" + pdf + "'");
    // Without a "Pages:" line the result is -1, which no expected count equals, so the calling
    // check fails instead of std::stoi throwing.
    return std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")) ? std::stoi(m[1]) : -1;
}

// x-ppi and y-ppi of each image placed in the PDF (pdfimages -list).
std::vector<std::pair<int, int>> imagePpi(const std::string& pdf) {
    std::vector<std::pair<int, int>> out;
    const std::string list = kvtest::runCommand("pdfimages -list '" + pdf + "'");
    // A match has to begin with a line break and two numbers, which skips the table's heading
    // lines. Group 1 is the encoding and goes unused; groups 2 and 3 are the two resolutions.
    std::regex re(R"(\n\s*\d+\s+\d+\s+image\s+\d+\s+\d+\s+\S+\s+\d+\s+\d+\s+(\S+)\s+\S+\s+\d+\s+\d+\s+(\d+)\s+(\d+))");
    for (std::sregex_iterator it(list.begin(), list.end(), re), end; it != end; ++it)
        out.emplace_back(std::stoi((*it)[2]), std::stoi((*it)[3]));
    return out;
}

}  // namespace

// Five pages fill portrait sheets as 4 + 1 and landscape sheets as 2 + 2 + 1, hence 2 and 3
// sheets.
TEST(ImgPrinter, FourUpSheetsHoldThePagesInOrderWithTheirMargins) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fax.apf").string();
    kvtest::makeApf(apf, 5, false, 1100, 4);

    struct Case {
        const char* name;
        bool landscape;
        int sheets;
    } cases[] = {{"portrait", false, 2}, {"landscape", true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kv::PaperInfo paper;
        if (c.landscape) {
            // Sheet size and printable size are swapped together with setting the flag, so the
            // three agree about the orientation.
            std::swap(paper.WidthPt, paper.HeightPt);
            std::swap(paper.PrintWidthPt, paper.PrintHeightPt);
            paper.Landscape = true;
        }
        const std::string pdf = (dir / (std::string(c.name) + ".pdf")).string();
        kv::PdfPrintTarget target(pdf, paper);
        TFxFaxPrinter prn;
        prn.SetTarget(&target);
        prn.SetFileName(apf);
        prn.MultiPage = true;
        prn.PrintFaxFile();
        EXPECT_EQ(pdfPages(pdf), c.sheets);

        const auto sheets = pdfWords(pdf);
        // These are ASSERTs because the lines below index the sheets and call at() on the footers,
        // which would throw for a page that is not there.
        ASSERT_EQ(sheets.size(), size_t(c.sheets));
        const double midX = paper.WidthPt / 2, midY = paper.HeightPt / 2;
        const auto first = footers(sheets[0]);
        if (!c.landscape) {
            ASSERT_EQ(first.size(), 4u);
            // top left, top right, bottom left, bottom right
            EXPECT_TRUE(first.at(1).x < midX && first.at(1).y < midY);
            EXPECT_TRUE(first.at(2).x > midX && first.at(2).y < midY);
            EXPECT_TRUE(first.at(3).x < midX && first.at(3).y > midY);
            EXPECT_TRUE(first.at(4).x > midX && first.at(4).y > midY);
            // The fifth page does not fit among the four of the first sheet and must open the
            // second.
            EXPECT_EQ(footers(sheets[1]).count(5), 1u);
        } else {
            ASSERT_EQ(first.size(), 2u);
            EXPECT_LT(first.at(1).x, midX);
            EXPECT_GT(first.at(2).x, midX);
            EXPECT_EQ(footers(sheets[1]).count(3), 1u);
        }
        // The footer reads "PAGE: 1 of 5" and the header names the file.
        const std::string text = kvtest::runCommand("pdftotext -f 1 -l 1 '" + pdf + "' -");
        EXPECT_NE(text.find("PAGE: 1 of 5"), std::string::npos) << text;
        EXPECT_NE(text.find("FILE: " + apf), std::string::npos) << text;
    }
}

TEST(ImgPrinter, ActualSizeAndFitToPage) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fax.apf").string();
    kvtest::makeApf(apf, 2, false, 1100, 8);
    kv::PaperInfo paper;  // A4 at 600 dpi
    {
        // Actual size: a 1728-pixel line is 5184 dots at 600 dpi, i.e. 200 pixels an inch.
        const std::string pdf = (dir / "actual.pdf").string();
        kv::PdfPrintTarget target(pdf, paper);
        TFxFaxPrinter prn;
        prn.SetTarget(&target);
        prn.SetFileName(apf);
        // With header and footer off, the PDF must hold no "PAGE" text at all, which the last
        // check of this block looks for.
        prn.FaxHeader.Enabled = false;
        prn.FaxFooter.Enabled = false;
        prn.PrintScale = psNone;
        prn.PrintFaxFile();
        EXPECT_EQ(pdfPages(pdf), 2);
        const auto ppi = imagePpi(pdf);
        ASSERT_EQ(ppi.size(), 2u);
        for (const auto& p : ppi) EXPECT_EQ(p, std::make_pair(200, 200));
        EXPECT_EQ(kvtest::runCommand("pdftotext '" + pdf + "' -").find("PAGE"), std::string::npos);
    }
    {
        // Fit: the page keeps its proportions and takes at most 93% of the printable width.
        const std::string pdf = (dir / "fit.pdf").string();
        kv::PdfPrintTarget target(pdf, paper);
        TFxFaxPrinter prn;
        prn.SetTarget(&target);
        prn.SetFileName(apf);
        // PrintScale is left untouched here, so this block also holds the default to fitting the
        // page.
        prn.PrintFaxFile();
        const auto ppi = imagePpi(pdf);
        ASSERT_EQ(ppi.size(), 2u);
        for (const auto& p : ppi) {
            // Nearly equal resolutions across and down mean the page was not distorted; the
            // tolerance of 1 allows for rounding to whole numbers.
            EXPECT_NEAR(p.first, p.second, 1);
            // A narrower picture has more pixels to the inch, so a greatest width becomes a least
            // resolution. With 576 points of printable width, 93% is 7.44 inches and 1728 / 7.44
            // is about 232.3, less 1 for rounding.
            EXPECT_GE(p.first, 1728 / (paper.PrintWidthPt * 0.93 / 72) - 1);
        }
    }
}

TEST(ImgPrinter, EventsLogAndCancel) {
    kvtest::TempDir dir;
    const std::string apf = (dir / "fax.apf").string(), log = (dir / "print.log").string();
    kvtest::makeApf(apf, 3, true, 600, 12);
    TFxFaxPrinterLog printLog;
    printLog.LogFileName = log;

    std::vector<int> nextPages, logCodes;
    std::vector<int> states;
    {
        kv::PdfPrintTarget target((dir / "a.pdf").string());
        TFxFaxPrinter prn;
        prn.SetTarget(&target);
        prn.SetFaxPrinterLog(&printLog);
        prn.SetFileName(apf);
        prn.SetFirstPage(2);
        // Page and count are packed into one number: page 2 of 3 becomes 23. The run from page 2
        // gives 23, 33 and the run from page 1 gives 13, 23, 33, so the count stays that of the
        // whole fax.
        prn.OnNextPage = [&](TFxCustomFaxPrinter*, int page, int count) { nextPages.push_back(page * 10 + count); };
        prn.OnFaxPrintLog = [&](TFxCustomFaxPrinter*, int code) { logCodes.push_back(code); };
        prn.OnFaxPrintStatus = [&](TFxCustomFaxPrinter*, TFaxPrintProgress s) { states.push_back(s); };
        prn.PrintFaxFile();
        // The current page must be back at 0 after a job; the same printer and target are then
        // used for a second run.
        EXPECT_EQ(prn.CurrentPage(), 0);
        prn.SetFirstPage(1);
        prn.PrintFaxFile();
    }
    EXPECT_EQ(nextPages, (std::vector<int>{23, 33, 13, 23, 33}));
    EXPECT_EQ(logCodes, (std::vector<int>{lcStart, lcFinish, lcStart, lcFinish}));
    // The opening five states and the last one are pinned; how the states repeat in between is
    // left open.
    EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + 5), (std::vector<int>{0, 4, 1, 2, 3}));
    EXPECT_EQ(states.back(), 0);
    // The second run replaces the first one's output: 3 pages, not 2 + 3.
    EXPECT_EQ(pdfPages((dir / "a.pdf").string()), 3);

    const std::string text = kvtest::readFile(log);
    const std::string block = "Printing " + apf + " started at [0-9/: ]+\nPrinting " + apf + " finished at [0-9/: ]+\n\n";
    // Two blocks in the log show that the second job was appended to it. The path goes into the
    // pattern unescaped, so its dots match any character.
    EXPECT_TRUE(std::regex_match(text, std::regex("(" + block + "){2}"))) << text;

    // A job cancelled at the printer ends the run without a finish line.
    logCodes.clear();
    kv::PdfPrintTarget target((dir / "b.pdf").string());
    TFxFaxPrinter prn;
    prn.SetTarget(&target);
    prn.SetFileName(apf);
    // The cancel comes from inside the page event, when the start has already been reported, so
    // lcStart is the one code expected.
    prn.OnNextPage = [&](TFxCustomFaxPrinter*, int page, int) {
        if (page == 2) target.Cancel();
    };
    prn.OnFaxPrintLog = [&](TFxCustomFaxPrinter*, int code) { logCodes.push_back(code); };
    prn.PrintFaxFile();
    EXPECT_EQ(logCodes, (std::vector<int>{lcStart}));
}

TEST(ImgPrinter, MarginTags) {
    TFxFaxPrinter prn;
    kvtest::TempDir dir;
    const std::string apf = (dir / "f.apf").string();
    kvtest::makeApf(apf, 5, false, 100, 1);
    prn.SetFileName(apf);
    // The letter after the dollar sign counts in either case. An unknown tag is removed together
    // with the characters up to the next blank, and a lone dollar sign just disappears.
    const struct {
        const char* caption;
        std::string expected;
    } cases[] = {
        {"PAGE: $P of $N", "PAGE: 2 of 5"},
        {"page $p/$n", "page 2"},  // the tag runs to the next blank
        {"$Xyz left", " left"},
        {"a $ b", "a  b"},
        {"$F", apf},
    };
    for (const auto& c : cases) EXPECT_EQ(prn.ExpandMarginTags(c.caption, 2), c.expected) << c.caption;
    // Date and time come from the clock, so their shape is compared and not their value.
    EXPECT_TRUE(std::regex_match(prn.ExpandMarginTags("$D $T", 1), std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d)")));
}

TEST(ImgPrintTarget, CupsJobOptionsAndPaper) {
    kv::CupsJobSettings s;
    // With default settings neither media nor copies is passed on, but scaling is switched off in
    // any case.
    EXPECT_EQ(kv::BuildCupsJobOptions(s),
              (std::vector<std::pair<std::string, std::string>>{{"print-scaling", "none"}}));
    s.Media = "iso_a4_210x297mm";
    s.Copies = 2;
    EXPECT_EQ(kv::BuildCupsJobOptions(s), (std::vector<std::pair<std::string, std::string>>{
                                              {"media", "iso_a4_210x297mm"}, {"copies", "2"}, {"print-scaling", "none"}}));
    // Letter with quarter-inch margins at the sides and a wider top margin.
    const kv::PaperInfo p = kv::PaperFromCupsSize(21590, 27940, 635, 635, 635, 1270, 600, false);
    EXPECT_NEAR(p.WidthPt, 612, 0.01);
    EXPECT_NEAR(p.HeightPt, 792, 0.01);
    EXPECT_NEAR(p.PrintLeftPt, 18, 0.01);
    EXPECT_NEAR(p.PrintTopPt, 36, 0.01);
    EXPECT_NEAR(p.PrintWidthPt, 576, 0.01);
    EXPECT_NEAR(p.PrintHeightPt, 738, 0.01);
    // The same sheet turned on its side swaps both pairs: 792 wide, with a printable area of 738
    // by 576.
    const kv::PaperInfo l = kv::PaperFromCupsSize(21590, 27940, 635, 635, 635, 1270, 600, true);
    EXPECT_NEAR(l.WidthPt, 792, 0.01);
    EXPECT_NEAR(l.PrintWidthPt, 738, 0.01);
    EXPECT_NEAR(l.PrintHeightPt, 576, 0.01);
    EXPECT_TRUE(l.Landscape);
}
