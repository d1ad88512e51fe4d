/*
 * Checks where the program keeps its settings and temporary files, which outside names may serve
 * as one path component, and how a prompter without a screen answers. The settings override, the
 * environment variables and the current prompter outlive a single test, so the tests that change
 * them put them back before they end.
 */
#include "platform/folders.h"
#include "platform/prompter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "support/tempdir.h"

using namespace kv;
namespace fs = std::filesystem;

TEST(Folders, SettingsFolderFollowsOverrideThenEnvironment) {
    setSettingsHomeOverride({});
    setenv("KV_SETTINGS_HOME", "/tmp/kv-home-test", 1);
    EXPECT_EQ(settingsFolderPath(), fs::path("/tmp/kv-home-test/Korvel Fax Server"));
    // Removed so that XDG_CONFIG_HOME gets its turn in the next check.
    unsetenv("KV_SETTINGS_HOME");
    setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(settingsFolderPath(), fs::path("/tmp/xdg/Korvel Fax Server"));
    setSettingsHomeOverride("/tmp/over");
    // XDG_CONFIG_HOME is still set here, so this shows that the override wins over it.
    EXPECT_EQ(settingsFolderPath(), fs::path("/tmp/over/Korvel Fax Server"));
    setSettingsHomeOverride({});
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Folders, PrivateTempFoldersAreUniqueOwnedAndRemoved) {
    struct stat before {};
    ASSERT_EQ(stat(systemTempFolder().c_str(), &before), 0);
    fs::path kept;
    {
        // Both get the same name, so the paths can differ only by something the class adds.
        PrivateTempFolder a("render"), b("render");
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(a.path().parent_path(), systemTempFolder());
        struct stat st {};
        ASSERT_EQ(stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        kvtest::writeFile(a.path() / "f", "x");
        // The path is copied out because the folder goes away with its object at the end of the
        // block, along with the file just written in it.
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
    struct stat after {};
    ASSERT_EQ(stat(systemTempFolder().c_str(), &after), 0);
    EXPECT_EQ(before.st_mode, after.st_mode) << "the system temp folder is never changed";
}

TEST(Folders, ComputerNameAndProgramFolder) {
    const std::string name = localComputerName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('.'), std::string::npos);
    EXPECT_EQ(programFolder(), executablePath().parent_path());
    EXPECT_EQ(executableName(), "test_platform");
}

TEST(Folders, OutsideNamesBecomeOnePathComponentOnly) {
    // Only the exact names "." and ".." are refused: "..a" passes. A backslash counts as a
    // separator just as a slash does.
    const std::pair<const char*, bool> cases[] = {
        {"WORKSTATION-1", true}, {"Default Archive", true}, {"caf\xC3\xA9", true}, {"", false},
        {".", false},            {"..", false},             {"a/b", false},        {"..\\x", false},
        {"a\nb", false},         {"tab\there", false},       {"..a", true},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(isSafePathComponent(name), ok) << name;
}

TEST(Prompter, HeadlessAnswersAsConfiguredAndRecords) {
    std::vector<std::string> logged;
    HeadlessPrompter::Answers answers;
    answers.yesNo = true;
    answers.dataFolder = "/srv/fax";
    auto p = std::make_shared<HeadlessPrompter>(answers, [&](PromptKind, const std::string& t) { logged.push_back(t); });
    setPrompter(p);
    prompter().warning("No modems have been configured.");
    EXPECT_TRUE(prompter().askYesNo("Shut down anyway?"));
    // The configured yesNo answer does not carry over to this question.
    EXPECT_FALSE(prompter().askOkCancel("Look again?"));
    EXPECT_EQ(prompter().chooseFolder("Choose Path"), std::nullopt);
    EXPECT_EQ(prompter().chooseDataFolder("/home/x/faxserver"), "/srv/fax");
    EXPECT_EQ(logged.size(), 5u);
    EXPECT_EQ(p->records().front().kind, PromptKind::Warning);
    // The log callback holds a reference to the local list, so the prompter is replaced before the
    // test returns.
    setPrompter(nullptr);
    EXPECT_EQ(prompter().chooseDataFolder("/d"), "/d");  // the default headless prompter
}
