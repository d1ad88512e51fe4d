// Modem-type file and per-modem settings sections.
#include "storage/modemsini.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/inifile.h"
#include "storage/settings.h"
#include "platform/text.h"

namespace kv {

namespace {

// Compares case exactly, so callers that want to ignore case pass lowered text and a lower-case
// word.
bool has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

// Replaces or removes (replacement "") the first occurrence of `what`, ignoring case.
std::string replaceFirstNoCase(const std::string& s, const std::string& what, const std::string& with) {
    // The position found in the lowered copy is used to cut the original, which relies on
    // lowerAscii keeping the length.
    const size_t at = lowerAscii(s).find(lowerAscii(what));
    if (at == std::string::npos) return s;
    return s.substr(0, at) + with + s.substr(at + what.size());
}

IniFile modemsIni() {
    GetSettingsIniPath();  // makes the settings folder and copies the file when missing
    return IniFile(std::filesystem::path(SettingsFolder) / "modems.ini");
}

}  // namespace

std::string ReadModemsIniEntry(int32_t modemType, const std::string& section) {
    return modemsIni().readString(section, std::to_string(modemType));
}

std::string GetModemResetCommand(int32_t modemNumber) {
    // One load serves both lookups, so the modem's own entry and the general fallback come from
    // the same state of the file.
    const IniDocument doc = SettingsIni().load();
    const std::string key = "modem" + std::to_string(modemNumber);
    // Tests for the entry rather than for text in it, so an entry stored empty still wins over the
    // general command.
    if (doc.valueExists("ResetCommands", key)) return doc.get("ResetCommands", key);
    return doc.get("settings", "ModemResetCommand");
}

void SetModemResetCommand(int32_t modemNumber, const std::string& command) {
    SettingsIni().writeString("ResetCommands", "modem" + std::to_string(modemNumber), command);
}

void EnsureModemResetCommands(const std::vector<int32_t>& modemNumbers) {
    IniFile ini = SettingsIni();
    if (ini.sectionExists("ResetCommands")) return;
    // Without the section, this turns true as soon as one number is given; an empty list leaves
    // the file unwritten.
    bool missing = false;
    for (int32_t n : modemNumbers) missing = missing || !ini.valueExists("ResetCommands", "modem" + std::to_string(n));
    if (!missing) return;
    ini.update([&](IniDocument& doc) {
        for (int32_t n : modemNumbers) {
            const std::string key = "modem" + std::to_string(n);
            // Checked again on the document being changed, so an entry already there is kept and a
            // number listed twice is set once.
            if (!doc.valueExists("ResetCommands", key)) doc.set("ResetCommands", key, Settings().ModemResetCommand);
        }
    });
}

bool GetSoftwareFlow(int32_t modemNumber) {
    return SettingsIni().readBool("SoftwareFlow", std::to_string(modemNumber), false);
}
void SetSoftwareFlow(int32_t modemNumber, bool on) {
    SettingsIni().writeBool("SoftwareFlow", std::to_string(modemNumber), on);
}
// A modem with no entry counts as on here, whereas GetSoftwareFlow takes a missing entry as off.
bool GetEventWord(int32_t modemNumber) { return SettingsIni().readBool("EventWord", std::to_string(modemNumber), true); }
void SetEventWord(int32_t modemNumber, bool on) {
    SettingsIni().writeBool("EventWord", std::to_string(modemNumber), on);
}

std::string AdjustInitStringForSoftwareFlow(const std::string& initString) {
    std::string s = initString;
    if (s.empty()) return s;
    // Each step changes the first occurrence only and works on the result of the one before.
    // "AT&F1&H1&R2&I0S0=0" ends as "AT&F1&H2S0=0", with the text around the commands kept.
    if (has(lowerAscii(s), "&k3")) s = replaceFirstNoCase(s, "&K3", "&K4");
    if (has(lowerAscii(s), "\\q3")) s = replaceFirstNoCase(s, "\\Q3", "\\Q1");
    if (has(lowerAscii(s), "&h1")) s = replaceFirstNoCase(s, "&H1", "&H2");
    if (has(s, "&r2&i0")) s = replaceFirstNoCase(s, "&R2&I0", "");
    if (has(lowerAscii(s), "&r2")) s = replaceFirstNoCase(s, "&R2", "");
    if (has(lowerAscii(s), "&i0")) s = replaceFirstNoCase(s, "&I0", "");
    return s;
}

std::string AdjustInitStringForFlowControl(int32_t modemNumber, const std::string& initString) {
    // The empty test comes first, so an empty string needs no read of the settings file.
    if (initString.empty() || !GetSoftwareFlow(modemNumber)) return initString;
    return AdjustInitStringForSoftwareFlow(initString);
}

int32_t GetModemChipFamily(const std::string& modemName) {
    const std::string n = lowerAscii(modemName);
    // The tests run in order and the first hit decides, so moving one can change the result: a
    // name holding both "hsp" and "conexant" gives 9, not 10 or 13.
    if (has(n, "motorola") || has(n, "sm56")) return 14;
    if (has(n, "robotics") || has(n, "usr")) return 3;
    if (has(n, "pctel") || has(n, "pc-tel") || has(n, "hsp") || has(n, "micromodem")) return 9;
    const bool conexant = has(n, "conexant") || has(n, "hcf");
    // "softk56" matters only together with a conexant or hcf name: "Conexant HCF" gives 10,
    // "Conexant SoftK56" gives 13, and "Rockwell SoftK56" stays 10.
    if (has(n, "rockwell") || (conexant && !has(n, "softk56"))) return 10;
    if (conexant) return 13;
    if (has(n, "lucent") || has(n, "lt winmodem")) return 11;
    // A name that fits none of the words shares the value of the rockwell group.
    return 10;
}

RgbColor ModemChartColor(int32_t modemNumber) {
    static const RgbColor colors[10] = {{255, 0, 0},   {255, 255, 0}, {0, 0, 128},   {0, 255, 0},
                                        {128, 0, 128}, {0, 128, 128}, {0, 0, 255},   {0, 255, 255},
                                        {255, 0, 255}, {128, 0, 0}};
    // The remainder is taken before the sign is dropped, so even the lowest int32_t cannot
    // overflow on negation. 13 and -13 both pick entry 3, and numbers ten apart with the same sign
    // share a colour.
    int digit = modemNumber % 10;
    if (digit < 0) digit = -digit;
    return colors[digit];
}

}  // namespace kv
