// Test launcher of the fax modem emulator (see modemsim.h).

#include "support/modemsim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kvtest {

namespace {

// KV_PROGRAM_DIR in the environment, read at run time, wins over the folder fixed at build time
// that programDir() returns, so a test program can be pointed at an emulator elsewhere without a
// rebuild.
std::filesystem::path simBinary() {
    if (const char* env = std::getenv("KV_PROGRAM_DIR")) return std::filesystem::path(env) / "faxmodemsim";
    return programDir() / "faxmodemsim";
}

}  // namespace

ModemSim::ModemSim() : dir_("kvsim") {}

ModemSim::~ModemSim() { stop(); }

// Writes the configuration into the private folder, launches the emulator on it and then polls
// every 10 ms for its ready file. Both failure paths put the emulator's log into the exception,
// because the log goes away with the folder.
void ModemSim::start(const std::string& config, std::chrono::seconds maxLife) {
    if (running()) throw std::runtime_error("modem emulator already started");
    std::filesystem::path conf = dir_.path() / "faxmodemsim.conf";
    writeFile(conf, config);
    std::filesystem::path binary = simBinary();
    std::string log = (dir_.path() / "faxmodemsim.log").string();
    std::vector<std::string> args = {binary.string(), "--dir", dir_.path().string(), "--config", conf.string(),
                                     "--max-seconds", std::to_string(maxLife.count())};
    if (std::getenv("KV_SIM_VERBOSE")) args.push_back("--verbose");
    process_.start(args, log);
    std::filesystem::path ready = dir_.path() / "faxmodemsim.ready";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An early exit is looked for on each turn before the deadline, so a rejected configuration
    // fails at once instead of after 10 s.
    while (!std::filesystem::exists(ready)) {
        if (process_.exited()) {
            throw std::runtime_error("faxmodemsim ended at start: " + readFile(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Ended before the throw, so a failed start leaves no process behind and running()
            // does not block another attempt.
            stop();
            throw std::runtime_error("faxmodemsim not ready within 10 s: " + readFile(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ModemSim::stop() { process_.stop(); }

std::string ModemSim::control(const std::string& name, const std::string& command) const {
    std::string path = (dir_.path() / (name + ".ctl")).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the memcpy below also copies the terminating NUL: with Linux's
    // 108-byte sun_path the longest path that passes has 107 characters.
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot connect to " + path);
    }
    std::string out = command + "\n";
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
        close(fd);
        throw std::runtime_error("cannot write to " + path);
    }
    std::string answer;
    // One deadline covers the whole answer: each poll gets only the time that is left, so an
    // answer trickling in byte by byte cannot stretch the wait beyond 5 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answer.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Bytes without a line end count as no answer, and whatever follows the first line end is
    // dropped.
    auto nl = answer.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("no answer to " + command + " on " + path);
    return answer.substr(0, nl);
}

// Undoes the escaping that lets a dialogue of several lines travel in one answer line. After "OK
// ", the characters \n become a line end, \x41 becomes "A" and a doubled backslash becomes one. An
// answer that is not OK gives an empty string.
std::string ModemSim::transcript(const std::string& name) const {
    std::string line = control(name, "TRANSCRIPT");
    if (!line.starts_with("OK ")) return "";
    std::string out;
    for (size_t i = 3; i < line.size(); ++i) {
        // A backslash that ends the line has nothing to escape and is kept as it is.
        if (line[i] != '\\' || i + 1 >= line.size()) {
            out += line[i];
            continue;
        }
        char e = line[++i];
        if (e == 'n')
            out += '\n';
        else if (e == 'x' && i + 2 < line.size()) {
            // The index stands on the "x" here: the two hex digits follow it, and the step by 2
            // leaves the loop's own increment to move past the last one.
            out += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += e;
    }
    return out;
}

}  // namespace kvtest
