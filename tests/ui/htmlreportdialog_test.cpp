// The HTML report dialog under the offscreen platform on a real data folder, publishing
// into a network folder: the date range with both ends, the one-day listing line, the
// date check, and the contact list.
#include <gtest/gtest.h>

#include "ui_support.h"
#include "ui/htmlreportdialog.h"

#include "../maintenance/html_support.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "storage/settings.h"
#include "support/processstate.h"

#include <algorithm>
#include <random>

namespace {

namespace fs = std::filesystem;
using kv::ui::HtmlReportDialog;

// Each test builds one of these, adjusts `settings` if needed, then makes a dialog from `db` and
// `settings`. Member order matters: `data` comes before `db`, which opens its path in its
// initializer, and since members are destroyed in reverse, the database object goes before its
// folder.
struct HtmlDialogFixture {
    kvtest::ProcessState state;
    kvtest::TempDir config{"kvhtmlui"};
    kvtest::DataFolder data;
    kvtest::TempDir net{"kvhtmluinet"};
    kv::db::Database db{data.path()};
    std::shared_ptr<kv::HeadlessPrompter> prompts = std::make_shared<kv::HeadlessPrompter>();
    kv::maintenance::HtmlSettings settings;

    // Every fax is stamped 23:59:59, so a range whose end date counted only up to midnight would
    // lose the last day's fax. The sender text repeats the date, which lets a test search the page
    // for one particular day.
    HtmlDialogFixture() {
        kvtest::uiApp();
        state.home(config.path()).prompter(prompts);
        settings.databaseFolder = data.path().string();
        settings.ftpUpload = false;
        settings.netPath = net.path().string();
        settings.reportFile = "faxreport.htm";
        for (const char* d : {"2024-02-29", "2024-03-01", "2024-03-02", "2024-03-03"})
            kvtest::addReceivedFax(data.path(), {d, "23:59:59", std::string("from ") + d});
    }
    // Publishes over FTP to the folder "web" of the test server instead of the network folder.
    void publishTo(const kvtest::FtpServer& ftp) {
        // The folder must exist on the server's disk before a run changes into it. Tests call this
        // before they construct the dialog, which is given `settings` at that point.
        fs::create_directories(ftp.home() / "web");
        settings.ftpUpload = true;
        settings.netPath.clear();
        settings.ftpAddress = "127.0.0.1";
        settings.ftpPort = ftp.port();
        settings.ftpUser = kvtest::FtpServer::kUser;
        settings.ftpPassword = kvtest::FtpServer::kPassword;
        settings.ftpPath = "web";
    }
    // Texts come back in the order they were shown and pile up over repeated runs. A test that has
    // run more than once therefore looks at back() for the latest one, while a comparison with the
    // whole list also proves that no other prompt of that kind appeared.
    std::vector<std::string> prompted(kv::PromptKind kind) const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records())
            if (r.kind == kind) out.push_back(r.text);
        return out;
    }
    // Reads from the network folder, so it only suits runs that were not redirected by publishTo.
    std::string page() const { return kvtest::fileText(net.path() / "faxreport.htm"); }
    // `step` is the index of a top-level item in the progress tree and must exist, because
    // topLevelItem gives null for an index out of range. The tests read 0 for the FTP transfers, 1
    // for the images and 3 for the notifications.
    std::vector<std::string> added(HtmlReportDialog& d, int step) const {
        std::vector<std::string> out;
        auto* top = d.progressTree()->topLevelItem(step);
        for (int i = 0; i < top->childCount(); ++i) out.push_back(top->child(i)->text(0).toStdString());
        return out;
    }
};

TEST(HtmlReportDialog, DateRangeIncludesBothEndsAndOneDayReadsReceivedOn) {
    HtmlDialogFixture f;
    HtmlReportDialog d(f.db, f.settings);
    EXPECT_FALSE(d.beginDate()->isEnabled());
    d.dateRange()->setChecked(true);
    EXPECT_TRUE(d.beginDate()->isEnabled());
    d.beginDate()->setDate(QDate(2024, 3, 1));
    d.endDate()->setDate(QDate(2024, 3, 2));
    d.start();
    // start() returns only when the run is over, so the page and the progress tree can be checked
    // straight away.
    std::string page = f.page();
    EXPECT_NE(page.find("Faxes Received from Friday, March 1, 2024 to Saturday, March 2, 2024</font>"), std::string::npos);
    EXPECT_NE(page.find(">2 items listed</font>"), std::string::npos);
    EXPECT_NE(page.find(">from 2024-03-01</font>"), std::string::npos);
    EXPECT_NE(page.find(">from 2024-03-02</font>"), std::string::npos);
    EXPECT_EQ(page.find(">from 2024-03-03</font>"), std::string::npos);
    // The newest fax is handled first: March 2 precedes March 1. Fax times appear in the image
    // names on a 12-hour clock, 23:59:59 as 115959pm.
    EXPECT_EQ(f.added(d, 1), (std::vector<std::string>{"Processing: 03022024115959pm3.pdf",
                                                       "Processing: 03012024115959pm3.pdf"}));
    EXPECT_EQ(f.prompted(kv::PromptKind::Info), std::vector<std::string>{"Processing complete"});
    kvtest::screenshot(d, "html_report_dialog_range");

    // The same dialog is used again, so the range stays ticked and still begins on March 1. With
    // both ends equal the heading changes from "from ... to" to "on".
    d.endDate()->setDate(QDate(2024, 3, 1));
    d.start();
    page = f.page();
    EXPECT_NE(page.find("Faxes Received on Friday, March 1, 2024</font>"), std::string::npos);
    EXPECT_NE(page.find(">1 items listed</font>"), std::string::npos);
    // The image published by the first run is not made again.
    EXPECT_EQ(f.added(d, 1), std::vector<std::string>{"03012024115959pm3.pdf found on server, skipped"});
}

TEST(HtmlReportDialog, EndBeforeStartStopsEvenForAllFaxesAndAnUnchangedPageMailsNobody) {
    HtmlDialogFixture f;
    HtmlReportDialog d(f.db, f.settings);
    // The date range is never ticked here, yet the order of the two dates is still checked and
    // stops the run before a page is written.
    d.beginDate()->setDate(QDate(2024, 3, 2));
    d.endDate()->setDate(QDate(2024, 3, 1));
    d.start();
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{"The ending date must be after the beginning date"});
    EXPECT_FALSE(fs::exists(f.net.path() / "faxreport.htm"));

    // Equal dates pass the check. As the range is off they don't filter anything, and all four
    // faxes are listed.
    d.endDate()->setDate(QDate(2024, 3, 2));
    d.start();
    EXPECT_NE(f.page().find(">4 items listed</font>"), std::string::npos);
    // Nothing changed since the previous run, so the page comes out the same and the notification
    // step reports that instead of mailing.
    d.start();
    EXPECT_EQ(f.added(d, 3), std::vector<std::string>{"No notifications sent, HTML report has not changed"});
    EXPECT_EQ(f.prompted(kv::PromptKind::Info).back(),
              "Processing complete.  HTML file was unchanged, no notifications sent");
}

TEST(HtmlReportDialog, FtpRunsShowTheirStepsAndASecondRunSkipsEveryImage) {
    HtmlDialogFixture f;
    kvtest::FtpServer ftp;
    f.publishTo(ftp);
    HtmlReportDialog d(f.db, f.settings);
    // With notification off, step 3 stays empty after a first run, rather than saying that nothing
    // was sent.
    d.notify()->setChecked(false);
    d.start();
    const std::string work = (f.data.path() / "HTMLWork").string();
    // The images go up first, newest to oldest, followed by their count, and the page that links
    // to them goes last. Uploaded files are shown with their full path in the work folder, skipped
    // ones by bare name.
    EXPECT_EQ(f.added(d, 0), (std::vector<std::string>{
                                 "Login to: 127.0.0.1", "Login successful", "Change Directory: web",
                                 "Retreiving File List from FTP Server", "0 File(s) found on server",
                                 work + "/03032024115959pm3.pdf uploaded", work + "/03022024115959pm3.pdf uploaded",
                                 work + "/03012024115959pm3.pdf uploaded", work + "/02292024115959pm3.pdf uploaded",
                                 "4 pdf files uploaded", work + "/faxreport.htm uploaded"}));
    EXPECT_TRUE(f.added(d, 3).empty());
    EXPECT_EQ(f.prompted(kv::PromptKind::Info).back(), "Processing complete");
    EXPECT_EQ(ftp.stored().size(), 5u);
    kvtest::screenshot(d, "html_report_dialog_ftp");

    // The second run finds the four images on the server and an unchanged page, so the stored
    // count stays at 5: four images and the page. The closing prompt mentions the unchanged file
    // even though notification is off.
    d.start();
    EXPECT_EQ(f.added(d, 1), (std::vector<std::string>{"03032024115959pm3.pdf found on server, skipped",
                                                       "03022024115959pm3.pdf found on server, skipped",
                                                       "03012024115959pm3.pdf found on server, skipped",
                                                       "02292024115959pm3.pdf found on server, skipped"}));
    EXPECT_EQ(f.added(d, 0).back(), "HTML Report not uploaded, report has not changed");
    EXPECT_EQ(f.prompted(kv::PromptKind::Info).back(),
              "Processing complete.  HTML file was unchanged, no notifications sent");
    EXPECT_EQ(ftp.stored().size(), 5u);
}

// A received fax whose one page is dense noise: its PDF is large enough to go over the
// line in many pieces.
int64_t addNoisyFax(const fs::path& folder, const std::string& date) {
    // The row is inserted first without an image, then the image is built in a temporary file and
    // attached to that row. The checks below are EXPECT, not ASSERT, because ASSERT can't be used
    // in a function that returns a value.
    kv::db::Database db(folder);
    db.execute({"kvsrecv"},
               "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_RESULT, RF_PAGESINFAX, RF_DURATION, "
               "RF_MODEMRECEIVER) VALUES (?, '10:00:00', 'noise', 'OK', 1, '00:01:00', 3)",
               {date});
    // The row just inserted is taken to be the one with the highest index.
    const int64_t key = db.select({"kvsrecv"}, "SELECT max(RF_INDEX) FROM kvsrecv")[0][0].asInt();
    const fs::path apf = folder / "noise.apf";
    {
        // The inner scope ends the writer and the encoder before the file is read back into the
        // table.
        kv::fax::TApfWriter w;
        w.CreateApfFile(apf.string());
        kv::fax::TMHEncoder enc;
        // A fixed seed gives the same noise, and so the same image, on every run.
        std::mt19937 bits(7);
        for (int l = 0; l < 2000; ++l) {
            // 216 bytes are 1728 dots a line, so 2000 lines hold 432000 bytes before encoding.
            // Run-length coding gains nothing on random dots, which keeps the result large.
            uint8_t raster[216];
            for (uint8_t& b : raster) b = static_cast<uint8_t>(bits());
            enc.EncodeRasterLine(raster, sizeof raster);
            w.WriteApfLine(enc.Data(), enc.ByteCount(), false);
        }
        // This call carries no data, only the flag that the 2000 calls above leave false, and must
        // come before the file is closed.
        w.WriteApfLine(nullptr, 0, true);
        w.CloseApfFile();
    }
    kv::db::Table t(db, "kvsrecv");
    t.open();
    // The table has to stand on the new row before the blob is set, and post() stores the change.
    // Only then is the temporary file removed.
    EXPECT_TRUE(t.locate("RF_INDEX", key));
    EXPECT_TRUE(kv::db::CompressFileToBlob(t, "RF_APFBLOB", apf));
    t.post();
    fs::remove(apf);
    return key;
}

TEST(HtmlReportDialog, TheFileBarFollowsTheBytesSentOfEachUpload) {
    HtmlDialogFixture f;
    addNoisyFax(f.data.path(), "2024-03-04");
    kvtest::FtpServer ftp;
    f.publishTo(ftp);
    HtmlReportDialog d(f.db, f.settings);
    d.notify()->setChecked(false);
    // The window must be shown, since isVisible() is false for a child of a hidden window and the
    // check in the handler would fail.
    d.show();
    // Each upload's run of the file bar: from 0 up to 100, and the sizes of the files.
    std::vector<std::vector<int>> runs;
    bool pictured = false;
    QObject::connect(d.fileBar(), &QProgressBar::valueChanged, &d, [&](int value) {
        // A value of 0 opens a new run. The test for an empty list covers a first signal above 0,
        // where back() would have no element to return.
        if (value == 0 || runs.empty()) runs.emplace_back();
        runs.back().push_back(value);
        EXPECT_TRUE(d.fileBar()->isVisible());
        if (!pictured && value > 0 && value < 100) {
            pictured = true;
            kvtest::screenshot(d, "html_report_dialog_uploading");
        }
    });
    d.start();
    EXPECT_EQ(f.prompted(kv::PromptKind::Info).back(), "Processing complete");
    ASSERT_EQ(ftp.stored().size(), 6u);  // five images and the page
    const auto noisy = fs::file_size(ftp.home() / "web" / "03042024100000am3.pdf");
    // The limit is 262144 bytes. ASSERT stops here because a smaller file might pass in too few
    // pieces to show the steps checked below.
    ASSERT_GT(noisy, 256u * 1024) << "the noisy page's image should need many pieces";
    // Six files are stored but the bar makes five runs, matching the number of images.
    ASSERT_EQ(runs.size(), 5u);
    bool stepped = false;
    for (const auto& run : runs) {
        SCOPED_TRACE(testing::PrintToString(run));
        // Never back, and whole at the end.
        EXPECT_TRUE(std::is_sorted(run.begin(), run.end()));
        EXPECT_EQ(run.back(), 100);
        // One run with at least two values strictly between 0 and 100 is enough: 0, 45, 90, 100
        // counts, 0, 100 does not. Small files may jump straight to the end.
        stepped = stepped || std::count_if(run.begin(), run.end(), [](int v) { return v > 0 && v < 100; }) >= 2;
    }
    // The large file's bar went through steps on its way, not from 0 to 100 at once.
    EXPECT_TRUE(stepped);
    EXPECT_TRUE(pictured);
    EXPECT_FALSE(d.fileBar()->isVisible());
}

TEST(HtmlReportDialog, ContactsRefuseCaseDuplicatesAndAreSavedOnClose) {
    HtmlDialogFixture f;
    {
        // Contacts are kept as the keys of their section, with empty values. The entry has to be
        // written before the dialog is constructed, because the list is already filled when the
        // constructor returns.
        kv::IniFile ini = kv::SettingsIni();
        ini.writeString(kv::maintenance::kContactsSection, "Boss@Example.test", "");
    }
    HtmlReportDialog d(f.db, f.settings);
    ASSERT_EQ(d.contactList()->count(), 1);
    d.newMail()->setText("no-at-sign");
    EXPECT_FALSE(d.addButton()->isEnabled());
    // The button only looks at the form of the text, so a duplicate in other letter case leaves it
    // enabled. The click is what refuses it, with a warning and an unchanged list.
    d.newMail()->setText("boss@example.TEST");
    EXPECT_TRUE(d.addButton()->isEnabled());
    d.addButton()->click();
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{"boss@example.TEST is already in your contacts list"});
    EXPECT_EQ(d.contactList()->count(), 1);
    d.newMail()->setText("clerk@example.test");
    d.addButton()->click();
    EXPECT_EQ(d.contactList()->count(), 2);
    // A successful add clears the field, which disables the button again.
    EXPECT_TRUE(d.newMail()->text().isEmpty());
    EXPECT_FALSE(d.addButton()->isEnabled());
    kvtest::screenshot(d, "html_report_dialog_contacts");
    // Row 0 is the contact loaded from the settings, so only the newly added one should remain.
    // The settings are read afresh after close(), which is when the list is written.
    d.contactList()->setCurrentRow(0);
    d.deleteSelectedContact();
    d.close();
    EXPECT_EQ(kv::SettingsIni().sectionKeys(kv::maintenance::kContactsSection),
              std::vector<std::string>{"clerk@example.test"});
}

}  // namespace
