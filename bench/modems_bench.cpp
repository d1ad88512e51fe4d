// The server at scale on the modem emulator: kvserver (the program, headless) with 4+4, 8+8
// and 16+16 sending and receiving modems sends rounds of one-page jobs, one job per
// receiving number in each round (submitted by the submitjob tool as a client's would), so
// no call meets a busy line. Reports jobs per minute, the CPU time kvserver spends per job,
// how many ended "OK", the longest gap between a modem's "OK" and the server's next Class 1
// command (T.30 leaves well under a second), and how long kvserver takes to stop on SIGTERM.
// After each round it prints kvserver's resident memory (after the round's jobs have
// ended), and at the end its growth from round 10 to the last round (goal: under 1 MB from
// round 10 to 20: flat after warm-up).
// The calls run in real time: each configuration takes a minute or more. KV_BENCH_ROUNDS
// sets the rounds per configuration (default 2); for the memory figure at 8+8 modems:
//   KV_BENCH_ROUNDS=20 modems_bench --benchmark_filter=BM_JobsOnPairs/8
// Needs faxmodemsim, kvserver and submitjob, built beside the benchmarks.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/commandgap.h"
#include "platform/inifile.h"
#include "storage/buildtables.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvbench::Process;

fs::path programFolder() {
    if (const char* dir = std::getenv("KV_PROGRAM_DIR")) return dir;
    // The benchmarks are built into <build>/bench, the programs into <build>/bin.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

// A name and a number ("COM", 3 -> "COM3").
std::string named(std::string name, int number) {
    name += std::to_string(number);
    return name;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One statement on one table file of the data folder; the first column of the first row.
long long sql(const fs::path& data, const std::string& file, const std::string& statement) {
    sqlite3* db = nullptr;
    if (sqlite3_open((data / file).c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    long long result = 0;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        if (sqlite3_step(st) == SQLITE_ROW) result = sqlite3_column_int64(st, 0);
    } else {
        std::string err = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error(statement + ": " + err);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}

// CPU seconds (user and system) a running process has used so far.
double cpuSecondsOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a running process in kB (VmRSS); -1 when unreadable.
long rssKbOf(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Outcome {
    int jobs = 0, ok = 0;
    double seconds = 0, cpu = 0, longestGap = 0, stopSeconds = -1;
    long rssAtStartKb = -1;
    std::vector<long> rssKb;  // after each round
};

// Sets an environment variable for a scope (the programs started meanwhile inherit it) and
// puts the old value back at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

Outcome runServer(int pairs, int rounds) {
    kvbench::ScratchDir scratch("kv_modems_bench_" + std::to_string(pairs) + "_");
    const fs::path dir = scratch.path, data = dir / "data", sim = dir / "sim", settings = dir / "config";
    fs::create_directories(data);
    fs::create_directories(sim);
    fs::create_directories(dir / "tmp");
    const fs::path bin = programFolder();

    std::string config;
    for (int i = 1; i <= pairs; ++i)
        config += "modem s" + std::to_string(i) + " number=" + std::to_string(100 + i) + "\nmodem r" +
                  std::to_string(i) + " number=" + std::to_string(200 + i) + "\n";
    std::ofstream(sim / "sim.conf") << config;
    Process emulator({(bin / "faxmodemsim").string(), "--dir", sim.string(), "--config", (sim / "sim.conf").string(),
                      "--max-seconds", "3600", "--verbose"},
                     sim / "faxmodemsim.log");
    for (auto until = Clock::now() + 20s; !fs::exists(sim / "faxmodemsim.ready");) {
        if (!emulator.running() || Clock::now() > until) throw std::runtime_error("the modem emulator did not start");
        std::this_thread::sleep_for(10ms);
    }

    // The server's settings and tables, as an administrator would have set them up.
    ScopedEnv settingsHome("KV_SETTINGS_HOME", settings.string());
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    fs::create_directories(settings / "Korvel Fax Server");
    kv::db::BuildTables(data, true, 0, bin);
    const fs::path iniPath = settings / "Korvel Fax Server" / "kvserver.ini";
    {
        kv::IniFile ini(iniPath.string());
        ini.writeString("settings", "DataPath", data.string());
        for (int i = 1; i <= pairs; ++i) {
            ini.writeString("ComPorts", named("COM", i), (sim / named("s", i)).string());
            ini.writeString("ComPorts", named("COM", pairs + i), (sim / named("r", i)).string());
        }
    }
    for (int i = 1; i <= pairs; ++i) {
        const std::string n = std::to_string(i);
        sql(data, "kvmodems.dat",
            "INSERT INTO kvmodems (MODEM_NUMBER, MODEM_FUNCTION, MODEM_COMPORT, MODEM_MODEMNAME, FAX_CLASS, "
            "MODEM_STATIONID, MODEM_MONITORATSTARTUP, FAX_RETRYATTEMPTS, MODEM_RESETMODEM) VALUES (" +
                n + ", 0, " + n + ", 'S" + n + "', 1, '" + std::to_string(100 + i) + "', 0, 1, 0), (" +
                std::to_string(pairs + i) + ", 1, " + std::to_string(pairs + i) + ", 'R" + n + "', 1, '" +
                std::to_string(200 + i) + "', 1, 1, 0)");
    }
    sql(data, "kvsoptions.dat", "UPDATE kvsoptions SET OPTS_CHECKOUTGOINGEVERY = 2");
    // The server reads its clients at start: the workstation is one of them already.
    sql(data, "clients.dat", "INSERT INTO clients (CLIENT_NAME) VALUES ('BENCH-DESK')");
    std::ofstream(dir / "page.txt") << "One short page.\n";

    Outcome out;
    Process server({(bin / "kvserver").string(), "--headless"}, dir / "kvserver.out");
    for (auto until = Clock::now() + 120s;
         readFile(dir / "kvserver.out").find("[SetFaxTimer] [FormCreate][Timer On]") == std::string::npos;) {
        if (!server.running() || Clock::now() > until)
            throw std::runtime_error("kvserver did not start: " + readFile(dir / "kvserver.out"));
        std::this_thread::sleep_for(100ms);
    }
    const double cpuAtStart = cpuSecondsOf(server.pid());
    out.rssAtStartKb = rssKbOf(server.pid());
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (int i = 1; i <= pairs; ++i) {
            Process submit({(bin / "submitjob").string(), "--data", data.string(), "--computer",
                            "BENCH-DESK", "--number", std::to_string(200 + i), "--document", (dir / "page.txt").string()},
                           dir / "submitjob.out");
            if (submit.wait(60s) != 0) throw std::runtime_error("submitjob failed: " + readFile(dir / "submitjob.out"));
        }
        out.jobs += pairs;
        for (auto until = Clock::now() + 600s; sql(data, "kvssent.dat", "SELECT count(*) FROM kvssent") < out.jobs;) {
            if (!server.running() || Clock::now() > until) throw std::runtime_error("the jobs did not end");
            std::this_thread::sleep_for(200ms);
        }
        out.rssKb.push_back(rssKbOf(server.pid()));
        std::printf("  %d+%d modems, round %d: %d jobs ended, kvserver resident memory %.1f MB\n", pairs, pairs,
                    round + 1, out.jobs, double(out.rssKb.back()) / 1024.0);
        std::fflush(stdout);
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.cpu = cpuSecondsOf(server.pid()) - cpuAtStart;
    out.ok = static_cast<int>(sql(data, "kvssent.dat", "SELECT count(*) FROM kvssent WHERE FS_RESULT = 'OK'"));

    const auto stopAt = Clock::now();
    ::kill(server.pid(), SIGTERM);
    if (server.wait(120s) >= 0) out.stopSeconds = std::chrono::duration<double>(Clock::now() - stopAt).count();
    emulator.stop();
    out.longestGap = kvtest::longestCommandGap(sim / "faxmodemsim.log");
    return out;
}

void BM_JobsOnPairs(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    const char* r = std::getenv("KV_BENCH_ROUNDS");
    const int rounds = r ? std::max(1, std::atoi(r)) : 2;
    for (auto _ : state) {
        Outcome o;
        try {
            o = runServer(pairs, rounds);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(o.seconds);
        state.counters["jobs"] = o.jobs;
        state.counters["ok"] = o.ok;
        state.counters["jobs_per_min"] = o.jobs * 60.0 / o.seconds;
        state.counters["cpu_ms_per_job"] = o.cpu * 1000.0 / o.jobs;
        state.counters["longest_gap_ms"] = o.longestGap * 1000.0;
        state.counters["stop_s"] = o.stopSeconds;
        std::printf("%d+%d modems: %d jobs, %d OK, %.1f jobs/min, kvserver CPU %.0f ms/job, longest command gap "
                    "%.0f ms, stopped in %.1f s\n",
                    pairs, pairs, o.jobs, o.ok, o.jobs * 60.0 / o.seconds, o.cpu * 1000.0 / o.jobs,
                    o.longestGap * 1000.0, o.stopSeconds);
        if (!o.rssKb.empty()) {
            std::printf("  kvserver resident memory: %.1f MB after start, %.1f MB after round 1, %.1f MB after round %zu\n",
                        double(o.rssAtStartKb) / 1024.0, double(o.rssKb.front()) / 1024.0,
                        double(o.rssKb.back()) / 1024.0, o.rssKb.size());
            if (o.rssKb.size() >= 10)
                std::printf("  growth from round 10 to round %zu: %.2f MB (goal: under 1 MB)\n", o.rssKb.size(),
                            double(o.rssKb.back() - o.rssKb[9]) / 1024.0);
        }
        std::fflush(stdout);
    }
}
BENCHMARK(BM_JobsOnPairs)->Arg(4)->Arg(8)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
