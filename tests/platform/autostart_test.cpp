/*
 * Takes the autostart entry through its life under a temporary settings home: its path is asked
 * for, the desktop file is written, read back and removed.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "platform/inifile.h"
#include "support/tempdir.h"

using namespace kv;

TEST(Autostart, EntryIsWrittenAndRemoved) {
    kvtest::TempDir dir;
    setSettingsHomeOverride(dir.path());
    const auto entry = dir.path() / "autostart" / "test_platform.desktop";
    EXPECT_EQ(AutostartEntryPath(), entry);
    AddToAutostart();
    const IniFile ini(entry);
    EXPECT_EQ(ini.readString("Desktop Entry", "Name"), "Korvel Fax Network Server");
    EXPECT_EQ(ini.readString("Desktop Entry", "Type"), "Application");
    // The executable's path, quoted as one argument.
    const std::string text = kvtest::readFile(entry);
    EXPECT_NE(text.find("\nExec=\"" + executablePath().string() + "\"\n"), std::string::npos) << text;
    RemoveFromAutostart();
    EXPECT_FALSE(std::filesystem::exists(entry));
    RemoveFromAutostart();  // again: nothing
    // Clears the override, which would otherwise lead later tests in this process to a deleted
    // folder.
    setSettingsHomeOverride({});
}
