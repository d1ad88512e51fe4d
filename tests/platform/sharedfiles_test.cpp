// Links planted in the shared data folder: every way the server writes there refuses to
// go through them, names them, and leaves everything outside as it was.
#include "platform/sharedfiles.h"

#include <gtest/gtest.h>

#include "platform/inifile.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;
using namespace kv;

namespace {

// Every file below a folder with its bytes (links as their target text), so that any change
// shows.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    // The iterator does not descend into linked folders by default, so only entries that really
    // lie below the root are listed.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        // Links are tested first because is_regular_file follows them, and a link to a file would
        // otherwise be recorded with its target's bytes.
        if (it->is_symlink())
            files[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[rel] = kvtest::readFile(it->path());
        else
            files[rel] = "<dir>";
        // lstat reads the mode of the entry itself, not of a link's target. With the mode in the
        // record, a mere chmod also counts as a change.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        files[rel] += " mode " + std::to_string(st.st_mode & 07777);
    }
    return files;
}

class SharedFiles : public ::testing::Test {
protected:
    // The data and outside folders are siblings in one temporary folder, and only data is
    // registered as shared. The outside files exist beforehand so that overwriting, emptying or
    // deleting them through a link would show in a snapshot.
    void SetUp() override {
        fs::create_directories(data());
        fs::create_directories(outside() / "folder");
        kvtest::writeFile(outside() / "victim.txt", "outside\n");
        kvtest::writeFile(outside() / "folder" / "tmpl.cpt", "outside template\n");
        ::chmod((outside() / "victim.txt").c_str(), 0600);  // writable, so a write through a link shows without privileges too
        addSharedFolder(data().string());
        // Collects the refusal messages for named(). The sink captures the fixture and must be
        // cleared with its ticket before the fixture goes.
        ticket_ = setLinkRefusalSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override { clearLinkRefusalSink(ticket_); }

    fs::path data() const { return dir_.path() / "data"; }
    fs::path outside() const { return dir_.path() / "outside"; }
    // Looks for the full path of the link anywhere in the collected lines, so the wording of a
    // message may change as long as it names the link.
    bool named(const fs::path& link) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(link.string()) != std::string::npos) return true;
        return false;
    }

    kvtest::TempDir dir_{"kvshared"};
    int ticket_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct PlantedLink {
    const char* what;
    const char* link;        // below the data folder
    const char* target;      // below the outside folder
    std::function<bool(const fs::path& data)> write;  // true when the write claims success
};

TEST_F(SharedFiles, PlantedLinksAreRefusedNamedAndNothingOutsideChanges) {
    // The link is either the last part of the path, pointing at victim.txt, or a folder on the
    // way, pointing at the outside folder. Each lambda turns its function's own way of failing
    // into a bool, and the loop expects false from each of them.
    const std::vector<PlantedLink> cases = {
        {"template into a linked cover-page folder", "CoverPages1", "folder",
         [](const fs::path& d) { return writeWholeFile((d / "CoverPages1" / "tmpl.cpt").string(), "row bytes"); }},
        {"document into a linked modem work folder", "Sending/SendingOnModem1", "folder",
         [](const fs::path& d) {
             // O_EXCL only refuses a name that exists. TempApf7.apf does not exist outside, so
             // following the folder link would create it there.
             const int fd = openNoFollow((d / "Sending/SendingOnModem1/TempApf7.apf").string(),
                                         O_WRONLY | O_CREAT | O_EXCL, 0666);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"client notification file through the ini writer", "DESK1.imf", "victim.txt",
         [](const fs::path& d) {
             try {
                 // The ini writer reports failure by throwing, so the exception is turned into
                 // false here.
                 IniFile((d / "DESK1.imf").string(), 0660).update([](IniDocument& doc) { doc.set("Keys", "5", "5"); });
                 return true;
             } catch (const IniWriteError&) {
                 return false;
             }
         }},
        {"start log replaced whole", "FileLog.log", "victim.txt",
         [](const fs::path& d) { return writeWholeFile((d / "FileLog.log").string(), "lines\n"); }},
        {"lead sheet truncated", "submitcover1.txt", "victim.txt",
         [](const fs::path& d) {
             // O_TRUNC would empty the outside file during the open itself, before a byte is
             // written, so the refusal has to come before that.
             const int fd = openNoFollow((d / "submitcover1.txt").string(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"port log appended", "SendLogs", "folder",
         [](const fs::path& d) {
             const int fd =
                 openNoFollow((d / "SendLogs" / "SendLogOnModem1").string(), O_WRONLY | O_CREAT | O_APPEND, 0666);
             if (fd >= 0) ::close(fd);
             return fd >= 0;
         }},
        {"copy into a linked folder", "F2Email", "folder",
         [](const fs::path& d) {
             // The source is a real file in the data folder, so only the linked destination can be
             // the reason for failing.
             kvtest::writeFile(d / "fax.tif", "tiff");
             return copyFileInto((d / "fax.tif").string(), (d / "F2Email" / "tmpl.cpt").string());
         }},
        {"deletion through a linked folder", "CoverPages2", "folder",
         [](const fs::path& d) { return removeFileNoFollow((d / "CoverPages2" / "tmpl.cpt").string()); }},
        {"folder made inside a linked folder", "Receiving", "folder",
         [](const fs::path& d) { return makeFoldersNoFollow((d / "Receiving" / "ReceivingOnModem1").string()); }},
        {"rename into a linked folder", "Unrecorded", "folder",
         [](const fs::path& d) {
             // As with the copy, the source is a real file, so the failure must come from the
             // linked folder.
             kvtest::writeFile(d / "kept.apf", "apf");
             return renameNoFollow((d / "kept.apf").string(), (d / "Unrecorded" / "kept.apf").string());
         }},
        {"blob written by a library by name", "CreateDB.Log", "victim.txt",
         [](const fs::path& d) { return pathHasNoLinks((d / "CreateDB.Log").string()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path link = data() / c.link;
        // Needed for "Sending/SendingOnModem1", whose parent does not exist yet; for the other
        // names the parent is the data folder itself.
        fs::create_directories(link.parent_path());
        fs::create_symlink(outside() / c.target, link);
        const auto before = snapshot(outside());
        EXPECT_FALSE(c.write(data()));
        EXPECT_EQ(snapshot(outside()), before);
        // Messages add up over all the cases, so each case needs a link name of its own for this
        // check to mean anything.
        EXPECT_TRUE(named(link));
        EXPECT_TRUE(fs::is_symlink(link)) << "the link is left for the administrator to see";
    }
}

TEST_F(SharedFiles, HardLinksAndSpecialFilesAreNotWrittenThrough) {
    // A second name of an outside file (same file system) and a FIFO that would block an open.
    ASSERT_EQ(::chmod((outside() / "victim.txt").c_str(), 0644), 0);
    ASSERT_EQ(::link((outside() / "victim.txt").c_str(), (data() / "FileLog.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((data() / "CreateDB.Log").c_str(), 0666), 0);
    // Taken after the chmod and the hard link, so that the test's own preparations do not count as
    // changes.
    const auto before = snapshot(outside());
    for (const char* name : {"FileLog.log", "CreateDB.Log"}) {
        SCOPED_TRACE(name);
        // A hard link looks like any regular file and is no symbolic link, so following no links
        // is not enough here. If the open went through, O_TRUNC would empty the outside file too.
        EXPECT_EQ(openNoFollow((data() / name).string(), O_WRONLY | O_TRUNC), -1);
        EXPECT_TRUE(named(data() / name));
    }
    EXPECT_EQ(snapshot(outside()), before);
    // Replaced whole, the hard link's name gets a file of its own; the outside file stays.
    EXPECT_TRUE(writeWholeFile((data() / "FileLog.log").string(), "new\n"));
    EXPECT_EQ(kvtest::readFile(data() / "FileLog.log"), "new\n");
    // Both names shared one file until now; unchanged bytes outside show that the new content went
    // into a separate file.
    EXPECT_EQ(snapshot(outside()), before);
}

TEST_F(SharedFiles, OrdinaryWorkGoesOnAndPlantedLinksAreOnlyUnlinked) {
    // Real folders are made and written as before.
    ASSERT_TRUE(makeFoldersNoFollow((data() / "Sending/SendingOnModem3").string()));
    // The umask belongs to the whole process, so the old one is kept and put back right after the
    // write. Fixing it at 022 makes the mode below predictable: 0666 without 022 is 0644.
    const mode_t oldMask = ::umask(022);
    EXPECT_TRUE(writeWholeFile((data() / "Sending/SendingOnModem3/a.apf").string(), "abc"));
    ::umask(oldMask);
    struct stat st {};
    ASSERT_EQ(::stat((data() / "Sending/SendingOnModem3/a.apf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "a new file takes the umask: nothing world-writable";
    const int fd = openNoFollow((data() / "Sending/SendingOnModem3/a.apf").string(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // The result "abcd" shows that the open neither truncated the file nor started at its
    // beginning.
    EXPECT_EQ(::write(fd, "d", 1), 1);
    ::close(fd);
    EXPECT_EQ(kvtest::readFile(data() / "Sending/SendingOnModem3/a.apf"), "abcd");
    EXPECT_TRUE(pathHasNoLinks((data() / "Sending/SendingOnModem3/a.apf").string()));
    // Ordinary work must cause no refusal messages. This has to be checked before the links below
    // are removed, since their removal is reported.
    EXPECT_TRUE(lines_.empty());

    // Deleting a linked file or tree removes the link alone, and says so.
    fs::create_symlink(outside() / "victim.txt", data() / "submitcover2.txt");
    fs::create_symlink(outside() / "folder", data() / "Sending/SendingOnModem4");
    const auto before = snapshot(outside());
    // Here the link itself is the thing to delete, so the call succeeds, unlike a deletion that
    // passes through a linked folder.
    EXPECT_TRUE(removeFileNoFollow((data() / "submitcover2.txt").string()));
    EXPECT_TRUE(removeTreeNoFollow((data() / "Sending/SendingOnModem4").string()));
    // Removes the rest of the tree, including the real SendingOnModem3 folder and its file.
    EXPECT_TRUE(removeTreeNoFollow((data() / "Sending").string()));
    EXPECT_EQ(snapshot(outside()), before);
    // symlink_status looks at the link and not at its target, so even a dangling link would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "submitcover2.txt")));
    EXPECT_FALSE(fs::exists(data() / "Sending"));
    EXPECT_TRUE(named(data() / "submitcover2.txt"));

    // The data folder itself is the administrator's choice and may be reached through a link.
    fs::create_symlink(data(), dir_.path() / "data-alias");
    // The alias is registered as a shared folder in its own right; links are refused below a
    // shared folder, not in the way to it.
    addSharedFolder((dir_.path() / "data-alias").string());
    EXPECT_TRUE(writeWholeFile((dir_.path() / "data-alias" / "FileLog.log").string(), "ok\n"));
    EXPECT_EQ(kvtest::readFile(data() / "FileLog.log"), "ok\n");
}

}  // namespace
