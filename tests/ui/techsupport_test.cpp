// The technical-support report on a real data folder and settings file: every section in
// its order, the empty cases, no password value anywhere and no file left behind; and its
// window with the clipboard and Save.
#include "../server/presentshares.h"
#include "tablesfolder.h"

#include "platform/inifile.h"
#include "storage/db.h"
#include "storage/passwords.h"
#include "ui/techsupport.h"

#include <QApplication>
#include <QClipboard>

#include <unistd.h>

#include <algorithm>
#include <set>

namespace kvtest {
namespace {

using namespace kv::ui;
namespace fs = std::filesystem;

// Takes the plain entry names of one folder level into a set, so two snapshots compare equal
// whatever order the directory lists them in. File contents are not part of the comparison.
std::set<std::string> folderEntries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Matches whole lines: the added leading newline lets the first line match too, and the closing
// newline stops "Modem Records: 1" from matching "Modem Records: 10". A last line without a
// newline does not count.
bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Fills the report's sources with known values, each secret being a distinct string that a test
// can search for. The sources borrow the fixture's shares and database by pointer, so a report has
// to be made before TearDown closes the database.
class TechSupportTest : public TablesFolderTest {
protected:
    TechSupportTest() : TablesFolderTest("kvtechsupport") {}
    void SetUp() override {
        // Has to run first: it sets the settings path and opens the database, and both are used by
        // the lines below.
        TablesFolderTest::SetUp();
        kv::IniFile settings(ini);
        settings.writeString("F2Email", "SmtpServer", "mail.example.test");
        // The secrets are stored in different forms, this one encoded, the FTP and archive ones in
        // clear, and the POP one empty. The report has to mask the first three and show the empty
        // one as empty.
        settings.writeString("F2Email", "SmtpPass", kv::EncodePassword("smtp-secret"));
        settings.writeString("F2Email", "PopPass", "");
        settings.writeString("Remote Assistant", "HTMLFTPPass", "ftp-secret");
        settings.writeString("Archive Manager", "ArchivePassword", "zzz-secret");
        db->execute({"kvsoptions"}, "UPDATE kvsoptions SET OPTS_PASSWORD = ?, OPTS_PASSENCRYPTED = 1",
                    {kv::EncodePassword("admin-secret")});

        sources.build = "1.2.3.4";
        sources.computerName = "FAXHOST";
        sources.installPath = (dir.path() / "program").string();
        sources.dataPath = kv::DataPath;
        sources.workPath = kv::DataPath + "/working";
        sources.iniPath = ini;
        sources.shares = &shares;
        sources.db = &*db;
        sources.printers = {"Office Laser"};
        sources.lineDevices = {"Front Line Modem"};
        sources.settings.SmtpServer = "mail.example.test";
        // The same password as in the settings file, here in clear as a loaded setting. The email
        // section and the settings file section print it separately, so both places need the mask.
        sources.settings.F2EmailSmtpPass = "smtp-secret";
        sources.settings.F2EmailSmtpAuth = 1;
        sources.processes = [] { return std::vector<TechProcess>{{"kvserver", "Korvel Fax Network Server", "pid 7"}}; };
        sources.trayProcesses = {{"kvserver", "Korvel Fax Network Server", "pid 7"}};
    }
    PresentShares shares;
    TechSupportSources sources;
};

TEST_F(TechSupportTest, SectionsInOrderPasswordsMaskedAndNothingLeftBehind) {
    // Puts a file under the probe's own name there first, so the test also covers a probe that
    // meets a leftover. It is written before the snapshot, which is why the name is erased from
    // the expected set at the end.
    writeFile(fs::path(kv::DataPath) / "testfile.tst", "left by an earlier report");
    const auto before = folderEntries(kv::DataPath);
    const std::string report = TechSupportReport(sources);

    const std::vector<std::string> order = {
        "Korvel Fax Server configuration information",
        "Build        : 1.2.3.4",
        "Share Set    : True",
        "Data Path ACL's...",
        "===================== Operating System =====================",
        "Data file diagnostics",
        "Can Create file : Yes result: ok",
        "===================== Ports =====================",
        "===================== Com Port Diagnostics =====================",
        "===================== Installed Printers =====================",
        "Office Laser",
        "Installed Tapi Devices",
        "Front Line Modem",
        "Modem Records: 0",
        "User Options",
        "OPTS_PASSWORD = ********",
        "Fax Sender Objects",
        "FaxSenders is not Assigned !",
        "Fax Receiver Objects",
        "FaxReceivers is not Assigned !",
        "Enabled Clients",
        "***NO CLIENTS SETUP***",
        "Privacy Table Information",
        "Fax Jobs",
        "Record count: 0",
        "Email Settings",
        "Smtp Auth: UserName/Password",
        "SmtpPass: ********",
        "PopPass : ",
        "INI File Contents",
        "SmtpPass=********",
        "PopPass=",
        "HTMLFTPPass=********",
        "ArchivePassword=********",
        "     Enumerated Processes        ",
        "       Tray Processes            ",
    };
    size_t at = 0;
    for (const auto& line : order) {
        // The index found is that of the newline before the line. For "PopPass=" found at 100 the
        // text fills 101 to 108 and its closing newline is 109; the search goes on from 108, so
        // that newline can also open the very next line.
        const size_t found = ("\n" + report).find("\n" + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << report;
        at = found + line.size();
    }
    EXPECT_TRUE(hasLine(report, std::string(43, '=')));
    // An empty modems table must give the zero count without starting a record block.
    EXPECT_EQ(report.find("Modem Record: 1"), std::string::npos);
    // Checks the first and last expected port. The text for Com 1 stops before the error number,
    // because that depends on the machine running the test.
    for (const std::string port : {"Checking Com 1 (/dev/ttyS0): System Says: Error Number ", "\nChecking Com 32 ("})
        EXPECT_NE(report.find(port), std::string::npos) << port;

    // The encoded forms are searched for as well, since an encoded password can be turned back
    // into the clear one.
    for (const std::string& secret : std::vector<std::string>{"smtp-secret", "ftp-secret", "zzz-secret", "admin-secret",
                                                              kv::EncodePassword("smtp-secret"),
                                                              kv::EncodePassword("admin-secret")})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;

    // The probe file is gone again, whatever was there before; nothing else changed.
    auto after = before;
    after.erase("testfile.tst");
    EXPECT_EQ(folderEntries(kv::DataPath), after);
}

TEST_F(TechSupportTest, RowsOfEveryTableAndTheLiveRecords) {
    db->execute({"kvmodems"}, "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME) VALUES (1, 'Fax One')");
    db->execute({"clients"}, "INSERT INTO clients (CLIENT_NAME, CLIENT_EMAIL) VALUES ('DESK1', 'desk1@example.test')");
    db->execute({"privacy"}, "INSERT INTO privacy (COMPUTERNAME, MODEMNUMBER, CANSEND, AVAILABLE) VALUES ('DESK1', 1, 1, 0)");
    db->execute({"jobs"},
                "INSERT INTO jobs (JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_SENDIMMEDIATELY, JOB_DATETOSEND, "
                "JOB_TIMETOSEND) VALUES ('Ann', 'DESK1', 1, '2026-12-17', '14:05:00')");
    // An empty password must print as an empty value, not as a mask, so the line expected below is
    // "SmtpPass: " with nothing after the space.
    sources.settings.F2EmailSmtpPass.clear();
    kv::server::SenderList senders;
    senders.push_back(std::make_unique<kv::server::TFaxSenderRecord>());
    senders.back()->ModemNumber = 1;
    senders.back()->FaxFile = "job.apf";
    sources.senders = &senders;
    kv::server::ReceiverList receivers;
    // The receiver list is assigned but empty, unlike the null pointer of the test above. An empty
    // list must not be reported as "is not Assigned !".
    sources.receivers = &receivers;

    const std::string report = TechSupportReport(sources);
    // The privacy row was inserted with CANSEND 1 and AVAILABLE 0, which appear here as "Can Send
    // ?  : Yes" and "Rec'd Visible : No".
    for (const std::string line :
         {"Modem Records: 1", "Modem Record: 1", "MODEM_NUMBER = 1", "MODEM_MODEMNAME = Fax One", "CLIENT_NAME = DESK1",
          "Computer Name  : DESK1", "Rec'd Visible : No", "Can Send    ?  : Yes", "Record count: 1", "Object: 1",
          "Fax File: job.apf", "SmtpPass: "})
        EXPECT_TRUE(hasLine(report, line)) << line << "\n" << report;
    EXPECT_EQ(report.find("***NO CLIENTS SETUP***"), std::string::npos);
    EXPECT_EQ(report.find("is not Assigned !"), std::string::npos);
    // The stored 2026-12-17 and 14:05:00 come out as 12/17/2026 and 02:05 PM. A plain search is
    // used because the job's line has more text in front of the submitter.
    EXPECT_NE(report.find(" Ann [DESK1] Asap? Yes Date: 12/17/2026 Time: 02:05 PM\n"), std::string::npos) << report;
}

TEST_F(TechSupportTest, WindowCopiesTheReportAndSavesIt) {
    int built = 0;
    // The window gets a function instead of finished text, and the counter shows how often it asks
    // for a report.
    TFmTechSupport box([&] {
        ++built;
        return TechSupportReport(sources);
    });
    EXPECT_EQ(box.windowTitle(), "Technical Support");
    box.show();
    QApplication::processEvents();
    ASSERT_EQ(built, 1);
    const QString text = box.Memo1->toPlainText();
    EXPECT_TRUE(text.startsWith("Korvel Fax Server configuration information"));
    EXPECT_EQ(QApplication::clipboard()->text(), text);
    // Lengths are compared because QTextCursor::selectedText separates paragraphs with U+2029
    // instead of a newline; the characters differ, but the count is the same when all is selected.
    EXPECT_EQ(box.Memo1->textCursor().selectedText().size(), text.size());
    screenshot(box, "techsupport");

    box.hide();
    box.show();  // a later activation keeps what the memo holds
    EXPECT_EQ(built, 1);

    const fs::path saved = dir.path() / "report.txt";
    // Replaces the file question, so no file dialog waits for a user during the test.
    box.chooseSaveFile = [&] { return std::optional<std::string>(saved.string()); };
    box.Button2->click();
    EXPECT_EQ(readFile(saved), text.toStdString());
    std::string failure;
    box.saveFailed = [&](const std::string& why) { failure = why; };
    // The folder "missing" is not created, so the write fails and the reason has to arrive through
    // saveFailed.
    box.chooseSaveFile = [&] { return std::optional<std::string>((dir.path() / "missing" / "r.txt").string()); };
    box.Button2->click();
    EXPECT_FALSE(failure.empty());
    box.Button1->click();
    EXPECT_FALSE(box.isVisible());
}

TEST(TechSupportProcesses, ThisProcessIsListedByItsProgram) {
    const auto processes = TechRunningProcesses();
    const std::string self = "pid " + std::to_string(::getpid());
    const auto it = std::find_if(processes.begin(), processes.end(),
                                 [&self](const TechProcess& p) { return p.version == self; });
    ASSERT_NE(it, processes.end());
    // Compared with the link's target instead of a fixed name, so the check holds whatever the
    // test program is called.
    EXPECT_EQ(it->file, fs::read_symlink("/proc/self/exe").filename().string());
}

}  // namespace
}  // namespace kvtest
