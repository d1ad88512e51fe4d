// Trimming and case folding for names, keys and lines.
#include "platform/text.h"

namespace kv {

// Trims, lower-cases and escapes text byte by byte, returning new strings and leaving the input
// unchanged.
std::string trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t b = text.find_first_not_of(blanks);
    // Empty or all-blank text ends here; substr would throw on a start of npos.
    if (b == std::string_view::npos) return {};
    const size_t e = text.find_last_not_of(blanks);
    return std::string(text.substr(b, e - b + 1));
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // One pass over the input keeps added entities from being escaped again: "<" becomes
        // "&lt;", not "&amp;lt;".
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace kv
