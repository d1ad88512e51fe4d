// A main window's core for tests: a real data folder with its tables opened by a data
// module, and the views the window shows; every other service does nothing. Tests derive
// from it and record what they look at.
#pragma once

#include "ui_support.h"
#include "ui/servercontrol.h"

#include "server/core/logs.h"
#include "server/modems/modemstatus.h"
#include "storage/datamod.h"
#include "storage/db_test_util.h"
#include "storage/upgrade.h"

namespace kvtest {

class CoreViewFixture : public kv::ui::ServerControl {
public:
    DataFolder folder;
    kv::db::Tdm dm;
    kv::server::MessageLog log;
    kv::server::ThreadMessages threadMsgs;
    kv::server::ThreadStatus threads;
    kv::server::ModemStatusView modems;

    // `fill` writes rows before the tables are opened.
    explicit CoreViewFixture(const std::function<void(kv::db::Tdm&)>& fill = {}) {
        uiApp();
        kv::db::createTableFile(folder.path() / "sentlogs.dat", kv::db::sentLogsCreateSql());
        kv::db::createTableFile(folder.path() / "recvlogs.dat", kv::db::recvLogsCreateSql());
        dm.setDataFolder(folder.path());
        if (fill) fill(dm);
        dm.ForceAllTablesOpen();
    }
    ~CoreViewFixture() override { dm.closeAll(); }

    kv::db::Tdm& data() override { return dm; }
    std::filesystem::path dataFolder() const override { return folder.path(); }
    std::filesystem::path programFolder() const override { return folder.path(); }
    kv::server::MessageLog& messageLog() override { return log; }
    kv::server::ThreadMessages& threadMessages() override { return threadMsgs; }
    kv::server::ThreadStatus& threadStatus() override { return threads; }
    kv::server::ModemStatusView& modemStatus() override { return modems; }
    void refreshModemStatus() override {}
    void refreshThreadStatus() override {}
    void setPaused(bool) override {}
    bool paused() const override { return false; }
    void reinitializeAllModems() override {}
    void setMonitoring(int, bool) override {}
    void saveMessageLog() override {}
    void clearMessageLog() override {}
    void saveThreadMessages() override {}
    bool scanningJobs() const override { return false; }
    bool emailForwardingEnabled() const override { return false; }
    bool isAdministratorPassword(const std::string&) const override { return false; }
    UsageCounters sentBytesByModem() const override { return {}; }
    UsageCounters receivedBytesByModem() const override { return {}; }
    bool gridAutoRow(const std::string&) const override { return false; }
    void setGridAutoRow(const std::string&, bool) override {}
    int modemCount() override { return 0; }
    void run(kv::ui::Command) override {}
};

}  // namespace kvtest
