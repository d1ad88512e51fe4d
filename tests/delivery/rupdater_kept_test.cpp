// A received fax whose row cannot be written: after a bounded number of tries it is kept
// with its description in the data folder, never deleted, and the next start of the
// updater records it.
#include "delivery/rupdater.h"

#include "storage/dbtable.h"
#include "storage/zipblob.h"
#include "updater_support.h"

#include "platform/inifile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

using namespace kvtest;
using kv::delivery::RUpdaterSettings;
using kv::delivery::TRUpdaterThread;
namespace fs = std::filesystem;

namespace {

RUpdaterSettings settingsFor(const UpdaterFolder& folder, int modem) {
    RUpdaterSettings s;
    s.modemNumber = modem;
    s.dataFolder = folder.path();
    s.workBase = folder.path();
    return s;
}

// A two-page call received on modem 3, with its port log kept.
std::unique_ptr<srv::TFaxUpdaterRecord> receivedCall(UpdaterFolder& folder) {
    auto rec = std::make_unique<srv::TFaxUpdaterRecord>();
    rec->apfFile = makeFax(folder.data.path() / "Receiving" / "ReceivingOnModem3" / "Fax1.apf", 2);
    rec->dateReceived = kv::encodeDateTime({2026, 12, 15});
    rec->timeReceived = kv::timeOf(kv::encodeDateTime({2026, 12, 15, 8, 5, 0}));
    rec->stationId = "  Station 7 ";
    rec->resultText = "OK";
    rec->pages = 2;
    rec->modemNumber = 3;
    rec->keepLog = true;
    rec->logFile = (folder.data.path() / "Receiving" / "port3.log").string();
    writeFile(rec->logFile, "RING\r\n");
    return rec;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RUpdaterKept, UnwritableRowKeepsTheFaxAndTheNextStartRecordsIt) {
    UpdaterFolder folder;
    ThreadWindowRig rig;
    folder.addClient("WS1", false, "", 0);
    const RUpdaterSettings s = settingsFor(folder, 3);

    auto rec = receivedCall(folder);
    const std::string original = readFile(rec->apfFile);
    const std::string received = rec->apfFile;

    const fs::path kept = TRUpdaterThread::KeptFolder(folder.path(), 3);
    {
        RawConn other(kv::db::tableFilePath(folder.data.path(), kv::db::tableInfo("kvsrecv")));
        ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), 0);
        auto t = std::make_shared<TRUpdaterThread>(rig.loop, s);
        t->setLockSettings({1, std::chrono::milliseconds(5)});
        t->setRecordAttempts(2, std::chrono::milliseconds(0));
        rig.start(t);
        t->post(kv::evl::Message(srv::WM_UPDATERECVINTHREAD, 0, 0, std::move(rec)));
        rig.finish(t);
        other.exec("ROLLBACK");
    }
    EXPECT_TRUE(folder.rows("kvsrecv", "SELECT RF_INDEX FROM kvsrecv").empty());
    EXPECT_FALSE(fs::exists(received)) << "moved, not copied";
    const auto keptFiles = filesIn(kept);
    ASSERT_EQ(keptFiles.size(), 3u) << "the fax, its log and its description";
    std::set<std::string> exts;
    for (const auto& f : keptFiles) exts.insert(f.extension().string());
    EXPECT_EQ(exts, (std::set<std::string>{".apf", ".ini", ".log"}));
    EXPECT_TRUE(rig.logged("Received fax could not be recorded"));
    EXPECT_EQ(rig.count(srv::WM_PRINTINCOMING), 0u);
    EXPECT_FALSE(fs::exists(folder.file("WS1.imf"))) << "nothing announced without a row";

    // The next start finds it and records it as it was received.
    auto again = std::make_shared<TRUpdaterThread>(rig.loop, s);
    rig.start(again);
    rig.finish(again);
    const auto rows = folder.rows("kvsrecv", "SELECT * FROM kvsrecv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["RF_RECVFROM"].asString(), "  Station 7 ");
    EXPECT_EQ(rows[0]["RF_TIMERECV"].asString(), "08:05:00");
    EXPECT_EQ(rows[0]["RF_DATERECV"].asString(), "2026-12-15");
    EXPECT_EQ(rows[0]["RF_MODEMRECEIVER"].asInt(), 3);
    kv::db::Table table(folder.db, "kvsrecv");
    table.open();
    ASSERT_TRUE(kv::db::ExtractBlobToFile(table, "RF_APFBLOB", folder.data.path() / "back.apf"));
    EXPECT_EQ(readFile(folder.data.path() / "back.apf"), original);
    ASSERT_TRUE(kv::db::ExtractBlobToFile(table, "RF_LOG", folder.data.path() / "back.log"));
    EXPECT_EQ(readFile(folder.data.path() / "back.log"), "RING\r\n");
    EXPECT_TRUE(filesIn(kept).empty());
    EXPECT_EQ(rig.count(srv::WM_PRINTINCOMING), 1u);
    kv::IniFile imf(folder.file("WS1.imf"));
    EXPECT_TRUE(imf.valueExists("Keys", std::to_string(rows[0]["RF_INDEX"].asInt())));
}

}  // namespace

namespace {

// The disk filled during the call: the received file is empty. Nothing of it is kept as a
// fax; the call itself is still recorded at the next start, with no image.
TEST(RUpdaterKept, AnEmptyReceivedFileIsNotKeptAsAFax) {
    UpdaterFolder folder;
    ThreadWindowRig rig;
    const RUpdaterSettings s = settingsFor(folder, 3);
    auto rec = std::make_unique<srv::TFaxUpdaterRecord>();
    rec->apfFile = (folder.data.path() / "Receiving" / "ReceivingOnModem3" / "Fax1.apf").string();
    writeFile(rec->apfFile, "");
    rec->resultText = "OK";
    rec->pages = 1;
    rec->modemNumber = 3;
    const std::string received = rec->apfFile;
    const fs::path kept = TRUpdaterThread::KeptFolder(folder.path(), 3);
    {
        RawConn other(kv::db::tableFilePath(folder.data.path(), kv::db::tableInfo("kvsrecv")));
        ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), 0);
        auto t = std::make_shared<TRUpdaterThread>(rig.loop, s);
        t->setLockSettings({1, std::chrono::milliseconds(5)});
        t->setRecordAttempts(1, std::chrono::milliseconds(0));
        rig.start(t);
        t->post(kv::evl::Message(srv::WM_UPDATERECVINTHREAD, 0, 0, std::move(rec)));
        rig.finish(t);
        other.exec("ROLLBACK");
    }
    EXPECT_FALSE(fs::exists(received));
    for (const auto& f : filesIn(kept)) EXPECT_NE(f.extension(), ".apf") << f;
    auto again = std::make_shared<TRUpdaterThread>(rig.loop, s);
    rig.start(again);
    rig.finish(again);
    const auto rows = folder.rows("kvsrecv", "SELECT RF_PAGESINFAX, length(RF_APFBLOB) FROM kvsrecv");
    ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rig.lines());
    EXPECT_EQ(rows[0][0].asInt(), 0) << ::testing::PrintToString(rig.lines());
    EXPECT_TRUE(rows[0][1].isNull());
}

}  // namespace

namespace {

// A kept fax whose recording had started when the server stopped: its row is looked for
// first. Found, the kept files go and no second row is written; not found, it is recorded.
TEST(RUpdaterKept, ARecordingThatHadStartedIsLookedUpBeforeItIsWritten) {
    for (const bool rowWritten : {true, false}) {
        SCOPED_TRACE(rowWritten ? "row written" : "row not written");
        UpdaterFolder folder;
        ThreadWindowRig rig;
        const RUpdaterSettings s = settingsFor(folder, 2);
        // The call as the mark beside the received fax held it; the start-up keeps it.
        const fs::path receiving = folder.data.path() / "Receiving" / "ReceivingOnModem2";
        srv::TFaxUpdaterRecord rec;
        rec.apfFile = makeFax(receiving / "Fax1.apf", 1);
        rec.modemNumber = 2;
        {
            auto moment = [](double t) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%.10f", t);
                return std::string(buf);
            };
            kv::IniFile mark(TRUpdaterThread::RecordingMark(rec.apfFile));
            mark.writeString("Fax", "DateReceived", moment(kv::encodeDateTime({2026, 12, 16})));
            mark.writeString("Fax", "TimeReceived", moment(kv::timeOf(kv::encodeDateTime({2026, 12, 16, 9, 30, 15}))));
            mark.writeString("Fax", "StationId", "\"Far End\"");
            mark.writeString("Fax", "Result", "\"OK\"");
            mark.writeString("Fax", "Pages", "1");
        }
        ASSERT_TRUE(TRUpdaterThread::ReadRecordingMark(TRUpdaterThread::RecordingMark(rec.apfFile), rec));
        EXPECT_TRUE(rec.recordingStarted);
        if (rowWritten)
            folder.db.execute({"kvsrecv"},
                        "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_PAGESINFAX, RF_RESULT, "
                        "RF_MODEMRECEIVER) VALUES ('2026-12-16', '09:30:15', 'Far End', 1, 'OK', 2)");
        TRUpdaterThread::KeepReceivedFax(folder.path(), 2, rec, "the server stopped first");

        auto t = std::make_shared<TRUpdaterThread>(rig.loop, s);
        rig.start(t);
        rig.finish(t);
        const auto rows = folder.rows("kvsrecv", "SELECT RF_RESULT, RF_TIMERECV, length(RF_APFBLOB) FROM kvsrecv");
        ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rig.lines());
        EXPECT_EQ(rows[0][0].asString(), "OK") << "the call's own result, not a recovery's";
        EXPECT_EQ(rows[0][1].asString(), "09:30:15");
        EXPECT_EQ(rows[0][2].isNull(), rowWritten);
        EXPECT_TRUE(filesIn(TRUpdaterThread::KeptFolder(folder.path(), 2)).empty());
        EXPECT_EQ(rig.logged("already recorded as Incoming Job"), rowWritten);
    }
}

}  // namespace

namespace {

// A received fax whose row cannot be written (the table held by another session) while
// the updater runs on: kept, with its description or, when the disk refused that too,
// without one. Once the row can be written the running updater records it, as the call
// was received, once; a later start records nothing again. Stopped before it could, the
// updater leaves the description for the next start, which records the call as received.
TEST(RUpdaterKept, AKeptFaxIsRecordedOnceItsRowCanBeWrittenWithoutARestart) {
    // How the disk treats the description: written; refused, with the room set aside for it
    // when the call began; refused, with no such room (a spare too small to hold it). And
    // whether the updater stops before room comes back, and if so while still refused.
    struct Case {
        const char* name;
        bool refused, spare, stopped, stoppedWhileRefused;
    };
    const Case cases[] = {
        {"described", false, true, false, false},
        {"refused, in the spare", true, true, false, false},
        {"refused, in the spare, stopped while refused", true, true, true, true},
        {"refused, no spare", true, false, false, false},
        {"refused, no spare, stopped once room is back", true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterFolder folder;
        ThreadWindowRig rig;
        folder.addClient("WS1", false, "", 0);
        const RUpdaterSettings s = settingsFor(folder, 3);
        auto rec = receivedCall(folder);
        const std::string original = readFile(rec->apfFile);
        const fs::path kept = TRUpdaterThread::KeptFolder(folder.path(), 3);
        const fs::path spare = TRUpdaterThread::DescriptionSparePath(folder.path(), 3);
        if (!c.spare) {
            fs::create_directories(spare.parent_path());
            writeFile(spare, "");
        }
        auto keptWith = [&](const std::string& ext) {
            size_t n = 0;
            for (const auto& f : filesIn(kept)) n += f.extension() == ext;
            return n;
        };
        auto recorded = [&] { return folder.rows("kvsrecv", "SELECT * FROM kvsrecv"); };

        auto other = std::make_unique<RawConn>(kv::db::tableFilePath(folder.data.path(), kv::db::tableInfo("kvsrecv")));
        ASSERT_EQ(other->exec("BEGIN IMMEDIATE"), 0);
        if (c.refused)
            kv::setFileWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
                errno = ENOSPC;
                return -1;
            });
        auto t = std::make_shared<TRUpdaterThread>(rig.loop, s);
        t->setLockSettings({1, std::chrono::milliseconds(5)});
        t->setRecordAttempts(1, std::chrono::milliseconds(0));
        t->setKeptPauses(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
        rig.start(t);
        t->post(kv::evl::Message(srv::WM_UPDATERECVINTHREAD, 0, 0, std::move(rec)));
        ASSERT_TRUE(rig.waitFor([&] { return rig.logged("Received fax could not be recorded"); }));
        EXPECT_EQ(keptWith(".apf"), 1u);
        EXPECT_EQ(keptWith(".log"), 1u);
        EXPECT_EQ(keptWith(".ini"), c.spare ? 1u : 0u);
        if (!c.refused) {
            // Tried again while the table stays out of reach: nothing lost, nothing recorded.
            ASSERT_TRUE(rig.waitFor([&] { return rig.logged("Kept fax still not recorded"); }));
            EXPECT_EQ(keptWith(".apf"), 1u);
        }
        EXPECT_TRUE(recorded().empty());

        if (c.stopped && c.stoppedWhileRefused) {
            rig.finish(t);
            ASSERT_TRUE(rig.waitFor([&] { return t->finished(); }));
        }
        kv::setFileWriteFunctionForTest(nullptr);
        if (c.stopped && !c.stoppedWhileRefused) {
            rig.finish(t);
            ASSERT_TRUE(rig.waitFor([&] { return t->finished(); }));
            EXPECT_EQ(keptWith(".ini"), 1u) << "written as the updater stopped";
        }
        if (c.stopped) {
            EXPECT_TRUE(recorded().empty());
        }
        other.reset();
        if (!c.stopped) {
            ASSERT_TRUE(rig.waitFor([&] { return !recorded().empty(); })) << ::testing::PrintToString(rig.lines());
            rig.finish(t);
        }
        // The next start finds nothing left to record, or (stopped first) the call itself.
        auto again = std::make_shared<TRUpdaterThread>(rig.loop, s);
        rig.start(again);
        rig.finish(again);

        const auto rows = recorded();
        ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rig.lines());
        EXPECT_EQ(rows[0]["RF_RECVFROM"].asString(), "  Station 7 ");
        EXPECT_EQ(rows[0]["RF_TIMERECV"].asString(), "08:05:00");
        EXPECT_EQ(rows[0]["RF_DATERECV"].asString(), "2026-12-15");
        EXPECT_EQ(rows[0]["RF_RESULT"].asString(), "OK");
        kv::db::Table table(folder.db, "kvsrecv");
        table.open();
        ASSERT_TRUE(kv::db::ExtractBlobToFile(table, "RF_APFBLOB", folder.data.path() / "back.apf"));
        EXPECT_EQ(readFile(folder.data.path() / "back.apf"), original);
        ASSERT_TRUE(kv::db::ExtractBlobToFile(table, "RF_LOG", folder.data.path() / "back.log"));
        EXPECT_EQ(readFile(folder.data.path() / "back.log"), "RING\r\n");
        EXPECT_TRUE(filesIn(kept).empty()) << ::testing::PrintToString(filesIn(kept));
        EXPECT_EQ(rig.count(srv::WM_PRINTINCOMING), 1u);
        kv::IniFile imf(folder.file("WS1.imf"));
        EXPECT_TRUE(imf.valueExists("Keys", std::to_string(rows[0]["RF_INDEX"].asInt())));
        // The room set aside is there again for the next call, made once there was room.
        if (c.spare) {
            std::error_code ec;
            EXPECT_GE(fs::file_size(spare, ec), 4096u) << spare;
        }
    }
}

// A running updater with nothing to do records what is kept beside it without a restart:
// a fax the main thread kept when its hand-off failed, and a fax that could not even be
// moved to the kept folder (a full disk) once it can be.
TEST(RUpdaterKept, ARunningUpdaterRecordsFaxesKeptBesideItAndOnesThatCouldNotBeKept) {
    for (const bool keptByMainThread : {true, false}) {
        SCOPED_TRACE(keptByMainThread ? "kept by the main thread" : "not kept at first");
        UpdaterFolder folder;
        ThreadWindowRig rig;
        const RUpdaterSettings s = settingsFor(folder, 3);
        auto recorded = [&] { return folder.rows("kvsrecv", "SELECT * FROM kvsrecv"); };
        const fs::path kept = TRUpdaterThread::KeptFolder(folder.path(), 3);
        auto t = std::make_shared<TRUpdaterThread>(rig.loop, s);
        t->setRecordAttempts(1, std::chrono::milliseconds(0));
        t->setKeptPauses(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
        auto rec = receivedCall(folder);
        const std::string received = rec->apfFile;
        if (keptByMainThread) {
            rig.start(t);
            ASSERT_TRUE(rig.waitFor([&] { return rig.logged("Started"); }));
            TRUpdaterThread::KeepReceivedFax(folder.path(), 3, *rec, "the updater did not take it");
        } else {
            // The kept folder cannot be made: a file stands at its name.
            fs::create_directories(kept.parent_path());
            writeFile(kept, "");
            auto other =
                std::make_unique<RawConn>(kv::db::tableFilePath(folder.data.path(), kv::db::tableInfo("kvsrecv")));
            ASSERT_EQ(other->exec("BEGIN IMMEDIATE"), 0);
            t->setLockSettings({1, std::chrono::milliseconds(5)});
            rig.start(t);
            t->post(kv::evl::Message(srv::WM_UPDATERECVINTHREAD, 0, 0, std::move(rec)));
            ASSERT_TRUE(rig.waitFor([&] { return rig.logged("could not be kept"); }));
            EXPECT_TRUE(fs::exists(received));
            other.reset();
            fs::remove(kept);
        }
        ASSERT_TRUE(rig.waitFor([&] { return !recorded().empty(); })) << ::testing::PrintToString(rig.lines());
        rig.finish(t);
        const auto rows = recorded();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["RF_RECVFROM"].asString(), "  Station 7 ");
        EXPECT_EQ(rows[0]["RF_TIMERECV"].asString(), "08:05:00");
        EXPECT_FALSE(fs::exists(received));
        EXPECT_TRUE(filesIn(kept).empty()) << ::testing::PrintToString(filesIn(kept));
    }
}

// A link planted where a mark would stand is not read as one.
TEST(RUpdaterKept, APlantedLinkIsNoRecordingMark) {
    UpdaterFolder folder;
    const fs::path real = folder.data.path() / "elsewhere.ini";
    writeFile(real, "[Fax]\nDateReceived=46372\nPages=1\n");
    srv::TFaxUpdaterRecord rec;
    rec.apfFile = (folder.data.path() / "Receiving" / "Fax1.apf").string();
    fs::create_directories(folder.data.path() / "Receiving");
    const std::string mark = TRUpdaterThread::RecordingMark(rec.apfFile);
    fs::create_symlink(real, mark);
    EXPECT_FALSE(TRUpdaterThread::ReadRecordingMark(mark, rec));
    fs::remove(mark);
    fs::copy_file(real, mark);
    EXPECT_TRUE(TRUpdaterThread::ReadRecordingMark(mark, rec));
    EXPECT_EQ(rec.pages, 1);
}

}  // namespace
