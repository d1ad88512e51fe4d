// The settings dialog's general, filter, client, privacy, e-mail, printing, priority and
// permission pages: their rules as tables of cases, then each page on a real data folder
// under the offscreen platform, pictured.
#include <gtest/gtest.h>

#include "setup_fixture.h"
#include "ui/setup/draft.h"
#include "ui/setup/generalpages.h"
#include "ui/setup/mailprintpages.h"
#include "ui/setup/pagerules1.h"
#include "ui/setup/pickers.h"
#include "ui/smallwindows.h"

#include "storage/datamod.h"
#include "storage/funcs.h"
#include "storage/passwords.h"
#include "support/tempdir.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>

namespace {

using namespace kv::ui::setup;
using kv::ui::setup::SettingsDraft;

// Each row starts from a fully filled set and spoils only what its name says, so a message can
// come from that one change alone. The messages are compared whole, line breaks included.
TEST(SetupPages1Rules, EmailCheckSaysWhatIsMissing) {
    const std::string heading = "Email Settings:\n\nOne of more of these settings are missing or incorrect:\n\n";
    // Rows that set no mode rely on the default of auth. It cannot be 1, since the row without a
    // server would then report "Smtp Server" instead of passing.
    SetupEmailFields full;
    full.smtpServer = "mail.example.org";
    full.smtpPort = "587";
    full.smtpUser = "fax";
    full.smtpPassword = "pw";
    full.popServer = "pop.example.org";
    full.popUser = "fax";
    full.popPassword = "pw";
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing and
        // convert to it.
        void (*change)(SetupEmailFields&);
        std::optional<std::string> message;
        // Compared only when a problem is reported, so the false in the passing rows carries no
        // meaning.
        bool focusPort;
    };
    const Case cases[] = {
        {"none, all filled", [](SetupEmailFields& f) { f.auth = 0; }, std::nullopt, false},
        {"user auth, server missing", [](SetupEmailFields& f) { f.auth = 1, f.smtpServer = ""; },
         heading + "Smtp Server", false},
        {"user auth, all three missing",
         [](SetupEmailFields& f) { f.auth = 1, f.smtpServer = f.smtpUser = f.smtpPassword = ""; },
         heading + "Smtp Server\nSmtp User Name\nSmtp Password", false},
        {"user auth, POP fields do not count", [](SetupEmailFields& f) { f.auth = 1, f.popPassword = ""; },
         std::nullopt, false},
        {"pop auth, password missing", [](SetupEmailFields& f) { f.auth = 2, f.popPassword = ""; },
         heading + "Pop Password", false},
        {"pop auth, server and user blank", [](SetupEmailFields& f) { f.auth = 2, f.popServer = " ", f.popUser = ""; },
         heading + "Pop Server\nPop User Name", false},
        {"no server: the port is not checked", [](SetupEmailFields& f) { f.smtpServer = "", f.smtpPort = ""; },
         std::nullopt, false},
        {"port missing", [](SetupEmailFields& f) { f.smtpPort = ""; },
         "Email Settings:\n\nThe followin setting is missing:\n\nSmtp Port", true},
        {"port of letters passes here", [](SetupEmailFields& f) { f.smtpPort = "abc"; }, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every row keeps one row's change out of the next.
        SetupEmailFields f = full;
        c.change(f);
        const auto problem = SetupCheckEmail(f);
        // Comparing two optionals checks both whether there is a problem and its exact text. A
        // plain string would not tell "no problem" from an empty message.
        EXPECT_EQ(problem ? std::optional(problem->message) : std::nullopt, c.message);
        if (problem) {
            EXPECT_EQ(problem->focusPort, c.focusPort);
        }
    }
}

TEST(SetupPages1Rules, EmailStoredValues) {
    // Blanks around the number are dropped, so " 465 " gives 465. Text that is no number falls
    // back to 25, and so does 99999999999, which does not fit an int32_t, instead of wrapping to
    // some other port.
    const std::pair<const char*, int32_t> ports[] = {{"587", 587}, {" 465 ", 465}, {"abc", 25}, {"", 25},
                                                    {"25x", 25},   {"99999999999", 25}};
    for (const auto& [text, port] : ports) EXPECT_EQ(SetupSmtpPort(text), port) << text;
    EXPECT_EQ(SetupSmtpAuth(0), 0);
    EXPECT_EQ(SetupSmtpAuth(1), 1);
    EXPECT_EQ(SetupSmtpAuth(2), 2);
    // -1 is stored as 2, the same as the POP choice. Only 0 and 1 keep a meaning of their own
    // here.
    EXPECT_EQ(SetupSmtpAuth(-1), 2);
    // The three modes exclude each other: 0 opens neither group of boxes, 1 only the SMTP user, 2
    // only the POP fields.
    EXPECT_FALSE(SetupAuthEnables(0).smtpUser || SetupAuthEnables(0).pop);
    EXPECT_TRUE(SetupAuthEnables(1).smtpUser && !SetupAuthEnables(1).pop);
    EXPECT_TRUE(!SetupAuthEnables(2).smtpUser && SetupAuthEnables(2).pop);
}

TEST(SetupPages1Rules, SaveFoldersMustExist) {
    kvtest::TempDir dir;
    // "gone" is only a path inside the fresh temporary folder and is never created, so it is sure
    // to be missing on any machine.
    const std::string there = dir.path().string(), gone = (dir.path() / "gone").string();
    const std::string in = "The folder specified for saving incoming faxes\ndoes not exist, please specify an existing folder";
    const std::string out = "The folder specified for saving outgoing faxes\ndoes not exist, please specify an existing folder";
    struct Case {
        bool saveIn;
        std::string inFolder;
        bool saveOut;
        std::string outFolder;
        std::optional<std::string> message;
    };
    // A folder counts only while its own option is on: with both off, two missing folders pass.
    // When both are on and missing, the incoming message comes first, and an empty name is treated
    // like a missing folder.
    const Case cases[] = {
        {false, gone, false, gone, std::nullopt}, {true, there, true, there, std::nullopt},
        {true, gone, true, gone, in},             {true, "", false, gone, in},
        {false, gone, true, gone, out},           {true, there, true, "", out},
    };
    for (const auto& c : cases) {
        const auto p = SetupCheckSaveFolders(c.saveIn, c.inFolder, c.saveOut, c.outFolder);
        EXPECT_EQ(p ? std::optional(p->message) : std::nullopt, c.message) << c.inFolder << " / " << c.outFolder;
        if (p) {
            // The flag tells the caller which of the two boxes is at fault, so it must agree with
            // the message.
            EXPECT_EQ(p->outgoing, *c.message == out);
        }
    }
}

TEST(SetupPages1Rules, SerialBoxes) {
    // The empty text has to be allowed, or the user could not clear the box to type a new number.
    // Eight digits is the limit: "12345678" passes and "123456789" does not.
    for (const char* ok : {"", "0", "00000042", "12345678"}) EXPECT_TRUE(SetupSerialTextAllowed(ok)) << ok;
    for (const char* bad : {"123456789", "12a", "-1", " 1"}) EXPECT_FALSE(SetupSerialTextAllowed(bad)) << bad;
    EXPECT_EQ(SetupSerialFromText("00000042", 7), 42);
    EXPECT_EQ(SetupSerialFromText("", 7), 7);  // an emptied box keeps the stored number
    EXPECT_EQ(SetupSerialFromText("99999999", 7), 99999999);

    // The arguments are saving on, serial names on, and the current number. A number of 1 leaves
    // the box open for editing, while 5 shows it enabled but read-only.
    const auto on1 = SetupFolderGroup(true, true, 1), on5 = SetupFolderGroup(true, true, 5);
    EXPECT_TRUE(on1.optionsEnabled && on1.serialBoxEnabled && !on1.serialBoxReadOnly);
    EXPECT_TRUE(on5.serialBoxEnabled && on5.serialBoxReadOnly);
    EXPECT_FALSE(SetupFolderGroup(true, false, 1).serialBoxEnabled);
    // With saving off everything in the group goes off, even though serial names are on and the
    // number is 1.
    const auto off = SetupFolderGroup(false, true, 1);
    EXPECT_FALSE(off.optionsEnabled || off.serialBoxEnabled);
}

TEST(SetupPages1Rules, ClientNamesAreHostNamesComparedWithoutCase) {
    for (const char* ok : {"PC1", "pc-1", "office.example.org", "a", "x1-y2.z3"})
        EXPECT_TRUE(SetupValidClientName(ok)) << ok;
    // The refused names include path pieces, wildcards, brackets and blanks. A hyphen may not
    // begin or end a name, no part between dots may be empty, and the last entry shows that
    // letters outside ASCII do not count as letters.
    for (const char* bad : {"", "PC 1", "PC1 ", "../etc", "a/b", "a\\b", "-pc", "pc-", "a..b", ".pc", "pc.",
                            "pc_1", "pc*", "PC1[x]", "\xC3\xA9t\xC3\xA9"})
        EXPECT_FALSE(SetupValidClientName(bad)) << bad;
    EXPECT_TRUE(SetupValidClientName(std::string(63, 'a')));
    // A single part may have 63 characters, the limit host names have in DNS, so 64 is one too
    // many.
    EXPECT_FALSE(SetupValidClientName(std::string(64, 'a')));
    // Both parts are within 63, but with the dot the name has 63 + 1 + 63 = 127 characters, more
    // than the 100 passed as the limit for the whole.
    EXPECT_FALSE(SetupValidClientName(std::string(63, 'a') + "." + std::string(63, 'b'), 100));

    const std::vector<std::string> names = {"PC1", "Office"};
    struct Case {
        const char* name;
        SetupAddClient result;
    } cases[] = {{"PC2", SetupAddClient::Added},     {"pc1", SetupAddClient::Duplicate},
                 {"OFFICE", SetupAddClient::Duplicate}, {"", SetupAddClient::Empty},
                 {"bad name", SetupAddClient::Invalid}};
    for (const auto& c : cases) {
        // The typed name is compared with the list without regard to case, so "pc1" collides with
        // "PC1". Empty and invalid names get results of their own because each has a different
        // message.
        EXPECT_EQ(SetupCheckNewClient(c.name, names), c.result) << c.name;
        // The message is empty exactly when the name was added, so an empty text can stand for
        // success.
        EXPECT_EQ(SetupAddClientMessage(c.result, c.name).empty(), c.result == SetupAddClient::Added);
    }
    EXPECT_EQ(SetupAddClientMessage(SetupAddClient::Empty, ""),
              "You must enter the computer name to add to the list of enabled network clients");

    // An entry found on the network may carry a remark in brackets. The name is what stands before
    // "[" with blanks trimmed, so "PC1 [Accounts]" gives "PC1" and "[x]" gives an empty name.
    const std::pair<const char*, const char*> found[] = {
        {"PC1 [Accounts]", "PC1"}, {"PC2[x]", "PC2"}, {"PC3", "PC3"}, {"[x]", ""}, {" PC4 ", "PC4"}};
    for (const auto& [entry, name] : found) EXPECT_EQ(SetupNetworkClientName(entry), name) << entry;
}

TEST(SetupPages1Rules, PrivacyOpensOnTheExactPasswordOnly) {
    EXPECT_TRUE(SetupPasswordUnlocks("Se7ret", "Se7ret"));
    // The right password with something typed after it must not open the page, so a comparison of
    // the beginning alone would fail here.
    EXPECT_FALSE(SetupPasswordUnlocks("Se7ret!", "Se7ret"));
    EXPECT_FALSE(SetupPasswordUnlocks("se7ret", "Se7ret"));
    // An empty entry does not unlock even when the stored password is empty too, so a missing
    // password is no free pass.
    EXPECT_FALSE(SetupPasswordUnlocks("", ""));
    // Both conditions must hold; either one alone leaves the gate shut. The page test below shows
    // them at work with modems and clients.
    EXPECT_TRUE(SetupPrivacyGateOpen(true, true));
    EXPECT_FALSE(SetupPrivacyGateOpen(true, false));
    EXPECT_FALSE(SetupPrivacyGateOpen(false, true));
}

TEST(SetupPages1Rules, NewPasswordMustFitItsColumnAndReadBack) {
    // The limit is asked from MaxStoredPasswordLength instead of being written as a number,
    // because it depends on how much room the encoded form takes in a column of 40.
    const std::string longest(static_cast<size_t>(kv::MaxStoredPasswordLength(40)), 'p');
    // The result is an optional message: no value means the password is accepted, so EXPECT_FALSE
    // is the good case here.
    EXPECT_FALSE(SetupNewPasswordProblem(longest, 40));
    EXPECT_EQ(SetupNewPasswordProblem(longest + "p", 40),
              "The new password is too long: use at most " + std::to_string(longest.size()) + " characters");
    // The sign takes three bytes in UTF-8 and replaces one "p", so the string is two bytes longer
    // but has the same number of characters. Counting bytes would refuse it.
    EXPECT_FALSE(SetupNewPasswordProblem("\xE2\x82\xAC" + longest.substr(1), 40));  // a euro sign is one character
    // One character is far below the limit, so this one is refused for what it is and not for its
    // length.
    EXPECT_TRUE(SetupNewPasswordProblem("\xE4\xB8\xAD", 40));
    EXPECT_TRUE(SetupNewPasswordProblem("", 40));
}

TEST(SetupPages1Rules, PrinterCheck) {
    const std::vector<std::string> printers = {"Laser", "Ink"};
    struct Case {
        std::vector<std::string> printers;
        const char* chosen;
        const char* def;
        SetupPrinterCheck::Outcome outcome;
        const char* stored;
    } cases[] = {
        {{}, "", "", SetupPrinterCheck::NoPrinters, ""},
        {{}, "Laser", "Laser", SetupPrinterCheck::NoPrinters, ""},
        {printers, "Ink", "Laser", SetupPrinterCheck::Store, "Ink"},
        {printers, "", "Laser", SetupPrinterCheck::Store, "Laser"},
        {printers, "", "", SetupPrinterCheck::NoDefault, ""},
    };
    for (const auto& c : cases) {
        // An empty printer list is decided first, so even a chosen "Laser" is dropped then.
        // Otherwise the choice wins over the default: "Ink" is stored although "Laser" is the
        // default. An empty choice takes the default, and with neither nothing is stored.
        const auto r = SetupCheckPrinter(c.printers, c.chosen, c.def);
        EXPECT_EQ(r.outcome, c.outcome) << c.chosen << "/" << c.def;
        EXPECT_EQ(r.printer, c.stored);
    }
    // Sizes 1 to 6 have a caption; the values just outside, 0 and 7, give the bare label and must
    // not index past the known ones.
    const std::pair<int, const char*> captions[] = {{1, "Paper Size: Always Use Letter Size"},
                                                    {2, "Paper Size: Always Use A4 Size"},
                                                    {3, "Paper Size: Always Use Legal Size"},
                                                    {4, "Paper Size: Select Letter or Legal Size"},
                                                    {5, "Paper Size: Select A4 or Legal Size"},
                                                    {6, "Paper Size: Original Size (no scaling)"},
                                                    {0, "Paper Size:"},
                                                    {7, "Paper Size:"}};
    for (const auto& [size, caption] : captions) EXPECT_EQ(SetupPaperSizeCaption(size), caption);
    // The range is 1 to 100 with both ends included: 0 is raised to 1, 101 is lowered to 100, and
    // 50 stays as it is.
    EXPECT_EQ(SetupClampPriority(0), 1);
    EXPECT_EQ(SetupClampPriority(50), 50);
    EXPECT_EQ(SetupClampPriority(101), 100);
}

// ---- the pages on a real data folder ----------------------------------------------------

// A page of its own on the fixture's draft, loaded and shown as the frame shows it.
template <class Page>
struct PageOn {
    // Only a reference is kept, so the fixture must outlive the page. Members are built in the
    // order they are declared: the database opens first, the draft is loaded from it, and then the
    // page is made.
    kvtest::SetupFixture& f;
    kv::db::Database db{f.data.path()};
    // The draft is read once, here. Rows a test writes through the fixture must therefore be in
    // place before PageOn is built, or the page will not show them.
    SettingsDraft d = SettingsDraft::load(db);
    Page page{f.ctx};
    explicit PageOn(kvtest::SetupFixture& fixture) : f(fixture) {
        // The page is filled before it is shown, and pageShown comes last. Tests call pageShown
        // again after changing the draft directly, to bring the page up to date.
        page.loadPage(d);
        page.resize(640, 560);
        page.show();
        page.pageShown(d);
    }
    bool validate() {
        // validatePage works on the draft, so the widgets are stored into it first. A refused
        // validation therefore still leaves the entered values in the draft.
        page.storePage(d);
        return page.validatePage(d, f.ctx.prompter());
    }
};

void setAdminPassword(kvtest::SetupFixture& f, const std::string& password) {
    // The password is written encoded together with the flag that says so. A failed ASSERT leaves
    // only this helper and not the calling test.
    ASSERT_EQ(f.exec("kvsoptions", "UPDATE kvsoptions SET OPTS_PASSWORD = '" + kv::EncodePassword(password) +
                                       "', OPTS_PASSENCRYPTED = 1"),
              0);
}

TEST(SetupPages1, GeneralPageSavesFoldersSerialsAndTheLockedStart) {
    kvtest::SetupFixture f;
    setAdminPassword(f, "Se7ret");
    // The two numbers lie on either side of the editing rule: 1 may still be changed, 42 may not.
    f.writeSetting("settings", "InSerial", "1");
    f.writeSetting("settings", "OutSerial", "42");
    // Must follow the two writes and come before PageOn, so that the draft starts with these
    // serial numbers.
    kv::LoadSettings();
    PageOn<SetupGeneralPage> p(f);
    auto& g = p.page;
    // The boxes pad the number with zeros to eight digits, so 1 appears as "00000001".
    EXPECT_EQ(g.ebInSerial->text(), "00000001");
    EXPECT_EQ(g.ebOutSerial->text(), "00000042");
    EXPECT_FALSE(g.dxFolderName->isEnabled());

    // A queue scan every 0 seconds would never scan again: refused, 1 second is taken.
    EXPECT_EQ(g.dxDBSpinEdit4->value(), 30);
    g.dxDBSpinEdit4->setValue(0);
    EXPECT_FALSE(p.validate());
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(), SetupGeneralPage::kOutgoingCheckTooShort);
    g.dxDBSpinEdit4->setValue(1);
    EXPECT_TRUE(p.validate());
    EXPECT_EQ(p.d.options.num("OPTS_CHECKOUTGOINGEVERY"), 1);

    // The incoming serial number may still be edited (it is 1), the outgoing one not.
    g.cbSaveToFolder->setChecked(true);
    g.cbSaveOutgoingToFolder->setChecked(true);
    g.cbOutSerial->setChecked(true);
    g.cbUseCSIDInName->setChecked(true);
    EXPECT_TRUE(g.cbInSerial->isChecked());  // prepending the station ID needs serial names
    // While the station ID is in use the serial box cannot be cleared: it turns itself on again at
    // once.
    g.cbInSerial->setChecked(false);
    EXPECT_TRUE(g.cbInSerial->isChecked());
    EXPECT_TRUE(g.ebInSerial->isEnabled() && !g.ebInSerial->isReadOnly());
    EXPECT_TRUE(g.ebOutSerial->isEnabled() && g.ebOutSerial->isReadOnly());
    g.ebInSerial->clear();
    // The keys are sent one by one because setText would go past an input validator. From
    // "12ab345678901" the letters are dropped, the eight digits 12345678 are taken, and 901 no
    // longer fits.
    QTest::keyClicks(g.ebInSerial, "12ab345678901");
    EXPECT_EQ(g.ebInSerial->text(), "12345678");

    // The save folders must exist.
    kvtest::TempDir out;
    // Only the incoming folder is missing. The outgoing one exists, so the refusal below can only
    // concern the incoming name.
    g.dxFolderName->setText(QString::fromStdString((out.path() / "missing").string()));
    g.dxOutgoingFolderName->setText(QString::fromStdString(out.path().string()));
    kvtest::screenshot(g, "setup_pages1_general");
    EXPECT_FALSE(p.validate());
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(),
              "The folder specified for saving incoming faxes\ndoes not exist, please specify an existing folder");
    // "..." takes an existing folder only.
    kv::HeadlessPrompter::Answers picked;
    picked.folder = (out.path() / "gone").string();
    auto chooser = std::make_shared<kv::HeadlessPrompter>(picked);
    // The context holds a bare pointer, and the shared pointer here keeps the prompter alive.
    // Whenever chooser is replaced, the context must be pointed at the new one before the next
    // click.
    f.ctx.prompts = chooser.get();
    g.Button1->click();
    // A picked folder that does not exist leaves the box as it was, still with the earlier
    // "missing" path.
    EXPECT_EQ(g.dxFolderName->text().toStdString(), (out.path() / "missing").string());
    picked.folder = out.path().string();
    chooser = std::make_shared<kv::HeadlessPrompter>(picked);
    f.ctx.prompts = chooser.get();
    g.Button1->click();
    EXPECT_EQ(g.dxFolderName->text().toStdString(), out.path().string());
    EXPECT_EQ(chooser->records().back().text, "Browse to Folder");
    // Back to the fixture's prompter, which must be in place again for f.prompted to see later
    // prompts and before chooser goes away.
    f.ctx.prompts = f.prompts.get();
    EXPECT_TRUE(p.validate());

    // "Start Fax Server LOCKED" opens on the exact password; its state is kept either way.
    EXPECT_FALSE(g.cbStartLocked->isEnabled());
    QTest::keyClicks(g.ebLockPass, "Se7ret");
    EXPECT_TRUE(g.cbStartLocked->isEnabled());
    g.cbStartLocked->setChecked(true);
    // The box now reads "Se7ret!", which closes the option again without clearing its check mark.
    QTest::keyClicks(g.ebLockPass, "!");
    EXPECT_FALSE(g.cbStartLocked->isEnabled());
    EXPECT_EQ(g.ebLockPass->maxLength(), kv::MaxStoredPasswordLength(40));
    g.Styles->setCurrentIndex(1);

    // The lock option and the style were changed after the last validation, so they reach the
    // draft only through this call.
    g.storePage(p.d);
    EXPECT_TRUE(p.d.options.flag("OPTS_ALLOW"));
    EXPECT_TRUE(p.d.options.flag("OPTS_SAVEINCOMINGTOFOLDER"));
    EXPECT_EQ(p.d.options.str("OPTS_SAVEOUTGOINGFOLDERNAME"), out.path().string());
    EXPECT_EQ(p.d.settings.InSerial, 12345678);
    // The outgoing box was read-only throughout, so its stored 42 comes back unchanged from the
    // padded text.
    EXPECT_EQ(p.d.settings.OutSerial, 42);
    EXPECT_TRUE(p.d.settings.PrependCSIDToFilename && p.d.settings.InUseSerial && p.d.settings.OutUseSerial);
    EXPECT_EQ(p.d.settings.BarStyle, 1);
}

TEST(SetupPages1, FilterPageAddsEditsAndDeletesNumbers) {
    kvtest::SetupFixture f;
    // Inserted before the page is built, since the draft is loaded at that moment.
    ASSERT_EQ(f.exec("filters", "INSERT INTO filters (RJ_FAXNUMBER) VALUES ('5551234'), ('800*')"), 0);
    PageOn<SetupFilterPage> p(f);
    auto& g = p.page;
    ASSERT_EQ(g.dxDBGrid1->rowCount(), 2);
    EXPECT_FALSE(g.dxDBGrid1->isEnabled());  // filtering is off
    g.DBCheckBox4->setChecked(true);
    EXPECT_TRUE(g.dxDBGrid1->isEnabled() && g.Label24->isEnabled() && g.cbNoCSID->isEnabled());
    // The label acts as the Add button: it appends a row at index 2, which the test then fills in.
    g.Label24->click();
    ASSERT_EQ(g.dxDBGrid1->rowCount(), 3);
    g.dxDBGrid1->item(2, 0)->setText("9??5");
    kvtest::screenshot(g, "setup_pages1_filters");
    g.dxDBGrid1->setCurrentCell(0, 0);
    // Row 0 holds 5551234, so that is the number the Delete label works on.
    g.dxDBGrid1->selectRow(0);
    // The answer is set before the click because the question is asked during it. "No" must leave
    // all three rows.
    f.answer(false);
    g.Label25->click();
    EXPECT_EQ(g.dxDBGrid1->rowCount(), 3);
    f.answer(true);
    g.Label25->click();
    EXPECT_EQ(f.prompted(kv::PromptKind::YesNo).back(), "Delete the selected number, Are You Sure ?");
    g.cbNoCSID->setChecked(true);
    EXPECT_TRUE(p.validate());
    ASSERT_EQ(p.d.filters.size(), 2u);
    EXPECT_EQ(p.d.filters[0].str("RJ_FAXNUMBER"), "800*");
    EXPECT_EQ(p.d.filters[1].str("RJ_FAXNUMBER"), "9??5");
    // The deleted number came from the table, so the draft has to remember it apart from the rows
    // that remain.
    EXPECT_EQ(p.d.deletedFilters.size(), 1u);
    EXPECT_TRUE(p.d.options.flag("OPTS_USEFILTER") && p.d.settings.RejectOnNoCSID);
}

TEST(SetupPages1, ClientPageTakesHostNamesOnceWhateverTheirCase) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER) VALUES (1)"), 0);
    PageOn<SetupClientPage> p(f);
    auto& g = p.page;
    EXPECT_EQ(g.ListBox1->count(), 0);
    EXPECT_FALSE(g.lbldelete->isEnabled());
    // An empty client list is allowed, but only after a question, and "No" keeps the user on the
    // page.
    f.answer(false);
    EXPECT_FALSE(p.validate());
    EXPECT_EQ(f.prompted(kv::PromptKind::YesNo).back(), "You have not enabled any network clients, Continue anyway ?");

    // The program's search is the set-up wizard's, which always finds this computer.
    const auto found = f.ctx.networkComputers();
    // The bracket is part of the text searched for, so a computer whose name merely begins with
    // this one's does not count as a match.
    const std::string self = kv::GetLocalComputerName() + "[";
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const std::string& e) { return e.rfind(self, 0) == 0; }))
        << ::testing::PrintToString(found);

    // Found on the network: the part before "[" is the name; names that are no host names stay out.
    f.ctx.networkComputers = [] { return std::vector<std::string>{"PC1 [Sales]", "..\\evil", "Desk2"}; };
    // Takes the place of the user: it starts the search, ticks every name found and accepts. The
    // cast to a reference throws if the page opens any other dialog, so a wrong one cannot go
    // unnoticed.
    f.ctx.runDialog = [](QDialog& dialog) {
        auto& names = dynamic_cast<kv::ui::setup::TFmNetworkNames&>(dialog);
        names.Button1->click();
        for (int i = 0; i < names.ListBox1->count(); ++i) names.ListBox1->item(i)->setCheckState(Qt::Checked);
        kvtest::screenshot(names, "setup_pages1_network_names");
        return int(QDialog::Accepted);
    };
    g.lblShowNames->click();
    // "PC1 [Sales]" is stored as "PC1", and the refused entry does not stop the one after it from
    // being added.
    EXPECT_EQ(kv::ui::setup::SetupClientNames(p.d), (std::vector<std::string>{"PC1", "Desk2"}));
    EXPECT_NE(f.prompted(kv::PromptKind::Warning).back().find("..\\evil"), std::string::npos);
    EXPECT_TRUE(p.d.privacy.empty());  // found clients get their privacy rows from the settings command

    // Typed: refused when empty, not a host name, or already there in another case.
    const std::pair<const char*, const char*> refused[] = {
        {"", "You must enter the computer name to add to the list of enabled network clients"},
        {"pc1", "\"pc1\" is already an enabled network client"},
        {"a/b", "\"a/b\" is not a computer name: use letters, digits and hyphens, with dots between the parts"}};
    for (const auto& [typed, message] : refused) {
        // Each refused entry must also leave the list alone; the count of 3 further down, two
        // found clients and one typed, would show it if one had slipped in.
        g.dxEdit1->setText(typed);
        g.lblAdd->click();
        EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(), message);
    }
    g.dxEdit1->setText("Front-Desk");
    g.lblAdd->click();
    EXPECT_EQ(g.ListBox1->count(), 3);
    EXPECT_TRUE(g.dxEdit1->text().isEmpty());
    ASSERT_EQ(p.d.privacy.size(), 3u);  // a typed client gets its rows, and so does every other
    kvtest::screenshot(g, "setup_pages1_clients");

    // Row 0 is PC1. Deleting it also takes its privacy row away, which brings the rows from three
    // to two.
    g.ListBox1->setCurrentRow(0);
    g.lbldelete->click();
    EXPECT_EQ(kv::ui::setup::SetupClientNames(p.d), (std::vector<std::string>{"Desk2", "Front-Desk"}));
    EXPECT_EQ(p.d.privacy.size(), 2u);
    EXPECT_TRUE(p.validate());
}

TEST(SetupPages1, PrivacyOpensOnThePasswordAndANewPasswordRoundTrips) {
    kvtest::SetupFixture f;
    setAdminPassword(f, "Se7ret");
    PageOn<SetupPrivacyPage> p(f);
    auto& g = p.page;
    // Without modems and clients nothing can be reached.
    EXPECT_TRUE(g.Label124->isVisible());
    EXPECT_FALSE(g.dxPassword->isEnabled());
    // The draft is changed behind the page's back, so pageShown is needed to make it look again
    // and open the password box.
    p.d.addModem("", "");
    // The true asks for the client's privacy rows as well, which the tree and privacy[0] below
    // depend on.
    ASSERT_EQ(kv::ui::setup::SetupAddClientRow(p.d, "PC1", true), SetupAddClient::Added);
    g.pageShown(p.d);
    EXPECT_FALSE(g.Label124->isVisible());
    ASSERT_TRUE(g.dxPassword->isEnabled());
    ASSERT_EQ(g.dxPrivacyTree->topLevelItemCount(), 1);
    // The pointer is used again after the password is typed, so typing must not rebuild the tree.
    auto* row = g.dxPrivacyTree->topLevelItem(0);
    EXPECT_EQ(row->text(0), "PC1");
    EXPECT_EQ(row->checkState(3), Qt::Checked);  // the table's default: received faxes visible
    EXPECT_EQ(row->checkState(5), Qt::Unchecked);

    // One character short, exact, then one too many: the page opens on the second step and has to
    // close again on the third.
    const std::pair<const char*, bool> typing[] = {{"Se7re", false}, {"Se7ret", true}, {"Se7ret!", false}};
    for (const auto& [typed, open] : typing) {
        g.dxPassword->setText(typed);
        for (QWidget* w : std::initializer_list<QWidget*>{g.lblPassword, g.dxPrivacyTree, g.cbAllowDelete,
                                                          g.dxDBHidePrivate})
            EXPECT_EQ(w->isEnabled(), open) << typed;
    }
    g.dxPassword->setText("Se7ret");
    // A tick goes straight into the draft, without storePage, and the cell's text follows it.
    row->setCheckState(5, Qt::Checked);
    EXPECT_TRUE(p.d.privacy[0].flag("ADMIN"));
    EXPECT_EQ(row->text(5), "True");
    kvtest::screenshot(g, "setup_pages1_privacy");

    // Change Password: one character too many is refused, the longest one is kept.
    const std::string longest(static_cast<size_t>(kv::MaxStoredPasswordLength(40)), 'k');
    std::string typedNew;
    f.ctx.runDialog = [&](QDialog& dialog) {
        auto& pw = dynamic_cast<kv::ui::setup::TFmPassword&>(dialog);
        pw.dxOldPass->setText("Se7ret");
        pw.dxNewPass->setText(QString::fromStdString(typedNew));
        pw.dxConfirm->setText(QString::fromStdString(typedNew));
        kvtest::screenshot(pw, "setup_pages1_change_password");
        // A user cannot press a disabled button, so the dialog counts as accepted only if its own
        // checks have enabled it.
        return int(pw.Button1->isEnabled() ? QDialog::Accepted : QDialog::Rejected);
    };
    typedNew = longest + "k";
    g.lblPassword->click();
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(),
              "The new password is too long: use at most " + std::to_string(longest.size()) + " characters");
    // The refusal must leave the old password in force.
    EXPECT_EQ(p.d.adminPassword, "Se7ret");
    typedNew = longest;
    g.lblPassword->click();
    EXPECT_EQ(p.d.adminPassword, longest);
    // After a change the box is emptied and the page locks again, so the new password must be
    // typed to go on.
    EXPECT_TRUE(g.dxPassword->text().isEmpty());
    EXPECT_FALSE(g.dxPrivacyTree->isEnabled());
    // Warnings are shown and recorded, so none of them may contain the password itself.
    for (const auto& w : f.prompted(kv::PromptKind::Warning)) EXPECT_EQ(w.find(longest), std::string::npos);

    p.page.storePage(p.d);
    // Until the commit, the changes live only in the draft; the queries below read what it wrote
    // to the data folder.
    p.d.commit(p.db);
    const auto stored = f.texts("kvsoptions", "SELECT OPTS_PASSWORD FROM kvsoptions").at(0);
    // The stored text must not contain the plain password, yet decoding it must give back all of
    // it. A value cut off by the column would fail the second check.
    EXPECT_EQ(stored.find(longest), std::string::npos);
    EXPECT_EQ(kv::DecodePassword(stored), longest);
    EXPECT_EQ(f.scalar("privacy", "SELECT ADMIN FROM privacy WHERE COMPUTERNAME = 'PC1'"), 1);
    EXPECT_EQ(f.scalar("privacy", "SELECT AVAILABLE FROM privacy WHERE COMPUTERNAME = 'PC1'"), 1);

    // The lock box takes the same longest password.
    kv::db::Tdm dm;
    dm.setDataFolder(f.data.path());
    kv::ui::TFmGetPassword lock(*dm.OptTable);
    EXPECT_EQ(lock.ebPwd->maxLength(), static_cast<int>(longest.size()));
    lock.show();
    // Typed by keys, so a box with a smaller limit would cut the password short and the OK button
    // would stay disabled.
    QTest::keyClicks(lock.ebPwd, QString::fromStdString(longest));
    EXPECT_TRUE(lock.btnOk->isEnabled());
    kvtest::screenshot(lock, "setup_pages1_lock_longest_password");
    // The lock dialog was given a table of dm. It is declared after dm and so is destroyed before
    // it.
    dm.closeAll();
}

TEST(SetupPages1, PriorityPageFollowsTheClientsAndKeepsOneToHundred) {
    kvtest::SetupFixture f;
    ASSERT_EQ(f.exec("clients", "INSERT INTO clients (CLIENT_NAME, CLIENT_PRIORITY) VALUES ('PC1', 5)"), 0);
    PageOn<SetupPriorityPage> p(f);
    auto& g = p.page;
    ASSERT_EQ(g.dxDBGrid2->rowCount(), 1);
    // The client is added to the draft only, so the second row can appear only because pageShown
    // rebuilds the grid.
    kv::ui::setup::SetupAddClientRow(p.d, "PC2", false);
    g.pageShown(p.d);
    ASSERT_EQ(g.dxDBGrid2->rowCount(), 2);
    // The priority is edited in a spin box set into column 1, not in the cell's text. The cast
    // gives null if another widget sits there, hence the ASSERT before it is used.
    auto* spin = qobject_cast<QSpinBox*>(g.dxDBGrid2->cellWidget(0, 1));
    ASSERT_TRUE(spin);
    EXPECT_EQ(spin->value(), 5);
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 100);
    // QSpinBox limits the value to its maximum, so 250 becomes 100, and the change is written to
    // the draft at once.
    spin->setValue(250);
    EXPECT_EQ(p.d.clients[0].num("CLIENT_PRIORITY"), 100);
    kvtest::screenshot(g, "setup_pages1_priorities");
    EXPECT_TRUE(p.validate());
}

TEST(SetupPages1, EmailPageKeepsTlsAndStoresPasswordsOnlyEncoded) {
    kvtest::SetupFixture f;
    PageOn<SetupEmailPage> p(f);
    auto& g = p.page;
    g.ebSmtpServer->setText("mail.example.org");
    // Letters pass the page's check, which only asks whether a port is there; the value stored
    // later is 25.
    g.ebSmtpPort->setText("abc");
    g.rbAuth->setChecked(true);
    EXPECT_TRUE(g.ebSMTPUserName->isEnabled() && !g.ebPopServer->isEnabled());
    g.ebSMTPUserName->setText("fax");
    // Server, port and user are filled, so the SMTP password is the only thing the message may
    // name.
    EXPECT_FALSE(p.validate());
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(),
              "Email Settings:\n\nOne of more of these settings are missing or incorrect:\n\nSmtp Password");
    g.ebsmtppassword->setText("Sm7pSecret");
    g.rbPopAuth->setChecked(true);
    g.ebPopServer->setText("pop.example.org");
    g.ebPopUserName->setText("fax");
    g.ebPopPassword->setText("P0pSecret");
    g.cbUseSSL->setChecked(true);
    kvtest::screenshot(g, "setup_pages1_email");
    EXPECT_TRUE(p.validate());
    g.rbNoAuth->setChecked(true);
    EXPECT_TRUE(p.validate());
    EXPECT_TRUE(g.cbUseSSL->isChecked());  // encryption is not tied to authentication
    EXPECT_TRUE(p.d.settings.SmtpUseSSL);
    // This is the "abc" entered at the start: it was accepted and is stored as 25.
    EXPECT_EQ(p.d.settings.F2EmailSmtpPort, 25);
    EXPECT_EQ(p.d.settings.F2EmailSmtpAuth, 0);
    g.ebSmtpPort->clear();
    EXPECT_FALSE(p.validate());
    EXPECT_EQ(f.prompted(kv::PromptKind::Warning).back(), "Email Settings:\n\nThe followin setting is missing:\n\nSmtp Port");
    // Focus can be observed only in an active window, which the platform may not provide, so the
    // check is skipped when the window is inactive.
    EXPECT_TRUE(g.ebSmtpPort->hasFocus() || !g.isActiveWindow());
    g.ebSmtpPort->setText("587");

    ASSERT_TRUE(p.validate());
    p.d.commit(p.db);
    // The settings file is searched as raw text, so a password written in plain under any key
    // would be found.
    const std::string file = f.settingsFile();
    for (const char* secret : {"Sm7pSecret", "P0pSecret"}) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    // Authentication is off by now, yet both passwords are still stored and decode to what was
    // typed.
    EXPECT_EQ(kv::DecodePassword(f.setting("F2Email", "SmtpPass")), "Sm7pSecret");
    EXPECT_EQ(kv::DecodePassword(f.setting("F2Email", "PopPass")), "P0pSecret");
    EXPECT_EQ(f.setting("F2Email", "SmtpPort"), "587");
    EXPECT_EQ(f.setting("F2Email", "SmtpUseSSL"), "1");
    // Both test passwords contain "Secret", so one search through all the prompts covers them.
    for (const auto& r : f.prompts->records()) EXPECT_EQ(r.text.find("Secret"), std::string::npos) << r.text;
}

TEST(SetupPages1, PrintingPageChecksThePrinterAndTheModemsPrinting) {
    kvtest::SetupFixture f;
    // All three print options start on, so the part without printers can show each of them being
    // turned off. The empty printer name means none has been chosen yet.
    ASSERT_EQ(f.exec("kvsoptions", "UPDATE kvsoptions SET OPTS_PRINTINCOMIING = 1, OPTS_PRINTACKNOWLEDGEMENT = 1, "
                                   "OPTS_ALWAYSPRINTRECEIPT = 1, OPTS_PAPERSIZE = 2, OPTS_PRINTERNAME = ''"),
              0);
    // A modem that does not print incoming faxes is what raises the question further down.
    ASSERT_EQ(f.exec("kvmodems", "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_PRINTINCOMING) VALUES (1, 0)"), 0);
    {
        // CUPS without queues: nothing can print, so the three print options go off.
        f.ctx.printers = [] { return std::vector<std::string>{}; };
        f.ctx.defaultPrinter = [] { return std::string(); };
        // This page lives in a block of its own and commits nothing, so the second page loads the
        // three options still switched on.
        PageOn<SetupPrintingPage> p(f);
        EXPECT_EQ(p.page.Printerlist->count(), 0);
        EXPECT_TRUE(p.validate());
        for (const char* c : {"OPTS_PRINTINCOMIING", "OPTS_PRINTACKNOWLEDGEMENT", "OPTS_ALWAYSPRINTRECEIPT"})
            EXPECT_FALSE(p.d.options.flag(c)) << c;
        EXPECT_FALSE(p.page.dbAutoPrint->isChecked() || p.page.dbPrintAck->isChecked());
        // With automatic printing already turned off, the question about the modem has no reason
        // to appear.
        EXPECT_TRUE(f.prompted(kv::PromptKind::OkCancel).empty());
        kvtest::screenshot(p.page, "setup_pages1_printing_no_printers");
    }
    f.ctx.printers = [] { return std::vector<std::string>{"Office Laser", "Colour Inkjet"}; };
    f.ctx.defaultPrinter = [] { return std::string("Office Laser"); };
    PageOn<SetupPrintingPage> p(f);
    auto& g = p.page;
    EXPECT_EQ(g.lblPaperSize->text(), "Paper Size: Always Use A4 Size");
    // No printer name is stored, so the list shows no selection at all instead of quietly picking
    // the first printer.
    EXPECT_EQ(g.Printerlist->currentIndex(), -1);
    EXPECT_TRUE(g.cbPrintAckOKOnly->isEnabled());
    // Printing only successful acknowledgements makes sense only while acknowledgements are
    // printed, so that box follows this one.
    g.dbPrintAck->setChecked(false);
    EXPECT_FALSE(g.cbPrintAckOKOnly->isEnabled());
    // Automatic printing while a modem prints nothing asks; Cancel keeps the page.
    f.answer(false);
    EXPECT_FALSE(p.validate());
    EXPECT_EQ(f.prompted(kv::PromptKind::OkCancel).back(), SetupModemPrintingQuestion());
    EXPECT_EQ(p.d.options.str("OPTS_PRINTERNAME"), "Office Laser");  // no choice: the default printer
    f.answer(true);
    // The second entry differs from the default printer, so the stored name can only come from the
    // choice.
    g.Printerlist->setCurrentIndex(1);
    EXPECT_TRUE(p.validate());
    EXPECT_EQ(p.d.options.str("OPTS_PRINTERNAME"), "Colour Inkjet");

    f.ctx.runDialog = [](QDialog& dialog) {
        auto& paper = dynamic_cast<kv::ui::setup::TFmPrinterPaperSize&>(dialog);
        // The buttons count from 0 and the sizes from 1, so the button at 5 gives size 6, the
        // original size without scaling.
        paper.buttons.at(5)->click();
        kvtest::screenshot(paper, "setup_pages1_paper_size");
        return int(QDialog::Accepted);
    };
    g.lblPaperSize->click();
    EXPECT_EQ(p.d.options.num("OPTS_PAPERSIZE"), 6);
    EXPECT_EQ(g.lblPaperSize->text(), "Paper Size: Original Size (no scaling)");
    kvtest::screenshot(g, "setup_pages1_printing");
}

TEST(SetupPages1, PermissionsPageStoresItsChoice) {
    kvtest::SetupFixture f;
    PageOn<SetupPermissionsPage> p(f);
    // The note promises what the server grants: full control to the fax group, nobody else.
    std::vector<std::string> notes;
    // The note is found by its wording. Comparing the whole list afterwards also makes sure that
    // exactly one label makes this promise.
    for (QLabel* l : p.page.findChildren<QLabel*>())
        if (l->text().contains("full control")) notes.push_back(l->text().toStdString());
    EXPECT_EQ(notes, std::vector<std::string>{
                         "The fax server software will automatically grant the fax group full control on its data "
                         "folders (the group named by FaxGroup in the settings file, else the data folder's own "
                         "group).   If you check the option below, no permissions will be set on any folders and you "
                         "will be responsible for setting your own security and permissions.  Do not set this option "
                         "unless security is a concern."});
    EXPECT_FALSE(p.page.cbNoPermissions->isChecked());
    // The option is off to begin with, so the flag checked at the end can only come from this tick
    // passing through storePage.
    p.page.cbNoPermissions->setChecked(true);
    kvtest::screenshot(p.page, "setup_pages1_permissions");
    EXPECT_TRUE(p.validate());
    EXPECT_TRUE(p.d.settings.NoSetPermissions);
}

}  // namespace
