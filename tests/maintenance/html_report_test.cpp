// The HTML fax report page on a real received-faxes table: the page line by line, the
// escaping of every text put into it, the selection, the image names and the test whether
// a new page differs from the published one.
#include "html_support.h"

#include "maintenance/htmlreport.h"

namespace kvtest {
namespace {

namespace fs = std::filesystem;
namespace mt = kv::maintenance;

kv::TDateTime at(int y, int mo, int d, int h, int mi, int s) { return kv::encodeDateTime({y, mo, d, h, mi, s}); }

// Three rows go in and two come out. The keys are 1, 2 and 3 in the order of insertion, the result
// "No Answer" keeps the third fax off the page, and the other two are listed newest first.
TEST(HtmlReportPage, TwoFaxesGiveTheGoldenPage) {
    DataFolder data;
    addReceivedFax(data.path(), {"2024-03-04", "09:05:00", "Branch A", "ok", 2, "00:00:42", 1});
    addReceivedFax(data.path(), {"2024-03-05", "14:07:09", "555 1234", "OK", 3, "00:01:05", 3});
    addReceivedFax(data.path(), {"2024-03-06", "10:00:00", "failed one", "No Answer", 1, "00:00:10", 1});
    kv::db::Database db(data.path());
    const mt::ReportKeys keys = mt::QueryReportFaxes(db);
    ASSERT_EQ(keys.keys, (std::vector<int64_t>{2, 1}));
    mt::HtmlPageStyle style;
    style.company = "Acme Fax";
    const fs::path page = data.path() / "faxreport.htm";
    // The time of the update is passed in, so the page is reproducible. 16:04:05 on 7 March 2024
    // must appear as "03/07/2024 4:04:05 PM", without a leading zero on the hour, while the rows
    // below write "02:07 PM" with one.
    ASSERT_TRUE(mt::BuildHtmlReport(db, keys, style, mt::AllFaxesLine(), page, at(2024, 3, 7, 16, 4, 5)));

    const std::string f1 = "<font face=\"Tahoma\" color=\"#0000FF\" size=\"1\">";
    const std::string f2 = "<font face=\"Tahoma\" color=\"#0000FF\" size=\"2\">";
    const std::string f3 = "<font face=\"Tahoma\" color=\"#0000FF\" size=\"3\">";
    // The whole page is compared as one text, so the order of the lines and every tag in them
    // count. A deliberate change to the layout has to be repeated here.
    std::vector<std::string> want = {
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">", "<html>", "<head>",
        "<title>Fax Server Incoming Faxes</title>", "</head>", "<body>", f3, "<b>Acme Fax</font></b>", "<br>", f3,
        "<b>Listing - Faxes Received</font></b>", "<br>", f1, "All Faxes Received</font>", "<br>",
        f1 + "2 items listed</font>", "<br>", f1 + "Last Updated: 03/07/2024 4:04:05 PM</font>", "<br>",
        "<!-- Fax Server Table data start -->", "<table width=\"100%\" BORDER=\"0\">",
        "<td align=\"left\">" + f2 + "Job #</font></td>", "<td align=\"center\">" + f2 + "Date</font></td>",
        "<td align=\"center\">" + f2 + "Time</font></td>", "<td align=\"center\">" + f2 + "From</font></td>",
        "<td align=\"center\">" + f2 + "Pages</font></td>", "<td align=\"center\">" + f2 + "Duration</font></td>",
        "<td align=\"center\">" + f2 + "Image</font></td>"};
    // Appends the nine lines of one fax to the expected page. It writes straight into want, so the
    // calls must come in page order, after the column titles and before the closing lines.
    const auto row = [&](const std::string& key, const std::string& date, const std::string& time,
                         const std::string& from, const std::string& pages, const std::string& dur,
                         const std::string& image) {
        for (const std::string& l :
             {std::string("<tr>"), "<td align=\"left\">" + f2 + key + "</font></td>",
              "<td align=\"center\">" + f2 + date + "</font></td>", "<td align=\"center\">" + f2 + time + "</font></td>",
              "<td align=\"center\">" + f2 + from + "</font></td>", "<td align=\"center\">" + f2 + pages + "</font></td>",
              "<td align=\"center\">" + f2 + dur + "</font></td>",
              "<td align=\"center\"><a href=\"" + image + "\">" + f2 + "View Fax Image </font></a></td>",
              std::string("</td>")})
            want.push_back(l);
    };
    // The fax received at 14:07:09 shows the two uses of its time. The cell drops the seconds and
    // reads "02:07 PM", while the image name keeps them: 03052024, then 020709, then pm, then
    // modem 3.
    row("2", "03/05/2024", "02:07 PM", "555 1234", "3", "00:01:05", "03052024020709pm3.pdf");
    row("1", "03/04/2024", "09:05 AM", "Branch A", "2", "00:00:42", "03042024090500am1.pdf");
    for (const char* l : {"</table>", "<!-- Fax Server Table data end -->", "</body>", "</html>"}) want.push_back(l);
    std::string text;
    // Each line ends in CR LF, the last one included. fileText opens the page in binary mode, so
    // the line ends are compared as they were written.
    for (const auto& l : want) text += l + "\r\n";
    EXPECT_EQ(fileText(page), text);
}

TEST(HtmlReportPage, EveryTextPutIntoThePageIsEscaped) {
    DataFolder data;
    // The sender comes from the received fax, so it can hold markup. "<b>&" has to reach its cell
    // as "&lt;b&gt;&amp;".
    addReceivedFax(data.path(), {"2024-03-05", "14:07:09", "<b>&", "ok", 1, "00:00:05", 1});
    kv::db::Database db(data.path());
    mt::HtmlPageStyle style;
    style.company = "Smith & <Sons>";
    // Font and colour stand inside quoted attributes, where a bare quote would end the value and
    // start a new attribute. Escaping "<" and ">" alone is not enough here, the quote has to
    // become "&quot;" too.
    style.font = "Arial\" onload=\"x";
    style.color = "red\"><script>";
    style.tableBorder = true;
    const fs::path page = data.path() / "p.htm";
    ASSERT_TRUE(mt::BuildHtmlReport(db, mt::QueryReportFaxes(db), style, "Faxes & more", page, at(2024, 3, 7, 1, 0, 0)));
    const std::string text = fileText(page);
    EXPECT_NE(text.find(">&lt;b&gt;&amp;</font></td>"), std::string::npos);
    EXPECT_NE(text.find("<b>Smith &amp; &lt;Sons&gt;</font></b>"), std::string::npos);
    EXPECT_NE(text.find("<font face=\"Arial&quot; onload=&quot;x\" color=\"red&quot;&gt;&lt;script&gt;\" size=\"3\">"),
              std::string::npos);
    EXPECT_NE(text.find("Faxes &amp; more</font>"), std::string::npos);
    EXPECT_NE(text.find("BORDER=\"1\""), std::string::npos);
    // The checks above prove that the escaped forms are there. These two prove that no raw copy of
    // the same text is left anywhere else on the page.
    EXPECT_EQ(text.find("<b>&"), std::string::npos);
    EXPECT_EQ(text.find("<script>"), std::string::npos);
}

TEST(HtmlReportPage, SelectionCountsOnlyOkResultsAndNoFaxLeavesNoPage) {
    DataFolder data;
    kv::db::Database db(data.path());
    // The keys run from 1 to 4 in this order. "OK" and "Ok" are selected because letter case is
    // ignored. "ok " is not, since the trailing blank counts, and neither is "Busy".
    for (const char* r : {"OK", "Ok", "ok ", "Busy"}) addReceivedFax(data.path(), {"2024-03-05", "10:00:00", "x", r});
    const auto keys = mt::QueryReportFaxes(db);
    auto found = keys.keys;  // one date: the order within it is the database's
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int64_t>{1, 2}));

    const fs::path page = data.path() / "p.htm";
    // A page from an earlier run is put in place first. With no keys the build returns false and
    // must also delete that page, or a list of faxes that no longer exist would remain.
    std::ofstream(page) << "left from before";
    EXPECT_FALSE(mt::BuildHtmlReport(db, {}, {}, mt::AllFaxesLine(), page, 0));
    EXPECT_FALSE(fs::exists(page));
    // A key whose row is gone is neither written nor counted.
    mt::ReportKeys gone = keys;
    db.execute({"kvsrecv"}, "DELETE FROM kvsrecv WHERE RF_INDEX = 1");
    ASSERT_TRUE(mt::BuildHtmlReport(db, gone, {}, mt::AllFaxesLine(), page, 0));
    // The list still holds the keys 1 and 2, so a count taken from its length would say 2. The
    // line must count the rows that were found.
    EXPECT_NE(fileText(page).find(">1 items listed</font>"), std::string::npos);
}

TEST(HtmlReportPage, DateRangeIncludesBothEnds) {
    DataFolder data;
    // The faxes get the keys 1 to 4, each one second before midnight, which is the hardest time
    // for the end of a range to include.
    for (const char* d : {"2024-02-29", "2024-03-01", "2024-03-02", "2024-03-03"})
        addReceivedFax(data.path(), {d, "23:59:59"});
    kv::db::Database db(data.path());
    // Only the days of the two bounds matter. The range ends at 00:00 on 2 March, yet fax 3 from
    // 23:59:59 on that day is still in it. Fax 1 from 29 February and fax 4 from 3 March stay out.
    const auto keys = mt::QueryReportFaxes(db, mt::DateRange{at(2024, 3, 1, 12, 0, 0), at(2024, 3, 2, 0, 0, 0)});
    EXPECT_EQ(keys.keys, (std::vector<int64_t>{3, 2}));
    EXPECT_EQ(mt::QueryReportFaxes(db, mt::DateRange{at(2024, 3, 1, 0, 0, 0), at(2024, 3, 1, 0, 0, 0)}).keys,
              (std::vector<int64_t>{2}));
    // A range that begins and ends on the same day is worded with "on" and one date, any longer
    // one with "from" and "to".
    EXPECT_EQ(mt::DateRangeLine({at(2024, 3, 1, 0, 0, 0), at(2024, 3, 1, 0, 0, 0)}), "Faxes Received on Friday, March 1, 2024");
    EXPECT_EQ(mt::DateRangeLine({at(2024, 3, 1, 0, 0, 0), at(2024, 3, 2, 0, 0, 0)}),
              "Faxes Received from Friday, March 1, 2024 to Saturday, March 2, 2024");
}

TEST(HtmlReportPage, ImageNames) {
    struct Case {
        kv::CivilDateTime when;
        int64_t modem;
        const char* name;
    };
    // The cases sit on the edges of the twelve-hour clock: 00:15:00 becomes 121500am, 12:00:00
    // becomes 120000pm and 23:59:59 becomes 115959pm. The modem number follows without padding, so
    // 0 and 12 are written as they are.
    const Case cases[] = {
        {{2024, 3, 5, 14, 7, 9}, 3, "03052024020709pm3.pdf"},
        {{2024, 3, 5, 0, 15, 0}, 1, "03052024121500am1.pdf"},
        {{2024, 3, 5, 12, 0, 0}, 1, "03052024120000pm1.pdf"},
        {{2024, 12, 31, 23, 59, 59}, 12, "12312024115959pm12.pdf"},
        {{2024, 1, 2, 11, 59, 59}, 0, "01022024115959am0.pdf"},
    };
    for (const Case& c : cases) {
        const kv::TDateTime t = kv::encodeDateTime(c.when);
        // The date column's day with the time column's time of day, whatever else they hold.
        EXPECT_EQ(mt::ReportImageName(kv::dateOf(t) + 0.0, kv::timeOf(t) + 3.0, c.modem), c.name) << c.name;
    }
    // Letter case does not matter when a name is looked up in the server's listing, but the whole
    // name has to match. A longer name that merely starts with the image's name does not count.
    EXPECT_TRUE(mt::IsImageOnServer({"A.PDF", "03052024020709PM3.pdf"}, "03052024020709pm3.pdf"));
    EXPECT_FALSE(mt::IsImageOnServer({"03052024020709pm3.pdf.bak"}, "03052024020709pm3.pdf"));
}

TEST(HtmlReportPage, UnchangedTable) {
    TempDir dir("kvhtml");
    const fs::path fresh = dir / "new.htm", old = dir / "oldhtml.htm";
    const std::vector<std::string> base = {"<html>", "<b>Acme</font></b>", "Last Updated: 03/07/2024 4:04:05 PM",
                                           "<tr>", "</html>"};
    struct Case {
        const char* what;
        std::vector<std::string> oldLines;  // empty: no previous page
        bool unchanged;
    };
    // Gives a copy of the base page with line i replaced. The base itself stays as it is, so the
    // cases do not affect each other.
    const auto with = [&](size_t i, const std::string& l) {
        auto v = base;
        v[i] = l;
        return v;
    };
    auto longer = base;
    longer.insert(longer.begin() + 3, "<tr>");
    const Case cases[] = {
        {"same page", base, true},
        {"only the update time differs", with(2, "Last Updated: 01/01/2020 1:00:00 AM"), true},
        {"surrounding blanks", with(1, "   <b>Acme</font></b>\t"), true},
        {"letter case", with(1, "<b>ACME</font></b>"), false},
        {"one line more", longer, false},
        {"no previous page", {}, false},
    };
    for (const Case& c : cases) {
        // The new page is written with CR LF and the old one below with LF alone. The case "same
        // page" therefore also shows that a difference in line ends is not a change.
        std::ofstream(fresh, std::ios::trunc) << [&] {
            std::string s;
            for (const auto& l : base) s += l + "\r\n";
            return s;
        }();
        // Removes the page of the case before. Without this the last case, which has no previous
        // page, would be compared with a leftover one.
        fs::remove(old);
        if (!c.oldLines.empty()) {
            std::ofstream o(old);
            for (const auto& l : c.oldLines) o << l << "\n";
        }
        EXPECT_EQ(mt::IsReportUnchanged(fresh, old), c.unchanged) << c.what;
    }
}

TEST(HtmlReportPage, CountLineSeparatesThousands) {
    DataFolder data;
    kv::db::Database db(data.path());
    // The recursion starts at 1 and adds a row while i is below 1234, which gives 1234 faxes in
    // one statement. The rows carry no fax image, and the page is built without one.
    db.execute({"kvsrecv"},
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234) "
               "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RESULT) SELECT '2024-03-05', '10:00:00', 'ok' FROM n");
    const fs::path page = data.path() / "p.htm";
    ASSERT_TRUE(mt::BuildHtmlReport(db, mt::QueryReportFaxes(db), {}, mt::AllFaxesLine(), page, 0));
    EXPECT_NE(fileText(page).find(">1,234 items listed</font>"), std::string::npos);
}

TEST(HtmlReportPage, ImageOfAFaxIsAPdf) {
    DataFolder data;
    const int64_t key = addReceivedFax(data.path(), {"2024-03-05", "14:07:09", "x", "ok", 2});
    kv::db::Database db(data.path());
    std::vector<fs::path> made;
    ASSERT_TRUE(mt::MakeReportImage(db, key, data.path(), "img.pdf", [&](const fs::path& p) { made.push_back(p); }));
    EXPECT_EQ(fileText(data.path() / "img.pdf").substr(0, 5), "%PDF-");
    // The callback hears of each file as the image is made, in the order of the conversion: the
    // fax data, then the TIFF, then the PDF. The intermediate files take the name of the target
    // with another extension.
    EXPECT_EQ(made, (std::vector<fs::path>{data.path() / "img.apf", data.path() / "img.tif", data.path() / "img.pdf"}));
    std::string why;
    // No row has the key 99. The call reports this by returning false and filling in the reason,
    // and it does not throw.
    EXPECT_FALSE(mt::MakeReportImage(db, 99, data.path(), "none.pdf", {}, &why));
    EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace kvtest
