// Starting the program twice: the second start ends at once with exit code 0, creates
// nothing, and the running server receives the request to show its window.
#include <gtest/gtest.h>

#include "support/childprocess.h"
#include "support/tempdir.h"

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace kvtest {
namespace {

using namespace std::chrono_literals;

std::set<std::string> tree(const std::filesystem::path& root) {
    std::set<std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) all.insert(e.path().string());
    return all;
}

bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(ProgramInstance, ASecondStartShowsTheRunningServerAndEndsCreatingNothing) {
    TempDir dir("kvinstance");
    for (const char* d : {"tmp", "config", "home", "out"}) std::filesystem::create_directories(dir / d);
    // Every place the program may write lies in the test's folder.
    const std::vector<std::string> run = {"/usr/bin/env",
                                          "TMPDIR=" + (dir / "tmp").string(),
                                          "KV_SETTINGS_HOME=" + (dir / "config").string(),
                                          "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                          "HOME=" + (dir / "home").string(),
                                          std::string(KV_PROGRAM_DIR) + "/kvserver",
                                          "--headless"};
    const auto socket = dir / "tmp" / "KV NETWORK SERVER MUTEX.sock";
    const auto firstOut = dir / "out" / "first.txt";
    const auto secondOut = dir / "out" / "second.txt";

    ChildProcess first;
    first.start(run, firstOut);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
    // The instance guard comes before the start-up, which goes on building the data folder:
    // take the picture once the first server has started its threads and its files stand still.
    ASSERT_TRUE(eventually([&] { return readFile(firstOut).find("Printer Thread Started") != std::string::npos; }))
        << readFile(firstOut);
    auto before = tree(dir.path());
    for (auto settled = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < settled;) {
        std::this_thread::sleep_for(500ms);
        auto now = tree(dir.path());
        if (now == before) break;
        before = std::move(now);
    }

    ChildProcess second;
    second.start(run, secondOut);
    ASSERT_TRUE(eventually([&] { return second.exited(); }));
    EXPECT_EQ(second.exitCode(), 0);
    auto after = tree(dir.path());
    after.erase(secondOut.string());  // the test's own capture of its output
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile(secondOut), "");

    EXPECT_TRUE(eventually([&] { return readFile(firstOut).find("show request received") != std::string::npos; }));
    first.stop();  // SIGTERM: the session-end path
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace kvtest
