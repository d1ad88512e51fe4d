// The longest pause of the host inside a call, read from the modem emulator's verbose log
// ("[name seconds] > command", "[name seconds] < answer"): the time between a modem's
// "OK" and the host's next Class 1 call command (+FTH, +FRH, +FTM, +FRM, +FTS, +FRS).
// Header-only, for the scale test and the scale benchmark alike.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace kvtest {

// In seconds; `where` (when given) gets the log line of the command that came last.
inline double longestCommandGap(const std::filesystem::path& log, std::string* where = nullptr) {
    std::ifstream in(log);
    const std::regex line(R"(^\[(\S+) ([0-9.]+)\] ([<>]) (.*)$)");
    std::map<std::string, double> lastOk;
    double longest = 0;
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        const std::string modem = m[1];
        const double at = std::stod(m[2]);
        if (m[3] == "<") {
            if (m[4] == "OK") lastOk[modem] = at;
            continue;
        }
        const std::string cmd = m[4];
        bool call = false;
        for (const char* c : {"AT+FTH", "AT+FRH", "AT+FTM", "AT+FRM", "AT+FTS", "AT+FRS"}) call |= cmd.rfind(c, 0) == 0;
        if (auto it = lastOk.find(modem); call && it != lastOk.end() && at - it->second > longest) {
            longest = at - it->second;
            if (where) *where = text;
        }
        lastOk.erase(modem);
    }
    return longest;
}

}  // namespace kvtest
