// The job scheduler's scan over a jobs table of due jobs with 32 sender records and fifty
// clients, against a bare indexed SELECT of the same rows (goal: at most 2x). The scan's
// pauses between rows run on virtual time, so what is measured is its own work: the screen
// of every queued row with its client rows, the pruning of what it keeps per job and the
// submitter check (the jobs come from workstations that are no client, so every row is
// looked at and none is sent). Prints the ratio, and the ratio against a SELECT that reads
// the columns the checks read; the row count is KV_BENCH_ROWS. The jobs are cover-only, so
// the row screen finds them sound and no scan ends them failed.
#include "bench_support.h"
#include "platform/folders.h"
#include "platform/prompter.h"
#include "server/main.h"
#include "storage/buildtables.h"
#include "storage/settings.h"
#include "storage/upgrade.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// The scan starts no thread: nothing here is ever made.
struct NoServices : kv::delivery::DeliveryServices, kv::maintenance::NoMaintenanceThreads {
    std::shared_ptr<kv::evl::Worker> MakeMailerThread(kv::evl::EventLoop&, const kv::delivery::MailerSettings&) override { return {}; }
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
    const auto v = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(scan(rig)); },
        [&] { benchmark::DoNotOptimize(bareSelect(rig.dir.path)); });
    const auto c = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(scan(rig)); },
        [&] { benchmark::DoNotOptimize(columnsSelect(rig.dir.path)); });
    std::printf("\nScheduler scan of %d due jobs with 32 senders and %d clients (both sides read the same %zu due\n"
                "rows in job order; the scan also checks each one and logs it skipped, its workstation being no\n"
                "client):\n",
                rows, kClients, bareSelect(rig.dir.path));
    bool ok = kvbench::printAlternating("", v, "bare indexed SELECT", kPairs);
    ok = kvbench::printAlternating("", c, "SELECT of the checked columns", kPairs) && ok;
    return ok ? 0 : 1;
}
