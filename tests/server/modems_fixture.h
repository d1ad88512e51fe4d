// A main window over a real data folder (every base table built from the build scripts)
// with fake worker threads, on a clock of the test's choosing: virtual time that jumps to
// the next deadline for timer and wait tests, the system clock for calls on the emulator.
#pragma once

#include "runtime_fixture.h"

#include "server/recvstatus.h"
#include "storage/buildtables.h"
#include "storage/upgrade.h"

#include <map>

namespace kvtest {

// Answers questions as `yes` says and keeps them.
struct AnsweringPrompter : kv::HeadlessPrompter {
    bool yes = true;
    std::vector<std::string> questions;
    bool askYesNo(const std::string& text) override {
        questions.push_back(text);
        return yes;
    }
};

class ModemsRig {
public:
    explicit ModemsRig(kv::Clock& clock) : loop(clock), registry(clock) {
        ServerFolders::openTables(dm);
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, fakes, fakes, registry});
        w->FmShutdown.changed.subscribe([this] {
            if (w && w->FmShutdown.isOpen()) shutdownLines = w->FmShutdown.lines();
        });
    }
    ~ModemsRig() {
        fakes.gate.release();
        if (w) {
            if (w->FaxSenders || w->FaxReceivers || w->ComPortList) w->PerformShutdownSequence();
            EXPECT_TRUE(w->StopAllThreads(std::chrono::seconds(10)).empty());
        }
        w.reset();
        dm.closeAll();
    }

    // One modems row; columns not given keep the table's defaults (monitoring at start off
    // unless asked, so that no port opens by itself).
    void addModem(int number, int function, int comPort, std::map<std::string, kv::db::Value> more = {}) {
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
    void setOption(const std::string& column, kv::db::Value v) {
        auto& t = *dm.OptTable;
        t.first();
        ASSERT_TRUE(t.edit());
        t.set(column, std::move(v));
        t.post();
    }
    bool option(const std::string& column) {
        auto& t = *dm.OptTable;
        t.refresh();
        t.first();
        return t.asBool(column);
    }
    // Message-log lines without their time stamp.
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (auto& l : w->messageLog.lines()) {
            auto p = l.find(" ]");
            out.push_back(p == std::string::npos ? l : l.substr(p + 2));
        }
        return out;
    }
    size_t count(const std::string& line) const {
        size_t n = 0;
        for (auto& l : logged()) n += l == line;
        return n;
    }

    TempDir dir{"kvmodems"};
    ServerFolders folders{dir};
    kv::evl::EventLoop loop;
    kv::evl::WorkerRegistry registry;
    AnsweringPrompter prompter;
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    FakeServices fakes;
    std::unique_ptr<kv::server::TFmKVServer2Main> w;
    std::vector<std::string> shutdownLines;  // the shutdown window's lines as last shown
};

// Virtual time: every wait moves the clock to its next deadline at once.
struct ManualModems : ::testing::Test {
    void TearDown() override {
        rig.w->closed = nullptr;
        rig.w->PerformShutdownSequence();  // its waits need the clock to move
        clock.setAutoAdvance(false);       // the fakes end in real time
    }
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), true};
    ModemsRig rig{clock};
};

}  // namespace kvtest
