// The whole start-up of the server (the main window's creation, on the real clock, no
// modems) on a data folder whose jobs table holds 10,000 rows, a quarter of them left in
// progress and a quarter left processed by an earlier run, against the same start-up on
// an empty jobs table: the start-up must not grow with the rows (goal: well under 10 s at
// 10,000). The row count is KV_BENCH_ROWS.
#include "bench_support.h"
#include "delivery/realservices.h"
#include "maintenance/services.h"
#include "platform/folders.h"
#include "platform/inifile.h"
#include "platform/prompter.h"
#include "server/main.h"
#include "storage/buildtables.h"
#include "storage/settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// A data folder with its settings file, and `rows` job rows.
struct Folder {
    kvbench::ScratchDir dir;
    fs::path data;
    Folder(const std::string& name, int rows) : dir("kvbench-startup-" + name), data(dir.path / "data") {
        fs::create_directories(data);
        kv::db::BuildTables(data, true, 0, kv::programFolder().parent_path() / "bin");
        kv::db::Database db(data);
        db.execute({"jobs"},
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO jobs (JOB_SUBMITTERCOMPUTERNAME, JOB_FAXPHONE, JOB_SENDIMMEDIATELY) "
                   "SELECT 'WS' || (i % 50), '5551000', 1 FROM n",
                   {rows});
    }
    // The marks a stopped run leaves; start-up clears them again.
    void leaveMarks() {
        kv::db::Database db(data);
        db.execute({"jobs"}, "UPDATE jobs SET JOB_ISINPROGRESS = JOB_INDEX % 4 = 0, JOB_PROCESSED = JOB_INDEX % 4 = 1");
    }
};

// One start of the server on `folder`, then its stop; true when it came up.
bool startOnce(Folder& folder) {
    folder.leaveMarks();
    kv::setSettingsHomeOverride(folder.dir.path / "config");
    kv::ResetFolderVariablesForTest();
    kv::Settings() = {};
    kv::IniFile(kv::GetSettingsIniPath()).writeString("settings", "DataPath", folder.data.string());
    kv::evl::EventLoop loop;
    kv::evl::WorkerRegistry registry;
    kv::HeadlessPrompter prompter;
    kv::db::Tdm dm;
    kv::server::RecordingAdminView view;
    kv::delivery::RealDeliveryServices delivery;
    kv::maintenance::NoMaintenanceThreads maintenance;
    kv::server::TFmKVServer2Main w(kv::server::ServerParts{loop, prompter, dm, view, delivery, maintenance, registry});
    const bool up = w.runtime().FormCreate();
    w.SessionEnding = true;
    w.runtime().PerformShutdownSequence();
    w.workers().StopAllThreads(std::chrono::seconds(10));
    dm.closeAll();
    return up;
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = std::getenv("KV_BENCH_ROWS");
    const int rows = env ? std::atoi(env) : 10000;
    kv::setProgramFolderOverride(kv::programFolder().parent_path() / "bin");
    Folder full("full", rows), empty("empty", 0);
    benchmark::RegisterBenchmark("BM_StartUpWithJobRows", [&](benchmark::State& st) {
        for (auto _ : st) benchmark::DoNotOptimize(startOnce(full));
        st.SetItemsProcessed(st.iterations() * rows);
    })->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_StartUpEmptyJobsTable", [&](benchmark::State& st) {
        for (auto _ : st) benchmark::DoNotOptimize(startOnce(empty));
    })->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int kPairs = 3;
    const auto v = kvbench::alternate(
        kPairs, [&] { return startOnce(full); }, [&] { return startOnce(empty); });
    std::printf("\nStart-up (creation and stop, no modems) with %d job rows:\n", rows);
    return kvbench::printAlternating("", v, "the same start-up on an empty jobs table", kPairs) ? 0 : 1;
}
