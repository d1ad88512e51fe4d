// Small text helpers every layer uses on names, keys and lines read from files and
// tables: blanks trimmed, letters folded to lower case for comparisons without case, text
// escaped for the HTML pages the reports write.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// `text` without blanks (space, tab, carriage return, line feed) at either end.
std::string trimBlanks(std::string_view text);

// `text` with the ASCII letters A-Z made lower case; every other byte (UTF-8 sequences
// included) stays as it is, whatever the locale.
std::string lowerAscii(std::string_view text);

// `text` safe inside HTML text and attribute values: "&", "<", ">" and '"' as entities.
std::string htmlEscape(std::string_view text);

}  // namespace kv
