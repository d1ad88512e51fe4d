// Links planted in the data folder by a client workstation, several at once: through a job
// with a cover template, a received fax and a restart, the server writes nothing outside
// the data folder, names every link in its log, and goes on sending and receiving.
#include "e2e_fixture.h"

#include "coverpage_support.h"
#include "platform/sharedfiles.h"

#include <sys/stat.h>

#include <map>

namespace kvtest {
namespace {

// Every entry below a folder with its bytes and mode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        files[fs::relative(it->path(), root).string()] =
            (it->is_regular_file() ? readFile(it->path()) : std::string("<entry>")) + " mode " +
            std::to_string(st.st_mode & 07777);
    }
    return files;
}

TEST_F(ServerRig, PlantedLinksAreRefusedNamedAndTheServerGoesOn) {
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "covers");
    fs::create_directories(outside / "work");
    const auto tpl = coverTemplate([](TpfWriter& t) { staticText(t, "Title", 60, 100, "$S"); });
    writeFile(dir / "cover.fcp", std::string(tpl.begin(), tpl.end()));
    writeFile(outside / "covers" / "cover.fcp", "the administrator's own file");
    for (const char* f : {"imf.txt", "filelog.txt"}) writeFile(outside / f, std::string("outside ") + f);
    for (const auto& e : fs::recursive_directory_iterator(outside))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);

    // The links a client with write access to the share plants.
    struct Planted {
        const char* link;
        const char* target;
    };
    const std::vector<Planted> first = {
        {"CoverPages1", "covers"},       // the template of the job
        {"E2E-DESK.imf", "imf.txt"},     // the client's notice of the received fax
        {"FileLog.log", "filelog.txt"},  // the start's log
    };
    for (const auto& p : first) fs::create_symlink(outside / p.target, data / p.link);
    const auto before = snapshot(outside);
    writeFile(dir / "document.txt", "A one-page document.\n");

    {
        InProcessServer s;
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        const int job = submit({"--register-client", "--computer", "E2E-DESK", "--number", "200", "--document",
                                (dir / "document.txt").string(), "--cover", (dir / "cover.fcp").string(),
                                "--cover-title", "Links"});
        ASSERT_GT(job, 0);
        // Sent without its cover and received on the other modem; the client's notice refused.
        ASSERT_TRUE(s.until(
            [&] {
                return !rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).empty() &&
                       !rows("kvsrecv", "SELECT 1 FROM kvsrecv").empty() &&
                       s.logged(kv::linkRefusalText((data / "E2E-DESK.imf").string()));
            },
            300s))
            << s.log() << sim.transcript("a");
        EXPECT_EQ(rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job})[0][0].asString(), "OK");
        EXPECT_TRUE(s.logged(kv::linkRefusalText((data / "FileLog.log").string()))) << s.log();
        EXPECT_TRUE(s.logged(kv::linkRefusalText((data / "CoverPages1").string()))) << s.log();
        EXPECT_TRUE(s.logged("sent without cover")) << s.log();
        ASSERT_TRUE(s.endSession(60s));
    }
    EXPECT_EQ(snapshot(outside), before);

    // The modem's work folder replaced by a link; after a restart the start's clearing of
    // stale work removes the link (naming it) without following it, and the job goes.
    std::error_code ec;
    fs::remove_all(data / "Sending" / "SendingOnModem1", ec);
    fs::create_directories(data / "Sending");
    fs::create_symlink(outside / "work", data / "Sending" / "SendingOnModem1");
    {
        InProcessServer s;
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        EXPECT_TRUE(s.logged(kv::linkRefusalText((data / "FileLog.log").string()))) << s.log();
        const int job = submit({"--computer", "E2E-DESK", "--number", "200", "--document",
                                (dir / "document.txt").string(), "--cover", (dir / "cover.fcp").string()});
        ASSERT_GT(job, 0);
        const std::string link = (data / "Sending" / "SendingOnModem1").string();
        ASSERT_TRUE(s.until(
            [&] {
                return (s.logged(kv::linkRefusalText(link)) || s.logged("Removed link: " + link)) &&
                       s.logged("Fax Job: " + std::to_string(job));
            },
            120s))
            << s.log();
        ASSERT_TRUE(s.endSession(60s));
    }
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_TRUE(fs::is_empty(outside / "work"));
}

}  // namespace
}  // namespace kvtest
