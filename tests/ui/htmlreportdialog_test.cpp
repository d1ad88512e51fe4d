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

namespace {

namespace fs = std::filesystem;
using kv::ui::HtmlReportDialog;

struct HtmlDialogFixture {
    kvtest::ProcessState state;
    kvtest::TempDir config{"kvhtmlui"};
    kvtest::DataFolder data;
    kvtest::TempDir net{"kvhtmluinet"};
    kv::db::Database db{data.path()};
    std::shared_ptr<kv::HeadlessPrompter> prompts = std::make_shared<kv::HeadlessPrompter>();
    kv::maintenance::HtmlSettings settings;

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
    std::vector<std::string> prompted(kv::PromptKind kind) const {
        std::vector<std::string> out;
        for (const auto& r : prompts->records())
            if (r.kind == kind) out.push_back(r.text);
        return out;
    }
    std::string page() const { return kvtest::fileText(net.path() / "faxreport.htm"); }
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
    std::string page = f.page();
    EXPECT_NE(page.find("Faxes Received from Friday, March 1, 2024 to Saturday, March 2, 2024</font>"), std::string::npos);
    EXPECT_NE(page.find(">2 items listed</font>"), std::string::npos);
    EXPECT_NE(page.find(">from 2024-03-01</font>"), std::string::npos);
    EXPECT_NE(page.find(">from 2024-03-02</font>"), std::string::npos);
    EXPECT_EQ(page.find(">from 2024-03-03</font>"), std::string::npos);
    EXPECT_EQ(f.added(d, 1), (std::vector<std::string>{"Processing: 03022024115959pm3.pdf",
                                                       "Processing: 03012024115959pm3.pdf"}));
    EXPECT_EQ(f.prompted(kv::PromptKind::Info), std::vector<std::string>{"Processing complete"});
    kvtest::screenshot(d, "html_report_dialog_range");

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
    d.beginDate()->setDate(QDate(2024, 3, 2));
    d.endDate()->setDate(QDate(2024, 3, 1));
    d.start();
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{"The ending date must be after the beginning date"});
    EXPECT_FALSE(fs::exists(f.net.path() / "faxreport.htm"));

    d.endDate()->setDate(QDate(2024, 3, 2));
    d.start();
    EXPECT_NE(f.page().find(">4 items listed</font>"), std::string::npos);
    d.start();
    EXPECT_EQ(f.added(d, 3), std::vector<std::string>{"No notifications sent, HTML report has not changed"});
    EXPECT_EQ(f.prompted(kv::PromptKind::Info).back(),
              "Processing complete.  HTML file was unchanged, no notifications sent");
}

TEST(HtmlReportDialog, FtpRunsShowTheirStepsAndASecondRunSkipsEveryImage) {
    HtmlDialogFixture f;
    kvtest::FtpServer ftp;
    fs::create_directories(ftp.home() / "web");
    f.settings.ftpUpload = true;
    f.settings.netPath.clear();
    f.settings.ftpAddress = "127.0.0.1";
    f.settings.ftpPort = ftp.port();
    f.settings.ftpUser = kvtest::FtpServer::kUser;
    f.settings.ftpPassword = kvtest::FtpServer::kPassword;
    f.settings.ftpPath = "web";
    HtmlReportDialog d(f.db, f.settings);
    d.notify()->setChecked(false);
    d.start();
    const std::string work = (f.data.path() / "HTMLWork").string();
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

TEST(HtmlReportDialog, ContactsRefuseCaseDuplicatesAndAreSavedOnClose) {
    HtmlDialogFixture f;
    {
        kv::IniFile ini = kv::SettingsIni();
        ini.writeString(kv::maintenance::kContactsSection, "Boss@Example.test", "");
    }
    HtmlReportDialog d(f.db, f.settings);
    ASSERT_EQ(d.contactList()->count(), 1);
    d.newMail()->setText("no-at-sign");
    EXPECT_FALSE(d.addButton()->isEnabled());
    d.newMail()->setText("boss@example.TEST");
    EXPECT_TRUE(d.addButton()->isEnabled());
    d.addButton()->click();
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{"boss@example.TEST is already in your contacts list"});
    EXPECT_EQ(d.contactList()->count(), 1);
    d.newMail()->setText("clerk@example.test");
    d.addButton()->click();
    EXPECT_EQ(d.contactList()->count(), 2);
    EXPECT_TRUE(d.newMail()->text().isEmpty());
    EXPECT_FALSE(d.addButton()->isEnabled());
    kvtest::screenshot(d, "html_report_dialog_contacts");
    d.contactList()->setCurrentRow(0);
    d.deleteSelectedContact();
    d.close();
    EXPECT_EQ(kv::SettingsIni().sectionKeys(kv::maintenance::kContactsSection),
              std::vector<std::string>{"clerk@example.test"});
}

}  // namespace
