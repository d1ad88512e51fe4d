// Zipped blob columns: round trips, the failure messages, and archives made to attack
// the extractor (entry names with folders, oversized or lying entries).
#include "db_test_util.h"
#include "storage/zipblob.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <random>

namespace fs = std::filesystem;
using namespace kv::db;
using kvtest::DataFolder;

namespace {

// The fixed seed gives the same bytes on each run. Random bytes hardly compress and include zeros,
// so a round trip that treats them as text would fail.
std::string randomBytes(size_t n) {
    std::mt19937 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// A zip archive made by "another program": entries of our choosing.
std::string makeZip(const fs::path& where, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::path p = where / "made.zip";
    fs::remove(p);
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : entries) {
        // The last argument tells libzip not to free the data. It reads the buffers only in
        // zip_close, so the entries must live until then; they belong to the caller, so they do.
        zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    zip_close(z);
    std::string bytes = kvtest::readFile(p);
    // The work file is removed again, so tests that count or look for files in this folder see
    // only their own.
    fs::remove(p);
    return bytes;
}

// A data folder with one posted row in kvssent, ready for its blob column to be filled. Each
// member is built from the one before it, so their order matters; they are destroyed in reverse,
// the table first.
struct BlobRow {
    DataFolder df;
    Database db{df.path()};
    Table sent{db, "kvssent"};
    BlobRow() {
        sent.open();
        sent.append();
        sent.post();
    }
    // Stores the bytes just as they are, without CompressFileToBlob, so a test can plant values
    // that are no proper one-entry zip.
    void store(const std::string& bytes) {
        EXPECT_TRUE(sent.edit());
        sent.setBlob("FS_APFBLOB", bytes);
        sent.post();
    }
};

}  // namespace

TEST(ZipBlob, RoundTripIsByteIdenticalAndLeavesNoWorkFiles) {
    BlobRow r;
    kvtest::TempDir src("kvsrc"), dst("kvdst");
    std::string image = randomBytes(300000);
    kvtest::writeFile(src / "fax.apf", image);
    // This puts the row into edit and loads the blob, but the caller has to post it.
    ASSERT_TRUE(CompressFileToBlob(r.sent, "FS_APFBLOB", src / "fax.apf"));
    r.sent.post();
    kvtest::writeFile(dst / "out.apf", "old target is overwritten");
    ASSERT_TRUE(ExtractBlobToFile(r.sent, "FS_APFBLOB", dst / "out.apf"));
    EXPECT_EQ(kvtest::readFile(dst / "out.apf"), image);
    EXPECT_FALSE(fs::exists(src / "fax.zip"));
    EXPECT_FALSE(fs::exists(dst / "out.zip"));
    // The stored value is a standard one-entry zip named after the file.
    kvtest::writeFile(dst / "check.zip", r.sent.blob("FS_APFBLOB"));
    // Opened read-only, and zip_discard closes it without writing anything back.
    zip_t* z = zip_open((dst / "check.zip").c_str(), ZIP_RDONLY, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zip_get_num_entries(z, 0), 1);
    EXPECT_STREQ(zip_get_name(z, 0, 0), "fax.apf");
    zip_discard(z);
    // ZipFile makes the same kind of archive.
    ASSERT_TRUE(ZipFile(src / "fax.apf", dst / "att.zip"));
    EXPECT_FALSE(ZipFile(src / "missing.apf", dst / "att2.zip"));
}

TEST(ZipBlob, FailuresAndTheirMessages) {
    kvtest::TempDir dst("kvdst");
    struct Case {
        const char* what;
        std::string blob;
        bool ok;
        std::string message;  // prefix
    };
    // An end-of-directory record alone, 4 bytes of signature and 18 zeros, is the smallest valid
    // zip: it opens but has no entries.
    std::string emptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    std::vector<Case> cases = {
        {"empty column", "", false, "Blob Size is Zero"},
        {"zip without entries", emptyZip, false, "Compressed Blob is empty"},
        {"not a zip", "plain APF bytes stored unzipped", false, "Not a zip archive"},
        {"two entries", makeZip(dst.path(), {{"a.apf", "A"}, {"b.apf", "B"}}), false,
         "Compressed Blob holds 2 files; a blob holds one"},
        {"other program's name", makeZip(dst.path(), {{"C:\\fax\\whatever.tif", "DATA"}}), true, ""},
    };
    for (const Case& c : cases) {
        BlobRow r;
        r.store(c.blob);
        std::string msg;
        bool ok = ExtractBlobToFileChecked(r.sent, "FS_APFBLOB", dst / "t.apf", msg);
        EXPECT_EQ(ok, c.ok) << c.what;
        // Only as many characters as the expected message has are compared, so the real message
        // may go on with details.
        EXPECT_EQ(msg.substr(0, c.message.size()), c.message) << c.what << ": " << msg;
        EXPECT_EQ(fs::exists(dst / "t.apf"), c.ok) << c.what;
        // The unchecked form must give the same verdict as the checked one; it only drops the
        // message.
        EXPECT_EQ(ExtractBlobToFile(r.sent, "FS_APFBLOB", dst / "t.apf"), c.ok) << c.what;
    }
    BlobRow r;
    r.store(makeZip(dst.path(), {{"x", "DATA"}}));
    ASSERT_TRUE(ExtractBlobToFile(r.sent, "FS_APFBLOB", dst / "t.apf"));
    EXPECT_EQ(kvtest::readFile(dst / "t.apf"), "DATA");
}

TEST(ZipBlob, EntryNamesNeverBecomePathsAndSizesAreCapped) {
    kvtest::TempDir root("kvroot");
    fs::create_directory(root / "work");
    fs::path target = root.path() / "work" / "t.apf";
    // Joined to the work folder, "../x" would land in the root folder as "x". The entry's name
    // must not be used at all: its bytes go to the target the caller named.
    for (const char* name : {"../x", "../../x", "/tmp/x", "work/../x"}) {
        BlobRow r;
        r.store(makeZip(root.path(), {{name, "EVIL"}}));
        ASSERT_TRUE(ExtractBlobToFile(r.sent, "FS_APFBLOB", target)) << name;
        EXPECT_EQ(kvtest::readFile(target), "EVIL");
        EXPECT_FALSE(fs::exists(root / "x")) << name;
        // One file in the folder, the target, means that no work archive and no file under the
        // entry's own name was left.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "work"), fs::directory_iterator()), 1) << name;
    }
    BlobRow r;
    r.store(makeZip(root.path(), {{"big", std::string(5000, 'a')}}));
    std::string msg;
    // The limit applies to the unpacked size: 5000 equal letters pack into far less than 4096
    // bytes and are still refused. A limit of exactly 5000 is accepted below.
    EXPECT_FALSE(ExtractBlobToFileChecked(r.sent, "FS_APFBLOB", target, msg, 4096));
    EXPECT_EQ(msg, "Compressed Blob entry is too large");
    // The target still existed from the loop above, so a failed extraction also takes away the old
    // file and the caller can't mistake it for the new one.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(ExtractBlobToFileChecked(r.sent, "FS_APFBLOB", target, msg, 5000));

    // A damaged entry (CRC mismatch) writes no target.
    std::string zip = makeZip(root.path(), {{"f", std::string(1000, 'q')}});
    auto pos = zip.find("PK\x01\x02");  // central directory: CRC at offset 16
    zip[pos + 16] ^= 0x55;
    zip[30 + 1 + 14] ^= 0x55;  // and in the local header (name "f" is 1 byte)
    r.store(zip);
    EXPECT_FALSE(ExtractBlobToFileChecked(r.sent, "FS_APFBLOB", target, msg));
    EXPECT_FALSE(fs::exists(target));
}

TEST(ZipBlob, ClearBlobField) {
    BlobRow r;
    r.store("abc");
    ClearBlobField(r.sent, "");
    EXPECT_EQ(r.sent.blob("FS_APFBLOB"), "abc");
    ClearBlobField(r.sent, "FS_APFBLOB");
    // Reading the row again shows that the clearing was already posted, as no post is made here.
    r.sent.refresh();
    EXPECT_EQ(r.sent.blobSize("FS_APFBLOB"), 0);
    EXPECT_EQ(r.sent.state(), TableState::Browse);
}

TEST(ZipBlob, ZipTargetsAndPlantedLinks) {
    kvtest::TempDir dir("kvzip"), outside("kvoutside");
    const std::string image = randomBytes(20000);
    kvtest::writeFile(dir / "fax.apf", image);
    BlobRow r;
    ASSERT_TRUE(CompressFileToBlob(r.sent, "FS_APFBLOB", dir / "fax.apf"));
    r.sent.post();
    // A target named ".zip" gets the entry's bytes; its work archive has a name of its own.
    ASSERT_TRUE(ExtractBlobToFile(r.sent, "FS_APFBLOB", dir / "copy.zip"));
    EXPECT_EQ(kvtest::readFile(dir / "copy.zip"), image);
    EXPECT_FALSE(fs::exists(dir / "copy.zip.zip"));
    // ... and a ".zip" file can itself be packed.
    BlobRow z;
    ASSERT_TRUE(CompressFileToBlob(z.sent, "FS_APFBLOB", dir / "copy.zip"));
    z.sent.post();
    // A work archive named by swapping the extension would be this very source file, so the source
    // is read back to show that packing left it alone.
    EXPECT_EQ(kvtest::readFile(dir / "copy.zip"), image);
    ASSERT_TRUE(ExtractBlobToFile(z.sent, "FS_APFBLOB", dir / "back.apf"));
    EXPECT_EQ(kvtest::readFile(dir / "back.apf"), image);

    // A link planted at the target or at its work archive's path: the file it points to
    // keeps its mode and content, and the target becomes a regular file of its own.
    for (const char* planted : {"t.apf", "t.zip"}) {
        const fs::path victim = outside / "victim";
        kvtest::writeFile(victim, "precious");
        // With only the read permission set, a mode change made through the link would show up in
        // the check below.
        fs::permissions(victim, fs::perms::owner_read);
        // The round before left a regular file at the target, and create_symlink fails when the
        // name is taken.
        fs::remove(dir / "t.apf");
        fs::remove(dir / "t.zip");
        fs::create_symlink(victim, dir / planted);
        std::string msg;
        EXPECT_TRUE(ExtractBlobToFileChecked(r.sent, "FS_APFBLOB", dir / "t.apf", msg)) << planted << ": " << msg;
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms::owner_read) << planted;
        // Write permission is given back so that the next round can write the file again.
        fs::permissions(victim, fs::perms::owner_all);
        EXPECT_EQ(kvtest::readFile(victim), "precious") << planted;
        // symlink_status doesn't follow links, so "regular" proves that the link itself was
        // replaced.
        EXPECT_EQ(fs::symlink_status(dir / "t.apf").type(), fs::file_type::regular) << planted;
        EXPECT_EQ(kvtest::readFile(dir / "t.apf"), image) << planted;
    }
}

TEST(ZipBlob, CompressReportsAMissingSourceAndFalseForALoadFailure) {
    kvtest::TempDir dir("kvzip");
    BlobRow r;
    // A missing source is raised as an exception, while a failure to load the packed file into the
    // column comes back as false. Callers have to handle both.
    EXPECT_THROW(CompressFileToBlob(r.sent, "FS_APFBLOB", dir / "missing.apf"), fs::filesystem_error);
    kvtest::writeFile(dir / "fax.apf", "data");
    EXPECT_FALSE(CompressFileToBlob(r.sent, "NO_SUCH_COLUMN", dir / "fax.apf"));
    // The work archive is cleaned up on the failing path too.
    EXPECT_FALSE(fs::exists(dir / "fax.zip"));
    r.sent.cancel();
}
