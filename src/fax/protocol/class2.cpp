// Reading the +F reports of Class 2 and Class 2.0 modems.
#include "fax/protocol/class2.h"

#include <cctype>

namespace kv::fax {

namespace {
std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Takes the text before the first comma, trims it and accepts one to three digits: " 2,0,1" gives
// 2, while "", "1234" and "2a" give -1. The length limit keeps n at 999 or below, so the sum
// cannot overflow.
int leadingNumber(const std::string& value) {
    std::string v = trimmed(value);
    size_t comma = v.find(',');
    if (comma != std::string::npos) v = trimmed(v.substr(0, comma));
    if (v.empty() || v.size() > 3) return -1;
    int n = 0;
    for (char c : v) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}
}  // namespace

bool IsClass2Report(const std::string& line, const std::string& prefix) {
    std::string l = trimmed(line);
    if (prefix.empty() || l.compare(0, prefix.size(), prefix) != 0) return false;
    // The character after the prefix decides, so that a longer report name with the same start
    // does not match; a blank and '=' are accepted besides ':'.
    if (l.size() == prefix.size()) return true;
    char next = l[prefix.size()];
    return next == ':' || next == ' ' || next == '=';
}

std::string Class2ReportValue(const std::string& line) {
    size_t p = line.find(':');
    if (p == std::string::npos) p = line.find('=');
    if (p == std::string::npos) return trimmed(line);
    return trimmed(line.substr(p + 1));
}

std::string CleanClass2StationId(const std::string& value) {
    std::string id = trimmed(value);
    // Turning the quote into a blank lets the second trim remove it together with blanks behind
    // it. A closing quote goes in the loop below, being neither letter nor digit.
    if (!id.empty() && id[0] == '"') id[0] = ' ';
    while (!id.empty() && !std::isalnum(static_cast<unsigned char>(id.back()))) id.pop_back();
    id = trimmed(id);
    return id.substr(0, 20);
}

int Class2PageStatus(const std::string& value) {
    int n = leadingNumber(value);
    return n < 0 ? 0 : n;
}

int Class2PostPage(const std::string& value, bool* known) {
    int n = leadingNumber(value);
    if (known) *known = n >= 0 && n <= 5;
    if (n >= 0 && n <= 5) return n % 3;
    return 2;
}

}  // namespace kv::fax
