// Shortening works on whole UTF-8 characters and keeps the longest form that fits.
#include "ui/ellipsis.h"

#include <vector>

namespace kv::ui {

namespace {

const std::string kDots = "...";

// Byte offsets at which each character of a UTF-8 text starts, and its length at the end.
std::vector<size_t> characterStarts(const std::string& s) {
    std::vector<size_t> at;
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
    at.push_back(s.size());
    return at;
}

// The longest start of `head` (in characters) for which make(start) fits; make("") when none.
template <class Make>
std::string longestFitting(const std::string& head, int width, const TextWidth& measure, Make make) {
    const auto at = characterStarts(head);
    size_t lo = 0, hi = at.size() - 1;  // characters kept; make(0 characters) is the fallback
    while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (measure(make(head.substr(0, at[mid]))) <= width) lo = mid;
        else hi = mid - 1;
    }
    return make(head.substr(0, at[lo]));
}

}  // namespace

std::string EllipsText(const std::string& text, TEllipsType type, int width, const TextWidth& measure) {
    if (type == TEllipsType::etNone || measure(text) <= width) return text;
    if (type == TEllipsType::etEndEllips)
        return longestFitting(text, width, measure, [](const std::string& start) { return start + kDots; });
    // A path keeps its last part whole and gives up characters of its start.
    const size_t sep = text.find_last_of("/\\");
    if (sep != std::string::npos && sep > 0) {
        const std::string tail = text.substr(sep);
        return longestFitting(text.substr(0, sep), width, measure,
                              [&tail](const std::string& start) { return start + kDots + tail; });
    }
    // No folder in it: the middle goes, the start and the end stay in equal parts.
    const auto at = characterStarts(text);
    const size_t chars = at.size() - 1;
    auto keep = [&](size_t n) {
        const size_t front = (n + 1) / 2, back = n / 2;
        return text.substr(0, at[front]) + kDots + text.substr(at[chars - back]);
    };
    size_t lo = 0, hi = chars;
    while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (measure(keep(mid)) <= width) lo = mid;
        else hi = mid - 1;
    }
    return keep(lo);
}

}  // namespace kv::ui
