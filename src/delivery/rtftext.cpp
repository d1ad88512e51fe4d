// A small RTF reader: one pass over the bytes with an explicit group stack, so neither
// deep nesting nor a malformed file can exhaust the thread's stack.
#include "delivery/rtftext.h"

#include "platform/codepage.h"

#include <cctype>
#include <cstdint>
#include <set>

namespace kv::delivery {

namespace {

// Groups nested deeper than this share the topmost entry and are only counted, so a file of
// nothing but opening braces cannot grow the stack without bound.
constexpr size_t kMaxDepth = 4096;

// Control words whose group holds data rather than body text. The match is exact, letter case
// included.
const std::set<std::string, std::less<>>& hiddenDestinations() {
    static const std::set<std::string, std::less<>> names = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf",
        "footer", "footerl", "footerr", "footerf", "footnote", "fldinst", "themedata", "colorschememapping",
        "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl",
        "mmathPr", "bkmkstart", "bkmkend", "pgdsctbl", "filetbl", "revtbl", "annotation", "atnid", "atnauthor",
        "comment", "operator", "author", "title", "subject", "keywords", "doccomm", "company", "nonshppict",
        "shppict", "sp", "sn", "sv", "xe", "tc", "txe", "template", "userprops", "wgrffmtfilter", "passwordhash"};
    return names;
}

// The state a group inherits: an opening brace copies it from the enclosing group and the closing
// brace drops the copy. Everything nested in a hidden group is therefore hidden too.
struct Group {
    int ucSkip = 1;
    bool hidden = false;
};

// Gives -1 for a character that is no hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Reader {
public:
    // The bottom entry is never popped, so `stack_.back()` is valid even with surplus closing
    // braces. The text is only viewed and must outlive the reader.
    explicit Reader(std::string_view rtf) : s_(rtf) { stack_.push_back({}); }

    // Good for one call, since the lines are moved out. Empty input gives one empty line.
    std::vector<std::string> run() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '{') {
                ++i_;
                if (stack_.size() < kMaxDepth) stack_.push_back(stack_.back());
                else ++overflow_;
                firstInGroup_ = true;
                continue;
            }
            if (c == '}') {
                ++i_;
                // Closing braces are set against the uncounted levels first, which keeps the
                // stored groups paired with their own braces.
                if (overflow_) --overflow_;
                else if (stack_.size() > 1) stack_.pop_back();
                firstInGroup_ = false;
                continue;
            }
            if (c == '\\') {
                control();
                continue;
            }
            firstInGroup_ = false;
            ++i_;
            // Raw line breaks only wrap the RTF source and are not text.
            if (c == '\r' || c == '\n') continue;
            emit(c);
        }
        lines_.push_back(std::move(cur_));
        // A document ending with a paragraph mark has no further line.
        if (lines_.size() > 1 && lines_.back().empty()) lines_.pop_back();
        return std::move(lines_);
    }

private:
    void emit(char c) {
        // Fallback characters are used up before the hidden check, in hidden groups as well.
        if (skipChars_ > 0) {
            --skipChars_;
            return;
        }
        if (!stack_.back().hidden) cur_ += c;
    }
    void newline() {
        // A fallback shorter than announced must not eat the start of the next line.
        skipChars_ = 0;
        if (!stack_.back().hidden) {
            lines_.push_back(std::move(cur_));
            cur_.clear();
        }
    }

    void control() {
        ++i_;  // the backslash
        if (i_ >= s_.size()) return;
        const char c = s_[i_];
        // Saved before the flag is cleared, because `\*` counts only directly after an opening
        // brace.
        const bool first = firstInGroup_;
        firstInGroup_ = false;
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            ++i_;
            switch (c) {
                case '\\': case '{': case '}': emit(c); break;
                case '~': emit(' '); break;
                case '_': emit('-'); break;
                case '*': if (first) stack_.back().hidden = true; break;
                case '\r': case '\n': newline(); break;
                case '\'': {
                    // `\'e9` gives 14 * 16 + 9 = 233, one Windows-1252 byte. Without two hex
                    // digits nothing more is consumed, and what follows is read as text.
                    const int hi = i_ < s_.size() ? hexValue(s_[i_]) : -1;
                    const int lo = i_ + 1 < s_.size() ? hexValue(s_[i_ + 1]) : -1;
                    if (hi >= 0 && lo >= 0) {
                        i_ += 2;
                        emit(static_cast<char>(hi * 16 + lo));
                    }
                    break;
                }
                default: break;  // \- optional hyphen and the rest: nothing to show
            }
            return;
        }
        std::string word;
        while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_])) && word.size() < 32) word += s_[i_++];
        bool hasParam = false;
        bool negative = false;
        int64_t param = 0;
        if (i_ < s_.size() && s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
            hasParam = true;
            // Further digits are consumed but dropped, so the value stays below 1000000000 and
            // cannot overflow.
            if (param < 100000000) param = param * 10 + (s_[i_] - '0');
            ++i_;
        }
        if (negative) param = -param;
        // One space ends the control word and belongs to it; a second one is text.
        if (i_ < s_.size() && s_[i_] == ' ') ++i_;

        if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
            newline();
        } else if (word == "tab" || word == "cell") {
            emit('\t');
        } else if (word == "uc") {
            if (hasParam && param >= 0 && param < 16) stack_.back().ucSkip = static_cast<int>(param);
        } else if (word == "u") {
            if (!hasParam) return;
            // The parameter is a signed 16-bit number: -3913 stands for 61623.
            int64_t cp = param < 0 ? param + 65536 : param;
            std::string utf8;
            if (cp > 0 && cp < 0x10000 && !(cp >= 0xD800 && cp <= 0xDFFF)) appendUtf8(utf8, static_cast<char32_t>(cp));
            const std::string b = utf8.empty() ? std::string("?") : utf8ToWindows1252(utf8);
            skipChars_ = 0;
            for (char ch : b) emit(ch);
            skipChars_ = stack_.back().ucSkip;
        } else if (word == "bin") {
            // Binary data may contain braces and backslashes, so it is jumped over unread, at most
            // to the end of the text.
            if (hasParam && param > 0) i_ = std::min<size_t>(s_.size(), i_ + static_cast<size_t>(param));
        } else if (word == "emdash") { emit('\x97');
        } else if (word == "endash") { emit('\x96');
        } else if (word == "bullet") { emit('\x95');
        } else if (word == "lquote") { emit('\x91');
        } else if (word == "rquote") { emit('\x92');
        } else if (word == "ldblquote") { emit('\x93');
        } else if (word == "rdblquote") { emit('\x94');
        } else if (hiddenDestinations().contains(word)) {
            stack_.back().hidden = true;
        }
    }

    std::string_view s_;
    size_t i_ = 0;
    std::vector<Group> stack_;
    // Open groups beyond `kMaxDepth` that have no entry of their own.
    size_t overflow_ = 0;
    bool firstInGroup_ = false;
    int skipChars_ = 0;
    std::string cur_;
    std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> RtfPlainLines(std::string_view rtf) { return Reader(rtf).run(); }

}  // namespace kv::delivery
