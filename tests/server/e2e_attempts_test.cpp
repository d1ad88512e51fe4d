// Every attempt counts, on two emulated modems: a client's document whose first page header
// claims a length the file does not hold (bytes 64-127 of its fax file set to 0xFF) ends
// its job after one attempt with the reason, nothing dialled; the honest job behind it
// goes out. An attempt whose outcome is not written yet keeps its job from every scan.
#include "e2e_fixture.h"
#include "logwatch.h"

#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"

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

// A client keeps the jobs table locked while an attempt is made: the attempt fails before
// the line and neither the job's mark nor its outcome can be written. The scans that
// follow while the outcome waits take the job no second time; once the lock goes the
// attempt is recorded, the job is tried again as its retry count allows and goes out:
// each attempt counted once, one row.
TEST_F(ServerRig, AJobIsNotTakenAgainWhileItsLastAttemptIsUnrecorded) {
    writeFile(dir / "document.txt", "One page of the attempts test.\n");
    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--hold", "--document",
                            (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    const std::string taken = "Processing Fax Job: " + std::to_string(job) + " On Modem 1";
    int tries = 0, scans = 0;
    LogWatch watch(s.w.messageLog, [&](const std::string& line) {
        tries += line.find(taken) != std::string::npos;
        scans += line.find("Scanning for Outgoing Fax Jobs...") != std::string::npos;
    });
    struct Lock {
        sqlite3* db = nullptr;
        ~Lock() {
            if (!db) return;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
        }
    } lock;
    {
        // No scan runs while the job is let go and the table locked.
        auto edit = s.w.outgoing().HoldJobEdit(kv::server::OutgoingRoad::JobEdit::HoldStatus);
        exec("jobs", "UPDATE jobs SET JOB_ONHOLD = 0 WHERE JOB_INDEX = ?", {job});
        ASSERT_EQ(sqlite3_open((data / "Jobs.Dat").c_str(), &lock.db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(lock.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ASSERT_TRUE(s.until([&] { return tries >= 1 && s.threadLogged("not settled yet"); }, 120s)) << s.log();
    const int scansThen = scans;
    ASSERT_TRUE(s.until([&] { return scans >= scansThen + 3; }, 120s)) << s.log();
    EXPECT_EQ(tries, 1) << s.log();
    sqlite3_exec(lock.db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock.db);
    lock.db = nullptr;

    auto sent = [&] { return rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job}); };
    ASSERT_TRUE(s.until([&] { return !sent().empty(); }, 300s)) << s.log();
    // A further attempt, were one to come, would start within a scan or two.
    s.until([] { return false; }, 6s);
    ASSERT_EQ(sent().size(), 1u) << s.log();
    EXPECT_EQ(sent()[0][0].asString(), "OK") << s.log();
    EXPECT_EQ(tries, 2) << s.log();
    const std::string attempt = "Fax Job " + std::to_string(job) + " attempt ";
    EXPECT_TRUE(s.threadLogged(attempt + "1 ended")) << s.log();
    EXPECT_TRUE(s.threadLogged(attempt + "2 ended [ OK ]")) << s.log();
    EXPECT_FALSE(s.threadLogged(attempt + "3 ended")) << s.log();
    EXPECT_FALSE(s.threadLogged("Key not found")) << s.log();
    EXPECT_EQ(rows("kvsrecv", "SELECT 1 FROM kvsrecv").size(), 1u);
    EXPECT_TRUE(s.endSession(60s));
}

}  // namespace
}  // namespace kvtest
