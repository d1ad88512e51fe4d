// Configuration of the emulator: which modems it serves, which numbers the exchange
// knows (terminals and special lines) and which faults a call carries.
// Read from a small text file and from command-line lines of the same form.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::sim {

// Faults applied to a call; every field off by default.
struct Faults {
    std::optional<double> noiseDbm0;  // white noise added to both directions
    int dropPercent = 0;              // share of 20 ms blocks (or T.38 packets) lost
    int receiverNotReady = 0;         // RNR answers of a terminal receiver (ECM only)
    double hangupAfter = -1;          // seconds after connect, <0 = never
    int hangupPage = 0;               // hang up during this page (1-based), 0 = never
    bool hangupBeforeDcn = false;     // a sending terminal drops the line on the last MCF
    bool t38 = false;                 // carry the call as T.38 packets instead of audio

    // Parses "key=value"; false when the key is not a fault key or the value is bad.
    bool set(const std::string& key, const std::string& value);
    // Both sides' wishes: the stronger fault wins.
    static Faults merge(const Faults& a, const Faults& b);
};

struct ModemConfig {
    std::string name;
    std::string number;
    std::string classes = "0,1";  // answer to AT+FCLASS=?
    int autoAnswerRings = 0;      // preset of S0
    int pageWaitSeconds = 60;     // Class 2 sending: wait for each of the host's pages
    Faults faults;
};

enum class LineKind { Terminal, Busy, NoAnswer, Voice, NoDialTone };

struct LineConfig {
    std::string number;
    LineKind kind = LineKind::Busy;
    // Terminal only.
    std::string sendFile;  // a TIFF, every page of it sent
    std::string receiveFile;
    std::string ident = "SIM TERMINAL";
    bool ecm = false;
    // The modulations the terminal offers: "v27", "v29", "v17" (all by default); a
    // terminal limited to V.27ter takes a page six times as long as one at 14,400 bit/s.
    std::vector<std::string> modems;
    Faults faults;
};

struct Config {
    std::vector<ModemConfig> modems;
    std::vector<LineConfig> lines;
    double ringInterval = 6.0;    // seconds between RINGs
    int maxRings = 10;            // caller hears NO ANSWER after these
    double noAnswerAfter = 8.0;   // seconds before a "noanswer" line gives up
    double voiceAfter = 4.0;      // seconds a "voice" line talks before the caller gives up
    // One-way delay of the line. Real lines have some; T.30 peers need the gap it gives
    // between the end of one signal and the answer to it (e.g. the TCF and the CFR).
    int delayMs = 80;

    // Adds one line; returns an error text or "" when it was taken.
    std::string addLine(const std::string& line);
    std::string loadFile(const std::string& path);
};

std::string normaliseNumber(const std::string& dialled);

}  // namespace kv::sim
