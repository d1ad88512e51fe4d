// A test's own settings, program and data folders, with every table of the data folder
// built from the shipped scripts and a database session on it: the ground the wizard and
// the support report work on.
#pragma once

#include "../server/server_data.h"
#include "ui_support.h"

#include "storage/db.h"

#include <optional>
#include <string>

namespace kvtest {

class TablesFolderTest : public ::testing::Test {
protected:
    explicit TablesFolderTest(const std::string& prefix) : dir(prefix) {}
    void SetUp() override {
        uiApp();
        installProgramFiles(dir.path() / "program");
        folders.emplace(dir);
        ini = kv::GetSettingsIniPath();
        kv::db::BuildTables(kv::DataPath, true, 0, programDir());
        db.emplace(kv::DataPath);
    }
    void TearDown() override {
        db.reset();
        folders.reset();
    }

    TempDir dir;
    std::optional<ServerFolders> folders;
    std::string ini;  // the settings file
    std::optional<kv::db::Database> db;
};

}  // namespace kvtest
