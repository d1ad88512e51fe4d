// Test launcher of faxmodemsim, the fax modem emulator: starts it in a private temp
// folder with the given configuration, hands out the modems' pty paths, talks to their
// control sockets and stops the emulator (at the latest in the destructor).
//
//   kvtest::ModemSim sim;
//   sim.start("modem a number=100\nmodem b number=200 rings=1\nline 300 busy\n");
//   open(sim.devicePath("a"))          // the modem's pty, like a serial port
//   sim.control("a", "DTR 0")          // -> "OK"; see tools/faxmodemsim/README.md
//   sim.transcript("a")                // the AT dialogue, one "> cmd" / "< answer" per line
//
// Every wait is bounded; the emulator also ends by itself after maxLife and when the
// thread that started it dies. KV_SIM_VERBOSE=1 makes it log the AT dialogue and call
// events into dir()/faxmodemsim.log.
#pragma once

#include "support/childprocess.h"
#include "support/tempdir.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace kvtest {

class ModemSim {
public:
    ModemSim();
    ~ModemSim();
    ModemSim(const ModemSim&) = delete;
    ModemSim& operator=(const ModemSim&) = delete;

    // config: configuration lines, one per line. Throws std::runtime_error when the
    // emulator cannot be started or is not ready within 10 s.
    void start(const std::string& config, std::chrono::seconds maxLife = std::chrono::seconds(600));
    // Ends the emulator (SIGTERM, SIGKILL after 5 s) and reaps it; safe to call twice.
    void stop();
    bool running() const { return process_.pid() > 0; }
    // After stop(): 0 when the emulator ended on its own terms, -1 when it had to be killed.
    int exitCode() const { return process_.exitCode(); }

    // Folder of the pty links, control sockets and the emulator's log ("faxmodemsim.log").
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path devicePath(const std::string& name) const { return dir_.path() / name; }
    // Sends one control command and returns its answer line ("OK ...", "ERR ...").
    std::string control(const std::string& name, const std::string& command) const;
    std::string transcript(const std::string& name) const;

private:
    TempDir dir_;
    ChildProcess process_;
};

}  // namespace kvtest
