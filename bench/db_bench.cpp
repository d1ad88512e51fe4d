// Job rows with 100 kB blobs written and read back through the table cursor and through
// raw SQLite statements, each row its own transaction in both (the server's durability).
// Prints the median ratio of alternating runs of both; the row count is the argument.
#include "bench_support.h"
#include "platform/folders.h"
#include "storage/buildtables.h"
#include "storage/db.h"
#include "storage/dbtable.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace kv::db;

namespace {

// Both sides build their tables through this, so they start from the same schema. It is made and
// removed inside the timed call, so its cost is part of both times and pulls their ratio towards
// 1.
struct Folder {
    fs::path path;
    Folder() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvbench-XXXXXX";
        path = mkdtemp(tmpl);
        BuildTables(path, false, 5, kv::programFolder().parent_path() / "bin");
    }
    ~Folder() { fs::remove_all(path); }
};

// The 102,400-byte blob every row carries, built on the first call and kept until the program
// ends, so both sides store the same bytes and may hold pointers to them.
const std::string& image() {
    static const std::string s = [] {
        std::string b(100 * 1024, '\0');
        // Multiplying and shifting scatters the low byte kept for each position, so the blob is
        // not one repeated value: i = 0 gives 0, i = 1 gives 187 and i = 2 gives 119.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
        return b;
    }();
    return s;
}

// Both sides: `rows` jobs written and read back in a fresh folder; bytes read.
size_t tableJobs(int rows) {
    {
        // Declared first so that it goes last: the table and the database are destroyed before
        // their folder is deleted.
        Folder f;
        Database db(f.path);
        Table jobs(db, "jobs");
        jobs.open();
        for (int i = 0; i < rows; ++i) {
            jobs.append();
            jobs.set("JOB_SENDTO", "Recipient " + std::to_string(i));
            jobs.set("JOB_FAXPHONE", "555-0100");
            jobs.set("JOB_SENDIMMEDIATELY", true);
            jobs.setBlob("JOB_APFBLOB", image());
            jobs.post();
        }
        size_t bytes = 0;
        // Summing the sizes makes each row's blob and recipient part of the result; row 0 adds
        // 102,400 for the blob and 11 for "Recipient 0".
        for (jobs.first(); !jobs.eof(); jobs.next()) bytes += jobs.blob("JOB_APFBLOB").size() + jobs.asString("JOB_SENDTO").size();
        return bytes;
    }
}

size_t rawJobs(int rows) {
    {
        Folder f;
        sqlite3* db = nullptr;
        // The INSERT below needs the jobs table to be there already, so this opens the file set up
        // by Folder instead of creating a schema of its own.
        sqlite3_open((f.path / "Jobs.Dat").c_str(), &db);
        // With no BEGIN anywhere below, each INSERT commits by itself, and these settings make
        // every commit sync to disk and delete its rollback journal.
        sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO jobs (JOB_SENDTO, JOB_FAXPHONE, JOB_SENDIMMEDIATELY, JOB_APFBLOB) "
                           "VALUES (?, ?, 1, ?)",
                           -1, &ins, nullptr);
        for (int i = 0; i < rows; ++i) {
            std::string to = "Recipient " + std::to_string(i);
            // The recipient is a local of this pass, so SQLite is told to take its own copy; the
            // phone literal and the blob outlive the statement and are bound without one.
            sqlite3_bind_text(ins, 1, to.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, "555-0100", -1, SQLITE_STATIC);
            sqlite3_bind_blob(ins, 3, image().data(), static_cast<int>(image().size()), SQLITE_STATIC);
            sqlite3_step(ins);
            // A stepped statement must be reset before it can take new bindings, which is what
            // lets one prepared INSERT serve all rows.
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        sqlite3_stmt* sel = nullptr;
        sqlite3_prepare_v2(db, "SELECT JOB_SENDTO, JOB_APFBLOB FROM jobs ORDER BY JOB_INDEX", -1, &sel, nullptr);
        size_t bytes = 0;
        while (sqlite3_step(sel) == SQLITE_ROW) bytes += sqlite3_column_bytes(sel, 1) + sqlite3_column_bytes(sel, 0);
        // sqlite3_close refuses to close a connection that still has unfinalized statements, so
        // this comes first.
        sqlite3_finalize(sel);
        sqlite3_close(db);
        return bytes;
    }
}

void BM_TableJobs(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(tableJobs(rows));
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_RawSqliteJobs(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(rawJobs(rows));
    state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace

// 1,000 rows by default (about 100 MB, well under a minute); KV_BENCH_ROWS=10000 for the
// full comparison.
int main(int argc, char** argv) {
    // Text that is not a number makes atoi return 0, and both sides then time only the making,
    // opening and removal of an empty folder.
    const char* env = std::getenv("KV_BENCH_ROWS");
    int rows = env ? std::atoi(env) : 1000;
    // Registered here and not with the BENCHMARK macro because the row count is known only at run
    // time; it has to happen before RunSpecifiedBenchmarks.
    benchmark::RegisterBenchmark("BM_TableJobs", BM_TableJobs)->Arg(rows)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_RawSqliteJobs", BM_RawSqliteJobs)
        ->Arg(rows)->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int kPairs = 3;
    // Three pairs, so each printed figure is the middle one of three. The lambdas return nothing,
    // so a run counts as done unless it throws.
    const auto v = kvbench::alternate(
        kPairs, [&] { benchmark::DoNotOptimize(tableJobs(rows)); }, [&] { benchmark::DoNotOptimize(rawJobs(rows)); });
    std::printf("\nJob rows, %d rows of 100 kB (both write every row with its blob, a transaction each, and read\n"
                "them back; ours through the table cursor, raw SQLite through plain statements):\n",
                rows);
    return kvbench::printAlternating("", v, "raw SQLite", kPairs) ? 0 : 1;
}
