// kvserver killed with SIGKILL at points of a send and of a receive, then started again:
// the job is never lost and never recorded twice, and a completed call is recorded.
#include "e2e_fixture.h"

#include <csignal>

namespace kvtest {
namespace {

class KilledSend : public ServerRig, public ::testing::WithParamInterface<std::string> {
protected:
    int sentRows(int job) {
        return static_cast<int>(rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).size());
    }
    int64_t received() { return rows("kvsrecv", "SELECT count(*) FROM kvsrecv")[0][0].asInt(); }
};

// "At_sendpage" for the crash point "send-page".
std::string pointName(const ::testing::TestParamInfo<std::string>& i) {
    std::string name;
    for (char c : i.param)
        if (c != '-') name += c;
    return "At_" + name;
}

// Work files left under a data folder's work folders (journal entries included).
std::vector<std::string> workFiles(const fs::path& data) {
    std::vector<std::string> out;
    for (const char* folder : {"Sending", "SUpdater1", "Receiving", "temp"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data / folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) out.push_back(it->path().string());
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data / "Unrecorded", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".ini") out.push_back(it->path().string());
    return out;
}

// The parameter names the moment the server kills itself (a test-only crash point): page
// data going out, the far end's confirmation of the last page, the updater's commit, and
// the start-up that finds the journal of a call the first run did not record (the first
// run dies at the far end's confirmation). After the restarts the job has exactly one sent
// row, the far end recorded the fax once, and no work file is left.
TEST_P(KilledSend, JobEndsWithExactlyOneSentRow) {
    const std::string point = GetParam();
    const bool atStartUp = point == "start-up";
    writeFile(dir / "document.txt", "A one-page document.\n");
    ChildProcess first;
    ::setenv("KV_TEST_CRASH_AT", atStartUp ? "far-end-stored" : point.c_str(), 1);
    const auto out1 = start(first, "first.out");
    ::unsetenv("KV_TEST_CRASH_AT");
    ASSERT_TRUE(waitFor(first, out1, "Startup Sequence Complete", 60s)) << readFile(out1);
    const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()});
    ASSERT_GT(job, 0);
    for (int i = 0; i < 3000 && !first.exited(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(first.exited()) << "never reached " << point << "\n" << readFile(out1);
    EXPECT_LE(sentRows(job), 1);

    std::string logs = readFile(out1);
    if (atStartUp) {
        ChildProcess again;
        ::setenv("KV_TEST_CRASH_AT", "start-up", 1);
        const auto out = start(again, "again.out");
        ::unsetenv("KV_TEST_CRASH_AT");
        for (int i = 0; i < 600 && !again.exited(); ++i) std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(again.exited()) << readFile(out);
        logs += readFile(out);
    }

    ChildProcess second;
    const auto out2 = start(second, "second.out");
    ASSERT_TRUE(waitFor(second, out2, "Startup Sequence Complete", 60s)) << readFile(out2);
    auto settled = [&] {
        return sentRows(job) == 1 && rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty() &&
               received() >= 1 && workFiles(data).empty();
    };
    const auto end = std::chrono::steady_clock::now() + 200s;
    while (std::chrono::steady_clock::now() < end && !settled()) std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(settled()) << ::testing::PrintToString(workFiles(data)) << logs << readFile(out2);
    // A second sending would show in the far end's table or as a second call.
    ASSERT_TRUE(waitFor(second, out2, "No Jobs in table", 60s)) << readFile(out2);
    EXPECT_EQ(sentRows(job), 1) << logs << readFile(out2);
    EXPECT_EQ(received(), 1) << logs << readFile(out2);
    EXPECT_TRUE(rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {job}).empty());
    ::kill(second.pid(), SIGTERM);
    for (int i = 0; i < 600 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(second.exitCode(), 0) << readFile(out2);
}

INSTANTIATE_TEST_SUITE_P(Restart, KilledSend, ::testing::Values("send-page", "far-end-stored", "updater-commit", "start-up"),
                         pointName);

// Killed while the received fax is being recorded: when the updater has it, when it has
// marked it as being written, and right after its row was committed (before its files were
// removed). After the restart the call is in the received table exactly once and no work
// file is left.
class KilledRecording : public KilledSend {};

TEST_P(KilledRecording, CompletedCallIsRecordedOnce) {
    writeFile(dir / "document.txt", "A one-page document.\n");
    ChildProcess first;
    ::setenv("KV_TEST_CRASH_AT", GetParam().c_str(), 1);
    const auto out1 = start(first, "first.out");
    ::unsetenv("KV_TEST_CRASH_AT");
    ASSERT_TRUE(waitFor(first, out1, "Startup Sequence Complete", 60s)) << readFile(out1);
    ASSERT_GT(submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "document.txt").string()}), 0);
    for (int i = 0; i < 3000 && !first.exited(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(first.exited()) << "never reached " << GetParam() << "\n" << readFile(out1);

    ChildProcess second;
    const auto out2 = start(second, "second.out");
    ASSERT_TRUE(waitFor(second, out2, "Startup Sequence Complete", 60s)) << readFile(out2);
    // The kept description goes only once the updater has settled the fax.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end && (received() < 1 || !workFiles(data).empty()))
        std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(workFiles(data).empty()) << ::testing::PrintToString(workFiles(data)) << readFile(out2);
    EXPECT_EQ(received(), 1) << readFile(out1) << readFile(out2);
    ::kill(second.pid(), SIGTERM);
    for (int i = 0; i < 600 && !second.exited(); ++i) std::this_thread::sleep_for(100ms);
}

INSTANTIATE_TEST_SUITE_P(Restart, KilledRecording, ::testing::Values("recv-handed", "recv-marked", "recv-recorded"),
                         pointName);

}  // namespace
}  // namespace kvtest
