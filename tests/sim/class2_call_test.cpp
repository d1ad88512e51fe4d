// Class 2 and Class 2.0 modems of the emulator proved with independent programs: efax in
// both classes and both directions, and mgetty's sendfax as a Class 2.0 sender; pages
// must arrive unchanged. Each call runs in real time, so the directions are grouped.

#include "simtools.h"
#include "support/modemsim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using simtest::Child;
using simtest::expectPagesArrived;
using simtest::makePages;
using simtest::Pages;
using simtest::receivedPages;

namespace {

constexpr auto kCallLimit = 100s;

// efax to efax, one way and then the other, in the class given by efax's option.
void efaxBothWays(const std::string& classOption) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\nmodem b number=200 classes=0,1,2,2.0\n");
    const std::pair<std::string, std::string> ways[] = {{"a", "b"}, {"b", "a"}};
    int seed = 1;
    for (auto& [from, to] : ways) {
        SCOPED_TRACE(from + " to " + to);
        Pages pages = makePages(sim.dir(), 2, seed, 300, "c2page");
        seed += 2;
        std::filesystem::path prefix = sim.dir() / ("in" + to);
        sim.control(to, "TRANSCRIPT CLEAR");  // the modem may have sent before
        Child rx({"efax", "-d", sim.devicePath(to).string(), classOption, "-v", "ewinchmr", "-iS0=1", "-w", "-r",
                  prefix.string()},
                 sim.dir() / ("rx" + to + ".log"));
        ASSERT_TRUE(simtest::waitUntilEfaxAnswers(sim, to, classOption)) << sim.transcript(to);
        std::vector<std::string> argv = {"efax", "-d", sim.devicePath(from).string(), classOption, "-v", "ewinchmr",
                                         "-t", to == "b" ? "200" : "100"};
        for (auto& f : pages.files) argv.push_back(f.string());
        Child tx(argv, sim.dir() / ("tx" + from + ".log"));
        EXPECT_EQ(tx.wait(kCallLimit), 0) << kvtest::readFile(sim.dir() / ("tx" + from + ".log"))
                                          << sim.transcript(from);
        EXPECT_EQ(rx.wait(20s), 0) << kvtest::readFile(sim.dir() / ("rx" + to + ".log")) << sim.transcript(to);
        expectPagesArrived(pages, receivedPages(prefix, 2), kvtest::readFile(sim.dir() / ("rx" + to + ".log")));
    }
}

TEST(SimClass2, EfaxClass2BothWays) { efaxBothWays("-o2"); }

TEST(SimClass2, EfaxClass20BothWays) { efaxBothWays("-o0"); }

// mgetty's sendfax picks Class 2.0 on a modem that offers it and sends G3 files.
TEST(SimClass2, SendfaxClass20ToEfax) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0\nmodem b number=200 classes=0,1,2,2.0\n");
    Pages pages;
    for (int i = 0; i < 2; ++i) {
        pages.rasters.push_back(simtest::makePage(300, 11 + i));
        std::filesystem::path pbm = sim.dir() / ("sf" + std::to_string(i + 1) + ".pbm");
        simtest::writePbm(pbm, pages.rasters.back());
        pages.files.push_back(sim.dir() / ("sf" + std::to_string(i + 1) + ".g3"));
        Child conv({"sh", "-c", "pbm2g3 \"$0\" > \"$1\"", pbm.string(), pages.files.back().string()},
                   sim.dir() / "pbm2g3.log");
        ASSERT_EQ(conv.wait(10s), 0);
    }
    std::filesystem::path prefix = sim.dir() / "in";
    Child rx({"efax", "-d", sim.devicePath("b").string(), "-o0", "-v", "ewinchmr", "-iS0=1", "-w", "-r",
              prefix.string()},
             sim.dir() / "rx.log");
    ASSERT_TRUE(simtest::waitUntilEfaxAnswers(sim, "b", "-o0")) << sim.transcript("b");
    // sendfax takes only devices below /dev: the pty itself.
    std::string pty = std::filesystem::read_symlink(sim.devicePath("a")).string();
    ASSERT_EQ(pty.rfind("/dev/", 0), 0u) << pty;
    std::vector<std::string> argv = {"sendfax", "-v", "-l", pty.substr(5), "200"};
    for (auto& f : pages.files) argv.push_back(f.string());
    Child tx(argv, sim.dir() / "tx.log");
    EXPECT_EQ(tx.wait(kCallLimit), 0) << kvtest::readFile(sim.dir() / "tx.log") << sim.transcript("a");
    EXPECT_EQ(rx.wait(20s), 0) << kvtest::readFile(sim.dir() / "rx.log");
    EXPECT_NE(sim.transcript("a").find("> AT+FCLASS=2.0"), std::string::npos) << sim.transcript("a");
    expectPagesArrived(pages, receivedPages(prefix, 2), kvtest::readFile(sim.dir() / "rx.log"));
}

// A host that gives no page after the far end's capabilities hears of the end of the call
// when its page wait runs out, and the emulator serves its control socket again.
TEST(SimClass2, HostWithoutPagesHearsTheCallEnd) {
    kvtest::ModemSim sim;
    sim.start("modem a number=100 classes=0,1,2,2.0 page_wait=2\nterminal 500 receive=" +
              (sim.dir() / "in.tif").string() + "\n");
    simtest::AtPort host(sim.devicePath("a"));
    ASSERT_NE(host.command("AT+FCLASS=2").find("OK"), std::string::npos);
    host.send("ATD500\r");
    const std::string said = host.readUntil("+FDIS:", 30s);
    ASSERT_NE(said.find("+FDIS:"), std::string::npos) << said << sim.transcript("a");
    const std::string end = host.readUntil("ERROR\r\n", 30s);
    EXPECT_NE(end.find("+FHNG:50"), std::string::npos) << end;
    EXPECT_NE(end.find("ERROR"), std::string::npos) << end;
    EXPECT_NE(sim.transcript("a").find("class 2 host gave no page in time"), std::string::npos);
}

}  // namespace
