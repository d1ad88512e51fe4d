// Small helpers shared by the benchmark programs (each .cpp here is its own program, so
// they live in this header): a child process, a scratch folder removed at exit, best-of
// timing, medians of alternating runs against a peer, and the line that prints our time
// against the peer's.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

extern char** environ;

namespace kvbench {

// A child process with its output in a log file.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::filesystem::path& log) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Process() { stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        if (wait4(pid_, &st, WNOHANG, &usage_) != pid_) return true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }
    // Exit code, or -1 when it did not end in time (it is then stopped).
    int wait(std::chrono::steady_clock::duration limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // CPU seconds (user and system) the ended process used.
    double cpuSeconds() const { return cpuOf(usage_); }
    static double cpuOf(const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    rusage usage_{};
};

// A folder below the system's temporary folder, named after the process; removed with
// all it holds when it goes.
struct ScratchDir {
    std::filesystem::path path;
    explicit ScratchDir(const std::string& prefix)
        : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};

// A program built beside the running benchmark (the bench/ driver), by name.
inline std::string besideMe(const char* name) {
    std::error_code ec;
    return (std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / name).string();
}

// The shortest of `reps` runs of f, in milliseconds. When f reports success as a bool,
// a failed run gives -1 at once.
template <class F>
double bestOfMs(int reps, F f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if constexpr (std::is_same_v<decltype(f()), bool>) {
            if (!f()) return -1;
        } else {
            f();
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms < best) best = ms;
    }
    return best;
}

// One run of f in milliseconds; -1 when f reports failure as a bool.
template <class F>
double timeMs(F& f) {
    auto t0 = std::chrono::steady_clock::now();
    if constexpr (std::is_same_v<decltype(f()), bool>) {
        if (!f()) return -1;
    } else {
        f();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time (user and system) of this process, all its threads, and of its children
// that have been waited for, in milliseconds: a pair's helper threads and child processes
// are counted, which wall time hides.
inline double cpuMs() {
    auto ms = [](const rusage& ru) {
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    };
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return ms(self) + ms(children);
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Ours and the peer run in turn `pairs` times (so both meet the same machine load); the
// medians of both and the median of the per-pair ratios. A failed run gives ok = false.
// The same for processor time: oursCpu, theirsCpu and cpuRatio.
struct Versus {
    double ours = 0, theirs = 0, ratio = 0;
    double oursCpu = 0, theirsCpu = 0, cpuRatio = 0;
    bool ok = true;
};
template <class A, class B>
Versus alternate(int pairs, A ours, B theirs) {
    std::vector<double> a, b, r, ca, cb, cr;
    Versus v;
    for (int i = 0; i < pairs; ++i) {
        const double c0 = cpuMs();
        const double x = timeMs(ours);
        const double c1 = cpuMs();
        const double y = timeMs(theirs);
        const double c2 = cpuMs();
        if (x < 0 || y < 0) {
            v.ok = false;
            return v;
        }
        a.push_back(x);
        b.push_back(y);
        r.push_back(y > 0 ? x / y : 0);
        ca.push_back(c1 - c0);
        cb.push_back(c2 - c1);
        cr.push_back(c2 - c1 > 0 ? (c1 - c0) / (c2 - c1) : 0);
    }
    v.ours = median(a);
    v.theirs = median(b);
    v.ratio = median(r);
    v.oursCpu = median(ca);
    v.theirsCpu = median(cb);
    v.cpuRatio = median(cr);
    return v;
}

// "  <what>ours 1.00 ms, libtiff 2.00 ms, median ratio ours/libtiff 0.50 (9 alternating runs)"
inline bool printAlternating(const char* what, const Versus& v, const char* peer, int pairs) {
    if (!v.ok) {
        std::printf("  %sa run failed (ours or %s)\n", what, peer);
        return false;
    }
    std::printf("  %sours %.2f ms, %s %.2f ms, median ratio ours/%s %.2f (%d alternating runs)\n", what, v.ours,
                peer, v.theirs, peer, v.ratio, pairs);
    std::printf("    processor time: ours %.2f ms, %s %.2f ms, median ratio %.2f\n", v.oursCpu, peer, v.theirsCpu,
                v.cpuRatio);
    return true;
}

// "  <what>ours 1.00 ms, efix 2.00 ms, ratio ours/efix 0.50"
inline void printVersus(const char* what, double ours, const char* peer, double theirs, const char* unit,
                        int digits = 2) {
    std::printf("  %sours %.*f %s, %s %.*f %s, ratio ours/%s %.2f\n", what, digits, ours, unit, peer, digits, theirs,
                unit, peer, ours / theirs);
}

}  // namespace kvbench
