// kvserver killed with SIGKILL at points of a send and of a receive, then started again:
// the job is never lost and never recorded twice, and a completed call is recorded.
#include "e2e_fixture.h"

#include <csignal>

namespace kvtest {
namespace {

class KilledSend : public ServerRig, public ::testing::WithParamInterface<int> {
protected:
    fs::path start(ChildProcess& p, const std::string& name) {
        const fs::path out = dir / name;
        p.start({(programDir() / "kvserver").string(), "--headless"}, out);
        return out;
    }
    bool waitFor(ChildProcess& p, const fs::path& out, const std::string& text, std::chrono::seconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (readFile(out).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || p.exited()) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    int sentRows(int job) {
        return static_cast<int>(rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).size());
    }
};

// The parameter: seconds between the job's selection and the kill.
TEST_P(KilledSend, JobEndsWithExactlyOneSentRow) {
    writeFile(dir / "document.txt", "A one-page document.\n");
    ChildProcess first;
    const auto out1 = start(first, "first.out");
    ASSERT_TRUE(waitFor(first, out1, "Startup Sequence Complete", 60s)) << readFile(out1);
    const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    ASSERT_TRUE(waitFor(first, out1, "Processing Fax Job: " + std::to_string(job), 60s)) << readFile(out1);
    std::this_thread::sleep_for(std::chrono::seconds(GetParam()));
    ::kill(first.pid(), SIGKILL);
    for (int i = 0; i < 100 && !first.exited(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_LE(sentRows(job), 1);

    ChildProcess second;
    const auto out2 = start(second, "second.out");
    ASSERT_TRUE(waitFor(second, out2, "Startup Sequence Complete", 60s)) << readFile(out2);
    const auto end = std::chrono::steady_clock::now() + 200s;
    while (std::chrono::steady_clock::now() < end &&
           !(sentRows(job) == 1 && rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty()))
        std::this_thread::sleep_for(500ms);
    std::this_thread::sleep_for(5s);  // nothing more comes of it
    EXPECT_EQ(sentRows(job), 1) << readFile(out1) << readFile(out2);
    EXPECT_TRUE(rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty());
    ::kill(second.pid(), SIGTERM);
    for (int i = 0; i < 600 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(second.exitCode(), 0) << readFile(out2);
}

INSTANTIATE_TEST_SUITE_P(Restart, KilledSend, ::testing::Values(0, 8, 20),
                         [](const ::testing::TestParamInfo<int>& i) { return "After" + std::to_string(i.param) + "s"; });

// Killed the moment the received fax was handed to its updater: after the restart the
// call is in the received table, once.
TEST_F(KilledSend, CompletedCallIsRecordedAfterTheRestart) {
    writeFile(dir / "document.txt", "A one-page document.\n");
    ChildProcess first;
    const auto out1 = start(first, "first.out");
    ASSERT_TRUE(waitFor(first, out1, "Startup Sequence Complete", 60s)) << readFile(out1);
    ASSERT_GT(submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()}), 0);
    ASSERT_TRUE(waitFor(first, out1, "Recv Fax Updater Thread[2]: WM_UPDATERECVINTHREAD Acknowledged", 200s))
        << readFile(out1);
    ::kill(first.pid(), SIGKILL);
    for (int i = 0; i < 100 && !first.exited(); ++i) std::this_thread::sleep_for(100ms);

    ChildProcess second;
    const auto out2 = start(second, "second.out");
    ASSERT_TRUE(waitFor(second, out2, "Startup Sequence Complete", 60s)) << readFile(out2);
    auto received = [this] { return rows("kvsrecv", "SELECT count(*) FROM kvsrecv")[0][0].asInt(); };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && received() < 1) std::this_thread::sleep_for(500ms);
    EXPECT_EQ(received(), 1) << readFile(out1) << readFile(out2);
    ::kill(second.pid(), SIGTERM);
    for (int i = 0; i < 600 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace kvtest
