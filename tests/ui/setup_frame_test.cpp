// The settings dialog's frame on a real data folder and settings file: the draft written
// only at OK and then in one transaction, Cancel writing nothing, a failed commit keeping
// the dialog open, other programs writing while it is open, and every page pictured.
#include <gtest/gtest.h>

#include "setup_fixture.h"

#include "platform/inifile.h"

#include <QCheckBox>
#include <QLabel>
#include <QTreeWidget>

namespace {

using kv::ui::setup::SettingsDraft;
using kv::ui::setup::TFmServerSetup;

// After a failed OK: the one warning says why, and the tables, the settings file, the live
// settings and the receivers' printers are as they were. Returns the warning.
std::string nothingSaved(kvtest::SetupFixture& f, const std::string& tables, const std::string& file) {
    const auto warnings = f.prompted(kv::PromptKind::Warning);
    // Both callers fail OK once since the last answer(), and prompted() reads the current
    // prompter's records, so one failure must leave exactly one warning.
    EXPECT_EQ(warnings.size(), 1u);
    // An EXPECT lets the test go on, so an empty list must not be indexed here.
    const std::string warning = warnings.empty() ? std::string() : warnings[0];
    // rfind with position 0 can only match at the start, which makes this a test of the prefix;
    // the reason for the failure follows it.
    EXPECT_EQ(warning.rfind("Sorry, your changes could not be saved due to error: ", 0), 0u) << warning;
    EXPECT_EQ(f.tablesDump(), tables);
    EXPECT_EQ(f.settingsFile(), file);
    // Both callers put 12 in the draft. The live settings must still hold the 0 they had before,
    // so the draft may not reach them until the save has succeeded.
    EXPECT_EQ(kv::Settings().PurgeIncomingDays, 0);
    // The fixture's callback fills this list, so an empty list shows that OK stopped before it
    // told the receivers their printers.
    EXPECT_TRUE(f.receiverPrinters.empty());
    return warning;
}

TEST(SetupFrame, TheTreeHoldsEveryPageAndEachPageLoadsOnItsFirstShowing) {
    kvtest::SetupFixture f;
    TFmServerSetup dlg(f.ctx);
    EXPECT_EQ(dlg.windowTitle(), "Fax Server Setup");
    // An ASSERT, because the lines below dereference items of the tree, and topLevelItem gives
    // null for an index the tree does not have.
    ASSERT_EQ(dlg.tree()->topLevelItemCount(), kv::ui::setup::kSetupPageCount);
    EXPECT_EQ(dlg.tree()->topLevelItem(0)->text(0), "General Settings");
    EXPECT_EQ(dlg.tree()->topLevelItem(13)->text(0), "HTML Fax Reporting");
    EXPECT_EQ(dlg.currentPage(), 0);
    // Page 9 stands for the pages not shown yet: building the dialog must not load it.
    EXPECT_FALSE(dlg.pageLoaded(9));
    dlg.show();
    kvtest::screenshot(dlg, "setup_frame");
    for (int i = 0; i < kv::ui::setup::kSetupPageCount; ++i) {
        // Selecting the node is all the test does; the dialog itself must follow the tree, load
        // the page and fill in its heading.
        dlg.tree()->setCurrentItem(dlg.pageNode(i));
        EXPECT_EQ(dlg.currentPage(), i);
        EXPECT_TRUE(dlg.pageLoaded(i));
        EXPECT_FALSE(dlg.heading()->text().isEmpty());
        kvtest::screenshot(dlg, "setup_page_" + std::to_string(i));
    }
    // Escape and the window's close do not end the dialog; only OK and Cancel do.
    dlg.reject();
    dlg.close();
    EXPECT_TRUE(dlg.isVisible());
    f.answer(true);
    EXPECT_TRUE(dlg.CancelClick());
    EXPECT_FALSE(dlg.isVisible());
}

// A label's "&" marks the shortcut to the control beside it; no label shows the "&" itself,
// and the start with the desktop session is called so.
TEST(SetupFrame, NoLabelShowsItsShortcutMark) {
    kvtest::SetupFixture f;
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    // Pages load on their first showing, so each one is selected once before the labels are
    // searched.
    for (int i = 0; i < kv::ui::setup::kSetupPageCount; ++i) dlg.tree()->setCurrentItem(dlg.pageNode(i));
    int marked = 0;
    for (QLabel* l : dlg.findChildren<QLabel*>()) {
        QString text = l->text();
        // Qt draws "&&" as one plain ampersand, so those pairs are removed first: "A && B" has no
        // mark, "&Wait" has one. Rich text is passed over because "&" can begin an entity there.
        // Only the local copy is changed.
        if (Qt::mightBeRichText(text) || !text.replace("&&", "").contains('&')) continue;
        ++marked;
        // A QLabel turns "&" into an underlined shortcut only when it has a buddy; without one the
        // character itself is drawn.
        EXPECT_NE(l->buddy(), nullptr) << l->text().toStdString();
    }
    // Without a lower bound the loop would also pass if it found no marked label at all.
    EXPECT_GE(marked, 4);  // the modem page's call settings among them
    QStringList autostart;
    for (QCheckBox* c : dlg.findChildren<QCheckBox*>())
        if (c->text().contains("tart Automatically")) autostart << c->text();
    EXPECT_EQ(autostart, QStringList{"S&tart Automatically when the desktop session starts"});
    kvtest::screenshot(dlg, "setup_labels_with_shortcuts");
}

TEST(SetupFrame, TheDraftWritesOnlyWhatChangedAtOkInOneCommitWithTheSettingsFile) {
    kvtest::SetupFixture f;
    f.writeSetting("ResetCommands", "modem1", "ATZ");
    f.writeSetting("settings", "InSerial", "5");
    // The live settings are loaded while the file says InSerial 5. A save that wrote that whole
    // copy back would put 5 over the 6 written further down.
    kv::LoadSettings();
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_COMPORT) VALUES (1, 1)"), 0);
    ASSERT_EQ(f.exec("filters", "INSERT INTO filters (RJ_FAXNUMBER) VALUES ('junk'), ('spam')"), 0);
    ASSERT_EQ(f.exec("clients", "INSERT INTO clients (CLIENT_NAME) VALUES ('desk1')"), 0);

    TFmServerSetup dlg(f.ctx);
    SettingsDraft& d = dlg.draft();
    ASSERT_EQ(d.modems.size(), 1u);
    EXPECT_EQ(d.resetCommand(1), "ATZ");
    d.options.set("OPTS_CHECKOUTGOINGEVERY", 45);
    d.filters[0].set("RJ_FAXNUMBER", "junk mail");
    // The rowid has to be noted before the erase below, which removes the row that holds it.
    d.deletedFilters.push_back(d.filters[1].rowid);
    d.filters.erase(d.filters.begin() + 1);
    d.filters.emplace_back().set("RJ_FAXNUMBER", std::string(80, 'x'));  // cut to the column's 60
    d.setResetCommand(1, "ATZ0");
    d.settings.PurgeOutgoingDays = 9;
    d.sections["Remote Assistant Contacts"] = {{"1", "ops@example.org"}};
    d.adminPassword = "s3cret";

    // Meanwhile the server counts a received fax, finishes a backup and changes a column
    // the dialog did not.
    f.writeSetting("settings", "InSerial", "6");
    kv::Settings().AutoBackupLastLocation = "/backups/12172026";
    // This is the same row in which the draft changes OPTS_CHECKOUTGOINGEVERY. Both 45 and 7001
    // survive only if OK writes single columns, not the whole row it loaded.
    ASSERT_EQ(f.exec("kvsoptions", "UPDATE kvsoptions SET OPTS_LISTENPORT = 7001"), 0);
    ASSERT_EQ(f.exec("kvmodems", "UPDATE kvmodems SET MODEM_STATIONID = 'Line one'"), 0);

    ASSERT_TRUE(dlg.OkClick());
    EXPECT_TRUE(dlg.Accepted());
    // The draft changed modem 1's reset command but no modem row, and that does not raise the
    // flag.
    EXPECT_FALSE(dlg.ModemsChanged());
    EXPECT_EQ(f.scalar("kvsoptions", "SELECT OPTS_CHECKOUTGOINGEVERY FROM kvsoptions"), 45);
    EXPECT_EQ(f.scalar("kvsoptions", "SELECT OPTS_USEALTPRINTING FROM kvsoptions"), 1);
    EXPECT_EQ(f.scalar("kvsoptions", "SELECT OPTS_LISTENPORT FROM kvsoptions"), 7001);
    EXPECT_EQ(f.texts("kvmodems", "SELECT MODEM_STATIONID FROM kvmodems"), std::vector<std::string>{"Line one"});
    // "junk" was renamed in place, "spam" deleted, and the 80 characters of the new row cut to 60.
    EXPECT_EQ(f.texts("filters", "SELECT RJ_FAXNUMBER FROM filters ORDER BY RJ_INDEX"),
              (std::vector<std::string>{"junk mail", std::string(60, 'x')}));
    // The password is stored encoded and reads back as typed.
    const auto stored = f.texts("kvsoptions", "SELECT OPTS_PASSWORD FROM kvsoptions");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0], "s3cret");
    // A second draft loaded from the same database has to decode the stored text, which proves the
    // round trip.
    EXPECT_EQ(SettingsDraft::load(dlg.database()).adminPassword, "s3cret");
    EXPECT_EQ(f.setting("ResetCommands", "modem1"), "ATZ0");
    EXPECT_EQ(f.setting("settings", "PurgeOutgoingDays"), "9");
    EXPECT_EQ(f.setting("settings", "InSerial"), "6");
    EXPECT_EQ(f.setting("settings", "AutoBackupLastLocation"), "/backups/12172026");
    EXPECT_EQ(kv::Settings().PurgeOutgoingDays, 9);
    EXPECT_EQ(f.setting("Remote Assistant Contacts", "1"), "ops@example.org");
    // Modem 1 was inserted without a printer name, so its receiver is told an empty one, once.
    EXPECT_EQ(f.receiverPrinters, (std::vector<std::pair<int, std::string>>{{1, ""}}));
    EXPECT_EQ(f.autostart, std::vector<bool>{false});
}

TEST(SetupFrame, OtherProgramsWriteTheTablesWhileTheDialogIsOpen) {
    kvtest::SetupFixture f;
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    kvtest::screenshot(dlg, "setup_frame_open_while_writing");
    // A change is already waiting in the draft when the others write, so a draft that held a lock
    // would be noticed.
    dlg.draft().options.set("OPTS_USEFILTER", true);
    kvtest::RawConn client(f.table("kvsrecv"));
    // With no busy timeout SQLite reports a locked file at once instead of waiting, so a lock held
    // by the open dialog fails the insert. A result of 0 means success.
    client.exec("PRAGMA busy_timeout = 0");
    EXPECT_EQ(client.exec("INSERT INTO kvsrecv (RF_RECVFROM) VALUES ('far end')"), 0);
    kvtest::RawConn updater(f.table("kvsoptions"));
    updater.exec("PRAGMA busy_timeout = 0");
    EXPECT_EQ(updater.exec("UPDATE kvsoptions SET OPTS_LISTENPORT = 7002"), 0);
    // Both foreign connections are still open here, and OK must commit all the same.
    ASSERT_TRUE(dlg.OkClick());
    EXPECT_EQ(f.scalar("kvsrecv", "SELECT count(*) FROM kvsrecv WHERE RF_RECVFROM = 'far end'"), 1);
    EXPECT_EQ(f.scalar("kvsoptions", "SELECT OPTS_USEFILTER FROM kvsoptions"), 1);
    EXPECT_EQ(f.scalar("kvsoptions", "SELECT OPTS_LISTENPORT FROM kvsoptions"), 7002);
}

TEST(SetupFrame, CancelLeavesEveryTableAndTheSettingsFileAsTheyWere) {
    kvtest::SetupFixture f;
    f.writeSetting("ResetCommands", "modem1", "ATZ");
    f.writeSetting("ResetCommands", "modem2", "AT&F");
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER) VALUES (1), (2)"), 0);
    ASSERT_EQ(f.exec("clients", "INSERT INTO clients (CLIENT_NAME) VALUES ('desk1')"), 0);
    ASSERT_EQ(f.exec("privacy", "INSERT INTO privacy (COMPUTERNAME, MODEMNUMBER) VALUES ('desk1', 1), ('desk1', 2)"), 0);
    // Taken before the dialog is built, so that a write made by merely opening it would show as
    // well.
    const std::string tables = f.tablesDump(), file = f.settingsFile();

    TFmServerSetup dlg(f.ctx);
    dlg.show();
    kvtest::screenshot(dlg, "setup_frame_before_cancel");
    SettingsDraft& d = dlg.draft();
    // From here the draft gets several kinds of change: a modem deleted and one added, a reset
    // command, an option, a client, privacy rows and a setting. Cancel has to drop them all.
    d.deleteModem(0);
    ASSERT_NE(d.addModem("AT+FCLASS=1", ""), nullptr);
    d.setResetCommand(1, "ATZ9");
    d.options.set("OPTS_PRINTERNAME", "Somewhere");
    d.clients.emplace_back().set("CLIENT_NAME", "desk2");
    d.ensurePrivacyRows();
    d.settings.PurgeIncomingDays = 77;
    // The flag must be up in the draft, or the false expected from ModemsChanged() after Cancel
    // would prove nothing.
    ASSERT_TRUE(d.modemsChanged);

    f.answer(false);  // "Cancel" to the question: the dialog stays
    EXPECT_FALSE(dlg.CancelClick());
    EXPECT_TRUE(dlg.isVisible());
    f.answer(true);
    ASSERT_TRUE(dlg.CancelClick());
    // answer() brings in a prompter without records, so only the second question is listed here.
    EXPECT_EQ(f.prompted(kv::PromptKind::OkCancel), std::vector<std::string>{"No changes will be applied, Ok ?"});
    EXPECT_FALSE(dlg.Accepted());
    EXPECT_FALSE(dlg.ModemsChanged());
    EXPECT_EQ(f.tablesDump(), tables);
    EXPECT_EQ(f.settingsFile(), file);
    EXPECT_EQ(f.setting("ResetCommands", "modem1"), "ATZ");
}

TEST(SetupFrame, AFailedCommitLeavesTheSettingsFileAndTablesAndKeepsTheDialogOpen) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_COMPORT) VALUES (1, 1)"), 0);
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    SettingsDraft& d = dlg.draft();
    // Two tables are changed while only the modems table refuses. If the options were committed on
    // their own, the comparison of the dumps would show it.
    d.options.set("OPTS_PRINTERNAME", "Changed");
    d.modems[0].set("MODEM_STATIONID", "New ID");
    d.settings.PurgeIncomingDays = 12;
    // The modems table refuses every change, as a read-only table does.
    ASSERT_EQ(f.exec("kvmodems", "CREATE TRIGGER readonly BEFORE UPDATE ON kvmodems BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END"), 0);
    const std::string tables = f.tablesDump(), file = f.settingsFile();

    EXPECT_FALSE(dlg.OkClick());
    EXPECT_TRUE(dlg.isVisible());
    kvtest::screenshot(dlg, "setup_frame_commit_failed");
    EXPECT_FALSE(dlg.Accepted());
    const std::string warning = nothingSaved(f, tables, file);
    // The warning must pass on the database's own message, here the text raised by the trigger.
    EXPECT_NE(warning.find("readonly"), std::string::npos) << warning;

    // Once the table takes changes again, the same OK saves what was typed.
    ASSERT_EQ(f.exec("kvmodems", "DROP TRIGGER readonly"), 0);
    ASSERT_TRUE(dlg.OkClick());
    EXPECT_EQ(f.texts("kvmodems", "SELECT MODEM_STATIONID FROM kvmodems"), std::vector<std::string>{"New ID"});
    EXPECT_EQ(f.setting("settings", "PurgeIncomingDays"), "12");
}

TEST(SetupFrame, AFailedSettingsFileSaveWritesNothingAndTheNextOkAppliesTheChangesOnce) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_MODEMNAME, MODEM_COMPORT) VALUES "
                                 "(1, 'A', 1), (2, 'B', 2), (3, 'C', 3)"), 0);
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    SettingsDraft& d = dlg.draft();
    d.deleteModem(0);
    d.settings.PurgeIncomingDays = 12;
    const std::string tables = f.tablesDump(), file = f.settingsFile();
    // Each write through this function now fails as on a full disk, until the function is reset.
    kv::setFileWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    });
    // The result is kept in a variable so that the normal write function is back before any check
    // can end the test.
    const bool saved = dlg.OkClick();
    kv::setFileWriteFunctionForTest({});
    EXPECT_FALSE(saved);
    EXPECT_TRUE(dlg.isVisible());
    kvtest::screenshot(dlg, "setup_frame_settings_save_failed");
    nothingSaved(f, tables, file);

    // Once the file can be written again, the same OK deletes the one modem, not a second.
    ASSERT_TRUE(dlg.OkClick());
    // Number and name are joined: B moves from 2 to 1 and reads "1B", C moves from 3 to 2 and
    // reads "2C".
    EXPECT_EQ(f.texts("kvmodems", "SELECT MODEM_NUMBER || MODEM_MODEMNAME FROM kvmodems ORDER BY MODEM_NUMBER"),
              (std::vector<std::string>{"1B", "2C"}));
    EXPECT_EQ(f.setting("settings", "PurgeIncomingDays"), "12");
}

TEST(SetupFrame, OpeningWarnsOfTwoModemsOnOneComPort) {
    kvtest::SetupFixture f;
    // Modems 2 and 3 share com 2 and cause the warning. Modems 1 and 4 both say com 3, but modem 4
    // is a line device, whose port does not count.
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_COMPORT, MODEM_USETAPI) VALUES "
                                 "(1, 3, 0), (2, 2, 0), (3, 2, 0), (4, 3, 1)"), 0);
    TFmServerSetup dlg(f.ctx);
    dlg.show();
    kvtest::screenshot(dlg, "setup_frame_shared_port");
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning),
              std::vector<std::string>{"More than one modem has been assigned to com 2. Each modem must be assigned to a "
                                       "unique com port.  Go to modem settings and correct your com port assignments."});
    f.answer(true);
    dlg.CancelClick();
}

}  // namespace
