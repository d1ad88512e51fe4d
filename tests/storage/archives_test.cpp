/*
 * Exercises the list of named archives kept in the ini file's "Archives" section, and the building
 * of an archive's two table files from SQL scripts. Each test runs in its own temporary home, and
 * DataPath points below it. The ini entries and the folders on disk are two separate states: the
 * tests change one of them and check what the list functions make of both. The ini file is opened
 * afresh for each direct check, so the checks see what was really written.
 */
#include "storage/archivelist.h"

#include <gtest/gtest.h>

#include "platform/inifile.h"
#include "settings_fixture.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

class Archives : public CleanHome {
protected:
    void SetUp() override {
        CleanHome::SetUp();
        // The default archive's folder is derived from DataPath, so it has to be set before the
        // first archive call of a test.
        DataPath = (dir.path() / "data").string();
    }
    // Leaving out one flag gives an incomplete archive, which the list functions must hide.
    void makeArchive(const fs::path& folder, bool sent, bool recv) {
        fs::create_directories(folder);
        if (sent) kvtest::writeFile(folder / "sentarchive.dat", "");
        if (recv) kvtest::writeFile(folder / "recvarchive.dat", "");
    }
};

TEST_F(Archives, EmptySectionGetsTheDefaultArchive) {
    // The old element shows that GetArchiveList replaces the caller's list and does not append to
    // it.
    std::vector<std::string> list{"stale"};
    GetArchiveList(list);
    EXPECT_TRUE(list.empty()) << "listed only once both tables exist";
    EXPECT_EQ(IniFile(iniPath()).readString("Archives", "Default Archive"), DataPath + "/Archives");
    makeArchive(fs::path(DataPath) / "Archives", true, true);
    GetArchiveList(list);
    EXPECT_EQ(list, std::vector<std::string>{"Default Archive"});
}

TEST_F(Archives, ArchiveMissingATableIsHiddenButKept) {
    makeArchive(dir.path() / "a2023", true, false);
    makeArchive(dir.path() / "a2022", true, true);
    EXPECT_TRUE(AddArchive("2023", (dir.path() / "a2023").string()));
    EXPECT_TRUE(AddArchive("2022", (dir.path() / "a2022").string()));
    // True here means that the name is in the list, not that the given path was stored.
    EXPECT_TRUE(AddArchive("2022", "/elsewhere"));
    EXPECT_EQ(GetArchivePath("2022"), (dir.path() / "a2022").string()) << "an existing entry is never changed";
    std::vector<std::string> list;
    GetArchiveList(list);
    EXPECT_EQ(list, std::vector<std::string>{"2022"});
    EXPECT_TRUE(IniFile(iniPath()).valueExists("Archives", "2023"));
    // ArchiveExists needs more than an entry: the key "2023" is present, but its folder lacks
    // recvarchive.dat.
    EXPECT_FALSE(ArchiveExists("2023"));

    // The default archive's folder is always the data folder's, whatever the section says.
    IniFile(iniPath()).writeString("Archives", "Default Archive", "/somewhere/else");
    EXPECT_EQ(GetArchivePath("Default Archive"), DataPath + "/Archives");
    EXPECT_EQ(GetArchivePath("default ARCHIVE"), DataPath + "/Archives") << "names are compared without case";

    // A name differing only in case is the same archive: its entry is kept as it was.
    EXPECT_TRUE(AddArchive("Archive 2022", (dir.path() / "a2022").string()));
    EXPECT_TRUE(AddArchive("ARCHIVE 2022", "/elsewhere"));
    EXPECT_EQ(GetArchivePath("archive 2022"), (dir.path() / "a2022").string());
    // The four keys are "2023", "2022", "Default Archive" and "Archive 2022".
    EXPECT_EQ(IniFile(iniPath()).sectionKeys("Archives").size(), 4u) << "no second entry";
    RemoveArchive("archive 2022");
    EXPECT_EQ(GetArchivePath("Archive 2022"), "");

    RemoveArchive("2022");
    EXPECT_EQ(GetArchivePath("2022"), "");
    // Removing an archive drops only its ini entry; the folder and its tables stay on disk.
    EXPECT_TRUE(fs::exists(dir.path() / "a2022" / "sentarchive.dat"));
}

TEST_F(Archives, TablesAreBuiltFromTheShippedScripts) {
    const fs::path program = dir.path() / "program";
    std::string message;
    const fs::path folder = dir.path() / "new archive";
    EXPECT_FALSE(CreateArchiveTables(folder.string(), "S", message));
    EXPECT_EQ(message, "SQL File Does not exist");
    EXPECT_FALSE(fs::exists(folder)) << "no folder without a script";

    for (const char* script : {"BuildSentArchive.sql", "BuildRecvArchive.sql"})
        fs::copy_file(kvtest::sourceDir() / "sql" / script, program / script);
    ASSERT_TRUE(CreateArchiveTables(folder.string(), "S", message)) << message;
    EXPECT_TRUE(fs::exists(folder / "sentarchive.dat"));
    EXPECT_FALSE(fs::exists(folder / "recvarchive.dat"));
    // Both calls use the same folder, so together they complete the archive and ArchiveExists can
    // accept it below.
    ASSERT_TRUE(CreateArchiveTables(folder.string(), "s", message)) << message;  // not exactly "S"
    EXPECT_TRUE(fs::exists(folder / "recvarchive.dat"));
    EXPECT_TRUE(AddArchive("new archive", folder.string()));
    EXPECT_TRUE(ArchiveExists("new archive"));
}

TEST_F(Archives, NamesFromOutsideAreOneComponent) {
    // A name becomes an ini key, so "=", brackets and line breaks would upset the section, while
    // separators and ".." could lead out of a folder.
    for (const char* bad : {"", "..", "../x", "a/b", "a\\b", "x=y", "[sect]", "line\nbreak"}) {
        EXPECT_FALSE(AddArchive(bad, "/tmp")) << bad;
    }
    EXPECT_EQ(IniFile(iniPath()).sectionKeys("Archives").size(), 0u);
}

}  // namespace
