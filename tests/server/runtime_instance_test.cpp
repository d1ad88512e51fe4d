// Starting the program twice: the second start ends at once with exit code 0, creates
// nothing, and the running server receives the request to show its window.
#include <gtest/gtest.h>

#include "support/tempdir.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace kvtest {
namespace {

using namespace std::chrono_literals;

std::set<std::string> tree(const std::filesystem::path& root) {
    std::set<std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) all.insert(e.path().string());
    return all;
}

struct Program {
    pid_t pid = -1;
    std::filesystem::path err;
};

Program start(const TempDir& dir, const std::string& errName) {
    Program p;
    p.err = dir / errName;
    const std::string exe = std::string(KV_PROGRAM_DIR) + "/kvserver";
    std::vector<std::string> env = {"TMPDIR=" + (dir / "tmp").string(), "KV_SETTINGS_HOME=" + (dir / "config").string(),
                                    "HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string()};
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("TMPDIR=", 0) && v.rfind("KV_SETTINGS_HOME=", 0) && v.rfind("HOME=", 0) &&
            v.rfind("XDG_CONFIG_HOME=", 0))
            env.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string a0 = exe, a1 = "--headless";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

// The exit status within `bound` of real time, or nothing.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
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
    for (const char* d : {"tmp", "config", "home"}) std::filesystem::create_directories(dir / d);
    const auto socket = dir / "tmp" / "KV NETWORK SERVER MUTEX.sock";

    Program first = start(dir, "first.err");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }));
    const auto before = tree(dir.path());

    Program second = start(dir, "second.err");
    const auto code = waitExit(second.pid, 20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    auto after = tree(dir.path());
    after.erase(second.err.string());  // the test's own capture of its output
    EXPECT_EQ(after, before);
    EXPECT_EQ(readFile(second.err), "");

    EXPECT_TRUE(eventually([&] { return readFile(first.err).find("show request received") != std::string::npos; }));
    kill(first.pid, SIGTERM);
    const auto firstCode = waitExit(first.pid, 20s);
    if (!firstCode) kill(first.pid, SIGKILL), waitpid(first.pid, nullptr, 0);
    EXPECT_EQ(firstCode, std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace kvtest
