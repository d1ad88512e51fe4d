/*
 * Checks how modem init strings, chip families, chart colours and per-modem settings are worked
 * out. The first two tests need no settings: one runs tables through pure functions, the other
 * holds the shipped modems.ini against the family numbers. The last runs on CleanHome and is order
 * dependent, since each write to the settings file changes what the following reads return.
 */
#include "storage/modemsini.h"

#include <gtest/gtest.h>

#include "platform/inifile.h"
#include "settings_fixture.h"

using namespace kv;

namespace {

TEST(ModemTypes, InitStringRewriteAndChipFamily) {
    // Matching ignores case but the replacement is upper case, and &H1&R2&I0 is replaced as one
    // group. Only the first occurrence changes, so AT&K3&K3 keeps its second &K3.
    struct Rewrite {
        const char* in;
        const char* out;
    } rewrites[] = {
        {"AT&F&K3\\Q3", "AT&F&K4\\Q1"}, {"at&h1&r2&i0", "at&H2"}, {"AT&H1&R2&I0", "AT&H2"},
        {"AT&K3&K3", "AT&K4&K3"},       {"ATZ", "ATZ"},           {"", ""},
    };
    for (const auto& r : rewrites) EXPECT_EQ(AdjustInitStringForSoftwareFlow(r.in), r.out) << r.in;

    // One name can fit several families, so the order of the tests in the function matters:
    // "Motorola SM56 USR" must give 14 despite its USR, and SoftK56 gives 13 with Conexant but 10
    // with Rockwell.
    struct Family {
        const char* name;
        int32_t family;
    } families[] = {
        {"U.S. Robotics 56K", 3}, {"Conexant SoftK56 Data,Fax", 13}, {"Conexant HCF", 10},
        {"Motorola SM56 USR", 14}, {"Generic 56k", 10},               {"PCTEL HSP", 9},
        {"Lucent Win Modem", 11},  {"LT WinModem", 11},               {"Rockwell SoftK56", 10},
    };
    for (const auto& f : families) EXPECT_EQ(GetModemChipFamily(f.name), f.family) << f.name;

    EXPECT_EQ(ModemChartColor(12), (RgbColor{0, 0, 128}));
    EXPECT_EQ(ModemChartColor(2), ModemChartColor(12));
    EXPECT_EQ(ModemChartColor(30), (RgbColor{255, 0, 0}));
}

TEST(ModemTypes, ShippedFileNamesTheChipFamilies) {
    const IniFile shipped(kvtest::programDir() / "modems.ini");
    const auto names = shipped.sectionValues("modems");
    ASSERT_GE(names.size(), 15u);
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i].first, std::to_string(i)) << "consecutive type numbers from 0";
        EXPECT_FALSE(shipped.readString("sending", names[i].first).empty());
        EXPECT_FALSE(shipped.readString("receiving", names[i].first).empty());
    }
    // The family number doubles as the type number in the shipped file, so renaming or renumbering
    // one of these entries breaks the lookup.
    for (int family : {3, 9, 10, 11, 13, 14})
        EXPECT_EQ(GetModemChipFamily(shipped.readString("modems", std::to_string(family))), family) << family;
}

using ModemSections = CleanHome;

TEST_F(ModemSections, PerModemSectionsOfTheSettingsFile) {
    EXPECT_EQ(ReadModemsIniEntry(0, "modems"), "Shipped Modem");
    EXPECT_EQ(ReadModemsIniEntry(1, "modems"), "");

    EXPECT_TRUE(GetEventWord(3));
    EXPECT_FALSE(GetSoftwareFlow(3));
    SetEventWord(3, false);
    SetSoftwareFlow(3, true);
    EXPECT_FALSE(GetEventWord(3));
    // The rewrite depends on the modem's own flag: modem 3 has it set, modem 4 does not and keeps
    // its string.
    EXPECT_EQ(AdjustInitStringForFlowControl(3, "AT&K3"), "AT&K4");
    EXPECT_EQ(AdjustInitStringForFlowControl(4, "AT&K3"), "AT&K3");

    // No general command stored yet: empty (the "ATZ" default is not applied here).
    EXPECT_EQ(GetModemResetCommand(5), "");
    Settings().ModemResetCommand = "ATZ0";
    EnsureModemResetCommands({1, 5});
    EXPECT_EQ(GetModemResetCommand(5), "ATZ0");
    SetModemResetCommand(5, "");
    IniFile(iniPath()).writeString("settings", "ModemResetCommand", "AT&F");
    EXPECT_EQ(GetModemResetCommand(5), "") << "an empty entry is the modem's own command";
    // Modem 7 has no entry and falls back to the general command in the file, not to the ATZ0
    // still held in Settings().
    EXPECT_EQ(GetModemResetCommand(7), "AT&F");
    // The section exists: nothing is added for modems without entry.
    EnsureModemResetCommands({7});
    EXPECT_FALSE(IniFile(iniPath()).valueExists("ResetCommands", "modem7"));
}

}  // namespace
