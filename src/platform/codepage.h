// Conversion between the program's UTF-8 text and the Windows-1252 bytes that files and
// stored passwords written by earlier Windows installations hold.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// True when the bytes are well-formed UTF-8 (plain ASCII included).
bool isValidUtf8(std::string_view bytes);

// Windows-1252 bytes to UTF-8. The five unassigned bytes map to the C1 controls of the
// same number, as the system's code page does.
std::string windows1252ToUtf8(std::string_view bytes);

// UTF-8 to Windows-1252 bytes; a character the code page cannot hold becomes "?", and a
// malformed UTF-8 byte is taken as a Windows-1252 byte of its own.
std::string utf8ToWindows1252(std::string_view text);

// Appends the UTF-8 bytes of one code point.
void appendUtf8(std::string& out, char32_t cp);

// Text from a file that may be either: valid UTF-8 is kept, anything else is read as
// Windows-1252.
std::string decodeLegacyText(std::string_view bytes);

}  // namespace kv
