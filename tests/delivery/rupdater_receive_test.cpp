// The received-fax updater on a real data folder: the received row, the clients' ".imf"
// files, the folder copy split into pages, the e-mail file in each format, the print
// request by result, and a fax with a page that cannot be decoded.
#include "delivery/rupdater.h"

#include "fax/format/apf.h"
#include "platform/inifile.h"
#include "storage/dbtable.h"
#include "storage/zipblob.h"
#include "updater_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kvtest;
using kv::delivery::RUpdaterSettings;
using kv::delivery::TRUpdaterThread;
namespace fs = std::filesystem;

namespace {

// Shared setup for the tests below: one data folder, one window rig collecting what the updater
// posts and logs, and a fax counter. Members are destroyed in reverse order, so the window rig
// goes before the folder its updater worked in.
struct RecvRig {
    UpdaterFolder folder;
    ThreadWindowRig rig;
    // Numbers the received files. Several faxes may be posted before the first is processed, so
    // each needs a file name of its own.
    int faxes = 0;

    // The modem number agrees with the folder and the record that fax() builds. Tests adjust the
    // returned copy before start(), since the updater takes its settings at construction.
    RUpdaterSettings settings() {
        RUpdaterSettings s;
        s.modemNumber = 1;
        s.dataFolder = folder.path();
        s.workBase = folder.path();
        return s;
    }
    // The caller keeps the returned pointer, because both post() and the closing rig.finish() need
    // it.
    std::shared_ptr<TRUpdaterThread> start(const RUpdaterSettings& s) {
        auto t = std::make_shared<TRUpdaterThread>(rig.loop, s);
        rig.start(t);
        return t;
    }
    // Builds a call as the modem side would hand it over, with a real fax file on disk. Options
    // such as savePath, faxToEmail or zip keep their defaults until a test sets them.
    std::unique_ptr<srv::TFaxUpdaterRecord> fax(const std::string& result, int pages = 3) {
        auto r = std::make_unique<srv::TFaxUpdaterRecord>();
        // Incremented before use, so the first file is Fax1.apf and the same number goes to
        // makeFax.
        ++faxes;
        r->apfFile = makeFax(folder.data.path() / "Receiving" / "ReceivingOnModem1" /
                                 ("Fax" + std::to_string(faxes) + ".apf"),
                             pages, unsigned(faxes));
        r->dateReceived = kv::encodeDateTime({2026, 12, 15});
        // Date and time travel in separate fields, so timeOf drops the day and leaves only the
        // 19:30:05 part.
        r->timeReceived = kv::timeOf(kv::encodeDateTime({2026, 12, 15, 19, 30, 5}));
        // Durations are fractions of a day: 65 seconds over 86400, which the row shows as
        // 00:01:05.
        r->duration = 65.0 / 86400;
        r->stationId = "+1 555 0100";
        r->resultText = result;
        r->pages = pages;
        r->modemNumber = 1;
        return r;
    }
    // The message takes ownership of the record. Anything a test needs later, such as the file
    // path, must be copied out before this call.
    void post(const std::shared_ptr<TRUpdaterThread>& t, std::unique_ptr<srv::TFaxUpdaterRecord> r) {
        t->post(kv::evl::Message(srv::WM_UPDATERECVINTHREAD, 0, 0, std::move(r)));
    }
    // Ordered by index so that tests can pair the n-th row with the n-th fax posted.
    std::vector<kv::db::Row> received() { return folder.rows("kvsrecv", "SELECT * FROM kvsrecv ORDER BY RF_INDEX"); }
};

TEST(RUpdaterReceive, OkFaxIsRecordedAnnouncedCopiedInPagesAndPrinted) {
    RecvRig r;
    r.folder.addClient("WS1", false, "", 0);
    r.folder.addClient("WS2", false, "", 0);
    // A client name that climbs out of the data folder; the check further down expects no evil.imf
    // beside that folder.
    r.folder.addClient("../evil", false, "", 0);
    // An announcement file that already has an entry and a foreign section, to show that the
    // updater adds to it instead of rewriting it.
    writeFile(r.folder.file("WS1.imf"), "[Other]\nx=1\n[Keys]\n7=7\n");
    const fs::path incoming = r.folder.data.path() / "Incoming";
    fs::create_directories(incoming);
    auto s = r.settings();
    // With splitting on and saveAllPages off, only the per-page files are expected and no fax1.tif
    // with the whole fax.
    s.splitPages = true;
    s.saveAllPages = false;
    auto t = r.start(s);
    auto rec = r.fax("OK");
    rec->savePath = (incoming / "fax1.tif").string();
    // Path and bytes are taken now, because the record is about to be moved away and the updater
    // removes the file once it is done.
    const std::string apf = rec->apfFile;
    const std::string original = readFile(apf);
    r.post(t, std::move(rec));
    r.rig.finish(t);

    const auto rows = r.received();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.front();
    const int64_t index = row["RF_INDEX"].asInt();
    EXPECT_EQ(row["RF_DATERECV"].asString(), "2026-12-15");
    EXPECT_EQ(row["RF_TIMERECV"].asString(), "19:30:05");
    EXPECT_EQ(row["RF_RECVFROM"].asString(), "+1 555 0100");
    EXPECT_EQ(row["RF_PAGESINFAX"].asInt(), 3);
    EXPECT_EQ(row["RF_RESULT"].asString(), "OK");
    EXPECT_EQ(row["RF_DURATION"].asString(), "00:01:05");
    EXPECT_EQ(row["RF_MODEMRECEIVER"].asInt(), 1);
    EXPECT_EQ(row["RF_STATUS"].asString(), "R");
    kv::db::Table table(r.folder.db, "kvsrecv");
    table.open();
    // Extraction reads from the table's current row, so the table is positioned on the new row
    // first.
    ASSERT_TRUE(table.locate("RF_INDEX", index));
    ASSERT_TRUE(kv::db::ExtractBlobToFile(table, "RF_APFBLOB", r.folder.data.path() / "back.apf"));
    EXPECT_EQ(readFile(r.folder.data.path() / "back.apf"), original);
    EXPECT_FALSE(fs::exists(apf)) << "the received file is cleaned up";

    const std::string key = std::to_string(index);
    for (const char* client : {"WS1", "WS2"}) {
        kv::IniFile imf(r.folder.file(std::string(client) + ".imf"));
        EXPECT_EQ(imf.readString("Keys", key), key) << client;
    }
    kv::IniFile ws1(r.folder.file("WS1.imf"));
    EXPECT_EQ(ws1.readString("Keys", "7"), "7") << "entries already there are kept";
    EXPECT_EQ(ws1.readString("Other", "x"), "1");
    EXPECT_FALSE(fs::exists(r.folder.data.path().parent_path() / "evil.imf"));

    std::vector<std::string> saved;
    for (const auto& e : fs::directory_iterator(incoming)) saved.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"fax1-pg1.tif", "fax1-pg2.tif", "fax1-pg3.tif"}));
    for (const auto& name : saved) EXPECT_EQ(tiffPages((incoming / name).string()), 1) << name;

    using namespace kv::server;
    // Compared whole and in order: the print request falls between busy and idle, and the grid
    // refresh and the update notice come after idle.
    EXPECT_EQ(r.rig.ids(), (std::vector<uint32_t>{WM_THREADBUSY, WM_PRINTINCOMING, WM_THREADIDLE, WM_REFRESHFAXGRID,
                                                   WM_RECVUPDATED}));
    EXPECT_EQ(r.rig.all(WM_PRINTINCOMING).front()->wparam, index);
    EXPECT_EQ(r.rig.all(WM_PRINTINCOMING).front()->lparam, 1);
    EXPECT_TRUE(r.rig.logged("Recv Fax Updater Thread[1]: RUpdater Thread: Incoming Job " + key + " updated [ OK ]"));
}

TEST(RUpdaterReceive, EmailFileInEachFormat) {
    // The first three flags are inputs and ext is the extension expected on the attachment.
    // Zipping decides the extension whichever format is inside.
    struct Case {
        const char* what;
        bool saveAsPdf, mailPdf, zip;
        const char* ext;
    };
    const Case cases[] = {
        {"tiff", false, false, false, ".tif"},
        {"pdf", false, true, false, ".pdf"},
        {"zipped tiff", false, false, true, ".zip"},
        {"zipped pdf", false, true, true, ".zip"},
        {"pdf taken from the folder copy", true, true, false, ".pdf"},
    };
    RecvRig r;
    auto t = r.start(r.settings());
    const fs::path incoming = r.folder.data.path() / "Incoming";
    fs::create_directories(incoming);
    // Counts folder copies only. One case asks for one, so its name is copy1.pdf, which the last
    // check of the loop spells out; another such case would need that check changed.
    int k = 0;
    for (const Case& c : cases) {
        auto rec = r.fax("OK", 2);
        rec->faxToEmail = true;
        rec->emailAsPdf = c.mailPdf;
        rec->zip = c.zip;
        rec->saveAsPdf = c.saveAsPdf;
        if (c.saveAsPdf) rec->savePath = (incoming / ("copy" + std::to_string(++k) + ".pdf")).string();
        r.post(t, std::move(rec));
    }
    r.rig.finish(t);
    const auto mails = r.rig.all(srv::WM_FORWARDTOEMAIL);
    ASSERT_EQ(mails.size(), std::size(cases));
    const auto rows = r.received();
    for (size_t i = 0; i < mails.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const auto* m = mails[i]->as<srv::TMailerRecord>();
        ASSERT_NE(m, nullptr);
        // The subject takes the call's own date and time, so 19:30:05 becomes 07:30 PM without the
        // seconds.
        EXPECT_EQ(m->subject, "Fax Received From +1 555 0100 on 12/15/2026 at 07:30 PM");
        EXPECT_EQ(m->faxIndex, rows[i]["RF_INDEX"].asInt());
        EXPECT_EQ(m->modemNumber, 1);
        const fs::path file(m->attachment);
        EXPECT_EQ(file.parent_path(), r.folder.data.path() / "F2Email" / "RecvOnModem1");
        EXPECT_EQ(file.extension(), c.ext);
        const std::string bytes = readFile(file);
        // For archives only the two-byte signature that opens a zip file is checked; the page
        // count is verified for the unzipped formats.
        if (std::string(c.ext) == ".zip")
            EXPECT_EQ(bytes.substr(0, 2), "PK");
        else if (std::string(c.ext) == ".pdf")
            EXPECT_EQ(pdfPages(file.string()), 2);
        else
            EXPECT_EQ(tiffPages(file.string()), 2);
        if (c.saveAsPdf) { EXPECT_EQ(bytes, readFile(incoming / "copy1.pdf")) << "a copy of the folder PDF"; }
    }
}

TEST(RUpdaterReceive, ResultDecidesAnnouncementAndPrint) {
    // The first two fields go into the record; the last two say whether the row's index should
    // reach the client's file and whether a print should be requested.
    struct Case {
        const char* result;
        bool bad;
        bool announced, printed;
    };
    const Case cases[] = {
        {"OK", false, true, true},
        {" OK ", false, false, true},  // the announcement compares untrimmed, the print trimmed
        {"Failed", false, false, false},
        {"ok", true, true, false},
    };
    RecvRig r;
    r.folder.addClient("WS1", false, "", 0);
    auto t = r.start(r.settings());
    for (const Case& c : cases) {
        auto rec = r.fax(c.result, 1);
        rec->badTransmission = c.bad;
        // fax() has already created a file, so it is deleted as well as its path cleared. The row
        // is still written, with a null image.
        if (c.bad) {  // no usable pages: no file is handed over
            fs::remove(rec->apfFile);
            rec->apfFile.clear();
        }
        r.post(t, std::move(rec));
    }
    r.rig.finish(t);
    const auto rows = r.received();
    ASSERT_EQ(rows.size(), std::size(cases));
    kv::IniFile imf(r.folder.file("WS1.imf"));
    const auto prints = r.rig.all(srv::WM_PRINTINCOMING);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string("result '") + c.result + "'");
        const std::string key = std::to_string(rows[i]["RF_INDEX"].asInt());
        EXPECT_EQ(imf.valueExists("Keys", key), c.announced);
        // Matched by row index, not by position: only two of the four faxes are printed, so the
        // lists do not line up.
        const bool printed = std::any_of(prints.begin(), prints.end(),
                                         [&](const Seen* s) { return s->wparam == rows[i]["RF_INDEX"].asInt(); });
        EXPECT_EQ(printed, c.printed);
        // Only the bad transmission lacks an image; the fax with the result "Failed" keeps its
        // own.
        EXPECT_EQ(rows[i]["RF_APFBLOB"].isNull(), c.bad);
    }
    EXPECT_TRUE(r.rig.logged("RUpdater Thread: Print not initiated, result Failed"));
    EXPECT_TRUE(r.rig.logged("RUpdater Thread: Bad Transmission"));
    // The update notice is sent for each fax, whatever its result.
    EXPECT_EQ(r.rig.count(srv::WM_RECVUPDATED), std::size(cases));
}

// Cuts the file in the middle of the last page's data, as a line that dropped would.
void breakLastPage(const std::string& apf) {
    std::string bytes = readFile(apf);
    kv::fax::TApfFileHeader h;
    // A failed ASSERT returns from this helper only; the calling test carries on with the file
    // uncut.
    ASSERT_TRUE(h.Decode(reinterpret_cast<const uint8_t*>(bytes.data())));
    size_t pos = h.FirstPageOffset;
    // Pages lie back to back, each a header followed by ImageLength bytes. The loop runs PageCount
    // - 1 times, so for three pages it skips two and leaves pos at the third header.
    for (int page = 1; page < h.PageCount; ++page) {
        kv::fax::TApfPageHeader ph;
        ph.Decode(reinterpret_cast<const uint8_t*>(bytes.data() + pos));
        pos += kv::fax::kApfPageHeaderSize + ph.ImageLength;
    }
    kv::fax::TApfPageHeader last;
    last.Decode(reinterpret_cast<const uint8_t*>(bytes.data() + pos));
    // Headers stay intact and still promise the full length, but a third of the data remains: an
    // ImageLength of 900 would leave 300 bytes. The earlier pages are untouched.
    fs::resize_file(apf, pos + kv::fax::kApfPageHeaderSize + last.ImageLength / 3);
}

TEST(RUpdaterReceive, FaxWithAnUndecodablePageIsDeliveredWithItsGoodPages) {
    RecvRig r;
    const fs::path incoming = r.folder.data.path() / "Incoming";
    fs::create_directories(incoming);
    auto t = r.start(r.settings());
    auto rec = r.fax("OK", 3);
    // Done before posting, so the updater first sees the file already cut.
    breakLastPage(rec->apfFile);
    rec->savePath = (incoming / "noisy.tif").string();
    rec->faxToEmail = true;
    r.post(t, std::move(rec));
    r.rig.finish(t);

    const auto rows = r.received();
    ASSERT_EQ(rows.size(), 1u);
    // The loss is added to the stored result, which was handed over as a plain "OK"; the print
    // request is still expected below.
    EXPECT_EQ(rows[0]["RF_RESULT"].asString(), "OK (1 page lost)");
    EXPECT_FALSE(rows[0]["RF_APFBLOB"].isNull()) << "the fax as received is kept";
    EXPECT_EQ(tiffPages((incoming / "noisy.tif").string()), 2);
    const auto mails = r.rig.all(srv::WM_FORWARDTOEMAIL);
    ASSERT_EQ(mails.size(), 1u);
    const auto* m = mails[0]->as<srv::TMailerRecord>();
    EXPECT_NE(m->subject.find("(1 page lost)"), std::string::npos) << m->subject;
    EXPECT_EQ(tiffPages(m->attachment), 2);
    EXPECT_EQ(r.rig.count(srv::WM_PRINTINCOMING), 1u);
    // A lost page must not be reported as a failed conversion, since the two good pages reach both
    // the folder and the e-mail.
    EXPECT_FALSE(r.rig.logged("APFToCTif Fail"));
}

}  // namespace
