// The settings dialog's general, filter, client, privacy, e-mail, printing, priority and
// permission pages: their rules as tables of cases, then each page on a real data folder
// under the offscreen platform, pictured.
#include <gtest/gtest.h>

#include "ui/setup/pagerules1.h"

#include "storage/passwords.h"
#include "support/tempdir.h"

#include <filesystem>

namespace {

using namespace kv::ui::setup;

TEST(SetupPages1Rules, EmailCheckSaysWhatIsMissing) {
    const std::string heading = "Email Settings:\n\nOne of more of these settings are missing or incorrect:\n\n";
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
        void (*change)(SetupEmailFields&);
        std::optional<std::string> message;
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
        SetupEmailFields f = full;
        c.change(f);
        const auto problem = SetupCheckEmail(f);
        EXPECT_EQ(problem ? std::optional(problem->message) : std::nullopt, c.message);
        if (problem) EXPECT_EQ(problem->focusPort, c.focusPort);
    }
}

TEST(SetupPages1Rules, EmailStoredValues) {
    const std::pair<const char*, int32_t> ports[] = {{"587", 587}, {" 465 ", 465}, {"abc", 25}, {"", 25},
                                                    {"25x", 25},   {"99999999999", 25}};
    for (const auto& [text, port] : ports) EXPECT_EQ(SetupSmtpPort(text), port) << text;
    EXPECT_EQ(SetupSmtpAuth(0), 0);
    EXPECT_EQ(SetupSmtpAuth(1), 1);
    EXPECT_EQ(SetupSmtpAuth(2), 2);
    EXPECT_EQ(SetupSmtpAuth(-1), 2);
    EXPECT_FALSE(SetupAuthEnables(0).smtpUser || SetupAuthEnables(0).pop);
    EXPECT_TRUE(SetupAuthEnables(1).smtpUser && !SetupAuthEnables(1).pop);
    EXPECT_TRUE(!SetupAuthEnables(2).smtpUser && SetupAuthEnables(2).pop);
}

TEST(SetupPages1Rules, SaveFoldersMustExist) {
    kvtest::TempDir dir;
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
    const Case cases[] = {
        {false, gone, false, gone, std::nullopt}, {true, there, true, there, std::nullopt},
        {true, gone, true, gone, in},             {true, "", false, gone, in},
        {false, gone, true, gone, out},           {true, there, true, "", out},
    };
    for (const auto& c : cases) {
        const auto p = SetupCheckSaveFolders(c.saveIn, c.inFolder, c.saveOut, c.outFolder);
        EXPECT_EQ(p ? std::optional(p->message) : std::nullopt, c.message) << c.inFolder << " / " << c.outFolder;
        if (p) EXPECT_EQ(p->outgoing, *c.message == out);
    }
}

TEST(SetupPages1Rules, SerialBoxes) {
    for (const char* ok : {"", "0", "00000042", "12345678"}) EXPECT_TRUE(SetupSerialTextAllowed(ok)) << ok;
    for (const char* bad : {"123456789", "12a", "-1", " 1"}) EXPECT_FALSE(SetupSerialTextAllowed(bad)) << bad;
    EXPECT_EQ(SetupSerialFromText("00000042", 7), 42);
    EXPECT_EQ(SetupSerialFromText("", 7), 7);  // an emptied box keeps the stored number
    EXPECT_EQ(SetupSerialFromText("99999999", 7), 99999999);

    const auto on1 = SetupFolderGroup(true, true, 1), on5 = SetupFolderGroup(true, true, 5);
    EXPECT_TRUE(on1.optionsEnabled && on1.serialBoxEnabled && !on1.serialBoxReadOnly);
    EXPECT_TRUE(on5.serialBoxEnabled && on5.serialBoxReadOnly);
    EXPECT_FALSE(SetupFolderGroup(true, false, 1).serialBoxEnabled);
    const auto off = SetupFolderGroup(false, true, 1);
    EXPECT_FALSE(off.optionsEnabled || off.serialBoxEnabled);
}

TEST(SetupPages1Rules, ClientNamesAreHostNamesComparedWithoutCase) {
    for (const char* ok : {"PC1", "pc-1", "office.example.org", "a", "x1-y2.z3"})
        EXPECT_TRUE(SetupValidClientName(ok)) << ok;
    for (const char* bad : {"", "PC 1", "PC1 ", "../etc", "a/b", "a\\b", "-pc", "pc-", "a..b", ".pc", "pc.",
                            "pc_1", "pc*", "PC1[x]", "\xC3\xA9t\xC3\xA9"})
        EXPECT_FALSE(SetupValidClientName(bad)) << bad;
    EXPECT_TRUE(SetupValidClientName(std::string(63, 'a')));
    EXPECT_FALSE(SetupValidClientName(std::string(64, 'a')));
    EXPECT_FALSE(SetupValidClientName(std::string(63, 'a') + "." + std::string(63, 'b'), 100));

    const std::vector<std::string> names = {"PC1", "Office"};
    struct Case {
        const char* name;
        SetupAddClient result;
    } cases[] = {{"PC2", SetupAddClient::Added},     {"pc1", SetupAddClient::Duplicate},
                 {"OFFICE", SetupAddClient::Duplicate}, {"", SetupAddClient::Empty},
                 {"bad name", SetupAddClient::Invalid}};
    for (const auto& c : cases) {
        EXPECT_EQ(SetupCheckNewClient(c.name, names), c.result) << c.name;
        EXPECT_EQ(SetupAddClientMessage(c.result, c.name).empty(), c.result == SetupAddClient::Added);
    }
    EXPECT_EQ(SetupAddClientMessage(SetupAddClient::Empty, ""),
              "You must enter the computer name to add to the list of enabled network clients");

    const std::pair<const char*, const char*> found[] = {
        {"PC1 [Accounts]", "PC1"}, {"PC2[x]", "PC2"}, {"PC3", "PC3"}, {"[x]", ""}, {" PC4 ", "PC4"}};
    for (const auto& [entry, name] : found) EXPECT_EQ(SetupNetworkClientName(entry), name) << entry;
}

TEST(SetupPages1Rules, PrivacyOpensOnTheExactPasswordOnly) {
    EXPECT_TRUE(SetupPasswordUnlocks("Se7ret", "Se7ret"));
    EXPECT_FALSE(SetupPasswordUnlocks("Se7ret!", "Se7ret"));
    EXPECT_FALSE(SetupPasswordUnlocks("se7ret", "Se7ret"));
    EXPECT_FALSE(SetupPasswordUnlocks("", ""));
    EXPECT_TRUE(SetupPrivacyGateOpen(true, true));
    EXPECT_FALSE(SetupPrivacyGateOpen(true, false));
    EXPECT_FALSE(SetupPrivacyGateOpen(false, true));
}

TEST(SetupPages1Rules, NewPasswordMustFitItsColumnAndReadBack) {
    const std::string longest(static_cast<size_t>(kv::MaxStoredPasswordLength(40)), 'p');
    EXPECT_FALSE(SetupNewPasswordProblem(longest, 40));
    EXPECT_EQ(SetupNewPasswordProblem(longest + "p", 40),
              "The new password is too long: use at most " + std::to_string(longest.size()) + " characters");
    EXPECT_FALSE(SetupNewPasswordProblem("\xE2\x82\xAC" + longest.substr(1), 40));  // a euro sign is one character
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
        const auto r = SetupCheckPrinter(c.printers, c.chosen, c.def);
        EXPECT_EQ(r.outcome, c.outcome) << c.chosen << "/" << c.def;
        EXPECT_EQ(r.printer, c.stored);
    }
    const std::pair<int, const char*> captions[] = {{1, "Paper Size: Always Use Letter Size"},
                                                    {2, "Paper Size: Always Use A4 Size"},
                                                    {3, "Paper Size: Always Use Legal Size"},
                                                    {4, "Paper Size: Select Letter or Legal Size"},
                                                    {5, "Paper Size: Select A4 or Legal Size"},
                                                    {6, "Paper Size: Original Size (no scaling)"},
                                                    {0, "Paper Size:"},
                                                    {7, "Paper Size:"}};
    for (const auto& [size, caption] : captions) EXPECT_EQ(SetupPaperSizeCaption(size), caption);
    EXPECT_EQ(SetupClampPriority(0), 1);
    EXPECT_EQ(SetupClampPriority(50), 50);
    EXPECT_EQ(SetupClampPriority(101), 100);
}

}  // namespace
