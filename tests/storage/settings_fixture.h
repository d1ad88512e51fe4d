// A clean home for settings tests: its own settings folder, program folder and wall clock.
#pragma once

#include <gtest/gtest.h>

#include "platform/datetime.h"
#include "platform/folders.h"
#include "storage/settings.h"
#include "support/processstate.h"
#include "support/tempdir.h"

class CleanHome : public ::testing::Test {
protected:
    // The settings folder is left uncreated, so a test sees the code under test make it. A test
    // that plants a file there first must create the folder itself.
    void SetUp() override {
        state.home(dir.path() / "config").program(dir.path() / "program").executable("kvserver");
        std::filesystem::create_directories(dir.path() / "program");
        kvtest::writeFile(dir.path() / "program" / "modems.ini", "[modems]\n0=Shipped Modem\n");
        setToday({2024, 3, 15, 9, 30, 0});
    }
    void setToday(kv::CivilDateTime now) {
        now_ = kv::encodeDateTime(now);
        // The clock reads now_ at each call, so time stands still until setToday is called again.
        state.wallClock([this] { return now_; });
    }
    kv::TDateTime now() const { return now_; }
    kv::TDateTime today() const { return kv::dateOf(now_); }
    std::filesystem::path settingsFolder() const { return dir.path() / "config" / "Korvel Fax Server"; }
    std::filesystem::path iniPath() const { return settingsFolder() / "kvserver.ini"; }

    kvtest::TempDir dir{"kvsettings"};
    kv::TDateTime now_ = 0;
    // Declared last and therefore destroyed first, while now_, which the clock reads, and the
    // temporary folder still exist.
    kvtest::ProcessState state;
};
