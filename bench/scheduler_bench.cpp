// The job scheduler's scan over a jobs table of due jobs with 32 sender records and fifty
// clients, against baselines that read the same rows (goal: at most 2x the bare indexed
// SELECT). The scan's pauses between rows run on virtual time, so what is measured is its
// own work: the screen of every queued row with its client rows, the pruning of what it
// keeps per job and the submitter check (the jobs come from workstations that are no
// client, so every row is looked at and none is sent; each job's skip was logged by the
// first scan, the scans timed log none). Baselines: a bare indexed SELECT of the due rows,
// a SELECT of the columns the checks read, the priority selection written as one plain SQL
// statement (jobs left-joined with clients on the lower-case names, ordered by priority),
// and the server's echo of one skip line per job on standard error (to a file here), which
// every scan paid while each skip was logged at every scan. The row count is KV_BENCH_ROWS.
// The jobs are cover-only, so the row screen finds them sound and no scan ends them failed.
#include "bench_support.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "server/main.h"
#include "storage/buildtables.h"
#include "storage/settings.h"
#include "storage/upgrade.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// The scan starts no thread: nothing here is ever made.
struct NoServices : kv::delivery::DeliveryServices, kv::maintenance::NoMaintenanceThreads {
    std::shared_ptr<kv::evl::Worker> MakeMailerThread(kv::evl::EventLoop&, const kv::mail::MailerSettings&) override { return {}; }
    std::shared_ptr<kv::evl::Worker> MakePrinterThread(kv::evl::EventLoop&, const kv::delivery::PrinterSettings&) override { return {}; }
    std::shared_ptr<kv::evl::Worker> MakeSUpdaterThread(kv::evl::EventLoop&, const kv::delivery::SUpdaterSettings&) override { return {}; }
    std::shared_ptr<kv::evl::Worker> MakeRUpdaterThread(kv::evl::EventLoop&, const kv::delivery::RUpdaterSettings&) override { return {}; }
    std::shared_ptr<kv::evl::Worker> MakeRemoteAssistantThread(kv::evl::EventLoop&,
                                                               const kv::delivery::RemoteAssistantSettings&) override {
        return {};
    }
    bool MakeIncomingReceipt(std::unique_ptr<kv::server::TIReceiptRecord>, const std::string&, bool, bool,
                             std::string&) override {
        return false;
    }
    bool MakeOutgoingReceipt(std::unique_ptr<kv::server::TOReceiptRecord>, const std::string&, bool, bool,
                             std::string&) override {
        return false;
    }
};

constexpr int kClients = 50;

struct Rig {
    kvbench::ScratchDir dir{"kvbench-scheduler"};
    kv::ManualClock clock{kv::TimePoint(std::chrono::hours(1)), true};
    kv::evl::EventLoop loop{clock};
    kv::evl::WorkerRegistry registry{clock};
    kv::HeadlessPrompter prompter;
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    NoServices services;
    std::unique_ptr<kv::server::TFmKVServer2Main> w;

    explicit Rig(int rows) {
        kv::DataPath = dir.path.string();
        kv::db::BuildTables(dir.path, true, 0, kv::programFolder().parent_path() / "bin");
        {
            kv::db::Database db(dir.path);
            kv::db::Transaction t(db, {"jobs", "clients"});
            // Fifty clients of other workstations: the screen joins every job with them.
            for (int i = 0; i < kClients; ++i)
                t.execute("INSERT INTO clients (CLIENT_NAME, CLIENT_PRIORITY) VALUES ('PC' || ?, ?)", {i, i % 5});
            for (int i = 0; i < rows; ++i)
                // Cover-only jobs: a sound row without a document, so no scan ends it failed.
                t.execute("INSERT INTO jobs (JOB_SUBMITTERCOMPUTERNAME, JOB_FAXPHONE, JOB_SENDIMMEDIATELY, "
                          "JOB_ISCOVERONLY) VALUES ('WS' || ?, '5551000', 1, 1)",
                          {i % 50});
            t.commit();
        }
        dm.setDataFolder(dir.path);
        std::vector<std::string> fileLog;
        kv::db::UpgradeContext upgrade{dm.database(), fileLog};
        kv::db::AddAllNewDataTableFields(upgrade);
        dm.ForceAllTablesOpen();
        w = std::make_unique<kv::server::TFmKVServer2Main>(
            kv::server::ServerParts{loop, prompter, dm, view, services, services, registry});
        w->outgoing().LoadClientNameList();
        w->modems().FaxSenders.emplace();
        for (int n = 1; n <= 32; ++n) {
            auto s = std::make_unique<kv::server::TFaxSenderRecord>();
            s->ModemNumber = n;
            w->modems().FaxSenders->push_back(std::move(s));
        }
    }
};

size_t scan(Rig& rig) {
    rig.w->outgoing().SendAvailableFaxes();
    return rig.w->messageLog.lines().size();
}

// The same rows with the columns the scan's checks read, each read once: what any scan
// of these rows pays at least.
size_t columnsSelect(const fs::path& folder) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder / "Jobs.Dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT JOB_INDEX, JOB_ONHOLD, JOB_PROCESSED, JOB_ISINPROGRESS, JOB_SENDIMMEDIATELY, "
                       "JOB_DATETOSEND, JOB_TIMETOSEND, JOB_SUBMITTER, JOB_SUBMITTERCOMPUTERNAME, JOB_FAXPHONE, "
                       "JOB_ISCOVERONLY, (JOB_APFBLOB IS NULL OR length(JOB_APFBLOB) = 0) FROM jobs WHERE JOB_PROCESSED = 0 AND "
                       "JOB_ISINPROGRESS = 0 AND JOB_ONHOLD = 0 AND JOB_SENDIMMEDIATELY = 1 ORDER BY JOB_INDEX",
                       -1, &sel, nullptr);
    size_t n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(sel); ++i) n += size_t(sqlite3_column_bytes(sel, i));
    sqlite3_finalize(sel);
    sqlite3_close(db);
    return n;
}

// The due jobs by client priority as one plain statement: the jobs left-joined with the
// clients on the lower-case workstation names, due, by priority then job number.
size_t plainPrioritySelect(const fs::path& folder) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder / "Jobs.Dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::string attach = "ATTACH DATABASE '" + (folder / "clients.dat").string() + "' AS c";
    sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT * FROM jobs j LEFT OUTER JOIN c.clients k"
                       " ON lower(j.JOB_SUBMITTERCOMPUTERNAME) = lower(k.CLIENT_NAME)"
                       " WHERE j.JOB_ONHOLD = 0 AND j.JOB_PROCESSED = 0 AND j.JOB_ISINPROGRESS = 0"
                       " AND (j.JOB_SENDIMMEDIATELY <> 0 OR j.JOB_DATETOSEND < ?1"
                       " OR (j.JOB_DATETOSEND = ?1 AND j.JOB_TIMETOSEND <= ?2))"
                       " ORDER BY k.CLIENT_PRIORITY DESC, j.JOB_INDEX ASC",
                       -1, &sel, nullptr);
    sqlite3_bind_text(sel, 1, "2024-03-15", -1, SQLITE_STATIC);
    sqlite3_bind_text(sel, 2, "14:05:00", -1, SQLITE_STATIC);
    size_t n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) n += static_cast<size_t>(sqlite3_column_int64(sel, 0) > 0);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    return n;
}

// What a scan cost the server while every skip was logged at every scan: one message-log
// entry per job, each echoed as the headless server echoes it (here to a file).
size_t echoSkips(int rows, const fs::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) return 0;
    kv::server::MessageLog log;
    log.changed.subscribe([&] { std::fprintf(out, "%s\n", log.lines().back().c_str()); });
    for (int job = 1; job <= rows; ++job)
        log.LogMessage("[SendAvailableFaxes] Fax Job " + std::to_string(job) + " Skipped WS" + std::to_string(job % 50) +
                       " is not an enabled network client");
    std::fclose(out);
    return log.lines().size();
}

size_t bareSelect(const fs::path& folder) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((folder / "Jobs.Dat").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT * FROM jobs WHERE JOB_PROCESSED = 0 AND JOB_ISINPROGRESS = 0 AND JOB_ONHOLD = 0 "
                       "AND JOB_SENDIMMEDIATELY = 1 ORDER BY JOB_INDEX",
                       -1, &sel, nullptr);
    size_t n = 0;
    while (sqlite3_step(sel) == SQLITE_ROW) n += static_cast<size_t>(sqlite3_column_int64(sel, 0) > 0);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("KV_BENCH_ROWS");
    const int rows = env ? std::atoi(env) : 10000;
    Rig rig(rows);
    benchmark::RegisterBenchmark("BM_SchedulerScan", [&](benchmark::State& st) {
        for (auto _ : st) benchmark::DoNotOptimize(scan(rig));
        st.SetItemsProcessed(st.iterations() * rows);
    })->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_BareIndexedSelect", [&](benchmark::State& st) {
        for (auto _ : st) benchmark::DoNotOptimize(bareSelect(rig.dir.path));
        st.SetItemsProcessed(st.iterations() * rows);
    })->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int kPairs = 3;
    scan(rig);  // the first scan logs each job's skip once
    const auto v = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(scan(rig)); },
        [&] { benchmark::DoNotOptimize(bareSelect(rig.dir.path)); });
    const auto c = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(scan(rig)); },
        [&] { benchmark::DoNotOptimize(columnsSelect(rig.dir.path)); });
    const auto q = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(scan(rig)); },
        [&] { benchmark::DoNotOptimize(plainPrioritySelect(rig.dir.path)); });
    const fs::path echoFile = rig.dir.path / "echo.log";
    const auto e = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(scan(rig)); },
        [&] { benchmark::DoNotOptimize(echoSkips(rows, echoFile)); });
    std::printf("\nScheduler scan of %d due jobs with 32 senders and %d clients. Ours: the scan's list of the %zu\n"
                "due jobs in priority order, each checked and passed over (no client), its skip logged by an\n"
                "earlier scan and not again; against:\n",
                rows, kClients, bareSelect(rig.dir.path));
    std::printf("  - the same due rows in job order, every column (bare indexed SELECT):\n");
    bool ok = kvbench::printAlternating("", v, "bare indexed SELECT", kPairs);
    std::printf("  - the same due rows in job order, the columns the checks read:\n");
    ok = kvbench::printAlternating("", c, "SELECT of the checked columns", kPairs) && ok;
    std::printf("  - the same due rows in priority order, one plain SQL statement joining the clients:\n");
    ok = kvbench::printAlternating("", q, "plain priority query", kPairs) && ok;
    std::printf("  - one skip line per due job logged and echoed to a file (what each scan wrote before):\n");
    ok = kvbench::printAlternating("", e, "log echo", kPairs) && ok;
    std::printf("  log file: %ju bytes of echo per scan then; now none after a job's first skip\n",
                uintmax_t(fs::file_size(echoFile)));
    return ok ? 0 : 1;
}
