/*
 * Pins down how settings files are read, edited, saved and kept in memory, by writing exact bytes
 * into a temporary folder and comparing what comes back. IniDocument is the parsed text, which can
 * be edited and serialized without a file; IniFile ties such a document to a path, rereads it when
 * the file changes and saves after an edit. Section and key names match without regard to case,
 * and the first of two equal names wins. Several tests depend on the order of their steps, since
 * file times, file modes and the replaced write function carry over from one step to the next.
 */
#include "platform/inifile.h"

#include <gtest/gtest.h>

#include "platform/datetime.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

using namespace kv;

namespace {

// One file text and one lookup in it; the name appears in the failure trace, since many cases
// share one assertion.
struct ReadCase {
    const char* name;
    std::string file;
    const char* section;
    const char* key;
    std::string expected;  // readString with default "<def>"
};

TEST(IniFile, ReadsValuesAsTheSettingsReadersExpect) {
    const ReadCase cases[] = {
        {"lf", "[settings]\nDataPath=/srv/fax\n", "settings", "DataPath", "/srv/fax"},
        {"crlf", "[settings]\r\nDataPath=/srv/fax\r\nx=1\r\n", "settings", "DataPath", "/srv/fax"},
        {"section and key case", "[Settings]\nDATAPATH=a\n", "settings", "datapath", "a"},
        {"first key wins", "[s]\nk=first\nk=second\n", "s", "k", "first"},
        {"first section wins", "[s]\nk=first\n[S]\nk=second\nother=x\n", "s", "other", "<def>"},
        {"trimmed", "[s]\n  k  =   v w  \n", "s", "k", "v w"},
        {"double quotes stripped once", "[s]\nk=\"\"quoted\"\"\n", "s", "k", "\"quoted\""},
        {"single quotes stripped", "[s]\nk='a b'\n", "s", "k", "a b"},
        {"unbalanced quote kept", "[s]\nk=\"a\n", "s", "k", "\"a"},
        {"windows path", "[s]\nk=C:\\a\\b\n", "s", "k", "C:\\a\\b"},
        {"unc name", "[s]\nk=\\\\server\\share\\x\n", "s", "k", "\\\\server\\share\\x"},
        {"no newline at end", "[s]\nk=v", "s", "k", "v"},
        {"empty value is not missing", "[s]\nk=\n", "s", "k", ""},
        {"missing key", "[s]\nk=v\n", "s", "x", "<def>"},
        {"key in other section", "[a]\nk=v\n[b]\n", "b", "k", "<def>"},
        {"comment is no key", "[s]\n;k=v\n", "s", "k", "<def>"},
        {"value with equals", "[s]\nk=a=b\n", "s", "k", "a=b"},
        {"windows-1252 bytes", "[s]\nk=caf\xE9\n", "s", "k", "caf\xC3\xA9"},
        {"utf-8 kept", "[s]\nk=caf\xC3\xA9\n", "s", "k", "caf\xC3\xA9"},
        {"bom skipped", "\xEF\xBB\xBF[s]\nk=v\n", "s", "k", "v"},
    };
    kvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::writeFile(dir / "t.ini", c.file);
        // The default "<def>" tells a missing key from an empty one: "k=" gives an empty string,
        // while a key that is absent, commented out or in another section gives "<def>".
        EXPECT_EQ(IniFile(dir / "t.ini").readString(c.section, c.key, "<def>"), c.expected);
    }
}

TEST(IniFile, ReadsIntegersBooleansAndDates) {
    struct Case {
        const char* value;
        int32_t integer;  // default 7
        bool boolean;     // default true
    };
    // A number must fill the whole value, so "12abc", "1.5" and a bare "0x" fall back to the
    // default 7. Decimal 99999999999 does not fit an int32_t and falls back too, but 0xFFFFFFFF is
    // taken as a 32-bit pattern and gives -1. For the boolean, 0 is false and other numbers are
    // true.
    const Case cases[] = {
        {"42", 42, true},     {"-5", -5, true},       {"0x1F", 31, true},   {"0X1f", 31, true},
        {"0", 0, false},      {"2", 2, true},         {"0x", 7, true},      {"12abc", 7, true},
        {"", 7, true},        {"true", 7, true},      {"99999999999", 7, true}, {"0xFFFFFFFF", -1, true},
        {"2147483647", 2147483647, true}, {"-2147483648", INT32_MIN, true}, {"1.5", 7, true},
    };
    kvtest::TempDir dir;
    IniFile ini(dir / "t.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The file is rewritten behind the same IniFile object, so the reads below also rely on it
        // noticing the change. Going from "42" to "-5" does not even alter the file size.
        kvtest::writeFile(ini.path(), std::string("[s]\nk=") + c.value + "\n");
        EXPECT_EQ(ini.readInteger("s", "k", 7), c.integer);
        EXPECT_EQ(ini.readBool("s", "k", true), c.boolean);
    }
    // A leap day with a time of day, so both parts have to survive the round trip through text.
    const TDateTime when = encodeDateTime({2024, 2, 29, 14, 5, 9});
    ini.writeDateTime("s", "d", when);
    EXPECT_EQ(ini.readString("s", "d"), "02/29/2024 14:05:09");
    EXPECT_DOUBLE_EQ(ini.readDateTime("s", "d", 0), when);
    // With the time of day cut off, only the date is stored, without a 00:00:00.
    ini.writeDateTime("s", "d", dateOf(when));
    EXPECT_EQ(ini.readString("s", "d"), "02/29/2024");
    // Text that looks like a date still has to name a real one: 02/30/2023 has no such day,
    // 13/01/2023 has no such month because the month comes first, and 1/2 lacks a year. Each gives
    // the default, here -1.
    for (const char* bad : {"not a date", "02/30/2023", "13/01/2023", "1/2", "25:00"}) {
        ini.writeString("s", "d", bad);
        EXPECT_EQ(ini.readDateTime("s", "d", -1), -1) << bad;
    }
    // Forms a Windows installation stored.
    ini.writeString("s", "d", "3/4/2023 2:07:00 PM");
    // The month comes first here too, so 3/4 is 4 March, and 2:07 PM becomes 14:07.
    EXPECT_DOUBLE_EQ(ini.readDateTime("s", "d", 0), encodeDateTime({2023, 3, 4, 14, 7, 0}));
    ini.writeString("s", "d", "10:30:00");
    // A time without a date falls on 30 December 1899.
    EXPECT_DOUBLE_EQ(ini.readDateTime("s", "d", 0), encodeDateTime({1899, 12, 30, 10, 30, 0}));
}

TEST(IniFile, WritesInPlaceAndKeepsOtherLines) {
    kvtest::TempDir dir;
    IniFile ini(dir / "t.ini");
    // The file uses CRLF, and holds a comment, a line without an equals sign and a blank line
    // between sections; the edits must leave all of these as they are.
    kvtest::writeFile(ini.path(), "; kept comment\r\n[Settings]\r\nKey=old\r\nodd line\r\n\r\n[other]\r\nx=1\r\n");
    // The key is found despite the different case, and its line keeps the spelling "Key" from the
    // file.
    ini.writeString("settings", "key", "new");
    // A new key goes after the last non-blank line of its section, here below "odd line", so the
    // blank line before [other] stays where it was.
    ini.writeString("settings", "added", "C:\\a\\b");
    ini.writeBool("fresh", "flag", true);
    // A line break inside a value would start a new line in the file, so it is written as a space.
    // [fresh] already stands at the end by now, yet the key still lands in [other].
    ini.writeString("other", "multi", "line1\nline2");
    EXPECT_EQ(kvtest::readFile(ini.path()),
              "; kept comment\r\n[Settings]\r\nKey=new\r\nodd line\r\nadded=C:\\a\\b\r\n\r\n[other]\r\nx=1\r\n"
              "multi=line1 line2\r\n\r\n[fresh]\r\nflag=1\r\n");
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"Settings", "other", "fresh"}));
    EXPECT_EQ(ini.sectionKeys("SETTINGS"), (std::vector<std::string>{"Key", "added"}));

    ini.deleteKey("settings", "KEY");
    EXPECT_FALSE(ini.valueExists("settings", "key"));
    EXPECT_TRUE(ini.valueExists("settings", "added"));
    ini.eraseSection("OTHER");
    EXPECT_FALSE(ini.sectionExists("other"));
    EXPECT_EQ(ini.readBool("fresh", "flag", false), true);
}

TEST(IniFile, BatchUpdateIsOneSave) {
    kvtest::TempDir dir;
    IniFile ini(dir / "t.ini");
    // All three edits go into one document in memory. The third returns to [a], so z is placed
    // under x and not at the end of the file.
    ini.update([](IniDocument& d) {
        d.set("a", "x", "1");
        d.set("b", "y", "2");
        d.set("a", "z", "3");
    });
    EXPECT_EQ(kvtest::readFile(ini.path()), "[a]\nx=1\nz=3\n\n[b]\ny=2\n");
    struct stat st {};
    ASSERT_EQ(stat(ini.path().c_str(), &st), 0);
    // The file did not exist before, so this is the mode a new file gets: readable and writable by
    // its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Many edits in one document (the settings saver's way) give the file the same edits give
// saved one by one; a new key reads back and changes before the save; a copy of the
// document (the readers' cached parse) never sees them.
TEST(IniFile, EditsInOneDocumentMatchEditsSavedOneByOne) {
    // Holds the awkward shapes on purpose: [A] and [a] are the same section to a lookup, and [C]
    // is empty and has no newline after it.
    const std::string start = "; head\n[A]\nk1=1\n\n[b]\nx=1\n[a]\nlater=9\n[C]";
    struct Edit {
        const char *section, *key, *value;
    };
    // The names vary in case, and "N1" comes after "n1", so it must change that key's value and
    // not add a second key. The edits also jump between sections, so insertion positions found
    // earlier have to stay right as lines are added above them.
    const Edit edits[] = {{"a", "n1", "1"}, {"B", "y", "2"},       {"a", "n2", "2"}, {"a", "N1", "one"},
                          {"d", "z", "3"},  {"a", "n3", "3"},      {"d", "w", "4"},  {"c", "q", "5"},
                          {"c", "r", "6"},  {"a", "k1", "changed"}, {"e", "s", "7"},  {"C", "t", "8"}};
    IniDocument batch = IniDocument::parse(start);
    // Copied before the first edit, so any storage shared with the batch document would show up as
    // a change here.
    const IniDocument cached = batch;
    std::string oneByOne = start;
    for (const Edit& e : edits) {
        batch.set(e.section, e.key, e.value);
        EXPECT_EQ(batch.get(e.section, e.key), e.value) << e.key;
        // Parsing the text afresh for each edit gives a reference result that owes nothing to
        // positions remembered from earlier edits.
        IniDocument d = IniDocument::parse(oneByOne);
        d.set(e.section, e.key, e.value);
        oneByOne = d.serialize();
    }
    EXPECT_EQ(batch.get("A", "n1"), "one");
    EXPECT_EQ(batch.sectionKeys("a"), (std::vector<std::string>{"k1", "n1", "n2", "n3"}));
    EXPECT_EQ(batch.serialize(), oneByOne);
    // Edits to "a" reach only the first section of that name: n1 to n3 join [A], while the later
    // [a] keeps just its own line.
    EXPECT_EQ(oneByOne,
              "; head\n[A]\nk1=changed\nn1=one\nn2=2\nn3=3\n\n[b]\nx=1\ny=2\n[a]\nlater=9\n[C]\nq=5\nr=6\nt=8\n\n"
              "[d]\nz=3\nw=4\n\n[e]\ns=7\n");
    // Serializing ends the last line with a newline even though the parsed text had none.
    EXPECT_EQ(cached.serialize(), start + "\n");
    EXPECT_FALSE(cached.valueExists("a", "n1"));
}

TEST(IniFile, FailedSaveLeavesOldFileByteIdentical) {
    kvtest::TempDir dir;
    IniFile ini(dir / "t.ini");
    const std::string old = "[settings]\r\nDataPath=C:\\faxserver\r\n";
    kvtest::writeFile(ini.path(), old);
    // An unusual mode, so that the check at the end can tell a kept mode from the 0600 of a new
    // file.
    chmod(ini.path().c_str(), 0640);
    // A disk that fills up after the first few bytes.
    int calls = 0;
    // The first call writes at most 4 bytes and reports that short count; the next call fails with
    // ENOSPC. The save therefore breaks off with part of the text already on disk.
    setFileWriteFunctionForTest([&](int fd, const void* data, size_t size) -> ssize_t {
        if (calls++ > 0) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, std::min<size_t>(size, 4));
    });
    try {
        ini.writeString("settings", "DataPath", "/elsewhere");
        ADD_FAILURE() << "no error";
    } catch (const IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini.path().string());
    }
    // The replacement refers to the local call counter and would make the later saves fail, so the
    // normal write function is put back first.
    setFileWriteFunctionForTest({});
    EXPECT_EQ(kvtest::readFile(ini.path()), old);
    size_t entries = 0;
    // Counting regular files catches a leftover under whatever name the save used for its partial
    // output.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << "the half-written file is removed";

    // A folder that cannot hold the file at all (its "folder" is a file; works as root too).
    IniFile under(dir / "t.ini" / "x.ini");
    EXPECT_THROW(under.writeString("s", "k", "v"), IniWriteError);

    // The mode of an existing file is kept by a save.
    ini.writeString("settings", "DataPath", "/elsewhere");
    struct stat st {};
    ASSERT_EQ(stat(ini.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace

namespace {

// Moves a file's change time into the past, as for a settings file written long ago.
void age(const std::filesystem::path& p, int seconds) {
    // UTIME_OMIT leaves the access time alone; only the modification time is moved.
    struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(IniFile, OneStrayByteKeepsTheRestOfAUtf8File) {
    kvtest::TempDir dir;
    const auto path = dir / "s.ini";
    const std::string folder = "/srv/fax/D\xC3\xA4ten \xE2\x82\xAC";  // "Däten €" in UTF-8
    // The encoding is decided line by line. If the stray byte in the comment made the entire file
    // count as Windows-1252, each multi-byte character in DataPath would be read as several wrong
    // ones.
    kvtest::writeFile(path, "; saved by caf\xE9 tool\n[Settings]\nDataPath=" + folder + "\nOld=caf\xE9\n");
    IniFile ini(path);
    EXPECT_EQ(ini.readString("Settings", "DataPath"), folder);
    EXPECT_EQ(ini.readString("Settings", "Old"), "caf\xC3\xA9");  // that line is Windows-1252
    // Setting an unrelated key writes the other lines out again, which is where a wrongly decoded
    // path would be damaged for good.
    ini.writeString("Settings", "Other", "1");
    const std::string saved = kvtest::readFile(path);
    EXPECT_NE(saved.find("DataPath=" + folder + "\n"), std::string::npos) << saved;
    EXPECT_EQ(IniFile(path).readString("Settings", "DataPath"), folder);
}

TEST(IniFile, ANulByteEndsTheLine) {
    kvtest::TempDir dir;
    // The length is passed because a plain C string would end at the NUL. The text has 34
    // characters, and 35 also takes in the literal's own terminating zero.
    kvtest::writeFile(dir / "s.ini", std::string("[s]\nDataPath=/srv/fax\0/etc\nnext=1\n", 35));
    IniFile ini(dir / "s.ini");
    EXPECT_EQ(ini.readString("s", "DataPath"), "/srv/fax");
    EXPECT_EQ(ini.readString("s", "next"), "1");
    ini.writeString("s", "x", "y");
    // The save writes the lines as they were parsed, so the NUL and the text cut off behind it do
    // not return to the file.
    EXPECT_EQ(kvtest::readFile(dir / "s.ini").find('\0'), std::string::npos);
}

TEST(IniFile, ReadsFollowEveryChangeOfTheFile) {
    kvtest::TempDir dir;
    const auto path = dir / "s.ini";
    IniFile ini(path);
    kvtest::writeFile(path, "[s]\nk=one\n");
    // Made old enough that the file no longer counts as recently changed, which lets the second
    // read use the kept parse.
    age(path, 600);
    EXPECT_EQ(ini.readString("s", "k"), "one");
    EXPECT_EQ(ini.readString("s", "k"), "one");  // the kept parse
    // Rewritten in place with the same size: the change time tells.
    kvtest::writeFile(path, "[s]\nk=two\n");
    EXPECT_EQ(ini.readString("s", "k"), "two");
    // Even when the change time says nothing, a file changed so recently is read again.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    kvtest::writeFile(path, "[s]\nk=six\n");
    // Puts back the modification time that the "two" version had. As "two" and "six" are equally
    // long, neither size nor modification time now shows the change.
    struct timespec same[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
    EXPECT_EQ(ini.readString("s", "k"), "six");
    // Our own writes and other files of the same name.
    age(path, 500);
    EXPECT_EQ(ini.readString("s", "k"), "six");
    ini.writeString("s", "k", "three");
    EXPECT_EQ(ini.readString("s", "k"), "three");
    EXPECT_EQ(IniFile(path).sectionValues("s").size(), 1u);
    std::filesystem::remove(path);
    // Once the file is gone the default is returned, not the value from the last parse.
    EXPECT_EQ(ini.readString("s", "k", "gone"), "gone");
}

TEST(IniFile, KeysOfASectionListInFileOrderAndHugeFilesAreRefused) {
    kvtest::TempDir dir;
    std::string text = "[a]\nk3=1\nK1=2\nk3=dup\n[b]\nx=1\n[A]\nk9=3\n";
    kvtest::writeFile(dir / "s.ini", text);
    IniFile ini(dir / "s.ini");
    // The repeated k3 is listed once, at its first place and in its own spelling, and k9 is
    // missing because it belongs to the second [A] section.
    EXPECT_EQ(ini.sectionKeys("A"), (std::vector<std::string>{"k3", "K1"}));
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ini.readString("a", "k9", "<def>"), "<def>");
    // Writes keep the index right: a new key, a new section, a deleted key.
    ini.writeString("a", "new", "n");
    ini.writeString("c", "z", "1");
    ini.deleteKey("a", "k3");
    EXPECT_EQ(ini.sectionKeys("a"), (std::vector<std::string>{"K1", "k3", "new"}));
    EXPECT_EQ(ini.readString("a", "k3"), "dup");  // the next occurrence comes forward
    EXPECT_EQ(ini.readString("c", "z"), "1");

    std::string big = "[s]\n";
    // One byte over the limit, the smallest size that must be refused.
    big.resize(kMaxIniFileSize + 1, ';');
    kvtest::writeFile(dir / "big.ini", big);
    try {
        IniFile(dir / "big.ini").readString("s", "k");
        ADD_FAILURE() << "read a file of " << big.size() << " bytes";
    } catch (const IniFileTooLarge& e) {
        EXPECT_NE(std::string(e.what()).find("is larger than"), std::string::npos) << e.what();
    }
}
