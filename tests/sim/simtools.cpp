// Helpers of the emulator tests (see simtools.h).

#include "simtools.h"

#include <gtest/gtest.h>

#include "support/modemsim.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace simtest {

// Must stay a multiple of 8: rows then end on a byte boundary (1728 / 8 = 216) and no code here
// has to mask padding bits.
constexpr int kWidth = 1728;
constexpr int kRowBytes = kWidth / 8;

Raster makePage(int rows, int seed) {
    Raster page(static_cast<size_t>(rows), std::vector<uint8_t>(kRowBytes, 0));
    // Rows above kHeaderRows stay white, so a page of kHeaderRows rows or fewer comes out blank.
    for (int y = kHeaderRows; y < rows; ++y) {
        // Bands of "text": short black runs every few lines, placed by the seed.
        if ((y / 8 + seed) % 3 == 0 && y % 8 < 5) {
            // The start column depends on y / 8 and so is shared by a whole band, while the shift
            // changes with each row. With seed 1, row 40 is in band 5 and (5 + 1) % 3 is 0, so it
            // is drawn: bytes 22, 32, 42 and on below 206 get 0xF0 >> 1 = 0x78, four black pixels
            // each.
            for (int x = 10 + (seed * 7 + y / 8) % 20; x < kRowBytes - 10; x += 9 + seed % 5)
                page[y][x] = static_cast<uint8_t>(0xF0 >> ((y + seed) % 4));
        }
        // Black bars mark the first and last drawn rows, so blank rows can't stand in for a lost
        // end of the page in pageMatches.
        if (y == kHeaderRows || y == rows - 1) std::fill(page[y].begin() + 20, page[y].end() - 20, 0xFF);
    }
    return page;
}

void writeTiff(const std::filesystem::path& path, const std::vector<Raster>& pages, bool g4, double yres) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) throw std::runtime_error("cannot write " + path.string());
    for (size_t p = 0; p < pages.size(); ++p) {
        const Raster& r = pages[p];
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(r.size()));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, g4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
        // This tag belongs to the G3 codec, so it is set after COMPRESSION and not for G4. Zero
        // selects one-dimensional coding.
        if (!g4) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
        // With white as 0, the raster's bits (1 = black) go to libtiff without inversion.
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, yres);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(r.size()));
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(p), static_cast<uint16_t>(pages.size()));
        for (size_t y = 0; y < r.size(); ++y) {
            // TIFFWriteScanline takes a writable buffer, so it gets a copy and the caller's raster
            // stays untouched.
            std::vector<uint8_t> row = r[y];
            TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
        }
        // Closes this page's directory and starts an empty one, which is why each pass sets the
        // full list of tags again.
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

std::vector<Raster> readTiff(const std::filesystem::path& path) {
    std::vector<Raster> pages;
    // This switches libtiff's warnings off for the whole process, not just for this file.
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return pages;
    do {
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        // TIFFGetField leaves the variable alone when the tag is absent, so this value is the
        // default.
        uint16_t photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        Raster r;
        std::vector<uint8_t> buf(static_cast<size_t>(TIFFScanlineSize(t)));
        for (uint32_t y = 0; y < h; ++y) {
            // A decoding error ends the page but keeps the rows read so far; a damaged page shows
            // up as a short one.
            if (TIFFReadScanline(t, buf.data(), y, 0) < 0) break;
            // Cuts the scanline to the bytes the width needs, rounded up: 1728 pixels give 216
            // bytes, 1729 would give 217.
            std::vector<uint8_t> row(buf.begin(), buf.begin() + std::min<size_t>(buf.size(), (w + 7) / 8));
            if (photometric == PHOTOMETRIC_MINISBLACK)
                for (auto& b : row) b = static_cast<uint8_t>(~b);
            r.push_back(std::move(row));
        }
        pages.push_back(std::move(r));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

bool pageMatches(const Raster& sent, const Raster& received, size_t skipTop) {
    // With no rows left to compare, every offset would match trivially, so this counts as a
    // mismatch.
    if (skipTop >= sent.size()) return false;
    size_t n = sent.size() - skipTop;
    // Slides the wanted rows down the received page. For 300 sent rows, skipTop 32 and 310
    // received rows, n is 268 and offsets 0 to 42 are tried. Writing the test as a sum keeps a
    // received page shorter than n from wrapping the unsigned size.
    for (size_t offset = 0; offset + n <= received.size(); ++offset) {
        bool same = true;
        // Compares whole row vectors, so a row of another width never matches, even if the common
        // bytes agree.
        for (size_t y = 0; y < n && same; ++y) same = received[offset + y] == sent[skipTop + y];
        if (same) return true;
    }
    return false;
}

void writePbm(const std::filesystem::path& path, const Raster& page) {
    // P4 stores 1 as black, high bit first, in byte-padded rows. That is the Raster layout, so
    // rows are appended as they are.
    std::string out = "P4\n" + std::to_string(kWidth) + " " + std::to_string(page.size()) + "\n";
    for (const auto& row : page) out.append(row.begin(), row.end());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(out.data(), 1, out.size(), f);
    std::fclose(f);
}

std::vector<std::filesystem::path> efaxPageFiles(const std::filesystem::path& dir, const std::vector<Raster>& pages,
                                                 const std::string& name) {
    std::vector<std::filesystem::path> files;
    for (size_t i = 0; i < pages.size(); ++i) {
        std::filesystem::path pbm = dir / (name + std::to_string(i + 1) + ".pbm");
        std::filesystem::path tif = dir / (name + std::to_string(i + 1) + ".tif");
        writePbm(pbm, pages[i]);
        // The shell is needed for the redirection of efix's standard output into the TIFF; only
        // its error output reaches the log. The paths travel as $0 and $1, so spaces in them don't
        // split the command.
        Child efix({"sh", "-c", "efix -i pbm -o tiffg3 \"$0\" > \"$1\"", pbm.string(), tif.string()}, dir / "efix.log");
        // A time-out returns -1 and lands here too. Each Child truncates the log, so it holds the
        // output of the failing page alone.
        if (efix.wait(std::chrono::seconds(10)) != 0)
            throw std::runtime_error("efix failed: " + kvtest::readFile(dir / "efix.log"));
        files.push_back(tif);
    }
    return files;
}

Pages makePages(const std::filesystem::path& dir, int count, int firstSeed, int rows, const std::string& name) {
    Pages p;
    for (int i = 0; i < count; ++i) p.rasters.push_back(makePage(rows, firstSeed + i));
    p.files = efaxPageFiles(dir, p.rasters, name);
    return p;
}

std::string pageFile(const std::filesystem::path& prefix, int n) {
    char ext[8];
    // Appended to the whole prefix, not put in place of an extension: "in.fax" and page 1 give
    // "in.fax.001".
    std::snprintf(ext, sizeof ext, ".%03d", n);
    return prefix.string() + ext;
}

std::vector<Raster> receivedPages(const std::filesystem::path& prefix, int count) {
    std::vector<Raster> out;
    // A file that can't be opened adds no page, so the loss surfaces as a wrong count in
    // expectPagesArrived.
    for (int n = 1; n <= count; ++n)
        for (auto& p : readTiff(pageFile(prefix, n))) out.push_back(p);
    return out;
}

void expectPagesArrived(const std::vector<Raster>& sent, const std::vector<Raster>& received, const std::string& log,
                        size_t skipTop) {
    // Must stop here on a mismatch, as the loop indexes `sent` by the received count. ASSERT
    // leaves only this function; the calling test goes on.
    ASSERT_EQ(received.size(), sent.size()) << log;
    for (size_t i = 0; i < received.size(); ++i)
        EXPECT_TRUE(pageMatches(sent[i], received[i], skipTop))
            << "page " << i + 1 << ": sent " << sent[i].size() << " rows, received " << received[i].size() << "\n"
            << log;
}

bool waitUntilEfaxAnswers(const kvtest::ModemSim& sim, const std::string& modem, const std::string& classOption,
                          std::chrono::milliseconds limit) {
    // efax's last set-up command before it waits for a ring: the receive speeds in Class 1,
    // the local identity in Class 2 and 2.0.
    const std::string last = classOption == "-o2" ? "> AT+FLID=" : classOption == "-o0" ? "> AT+FLI=" : "> AT+FRM=?";
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The leading newline lets the search, anchored at line starts, also find a command on the
        // transcript's first line.
        std::string t = "\n" + sim.transcript(modem);
        auto at = t.rfind("\n" + last);
        // The OK must come after the latest occurrence of the command, so answers to earlier
        // commands don't count. Searching from at + 1 lets "\n> AT+FRM=?\n< 96\n< OK\n" match
        // whatever lines lie between.
        if (at != std::string::npos && t.find("\n< OK\n", at + 1) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    // execvp wants writable strings. The copy and the pointer list are built before fork, leaving
    // the child only system calls to make, and the copy must not change once pointers into it are
    // taken.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    std::string logPath = log.string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Has the kernel kill the child if the test process dies without running the destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent; wait() then reports 127, as a shell does for a command not
        // found.
        _exit(127);
    }
}

Child::~Child() {
    if (pid_ > 0) {
        // A pid still above zero has not been reaped, so the number can't have passed to another
        // process. The waitpid then leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal is reported the shell's way: SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Forgetting the reaped pid makes later calls return false and keeps wait() and the
        // destructor from signalling it; status_ keeps the result.
        pid_ = -1;
        return false;
    }
    return true;
}

int Child::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // running() does the reaping and stores the status, so calling wait() again after the end
    // returns the same code.
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

AtPort::AtPort(const std::filesystem::path& device) {
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + device.string());
    termios tio{};
    tcgetattr(fd_, &tio);
    // Raw mode stops echo and CR/LF translation, and clears IXON, so XON and XOFF arrive as plain
    // bytes until obeyXonXoff is called.
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
}

AtPort::~AtPort() {
    if (fd_ >= 0) close(fd_);
}

void AtPort::send(const std::string& bytes, std::chrono::milliseconds limit) {
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        // The port is non-blocking: a full pty makes write fail at once, and the loop retries
        // until the deadline. Running out of time is not reported to the caller.
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void AtPort::obeyXonXoff() {
    termios tio{};
    tcgetattr(fd_, &tio);
    tio.c_iflag |= IXON;
    tcsetattr(fd_, TCSANOW, &tio);
}

std::string AtPort::readUntil(const std::string& want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Buffered bytes are searched before the clock is looked at, so a match already in pending_ is
    // found even with no time left.
    while (pending_.find(want) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[1024];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    auto pos = pending_.find(want);
    if (pos == std::string::npos) {
        // On a time-out everything read is handed over and dropped from pending_, so a later call
        // can't match across it.
        out.swap(pending_);
    } else {
        out = pending_.substr(0, pos + want.size());
        // Bytes behind the match wait for the next call: "OK\r\nRING" searched for "OK" leaves
        // "\r\nRING".
        pending_.erase(0, pos + want.size());
    }
    return out;
}

std::string AtPort::command(const std::string& cmd, std::chrono::milliseconds limit) {
    // pending_ is not cleared first, so a result code left unread from before would be taken as
    // this command's answer. The limit covers the reading only; send has its own.
    send(cmd + "\r");
    return readFinal(limit);
}

std::string AtPort::readFinal(std::chrono::milliseconds limit) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    static const char* finals[] = {"OK\r\n", "ERROR\r\n", "CONNECT\r\n", "NO CARRIER\r\n", "BUSY\r\n",
                                   "NO ANSWER\r\n", "NO DIALTONE\r\n", "VOICE\r\n"};
    while (std::chrono::steady_clock::now() < deadline) {
        // Reads line by line, so that nothing behind the final code is consumed:
        // "\r\n0,1\r\n\r\nOK\r\n" takes four reads, and only the last makes the text end in a
        // final code.
        all += readUntil("\r\n", std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
        for (const char* f : finals)
            if (all.ends_with(f)) return all;
    }
    return all;
}

}  // namespace simtest
