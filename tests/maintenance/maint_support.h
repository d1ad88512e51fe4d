// Fixtures of the maintenance tests: a data folder built from the build scripts (with the
// two log tables the schema upgrade adds), a thread window that keeps every message in
// arrival order, and a fixed wall-clock day.
#pragma once

#include "platform/datetime.h"
#include "platform/evl.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"
#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/upgrade.h"
#include "support/processstate.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

namespace srv = kv::server;

struct SeenMessage {
    uint32_t id = 0;
    intptr_t wparam = 0;
    intptr_t lparam = 0;
    std::string source, text;  // of a log line
};

// The main thread's side on a manual clock: the loop, the thread window, the registry.
class MaintRig {
public:
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), true};
    kv::evl::EventLoop loop{clock};
    std::vector<SeenMessage> seen;
    kv::evl::TargetId window = 0;
    // Answers to messages sent (not posted) to the window, e.g. the backup's ready report.
    std::function<void(const SeenMessage&)> onMessage;
    // Last: joins the workers before the loop goes. On real time: the manual clock's waits
    // return at once, and a worker given up on would still log into the freed loop.
    kv::evl::WorkerRegistry registry{kv::systemClock()};

    MaintRig() {
        window = loop.addTarget("ThreadWindow", [this](kv::evl::Message& m) -> intptr_t {
            SeenMessage s{m.id, m.wparam, m.lparam, {}, {}};
            if (auto* t = dynamic_cast<srv::TThreadMessage*>(m.payload.get())) {
                s.source = t->source;
                s.text = t->text;
            }
            seen.push_back(s);
            if (onMessage) onMessage(s);
            return 0;
        });
    }

    ~MaintRig() { registry.stopAll(std::chrono::seconds(120)); }

    void start(const std::shared_ptr<kv::evl::Worker>& w) {
        w->setThreadWindow(window);
        w->start(registry);
    }

    // Dispatches until pred() holds or 30 s of real time passed (the workers run in real
    // time whatever the loop's clock says).
    bool settle(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            loop.processPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& s : seen)
            if (s.id == srv::WM_THREADMESSAGE) out.push_back(s.text);
        return out;
    }
    bool logged(const std::string& text) const {
        for (const auto& t : texts())
            if (t == text) return true;
        return false;
    }
    const SeenMessage* first(uint32_t id) const {
        for (const auto& s : seen)
            if (s.id == id) return &s;
        return nullptr;
    }
    // Message numbers in arrival order, log lines left out.
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        for (const auto& s : seen)
            if (s.id != srv::WM_THREADMESSAGE) out.push_back(s.id);
        return out;
    }
};

// A data folder with every base table and the two log tables.
struct MaintFolder {
    DataFolder data;
    MaintFolder() {
        kv::db::createTableFile(data.path() / "sentlogs.dat", kv::db::sentLogsCreateSql());
        kv::db::createTableFile(data.path() / "recvlogs.dat", kv::db::recvLogsCreateSql());
    }
    const std::filesystem::path& path() const { return data.path(); }
};

// Wall-clock time fixed for a test.
struct FixedWallClock : ProcessState {
    explicit FixedWallClock(kv::TDateTime t) { wallClock([t] { return t; }); }
};

}  // namespace kvtest
