/*
 * Checks the text, number, wildcard and file helpers with plain calls and expected results, mostly
 * as tables whose rows are streamed into the failure message. The text and wildcard checks touch
 * no disk. The folder test works in a temporary folder and is one sequence: it creates files,
 * lists and measures them, changes their modes and finally empties the folder, so each step
 * depends on the entries left by the steps before it.
 */
#include "storage/funcs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/accessrights.h"
#include "support/tempdir.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

TEST(Funcs, TextHelpers) {
    struct Join {
        const char* in;
        const char* out;
    } joins[] = {{"", ""}, {"/data/", "/data/"}, {"/data", "/data/"}, {"C:\\data", "C:\\data/"}};
    // The added separator is a forward slash even after a path written with backslashes.
    for (const auto& j : joins) EXPECT_EQ(AddTrailingBackslash(j.in), j.out) << j.in;

    // The width of 8 counts the minus sign, and zeros go in front of the finished text: "-5" gets
    // six zeros and becomes "000000-5". Longer numbers are not cut.
    struct Pad {
        int32_t n;
        const char* out;
    } pads[] = {{42, "00000042"}, {123456789, "123456789"}, {-5, "000000-5"}, {0, "00000000"}, {12345678, "12345678"}};
    for (const auto& p : pads) EXPECT_EQ(ZeroPadNumber(p.n), p.out) << p.n;

    // Each word adds its own bit, so the three words of the last row give 22 = 16 + 4 + 2. Spaces
    // and commas both separate words, and upper case is not recognised.
    struct Cover {
        const char* text;
        int32_t flags;
    } covers[] = {{"aturgent atreply", 9}, {"atrequiresaction", 32}, {"", 0},
                  {"ATURGENT", 0},         {"atcomment,atrecycle,atreview", 22}};
    for (const auto& c : covers) EXPECT_EQ(ParseCoverActions(c.text), c.flags) << c.text;

    // Options 4 and 5 depend on the height: up to 2700 they give 1 and 2, from 2701 both give 3.
    // The other options listed come back unchanged whatever the height.
    struct Paper {
        int32_t height, option, code;
    } papers[] = {{2700, 4, 1}, {2701, 4, 3}, {2700, 5, 2}, {2701, 5, 3}, {5000, 1, 1},
                  {10, 2, 2},   {10, 3, 3},   {10, 6, 6}};
    for (const auto& p : papers) EXPECT_EQ(ChoosePaperSize(p.height, p.option), p.code) << p.height << "/" << p.option;

    EXPECT_EQ(DigitsOnly("+1 (555) 010-99x"), "155501099");
    EXPECT_EQ(BoolToYesNo(true) + BoolToTrueFalse(false), "YesFalse");
    EXPECT_EQ(StripGuidPunctuation("{12-34}"), "1234");
    const std::string guid = NewGuidString();
    EXPECT_EQ(guid.size(), 32u);
    EXPECT_TRUE(std::all_of(guid.begin(), guid.end(), [](char c) { return isdigit(c) || (c >= 'A' && c <= 'F'); }));
    EXPECT_NE(NewGuidString(), guid);
    const std::string version = GetExeVersion();
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3);
}

TEST(Funcs, WildcardsMatchStationIds) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"ABC", "A*", true},      {"ABC", "*C", true},     {"ABC", "A?C", true},    {"ABC", "*", true},
        {"", "", true},           {"", "*", true},         {"", "?", false},        {"abc", "ABC", false},
        {"ab", "*b", true},       {"a?b", "*?b", true},    {"ABC", "AB", false},    {"AB", "ABC", false},
        // A star takes as much as the rest needs, not the first occurrence only.
        {"5551555", "*555", true}, {"abab", "*b", true},   {"+1 555 0100", "*555*", true},
        {"12345", "1*3*5", true}, {"12345", "1*4*3", false}, {"xyz", "*?", true},   {"", "**", true},
        // A backslash makes the next "*", "?" or backslash a plain character; before
        // anything else it is a plain character itself.
        {"*", R"(\*)", true},      {"123", R"(\*)", false},  {"5?1", R"(5\?1)", true}, {"501", R"(5\?1)", false},
        {"a\\b", R"(a\\b)", true}, {"a\\b", R"(a\b)", true},  {"x*1", R"(*\*1)", true}, {"x71", R"(*\*1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchesWildcard(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    // A station ID made into a pattern matches that ID and no other.
    for (const std::string id : {"*", "555?1", "a\\*", "**?", "plain 123"}) {
        // The pattern must escape backslashes as well as stars: with only the star escaped, the ID
        // a\* would become a\\*, a plain backslash followed by a wildcard, and would match a\x
        // below.
        EXPECT_TRUE(MatchesWildcard(id, LiteralWildcardPattern(id))) << id;
        for (const std::string other : {"", "x", "5551", "55501", "a\\x", "abc"})
            if (other != id) {
                EXPECT_FALSE(MatchesWildcard(other, LiteralWildcardPattern(id))) << id << " ~ " << other;
            }
    }
}

TEST(Funcs, FoldersFilesAndReadOnly) {
    SetNoSetPermissions(true);  // the access rights have tests of their own
    kvtest::TempDir dir;
    const std::string work = (dir.path() / "a" / "b").string();
    EnsureFolder(work);
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_THROW(EnsureFolder(""), std::runtime_error);

    kvtest::writeFile(fs::path(work) / "one.pdf", "12345");
    kvtest::writeFile(fs::path(work) / "two.tif", "1");
    kvtest::writeFile(fs::path(work) / "ro.pdf", "");
    chmod((fs::path(work) / "ro.pdf").c_str(), 0444);
    // A folder whose name fits *.pdf: listing must skip it, and emptying the parent must leave it
    // and its file in place.
    fs::create_directories(fs::path(work) / "sub.pdf");
    kvtest::writeFile(fs::path(work) / "sub.pdf" / "inner", "x");

    // The entry already in the list shows that ListFiles appends instead of replacing.
    std::vector<std::string> list{"kept"};
    ListFiles("*.pdf", work, list);
    // Directory order is not defined, so the found names are sorted; the first entry stays out of
    // the sort.
    std::sort(list.begin() + 1, list.end());
    EXPECT_EQ(list, (std::vector<std::string>{"kept", work + "/one.pdf", work + "/ro.pdf"}));
    EXPECT_EQ(FileSizeByName(work + "/one.*"), 5);
    EXPECT_EQ(FileSizeByName(work + "/none.*"), 0);

    EXPECT_TRUE(IsReadOnly(work + "/ro.pdf"));
    ClearReadOnlyInFolder(work);
    EXPECT_FALSE(IsReadOnly(work + "/ro.pdf"));
    // Read-only again, so that emptying the folder has to remove such a file too.
    chmod((fs::path(work) / "ro.pdf").c_str(), 0444);

    EXPECT_FALSE(ForceDeleteFile(work + "/missing"));
    DeleteFolderContents(work);
    EXPECT_FALSE(fs::exists(fs::path(work) / "one.pdf"));
    EXPECT_FALSE(fs::exists(fs::path(work) / "ro.pdf"));
    EXPECT_TRUE(fs::exists(fs::path(work) / "sub.pdf" / "inner"));
    // The switch lives outside this test, so it is put back for tests that run later in the same
    // process.
    SetNoSetPermissions(false);
}

}  // namespace
