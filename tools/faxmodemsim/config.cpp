// Parser of the emulator's configuration lines (see README.md for the format).

#include "config.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace kv::sim {

namespace {

// Turns configuration text into modems, lines and options, one line at a time. loadFile feeds each
// line of a file to addLine, which strips the comment, splits the rest at white space and lets the
// first word choose what the key=value items mean. Items that a modem or line does not know itself
// go to Faults::set, so fault keys can stand on both kinds of line. Faults::merge later joins the
// wishes of two ends into the faults of one call. Errors travel back as text, with an empty string
// for success; the number parsers catch the exceptions of std::stod and std::stoi and return
// false.
bool parseDouble(const std::string& v, double& out) {
    try {
        size_t used = 0;
        out = std::stod(v, &used);
        return used == v.size();
    } catch (...) {
        return false;
    }
}

bool parseInt(const std::string& v, int& out) {
    try {
        size_t used = 0;
        out = std::stoi(v, &used);
        // The whole text must be a number: "12x" parses as 12 with used == 2, not 3, and is
        // refused. The 12 is already in out by then, so a caller must not use out after false.
        return used == v.size();
    } catch (...) {
        return false;
    }
}

// "v27,v29": the known modulation names in the list; empty when any name is unknown.
std::vector<std::string> splitModems(const std::string& v) {
    std::vector<std::string> out;
    std::istringstream in(v);
    // An empty name between two commas counts as unknown and empties the whole list. Empty input
    // never enters the loop, so it gives the same empty list as a bad name.
    for (std::string m; std::getline(in, m, ',');) {
        if (m != "v27" && m != "v29" && m != "v17") return {};
        out.push_back(m);
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    // Blanks only separate words and cannot be quoted, so no value in the configuration can
    // contain one.
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

bool Faults::set(const std::string& key, const std::string& value) {
    if (key == "noise") {
        double d;
        if (!parseDouble(value, d)) return false;
        noiseDbm0 = d;
        return true;
    }
    if (key == "drop") return parseInt(value, dropPercent) && dropPercent >= 0 && dropPercent <= 100;
    if (key == "rnr") return parseInt(value, receiverNotReady) && receiverNotReady >= 0;
    // A negative number passes here and means never, as the default does.
    if (key == "hangup_after") return parseDouble(value, hangupAfter);
    if (key == "hangup_page") return parseInt(value, hangupPage) && hangupPage >= 0;
    if (key == "hangup_before_dcn") {
        if (value != "0" && value != "1") return false;
        hangupBeforeDcn = value == "1";
        return true;
    }
    if (key == "t38") {
        if (value != "0" && value != "1") return false;
        t38 = value == "1";
        return true;
    }
    return false;
}

Faults Faults::merge(const Faults& a, const Faults& b) {
    Faults f;
    // Levels are in dBm0, so the larger number is the louder noise: -30 wins over -40. With one
    // side unset, the other side's level stands, and with both unset the result stays unset.
    if (a.noiseDbm0 && b.noiseDbm0)
        f.noiseDbm0 = std::max(*a.noiseDbm0, *b.noiseDbm0);
    else
        f.noiseDbm0 = a.noiseDbm0 ? a.noiseDbm0 : b.noiseDbm0;
    // The larger share is taken, not the sum: 10 and 20 percent give 20.
    f.dropPercent = std::max(a.dropPercent, b.dropPercent);
    f.receiverNotReady = std::max(a.receiverNotReady, b.receiverNotReady);
    // A plain minimum would let the negative "never" win over a real time. Here -1 and 5 give 5,
    // while 3 and 5 give 3.
    auto earliest = [](double x, double y) {
        if (x < 0) return y;
        if (y < 0) return x;
        return std::min(x, y);
    };
    f.hangupAfter = earliest(a.hangupAfter, b.hangupAfter);
    int pa = a.hangupPage, pb = b.hangupPage;
    // Page 0 means never and needs the same care: 0 and 3 give 3, 2 and 3 give 2.
    f.hangupPage = pa == 0 ? pb : (pb == 0 ? pa : std::min(pa, pb));
    f.hangupBeforeDcn = a.hangupBeforeDcn || b.hangupBeforeDcn;
    f.t38 = a.t38 || b.t38;
    return f;
}

std::string normaliseNumber(const std::string& dialled) {
    std::string out;
    for (char c : dialled)
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#') out += c;
    return out;
}

std::string Config::addLine(const std::string& raw) {
    // Without a '#', find returns npos and substr keeps the whole line. With one, the rest is cut
    // even in the middle of a word, so no value can hold a '#'.
    std::string line = raw.substr(0, raw.find('#'));
    auto w = words(line);
    if (w.empty()) return "";
    const std::string& kind = w[0];
    auto splitKv = [](const std::string& s, std::string& k, std::string& v) {
        auto eq = s.find('=');
        if (eq == std::string::npos) return false;
        k = s.substr(0, eq);
        v = s.substr(eq + 1);
        return true;
    };
    if (kind == "modem") {
        if (w.size() < 2) return "modem needs a name";
        // Built up locally and added only after its last item parsed, so a bad line leaves the
        // list of modems as it was.
        ModemConfig m;
        m.name = w[1];
        if (m.name.find('/') != std::string::npos || m.name.starts_with(".")) return "bad modem name " + m.name;
        for (size_t i = 2; i < w.size(); ++i) {
            std::string k, v;
            if (!splitKv(w[i], k, v)) return "bad item " + w[i];
            if (k == "number")
                m.number = normaliseNumber(v);
            else if (k == "classes")
                m.classes = v;
            else if (k == "rings") {
                if (!parseInt(v, m.autoAnswerRings) || m.autoAnswerRings < 0) return "bad rings " + v;
            } else if (k == "page_wait") {
                if (!parseInt(v, m.pageWaitSeconds) || m.pageWaitSeconds < 1) return "bad page_wait " + v;
            } else if (!m.faults.set(k, v))
                return "bad item " + w[i];
        }
        modems.push_back(m);
        return "";
    }
    if (kind == "terminal" || kind == "line") {
        if (w.size() < 2) return kind + " needs a number";
        LineConfig l;
        l.number = normaliseNumber(w[1]);
        if (l.number.empty()) return "bad number " + w[1];
        size_t i = 2;
        // A special line carries its kind as the third word, so its items start one word later
        // than a terminal's.
        if (kind == "line") {
            if (w.size() < 3) return "line needs a kind";
            static const std::map<std::string, LineKind> kinds = {{"busy", LineKind::Busy},
                                                                 {"noanswer", LineKind::NoAnswer},
                                                                 {"voice", LineKind::Voice},
                                                                 {"nodialtone", LineKind::NoDialTone}};
            auto it = kinds.find(w[2]);
            if (it == kinds.end()) return "unknown line kind " + w[2];
            l.kind = it->second;
            i = 3;
        } else {
            l.kind = LineKind::Terminal;
        }
        for (; i < w.size(); ++i) {
            std::string k, v;
            if (!splitKv(w[i], k, v)) return "bad item " + w[i];
            // A modems= value with an unknown name leaves the list empty, so the item falls
            // through to Faults::set, which does not know that key either, and the line ends as a
            // bad item.
            if (k == "send")
                l.sendFile = v;
            else if (k == "receive")
                l.receiveFile = v;
            else if (k == "ident")
                l.ident = v;
            else if (k == "ecm")
                l.ecm = v == "1";
            else if (k == "modems" && !(l.modems = splitModems(v)).empty())
                continue;
            else if (!l.faults.set(k, v))
                return "bad item " + w[i];
        }
        // The two tests are equal when both files are missing or both are given, so a terminal
        // must have exactly one: it either sends or receives.
        if (l.kind == LineKind::Terminal && l.sendFile.empty() == l.receiveFile.empty())
            return "terminal " + l.number + " needs send= or receive=";
        lines.push_back(l);
        return "";
    }
    if (kind == "option") {
        for (size_t i = 1; i < w.size(); ++i) {
            std::string k, v;
            double d;
            if (!splitKv(w[i], k, v) || !parseDouble(v, d) || d < 0) return "bad option " + w[i];
            // Each option takes effect as it is read, so those ahead of a bad item stay set.
            // Whole-number options drop the fraction: max_rings=2.9 gives 2.
            if (k == "ring_interval")
                ringInterval = d;
            else if (k == "max_rings")
                maxRings = static_cast<int>(d);
            else if (k == "noanswer_after")
                noAnswerAfter = d;
            else if (k == "voice_after")
                voiceAfter = d;
            else if (k == "delay_ms")
                delayMs = static_cast<int>(d);
            else
                return "unknown option " + k;
        }
        return "";
    }
    return "unknown line: " + kind;
}

std::string Config::loadFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "cannot read " + path;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        // Reading stops at the first bad line, but the lines before it remain added. The count
        // includes blank and comment lines, so the number in the error matches the file.
        std::string err = addLine(line);
        if (!err.empty()) return path + ":" + std::to_string(n) + ": " + err;
    }
    return "";
}

}  // namespace kv::sim
