// The set-up wizard and the first-start data folder dialog: the port probe against emulated
// modems and a silent port, the page flow with its questions, what Finish writes into real
// tables and the settings file (and that Cancel and a missing password write nothing), every
// page pictured, the data folder chosen at the first start and used by the next, and the
// server started on what the wizard wrote, sending and receiving through the emulator.
#include "../server/e2e_fixture.h"
#include "../server/runtime_fixture.h"
#include "tablesfolder.h"

#include "platform/inifile.h"
#include "platform/prompter.h"
#include "platform/ttyport.h"
#include "storage/db.h"
#include "storage/funcs.h"
#include "storage/passwords.h"
#include "support/modemsim.h"
#include "ui/datafolderdialog.h"
#include "ui/setup/generalpages.h"
#include "ui/setup/serversetup.h"
#include "ui/wizard.h"

#include <QApplication>
#include <QCheckBox>
#include <QTreeWidget>
#include <QTimer>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <deque>

namespace kvtest {
namespace {

using namespace kv::ui;
namespace fs = std::filesystem;

// A pseudo-terminal nobody answers on: a serial port without a modem behind it.
class SilentPort {
public:
    // If openpty fails, the path stays empty and both descriptors stay at -1, so the caller has to
    // check path() before using the port.
    SilentPort() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
        if (slave_ >= 0) ::close(slave_);  // the probe opens it by name
    }
    // The master end stays open for the object's whole life, because closing it would hang up the
    // terminal behind path(). The object therefore has to outlive every probe of that path.
    ~SilentPort() {
        if (master_ >= 0) ::close(master_);
    }
    const std::string& path() const { return path_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// Answers the questions in the order given (No once they run out) and keeps what was asked.
class AnswerQueue : public kv::HeadlessPrompter {
public:
    explicit AnswerQueue(std::deque<bool> answers) : answers_(std::move(answers)) {}
    std::vector<std::string> asked;
    bool askYesNo(const std::string& text) override {
        // Noted before the answer is looked up, so a question that finds the queue empty is
        // recorded too.
        asked.push_back(text);
        if (answers_.empty()) return false;
        const bool a = answers_.front();
        answers_.pop_front();
        return a;
    }

private:
    std::deque<bool> answers_;
};

// Runs the wizard's logic and dialog on real tables, with replaceable surroundings. Tests either
// drive a WizardFlow directly and store it with WizardStoreAnswers, or open the dialog on the
// canned environment built here, then read the tables and settings file back.
class WizardTest : public TablesFolderTest {
protected:
    WizardTest() : TablesFolderTest("kvwizard") {}

    std::vector<kv::db::Row> rows(const std::string& table, const std::string& sql) {
        return db->select({table}, sql);
    }
    // Builds surroundings in which one list of modems answers both the port listing and the probe,
    // so the two cannot disagree. The result points to the fixture's prompts and shares; a test
    // that wants other answers replaces env.prompts before starting the wizard.
    WizardEnvironment environment(std::vector<WizardModemRow> found, std::vector<std::string> computers) {
        WizardEnvironment env;
        env.prompts = &prompts;
        env.shares = &shares;
        env.dataFolder = kv::DataPath;
        env.computerName = "FAXHOST";
        env.iniPath = ini;
        // The list is captured by copy, since these functions are called after this method and its
        // parameters are gone.
        env.ports = [found] {
            std::vector<WizardPort> ports;
            for (const auto& m : found) ports.push_back({m.comPort, m.device, m.needsMapping});
            return ports;
        };
        // Looks the modem up by its device path. The name "Unknown Device" clears the second flag
        // of the result, which gives a port that opens but has nothing answering on it.
        env.probe = [found](const std::string& device) {
            for (const auto& m : found)
                if (m.device == device) return WizardProbeResult{true, m.name != "Unknown Device", m.name, m.classes};
            // A path that is not in the list gets the default result, as nothing was found there.
            return WizardProbeResult{};
        };
        env.search = [computers] { return computers; };
        env.printers = [] { return std::vector<std::string>{"Office Laser", "Front Desk"}; };
        env.defaultPrinter = [] { return std::string("Front Desk"); };
        return env;
    }

    // Says Yes to questions, the opposite of a HeadlessPrompter made without answers, which the
    // flow test uses to say No.
    kv::HeadlessPrompter prompts{kv::HeadlessPrompter::Answers{true, true, {}, {}}};
    PresentShares shares;
};

// ---- the probe -------------------------------------------------------------------------------

TEST_F(WizardTest, ProbeFindsEmulatedModemsWithTheirClassesAndFinishNumbersTheUsedOnes) {
    ModemSim sim;
    // Modem a is given its classes explicitly; modem b has none set and is expected to report
    // "0,1" further down.
    sim.start("modem a number=100 classes=0,1,2,2.0\nmodem b number=200\n");
    SilentPort silent;
    ASSERT_FALSE(silent.path().empty());
    {
        kv::IniFile settings(ini);
        settings.writeString("ComPorts", "COM1", sim.devicePath("a").string());
        settings.writeString("ComPorts", "COM2", silent.path());
        settings.writeString("ComPorts", "COM3", sim.devicePath("b").string());
        // Gives modem b's device a line device name, which has to win over the name found by
        // probing.
        settings.writeString("LineDevices", "Front Line Modem", sim.devicePath("b").string());
    }
    // An empty device folder keeps the real serial ports of this machine out of the list, so
    // exactly the three mapped ports are offered.
    const fs::path noDevices = dir.path() / "dev";
    fs::create_directories(noDevices);
    const auto ports = WizardOfferedPorts(ini, noDevices);
    ASSERT_EQ(ports.size(), 3u);

    WizardFlow flow;
    // Probes the three ports for real through the emulator. The last argument is the table of line
    // device names: iniLineDeviceTable returns a function, and the extra parentheses call it.
    flow.findModems(ports, [](const std::string& d) { return WizardProbePort(d); },
                    kv::faxport::iniLineDeviceTable(ini)());
    EXPECT_TRUE(flow.modemsSearched);
    ASSERT_EQ(flow.modems.size(), 3u);
    const auto& a = flow.modems[0];
    EXPECT_EQ(a.comPort, 1);
    EXPECT_EQ(a.classes, "0,1,2,2.0");
    EXPECT_FALSE(a.name.empty());
    EXPECT_NE(a.name, "Unknown Device");
    // A modem that answered is preset to both directions, a port without an answer to no use, so
    // an untouched list already makes sense.
    EXPECT_EQ(a.use, kWizardUseBoth);
    EXPECT_EQ(flow.modems[1].name, "Unknown Device");  // the port opened, nothing answered
    EXPECT_EQ(flow.modems[1].use, kWizardUseNone);
    EXPECT_EQ(flow.modems[2].name, "Front Line Modem");  // named by its line device
    EXPECT_EQ(flow.modems[2].classes, "0,1");
    EXPECT_EQ(flow.modems[2].use, kWizardUseBoth);

    // A port another program holds is not offered.
    {
        kv::faxport::TtyPort holder;
        holder.setDevicePath(sim.devicePath("a").string());
        ASSERT_EQ(holder.open(), kv::faxport::ecOK);
        // This differs from the silent port above: there the port opens and nothing answers, here
        // the opening itself fails because the holder has the device.
        EXPECT_FALSE(WizardProbePort(sim.devicePath("a").string()).opened);
        holder.close();
    }

    // The three ports now stand at send, none and receive. Modem numbers count just the used ones,
    // so COM1 becomes modem 1 and COM3 becomes modem 2, as the rows below show.
    flow.modems[0].use = kWizardUseSend;
    flow.modems[2].use = kWizardUseReceive;
    flow.options.adminPassword = flow.options.adminPasswordAgain = "s3cret";
    // Finish checks the answers and reports problems through the prompter; the writing is the
    // separate WizardStoreAnswers call after it.
    ASSERT_TRUE(flow.finish(prompts));
    WizardStoreAnswers(*db, flow, ini);
    const auto m = rows("kvmodems",
                        "SELECT MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION, MODEM_MONITORATSTARTUP, MODEM_BLINDDIAL, "
                        "MODEM_MODEMNAME, MODEM_MODEMTYPE FROM kvmodems ORDER BY MODEM_NUMBER");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0][0].asInt(), 1);
    EXPECT_EQ(m[0][1].asInt(), 1);
    EXPECT_EQ(m[0][2].asInt(), 0);  // sending only: blind dialling on, monitoring as the table has it
    EXPECT_EQ(m[0][4].asInt(), 1);
    EXPECT_EQ(m[1][0].asInt(), 2);
    EXPECT_EQ(m[1][1].asInt(), 3);
    EXPECT_EQ(m[1][2].asInt(), 1);  // receiving only: monitoring on, blind dialling off
    EXPECT_EQ(m[1][3].asInt(), 1);
    EXPECT_EQ(m[1][4].asInt(), 0);
    EXPECT_EQ(m[1][5].asString(), "Front Line Modem");
    EXPECT_EQ(m[1][6].asString(), "Rockwell / Conexant HCF");  // the type a name without a maker gets
}

// Two modems of one make answer the identity question alike, so the wizard names both
// rows the same: the settings dialog still takes an OK, and the change is stored.
TEST_F(WizardTest, TwoModemsOfOneMakeLeaveTheSettingsDialogUsable) {
    ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n");
    {
        kv::IniFile settings(ini);
        settings.writeString("ComPorts", "COM1", sim.devicePath("a").string());
        settings.writeString("ComPorts", "COM2", sim.devicePath("b").string());
    }
    const fs::path noDevices = dir.path() / "dev";
    fs::create_directories(noDevices);
    WizardFlow flow;
    // Passes an empty line device table, so both names come from what the modems answer and turn
    // out equal.
    flow.findModems(WizardOfferedPorts(ini, noDevices), [](const std::string& d) { return WizardProbePort(d); }, {});
    ASSERT_EQ(flow.modems.size(), 2u);
    EXPECT_EQ(flow.modems[0].name, flow.modems[1].name);
    EXPECT_NE(flow.modems[0].name, "Unknown Device");
    flow.options.adminPassword = flow.options.adminPasswordAgain = "s3cret";
    ASSERT_TRUE(flow.finish(prompts));
    WizardStoreAnswers(*db, flow, ini);
    // Loaded after the wizard's answers were stored and before the dialog's context is made, so
    // the dialog starts from the new settings.
    kv::LoadSettings();

    setup::SetupContext ctx = setup::defaultSetupContext(kv::DataPath, programDir());
    ctx.prompts = &prompts;
    // Does nothing, so pressing OK in the dialog does not change how this machine starts programs.
    ctx.setAutostart = [](bool) {};
    {
        setup::TFmServerSetup dlg(ctx);
        dlg.show();
        dlg.ShowSettingsPage(1);
        // The modem page must have one child node per modem even though both carry the same name;
        // a tree keyed by name would show one.
        ASSERT_EQ(dlg.pageNode(1)->childCount(), 2);
        dlg.ShowSettingsPage(0);
        // The cast to a reference throws if page 0 is of another type, which fails the test at
        // once instead of going on with a null pointer.
        auto& general = dynamic_cast<setup::SetupGeneralPage&>(dlg.page(0));
        general.dbSilent->setChecked(true);
        kvtest::screenshot(dlg, "setup_after_wizard_two_modems");
        EXPECT_TRUE(dlg.OkClick()) << (prompts.records().empty() ? "" : prompts.records().back().text);
    }
    const auto o = rows("kvsoptions", "SELECT OPTS_USESILENTMODE FROM kvsoptions");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0][0].asInt(), 1);
    // Pressing OK must leave both modem rows in place, neither merged nor dropped because of the
    // shared name.
    EXPECT_EQ(rows("kvmodems", "SELECT 1 FROM kvmodems").size(), 2u);
}

// Checks how ports get their numbers and which of them Finish writes back. Existing mappings keep
// their number, system devices fill in around them, and a device that could not have its own
// number is marked as needing a mapping.
TEST_F(WizardTest, OfferedPortsKeepMappingsAndNumberSystemDevices) {
    const fs::path dev = dir.path() / "dev";
    fs::create_directories(dev);
    // Plain empty files are enough here, since the listing goes by name. The names tty0 and ttyS
    // are there to be left out: neither is a serial port name with a number.
    for (const char* name : {"ttyS0", "ttyS1", "ttyUSB0", "ttyACM0", "tty0", "ttyS"}) writeFile(dev / name, "");
    {
        kv::IniFile settings(ini);
        settings.writeString("ComPorts", "COM2", "/dev/serial/by-id/usb-modem");  // takes ttyS1's number
        settings.writeString("ComPorts", "COM40", "/dev/ttyX");                   // beyond the port numbers
    }
    const auto ports = WizardOfferedPorts(ini, dev);
    std::vector<std::tuple<int, std::string, bool>> got;
    for (const auto& p : ports) got.emplace_back(p.comNumber, fs::path(p.device).filename().string(), p.needsMapping);
    // ttyS0 keeps number 1. ttyS1 would be 2, but the mapping holds that, so it moves to the next
    // free number, 3, and needs a mapping. The USB and ACM devices follow as 4 and 5. The COM40
    // entry is absent.
    const std::vector<std::tuple<int, std::string, bool>> want = {
        {1, "ttyS0", false}, {2, "usb-modem", false}, {3, "ttyS1", true}, {4, "ttyUSB0", true}, {5, "ttyACM0", true}};
    EXPECT_EQ(got, want);

    // Finish maps the numbers it uses that need a mapping, and only those.
    WizardFlow flow;
    for (const auto& p : ports) flow.modems.push_back({"Modem", p.comNumber, p.device, "", kWizardUseNone, p.needsMapping});
    // Index 3 is COM4, which needs a mapping; index 0 is COM1, which does not. COM3 needs one but
    // stays unused, so after storing just COM4 may appear in the settings file.
    flow.modems[3].use = kWizardUseBoth;
    flow.modems[0].use = kWizardUseBoth;
    flow.options.adminPassword = flow.options.adminPasswordAgain = "pw";
    WizardStoreAnswers(*db, flow, ini);
    // Opened after the answers were stored, so the checks read what is in the file.
    kv::IniFile settings(ini);
    EXPECT_EQ(settings.readString("ComPorts", "COM4"), (dev / "ttyUSB0").string());
    EXPECT_EQ(settings.readString("ComPorts", "COM1"), "");
    EXPECT_EQ(settings.readString("ComPorts", "COM3"), "");
}

// The options file can be lost while the modems table keeps its rows: Finish numbers after them.
TEST_F(WizardTest, FinishBesideAnExistingModemStoresTheAnswersAndNumbersTheNewModemAfterIt) {
    // Inserted directly, as a row from an earlier set-up that the wizard knows nothing about.
    db->execute({"kvmodems"}, "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME) VALUES (1, 'Kept Modem')");
    WizardFlow flow;
    // The device path does not exist, and storing must work all the same: it records the choice
    // without needing the port.
    flow.modems = {{"New Modem", 2, "/nonexistent/tty", "0,1", kWizardUseBoth}};
    flow.options.printer = "Front Desk";
    flow.options.adminPassword = flow.options.adminPasswordAgain = "pw";
    WizardStoreAnswers(*db, flow, ini);
    const auto m = rows("kvmodems", "SELECT MODEM_NUMBER, MODEM_MODEMNAME, MODEM_COMPORT FROM kvmodems ORDER BY MODEM_NUMBER");
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0][1].asString(), "Kept Modem");
    // The kept row holds number 1, so the new modem gets 2. Starting again at 1 would give two
    // modems the same number.
    EXPECT_EQ(m[1][0].asInt(), 2);
    EXPECT_EQ(m[1][1].asString(), "New Modem");
    EXPECT_EQ(m[1][2].asInt(), 2);
    const auto o = rows("kvsoptions", "SELECT OPTS_PRINTERNAME FROM kvsoptions");
    // The options are one row, which storing fills in; a second row must not appear beside it.
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0][0].asString(), "Front Desk");
}

// The numbers are the values stored in MODEM_FUNCTION: 0 sends, 1 receives, 2 does both, and -1
// means the device is not used. The lower case entry shows that case does not matter, and an empty
// choice counts as both.
TEST(WizardChoices, FunctionOfEachChoice) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"Sending and Receiving Faxes", 2}, {"Sending Faxes Only", 0}, {"receiving faxes only", 1},
        {"DO NOT USE THIS DEVICE", -1},     {"", 2}};
    for (const auto& [choice, function] : cases) EXPECT_EQ(WizardModemFunction(choice), function) << choice;
    EXPECT_EQ(WizardUseChoices().size(), 5u);
}

// Covers the text handling of the client search: reading computer names out of a browse listing,
// then splitting "name[address]" entries into client rows.
TEST(WizardNetwork, BrowseListAndSearchEntries) {
    const std::string listing =
        "WORKGROUP\n"
        "\t\\\\DESK1          \tReception PC\n"
        "\t\\\\DESK1\\public   \tshare\n"
        "\t\\\\desk1\n"
        "\t\\\\LAPTOP\n"
        "OTHERGROUP\n";
    // Group names at the start of a line are dropped, and so is the share line, which has a
    // further backslash after the computer. DESK1 and desk1 count as one computer, and the first
    // spelling is kept.
    EXPECT_EQ(WizardParseBrowseList(listing), (std::vector<std::string>{"DESK1", "LAPTOP"}));
    const auto rows = WizardClientRows({"DESK1[192.168.1.20]", "LAPTOP[]", "ODD[1.2.3.4] x]"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "DESK1");
    EXPECT_EQ(rows[0].address, "192.168.1.20");
    EXPECT_EQ(rows[1].address, "");
    EXPECT_EQ(rows[2].address, "1.2.3.4] x");
    // Found computers start out not enabled; the user has to pick the ones that become clients.
    EXPECT_FALSE(rows[0].enabled);
    // Without a browse program this computer is still listed.
    const auto entries = WizardSearchNetwork((fs::temp_directory_path() / "no-such-browser").string());
    ASSERT_EQ(entries.size(), 1u);
    // The entry has the form "name[address]". Just the part before the bracket is compared, as the
    // address depends on the machine.
    EXPECT_EQ(entries[0].substr(0, entries[0].find('[')), kv::GetLocalComputerName());
}

// Checks both outcomes of sharing the data folder: the text for a share that is set, and the
// instructions when it cannot be made. The folder does not exist beforehand, so the call has to
// create it.
TEST(WizardShare, LastPageSharesTheDataFolderOrSaysHowTo) {
    TempDir dir("kvwizardshare");
    const std::string folder = (dir.path() / "data").string();
    PresentShares present;
    auto t = WizardShareDataFolder(present, folder, "FAXHOST");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(t.shareText,
              "The sharename KORVELFAXSERVER has been set on the data folder shown above.  In the client software "
              "(korvel fax), set the path to the server's data files to: \\\\FAXHOST\\KORVELFAXSERVER");
    EXPECT_EQ(t.clientPathText,
              "If you run korvel fax as a client on this computer, set the path to server's data files to: " + folder);

    // Stands for a machine where no share exists and none can be created. It counts the attempts,
    // and one failed attempt must be enough to fall back to the instructions.
    struct NoSamba : PresentShares {
        int made = 0;
        bool ShareExists(const std::string&) override { return false; }
        bool CreateShare(const std::string&, const std::string&) override {
            ++made;
            return false;
        }
    } none;
    t = WizardShareDataFolder(none, folder, "FAXHOST");
    EXPECT_EQ(none.made, 1);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // the instructions may go on after it.
    EXPECT_EQ(t.shareText.rfind("The sharename KORVELFAXSERVER could not be automatically set.  Share the data folder "
                                "with Samba under the share name KORVELFAXSERVER",
                                0),
              0u)
        << t.shareText;
    // The command has the folder in quotes, so it also works for a path with spaces.
    EXPECT_NE(t.shareText.find("net usershare add KORVELFAXSERVER \"" + folder + "\""), std::string::npos);
    EXPECT_EQ(t.shareText.find("Windows"), std::string::npos);
}

// ---- the flow ----------------------------------------------------------------------------------

TEST_F(WizardTest, FlowQuestionsPrivacyAndMissingPassword) {
    WizardFlow flow;
    kv::HeadlessPrompter no;  // answers No
    flow.page = WizardFlow::TabModems;
    // Refusing a question makes next() return false and leaves the page as it is.
    EXPECT_FALSE(flow.next(no));  // nothing searched: skipping is asked
    EXPECT_EQ(flow.page, WizardFlow::TabModems);
    flow.modemsSearched = true;
    flow.modems = {{"A", 1, "/dev/a", "", kWizardUseNone}, {"B", 2, "/dev/b", "", kWizardUseNone}};
    EXPECT_FALSE(flow.next(no));  // all "Do not use": asked again
    ASSERT_EQ(no.records().size(), 2u);
    EXPECT_EQ(no.records()[1].text,
              "No modem has been designated for sending or receiving faxes, Are You Sure you want to continue ?");
    flow.modems.push_back({"C", 3, "/dev/c", "", kWizardUseBoth});
    // The prompter still answers No, so moving on shows that nothing was asked once a modem is in
    // use.
    EXPECT_TRUE(flow.next(no));
    EXPECT_EQ(flow.page, WizardFlow::TabClients);

    // No client enabled: asked, then straight to the options, no privacy rows.
    flow.clients = WizardClientRows({"DESK1[10.0.0.2]", "DESK2[]"});
    EXPECT_FALSE(flow.next(no));
    // The same step with the prompter that says Yes. Without an enabled client there is nobody to
    // give rights to, so the privacy page is skipped.
    EXPECT_TRUE(flow.next(prompts));
    EXPECT_EQ(flow.page, WizardFlow::TabOther);
    EXPECT_TRUE(flow.privacy.empty());
    flow.back();
    EXPECT_EQ(flow.page, WizardFlow::TabPrivacy);  // Back from the options goes to privacy

    // An enabled client gets one privacy row per used modem, the first one on top.
    flow.page = WizardFlow::TabClients;
    flow.modems[0].use = kWizardUseReceive;
    flow.clients[1].enabled = true;
    EXPECT_TRUE(flow.next(no));
    EXPECT_EQ(flow.page, WizardFlow::TabPrivacy);
    // Modem A now receives, B stays unused and C does both; of the clients only DESK2 is enabled.
    // That gives two rows, for Com 1 and Com 3, and none for DESK1 or modem B.
    ASSERT_EQ(flow.privacy.size(), 2u);
    EXPECT_EQ(WizardPrivacyModemText(flow.privacy[0].comPort), "Modem on Com 1");
    EXPECT_TRUE(flow.privacy[0].top);
    EXPECT_FALSE(flow.privacy[1].top);
    EXPECT_EQ(flow.privacy[1].comPort, 3);
    // New rows start with sending and viewing allowed and administration denied.
    EXPECT_TRUE(flow.privacy[1].canSend && flow.privacy[1].canView && !flow.privacy[1].admin);

    // Finish without a password is refused and shows the options page; so is a mismatch.
    flow.page = WizardFlow::TabComplete;
    kv::HeadlessPrompter warnings;
    EXPECT_FALSE(flow.finish(warnings));
    EXPECT_FALSE(flow.Finished);
    EXPECT_EQ(flow.page, WizardFlow::TabOther);
    flow.options.adminPassword = "one";
    flow.options.adminPasswordAgain = "two";
    // Each refusal below comes from a different cause: first no password, then two that differ,
    // then saving switched on without a folder. The passwords agree by the third call, so the
    // folder message is reached.
    EXPECT_FALSE(flow.finish(warnings));
    flow.options.adminPasswordAgain = "one";
    flow.options.saveIncoming = true;
    EXPECT_FALSE(flow.finish(warnings));
    // One warning per refusal, so the third record belongs to the missing folder.
    ASSERT_EQ(warnings.records().size(), 3u);
    EXPECT_EQ(warnings.records()[2].text,
              "Please enter or browse to select the folder to save incoming .tif files to, or uncheck that option.");
    flow.options.saveFolder = "/srv/faxes";
    EXPECT_TRUE(flow.finish(warnings));
    EXPECT_TRUE(flow.Finished);
}

// ---- the dialog ------------------------------------------------------------------------------

TEST_F(WizardTest, EveryPageThenFinishStoresTheAnswers) {
    // Kept to show after the wizard that the options row really changed.
    const auto optionsBefore = rows("kvsoptions", "SELECT * FROM kvsoptions")[0].values();
    auto env = environment({{"USRobotics Courier", 1, "/dev/ttyS0", "0,1,2", kWizardUseBoth},
                            {"Unknown Device", 2, "/dev/ttyS1", "", kWizardUseNone},
                            {"Zoom 3095", 4, "/dev/ttyUSB0", "0,1", kWizardUseBoth, true}},
                           {"DESK1[10.0.0.2]", "FAXHOST[10.0.0.1]"});
    // Set on the last line of the step. It stays false if the wizard returns without the dialog
    // having been walked through to the end, and the table checks below would then mean nothing.
    bool sawEveryPage = false;
    // Has to be set up before RunSetupWizard, which does not return while the dialog is open. A
    // timer runs this step from inside the dialog's own event loop.
    kvtest::whenModal<TFmWizard>([&](TFmWizard& w) {
        EXPECT_EQ(w.windowTitle(), "Korvel Fax Network Server - Setup Wizard");
        EXPECT_FALSE(w.btnBack->isEnabled());
        EXPECT_FALSE(w.btnFinish->isEnabled());
        screenshot(w, "wizard_0_welcome");
        w.btnNext->click();
        w.btnFind->click();
        ASSERT_EQ(w.dxModemList->rowCount(), 3);
        EXPECT_EQ(w.useBox(1)->currentText(), kWizardUseNone);
        w.useBox(2)->setCurrentText(kWizardUseReceive);
        screenshot(w, "wizard_1_modems");
        EXPECT_EQ(kvtest::cutHeaderCaptions(*w.dxModemList->horizontalHeader()), std::vector<std::string>{});
        w.btnNext->click();
        w.btnFindClients->click();
        ASSERT_EQ(w.dxClientList->rowCount(), 2);
        // Column 2 holds the check box that enables a client. Only DESK1 is ticked, so FAXHOST
        // must not reach the clients table.
        w.dxClientList->item(0, 2)->setCheckState(Qt::Checked);
        screenshot(w, "wizard_2_clients");
        EXPECT_EQ(kvtest::cutHeaderCaptions(*w.dxClientList->horizontalHeader()), std::vector<std::string>{});
        w.btnNext->click();
        ASSERT_EQ(w.dxPageControl1->currentIndex(), WizardFlow::TabPrivacy);
        // One client gives one top item. Its first used modem sits on that item, and the second is
        // a child with an empty name column.
        ASSERT_EQ(w.dxPrivacyList->topLevelItemCount(), 1);
        QTreeWidgetItem* top = w.dxPrivacyList->topLevelItem(0);
        ASSERT_EQ(top->childCount(), 1);
        EXPECT_EQ(top->text(1), "Modem on Com 1");
        EXPECT_EQ(top->child(0)->text(0), "");
        EXPECT_EQ(top->child(0)->text(1), "Modem on Com 4");
        // Column 2 is the right to send and column 4 administration. These two changes come back
        // below as CANSEND 0 for modem 2 and ADMIN 1 for modem 1.
        top->child(0)->setCheckState(2, Qt::Unchecked);  // no sending on the receiving modem
        top->setCheckState(4, Qt::Checked);
        w.cbHide->setChecked(true);
        screenshot(w, "wizard_3_privacy");
        w.btnNext->click();
        EXPECT_FALSE(w.PrinterList->isEnabled());
        // The printer list becomes usable only with automatic printing on, and shows the default
        // printer from the environment.
        w.cbAutoPrint->setChecked(true);
        EXPECT_TRUE(w.PrinterList->isEnabled());
        EXPECT_EQ(w.PrinterList->currentText(), "Front Desk");
        w.cbSilent->setChecked(true);
        screenshot(w, "wizard_4_options");
        w.btnNext->click();
        EXPECT_TRUE(w.btnFinish->isEnabled());
        EXPECT_FALSE(w.btnNext->isEnabled());
        EXPECT_NE(w.lblShareText->text().toStdString().find("\\\\FAXHOST\\KORVELFAXSERVER"), std::string::npos);
        screenshot(w, "wizard_5_complete");
        // No password yet: refused, back on the options page.
        w.btnFinish->click();
        EXPECT_TRUE(w.isVisible());
        EXPECT_EQ(w.dxPageControl1->currentIndex(), WizardFlow::TabOther);
        // The refused Finish must not have stored part of the answers.
        EXPECT_EQ(rows("kvmodems", "SELECT COUNT(*) FROM kvmodems")[0][0].asInt(), 0);
        w.ebAdminPassword->setText("Adm1n!");
        w.ebAdminPasswordAgain->setText("Adm1n!");
        // The refusal put the wizard back on the options page, so it takes one more Next before
        // Finish can be pressed again.
        w.btnNext->click();
        w.btnFinish->click();
        sawEveryPage = true;
    });
    // Runs the dialog to its end; the step registered above presses the buttons, and the tables
    // are read only after this returns.
    RunSetupWizard(*db, env);
    ASSERT_TRUE(sawEveryPage);

    const auto o = rows("kvsoptions",
                        "SELECT OPTS_USESILENTMODE, OPTS_PRINTINCOMIING, OPTS_PRINTERNAME, OPTS_HIDEPRIVATE, "
                        "OPTS_ALLOWDELETE, OPTS_PASSWORD, OPTS_PASSENCRYPTED FROM kvsoptions")[0];
    EXPECT_EQ(o[0].asInt(), 1);
    EXPECT_EQ(o[1].asInt(), 1);
    EXPECT_EQ(o[2].asString(), "Front Desk");
    EXPECT_EQ(o[3].asInt(), 1);
    EXPECT_EQ(o[4].asInt(), 0);
    EXPECT_NE(o[5].asString(), "Adm1n!");  // never stored in clear
    // Decodes the stored value together with its flag column. The wizard has to write the two to
    // match, or the password could not be read back.
    EXPECT_EQ(kv::GetOptionsPassword(o[5].asString(), o[6].asBool()), "Adm1n!");
    EXPECT_NE(optionsBefore, rows("kvsoptions", "SELECT * FROM kvsoptions")[0].values());

    const auto m = rows("kvmodems", "SELECT MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION FROM kvmodems ORDER BY 1");
    ASSERT_EQ(m.size(), 2u);
    // The second stored modem is the Zoom on COM4. It is number 2, because the unknown device on
    // COM2 was left unused.
    EXPECT_EQ(m[1][1].asInt(), 4);
    EXPECT_EQ(m[1][2].asInt(), 1);
    // This modem was listed as needing a mapping, so storing it has to add the COM4 entry.
    EXPECT_EQ(kv::IniFile(ini).readString("ComPorts", "COM4"), "/dev/ttyUSB0");
    const auto c = rows("clients", "SELECT CLIENT_NAME FROM clients");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0][0].asString(), "DESK1");
    const auto p = rows("privacy",
                        "SELECT COMPUTERNAME, COMNUMBER, MODEMNUMBER, CANSEND, AVAILABLE, ADMIN FROM privacy "
                        "ORDER BY MODEMNUMBER");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0][2].asInt(), 1);
    EXPECT_EQ(p[0][3].asInt(), 1);
    EXPECT_EQ(p[0][5].asInt(), 1);
    // The privacy row carries the port number and the modem number side by side: 4 is the port, 2
    // the modem. They must not be mixed up, and on COM1 they would look the same.
    EXPECT_EQ(p[1][1].asInt(), 4);
    EXPECT_EQ(p[1][2].asInt(), 2);
    EXPECT_EQ(p[1][3].asInt(), 0);
    EXPECT_EQ(p[1][4].asInt(), 1);
}

// Cancels at the latest point, on the last page with complete and valid answers, where an early
// write would show. All four tables and the text of the settings file are then compared with their
// state before.
TEST_F(WizardTest, CancelWritesNothing) {
    const auto before = rows("kvsoptions", "SELECT * FROM kvsoptions")[0].values();
    const std::string iniBefore = readFile(ini);
    // This modem needs a port mapping, so a wizard that wrote mappings before Finish would change
    // the settings file and be caught.
    auto env = environment({{"Zoom 3095", 4, "/dev/ttyUSB0", "0,1", kWizardUseBoth, true}}, {"DESK1[10.0.0.2]"});
    AnswerQueue answers({false, true});  // No to the first Cancel, Yes to the second
    env.prompts = &answers;
    bool reachedEnd = false;
    kvtest::whenModal<TFmWizard>([&](TFmWizard& w) {
        w.btnNext->click();
        w.btnFind->click();
        w.btnNext->click();
        w.btnFindClients->click();
        w.dxClientList->item(0, 2)->setCheckState(Qt::Checked);
        w.btnNext->click();
        // The second Next in a row leaves the privacy page untouched and goes on to the options,
        // where the passwords are needed.
        w.btnNext->click();
        w.ebAdminPassword->setText("pw");
        w.ebAdminPasswordAgain->setText("pw");
        w.btnNext->click();
        screenshot(w, "wizard_5_complete_before_cancel");
        w.btnCancel->click();
        EXPECT_TRUE(w.isVisible());  // answered No: the wizard stays
        EXPECT_EQ(answers.asked.back(),
                  "If you cancel the setup wizard it will not run again, you will need to set your options manually.  "
                  "Are you sure you want to Quit the Setup Wizard now ?");
        // Set before the last click, as that one is answered Yes and closes the wizard.
        reachedEnd = true;
        w.btnCancel->click();
    });
    RunSetupWizard(*db, env);
    ASSERT_TRUE(reachedEnd);
    EXPECT_EQ(before, rows("kvsoptions", "SELECT * FROM kvsoptions")[0].values());
    EXPECT_EQ(rows("kvmodems", "SELECT COUNT(*) FROM kvmodems")[0][0].asInt(), 0);
    EXPECT_EQ(rows("clients", "SELECT COUNT(*) FROM clients")[0][0].asInt(), 0);
    EXPECT_EQ(rows("privacy", "SELECT COUNT(*) FROM privacy")[0][0].asInt(), 0);
    EXPECT_EQ(iniBefore, readFile(ini));
}

// ---- the data folder of the first start ------------------------------------------------------

// The prompter whose first-start question is the desktop's dialog, browsing as the test says.
class DialogPrompter : public kv::HeadlessPrompter {
public:
    TFmChooseDataPath::Browse browse;
    // Counts the questions, so the test can tell a folder read from the settings from one asked
    // for again.
    int asked = 0;
    std::optional<std::string> chooseDataFolder(const std::string& defaultFolder) override {
        ++asked;
        return AskDataFolder(defaultFolder, browse);
    }
};

// Goes through the first start with the real dialog, then forgets the loaded settings and starts
// again. The second start must find the stored folder without asking.
TEST(DataFolderDialog, FirstStartStoresTheChosenFolderAndTheNextStartUsesIt) {
    uiApp();
    TempDir dir("kvdatafolder");
    ServerFolders folders(dir);
    ProcessState::forgetSettings();  // a clean machine: no data folder chosen yet
    const std::string chosen = (dir.path() / "faxdata").string();
    auto prompts = std::make_shared<DialogPrompter>();
    std::optional<std::string> browsed;  // the first browse is cancelled
    // Captures the variable by reference, so the test can change the next browse result while the
    // dialog is open: first empty for a cancelled browse, then the chosen folder.
    prompts->browse = [&browsed] { return browsed; };
    folders.state.prompter(prompts);

    bool answered = false;
    kvtest::whenModal<TFmChooseDataPath>([&](TFmChooseDataPath& d) {
        EXPECT_EQ(d.windowTitle(), "Select Data Location");
        EXPECT_TRUE(d.rbDefault->isChecked());
        EXPECT_TRUE(d.btnOk->isEnabled());
        EXPECT_FALSE(d.RzButton1->isEnabled());
        EXPECT_EQ(d.ChosenDataPath, kv::DefaultDataPath());
        screenshot(d, "datafolder_default");
        d.rbChoose->click();
        EXPECT_FALSE(d.btnOk->isEnabled());  // until a folder was browsed
        d.RzButton1->click();                // cancelled
        EXPECT_FALSE(d.btnOk->isEnabled());
        browsed = chosen;
        d.RzButton1->click();
        EXPECT_TRUE(d.btnOk->isEnabled());
        EXPECT_EQ(d.RzEdit1->text().toStdString(), chosen);
        screenshot(d, "datafolder_chosen");
        d.reject();  // Escape does not close it
        EXPECT_TRUE(d.isVisible());
        answered = true;
        d.btnOk->click();
    });
    // Waits until the dialog is answered by the step above, which therefore has to be registered
    // first.
    EXPECT_EQ(kv::ChooseDataPath(), chosen);
    ASSERT_TRUE(answered);
    EXPECT_EQ(kv::ReadDataPath(), chosen);

    // The next start reads it and asks nothing.
    ProcessState::forgetSettings();
    EXPECT_EQ(kv::ChooseDataPath(), chosen);
    EXPECT_EQ(kv::DataPath, chosen);
    // Still one question after two starts, so the second folder came from the stored settings.
    EXPECT_EQ(prompts->asked, 1);
    // Takes the prompter out of the shared state before the test ends, since its browse function
    // refers to a local variable here.
    folders.state.prompter(nullptr);

    // Choosing one's own folder and then the default again gives the default.
    TFmChooseDataPath again("/srv/fax", [&chosen] { return std::optional<std::string>(chosen); });
    // Used without being shown: the buttons are clicked directly, so no event loop is needed.
    again.rbChoose->click();
    again.RzButton1->click();
    EXPECT_EQ(again.ChosenDataPath, chosen);
    again.rbDefault->click();
    EXPECT_EQ(again.ChosenDataPath, "/srv/fax");
}

// ---- the server on what the wizard wrote ----------------------------------------------------------

// Puts back what a run of the program in a test folder changes of this process.
struct ProgramFolders : ProcessState {
    std::string oldTmp;
    ProgramFolders() {
        // The text is copied, because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
    }
    // Runs before the ProcessState base is destroyed. An empty saved value means TMPDIR was unset
    // or empty, and it is then removed instead of being set to an empty text.
    ~ProgramFolders() {
        ::unsetenv("KV_SETTINGS_HOME");
        if (oldTmp.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
};

// Runs the whole chain with real processes: the wizard's answers configure the tables, kvserver
// starts on them, and submitjob queues a letter. Modem a dials modem b of the same server, so a
// single job yields both a sent and a received fax.
TEST(WizardServer, KvserverSendsAndReceivesOnTheModemsTheWizardWrote) {
    ModemSim sim;
    sim.start("modem a number=100\nmodem b number=200\n", std::chrono::seconds(600));
    TempDir dir("kvwizardrun");
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    fs::create_directories(dir.path() / "tmp");
    // Made before the variables are changed, so it remembers the old TMPDIR, and after the
    // temporary folder, so the environment is put back before that folder goes.
    ProgramFolders restore;
    ::setenv("KV_SETTINGS_HOME", (dir.path() / "config").c_str(), 1);
    ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
    restore.program(programDir()).executable("kvserver");
    // Asked for only after KV_SETTINGS_HOME points into the test folder, since the file written
    // below has to be the one the started server reads.
    const std::string ini = kv::GetSettingsIniPath();
    {
        kv::IniFile settings(ini);
        // The server gets no folder on its command line, so it has to learn the data folder from
        // this setting.
        settings.writeString("settings", "DataPath", data.string());
        settings.writeString("ComPorts", "COM1", sim.devicePath("a").string());
        settings.writeString("ComPorts", "COM2", sim.devicePath("b").string());
    }
    kv::db::BuildTables(data, true, 0, programDir());

    // The wizard: both modems found, one for sending and one for receiving, one client.
    kv::HeadlessPrompter yes{kv::HeadlessPrompter::Answers{true, true, {}, {}}};
    const fs::path noDevices = dir.path() / "dev";
    fs::create_directories(noDevices);
    WizardFlow flow;
    flow.findModems(WizardOfferedPorts(ini, noDevices), [](const std::string& d) { return WizardProbePort(d); }, {});
    ASSERT_EQ(flow.modems.size(), 2u);
    flow.modems[0].use = kWizardUseSend;
    flow.modems[1].use = kWizardUseReceive;
    flow.page = WizardFlow::TabModems;
    ASSERT_TRUE(flow.next(yes));
    flow.clients = WizardClientRows({"WIZ-DESK[127.0.0.1]"});
    flow.clients[0].enabled = true;
    ASSERT_TRUE(flow.next(yes));
    flow.options.adminPassword = flow.options.adminPasswordAgain = "wizard";
    ASSERT_TRUE(flow.finish(yes));
    {
        // The block closes this database session before the server process opens the same tables.
        kv::db::Database db(data);
        WizardStoreAnswers(db, flow, ini);
        db.execute({"kvsoptions"}, "UPDATE kvsoptions SET OPTS_CHECKOUTGOINGEVERY = 2");  // a quicker queue scan
    }
    writeFile(dir.path() / "letter.txt", "A fax sent on the modems the set-up wizard configured.\n");

    ChildProcess server;
    const fs::path out = dir.path() / "kvserver.out";
    server.start({(programDir() / "kvserver").string(), "--headless"}, out);
    // The job is submitted only once the server reports its start as complete; otherwise the wait
    // gives up after 60 seconds.
    ASSERT_TRUE(waitForText(server, out, "Startup Sequence Complete", std::chrono::seconds(60))) << readFile(out);

    ChildProcess submit;
    const fs::path submitted = dir.path() / "submitjob.out";
    // Number 200 belongs to modem b, the one set to receive, and the computer name is the client
    // the wizard enabled.
    submit.start({(programDir() / "submitjob").string(), "--data", data.string(), "--computer", "WIZ-DESK", "--submitter",
                  "Tester", "--number", "200", "--document", (dir.path() / "letter.txt").string()},
                 submitted);
    // Up to 600 checks of 100 ms, so one minute at most.
    for (int i = 0; i < 600 && !submit.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(submit.exitCode(), 0) << readFile(submitted);
    // The tool prints the job number at the start of its output. atoi returns 0 for text without a
    // number, which the next check refuses.
    const int job = std::atoi(readFile(submitted).c_str());
    ASSERT_GT(job, 0);

    kv::db::Database db(data);
    bool done = false;
    // Waits up to 3000 times 100 ms, five minutes, for both records. Sending and receiving end at
    // different moments, so one of them is not enough; an exited server ends the wait early.
    for (int i = 0; i < 3000 && !done && !server.exited(); ++i) {
        done = !db.select({"kvssent"}, "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {job}).empty() &&
               !db.select({"kvsrecv"}, "SELECT 1 FROM kvsrecv").empty();
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(done) << readFile(out) << sim.transcript("a");
    const auto sent = db.select({"kvssent"}, "SELECT FS_MODEMSENDER FROM kvssent WHERE FS_JOB = ?", {job});
    ASSERT_FALSE(sent.empty());
    // Modem 1 must be the sender and modem 2 the receiver, which proves the server followed the
    // functions the wizard stored.
    EXPECT_EQ(sent[0][0].asInt(), 1);
    const auto recv = db.select({"kvsrecv"}, "SELECT RF_MODEMRECEIVER FROM kvsrecv");
    ASSERT_FALSE(recv.empty());
    EXPECT_EQ(recv[0][0].asInt(), 2);

    ::kill(server.pid(), SIGTERM);
    for (int i = 0; i < 600 && !server.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.exited());
    // Ending with code 0 after SIGTERM means the server shut itself down; a process killed by the
    // signal would not report a normal exit.
    EXPECT_EQ(server.exitCode(), 0) << readFile(out);
}

// ---- the start-up of a new database --------------------------------------------------------------

// The window's part at start-up: the wizard, answered as the test says.
class WizardView : public kv::server::RecordingAdminView {
public:
    std::function<void()> wizard;
    void RunSetupWizard() override {
        // The base call comes first, so the call is in the record that the test searches, even
        // when no wizard function is set.
        RecordingAdminView::RunSetupWizard();
        if (wizard) wizard();
    }
};

class WizardAtStartup : public RuntimeTest {
protected:
    void SetUp() override {
        uiApp();
        RuntimeTest::SetUp();
        clock.setAutoAdvance(true);  // the start-up's waits pass in virtual time
        installProgramFiles(dir.path() / "program");
        folders->state.shares(std::make_shared<PresentShares>());
        kv::WriteDataPath(kv::DataPath);
    }
    WizardView wizardView;
};

// Starts the server in this process on a new database. FormCreate calls the view, which stores
// prepared answers, and the modem, printer and client must already be in use when it returns,
// without a second start.
TEST_F(WizardAtStartup, ANewDatabaseRunsTheWizardAndStartsOnWhatItWrote) {
    WizardFlow flow;
    flow.modems = {{"Fax Modem", 9, "/nonexistent/tty", "0,1", kWizardUseSend}};
    flow.clients = {{"DESK9", "", true}};
    // Built from the clients and modems, so both lists have to be filled before this line.
    flow.privacy = WizardBuildPrivacy(flow.clients, flow.modems);
    flow.options.autoPrint = true;
    flow.options.printer = "Front Desk";
    flow.options.adminPassword = flow.options.adminPasswordAgain = "start";
    // Runs in the middle of FormCreate and writes through the server's own database session. It
    // refers to the local flow, which outlives the start.
    wizardView.wizard = [&] { WizardStoreAnswers(dm.database(), flow, kv::AppIniFile); };
    // The fixture's server object goes first, because the new one is built on the same loop,
    // database module and registry, with only the view replaced.
    w.reset();
    w = std::make_unique<kv::server::TFmKVServer2Main>(
        kv::server::ServerParts{loop, prompter, dm, wizardView, fakes, fakes, registry});
    // The new object needs the test's clock again, as the setting went with the old one.
    w->setNow([this] { return wall(); });

    ASSERT_TRUE(w->runtime().FormCreate());
    const auto calls = wizardView.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RunSetupWizard"), calls.end());
    // What the wizard wrote is what the server started on: its modem, its options, its client.
    for (const auto& r : prompter.records()) EXPECT_EQ(r.text.find("No modems have been configured"), std::string::npos);
    // Checked before use: the list of senders is a pointer, and it stays unset if the start did
    // not create any.
    ASSERT_TRUE(w->modems().FaxSenders);
    ASSERT_EQ(w->modems().FaxSenders->size(), 1u);
    // The modem sits on port 9 but is the first one stored, so its number is 1.
    EXPECT_EQ(w->modems().FaxSenders->front()->ModemNumber, 1);
    EXPECT_EQ(w->workers().OptPrinterName, "Front Desk");
    const auto& names = w->outgoing().ClientNames;
    EXPECT_NE(std::find(names.begin(), names.end(), "DESK9"), names.end());
}

}  // namespace
}  // namespace kvtest
