// The sent and received fax commands of the grid menu on the real server core and data
// folder: forwards reach a loopback SMTP server through the real mailer thread, saved images
// are read back, added filter entries screen the next call.
#include "admin_fixture.h"

#include "../delivery/mail_fixtures.h"
#include "../support/stripedapf.h"
#include "storage/dbtable.h"
#include "storage/zipblob.h"


#include <tiffio.h>

#include <chrono>
#include <thread>

namespace kvtest {
namespace {

using kv::PromptKind;
using kv::server::AdminRows;
namespace fs = std::filesystem;

// Puts fax rows with real page images into the sent and received tables, then runs the
// administration commands on them by row index. The outcome is read where a user would meet it: in
// the mail that arrives, the files in a folder, the rows left in a table, and the prompts kept in
// `ask`. Those prompts and the global settings pile up within a test, so checks look at the last
// prompt or compare counts taken earlier. Commands that mail need the settings filled in and the
// mailer thread started first.
class AdminFaxesTest : public AdminCore {
protected:
    // A received (or sent) fax of `pages` pages from `caller`, on 7 March 2024 at 14:05:09.
    void fax(bool sent, int index, const std::string& caller, const std::string& result, int modem, int pages = 2) {
        // The sent row stores neither caller nor result, so both arguments are ignored when `sent`
        // is true.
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
        // The image goes in by a second step: the row must already be inserted so that `locate`
        // can find it by index, and the blob is written into that row before `post`.
        kv::db::Table t(dm.database(), sent ? "kvssent" : "kvsrecv");
        t.open();
        // A failed ASSERT here leaves only this helper, not the test that called it, which then
        // goes on with a fax that has no image.
        ASSERT_TRUE(t.locate(sent ? "FS_INDEX" : "RF_INDEX", index));
        ASSERT_TRUE(kv::db::CompressFileToBlob(t, sent ? "FS_APFBLOB" : "RF_APFBLOB", apf));
        t.post();
    }
    // Waits with the loop running while mail goes out, bounded.
    bool waitFor(const std::function<bool()>& pred) { return settleLoop(loop, pred, 60s); }
    std::vector<std::string> filesIn(const fs::path& folder) {
        std::vector<std::string> out;
        // With the error code a folder that does not exist gives an empty list instead of an
        // exception, so a work folder nobody created counts as empty. Directory order is
        // unspecified, hence the sort.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(AdminFaxesTest, ForwardMailsTheAskedAttachmentWithTheSubjectAndOnlyOkFaxes) {
    // `magic` is what the attachment's bytes must start with. The zip case also sets `pdf`, so the
    // outer file is a .zip while the document inside it is a PDF.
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
    // The section name ends in the modem number, so these are the addresses for faxes received on
    // modem 2, used when no list is passed to ForwardFaxes.
    ini.writeString("F2EmailModem2", "count", "1");
    ini.writeString("F2EmailModem2", "1", "desk@example.org");
    // The mailer gets its settings when its thread is made, so the server and port are filled in
    // before this. The PDF and zip switches change later, for each case.
    w->workers().StartMailerThread();
    // The padded " OK " and the lower-case "ok" both have to count as a good result; only "Busy"
    // is refused.
    fax(false, 1, "555 0100", " OK ", 2);
    fax(false, 2, "555 0199", "Busy", 2);
    fax(false, 3, "   ", "ok", 2, 1);
    const fs::path work = fs::path(kv::DataPath) / "F2Email";
    size_t mailsBefore = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.F2EmailUsePdf = c.pdf;
        s.F2EmailZip = c.zip;
        auto& f = w->admin();
        const std::vector<std::string> chosen{"boss@example.org"};
        // The busy fax comes first, so this also shows that a refused fax does not stop the ones
        // after it. A null list means the modem's own addresses.
        const int handed = f.ForwardFaxes({2, 1}, c.chosen ? &chosen : nullptr);
        EXPECT_EQ(handed, 1);  // the busy call is never mailed
        // Both conditions are needed: the server can hold the mail before the mailer has removed
        // its work file, and a leftover would spoil the next case. The server keeps its mails
        // across cases, so the count is compared with the earlier one.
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
            // A zip keeps its entry names uncompressed, so the name can be found in the raw bytes.
            EXPECT_NE(a.bytes.find(".pdf"), std::string::npos) << "the zip holds the PDF";
        }
    }
    // A caller without station ID is named so.
    s.F2EmailUsePdf = s.F2EmailZip = false;
    auto& f = w->admin();
    EXPECT_EQ(f.ForwardFaxes({3}, nullptr), 1);
    ASSERT_TRUE(waitFor([&] { return smtp.mails().size() == mailsBefore + 1; }));
    EXPECT_EQ(parseMail(smtp.mails().back().data).subject,
              "Fax Received From [unknown CSID] on 03/07/2024 at 02:05 PM");
    EXPECT_TRUE(ask.seen.empty());
}

// Only the mailer removes the work files it is given: a forward it never gets (nobody to
// mail, no mailer) leaves none behind. The loop is let run after every fax.
TEST_F(AdminFaxesTest, ForwardNobodyTookLeavesNoWorkFileAndYieldsPerFax) {
    auto& s = kv::Settings();
    s.F2EmailEnabled = true;
    s.F2EmailUsePdf = s.F2EmailZip = false;
    auto ini = kv::SettingsIni();
    ini.writeString("F2EmailModem2", "count", "1");
    ini.writeString("F2EmailModem2", "1", "desk@example.org");
    fax(false, 1, "555 0100", "OK", 2, 1);  // modem 2 has an address
    fax(false, 2, "555 0101", "OK", 5, 1);  // modem 5 has none
    const fs::path work = fs::path(kv::DataPath) / "F2Email";
    // The cases differ in why nobody takes the fax. An empty chosen list is not the same as none:
    // fax 1 came in on modem 2, which has an address, yet it must not fall back to that.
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
        const std::vector<std::string> none;
        int yields = 0;
        const int handed = w->admin().ForwardFaxes(c.faxes, c.chosen ? &none : nullptr, [&] { ++yields; });
        EXPECT_EQ(handed, 0);
        // The callback runs once for a fax even if it is not handed on, so two faxes give two
        // yields with a result of 0.
        EXPECT_EQ(yields, int(c.faxes.size()));
        EXPECT_EQ(filesIn(work), std::vector<std::string>{});
    }
}

// The name is made of kind, date, modem, 12-hour time, milliseconds and AM or PM. The first case
// splits into R, 03072024, 3, 020509, 042, PM. The modem number is not padded, and midnight is
// written as 120000 with AM.
TEST_F(AdminFaxesTest, SavedImagesFollowTheNamePatternAndReadBack) {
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
        // A TDateTime counts in days, so milliseconds are added as a fraction of the 86400000 in a
        // day. The 999 case checks that 12:30:01.999 keeps its second and is not rounded up to 02.
        const kv::TDateTime time = kv::timeOf(kv::encodeDateTime(n.time)) + n.millis / 86400000.0;
        EXPECT_EQ(kv::server::SavedImageName(n.kind, kv::encodeDateTime(n.date), time, n.modem), n.name);
    }

    fax(true, 4, "", "", 2, 3);
    fax(false, 5, "555 0100", "ok", 3, 2);
    const fs::path out = dir.path() / "saved";
    fs::create_directories(out);
    auto& f = w->admin();
    // Key 404 has no row and is left out of the count. The flag picks the format: false saves a
    // TIFF, true keeps the APF.
    EXPECT_EQ(f.SaveSelectedImages(AdminRows::Sent, {4, 404}, false, out.string()), 1);
    EXPECT_EQ(f.SaveSelectedImages(AdminRows::Received, {5}, true, out.string()), 1);
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"R030720243020509000PM.apf", "S030720242020509000PM.tif"}));
    TIFF* tif = TIFFOpen((out / "S030720242020509000PM.tif").c_str(), "r");
    ASSERT_TRUE(tif);
    // A multi-page TIFF has one directory per page, and fax 4 was made with three.
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 3);
    TIFFClose(tif);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "1 image(s) were saved to folder " + out.string());
    // Nothing selected in a grid with rows still reports, with none.
    EXPECT_EQ(f.SaveSelectedImages(AdminRows::Sent, {}, false, out.string()), 0);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "0 image(s) were saved to folder " + out.string());
    // A cancelled folder choice ends the command.
    const size_t prompts = ask.seen.size();
    EXPECT_EQ(f.SaveSelectedImages(AdminRows::Sent, {4}, false, ""), 0);
    EXPECT_EQ(ask.seen.size(), prompts);
}

TEST_F(AdminFaxesTest, AddedStationIdsScreenThoseCallersOnly) {
    setOption(dm, "OPTS_USEFILTER", true);
    setOption(dm, "OPTS_REJECTFILTER", true);
    exec("filters", "INSERT INTO filters (RJ_FAXNUMBER) VALUES ('ACME')");
    // ACME was inserted by SQL, behind the core's back, so the list has to be loaded by hand.
    // After AddToFilter no such call is needed.
    w->incoming().LoadFilterList();
    auto& f = w->admin();
    // The same ID twice, one listed already, an empty one: two rows added.
    EXPECT_EQ(f.AddToFilter({"*", "*", "555?1", "ACME", ""}), 2);
    EXPECT_EQ(ask.texts(PromptKind::Info).back(), "2 numbers were added. Duplicates were ignored.");
    EXPECT_EQ(f.AddToFilter({"acme"}), 1);  // letter case counts
    // The signs * and ? are plain characters here, not wildcards: "*" does not stop 12345, nor
    // "555?1" stop 55501. "ACME" and "acme" are separate entries, so "Acme" matches neither and
    // gets through, as does a caller without an ID.
    struct Call {
        const char* id;
        bool accepted;
    } calls[] = {{"*", false}, {"12345", true}, {"555?1", false}, {"55501", true},
                 {"ACME", false}, {"acme", false}, {"Acme", true}, {"", true}};
    // The list the screening uses is the new one at once.
    for (const auto& c : calls) EXPECT_EQ(w->incoming().AcceptCallerId(c.id), c.accepted) << c.id;
}

TEST_F(AdminFaxesTest, DeletingRejectedCallsAsksNothingAndKeepsTheQueueQuiet) {
    exec("rejects", "INSERT INTO rejects (RJ_INDEX) VALUES (1), (2), (3)");
    auto& f = w->admin();
    // Index 9 has no row, so the count is 2 and only row 2 stays.
    EXPECT_EQ(f.DeleteRejects({3, 1, 9}), 2);
    EXPECT_EQ(rows("rejects", "SELECT RJ_INDEX FROM rejects")[0][0].asInt(), 2);
    EXPECT_EQ(rows("rejects", "SELECT count(*) FROM rejects")[0][0].asInt(), 1);
    EXPECT_TRUE(ask.seen.empty());
    // Both switches of the fax timer are logged under the command's name, which shows that it was
    // turned off for the deletion and on again.
    EXPECT_TRUE(logged("[SetFaxTimer] [Delete Reject Items][Timer Off]")) << log();
    EXPECT_TRUE(logged("[SetFaxTimer] [Delete Reject Items][Timer On]")) << log();
}

}  // namespace
}  // namespace kvtest
