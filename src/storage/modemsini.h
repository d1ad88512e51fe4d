// The modem-type file "modems.ini" (type names and their send and receive init strings) and
// the per-modem sections of the settings file: reset command, software flow control, the
// port's event word. Also the init-string rewrite for XON/XOFF, the chip family guessed
// from a modem's name and the chart colour of a modem number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// The value for the type number in a section ("modems", "sending", "receiving") of the
// settings folder's "modems.ini"; "" when missing.
std::string ReadModemsIniEntry(int32_t modemType, const std::string& section);

std::string GetModemResetCommand(int32_t modemNumber);
void SetModemResetCommand(int32_t modemNumber, const std::string& command);
// When "ResetCommands" is missing, writes ModemResetCommand for every modem number given
// (the modems table's MODEM_NUMBER values) that has no entry.
void EnsureModemResetCommands(const std::vector<int32_t>& modemNumbers);

bool GetSoftwareFlow(int32_t modemNumber);
void SetSoftwareFlow(int32_t modemNumber, bool on);
bool GetEventWord(int32_t modemNumber);
void SetEventWord(int32_t modemNumber, bool on);

// With software flow on for the modem, turns hardware flow control commands into XON/XOFF
// ones and drops the RTS/CTS options; otherwise the string comes back unchanged.
std::string AdjustInitStringForFlowControl(int32_t modemNumber, const std::string& initString);
// The same rewrite regardless of the setting.
std::string AdjustInitStringForSoftwareFlow(const std::string& initString);

// One of 3, 9, 10, 11, 13, 14: the modem type that fits a modem's name.
int32_t GetModemChipFamily(const std::string& modemName);

struct RgbColor {
    uint8_t r, g, b;
    bool operator==(const RgbColor&) const = default;
};
RgbColor ModemChartColor(int32_t modemNumber);

}  // namespace kv
