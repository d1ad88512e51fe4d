// The settings dialog's modem pages and pickers on a real data folder and settings file:
// a new modem's defaults and type guess, deleting and renumbering with everything kept per
// modem following, the page's checks at OK, the ports offered, the printers and pickers.
#include <gtest/gtest.h>

#include "setup_fixture.h"
#include "../server/e2e_fixture.h"

#include "storage/modemsini.h"
#include "ui/setup/modempage.h"
#include "ui/setup/pickers.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>

namespace {

using namespace kv::ui::setup;

// The cast is to a reference, so a page 1 of another type throws at once instead of giving a null
// pointer.
SetupModemPage& modemPage(TFmServerSetup& dlg) { return dynamic_cast<SetupModemPage&>(dlg.page(1)); }

// The captions of the nodes under the modem page, in tree order; child i stands for the modem at
// index i of the draft.
QStringList modemNodes(TFmServerSetup& dlg) {
    QStringList out;
    for (int i = 0; i < dlg.pageNode(1)->childCount(); ++i) out << dlg.pageNode(1)->child(i)->text(0);
    return out;
}

TEST(SetupModems, ANewModemGetsTheDefaultsAndAConexantDeviceGuessesItsType) {
    kvtest::SetupFixture f;
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    dlg.ShowSettingsPage(1);
    SetupModemPage& page = modemPage(dlg);
    EXPECT_FALSE(page.ModemFunc->isEnabled());  // no modem yet: the sheet is disabled
    kvtest::screenshot(dlg, "setup_modems_empty");

    auto commands = dlg.TreeCommands(dlg.pageNode(1));
    // An ASSERT, since both commands are indexed below.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].caption, "Add Modem");
    EXPECT_FALSE(commands[1].enabled);  // "Delete this Modem" only on a modem's node
    commands[0].run();
    ASSERT_EQ(dlg.draft().modems.size(), 1u);
    EXPECT_EQ(modemNodes(dlg), QStringList{"#1"});
    EXPECT_EQ(dlg.tree()->currentItem(), dlg.childNode(1, 0));
    // A reference into the draft's vector, so the later choice of a device is seen through it.
    // Adding another modem could move the rows and leave it dangling.
    const DraftRow& m = dlg.draft().modems[0];
    EXPECT_EQ(m.num("MODEM_NUMBER"), 1);
    EXPECT_TRUE(m.flag("MODEM_RESETMODEM"));
    EXPECT_EQ(m.num("MODEM_FUNCTION"), 2);
    EXPECT_EQ(m.num("FAX_SENDBAUD"), 14400);
    EXPECT_EQ(m.num("FAX_RECVBAUD"), 14400);
    EXPECT_EQ(m.num("FAX_CLASS"), 1);
    // The type is kept as text, unlike the numbers around it; choosing a device below replaces it
    // with an entry of the type list.
    EXPECT_EQ(m.str("MODEM_MODEMTYPE"), "1");
    EXPECT_TRUE(m.flag("MODEM_MONITORATSTARTUP"));
    EXPECT_EQ(m.num("FAX_ANSWERONRING"), 1);
    // Calls as a modem row of the set-up wizard makes them, shown as stored.
    EXPECT_EQ(m.num("FAX_DIALRETRYWAIT"), 60);
    EXPECT_EQ(m.num("FAX_RETRYATTEMPTS"), 3);
    EXPECT_EQ(m.num("FAX_ALLOWSECSTOCONNECT"), 60);
    // The controls are compared as well as the row, because a default could be stored in the draft
    // and still not be shown.
    EXPECT_EQ(page.Wait->value(), 60);
    EXPECT_EQ(page.Retries->value(), 3);
    EXPECT_EQ(page.AllowSecs->value(), 60);
    EXPECT_TRUE(page.cbDetectBusy->isChecked());
    EXPECT_TRUE(page.ModemFunc->isEnabled());
    EXPECT_EQ(page.ModemFunc->currentText(), "Sending and Receiving");
    EXPECT_EQ(page.FaxClass->currentText(), "Class 1");
    EXPECT_EQ(page.SendBaud->currentText(), "14400");
    EXPECT_TRUE(dlg.ModemsChanged());

    // One choice must fill four columns, the name, the type and both init strings, and move the
    // type list and the tree's caption along.
    page.Modems->setCurrentText("Conexant HDA D330 MDC V.92 Modem");
    const auto types = LoadModemTypes();
    // Entry 10 is read next, so the list needs at least eleven types.
    ASSERT_GT(types.size(), 10u);
    EXPECT_EQ(m.str("MODEM_MODEMNAME"), "Conexant HDA D330 MDC V.92 Modem");
    EXPECT_EQ(m.str("MODEM_MODEMTYPE"), types[10]);
    // The expected strings are read from the same entry the guess points to, so the test does not
    // repeat the modem list's contents.
    EXPECT_EQ(m.str("MODEM_SENDINIT"), kv::ReadModemsIniEntry(10, "sending"));
    EXPECT_EQ(m.str("MODEM_RECVINIT"), kv::ReadModemsIniEntry(10, "receiving"));
    EXPECT_EQ(page.ModemTypes->currentIndex(), 10);
    EXPECT_EQ(modemNodes(dlg), QStringList{"#1 (Conexant HDA D330 MDC V.92 Modem)"});
    kvtest::screenshot(dlg, "setup_modem_new");

    // The guess by the words of the device's name; the entry only when the list reaches it.
    const struct {
        const char* name;
        // The length of the type list offered. A guess is an index into it, so entry 10 needs at
        // least 11 types: "conexant" gives 10 with 15 types, but -1 with 10. A name without a
        // known word gives -1 too.
        size_t types;
        int guess;
    } cases[] = {{"PCTEL HSP56 MicroModem", 15, 9}, {"pc-tel thing", 15, 9},      {"ROCKWELL 56K", 15, 10},
                 {"conexant", 15, 10},              {"LT WinModem", 15, 11},        {"Lucent Soft", 15, 11},
                 {"USR 56K Faxmodem", 15, 1},        {"Conexant", 10, -1},           {"anything", 1, -1}};
    for (const auto& c : cases) EXPECT_EQ(GuessModemType(c.name, c.types), c.guess) << c.name;
}

// Once modem A is gone, B's data must be found under number 1 and C's under number 2, in the
// tables and in the settings file. Each record carries something that names its first owner, so a
// record that stayed behind or moved too far is seen.
TEST(SetupModems, DeletingModemOneOfThreeRenumbersAndEverythingKeptPerModemFollows) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME, MODEM_COMPORT) VALUES "
                                 "(1, 'A', 1), (2, 'B', 2), (3, 'C', 3)"), 0);
    ASSERT_EQ(f.exec("clients", "INSERT INTO clients (CLIENT_NAME) VALUES ('desk')"), 0);
    // The rights tell the modems apart: COMNUMBER holds the modem's letter's position.
    ASSERT_EQ(f.exec("privacy", "INSERT INTO privacy (COMPUTERNAME, MODEMNUMBER, COMNUMBER) VALUES "
                                "('desk', 1, 10), ('desk', 2, 20), ('desk', 3, 30)"), 0);
    ASSERT_EQ(f.exec("forwarding", "INSERT INTO forwarding (FF_INDEX, FF_FAXTONUMBER, FF_MODEMNUMBER) VALUES "
                                   "(1, 'to A', 1), (2, 'to B', 2), (3, 'to C', 3)"), 0);
    // FN_INDEX ties a filter to a forwarding row: "a" belongs to the row of modem A and must go
    // with it, while "b" belongs to row 2 and stays.
    ASSERT_EQ(f.exec("forwardingfilters", "INSERT INTO forwardingfilters (FN_FROMNUMBER, FN_INDEX) VALUES ('a', 1), ('b', 2)"), 0);
    for (const auto& [n, letter] : std::vector<std::pair<int, std::string>>{{1, "A"}, {2, "B"}, {3, "C"}}) {
        const std::string num = std::to_string(n);
        f.writeSetting("ResetCommands", "modem" + num, "ATZ" + letter);
        // Only modem 2 has its event word off and only modem 3 has software flow on. After the
        // shift the odd values must stand at 1 and 2.
        f.writeSetting("EventWord", num, n == 2 ? "0" : "1");
        f.writeSetting("SoftwareFlow", num, n == 3 ? "1" : "0");
        f.writeSetting("F2EmailModem" + num, "count", "1");
        f.writeSetting("F2EmailModem" + num, "1", letter + "@example.org");
    }
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    dlg.ShowSettingsPage(1, 0);
    EXPECT_EQ(modemNodes(dlg), (QStringList{"#1 (A)", "#2 (B)", "#3 (C)"}));

    f.answer(false);
    // Refused first: the question is asked with the modem's caption, and the draft keeps all
    // three.
    modemPage(dlg).DeleteModem(0);
    EXPECT_EQ(f.prompted(kv::PromptKind::YesNo), std::vector<std::string>{"Delete #1 (A) Are You Sure ?"});
    EXPECT_EQ(dlg.draft().modems.size(), 3u);
    f.answer(true);
    // Asked for on the modem's own node, where the delete command is enabled; on the page's node
    // it is not.
    auto commands = dlg.TreeCommands(dlg.childNode(1, 0));
    ASSERT_TRUE(commands[1].enabled);
    commands[1].run();
    EXPECT_EQ(modemNodes(dlg), (QStringList{"#1 (B)", "#2 (C)"}));
    // The page must show the modem that took the deleted one's place. B now has number 1, together
    // with the command that was stored for modem 2.
    EXPECT_EQ(modemPage(dlg).DbModemNumber->text(), "1");
    EXPECT_EQ(modemPage(dlg).ebReset->text(), "ATZB");
    kvtest::screenshot(dlg, "setup_modem_deleted");
    ASSERT_TRUE(dlg.OkClick());
    EXPECT_TRUE(dlg.ModemsChanged());

    // Number, name and port are joined. B had port 2 and keeps it, giving "1B2": the number
    // changes, the hardware port does not.
    EXPECT_EQ(f.texts("kvmodems", "SELECT MODEM_NUMBER || MODEM_MODEMNAME || MODEM_COMPORT FROM kvmodems ORDER BY 1"),
              (std::vector<std::string>{"1B2", "2C3"}));
    // COMNUMBER shows whose rights these are: 10 went with modem A, 20 now stands under modem 1
    // and 30 under modem 2.
    EXPECT_EQ(f.texts("privacy", "SELECT MODEMNUMBER || ':' || COMNUMBER FROM privacy ORDER BY MODEMNUMBER"),
              (std::vector<std::string>{"1:20", "2:30"}));
    EXPECT_EQ(f.texts("forwarding", "SELECT FF_MODEMNUMBER || FF_FAXTONUMBER FROM forwarding ORDER BY FF_INDEX"),
              (std::vector<std::string>{"1to B", "2to C"}));
    EXPECT_EQ(f.texts("forwardingfilters", "SELECT FN_FROMNUMBER FROM forwardingfilters"), std::vector<std::string>{"b"});
    EXPECT_EQ(f.setting("ResetCommands", "modem1"), "ATZB");
    EXPECT_EQ(f.setting("ResetCommands", "modem2"), "ATZC");
    EXPECT_EQ(f.setting("ResetCommands", "modem3"), "");
    EXPECT_EQ(f.setting("EventWord", "1"), "0");
    EXPECT_EQ(f.setting("EventWord", "2"), "1");
    EXPECT_EQ(f.setting("SoftwareFlow", "1"), "0");
    EXPECT_EQ(f.setting("SoftwareFlow", "2"), "1");
    // There is no modem 3 any more, so its key must be gone and not merely empty; a modem added
    // later would otherwise inherit it.
    EXPECT_FALSE(kv::SettingsIni().valueExists("EventWord", "3"));
    EXPECT_EQ(f.setting("F2EmailModem1", "1"), "B@example.org");
    EXPECT_EQ(f.setting("F2EmailModem2", "1"), "C@example.org");
    EXPECT_FALSE(kv::SettingsIni().sectionExists("F2EmailModem3"));
    // Read through the functions the server uses, to show that the keys written are the ones it
    // looks for.
    EXPECT_EQ(kv::GetSoftwareFlow(2), true);
    EXPECT_EQ(kv::GetEventWord(1), false);
}

TEST(SetupModems, ANewModemShowsAndKeepsTheGlobalResetCommand) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME, MODEM_COMPORT) VALUES (1, 'A', 1)"), 0);
    f.writeSetting("settings", "ModemResetCommand", "ATZ9");
    // The live settings must hold the global command before the dialog is built.
    kv::LoadSettings();
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    dlg.ShowSettingsPage(1, 0);
    EXPECT_EQ(modemPage(dlg).ebReset->text(), "ATZ9");  // modem 1 has no command of its own
    dlg.TreeCommands(dlg.pageNode(1))[0].run();
    ASSERT_EQ(dlg.draft().modems.size(), 2u);
    EXPECT_EQ(modemPage(dlg).ebReset->text(), "ATZ9");
    // Modem 1 already has Com 1, so the new modem needs another port, or the port check stops OK.
    modemPage(dlg).ComPorts->setCurrentIndex(1);
    kvtest::screenshot(dlg, "setup_modem_added_global_reset");
    // The new modem has no device name, which makes OK ask whether to proceed; the fixture's
    // prompter says yes. If OK stops, the warnings tell why.
    ASSERT_TRUE(dlg.OkClick()) << ::testing::PrintToString(f.prompted(kv::PromptKind::Warning));
    EXPECT_EQ(f.setting("settings", "ModemResetCommand"), "ATZ9");
    // Neither showing nor saving the inherited command may change what the server reads for either
    // modem.
    EXPECT_EQ(kv::GetModemResetCommand(1), "ATZ9");
    EXPECT_EQ(kv::GetModemResetCommand(2), "ATZ9");
}

// The dialog reads the per-modem flags as the server does: a number, else the default.
TEST(SetupModems, PerModemFlagsReadAsTheServerReadsThem) {
    kvtest::SetupFixture f;
    // Apart from plain 0 and 1 the list holds other numbers, a leading space, words and an empty
    // value, where two ways of reading a flag are most likely to differ.
    for (const char* value : {"0", "1", "2", "-1", " 0", "yes", "off", ""}) {
        SCOPED_TRACE(std::string("value '") + value + "'");
        f.writeSetting("EventWord", "1", value);
        f.writeSetting("SoftwareFlow", "1", value);
        kv::db::Database db(f.data.path());
        // Loaded anew for each value, and compared with the server's own functions instead of
        // fixed results, so the two readings have to agree whatever the rule is.
        const SettingsDraft d = SettingsDraft::load(db);
        EXPECT_EQ(d.eventWordOn(1), kv::GetEventWord(1));
        EXPECT_EQ(d.softwareFlowOn(1), kv::GetSoftwareFlow(1));
    }
    // A draft made without loading has no keys, which shows the two defaults: event words on,
    // software flow off.
    EXPECT_TRUE(SettingsDraft{}.eventWordOn(1));  // no key: on
    EXPECT_FALSE(SettingsDraft{}.softwareFlowOn(1));
}

TEST(SetupModems, ThePageChecksPortsAndDevicesWithItsTexts) {
    kvtest::SetupFixture f;
    // Builds a row with only the columns the checks need. MODEM_NUMBER is not set, yet a warning
    // below speaks of modem 2, so the number in the text comes from the row's position.
    const auto modem = [](int64_t port, const char* name, bool line = false) {
        DraftRow m;
        m.set("MODEM_COMPORT", port);
        m.set("MODEM_MODEMNAME", name);
        m.set("MODEM_USETAPI", line);
        return m;
    };
    const struct {
        const char* what;
        std::vector<DraftRow> modems;
        // The answer given to each question about a modem without a name; true means proceed.
        bool yes;
        bool ok;
        // The index of the modem to show after a failure. It is -1 when all is well, and also when
        // the fault lies between two modems, as with one port used twice.
        int failing;
        std::vector<std::string> warnings;
        // How many times the missing name is asked about: two unnamed modems give 2 when the
        // answer is to proceed, and one unnamed modem gives 1.
        size_t questions;
    } cases[] = {
        {"a port each", {modem(1, "X"), modem(2, "Y")}, true, true, -1, {}, 0},
        {"no port", {modem(1, "X"), modem(0, "Y")}, true, false, 1, {"You must select a com port for modem 2"}, 0},
        {"line devices need no port", {modem(0, "X", true), modem(0, "Y", true)}, true, true, -1, {}, 0},
        {"one port twice", {modem(3, "X"), modem(3, "Y")}, true, false, -1,
         {"The same com port has been assigned to more than one modem"}, 0},
        // Serial modems of one make answer with one name; their ports tell them apart.
        {"one make on two ports", {modem(1, "X"), modem(2, "X")}, true, true, -1, {}, 0},
        {"one line device twice", {modem(0, "X", true), modem(0, "X", true)}, true, false, -1,
         {"The same modem has been selected for more than one modem configuration record"}, 0},
        {"a line device named as a serial modem", {modem(1, "X"), modem(0, "X", true)}, true, true, -1, {}, 0},
        {"no names, proceeding", {modem(1, ""), modem(2, "")}, true, true, -1, {}, 2},
        {"no name, not proceeding", {modem(1, "X"), modem(2, "")}, false, false, 1, {}, 1},
    };
    for (const auto& c : cases) {
        SettingsDraft d;
        d.modems = c.modems;
        kv::HeadlessPrompter prompts({c.yes, c.yes, {}, {}});
        // No case expects -7, so a check that returns without setting the index is noticed.
        int failing = -7;
        EXPECT_EQ(ValidateModems(d, prompts, failing), c.ok) << c.what;
        EXPECT_EQ(failing, c.failing) << c.what;
        std::vector<std::string> warnings;
        size_t questions = 0;
        for (const auto& r : prompts.records()) {
            if (r.kind == kv::PromptKind::Warning) warnings.push_back(r.text);
            if (r.kind == kv::PromptKind::YesNo) {
                ++questions;
                // Just the start is compared, since the modem's number follows and differs from
                // question to question.
                EXPECT_EQ(r.text.rfind("You did not select the modem from the drop down list ( modem #", 0), 0u) << r.text;
            }
        }
        EXPECT_EQ(warnings, c.warnings) << c.what;
        EXPECT_EQ(questions, c.questions) << c.what;
    }

    // A 33rd modem is refused.
    SettingsDraft full;
    // Filled up to the limit without a refusal, so the null below can only come from the limit.
    for (int i = 0; i < kv::kMaxModems; ++i) ASSERT_NE(full.addModem("", ""), nullptr);
    EXPECT_EQ(full.addModem("", ""), nullptr);
    EXPECT_EQ(full.modems.size(), static_cast<size_t>(kv::kMaxModems));
    // Numbers start at 1 and follow the order of adding, so the last one equals the limit.
    EXPECT_EQ(full.modems.back().num("MODEM_NUMBER"), kv::kMaxModems);
}

TEST(SetupModems, TheFirstFailingCheckStopsOkAndShowsItsModem) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME, MODEM_COMPORT) VALUES "
                                 "(1, 'A', 1), (2, 'B', 0)"), 0);
    const std::string tables = f.tablesDump(), file = f.settingsFile();
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    // Another page is opened first, so that the jump back to page 1 is the work of the failed
    // check.
    dlg.ShowSettingsPage(5);
    // A change waiting in the draft; had OK written anything before the check failed, the dump
    // would show it.
    dlg.draft().options.set("OPTS_PRINTERNAME", "Unsaved");
    EXPECT_FALSE(dlg.OkClick());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning), std::vector<std::string>{"You must select a com port for modem 2"});
    EXPECT_EQ(dlg.currentPage(), 1);
    // Index 1 is the second modem, the one without a port, so the tree must stand on the faulty
    // row and not just on the page.
    EXPECT_EQ(dlg.tree()->currentItem(), dlg.childNode(1, 1));
    EXPECT_EQ(modemPage(dlg).DbModemNumber->text(), "2");
    // Pages after the modem page were not checked, and nothing was written.
    EXPECT_FALSE(dlg.pageLoaded(13));
    EXPECT_EQ(f.tablesDump(), tables);
    EXPECT_EQ(f.settingsFile(), file);
    kvtest::screenshot(dlg, "setup_modem_check_failed");

    // A port from the list: a device without a COM number gets the lowest free one.
    SetupModemPage& page = modemPage(dlg);
    const int usb = page.ComPorts->findText("/dev/ttyUSB0");
    ASSERT_GE(usb, 0);
    EXPECT_EQ(page.ComPorts->itemText(0), "Com 1  (/dev/ttyS0)");
    // Com 1 and Com 2 are taken by the two ttyS devices, so the USB device gets 3. Choosing it
    // writes the number to the draft and relabels the entry.
    page.ComPorts->setCurrentIndex(usb);
    EXPECT_EQ(dlg.draft().modems[1].num("MODEM_COMPORT"), 3);
    EXPECT_EQ(page.ComPorts->currentText(), "Com 3  (/dev/ttyUSB0)");
    ASSERT_TRUE(dlg.OkClick());
    EXPECT_EQ(f.scalar("kvmodems", "SELECT MODEM_COMPORT FROM kvmodems WHERE MODEM_NUMBER = 2"), 3);
    // The number alone does not lead to the device, so OK also stores which device COM3 means.
    EXPECT_EQ(f.setting("ComPorts", "COM3"), "/dev/ttyUSB0");
    EXPECT_TRUE(dlg.ModemsChanged());
}

TEST(SetupModems, FunctionEnablesItsControlsAndPrintersComeFromThePickers) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME, MODEM_COMPORT, MODEM_FUNCTION, "
                                 "MODEM_PRINTINCOMING) VALUES (1, 'A', 1, 2, 0)"), 0);
    // The modem has no printer of its own, so the page has to fall back on this one.
    ASSERT_EQ(f.exec("kvsoptions", "UPDATE kvsoptions SET OPTS_PRINTERNAME = 'Office Laser'"), 0);
    std::vector<std::string> pictured;
    // Stands in for the modal run of the pickers: each is filled in here and reported as accepted,
    // so no event loop waits for a user. It is set before the dialog is built from the context.
    f.ctx.runDialog = [&](QDialog& d) {
        if (auto* p = dynamic_cast<TFmModemPrinterSelect*>(&d)) {
            EXPECT_EQ(p->Label3->text(), "A");
            EXPECT_EQ(p->PrinterCombo->currentText(), "Office Laser");
            // The fixture has four printers, and two of them are fax printers, which leaves two.
            EXPECT_EQ(p->PrinterCombo->count(), 2);  // the fax printers are not offered
            p->PrinterCombo->setCurrentText("Colour Inkjet");
        }
        if (auto* p = dynamic_cast<TFmSelectPrinters*>(&d)) {
            // By now Colour Inkjet is the modem's primary printer. Of the four printers it and the
            // two fax printers drop out, and Office Laser is left.
            EXPECT_EQ(p->CheckListBox1->count(), 1);  // neither the primary printer nor fax printers
            p->Label2->click();
        }
        kvtest::screenshot(d, "setup_picker_" + std::to_string(pictured.size()));
        pictured.push_back(d.windowTitle().toStdString());
        return int(QDialog::Accepted);
    };
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    dlg.ShowSettingsPage(1);
    SetupModemPage& page = modemPage(dlg);
    EXPECT_EQ(page.lblmodemprinter->text(), "Office Laser");  // the options' printer when the modem has none
    EXPECT_TRUE(page.RingNumber->isEnabled());
    // The entries are 0 for sending, 1 for receiving and 2 for both. Sending turns off the ring
    // and monitor controls, receiving turns off the retries; the reset option stays on for
    // receiving.
    page.ModemFunc->setCurrentIndex(0);  // sending only
    EXPECT_FALSE(page.RingNumber->isEnabled());
    EXPECT_FALSE(page.StartupMonitor->isEnabled());
    EXPECT_TRUE(page.Retries->isEnabled());
    page.ModemFunc->setCurrentIndex(1);  // receiving only
    EXPECT_TRUE(page.RingNumber->isEnabled());
    EXPECT_FALSE(page.Retries->isEnabled());
    EXPECT_TRUE(page.NeedReset->isEnabled());
    // A line device is found by its name and needs no com port, so the port list is turned off
    // with it and comes back without it.
    page.cbUseTapi->setChecked(true);
    EXPECT_FALSE(page.ComPorts->isEnabled());
    page.cbUseTapi->setChecked(false);
    EXPECT_TRUE(page.ComPorts->isEnabled());

    EXPECT_TRUE(page.ModemPrinters->isHidden());
    // The button's id is also the stored value: 2 ends up in MODEM_PRINTINCOMING.
    page.InGroup->button(2)->setChecked(true);  // all printers
    EXPECT_FALSE(page.ModemPrinters->isHidden());
    EXPECT_TRUE(page.deletePrinters->isHidden());
    page.changePrimary->click();
    EXPECT_EQ(page.lblmodemprinter->text(), "Colour Inkjet");
    page.addPrinter->click();
    ASSERT_EQ(page.ModemPrinters->count(), 1);
    EXPECT_EQ(page.ModemPrinters->item(0)->text(), "Office Laser");
    // The delete link appears only once a listed printer is selected; until then there is nothing
    // for it to act on.
    page.ModemPrinters->item(0)->setSelected(true);
    EXPECT_FALSE(page.deletePrinters->isHidden());
    kvtest::screenshot(dlg, "setup_modem_printers");
    page.addPrinter->click();  // a printer listed already is not listed twice
    EXPECT_EQ(page.ModemPrinters->count(), 1);
    page.cbSoftwareFlow->setChecked(true);
    page.ebReset->setText("AT&F0");
    // In Qt setText does not emit textEdited, which stands for typing, so the test sends the
    // signal itself.
    page.ebReset->textEdited("AT&F0");
    EXPECT_EQ(pictured, (std::vector<std::string>{"Select Default Printer for Modem", "Select Printers", "Select Printers"}));

    ASSERT_TRUE(dlg.OkClick());
    EXPECT_TRUE(dlg.ModemsChanged());
    // The function was last set to 1, receiving only, and incoming faxes to 2, all printers; hence
    // the ending "1/2".
    EXPECT_EQ(f.texts("kvmodems", "SELECT MODEM_PRINTERNAME || '/' || MODEM_OTHERPRINTERS || '/' || MODEM_FUNCTION || "
                                  "'/' || MODEM_PRINTINCOMING FROM kvmodems"),
              std::vector<std::string>{"Colour Inkjet/Office Laser/1/2"});
    EXPECT_EQ(f.receiverPrinters, (std::vector<std::pair<int, std::string>>{{1, "Colour Inkjet"}}));
    EXPECT_TRUE(kv::GetSoftwareFlow(1));
    EXPECT_EQ(kv::GetModemResetCommand(1), "AT&F0");
    // The command typed for modem 1 is expected in the global setting as well, not only under the
    // modem's own key.
    EXPECT_EQ(f.setting("settings", "ModemResetCommand"), "AT&F0");
}

TEST(SetupModems, TheModalDialogTellsItsCallerWhetherItWasAcceptedAndTheModemsChanged) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME, MODEM_COMPORT) VALUES (1, 'A', 1)"), 0);
    // Answers the dialog once its modal loop runs.
    const auto answer = [&](std::function<void(TFmServerSetup&)> act) {
        // runServerSetup blocks until the dialog closes, so the answer is queued beforehand and
        // runs once the modal loop turns. The action is captured by copy because the parameter is
        // gone by then.
        QTimer::singleShot(0, [act] {
            auto* dlg = qobject_cast<TFmServerSetup*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            act(*dlg);
        });
    };
    answer([](TFmServerSetup& dlg) {
        kvtest::screenshot(dlg, "setup_modal");
        dlg.ShowSettingsPage(1, 0);
        modemPage(dlg).dxStationID->setText("Front office");
        modemPage(dlg).dxStationID->textEdited("Front office");
        EXPECT_TRUE(dlg.OkClick());
    });
    SetupResult r = runServerSetup(f.ctx, nullptr);
    EXPECT_TRUE(r.accepted);
    // A changed station ID is enough to raise the flag, although no modem was added or removed.
    EXPECT_TRUE(r.modemsChanged);
    EXPECT_EQ(f.texts("kvmodems", "SELECT MODEM_STATIONID FROM kvmodems"), std::vector<std::string>{"Front office"});

    answer([](TFmServerSetup& dlg) {
        kvtest::screenshot(dlg, "setup_modal_unchanged");
        EXPECT_TRUE(dlg.OkClick());
    });
    // The second dialog starts with a fresh flag: OK without an edit is accepted but reports no
    // changed modems.
    r = runServerSetup(f.ctx, nullptr);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.modemsChanged);

    answer([](TFmServerSetup& dlg) {
        kvtest::screenshot(dlg, "setup_modal_cancelled");
        // Deleting raises the flag in the draft, yet a cancelled dialog must report false and
        // leave the row in the table.
        dlg.draft().deleteModem(0);
        EXPECT_TRUE(dlg.CancelClick());
    });
    r = runServerSetup(f.ctx, nullptr);
    EXPECT_FALSE(r.accepted);
    EXPECT_FALSE(r.modemsChanged);
    EXPECT_EQ(f.scalar("kvmodems", "SELECT count(*) FROM kvmodems"), 1);
}

TEST(SetupPickers, PickersOfferAndAllowWhatTheirRulesSay) {
    kvtest::uiApp();
    const std::vector<std::string> installed = {"Office Laser", "APF Fax Printer", "Print to Fax on PrintFax",
                                                "My print to fax box", "Colour Inkjet"};
    // The primary printer and everything that looks like a fax printer are left out. "My print to
    // fax box" is dropped here but kept in the primary choices below, so the two filters differ.
    EXPECT_EQ(selectablePrinters(installed, "Colour Inkjet"), std::vector<std::string>{"Office Laser"});
    EXPECT_EQ(primaryPrinterChoices(installed), (std::vector<std::string>{"Office Laser", "My print to fax box", "Colour Inkjet"}));

    const struct {
        const char *old, *fresh, *confirm;
        // A change is allowed only if the old password matches, the new one is not empty and the
        // confirmation is the same to the letter: "new" and "neW" fail.
        bool ok;
    } passwords[] = {{"cur", "new", "new", true}, {"wrong", "new", "new", false}, {"cur", "", "", false},
                     {"cur", "new", "neW", false}};
    for (const auto& p : passwords) EXPECT_EQ(passwordChangeAllowed("cur", p.old, p.fresh, p.confirm), p.ok) << p.old << p.fresh;
    TFmPassword pass;
    pass.setCurrentPassword("cur");
    EXPECT_EQ(pass.dxOldPass->echoMode(), QLineEdit::Password);
    pass.dxNewPass->setText("n1");
    pass.dxConfirm->setText("n1");
    // New and confirmed password agree, but the old one is still empty, so the button stays off.
    EXPECT_FALSE(pass.Button1->isEnabled());
    pass.dxOldPass->setText("cur");
    EXPECT_TRUE(pass.Button1->isEnabled());
    EXPECT_EQ(pass.newPassword(), "n1");
    kvtest::screenshot(pass, "setup_picker_password");

    TFmPrinterPaperSize paper;
    // Choices count from 1 and the buttons from 0: choice 4 is buttons[3], and a click on
    // buttons[1] gives choice 2.
    paper.setChoice(4);
    EXPECT_EQ(paper.choice(), 4);
    EXPECT_TRUE(paper.buttons[3]->isChecked());
    paper.buttons[1]->click();
    EXPECT_EQ(paper.choice(), 2);
    // A number without a button must clear the earlier choice, not keep it: choice() gives 0 and
    // no button stays checked.
    paper.setChoice(9);
    EXPECT_EQ(paper.choice(), 0);
    for (auto* b : paper.buttons) EXPECT_FALSE(b->isChecked());
    kvtest::screenshot(paper, "setup_picker_paper");

    std::vector<std::string> found = {"\\\\ACCOUNTS", "\\\\front-desk"};
    // The search reads the list by reference, so emptying it later changes what the next search
    // finds.
    TFmNetworkNames names([&] { return found; });
    EXPECT_FALSE(names.Button2->isEnabled());
    EXPECT_TRUE(names.Label2->isHidden());
    names.Button1->click();
    EXPECT_EQ(names.StatusBar1->text(), "2 Computers found");
    ASSERT_EQ(names.ListBox1->count(), 2);
    // The names come with two leading backslashes, which the list takes off; checkedComputers()
    // returns them without as well.
    EXPECT_EQ(names.ListBox1->item(0)->text(), "ACCOUNTS");
    // Found computers are not enough to turn the button on; one of them has to be checked.
    EXPECT_FALSE(names.Button2->isEnabled());
    names.ListBox1->item(1)->setCheckState(Qt::Checked);
    EXPECT_TRUE(names.Button2->isEnabled());
    EXPECT_EQ(names.checkedComputers(), std::vector<std::string>{"front-desk"});
    kvtest::screenshot(names, "setup_picker_network");
    found.clear();
    // A new search replaces the old result. The checked computer is gone, and the button must go
    // off with it.
    names.Button1->click();
    EXPECT_EQ(names.StatusBar1->text(), "0 Computers found");
    EXPECT_FALSE(names.Button2->isEnabled());
}

// Pixels of a widget's picture in a link's blue, and in a caption's dark grey.
std::pair<int, int> bluesAndDarks(QWidget* w) {
    const QImage img = w->grab().toImage();
    int blue = 0, dark = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Blue has to lead both red and green by more than 80, so a grey of 120, 120, 120 is
            // not counted while a pure blue is.
            blue += c.blue() > c.red() + 80 && c.blue() > c.green() + 80;
            // Anything darker than a light background counts, a pure blue included (its grey value
            // is 39). That is why the two counts have to be read together.
            dark += qGray(c.rgb()) < 225;
        }
    return {blue, dark};
}

// A disabled link, of a picker or of a page, is drawn as every disabled caption is, not in
// the link's blue; the network search says what it searches.
TEST(SetupPickers, DisabledLinksLookDisabledAndTheSearchSaysWhatItSearches) {
    kvtest::uiApp();
    TFmSelectPrinters printers({"Office Laser", "Colour Inkjet"}, "");
    QWidget page;
    QPushButton* pageLink = SetupMakeLink("Delete Selected Computer", &page);
    printers.show();
    page.show();
    const std::vector<QPushButton*> links = {printers.Label2, printers.Label3, pageLink};
    // The links must show blue while enabled, or finding no blue later would prove nothing.
    for (QPushButton* l : links) EXPECT_GT(bluesAndDarks(l).first, 0) << l->text().toStdString();
    // The picker's links are disabled through their parent, the page's link directly; both ways
    // must change the drawing.
    printers.setEnabled(false);
    pageLink->setEnabled(false);
    for (QPushButton* l : links) {
        const auto [blue, dark] = bluesAndDarks(l);
        EXPECT_EQ(blue, 0) << l->text().toStdString();
        // No blue could also mean an empty picture, so some dark pixels are required.
        EXPECT_GT(dark, 0) << l->text().toStdString() << " is not drawn at all";
    }
    kvtest::screenshot(printers, "setup_picker_printers_disabled");
    kvtest::screenshot(page, "setup_page_link_disabled");

    TFmNetworkNames names([] { return std::vector<std::string>{}; });
    QString notes;
    // The texts are joined because the phrase may stand in any of the labels.
    for (QLabel* l : names.findChildren<QLabel*>()) notes += l->text() + "\n";
    EXPECT_TRUE(notes.contains("search your local network")) << notes.toStdString();
    EXPECT_FALSE(notes.contains("Windows")) << notes.toStdString();
}

// The modems the dialog writes are the ones the server then starts on the emulator: the
// rig's own rows go, the administrator adds a sender on Com 1 and a receiver on Com 2.
class SetupOnEmulator : public kvtest::ServerRig {};

TEST_F(SetupOnEmulator, ModemsWrittenByTheDialogAreStartedByTheServer) {
    using namespace std::chrono_literals;
    kvtest::uiApp();
    // The rig's modems and their rights are removed, so the server can only start what the dialog
    // writes.
    exec("kvmodems", "DELETE FROM kvmodems");
    exec("privacy", "DELETE FROM privacy");
    SetupContext ctx = defaultSetupContext(data, kvtest::programDir());
    kv::HeadlessPrompter prompts({true, true, {}, {}});
    // The context holds a plain pointer, so the prompter is declared outside the block and
    // outlives the dialog.
    ctx.prompts = &prompts;
    ctx.lineDevices = [] { return std::vector<std::string>{"Sender", "Receiver"}; };
    // Does nothing, so that OK leaves the start with the real desktop session alone.
    ctx.setAutostart = [](bool) {};
    {
        // The block ends the dialog's life before the server starts on the same data folder.
        TFmServerSetup dlg(ctx);
        dlg.show();
        dlg.ShowSettingsPage(1);
        SetupModemPage& page = modemPage(dlg);
        for (int n = 1; n <= 2; ++n) {
            page.AddModem();
            // The opening bracket belongs to the search text: "Com 1  (" cannot match an entry
            // such as "Com 10  (".
            const int port = page.ComPorts->findText(QString("Com %1  (").arg(n), Qt::MatchStartsWith);
            ASSERT_GE(port, 0) << "Com " << n << " is not offered";
            page.ComPorts->setCurrentIndex(port);
            page.Modems->setCurrentIndex(n - 1);
            // Modem 1 only sends and modem 2 only receives.
            page.ModemFunc->setCurrentIndex(n == 1 ? 0 : 1);
            page.dxStationID->setText(n == 1 ? "100" : "200");
            // Sent by hand, as setText alone does not count as an edit.
            page.dxStationID->textEdited(page.dxStationID->text());
            page.NeedReset->setChecked(false);
        }
        kvtest::screenshot(dlg, "setup_modems_on_emulator");
        ASSERT_TRUE(dlg.OkClick()) << (prompts.records().empty() ? "" : prompts.records().back().text);
        EXPECT_TRUE(dlg.ModemsChanged());
    }
    const auto written = rows("kvmodems", "SELECT MODEM_NUMBER, MODEM_COMPORT, MODEM_FUNCTION FROM kvmodems ORDER BY 1");
    ASSERT_EQ(written.size(), 2u);
    // The second row is the receiver: port 2, function 1.
    EXPECT_EQ(written[1][1].asInt(), 2);
    EXPECT_EQ(written[1][2].asInt(), 1);

    kvtest::ChildProcess server;
    const auto out = start(server, "kvserver.out");
    EXPECT_TRUE(waitFor(server, out, "Startup Sequence Complete", 120s)) << kvtest::readFile(out);
    // Modem 2 is the one set to receive, so its receiver is the one to wait for; a failure prints
    // the server's whole output.
    EXPECT_TRUE(waitFor(server, out, "Receiver Started for Modem 2", 60s)) << kvtest::readFile(out);
    ::kill(server.pid(), SIGTERM);
    // SIGTERM asks the server to stop in its own time. The loop gives it 600 steps of 100 ms, a
    // minute in all, and ends early once it has exited.
    for (int i = 0; i < 600 && !server.exited(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.exited());
}

}  // namespace
