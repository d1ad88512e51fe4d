// The sent and received fax commands of the grid menu on the real server core and data
// folder: forwards reach a loopback SMTP server through the real mailer thread, saved images
// are read back, added filter entries screen the next call.
#include "jobcmd_support.h"

#include "../delivery/mail_fixtures.h"
#include "../support/stripedapf.h"
#include "storage/dbtable.h"
#include "storage/zipblob.h"
#include "ui/faxcommands.h"
#include "ui/mailrecipients.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <tiffio.h>

#include <chrono>
#include <thread>

namespace kvtest {
namespace {

using kv::PromptKind;
using kv::ui::FaxCommands;
using kv::ui::GridKind;
namespace fs = std::filesystem;

class FaxCommandsTest : public JobCmdCore {
protected:
    // A received (or sent) fax of `pages` pages from `caller`, on 7 March 2024 at 14:05:09.
    void fax(bool sent, int index, const std::string& caller, const std::string& result, int modem, int pages = 2) {
        if (sent)
            exec("kvssent", "INSERT INTO kvssent (FS_INDEX, FS_DATESENT, FS_TIMESENT, FS_MODEMSENDER) VALUES (?, ?, ?, ?)",
                 {index, "2024-03-07", "14:05:09", modem});
        else
            exec("kvsrecv",
                 "INSERT INTO kvsrecv (RF_INDEX, RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_RESULT, RF_MODEMRECEIVER) "
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 {index, "2024-03-07", "14:05:09", caller, result, modem});
        const std::string apf = (dir.path() / ("image" + std::to_string(index) + ".apf")).string();
        writeStripedApf(apf, pages, 60);
        kv::db::Table t(dm.database(), sent ? "kvssent" : "kvsrecv");
        t.open();
        ASSERT_TRUE(t.locate(sent ? "FS_INDEX" : "RF_INDEX", index));
        ASSERT_TRUE(kv::db::CompressFileToBlob(t, sent ? "FS_APFBLOB" : "RF_APFBLOB", apf));
        t.post();
    }
    // Waits with the loop running while mail goes out, bounded.
    bool waitFor(const std::function<bool()>& pred) { return settleLoop(loop, pred, 60s); }
    std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(FaxCommandsTest, ForwardMailsTheAskedAttachmentWithTheSubjectAndOnlyOkFaxes) {
    struct Case {
        const char* name;
        bool chosen, pdf, zip;
        const char* ext;
        const char* magic;
    } cases[] = {
        {"DefaultAddressesTiff", false, false, false, ".tif", "II*"},
        {"ChosenAddressesPdf", true, true, false, ".pdf", "%PDF"},
        {"ZipHoldsThePdf", false, true, true, ".zip", "PK"},
    };
    SmtpServer smtp({});
    auto& s = kv::Settings();
    s.SmtpServer = "127.0.0.1";
    s.F2EmailSmtpPort = smtp.port();
    s.FromAddress = "faxserver@example.org";
    s.F2EmailEnabled = true;
    auto ini = kv::SettingsIni();
    ini.writeString("F2EmailModem2", "count", "1");
    ini.writeString("F2EmailModem2", "1", "desk@example.org");
    w->workers().StartMailerThread();
    fax(false, 1, "555 0100", " OK ", 2);
    fax(false, 2, "555 0199", "Busy", 2);
    fax(false, 3, "   ", "ok", 2, 1);
    const fs::path work = fs::path(kv::DataPath) / "F2Email";
    size_t mailsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.F2EmailUsePdf = c.pdf;
        s.F2EmailZip = c.zip;
        FaxCommands f(*w, ask);
        f.chooseRecipients = [] { return std::optional<std::vector<std::string>>({"boss@example.org"}); };
        const int handed = c.chosen ? f.ForwardToChosenAddresses({2, 1}) : f.ForwardToDefaultAddresses({2, 1});
        EXPECT_EQ(handed, 1);  // the busy call is never mailed
        ASSERT_TRUE(waitFor([&] { return smtp.mails().size() == mailsBefore + 1 && filesIn(work).empty(); }))
            << "mails: " << smtp.mails().size() << ", work files left: " << filesIn(work).size();
        const auto mail = smtp.mails().back();
        mailsBefore = smtp.mails().size();
        EXPECT_EQ(mail.recipients, std::vector<std::string>{c.chosen ? "boss@example.org" : "desk@example.org"});
        const ParsedMail m = parseMail(mail.data);
        EXPECT_EQ(m.subject, "Fax Received From 555 0100 on 03/07/2024 at 02:05 PM");
        ASSERT_EQ(m.attachments.size(), 1u);
        const auto& a = m.attachments[0];
        EXPECT_EQ(a.fileName.rfind("ManF2Email", 0), 0u) << a.fileName;
        EXPECT_EQ(fs::path(a.fileName).extension().string(), c.ext);
        EXPECT_EQ(a.bytes.rfind(c.magic, 0), 0u);
        if (c.zip) {
            EXPECT_NE(a.bytes.find(".pdf"), std::string::npos) << "the zip holds the PDF";
        }
    }
    // A caller without station ID is named so.
    s.F2EmailUsePdf = s.F2EmailZip = false;
    FaxCommands f(*w, ask);
    EXPECT_EQ(f.ForwardToDefaultAddresses({3}), 1);
    ASSERT_TRUE(waitFor([&] { return smtp.mails().size() == mailsBefore + 1; }));
    EXPECT_EQ(parseMail(smtp.mails().back().data).subject,
              "Fax Received From [unknown CSID] on 03/07/2024 at 02:05 PM");
    // A dialog that did not end with OK mails nothing.
    f.chooseRecipients = [] { return std::optional<std::vector<std::string>>(); };
    EXPECT_EQ(f.ForwardToChosenAddresses({1}), 0);
    EXPECT_TRUE(ask.seen.empty());
}

// Only the mailer removes the work files it is given: a forward it never gets (nobody to
// mail, no mailer) leaves none behind. The loop is let run after every fax.
TEST_F(FaxCommandsTest, ForwardNobodyTookLeavesNoWorkFileAndYieldsPerFax) {
    auto& s = kv::Settings();
    s.F2EmailEnabled = true;
    s.F2EmailUsePdf = s.F2EmailZip = false;
    auto ini = kv::SettingsIni();
    ini.writeString("F2EmailModem2", "count", "1");
    ini.writeString("F2EmailModem2", "1", "desk@example.org");
    fax(false, 1, "555 0100", "OK", 2, 1);  // modem 2 has an address
    fax(false, 2, "555 0101", "OK", 5, 1);  // modem 5 has none
    const fs::path work = fs::path(kv::DataPath) / "F2Email";
    struct Case {
        const char* name;
        bool chosen;
        bool mailer;
        std::vector<int64_t> faxes;
    } cases[] = {
        {"NoRecipientsForTheModem", false, true, {2}},
        {"EmptyChosenList", true, true, {1, 2}},
        {"NoMailerThread", false, false, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mailer) w->workers().StartMailerThread();
        else w->workers().StopMailerThread();
        FaxCommands f(*w, ask);
        f.chooseRecipients = [] { return std::optional<std::vector<std::string>>(std::vector<std::string>{}); };
        int yields = 0;
        f.yield = [&] { ++yields; };
        const int handed = c.chosen ? f.ForwardToChosenAddresses(c.faxes) : f.ForwardToDefaultAddresses(c.faxes);
        EXPECT_EQ(handed, 0);
        EXPECT_EQ(yields, int(c.faxes.size()));
        EXPECT_EQ(filesIn(work), std::vector<std::string>{});
    }
}

TEST_F(FaxCommandsTest, SavedImagesFollowTheNamePatternAndReadBack) {
    struct NameCase {
        char kind;
        kv::CivilDateTime date, time;
        int millis;
        int64_t modem;
        const char* name;
    } names[] = {
        {'R', {2024, 3, 7}, {1899, 12, 30, 14, 5, 9}, 42, 3, "R030720243020509042PM.apf"},
        {'S', {2024, 12, 31}, {1899, 12, 30, 0, 0, 0}, 0, 12, "S1231202412120000000AM.apf"},
        {'R', {2025, 1, 2}, {1899, 12, 30, 12, 30, 1}, 999, 1, "R010220251123001999PM.apf"},
    };
    for (const auto& n : names) {
        const kv::TDateTime time = kv::timeOf(kv::encodeDateTime(n.time)) + n.millis / 86400000.0;
        EXPECT_EQ(kv::ui::SavedImageName(n.kind, kv::encodeDateTime(n.date), time, n.modem), n.name);
    }

    fax(true, 4, "", "", 2, 3);
    fax(false, 5, "555 0100", "ok", 3, 2);
    const fs::path out = dir.path() / "saved";
    fs::create_directories(out);
    FaxCommands f(*w, ask);
    f.askForFolder = [&] { return out.string(); };
    EXPECT_EQ(f.SaveSelectedImages(GridKind::Sent, {4, 404}, false), 1);
    EXPECT_EQ(f.SaveSelectedImages(GridKind::Received, {5}, true), 1);
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"R030720243020509000PM.apf", "S030720242020509000PM.tif"}));
    TIFF* tif = TIFFOpen((out / "S030720242020509000PM.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
    TIFFClose(tif);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "1 image(s) were saved to folder " + out.string());
    // Nothing selected in a grid with rows still reports, with none.
    EXPECT_EQ(f.SaveSelectedImages(GridKind::Sent, {}, false), 0);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "0 image(s) were saved to folder " + out.string());
    // A cancelled folder choice ends the command.
    f.askForFolder = [] { return std::string(); };
    const size_t prompts = ask.seen.size();
    EXPECT_EQ(f.SaveSelectedImages(GridKind::Sent, {4}, false), 0);
    EXPECT_EQ(ask.seen.size(), prompts);
}

TEST_F(FaxCommandsTest, AddedStationIdsScreenThoseCallersOnly) {
    setOption(dm, "OPTS_USEFILTER", true);
    setOption(dm, "OPTS_REJECTFILTER", true);
    exec("filters", "INSERT INTO filters (RJ_FAXNUMBER) VALUES ('ACME')");
    w->incoming().LoadFilterList();
    FaxCommands f(*w, ask);
    // The same ID twice, one listed already, an empty one: two rows added.
    EXPECT_EQ(f.AddToFilter({"*", "*", "555?1", "ACME", ""}), 2);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "2 numbers were added. Duplicates were ignored.");
    EXPECT_EQ(f.AddToFilter({"acme"}), 1);  // letter case counts
    struct Call {
        const char* id;
        bool accepted;
    } calls[] = {{"*", false}, {"12345", true}, {"555?1", false}, {"55501", true},
                 {"ACME", false}, {"acme", false}, {"Acme", true}, {"", true}};
    // The list the screening uses is the new one at once.
    for (const auto& c : calls) EXPECT_EQ(w->incoming().AcceptCallerId(c.id), c.accepted) << c.id;
}

TEST(RejectMenu, EnablesBySelectionAndRows) {
    struct Case {
        const char* caption;
        int64_t rows, selected;
        bool enabled;
    } cases[] = {{"Select All", 0, 0, false},           {"Select All", 3, 0, true},
                 {"Deselect All", 3, 0, false},         {"Deselect All", 3, 1, true},
                 {"Delete Selected Items", 3, 0, false}, {"Delete Selected Items", 3, 2, true}};
    for (const auto& c : cases)
        EXPECT_EQ(kv::ui::RejectMenuItemEnabled(c.caption, c.rows, c.selected), c.enabled) << c.caption << c.rows << c.selected;
}

TEST_F(FaxCommandsTest, DeletingRejectedCallsAsksNothingAndKeepsTheQueueQuiet) {
    exec("rejects", "INSERT INTO rejects (RJ_INDEX) VALUES (1), (2), (3)");
    FaxCommands f(*w, ask);
    EXPECT_EQ(f.DeleteRejects({3, 1, 9}), 2);
    EXPECT_EQ(rows("rejects", "SELECT RJ_INDEX FROM rejects")[0][0].asInt(), 2);
    EXPECT_EQ(rows("rejects", "SELECT count(*) FROM rejects")[0][0].asInt(), 1);
    EXPECT_TRUE(ask.seen.empty());
    EXPECT_TRUE(logged("[SetFaxTimer] [Delete Reject Items][Timer Off]")) << log();
    EXPECT_TRUE(logged("[SetFaxTimer] [Delete Reject Items][Timer On]")) << log();
}

TEST_F(FaxCommandsTest, RecipientsDialogOffersKnownAddressesOnceAndAsksBeforeADuplicate) {
    addModem(dm, 1, 0, 1);
    addModem(dm, 3, 0, 3);
    auto ini = kv::SettingsIni();
    ini.writeString("F2EmailModem1", "count", "2");
    ini.writeString("F2EmailModem1", "1", "a@example.org");
    ini.writeString("F2EmailModem1", "2", "B@example.org");
    ini.writeString("F2EmailModem3", "count", "2");
    ini.writeString("F2EmailModem3", "1", "b@example.org");
    ini.writeString("F2EmailModem3", "2", "c@example.org");
    exec("patterns", "INSERT INTO patterns (PATTERN) VALUES ('555%'), ('777%')");
    exec("pemails", "INSERT INTO pemails (PATTERN, EMAIL) VALUES ('555%', 'd@example.org'), ('777%', 'C@EXAMPLE.ORG')");

    kv::ui::TFmMailRecipients d(dm.database(), ask);
    d.show();
    ASSERT_EQ(d.dxTreeList1->topLevelItemCount(), 4);
    std::vector<std::string> offered;
    for (int i = 0; i < 4; ++i) offered.push_back(d.dxTreeList1->topLevelItem(i)->text(0).toStdString());
    EXPECT_EQ(offered, (std::vector<std::string>{"a@example.org", "B@example.org", "c@example.org", "d@example.org"}));
    EXPECT_FALSE(d.Button4->isEnabled());
    EXPECT_FALSE(d.Button5->isEnabled());
    EXPECT_FALSE(d.Label4->isEnabled());

    d.dxTreeList1->topLevelItem(1)->setSelected(true);
    EXPECT_TRUE(d.Button4->isEnabled());
    d.Button4Click();
    QTest::keyClicks(d.Edit1, "b@EXAMPLE.org");
    ask.yes = false;
    QTest::keyClick(d.Edit1, Qt::Key_Return);  // Enter adds, after asking
    EXPECT_EQ(ask.texts(PromptKind::YesNo), std::vector<std::string>{"Duplicate entry, add anyway ?"});
    EXPECT_TRUE(d.Edit1->text().isEmpty());
    QTest::keyClick(d.Edit1, Qt::Key_Return);  // nothing typed: nothing added, nothing asked
    d.Button3Click();
    EXPECT_EQ(d.recipients(),
              (std::vector<std::string>{"B@example.org", "a@example.org", "c@example.org", "d@example.org"}));
    screenshot(d, "mail_recipients");
    d.ListBox1->item(0)->setSelected(true);
    d.ListBox1->item(2)->setSelected(true);
    EXPECT_TRUE(d.Label4->isEnabled());
    d.Label4Click();
    EXPECT_EQ(d.recipients(), (std::vector<std::string>{"a@example.org", "d@example.org"}));
    EXPECT_FALSE(d.Label4->isEnabled());
    EXPECT_EQ(ask.seen.size(), 1u);
}

}  // namespace
}  // namespace kvtest
