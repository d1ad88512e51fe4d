/*
 * Checks the life of the settings file: its creation, migration, loading with defaults, saving and
 * failed writes. Most tests write or inspect kvserver.ini directly, call the loader or saver, then
 * compare the shared Settings() values or read the file back. Those values and the settings path
 * outlive a single call, so tests drop them through ProcessState to imitate a new start. Dates
 * rest on the fixture's fixed clock, 15 March 2024 at 09:30.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "platform/inifile.h"
#include "platform/prompter.h"
#include "storage/funcs.h"
#include "storage/passwords.h"
#include "settings_fixture.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

using SettingsFile = CleanHome;

// Asking for the path is enough to create the folder and the file and to copy modems.ini from the
// program folder.
TEST_F(SettingsFile, CleanHomeMakesFolderFileAndCopiesModemTypesOnce) {
    const std::string path = GetSettingsIniPath();
    EXPECT_EQ(path, iniPath().string());
    EXPECT_EQ(SettingsFolder, settingsFolder().string());
    EXPECT_EQ(kvtest::readFile(iniPath()), "[settings]\nDataPath=\n");
    struct stat st {};
    ASSERT_EQ(stat(iniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(kvtest::readFile(settingsFolder() / "modems.ini"), "[modems]\n0=Shipped Modem\n");

    // A modems.ini of the administrator's own is never overwritten.
    kvtest::writeFile(settingsFolder() / "modems.ini", "[modems]\n0=Mine\n");
    // Without forgetting, the next call could answer from the remembered path and never reach the
    // copy step being checked.
    kvtest::ProcessState::forgetSettings();
    GetSettingsIniPath();
    EXPECT_EQ(kvtest::readFile(settingsFolder() / "modems.ini"), "[modems]\n0=Mine\n");

    // First start: the prompter's choice becomes the data folder and is stored.
    auto p = std::make_shared<HeadlessPrompter>(HeadlessPrompter::Answers{false, false, {}, "/srv/fax data"},
                                                [](PromptKind, const std::string&) {});
    // The test keeps its own pointer to the prompter so that it can count the questions
    // afterwards.
    state.prompter(p);
    EXPECT_EQ(ChooseDataPath(), "/srv/fax data");
    EXPECT_EQ(ReadDataPath(), "/srv/fax data");
    EXPECT_EQ(ChooseDataPath(), "/srv/fax data");
    EXPECT_EQ(p->records().size(), 1u) << "asked on the very first start only";
}

// ReadDataPath is the first settings call here, so it has to trigger the migration itself. The old
// file uses CRLF line ends, and the carriage return must not end up in the path.
TEST_F(SettingsFile, OldFileIsMigratedOnce) {
    fs::create_directories(settingsFolder());
    kvtest::writeFile(settingsFolder() / "kv2kserver.ini", "[settings]\r\nDataPath=C:\\faxserver\r\n");
    EXPECT_EQ(ReadDataPath(), "C:\\faxserver");
    EXPECT_TRUE(fs::exists(settingsFolder() / "kv2kserver.ini")) << "the old file stays";
    // Both present: the new one is used, the old one ignored.
    WriteDataPath("/srv/fax");
    kvtest::writeFile(settingsFolder() / "kv2kserver.ini", "[settings]\r\nDataPath=D:\\other\r\n");
    // Makes the next read choose between the two files afresh.
    kvtest::ProcessState::forgetSettings();
    EXPECT_EQ(ReadDataPath(), "/srv/fax");
}

// Loads from a file that holds only an empty DataPath, then saves, reloads and compares the whole
// structure.
TEST_F(SettingsFile, EmptyFileLoadsEveryDefaultAndSaveLoadIsIdentity) {
    LoadSettings();
    const SettingsVariables& s = Settings();
    EXPECT_EQ(s.BarStyle, 3);
    EXPECT_EQ(s.PopPort, 110);
    EXPECT_EQ(s.RASmtpPort, 25);
    EXPECT_EQ(s.HTMLColor, "#0000FF");
    EXPECT_EQ(s.HTMLFont, "Tahoma");
    EXPECT_EQ(s.HTMLFTPPort, 21);
    EXPECT_EQ(s.HTMLFile, "faxreport.htm");
    EXPECT_EQ(s.RAMaxPages, 200) << "pages one gateway fax may have";
    EXPECT_EQ(s.AutoArchiveSentDays, 30);
    EXPECT_EQ(s.AutoArchiveName, "Default Archive");
    EXPECT_EQ(s.LastArchive, "Default Archive");
    EXPECT_EQ(s.ManualBackupPackLevel, 4);
    EXPECT_EQ(s.AutoBackupInterval, 7);
    EXPECT_EQ(s.ModemResetCommand, "ATZ");
    EXPECT_TRUE(s.ManageScreenSavers);
    EXPECT_EQ(s.OutSerial, 1);
    EXPECT_EQ(s.InSerial, 1);
    EXPECT_EQ(s.F2EmailSmtpPort, 25);
    EXPECT_TRUE(s.OutGoingDoDaily);
    EXPECT_TRUE(s.IncomingDoDaily);
    EXPECT_EQ(s.IncomingInterval, 7);
    EXPECT_EQ(s.IncomingFaxAgeInDays, 30);
    EXPECT_EQ(s.IncomingFirstPurgeDate, today());
    EXPECT_EQ(s.OutgoingFirstPurgeDate, today());
    // With nothing stored, the time of day comes from the clock, here 09:30.
    EXPECT_DOUBLE_EQ(s.OutgoingPerformTime, timeOf(now()));
    EXPECT_EQ(s.AutoBackupNextDateTime, today()) << "a planned backup in the past moves to today";
    EXPECT_FALSE(s.NoSetPermissions);

    // A copy is needed because s refers to the live values, which SaveSettings itself changes.
    const SettingsVariables loaded = Settings();
    SaveSettings();
    const IniFile ini(iniPath());
    EXPECT_EQ(ini.readString("Remote Assistant", "HTMLColor"), "#0000FF");
    EXPECT_EQ(ini.readString("Archive Manager", "LastArchive"), "Default Archive");
    EXPECT_EQ(ini.readString("AutoPurge", "OutgoingFirstPUrgeDate"), "03/15/2024");
    EXPECT_EQ(ini.readString("settings", "AppIniFile"), iniPath().string());
    EXPECT_EQ(ini.readString("settings", "DataPath", "<none>"), "") << "the data folder entry is kept";
    // The order of the sections in the file is checked too, not only their presence.
    EXPECT_EQ(ini.sections(), (std::vector<std::string>{"settings", "VersionHistory", "Remote Assistant",
                                                        "Archive Manager", "AutoPurge", "F2Email"}));
    // Clears the values in memory so that the comparison below sees only what came back from the
    // file.
    kvtest::ProcessState::forgetSettingValues();
    LoadSettings();
    SettingsVariables expected = loaded;
    expected.SmtpPassEncoded = expected.PopPassEncoded = true;  // the saver always sets them
    EXPECT_TRUE(Settings() == expected);
}

// Each row replaces the whole settings file, loads it and checks one rule for odd, empty or
// damaged values.
TEST_F(SettingsFile, ValueCasesReadAsTheirKinds) {
    struct Case {
        const char* name;
        const char* file;
        std::function<bool(const SettingsVariables&)> check;
    };
    // Unreadable or empty numbers fall back to the setting's default, not to zero. The word "no"
    // is no boolean, so ManageScreenSavers keeps its default of true, while any unreadable date
    // here gives 0. A planned backup from an earlier day moves to today with its time kept: 03/12
    // at 02:00 becomes 03/15 at 02:00, although the clock already shows 09:30.
    const Case cases[] = {
        {"hex integer", "[Remote Assistant]\nPopPort=0x1F\n", [](auto& s) { return s.PopPort == 31; }},
        {"boolean 2", "[settings]\nSplitPages=2\n", [](auto& s) { return s.SplitPages; }},
        {"boolean word", "[settings]\nManageScreenSavers=no\n", [](auto& s) { return s.ManageScreenSavers; }},
        {"bad integer", "[AutoPurge]\nIncomingInterval=seven\n", [](auto& s) { return s.IncomingInterval == 7; }},
        {"empty integer", "[Remote Assistant]\nHTMLFTPPort=\n", [](auto& s) { return s.HTMLFTPPort == 21; }},
        {"bad date", "[settings]\nAutoBackupStartTime=soon\n", [](auto& s) { return s.AutoBackupStartTime == 0; }},
        {"good date", "[settings]\nAutoBackupStartTime=04/01/2024 02:00:00\n",
         [](auto& s) { return s.AutoBackupStartTime == encodeDateTime({2024, 4, 1, 2, 0, 0}); }},
        {"Settings is settings", "[Settings]\nModemResetCommand=AT&F\nBar Style=4\n",
         [](auto& s) { return s.ModemResetCommand == "AT&F" && s.BarStyle == 4; }},
        {"windows-1252", "[Remote Assistant]\nHTMLCompany=Caf\xE9 Soci\xE9t\xE9\n",
         [](auto& s) { return s.HTMLCompany == "Caf\xC3\xA9 Soci\xC3\xA9t\xC3\xA9"; }},
        {"empty colour", "[Remote Assistant]\nHTMLColor=\n", [](auto& s) { return s.HTMLColor == "#0000FF"; }},
        {"empty texts give their defaults",
         "[Remote Assistant]\nHTMLFont=\nHTMLFile=\nHTMLCompany=\n[settings]\nModemResetCommand=\n"
         "[Archive Manager]\nAutoArchiveName=\nLastArchive=\n",
         [](auto& s) {
             return s.HTMLFont == "Tahoma" && s.HTMLFile == "faxreport.htm" && s.HTMLCompany.empty() &&
                    s.ModemResetCommand == "ATZ" && s.AutoArchiveName == "Default Archive" &&
                    s.LastArchive == "Default Archive";
         }},
        {"missing archive", "[Archive Manager]\nLastArchive=Gone\n",
         [](auto& s) { return s.LastArchive == "Default Archive"; }},
        {"backup time kept", "[settings]\nAutoBackupNextDateTime=03/12/2024 02:00:00\n",
         [](auto& s) { return s.AutoBackupNextDateTime == encodeDateTime({2024, 3, 15, 2, 0, 0}); }},
        {"future backup kept", "[settings]\nAutoBackupNextDateTime=03/20/2024 02:00:00\n",
         [](auto& s) { return s.AutoBackupNextDateTime == encodeDateTime({2024, 3, 20, 2, 0, 0}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Creates the settings folder on the first round, so that the file can be written into it.
        GetSettingsIniPath();
        kvtest::writeFile(iniPath(), c.file);
        // Keeps values loaded for the previous row from showing up in this one.
        kvtest::ProcessState::forgetSettingValues();
        LoadSettings();
        EXPECT_TRUE(c.check(Settings()));
    }
}

TEST_F(SettingsFile, PasswordsAreStoredEncodedAndPlainF2EmailValuesStillRead) {
    GetSettingsIniPath();
    // The F2Email section has a flag beside each password saying whether it is encoded; the Remote
    // Assistant section has none. The single byte E9 is Windows-1252 and must arrive as the two
    // UTF-8 bytes C3 A9.
    kvtest::writeFile(iniPath(), "[F2Email]\nPopPassEncoded=0\nPopPass=plain\xE9\nSmtpPassEncoded=1\nSmtpPass=" +
                                     EncodePassword("smtp") + "\n[Remote Assistant]\nPopPass=" +
                                     EncodePassword("gateway") + "\nSmtpPass=notencoded\n");
    LoadSettings();
    EXPECT_EQ(Settings().F2EmailPopPass, "plain\xC3\xA9");
    EXPECT_EQ(Settings().F2EmailSmtpPass, "smtp");
    EXPECT_EQ(Settings().RAPopPass, "gateway");
    EXPECT_NE(Settings().RASmtpPass, "notencoded") << "no flag key: always decoded";
    SaveSettings();
    const IniFile ini(iniPath());
    // The flag must change together with the value: left at 0, the next load would take the
    // encoded text for the password itself.
    EXPECT_EQ(ini.readString("F2Email", "PopPassEncoded"), "1");
    EXPECT_EQ(DecodePassword(ini.readString("F2Email", "PopPass")), "plain\xC3\xA9");
    // Six characters of one byte each are padded to 8 bytes, and Base64 turns 8 bytes into 12
    // characters.
    EXPECT_EQ(ini.readString("F2Email", "PopPass").size(), 12u);
    EXPECT_EQ(DecodePassword(ini.readString("Remote Assistant", "PopPass")), "gateway");
    // Searches the raw file, so a plain copy under another key would be found as well.
    EXPECT_EQ(kvtest::readFile(iniPath()).find("plain"), std::string::npos);
}

// Tries the date rule alone first, then through the loader and saver, and last the backup
// schedule.
TEST_F(SettingsFile, PurgeAndBackupDatesFollowTheRules) {
    // Dates count in days, so t - 3 is three days earlier and 0.25 is six hours.
    const TDateTime t = encodeDateTime({2024, 3, 15, 0, 0, 0});
    struct Case {
        const char* name;
        bool doPurge, daily;
        int interval;
        TDateTime last, stored;
        bool saving;
        TDateTime expected;
    };
    // With purging off the stored date stays, even 400 days back. A daily purge is due today, and
    // moves to tomorrow only when saving with a last purge equal to today's midnight; noon does
    // not count. Otherwise the interval is added to the day of the last purge: t - 3 + 0.25 loses
    // its six hours and gives t + 4, while t - 10 + 7 lies in the past and becomes t.
    const Case cases[] = {
        {"off keeps stored", false, true, 7, t - 3, t - 400, false, t - 400},
        {"never purged", true, false, 7, 0, 0, false, t},
        {"daily at load", true, true, 7, t, 0, false, t},
        {"daily at save, purged today", true, true, 7, t, 0, true, t + 1},
        {"daily at save, purged earlier", true, true, 7, t - 1, 0, true, t},
        {"daily at save, purged today at noon", true, true, 7, t + 0.5, 0, true, t},
        {"every 7 days, 3 ago", true, false, 7, t - 3 + 0.25, 0, false, t + 4},
        {"every 7 days, 10 ago", true, false, 7, t - 10, 0, false, t},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NextPurgeDate(c.doPurge, c.daily, c.interval, c.last, c.stored, t, c.saving), c.expected) << c.name;

    // Through the loader and saver on the injected clock.
    GetSettingsIniPath();
    kvtest::writeFile(iniPath(), "[AutoPurge]\nDoIncoming=1\nIncomingDoDaily=1\nIncomingLastPurgeDate=03/15/2024\n"
                                 "DoOutgoing=0\nOutgoingNextPurgeDate=01/01/2020\n");
    LoadSettings();
    EXPECT_EQ(Settings().IncomingNextPurgeDate, today());
    // Outgoing purging is off, so a date years in the past comes through loading unchanged.
    EXPECT_EQ(Settings().OutgoingNextPurgeDate, encodeDateTime({2020, 1, 1}));
    SaveSettings();
    // Saving also updates the live value: the last purge was today, so the next one is tomorrow.
    EXPECT_EQ(Settings().IncomingNextPurgeDate, today() + 1);
    EXPECT_EQ(IniFile(iniPath()).readString("AutoPurge", "IncomingNextPurgeDate"), "03/16/2024");

    // The backup schedule moves on by its interval and records the old folder.
    Settings().AutoBackupBasePath = "/backups";
    Settings().AutoBackFrequency = 1;
    Settings().AutoBackupInterval = 7;
    Settings().AutoBackupStartTime = encodeDateTime({2024, 3, 15, 2, 0, 0});
    Settings().AutoBackupNextDateTime = Settings().AutoBackupStartTime;
    // Also writes the settings file, as the last check of this test reads the new date there
    // without a SaveSettings call.
    ScheduleNextAutoBackup();
    // The folder name is the base path followed by month, day and year.
    EXPECT_EQ(Settings().AutoBackupLastLocation, "/backups/03152024");
    // Seven days are added to 15 March, and the time of 02:00 is kept.
    EXPECT_EQ(Settings().AutoBackupNextDateTime, encodeDateTime({2024, 3, 22, 2, 0, 0}));
    EXPECT_EQ(Settings().AutoBackupStartTime, Settings().AutoBackupNextDateTime);
    EXPECT_EQ(IniFile(iniPath()).readString("settings", "AutoBackupNextDateTime"), "03/22/2024 02:00:00");
}

TEST_F(SettingsFile, VersionHistoryKeepsTheFirstStart) {
    LoadSettings();
    const std::string version = GetExeVersion();
    // Loading alone records the version with the current time to the minute; no save is needed.
    EXPECT_EQ(IniFile(iniPath()).readString("VersionHistory", version), "03/15/2024 09:30");
    // A later clock would show in the entry if the second load wrote it again.
    setToday({2024, 5, 1, 8, 0, 0});
    LoadSettings();
    EXPECT_EQ(IniFile(iniPath()).readString("VersionHistory", version), "03/15/2024 09:30");
}

TEST_F(SettingsFile, SavedSettingsFileIsTheUsersAloneWhoeverMadeIt) {
    LoadSettings();
    SaveSettings();
    ASSERT_EQ(::chmod(iniPath().c_str(), 0664), 0);  // made or loosened by someone else
    Settings().HTMLCompany = "changed";
    SaveSettings();
    struct stat st {};
    ASSERT_EQ(stat(iniPath().c_str(), &st), 0);
    // The saver must set the mode itself; keeping that of the existing file would leave 0664. The
    // mask drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFile, FailedSaveRaisesAndLeavesTheOldFile) {
    LoadSettings();
    SaveSettings();
    const std::string before = kvtest::readFile(iniPath());
    Settings().HTMLCompany = "changed";
    // Fails the way write does, with -1 and errno set, so the error path runs without a full or
    // broken disk.
    setFileWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    });
    try {
        SaveSettings();
        // Reached only if the save raised nothing. ADD_FAILURE records the failure without
        // throwing, so the handler below cannot hide it.
        ADD_FAILURE() << "no error";
    } catch (const IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + iniPath().string());
    }
    // Saving a single value has to report a failed write in the same way as saving them all.
    EXPECT_THROW(SaveInSerial(5), IniWriteError);
    // An empty function brings back real writing; without this the save below and later tests in
    // the process would fail.
    setFileWriteFunctionForTest({});
    // Neither failed save may leave a cut or half-written file behind.
    EXPECT_EQ(kvtest::readFile(iniPath()), before);
    SaveOutSerial(17);
    // A new IniFile reads from disk, which shows that saving works again after the failures.
    EXPECT_EQ(IniFile(iniPath()).readInteger("settings", "OutSerial", 0), 17);
}

}  // namespace
