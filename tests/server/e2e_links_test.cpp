// Links planted in the data folder by a client workstation, several at once: through a job
// with a cover template, a received fax, an automatic backup, an HTML report published to
// a network folder and a restart, the server writes nothing outside the data folder, names
// every link in its log, and goes on sending and receiving.
#include "e2e_fixture.h"

#include "coverpage_support.h"
#include "platform/datetime.h"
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
    // The table files: a copy of each outside, with the rows the rig wrote, gets a link.
    const std::vector<const char*> tables = {"kvssent.dat", "Jobs.Dat", "kvsoptions.dat", "kvsrecv.dat"};
    for (const char* t : tables) fs::copy_file(data / t, outside / t);
    for (const char* t : tables) fs::remove(data / t);
    fs::create_directories(outside / "backupday");
    writeFile(outside / "backupday" / "kvssent.dat", "named like a table");
    writeFile(outside / "report.htm", "the administrator's page");
    writeFile(outside / "old.htm", "another page");
    fs::create_directories(data / "HTMLWork");
    fs::create_directories(data / "Backups");
    const std::string day = "03152024";  // the folder of the backup due below
    const std::vector<Planted> first = {
        {"CoverPages1", "covers"},       // the template of the job
        {"E2E-DESK.imf", "imf.txt"},     // the client's notice of the received fax
        {"FileLog.log", "filelog.txt"},  // the start's log
        {"kvssent.dat", "kvssent.dat"},
        {"Jobs.Dat", "Jobs.Dat"},
        {"kvsoptions.dat", "kvsoptions.dat"},
        {"kvsrecv.dat", "kvsrecv.dat"},
        {"HTMLWork/faxreport.htm", "report.htm"},  // the report page being made
        {"HTMLWork/oldhtml.htm", "old.htm"},       // the published page it is compared with
        {"Backups/03152024", "backupday"},         // the automatic backup's folder of the day
    };
    for (const auto& p : first) fs::create_symlink(outside / p.target, data / p.link);
    for (const auto& e : fs::recursive_directory_iterator(outside))
        if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);
    const auto before = snapshot(outside);
    writeFile(dir / "document.txt", "A one-page document.\n");
    // The network folder the report is published to: the administrator's, written on purpose.
    const fs::path net = dir / "net";
    fs::create_directories(net);
    writeFile(net / "faxreport.htm", "the page published before");

    {
        InProcessServer s({}, true);
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        for (const char* t : tables) {
            EXPECT_TRUE(s.logged("Removed link: " + (data / t).string())) << t << s.log();
            EXPECT_FALSE(fs::is_symlink(data / t)) << t;
        }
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

        // An automatic backup that is due, into the data folder's "Backups".
        auto& st = kv::Settings();
        st.AutoBackupEnabled = true;
        st.AutoBackupStartTime = kv::encodeDateTime({2024, 3, 15, 1, 0, 0});
        st.AutoBackupNextDateTime = st.AutoBackupStartTime;
        st.AutoBackupBasePath = (data / "Backups").string();
        s.w.workers().SetAutoBackupTimer(true);
        s.w.workers().AutoBackupTimerTimer();
        ASSERT_TRUE(s.until([&] { return s.threadLogged("Automatic Backup Complete"); }, 120s)) << s.log();
        s.w.workers().SetAutoBackupTimer(false);
        EXPECT_TRUE(fs::is_regular_file(data / "Backups" / day / "KVSRVBackupSet.zip"));
        EXPECT_TRUE(s.logged("Removed link: " + (data / "Backups" / day).string())) << s.log();

        // The HTML report of the received fax, published to the network folder.
        st.UseHTML = st.AutomateHTML = st.HTMLWebOnNetwork = true;
        st.HTMLNetPath = net.string();
        st.HTMLFile = "faxreport.htm";
        st.HTMLCompany = "Links";
        s.w.workers().EnableHtmlReportUpdater(true);
        s.w.workers().HtmlTimerTimer();
        ASSERT_TRUE(s.until([&] { return s.threadLogged("HTML Updater Thread Finished"); }, 120s)) << s.log();
        EXPECT_TRUE(s.threadLogged("A New HTML Fax Report was uploaded to the server")) << s.log();
        EXPECT_NE(readFile(net / "faxreport.htm").find("<b>Links</font></b>"), std::string::npos);
        for (const char* name : {"faxreport.htm", "oldhtml.htm"})
            EXPECT_TRUE(s.logged("Removed link: " + (data / "HTMLWork" / name).string())) << name << s.log();
        s.w.workers().EnableHtmlReportUpdater(false);
        ASSERT_TRUE(s.endSession(60s));
    }
    EXPECT_EQ(snapshot(outside), before);

    // The modem's work folder replaced by a link; after a restart the start's clearing of
    // stale work removes the link (naming it) without following it, and the job goes.
    std::error_code ec;
    fs::remove_all(data / "Sending" / "SendingOnModem1", ec);
    fs::create_directories(data / "Sending");
    fs::create_symlink(outside / "work", data / "Sending" / "SendingOnModem1");
    // The receiving modem's work folder and a table, linked again while the server was down.
    fs::remove_all(data / "Receiving" / "ReceivingOnModem2", ec);
    fs::create_directories(data / "Receiving");
    fs::create_symlink(outside / "work", data / "Receiving" / "ReceivingOnModem2");
    fs::remove(data / "kvsrecv.dat");
    fs::create_symlink(outside / "kvsrecv.dat", data / "kvsrecv.dat");
    {
        InProcessServer s;
        ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
        EXPECT_TRUE(s.logged(kv::linkRefusalText((data / "FileLog.log").string()))) << s.log();
        for (const fs::path& link : {data / "Receiving" / "ReceivingOnModem2", data / "kvsrecv.dat"}) {
            EXPECT_TRUE(s.logged("Removed link: " + link.string())) << link << s.log();
            EXPECT_FALSE(fs::is_symlink(link)) << link;
        }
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
