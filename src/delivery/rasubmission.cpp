// The gateway's submission format: subject marker, submission id, body tags and the
// cover-message block.
#include "delivery/rasubmission.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>

namespace kv::delivery {

namespace {

// Cut to `max` characters, counting UTF-8 sequences as one and never splitting one.
std::string cutChars(std::string s, size_t max) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. With a maximum of
        // 2, "aéb" is cut at the "b", leaving three bytes and two whole characters.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars == max) {
            s.resize(i);
            break;
        }
        ++chars;
    }
    return s;
}

// The tag text must be in lower case, because it is searched for in lowered lines. The member
// pointer names the request field that takes the value.
struct Tag {
    const char* text;
    size_t max;
    bool trimmed;
    std::string TRAFaxRequest::*field;
};

// The tag table. Skipping the tag's own length from the start of the line is the
// format's rule, also when the tag stands further on in the line.
const Tag kTags[] = {
    {"[to]", 50, true, &TRAFaxRequest::faxTo},
    {"[#]", 50, true, &TRAFaxRequest::faxNumber},
    {"[from]", 50, true, &TRAFaxRequest::from},
    {"[comp]", 50, true, &TRAFaxRequest::computer},
    {"[action]", 50, true, &TRAFaxRequest::coverAction},
    {"[title]", 50, false, &TRAFaxRequest::coverTitle},
    {"[fromco]", 50, false, &TRAFaxRequest::coverFromCo},
    {"[toco]", 50, false, &TRAFaxRequest::coverToCo},
    {"[memo]", 60, false, &TRAFaxRequest::memo},
    {"[co]", 50, false, &TRAFaxRequest::company},
    {"[bill]", 40, false, &TRAFaxRequest::billCode},
};

}  // namespace

std::string TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// "fax:" alone is 4 characters and refused, "fax:1" passes. The marker may stand anywhere in the
// subject.
bool IsGatewaySubject(std::string_view subject) {
    return lowerAscii(subject).find("fax:") != std::string::npos && TrimBlanks(subject).size() > 4;
}

// Cuts by position without looking for the marker: "fax:AB12" gives "AB12", and a blank after the
// colon stays in the id.
std::string SubmissionIdOf(std::string_view subject) {
    return subject.size() <= 4 ? std::string() : std::string(subject.substr(4));
}

std::vector<std::string> SplitBodyLines(std::string_view body) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(cur));
            cur.clear();
            // Skips the LF of a CR LF pair, which would otherwise add an empty line.
            if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    // Text after the last line end is kept, but a final line end adds no empty line: "a", LF gives
    // one line.
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// Tags are looked for in lowered copies, while values are cut from the original lines at the same
// index and so keep their letter case.
ParsedBody ParseMailBody(const std::vector<std::string>& lines) {
    ParsedBody out;
    TRAFaxRequest request;
    std::vector<std::string> lowered;
    lowered.reserve(lines.size());
    for (const auto& l : lines) lowered.push_back(lowerAscii(l));

    // The first line holding a tag decides its field, even with an empty value. For "[to] Ann"
    // four characters are skipped and the blank trimmed, giving "Ann".
    for (const Tag& tag : kTags) {
        const std::string_view t(tag.text);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lowered[i].find(t) == std::string::npos) continue;
            std::string value = lines[i].size() > t.size() ? lines[i].substr(t.size()) : std::string();
            // Trimmed before the cut, so that blanks do not use up the permitted length.
            if (tag.trimmed) value = TrimBlanks(value);
            request.*tag.field = cutChars(std::move(value), tag.max);
            break;
        }
    }

    for (size_t i = 0; i < lines.size(); ++i) {
        // Unlike the other tags, this one must begin its line. The cover message runs to a line
        // starting with "[title]" or to the end of the body, so other tag lines in between become
        // part of it.
        if (!lowered[i].starts_with("[msg]")) continue;
        out.coverLines.push_back(TrimBlanks(std::string_view(lines[i]).substr(5)));
        for (size_t j = i + 1; j < lines.size() && !lowered[j].starts_with("[title]"); ++j)
            out.coverLines.push_back(TrimBlanks(lines[j]));
        break;
    }

    // Without both values the request stays unset, though cover lines already read are still
    // returned.
    if (request.faxTo.empty() || request.faxNumber.empty()) {
        out.status = rsNoRecipient;
    } else {
        out.status = rsAccepted;
        out.request = std::move(request);
    }
    return out;
}

}  // namespace kv::delivery
