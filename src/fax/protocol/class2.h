// The Class 2 and Class 2.0 pieces the send and receive state machines share: reading the
// modem's +F reports (prefix, value, station ID, page status, post-page message).
// The modem runs T.30 itself in these classes; the engine only talks AT commands with it.
#pragma once

#include <string>

namespace kv::fax {

constexpr char kDC2 = 0x12;  // receiver: start the page data
constexpr char kXON = 0x11;  // Class 2 sender: the modem is ready for page data

// True when `line` is the report `prefix` ("+FPTS", "+FCS" ...) followed by ':' or nothing.
bool IsClass2Report(const std::string& line, const std::string& prefix);
// What follows the first ':' (when none, the first '='), trimmed.
std::string Class2ReportValue(const std::string& line);
// A reported station ID: trimmed, a leading quote taken as a blank, trailing characters
// other than letters and digits dropped, trimmed again, at most 20 characters.
std::string CleanClass2StationId(const std::string& value);
// The first field of a page status report as a number (1 MCF, 2 RTN, 3 RTP, 4 PIN, 5 PIP);
// 0 when it is no number.
int Class2PageStatus(const std::string& value);
// Post-page message of a +FET report as 0 (more pages), 1 (new document) or 2 (end). The
// procedure-interrupt variants 3, 4 and 5 count as 0, 1 and 2; any other value ends the
// document, so that no further page can arrive without its page header.
int Class2PostPage(const std::string& value, bool* known = nullptr);

}  // namespace kv::fax
