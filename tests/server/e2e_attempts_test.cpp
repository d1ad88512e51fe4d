// Every attempt counts, on two emulated modems: a client's document whose first page header
// claims a length the file does not hold (bytes 64-127 of its fax file set to 0xFF) ends
// its job after one attempt with the reason, nothing dialled; the honest job behind it
// goes out. An attempt whose outcome is not written yet keeps its job from every scan. A
// modem unplugged while its job is due costs the job no attempt.
#include "e2e_fixture.h"
#include "logwatch.h"

#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"
#include "delivery/sendjournal.h"

#include <sqlite3.h>

namespace kvtest {
namespace {

TEST_F(ServerRig, ADamagedPageHeaderEndsItsJobAtTheFirstTryAndTheNextJobGoesOut) {
    writeFile(dir / "document.txt", "One page of the attempts test.\n");
    auto converter = kv::fax::InitTextConverter();
    ASSERT_EQ(kv::fax::ConvertDocument(*converter, (dir / "document.txt").string(), (dir / "good.apf").string()), 0);
    std::string bytes = readFile(dir / "good.apf");
    ASSERT_GT(bytes.size(), 128u);
    for (size_t i = 64; i < 128; ++i) bytes[i] = '\xFF';
    writeFile(dir / "damaged.apf", bytes);

    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int damaged = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "damaged.apf").string()});
    ASSERT_GT(damaged, 0);
    const int honest = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "good.apf").string()});
    ASSERT_GT(honest, 0);
    // Every attempt on the damaged job, counted as it is logged.
    const std::string taken = "Processing Fax Job: " + std::to_string(damaged) + " On Modem 1";
    const std::string dialling = "[SendAvailableFaxes] Fax Job: " + std::to_string(damaged) + " in progress";
    int attempts = 0, dialled = 0, scans = 0;
    LogWatch watch(s.w.messageLog, [&](const std::string& line) {
        attempts += line.find(taken) != std::string::npos;
        dialled += line.find(dialling) != std::string::npos;
        scans += line.find("Scanning for Outgoing Fax Jobs...") != std::string::npos;
    });

    auto result = [&](int job) {
        auto r = rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
        return r.empty() ? std::string() : r[0][0].asString();
    };
    ASSERT_TRUE(s.until([&] { return !result(damaged).empty() && !result(honest).empty(); }, 300s))
        << s.log() << sim.transcript("a");
    EXPECT_EQ(result(damaged), "Fax document unusable: File is not an APF file") << s.log();
    EXPECT_EQ(result(honest), "OK") << s.log();
    EXPECT_EQ(rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {damaged}).size(), 1u);
    EXPECT_TRUE(rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {damaged}).empty());
    // Two more scans: the damaged job is not taken again.
    const int scansThen = scans;
    ASSERT_TRUE(s.until([&] { return scans >= scansThen + 2; }, 60s)) << s.log();
    EXPECT_EQ(attempts, 1) << s.log();
    // Its one attempt ended before dialling.
    EXPECT_EQ(dialled, 0) << s.log();
}

// A client locks the jobs table once the call is on the line: the call ends well, but
// neither the job's mark nor its outcome can be written. The scans that follow while the
// outcome waits take the job no second time; once the lock goes the attempt is recorded:
// one attempt, one row.
TEST_F(ServerRig, AJobIsNotTakenAgainWhileItsLastAttemptIsUnrecorded) {
    writeFile(dir / "document.txt", "One page of the attempts test.\n");
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    struct Lock {
        sqlite3* db = nullptr;
        void take(const fs::path& file) {
            ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        void release() {
            if (!db) return;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            db = nullptr;
        }
        ~Lock() { release(); }
    } lock;
    const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    const std::string taken = "Processing Fax Job: " + std::to_string(job) + " On Modem 1";
    const std::string marked = "[SendAvailableFaxes] Fax Job: " + std::to_string(job) + " in progress: Yes";
    int tries = 0, scans = 0;
    // Taken as the mark is logged, before the call starts: no scan or write comes between.
    LogWatch watch(s.w.messageLog, [&](const std::string& line) {
        tries += line.find(taken) != std::string::npos;
        scans += line.find("Scanning for Outgoing Fax Jobs...") != std::string::npos;
        if (line.find(marked) != std::string::npos && !lock.db) lock.take(data / "Jobs.Dat");
    });
    ASSERT_TRUE(s.until([&] { return tries >= 1 && s.threadLogged("not settled yet"); }, 300s)) << s.log();
    const int scansThen = scans;
    ASSERT_TRUE(s.until([&] { return scans >= scansThen + 3; }, 120s)) << s.log();
    EXPECT_EQ(tries, 1) << s.log();
    lock.release();

    auto sent = [&] { return rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job}); };
    ASSERT_TRUE(s.until([&] { return !sent().empty(); }, 300s)) << s.log();
    // A further attempt, were one to come, would start within a scan or two.
    s.until([] { return false; }, 6s);
    ASSERT_EQ(sent().size(), 1u) << s.log();
    EXPECT_EQ(sent()[0][0].asString(), "OK") << s.log();
    EXPECT_EQ(tries, 1) << s.log();
    const std::string attempt = "Fax Job " + std::to_string(job) + " attempt ";
    EXPECT_TRUE(s.threadLogged(attempt + "1 ended [ OK ]")) << s.log();
    EXPECT_FALSE(s.threadLogged(attempt + "2 ended")) << s.log();
    EXPECT_FALSE(s.threadLogged("Key not found")) << s.log();
    EXPECT_EQ(rows("kvsrecv", "SELECT 1 FROM kvsrecv").size(), 1u);
    EXPECT_TRUE(s.endSession(60s));
}

// The only sending modem is unplugged: its port's device is missing while the job is due
// for several scans. Nothing can be dialled, so no try is counted, no row written and the
// job is neither done nor in progress; once the device is back the job goes out once.
TEST_F(ServerRig, AJobWaitsUncountedWhileItsModemIsUnpluggedAndGoesOutOnceItIsBack) {
    const fs::path device = dir / "ttyUSB-fax";  // where the modem's device appears
    kv::IniFile(kv::GetSettingsIniPath()).writeString("ComPorts", "COM1", device.string());
    writeFile(dir / "document.txt", "One page of the unplugged modem test.\n");
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    const std::string failed = "[SendFaxJob]Fax transmission for job " + std::to_string(job) + " failed with exception: ";
    int failures = 0;
    std::string failure;
    LogWatch watch(s.w.messageLog, [&](const std::string& line) {
        if (line.find(failed) == std::string::npos) return;
        ++failures;
        failure = line;
    });
    ASSERT_TRUE(s.until([&] { return failures >= 4; }, 120s)) << s.log();
    EXPECT_NE(failure.find("Serial device not found"), std::string::npos) << failure;
    EXPECT_TRUE(rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).empty());
    auto row = rows("jobs", "SELECT JOB_PROCESSED, JOB_ISINPROGRESS, JOB_TRIESCOMPLETED FROM jobs WHERE JOB_INDEX = ?",
                    {job});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_FALSE(row[0][0].asBool());
    EXPECT_FALSE(row[0][1].asBool());
    EXPECT_EQ(row[0][2].asInt(), 0);
    EXPECT_FALSE(s.w.modems().FindSenderByModem(1)->InUse);
    const std::string attempt = "Fax Job " + std::to_string(job) + " attempt ";
    EXPECT_FALSE(s.threadLogged(attempt + "1 ended")) << s.log();
    // No outcome waits to be written for a call that never came, nor its space.
    EXPECT_TRUE(kv::delivery::ListSendOutcomes(data.string()).empty());
    EXPECT_TRUE(kv::delivery::ListSendOutcomes(data.string(), true).empty());

    // The modem is plugged in again: its device and the emulator's control socket appear.
    fs::create_symlink(sim.devicePath("a").string() + ".ctl", device.string() + ".ctl");
    fs::create_symlink(sim.devicePath("a"), device);
    auto sent = [&] { return rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job}); };
    ASSERT_TRUE(s.until([&] { return !sent().empty(); }, 300s)) << s.log() << sim.transcript("a");
    s.until([] { return false; }, 6s);  // a second attempt, were one to come, would start by now
    ASSERT_EQ(sent().size(), 1u) << s.log();
    EXPECT_EQ(sent()[0][0].asString(), "OK") << s.log();
    EXPECT_TRUE(s.threadLogged(attempt + "1 ended [ OK ]")) << s.log();
    EXPECT_FALSE(s.threadLogged(attempt + "2 ended")) << s.log();
    EXPECT_TRUE(rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty());
    EXPECT_EQ(rows("kvsrecv", "SELECT 1 FROM kvsrecv").size(), 1u);
    EXPECT_TRUE(s.endSession(60s));
}

}  // namespace
}  // namespace kvtest
