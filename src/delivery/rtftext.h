// The plain text of an RTF document, read in-process: groups, control words, hex and
// Unicode escapes; fonts, colours, pictures, headers and other hidden groups are skipped.
// Paragraph and line breaks end lines; no word wrapping. Lines come back in Windows-1252,
// the code page of the fax converter's text fonts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::delivery {

std::vector<std::string> RtfPlainLines(std::string_view rtf);

}  // namespace kv::delivery
