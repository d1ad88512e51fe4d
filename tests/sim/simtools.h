// Helpers of the emulator tests: fax pages written and read back with libtiff, a child
// process with a bounded wait (the efax peer), and a raw AT client on a modem's pty.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {
class ModemSim;
}

namespace simtest {

using Raster = std::vector<std::vector<uint8_t>>;  // rows of 216 bytes, 1 = black

// Top rows left white: efax writes its page header over them.
constexpr int kHeaderRows = 32;

// A 1728-pixel page of `rows` lines, light enough to travel in a few seconds; the
// seed varies the pattern so pages differ.
Raster makePage(int rows, int seed);
// A portable bitmap of the page, for efix to turn into the TIFF that efax sends.
void writePbm(const std::filesystem::path& path, const Raster& page);
// Writes pages as G3 1-D TIFF in fine resolution; or as G4, and at another vertical
// resolution (dots per inch).
void writeTiff(const std::filesystem::path& path, const std::vector<Raster>& pages, bool g4 = false,
               double yres = 196.0);
// Every page of a TIFF, decoded; empty when unreadable.
std::vector<Raster> readTiff(const std::filesystem::path& path);
// True when `received` holds the rows of `sent` below skipTop in one run: a sender
// may put a header on top and blank lines below.
bool pageMatches(const Raster& sent, const Raster& received, size_t skipTop = 0);

// Pages sent in a call: the rasters, and one G3 TIFF per page, because efax sends
// each file as page 1.
struct Pages {
    std::vector<Raster> rasters;
    std::vector<std::filesystem::path> files;
};

// efax's input for the given pages, one G3 TIFF each (dir/<name>1.tif, ...), made by
// efax's own converter from bitmaps.
std::vector<std::filesystem::path> efaxPageFiles(const std::filesystem::path& dir, const std::vector<Raster>& pages,
                                                 const std::string& name = "page");
// Pages of `rows` lines from seeds firstSeed, firstSeed + 1, ..., with their efax files.
Pages makePages(const std::filesystem::path& dir, int count, int firstSeed = 1, int rows = 300,
                const std::string& name = "page");
// The file efax stores received page n in: prefix.001, ...
std::string pageFile(const std::filesystem::path& prefix, int n);
// Every page efax stored under prefix, pages 1 to count, decoded.
std::vector<Raster> receivedPages(const std::filesystem::path& prefix, int count);
// Each received page holds its sent page below skipTop (gtest failures, with the log,
// otherwise); by default efax's header rows are skipped, as efax writes its header over them.
void expectPagesArrived(const std::vector<Raster>& sent, const std::vector<Raster>& received, const std::string& log,
                        size_t skipTop = kHeaderRows);
inline void expectPagesArrived(const Pages& sent, const std::vector<Raster>& received, const std::string& log,
                               size_t skipTop = kHeaderRows) {
    expectPagesArrived(sent.rasters, received, log, skipTop);
}

// Waits until efax, started to answer calls on the emulated `modem` in the class its option
// names ("-o1", "-o2", "-o0"), has set the modem up: the emulator saw the last command of
// that set-up answered OK, so a call dialled now is answered. The transcript must hold this
// efax's dialogue alone (clear it first on a modem that served before). False on time-out.
bool waitUntilEfaxAnswers(const kvtest::ModemSim& sim, const std::string& modem, const std::string& classOption,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

class Child {
public:
    // Starts argv[0] with stdout and stderr going to `log`.
    Child(const std::vector<std::string>& argv, const std::filesystem::path& log);
    ~Child();  // kills and reaps a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Exit code, or -1 when it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds limit);
    bool running();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A host on a modem's pty in raw mode.
class AtPort {
public:
    explicit AtPort(const std::filesystem::path& device);
    ~AtPort();
    // Writes all of `bytes` unless the time runs out first (a port held by XOFF waits).
    void send(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The kernel obeys the modem's XON/XOFF: while the modem says XOFF, writes wait (as a
    // fax program that sets IXON is held); the two characters are not read then.
    void obeyXonXoff();
    // Reads until `want` appears or the time runs out; returns all read so far.
    std::string readUntil(const std::string& want, std::chrono::milliseconds limit);
    // Reads up to and including the next final result code (OK, ERROR, CONNECT, ...).
    std::string readFinal(std::chrono::milliseconds limit);
    // Sends "cmd\r" and reads until one of the final result codes.
    std::string command(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace simtest
