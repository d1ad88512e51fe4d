// Whole-session speed on the emulated line: a 3-page fax from one emulated Class 1 modem
// to another, once with our send and receive components at both ends and once with efax
// at both ends, on the same pages and the same line. The time runs from the start of the
// sending side until both sides have finished; the calls are paced in real time by the
// modem emulator, so this measures protocol overhead (pauses, retries, training), not CPU.
// Prints the median ratio of alternating runs (KV_BENCH_SESSION_PAIRS, default 3) of our
// session time over efax's. Then the CPU a sending program uses: a
// 2-page fax from our send component, and from efax, to efax on the same line; the CPU
// time of the sending process against the call's length. Needs the faxmodemsim program
// (built beside the tests) and efax/efix on the PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fax/format/apf.h"
#include "fax/protocol/faxcomponents.h"
#include "fax/format/mh.h"
#include "platform/evl.h"
#include "platform/ttyport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kvbench::Process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Raster = std::vector<std::vector<uint8_t>>;  // rows of 216 bytes, 1 = black

constexpr int kPages = 3;
constexpr int kRows = 400;
constexpr int kRowBytes = 216;
constexpr auto kCallLimit = 150s;
// efax puts a header line at the top of every page (date, time, its ID, page numbers);
// it cannot be left out, only blanked. Ours sends no header line (none is set), so efax's
// is blank: both then send the same page content.
constexpr const char* kEfaxHeader = " ";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

fs::path emulatorProgram() {
    if (const char* dir = std::getenv("KV_PROGRAM_DIR")) return fs::path(dir) / "faxmodemsim";
    // The benchmarks are built into <build>/bench, the programs into <build>/bin.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "faxmodemsim";
}

// Two emulated Class 1 modems, "a" (number 100) and "b" (number 200), in a fresh folder.
class Line {
public:
    explicit Line(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_);
        std::ofstream(dir_ / "sim.conf") << "modem a number=100\nmodem b number=200\n";
        sim_ = std::make_unique<Process>(
            std::vector<std::string>{emulatorProgram().string(), "--dir", dir_.string(), "--config",
                                     (dir_ / "sim.conf").string(), "--max-seconds", "300", "--verbose"},
            dir_ / "faxmodemsim.log");
        auto deadline = Clock::now() + 10s;
        while (!fs::exists(dir_ / "faxmodemsim.ready")) {
            if (!sim_->running() || Clock::now() > deadline)
                throw std::runtime_error("the modem emulator did not start; see " + (dir_ / "faxmodemsim.log").string());
            std::this_thread::sleep_for(10ms);
        }
    }
    fs::path device(const char* name) const { return dir_ / name; }
    // Page data modem `name` took from its host so far (the emulator logs each page),
    // without DLE stuffing and the closing DLE ETX.
    long pageBytes(const char* name) const {
        std::ifstream log(dir_ / "faxmodemsim.log");
        const std::string tag = std::string("[") + name + " ";
        long total = 0;
        for (std::string l; std::getline(log, l);) {
            size_t at = l.find("] ! page data ");
            if (l.rfind(tag, 0) == 0 && at != std::string::npos) total += std::atol(l.c_str() + at + 14);
        }
        return total;
    }

private:
    fs::path dir_;
    std::unique_ptr<Process> sim_;
};

// The same pages for both programs: bands of short black runs, a line at top and bottom.
Raster makePage(int seed) {
    Raster page(kRows, std::vector<uint8_t>(kRowBytes, 0));
    for (int y = 32; y < kRows; ++y) {
        if ((y / 8 + seed) % 3 == 0 && y % 8 < 5)
            for (int x = 10 + (seed * 7 + y / 8) % 20; x < kRowBytes - 10; x += 9 + seed % 5)
                page[y][x] = static_cast<uint8_t>(0xF0 >> ((y + seed) % 4));
        if (y == 32 || y == kRows - 1) std::fill(page[y].begin() + 20, page[y].end() - 20, 0xFF);
    }
    return page;
}

struct Work {
    kvbench::ScratchDir scratch{"kv_session_bench_"};
    fs::path dir = scratch.path;
    std::vector<Raster> pages;
    fs::path apf;                      // our fax file of all pages
    fs::path apf2;                     // and of the first two
    std::vector<std::string> efaxFiles;  // one G3 TIFF per page, made by efix

    Work() {
        for (int i = 0; i < kPages; ++i) pages.push_back(makePage(i + 1));

        apf = dir / "doc.apf";
        apf2 = dir / "doc2.apf";
        writeApf(apf, kPages);
        writeApf(apf2, 2);

        for (int i = 0; i < kPages; ++i) {
            fs::path pbm = dir / ("page" + std::to_string(i + 1) + ".pbm");
            fs::path tif = dir / ("page" + std::to_string(i + 1) + ".tif");
            std::ofstream out(pbm, std::ios::binary);
            out << "P4\n" << kRowBytes * 8 << " " << kRows << "\n";
            for (const auto& row : pages[static_cast<size_t>(i)])
                out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
            out.close();
            Process efix({"efix", "-i", "pbm", "-o", "tiffg3", "-n", tif.string(), pbm.string()}, dir / "efix.log");
            if (efix.wait(10s) != 0) throw std::runtime_error("efix failed");
            efaxFiles.push_back(tif.string());
        }
    }

    void writeApf(const fs::path& path, int count) {
        kv::fax::TApfWriter w;
        w.SetHighResolution(true);
        kv::fax::TMHEncoder enc;
        if (w.CreateApfFile(path.string()) != 0) throw std::runtime_error("cannot write " + path.string());
        for (int i = 0; i < count; ++i) {
            for (const auto& row : pages[static_cast<size_t>(i)]) {
                enc.EncodeRasterLine(row.data(), row.size());
                w.WriteApfLine(enc.Data(), enc.ByteCount(), false);
            }
            w.WriteApfLine(nullptr, 0, true);
        }
        if (w.CloseApfFile() != 0) throw std::runtime_error("cannot write " + path.string());
    }
};

Work& work() {
    static Work w;
    return w;
}

int runNumber = 0;
long lastPageBytes = 0;  // of the last session's sender
fs::path freshDir(const char* what) { return work().dir / (std::string(what) + std::to_string(++runNumber)); }

// Our send component on `port`, calling number 200 with `apf`; `done` and `code` follow
// its finish.
std::unique_ptr<kv::fax::TFxSendFax> ourSender(kv::evl::EventLoop& loop, kv::faxport::TtyPort& port, const fs::path& apf,
                                               bool& done, int& code) {
    using namespace kv::fax;
    auto send = std::make_unique<TFxSendFax>(loop);
    send->SetComPort(&port);
    send->SetFaxClass(fcClass1);
    send->SetDesiredBPS(14400);
    send->PhoneNumber = "200";
    send->SetFaxFile(apf.string());
    send->OnFaxFinish = [&done, &code](TFxCustomAbstractFax&, int c) { done = true, code = c; };
    return send;
}

// Our send component to our receive component. Seconds, or -1 when the call failed.
double oursOnce() {
    using namespace kv::fax;
    fs::path dir = freshDir("ours");
    Line line(dir / "line");
    kv::evl::EventLoop loop;
    kv::faxport::TtyPort portA, portB;
    portA.setDevicePath(line.device("a").string());
    portB.setDevicePath(line.device("b").string());
    fs::create_directories(dir / "in");

    int recvCode = 1, sendCode = 1;
    bool recvDone = false, sendDone = false;
    TFxReceiveFax recv(loop);
    recv.SetComPort(&portB);
    recv.SetFaxClass(fcClass1);
    recv.SetDesiredBPS(14400);  // efax offers V.17 too
    recv.SetOneFax(true);
    recv.SetExitOnError(true);
    recv.SetDestinationDir((dir / "in").string());
    recv.OnFaxFinish = [&](TFxCustomAbstractFax&, int c) { recvDone = true, recvCode = c; };
    recv.StartReceiveSession();
    loop.pumpFor(500ms);

    auto send = ourSender(loop, portA, work().apf, sendDone, sendCode);
    auto t0 = Clock::now();
    send->StartSendSession();
    if (!loop.waitUntil([&] { return recvDone && sendDone; }, kCallLimit)) return -1;
    double s = seconds(Clock::now() - t0);
    lastPageBytes = line.pageBytes("a");
    return recvCode == 0 && sendCode == 0 ? s : -1;
}

// efax to efax on the same line and pages.
double efaxOnce() {
    fs::path dir = freshDir("efax");
    Line line(dir / "line");
    Process rx({"efax", "-d", line.device("b").string(), "-o1", "-iS0=1", "-w", "-r", (dir / "in").string()},
               dir / "rx.log");
    std::this_thread::sleep_for(1s);  // until it waits for the call
    std::vector<std::string> args = {"efax", "-d", line.device("a").string(), "-o1", "-h", kEfaxHeader, "-t", "200"};
    args.insert(args.end(), work().efaxFiles.begin(), work().efaxFiles.end());
    auto t0 = Clock::now();
    Process tx(args, dir / "tx.log");
    int txCode = tx.wait(kCallLimit);
    int rxCode = rx.wait(30s);
    double s = seconds(Clock::now() - t0);
    lastPageBytes = line.pageBytes("a");
    return txCode == 0 && rxCode == 0 ? s : -1;
}

// CPU of a 2-page send to efax: the sending process's CPU seconds and the call's length.
struct SendCpu {
    double cpu = -1;
    double call = -1;
    long pageBytes = 0;  // put on the line by the sender
};

double processCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return Process::cpuOf(u);
}

// efax waiting for the call on modem "b" of the line.
std::unique_ptr<Process> efaxReceiver(const Line& line, const fs::path& dir) {
    auto rx = std::make_unique<Process>(
        std::vector<std::string>{"efax", "-d", line.device("b").string(), "-o1", "-iS0=1", "-w", "-r", (dir / "in").string()},
        dir / "rx.log");
    std::this_thread::sleep_for(1s);  // until it waits for the call
    return rx;
}

// Our send component: the whole of this process is the sender (efax receives).
SendCpu oursSendCpuOnce() {
    using namespace kv::fax;
    fs::path dir = freshDir("cpuours");
    Line line(dir / "line");
    auto rx = efaxReceiver(line, dir);
    kv::evl::EventLoop loop;
    kv::faxport::TtyPort port;
    port.setDevicePath(line.device("a").string());
    int code = 1;
    bool done = false;
    auto send = ourSender(loop, port, work().apf2, done, code);
    double cpu0 = processCpu();
    auto t0 = Clock::now();
    send->StartSendSession();
    bool finished = loop.waitUntil([&] { return done; }, kCallLimit);
    SendCpu r{processCpu() - cpu0, seconds(Clock::now() - t0), 0};
    if (rx->wait(30s) != 0 || !finished || code != 0) return {};
    r.pageBytes = line.pageBytes("a");
    return r;
}

SendCpu efaxSendCpuOnce() {
    fs::path dir = freshDir("cpuefax");
    Line line(dir / "line");
    auto rx = efaxReceiver(line, dir);
    std::vector<std::string> args = {"efax", "-d", line.device("a").string(), "-o1", "-h", kEfaxHeader, "-t", "200",
                                     work().efaxFiles[0], work().efaxFiles[1]};
    auto t0 = Clock::now();
    Process tx(args, dir / "tx.log");
    int txCode = tx.wait(kCallLimit);
    SendCpu r{tx.cpuSeconds(), seconds(Clock::now() - t0), 0};
    if (txCode != 0 || rx->wait(30s) != 0) return {};
    r.pageBytes = line.pageBytes("a");
    return r;
}

// Every run's result, ours and efax's in turn: the Google runs give the first pair, main
// the rest.
std::vector<SendCpu> sendsOurs, sendsEfax;
std::vector<double> sessionsOurs, sessionsEfax;
// Per session: the page bytes the sender put on the line and the CPU milliseconds of
// both ends, the emulator included (it is waited for before the call returns).
std::vector<double> bytesOurs, bytesEfax, sessionCpuOurs, sessionCpuEfax;

SendCpu sendCpuOnce(SendCpu (*once)()) {
    SendCpu r;
    try {
        r = once();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return r;
}

double lastSessionCpuMs = 0;
double callOnce(double (*once)()) {
    lastPageBytes = 0;
    const double cpu0 = kvbench::cpuMs();
    try {
        const double s = once();
        lastSessionCpuMs = kvbench::cpuMs() - cpu0;
        return s;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return -1;
    }
}

// One session of ours or efax's with what it put on the line and its CPU time.
double sessionOnce(double (*once)(), std::vector<double>& times, std::vector<double>& bytes,
                   std::vector<double>& cpu) {
    const double s = callOnce(once);
    if (s >= 0) {
        times.push_back(s);
        bytes.push_back(double(lastPageBytes));
        cpu.push_back(lastSessionCpuMs);
    }
    return s;
}

void timeSendCpu(benchmark::State& st, SendCpu (*once)(), std::vector<SendCpu>& runs, const char* failure) {
    for (auto _ : st) {
        const SendCpu r = sendCpuOnce(once);
        if (r.cpu < 0) {
            st.SkipWithError(failure);
            return;
        }
        runs.push_back(r);
        st.SetIterationTime(r.cpu);
        st.counters["call_s"] = r.call;
        st.counters["cpu_share"] = r.cpu / r.call;
    }
}
void BM_Send2PagesCpu_Ours(benchmark::State& st) { timeSendCpu(st, oursSendCpuOnce, sendsOurs, "our send failed"); }
void BM_Send2PagesCpu_Efax(benchmark::State& st) { timeSendCpu(st, efaxSendCpuOnce, sendsEfax, "the efax send failed"); }
BENCHMARK(BM_Send2PagesCpu_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Send2PagesCpu_Efax)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void timeCalls(benchmark::State& st, double (*once)(), std::vector<double>& runs, std::vector<double>& bytes,
               std::vector<double>& cpu, const char* failure) {
    for (auto _ : st) {
        const double s = sessionOnce(once, runs, bytes, cpu);
        if (s < 0) {
            st.SkipWithError(failure);
            return;
        }
        st.SetIterationTime(s);
        st.counters["page_bytes"] = bytes.back();
    }
}
void BM_Session3Pages_Ours(benchmark::State& st) {
    timeCalls(st, oursOnce, sessionsOurs, bytesOurs, sessionCpuOurs, "our session failed");
}
void BM_Session3Pages_Efax(benchmark::State& st) {
    timeCalls(st, efaxOnce, sessionsEfax, bytesEfax, sessionCpuEfax, "the efax session failed");
}
// One call each here: a call is seconds long and paced by the line; main adds the pairs.
BENCHMARK(BM_Session3Pages_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Session3Pages_Efax)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// "  <what>ours 1.0 s, efax 2.0 s, median ratio ours/efax 0.50 (3 alternating runs)"
void printPairs(const char* what, const std::vector<double>& ours, const std::vector<double>& theirs, int digits,
                const char* unit = "s") {
    std::vector<double> r;
    for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / theirs[i]);
    std::printf("  %sours %.*f %s, efax %.*f %s, median ratio ours/efax %.2f (%zu alternating runs)\n", what, digits,
                kvbench::median(ours), unit, digits, kvbench::median(theirs), unit, kvbench::median(r), ours.size());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // More pairs of the comparisons the Google runs began (KV_BENCH_SESSION_PAIRS, default 3).
    const char* env = std::getenv("KV_BENCH_SESSION_PAIRS");
    const size_t pairs = size_t(std::max(1, env ? std::atoi(env) : 3));
    bool ok = true;
    if (sessionsOurs.size() == 1 && sessionsEfax.size() == 1) {
        while (ok && sessionsOurs.size() < pairs) {
            ok = sessionOnce(oursOnce, sessionsOurs, bytesOurs, sessionCpuOurs) >= 0 &&
                 sessionOnce(efaxOnce, sessionsEfax, bytesEfax, sessionCpuEfax) >= 0;
        }
    }
    std::printf("\n3-page session on the emulated line, sender start to both ends finished\n"
                "(both sides send the same three %dx%d fine pages at up to 14400 bit/s, ours from our fax\n"
                "file to our receiver, efax from efix's G3 TIFFs to efax, its header line blank; both ends report\n"
                "success):\n",
                kRowBytes * 8, kRows);
    if (!ok || sessionsOurs.empty() || sessionsOurs.size() != sessionsEfax.size()) {
        std::printf("  a session failed or did not run\n");
        ok = false;
    } else {
        printPairs("wall ", sessionsOurs, sessionsEfax, 1);
        printPairs("CPU of both ends and the emulator ", sessionCpuOurs, sessionCpuEfax, 0, "ms");
        printPairs("page bytes on the line (no header line from ours, efax's blank: -h \" \") ", bytesOurs, bytesEfax,
                   0, "bytes");
    }
    bool sendsOk = sendsOurs.size() == 1 && sendsEfax.size() == 1;
    while (sendsOk && sendsOurs.size() < pairs) {
        const SendCpu x = sendCpuOnce(oursSendCpuOnce), y = x.cpu < 0 ? SendCpu{} : sendCpuOnce(efaxSendCpuOnce);
        sendsOk = x.cpu >= 0 && y.cpu >= 0;
        if (sendsOk) sendsOurs.push_back(x), sendsEfax.push_back(y);
    }
    std::printf("\n2-page send to efax, CPU time of the sending process (both send the first two pages\n"
                "above, efax's header line blank, to efax receiving on the same line; efax reports success):\n");
    if (!sendsOk) {
        std::printf("  a send failed or did not run\n");
        return 1;
    }
    std::vector<double> cpuOurs, cpuEfax, callOurs, callEfax, bytesToEfaxOurs, bytesToEfaxEfax;
    for (size_t i = 0; i < sendsOurs.size(); ++i) {
        bytesToEfaxOurs.push_back(double(sendsOurs[i].pageBytes));
        bytesToEfaxEfax.push_back(double(sendsEfax[i].pageBytes));
        cpuOurs.push_back(sendsOurs[i].cpu * 1e3);
        cpuEfax.push_back(sendsEfax[i].cpu * 1e3);
        callOurs.push_back(sendsOurs[i].call);
        callEfax.push_back(sendsEfax[i].call);
    }
    printPairs("call wall ", callOurs, callEfax, 1);
    printPairs("CPU ", cpuOurs, cpuEfax, 1, "ms");
    printPairs("page bytes on the line (no header line from ours, efax's blank: -h \" \") ", bytesToEfaxOurs,
               bytesToEfaxEfax, 0, "bytes");
    return ok ? 0 : 1;
}
