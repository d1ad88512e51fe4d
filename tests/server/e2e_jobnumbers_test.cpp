// Job numbers as a client may leave them in the jobs table: numbers past 32 bits (and the
// autoincrement numbers that follow them) are sent like any other, a number no job can
// have ends failed with its reason, and the queue goes on behind them.
#include "e2e_fixture.h"

namespace kvtest {
namespace {

TEST_F(ServerRig, JobNumbersPastThirtyTwoBitsAreSentAndTheQueueGoesOn) {
    writeFile(dir / "document.txt", "One page.\n");
    auto job = [&](const std::string& number) {
        return submit({"--computer", "E2E-DESK", "--number", number, "--document", (dir / "document.txt").string()});
    };
    auto renumber = [&](int64_t from, int64_t to) {
        exec("jobs", "UPDATE jobs SET JOB_INDEX = ? WHERE JOB_INDEX = ?", {to, from});
    };
    const int64_t big = (int64_t{1} << 31) + 5, bigger = (int64_t{1} << 32) + 1;
    renumber(job("200"), big);
    renumber(job("300"), bigger);  // a busy line: tried and ended failed
    renumber(job("200"), 0);
    const int64_t honest = job("200");
    ASSERT_GT(honest, bigger) << "numbered after the highest, as a client's insert is";

    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    auto last = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(s.until(
        [&] {
            if (std::chrono::steady_clock::now() - last < 200ms) return false;
            last = std::chrono::steady_clock::now();
            return rows("jobs", "SELECT 1 FROM jobs").empty() && rows("kvssent", "SELECT 1 FROM kvssent").size() >= 4;
        },
        400s))
        << s.log();
    auto sent = rows("kvssent", "SELECT FS_JOB, FS_RESULT FROM kvssent ORDER BY FS_JOB");
    ASSERT_EQ(sent.size(), 4u) << s.log();
    EXPECT_EQ(sent[0][0].asInt(), 0);
    EXPECT_EQ(sent[0][1].asString(), "Job number 0 is not above 0");
    EXPECT_EQ(sent[1][0].asInt(), big);
    EXPECT_EQ(sent[1][1].asString(), "OK");
    EXPECT_EQ(sent[2][0].asInt(), bigger);
    EXPECT_NE(sent[2][1].asString(), "OK");
    EXPECT_EQ(sent[3][0].asInt(), honest);
    EXPECT_EQ(sent[3][1].asString(), "OK");
    EXPECT_TRUE(s.logged("Processing Fax Job: " + std::to_string(honest) + " On Modem 1")) << s.log();
    ASSERT_TRUE(s.endSession(60s));
}

}  // namespace
}  // namespace kvtest
