// The whole server on a real data folder with two emulated modems: modem 1 sends on COM1
// (emulated modem "a", number 100), modem 2 receives on COM2 (modem "b", number 200). The
// settings file maps the com ports to the emulator's ptys; jobs come in through the
// submitjob tool as a client's would. The server runs in this process on the real clock
// (so its records and counters can be looked at) or as the kvserver program.
#pragma once

#include <gtest/gtest.h>

#include "delivery/realservices.h"
#include "fax/format/apf.h"
#include "fax/format/mh.h"
#include "maintenance/realservices.h"
#include "maintenance/services.h"
#include "platform/accessrights.h"
#include "presentshares.h"
#include "platform/folders.h"
#include "platform/inifile.h"
#include "platform/prompter.h"
#include "server/main.h"
#include "storage/buildtables.h"
#include "storage/db.h"
#include "storage/settings.h"
#include "support/childprocess.h"
#include "support/modemsim.h"
#include "support/processstate.h"
#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits until `text` stands in a child program's output file; false once the program ended
// or `bound` passed.
inline bool waitForText(ChildProcess& p, const std::filesystem::path& out, const std::string& text,
                        std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (readFile(out).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end || p.exited()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class ServerRig : public ::testing::Test {
protected:
    void SetUp() override {
        // The sending modem knows the Class 2 command sets too; a test chooses by FAX_CLASS.
        sim.start("modem a number=100 classes=0,1,2,2.0\nmodem b number=200\nline 300 busy\n", 600s);
        fs::create_directories(data);
        fs::create_directories(dir.path() / "tmp");
        if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
        ::setenv("KV_SETTINGS_HOME", (dir.path() / "config").c_str(), 1);
        ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
        state.program(programDir()).executable("kvserver").shares(std::make_shared<PresentShares>());
        kv::IniFile ini(kv::GetSettingsIniPath());
        ini.writeString("settings", "DataPath", data.string());
        ini.writeString("ComPorts", "COM1", sim.devicePath("a").string());
        ini.writeString("ComPorts", "COM2", sim.devicePath("b").string());
        kv::db::BuildTables(data, true, 0, programDir());
        exec("kvmodems",
             "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
             "MODEM_STATIONID, MODEM_MONITORATSTARTUP, MODEM_RESETMODEM, MODEM_WAITBUSY, MODEM_USELOGS, "
             "FAX_RETRYATTEMPTS) VALUES (1, 0, 1, 'Sender', 1, '100', 0, 0, 0, 1, 1), "
             "(2, 1, 2, 'Receiver', 1, '200', 1, 0, 0, 1, 1)");
        exec("kvsoptions", "UPDATE kvsoptions SET OPTS_CHECKOUTGOINGEVERY = 2");
        // The server reads its clients at start; the administrator has added this one before.
        exec("clients", "INSERT INTO clients (CLIENT_NAME) VALUES ('E2E-DESK')");
    }
    void TearDown() override {
        // The next test of this process makes its own folders.
        ::unsetenv("KV_SETTINGS_HOME");
        if (oldTmp_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }

public:
    void exec(const std::string& table, const std::string& sql, const kv::db::Params& params = {}) {
        kv::db::Database db(data);
        db.execute({table}, sql, params);
    }
    std::vector<kv::db::Row> rows(const std::string& table, const std::string& sql, const kv::db::Params& params = {}) {
        kv::db::Database db(data);
        return db.select({table}, sql, params);
    }

    // Starts kvserver headless on the rig's folders; its output goes to `name` in the rig's folder.
    fs::path start(ChildProcess& p, const std::string& name) {
        const fs::path out = dir / name;
        p.start({(programDir() / "kvserver").string(), "--headless"}, out);
        return out;
    }
    // Waits until `text` stands in the output; false once the program ended or `bound` passed.
    bool waitFor(ChildProcess& p, const fs::path& out, const std::string& text, std::chrono::seconds bound) {
        return waitForText(p, out, text, bound);
    }

    // A fax of `pages` pages of `lines` lines, each alternating single pixels over `bytes`
    // bytes of its width: about `bytes` * 4.5 bytes of coded data a line.
    static void denseFax(const fs::path& path, int pages, int lines, int bytes) {
        kv::fax::TApfWriter w;
        ASSERT_EQ(w.CreateApfFile(path.string()), 0);
        kv::fax::TMHEncoder enc;
        uint8_t raster[216] = {};
        std::fill(raster, raster + bytes, 0x55);
        for (int p = 0; p < pages; ++p) {
            for (int l = 0; l < lines; ++l) {
                enc.EncodeRasterLine(raster, sizeof raster);
                w.WriteApfLine(enc.Data(), enc.ByteCount(), false);
            }
            w.WriteApfLine(nullptr, 0, true);
        }
        ASSERT_EQ(w.CloseApfFile(), 0);
    }
    // The pages of each call the emulator's fax terminal `number` finished, oldest first
    // (asked through the control socket of `modem`).
    std::vector<int> farEndHistory(const std::string& modem, int number) {
        const std::string r = sim.control(modem, "RESULT " + std::to_string(number));
        std::vector<int> out;
        const auto at = r.find("history=");
        if (at == std::string::npos) return out;
        std::istringstream in(r.substr(at + 8, r.find(' ', at) - at - 8));
        for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
        return out;
    }

    // Runs tools/submitjob; the new job's number, or 0.
    int64_t submit(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(programDir() / "submitjob").string(), "--data", data.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path out = dir.path() / ("submitjob" + std::to_string(++submits_) + ".out");
        ChildProcess p;
        p.start(argv, out);
        for (int i = 0; i < 600 && !p.exited(); ++i) std::this_thread::sleep_for(100ms);
        if (p.exitCode() != 0) {
            ADD_FAILURE() << "submitjob failed: " << readFile(out);
            return 0;
        }
        return std::strtoll(readFile(out).c_str(), nullptr, 10);
    }

    TempDir dir{"kve2e"};
    ModemSim sim;
    fs::path data = dir.path() / "data";

    ProcessState state;

private:
    int submits_ = 0;
    std::string oldTmp_;
};

// The server in this process, wired as kvserver wires it.
class InProcessServer {
public:
    // `answers`: how the administrator answers the server's questions. With `realMaintenance`
    // the backup, report and other maintenance threads are the real ones.
    explicit InProcessServer(kv::HeadlessPrompter::Answers answers = {}, bool realMaintenance = false)
        : prompter(answers),
          w(kv::server::ServerParts{loop, prompter, dm, view, delivery,
                                    realMaintenance ? static_cast<kv::maintenance::MaintenanceServices&>(realThreads)
                                                    : maintenance,
                                    registry}) {}
    ~InProcessServer() {
        // A test that stopped early still takes the devices down in order.
        if (w.modems().FaxSenders || w.modems().FaxReceivers) {
            w.SessionEnding = true;
            try {
                w.runtime().PerformShutdownSequence();
            } catch (const std::exception&) {
                // Each failing step has been logged (a full disk refusing the options row):
                // a destructor lets nothing out.
            }
        }
        w.workers().StopAllThreads(10s);
        dm.closeAll();
    }
    bool logged(const std::string& part) const {
        for (const auto& l : w.messageLog.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    int loggedCount(const std::string& part) const {
        int n = 0;
        for (const auto& l : w.messageLog.lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    bool threadLogged(const std::string& part) const {
        for (const auto& n : w.threadMessages.nodes())
            for (const auto& r : n.rows)
                if ((n.source + ": " + r.text).find(part) != std::string::npos) return true;
        return false;
    }
    std::string log() const {
        std::string all;
        for (const auto& l : w.messageLog.lines()) all += l + "\n";
        for (const auto& n : w.threadMessages.nodes())
            for (const auto& r : n.rows) all += n.source + ": " + r.text + "\n";
        return all;
    }
    // Dispatches until pred() holds, at most `bound`.
    bool until(const std::function<bool()>& pred, kv::Duration bound) { return loop.waitUntil(pred, bound); }
    // The session-end path of the shutdown, as SIGTERM takes it.
    bool endSession(kv::Duration bound) {
        bool closed = false;
        w.runtime().closed = [&closed] { closed = true; };
        w.runtime().WMQueryEndSession();
        return loop.waitUntil([&closed] { return closed; }, bound);
    }

    kv::evl::EventLoop loop;
    kv::evl::WorkerRegistry registry;
    kv::HeadlessPrompter prompter;
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    kv::delivery::RealDeliveryServices delivery;
    kv::maintenance::NoMaintenanceThreads maintenance;
    kv::maintenance::RealMaintenanceServices realThreads;
    kv::server::TFmKVServer2Main w;
};

}  // namespace kvtest
