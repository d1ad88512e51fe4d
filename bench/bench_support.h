// Small helpers shared by the benchmark programs (each .cpp here is its own program, so
// they live in this header): a scratch folder removed at exit, best-of timing, and the
// line that prints our time against another program's.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>

namespace kvbench {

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

// "  <what>ours 1.00 ms, efix 2.00 ms, ratio ours/efix 0.50"
inline void printVersus(const char* what, double ours, const char* peer, double theirs, const char* unit,
                        int digits = 2) {
    std::printf("  %sours %.*f %s, %s %.*f %s, ratio ours/%s %.2f\n", what, digits, ours, unit, peer, digits, theirs,
                unit, peer, ours / theirs);
}

}  // namespace kvbench
