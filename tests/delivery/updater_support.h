// Fixtures of the updater tests: a real data folder built from the build scripts, a test
// event loop with a thread-window target that keeps every message in arrival order, and
// small helpers for job, client and modem rows.
#pragma once

#include "delivery/supdater.h"
#include "imaging/imaging_support.h"
#include "platform/evl.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"
#include "storage/db.h"
#include "storage/db_test_util.h"
#include "storage/funcs.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

namespace srv = kv::server;

struct Seen {
    uint32_t id = 0;
    intptr_t wparam = 0;
    intptr_t lparam = 0;
    std::shared_ptr<kv::evl::Payload> payload;
    template <class T>
    T* as() const {
        return dynamic_cast<T*>(payload.get());
    }
};

// The main thread's side: the loop, the thread window and the workers' registry.
class ThreadWindowRig {
public:
    kv::evl::EventLoop loop;
    std::vector<Seen> seen;
    kv::evl::TargetId window = 0;
    kv::evl::WorkerRegistry registry;  // declared last: joins the workers before the loop goes

    ThreadWindowRig() {
        window = loop.addTarget("ThreadWindow", [this](kv::evl::Message& m) -> intptr_t {
            seen.push_back({m.id, m.wparam, m.lparam, std::shared_ptr<kv::evl::Payload>(m.payload.release())});
            return 0;
        });
    }

    template <class W>
    void start(const std::shared_ptr<W>& worker) {
        worker->setThreadWindow(window);
        worker->start(registry);
    }

    bool waitFor(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(90)) {
        return loop.waitUntil(pred, bound);
    }

    // Every log line, as "source: text".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& s : seen)
            if (auto* m = s.as<srv::TThreadMessage>()) out.push_back(m->source + ": " + m->text);
        return out;
    }
    bool logged(const std::string& part) const {
        for (const auto& l : lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    // Quits the worker and waits for its acknowledgement, so everything it posted before
    // has arrived.
    void finish(const std::shared_ptr<kv::evl::Worker>& worker) {
        const std::string ack = worker->name() + ": " + std::string(srv::kWmQuitAcknowledged);
        auto acks = [&] {
            size_t n = 0;
            for (const auto& l : lines()) n += l == ack;
            return n;
        };
        const size_t before = acks();
        worker->quit();
        ASSERT_TRUE(waitFor([&] { return acks() > before; })) << "no quit acknowledgement from " << worker->name();
    }

    // The message numbers in arrival order, log lines left out.
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> out;
        for (const auto& s : seen)
            if (s.id != srv::WM_THREADMESSAGE) out.push_back(s.id);
        return out;
    }
    std::vector<const Seen*> all(uint32_t id) const {
        std::vector<const Seen*> out;
        for (const auto& s : seen)
            if (s.id == id) out.push_back(&s);
        return out;
    }
    size_t count(uint32_t id) const { return all(id).size(); }
};

// A data folder with every base table and a session on it for the test's own reads.
struct UpdaterFolder {
    DataFolder data;
    kv::db::Database db{data.path()};
    std::string path() const { return data.path().string(); }
    std::string file(const std::string& name) const { return (data.path() / name).string(); }

    int addJob(const std::string& submitter, const std::string& computer, bool gateway = false) {
        db.execute({"jobs"},
                   "INSERT INTO jobs (JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_SENDTO, JOB_FAXPHONE, JOB_MEMO, "
                   "JOB_COMPANY, JOB_BILLCODE, JOB_PROCESSED, JOB_ISINPROGRESS, JOB_SENDIMMEDIATELY, JOB_RAJOB) "
                   "VALUES (?, ?, 'Ann Smith', '555 0100', 'memo text', 'Acme', 'B-7', 1, 1, 1, ?)",
                   {submitter, computer, gateway});
        return int(db.select({"jobs"}, "SELECT max(JOB_INDEX) FROM jobs").front()[0].asInt());
    }
    void addModem(int number, int retryAttempts) {
        db.execute({"kvmodems"}, "INSERT INTO kvmodems (MODEM_NUMBER, FAX_RETRYATTEMPTS) VALUES (?, ?)",
                   {number, retryAttempts});
    }
    void addClient(const std::string& name, bool notify, const std::string& email, int attachType) {
        db.execute({"clients"},
                   "INSERT INTO clients (CLIENT_NAME, CLIENT_NOTIFY, CLIENT_EMAIL, CLIENT_ATTACHTYPE) VALUES (?, ?, ?, ?)",
                   {name, notify, email, attachType});
    }
    std::vector<kv::db::Row> rows(const std::string& table, const std::string& sql, kv::db::Params p = {}) {
        return db.select({table}, sql, p);
    }
};

// An APF file of `pages` pattern pages.
inline std::string makeFax(const std::filesystem::path& path, int pages, unsigned seed = 1) {
    std::filesystem::create_directories(path.parent_path());
    makeApf(path.string(), pages, true, 400, seed);
    return path.string();
}

// What `tiffinfo` and `pdfinfo` say of a file.
inline int tiffPages(const std::string& path) {
    return int(readTiff(path).size());
}
inline int pdfPages(const std::string& path) {
    const std::string out = runCommand("pdfinfo '" + path + "'");
    const auto at = out.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 6));
}
inline bool tiffinfoAccepts(const std::string& path) {
    int status = -1;
    const std::string out = runCommand("tiffinfo '" + path + "'", &status);
    return status == 0 && out.find("Group 4") != std::string::npos;
}

// A data folder and the main thread's side for the sent-fax updater, with its attempts.
struct SentRig {
    UpdaterFolder folder;
    ThreadWindowRig rig;

    kv::delivery::SUpdaterSettings settings(int modem) {
        kv::delivery::SUpdaterSettings s;
        s.modemNumber = modem;
        s.dataFolder = folder.path();
        s.workFolder = folder.file("SUpdater" + std::to_string(modem));
        kv::EnsureFolder(s.workFolder);
        s.serial = 1;
        return s;
    }

    std::shared_ptr<kv::delivery::TSUpdaterThread> run(const kv::delivery::SUpdaterSettings& s, std::unique_ptr<srv::TSUpdaterRecord> record,
                                         std::optional<kv::db::LockSettings> locks = {}) {
        auto t = std::make_shared<kv::delivery::TSUpdaterThread>(rig.loop, s);
        if (locks) t->setLockSettings(*locks);
        rig.start(t);
        t->post(kv::evl::Message(srv::WM_UPDATESENTINTHREAD, 0, 0, std::move(record)));
        rig.finish(t);
        return t;
    }

    std::unique_ptr<srv::TSUpdaterRecord> attempt(int job, int modem, int code, int bytes, int triesBefore) {
        auto r = std::make_unique<srv::TSUpdaterRecord>();
        r->jobNumber = job;
        r->faxFile = makeFax(folder.data.path() / "Sending" / ("Job" + std::to_string(job) + ".apf"), 2, unsigned(job));
        r->resultCode = code;
        r->bytesSent = bytes;
        r->triesBefore = triesBefore;
        r->startTime = kv::nowDateTime() - 30.0 / 86400;
        r->submitter = "Ann";
        r->submitterComputer = "WS12";
        r->recipient = "Ann Smith";
        r->faxNumber = "555 0100";
        r->modemNumber = modem;
        return r;
    }

    kv::db::Row job(int number) {
        auto rows = folder.rows("jobs", "SELECT * FROM jobs WHERE JOB_INDEX = ?", {number});
        return rows.empty() ? kv::db::Row() : rows.front();
    }
    std::vector<kv::db::Row> sent(int job) {
        return folder.rows("kvssent", "SELECT * FROM kvssent WHERE FS_JOB = ?", {job});
    }
};

}  // namespace kvtest
