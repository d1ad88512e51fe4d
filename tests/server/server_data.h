// The folders of a server test: settings, program and data folders inside the test's own
// folder, and (for tests that use tables) the data folder's tables built from the shipped
// scripts, upgraded and open. The process-wide state is clean again when it goes.
#pragma once

#include <gtest/gtest.h>

#include "platform/faxport.h"
#include "platform/folders.h"
#include "storage/buildtables.h"
#include "storage/datamod.h"
#include "storage/settings.h"
#include "storage/upgrade.h"
#include "support/processstate.h"
#include "support/tempdir.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

class ServerFolders {
public:
    explicit ServerFolders(const TempDir& dir) {
        state.home(dir.path() / "config").program(dir.path() / "program").executable("kvserver");
        kv::DataPath = (dir.path() / "data").string();
        std::filesystem::create_directories(kv::DataPath);
    }
    ServerFolders(const ServerFolders&) = delete;
    ServerFolders& operator=(const ServerFolders&) = delete;

    ProcessState state;  // a test sets its prompter, shares or clock here too

    // Every table of the data folder built, upgraded (the log tables come with the upgrade)
    // and opened in `dm`.
    static void openTables(kv::db::Tdm& dm) {
        kv::db::BuildTables(kv::DataPath, true, 0, programDir());
        dm.setDataFolder(kv::DataPath);
        std::vector<std::string> fileLog;
        kv::db::UpgradeContext upgrade{dm.database(), fileLog};
        kv::db::AddAllNewDataTableFields(upgrade);
        dm.ForceAllTablesOpen();
    }
};

// The shipped table scripts and "modems.ini" in a program folder, as an installation has them.
inline void installProgramFiles(const std::filesystem::path& programFolder) {
    std::filesystem::create_directories(programFolder);
    for (const auto& e : std::filesystem::directory_iterator(programDir()))
        if (e.path().extension() == ".sql" || e.path().filename() == "modems.ini")
            std::filesystem::copy_file(e.path(), programFolder / e.path().filename());
}

// One column of the options row.
inline void setOption(kv::db::Tdm& dm, const std::string& column, kv::db::Value v) {
    auto& t = *dm.OptTable;
    t.first();
    ASSERT_TRUE(t.edit());
    t.set(column, std::move(v));
    t.post();
}

// One modems row; columns not given keep the table's defaults (monitoring at start and
// modem reset off unless asked, so that no port opens by itself).
inline void addModem(kv::db::Tdm& dm, int number, int function, int comPort,
                     const std::map<std::string, kv::db::Value>& more = {}) {
    auto& t = *dm.ModemTable;
    t.append();
    t.set("MODEM_NUMBER", number);
    t.set("MODEM_FUNCTION", function);
    t.set("MODEM_COMPORT", comPort);
    t.set("MODEM_MODEMNAME", "Modem " + std::to_string(number));
    t.set("MODEM_MONITORATSTARTUP", false);
    t.set("MODEM_RESETMODEM", false);
    for (auto& [column, value] : more) t.set(column, value);
    t.post();
}

}  // namespace kvtest
