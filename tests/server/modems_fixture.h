// A main window over a real data folder (every base table built from the build scripts)
// with fake worker threads, on a clock of the test's choosing: virtual time that jumps to
// the next deadline for timer and wait tests, the system clock for calls on the emulator.
#pragma once

#include "runtime_fixture.h"

#include "server/modems/recvstatus.h"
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
            if (w->modems().FaxSenders || w->modems().FaxReceivers || w->modems().ComPortList) w->runtime().PerformShutdownSequence();
            EXPECT_TRUE(w->workers().StopAllThreads(std::chrono::seconds(10)).empty());
        }
        w.reset();
        dm.closeAll();
    }

    void addModem(int number, int function, int comPort, const std::map<std::string, kv::db::Value>& more = {}) {
        kvtest::addModem(dm, number, function, comPort, more);
    }
    void setOption(const std::string& column, kv::db::Value v) { kvtest::setOption(dm, column, std::move(v)); }
    bool option(const std::string& column) {
        auto& t = *dm.OptTable;
        t.refresh();
        t.first();
        return t.asBool(column);
    }
    // Message-log lines without their time stamp.
    std::vector<std::string> logged() const { return untimedLines(*w); }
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
        rig.w->runtime().closed = nullptr;
        rig.w->runtime().PerformShutdownSequence();  // its waits need the clock to move
        clock.setAutoAdvance(false);       // the fakes end in real time
    }
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), true};
    ModemsRig rig{clock};
};

}  // namespace kvtest
