// The whole-archive extractor on archives made by another program: entry names never
// leave the target folder, links planted there are replaced, and the caps hold.
#include "storage/zipblob.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using kvtest::TempDir;

// Writes the entries in the given order; a name ending in '/' becomes a directory entry and its
// data is ignored. libzip reads the buffers only in zip_close, so the strings in entries must live
// until then.
fs::path makeArchive(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : entries) {
        zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!name.empty() && name.back() == '/') {
            // zip_dir_add takes no source, so it is freed here; zip_file_add takes over the source
            // it is given.
            zip_source_free(s);
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        }
    }
    zip_close(z);
    return file;
}

TEST(ExtractArchive, EntriesLandUnderTheirBaseNamesInsideTheFolderOnly) {
    TempDir dir("kvextract");
    fs::create_directories(dir.path() / "out");
    kvtest::writeFile(dir.path() / "outside.txt", "must stay");
    // A link planted where an entry will go: replaced, never written through.
    fs::create_symlink(dir.path() / "outside.txt", dir.path() / "out" / "planted.txt");
    // Covers a climb out of the folder, nested folders, Windows separators, a bare directory and a
    // name that is already a link in the target.
    const fs::path zip = makeArchive(dir.path() / "a.zip", {{"../outside.txt", "escaped"},
                                                            {"sub/dir/good.dat", "good"},
                                                            {"a\\b\\win.txt", "win"},
                                                            {"folder/", ""},
                                                            {"planted.txt", "replaced"}});
    const auto files = kv::db::ExtractArchive(zip, dir.path() / "out");
    std::vector<std::string> names;
    for (const auto& f : files) {
        names.push_back(f.name);
        EXPECT_EQ(f.path.parent_path(), dir.path() / "out");
    }
    // Only the last part of each name is kept, backslashes count as separators, archive order is
    // preserved and the directory entry yields no file.
    EXPECT_EQ(names, (std::vector<std::string>{"outside.txt", "good.dat", "win.txt", "planted.txt"}));
    EXPECT_EQ(kvtest::readFile(dir.path() / "outside.txt"), "must stay");
    EXPECT_EQ(kvtest::readFile(dir.path() / "out" / "outside.txt"), "escaped");
    EXPECT_EQ(kvtest::readFile(dir.path() / "out" / "good.dat"), "good");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "out" / "planted.txt"));
    EXPECT_EQ(kvtest::readFile(dir.path() / "out" / "planted.txt"), "replaced");
}

TEST(ExtractArchive, TooManyEntriesOrTooManyBytesAreRefused) {
    TempDir dir("kvextract");
    // Three entries of 100, 1 and 1 bytes, 102 in total.
    const fs::path zip = makeArchive(dir.path() / "a.zip", {{"one", std::string(100, 'x')}, {"two", "y"}, {"three", "z"}});
    struct Case {
        const char* what;
        kv::db::ExtractLimits limits;
    };
    // The limits are entry count, bytes per entry and total bytes. Each case breaks just one of
    // them: 3 entries over 2, 100 bytes over 50, and 102 bytes over 101.
    const Case cases[] = {
        {"entries", {2, 1000, 1000}},
        {"one entry's size", {10, 50, 1000}},
        {"all entries' size", {10, 1000, 101}},
    };
    for (const auto& c : cases) {
        fs::create_directories(dir.path() / c.what);
        EXPECT_THROW(kv::db::ExtractArchive(zip, dir.path() / c.what, c.limits), std::runtime_error) << c.what;
    }
    // A missing file and a file that is no archive raise the same exception type as a broken
    // limit.
    EXPECT_THROW(kv::db::ExtractArchive(dir.path() / "missing.zip", dir.path()), std::runtime_error);
    kvtest::writeFile(dir.path() / "bad.zip", "not a zip archive");
    EXPECT_THROW(kv::db::ExtractArchive(dir.path() / "bad.zip", dir.path()), std::runtime_error);
}

}  // namespace
