// The process-wide state the code reads besides its arguments: where the settings live, the
// program folder and name, the folder variables and settings loaded from there, the
// prompter, the share manager, the screen saver, the serial port map and the wall clock. A test that changes
// any of it holds one ProcessState (a fixture member, or a local of the test): it clears
// the state when made and again when it goes, so no test sees another's left-overs. One
// at a time: a second one alive would clear what the first set.
//
//   kvtest::ProcessState state;
//   state.home(dir / "config").prompter(prompts);
#pragma once

#include <gtest/gtest.h>

#include "platform/accessrights.h"
#include "platform/datetime.h"
#include "platform/faxport.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "platform/screensaver.h"
#include "storage/settings.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kvtest {

class ProcessState {
public:
    ProcessState() {
        if (alive()++ > 0) ADD_FAILURE() << "two ProcessState alive at once";
        clear();
    }
    ~ProcessState() {
        clear();
        --alive();
    }
    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;

    // The folder the settings folder is made in.
    ProcessState& home(const std::filesystem::path& folder) {
        kv::setSettingsHomeOverride(folder);
        return *this;
    }
    // The program folder (the shipped scripts and "modems.ini").
    ProcessState& program(const std::filesystem::path& folder) {
        kv::setProgramFolderOverride(folder);
        return *this;
    }
    // The program's name, which names its settings file.
    ProcessState& executable(const std::string& name) {
        kv::setExecutableNameOverride(name);
        return *this;
    }
    ProcessState& prompter(std::shared_ptr<kv::Prompter> p) {
        kv::setPrompter(std::move(p));
        return *this;
    }
    ProcessState& shares(std::shared_ptr<kv::ShareManager> s) {
        kv::setShareManager(std::move(s));
        return *this;
    }
    ProcessState& screenSaver(std::shared_ptr<kv::ScreenSaver> s) {
        kv::setScreenSaver(std::move(s));
        return *this;
    }
    ProcessState& wallClock(kv::WallClock clock) {
        kv::setWallClockForTest(std::move(clock));
        return *this;
    }
    // Forgets the folder variables and settings, as a fresh start has them.
    static void forgetSettings() {
        kv::ResetFolderVariablesForTest();
        forgetSettingValues();
    }
    // Forgets the settings values alone; the folders found stay (the data folder too), as
    // for a second run of the program on the same folders before it reads its settings.
    static void forgetSettingValues() { kv::Settings() = {}; }

private:
    static int& alive() {
        static int n = 0;
        return n;
    }
    static void clear() {
        kv::setPrompter(nullptr);
        kv::setShareManager(nullptr);
        kv::setScreenSaver(nullptr);
        kv::setWallClockForTest({});
        kv::faxport::setComPortResolver({});
        kv::setSettingsHomeOverride({});
        kv::setProgramFolderOverride({});
        kv::setExecutableNameOverride({});
        forgetSettings();
    }
};

}  // namespace kvtest
