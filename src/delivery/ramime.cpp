// Gateway mail through GMime: one parse of the raw message, then a walk over its leaf
// parts. The last plain-text part is the body (the last HTML part when there is none);
// a part with a file name, or marked as an attachment, is a file.
#include "delivery/ramime.h"

#include "mail/mimeinit.h"
#include "platform/codepage.h"
#include "platform/text.h"

#include <gmime/gmime.h>

#include <cctype>
#include <memory>

namespace kv::delivery {

namespace {

// Lets each GPtr own one GObject reference and give it back when it leaves scope, early returns
// included. Taking a void pointer lets one deleter serve every GMime type held here.
struct Unref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

// Unlike TrimBlanks this takes off line ends too. The cast to unsigned char is needed because
// isspace is undefined for negative char values, which bytes above 0x7F can be.
std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// InitGMime has to run before the first GMime call, so every read goes through here. The result is
// null when no message could be built, and both callers test for that.
GPtr<GMimeMessage> parse(const std::string& raw) {
    mail::InitGMime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

struct Mailbox {
    std::string address, name;
};

// Takes the first entry that is a single mailbox with an address. Groups are passed over without
// looking at their members, and a missing list or one without a usable entry gives two empty
// strings.
Mailbox firstMailbox(InternetAddressList* list) {
    if (!list) return {};
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        // Both pointers belong to the list, so the strings are copied into the Mailbox before the
        // message can go away.
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        const char* name = internet_address_get_name(a);
        if (!addr || !*addr) continue;
        return {addr, name ? name : ""};
    }
    return {};
}

// A missing header and a blank one both come back empty. An empty return path still shows, because
// its value is the two angle brackets and not an empty string.
std::string header(GMimeMessage* m, const char* name) {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(m), name);
    return v ? trimmed(v) : std::string();
}

// The name before the @ decides, in any letter case and for any host; mailer-daemon also counts
// without a host, postmaster does not.
bool isDaemon(const std::string& address) {
    const std::string a = lowerAscii(address);
    return a.starts_with("mailer-daemon@") || a == "mailer-daemon" || a.starts_with("postmaster@");
}

// Writing the wrapper to a stream undoes the transfer encoding, such as base64. The byte array
// belongs to that stream, so it is copied out before the stream is released, by length so that
// zero bytes inside a file survive.
std::string decodedContent(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, out.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

// The charset a text part declares, or empty.
std::string declaredCharset(GMimeObject* part) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
    // Lower case and trimmed, because the callers compare against lower-case names.
    return charset ? lowerAscii(trimmed(charset)) : std::string();
}

bool isUtf8Name(const std::string& charset) { return charset == "utf-8" || charset == "utf8"; }

// A plain-text attachment that declares a charset other than UTF-8 is stored as UTF-8,
// so the text converter reads it as what it says it is. Without a charset, or with one
// that cannot be converted, the bytes stay as sent and the converter decides (UTF-8 when
// they are valid UTF-8, else the code page).
std::string textAttachmentBytes(GMimeObject* part, std::string bytes) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!type || !g_mime_content_type_is_type(type, "text", "plain")) return bytes;
    const std::string charset = declaredCharset(part);
    // US-ASCII bytes are already valid UTF-8, so they need no conversion either.
    if (charset.empty() || isUtf8Name(charset) || charset == "us-ascii") return bytes;
    gsize written = 0;
    // Null comes back for an unknown charset or for bytes that do not fit it, and the original
    // bytes are then kept. With iso-8859-1 the byte E9 becomes the two bytes C3 A9, so the length
    // must be taken from the written count and not from the input.
    gchar* utf8 = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset.c_str(), nullptr,
                            &written, nullptr);
    if (!utf8) return bytes;
    std::string converted(utf8, written);
    g_free(utf8);
    return converted;
}

// Carries the result of the walk from one visit call to the next. The flags tell an empty part
// from an absent one: an empty plain-text part still wins over an HTML part.
struct Walk {
    GatewayMail* mail = nullptr;
    std::string plain, html;
    bool havePlain = false, haveHtml = false;
};

// Called by GMime for each object of the message; containers are not a GMimePart and end at the
// first test. Files go straight into the mail, while body candidates wait in the Walk because a
// later part may replace them.
void visit(GMimeObject*, GMimeObject* part, gpointer user) {
    auto* walk = static_cast<Walk*>(user);
    if (!GMIME_IS_PART(part)) return;
    GMimePart* leaf = GMIME_PART(part);
    const char* fileName = g_mime_part_get_filename(leaf);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    const bool attached = disposition && g_mime_content_disposition_is_attachment(disposition);
    // Tested before the text type, so a named or attached text file never becomes the body. An
    // attachment without a name is kept with an empty one.
    if (fileName || attached) {
        // Once 200 files are stored, the next is dropped, and the return below still keeps it from
        // being read as body text.
        if (walk->mail->attachments.size() < kMaxMailAttachments)
            walk->mail->attachments.push_back({fileName ? fileName : "", textAttachmentBytes(part, decodedContent(leaf))});
        return;
    }
    if (!GMIME_IS_TEXT_PART(part)) return;
    GMimeContentType* type = g_mime_object_get_content_type(part);
    // The text is allocated for the caller and has to be freed after the copy; null counts as
    // empty.
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    std::string value = text ? text : "";
    g_free(text);
    // Another declared charset has been converted to UTF-8; a body without one (or one
    // that says UTF-8) is UTF-8 when it is valid UTF-8, else the code page.
    const std::string charset = declaredCharset(part);
    if (charset.empty() || isUtf8Name(charset)) value = decodeLegacyText(value);
    // Other text subtypes are ignored. Each match overwrites the one before, which makes the last
    // part the body.
    if (g_mime_content_type_is_type(type, "text", "plain")) {
        walk->plain = value;
        walk->havePlain = true;
    } else if (g_mime_content_type_is_type(type, "text", "html")) {
        walk->html = value;
        walk->haveHtml = true;
    }
}

}  // namespace

// Works in two passes: the first drops tags, decodes entities and turns layout line breaks into
// blanks, the second trims line ends. Every branch of the first loop moves forward or sets the
// position to the end, so unfinished markup cannot hang it.
std::string HtmlToText(std::string_view html) {
    std::string out;
    size_t i = 0;
    const size_t n = html.size();
    // Reads the lower-case name after an opening bracket, past one slash, up to the first
    // character that is not a letter or digit. So "/P" gives "p" and "br/" gives "br".
    auto tagName = [&](size_t from) {
        size_t j = from;
        if (j < n && html[j] == '/') ++j;
        std::string name;
        while (j < n && std::isalnum(static_cast<unsigned char>(html[j]))) name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[j++])));
        return name;
    };
    while (i < n) {
        const char c = html[i];
        if (c == '<') {
            // Must come before the general tag case, since a comment may hold a closing bracket
            // that would end it too early. An unclosed comment drops the rest of the text.
            if (html.substr(i, 4) == "<!--") {
                const size_t end = html.find("-->", i + 4);
                i = end == std::string_view::npos ? n : end + 3;
                continue;
            }
            const std::string name = tagName(i + 1);
            const bool closing = i + 1 < n && html[i + 1] == '/';
            const size_t end = html.find('>', i);
            i = end == std::string_view::npos ? n : end + 1;
            // The content of these elements is not text to read, so it is skipped together with
            // the end tag and not just the tag itself.
            if (!closing && (name == "script" || name == "style" || name == "head")) {
                const std::string close = "</" + name;
                size_t j = i;
                // Tries each opening bracket in turn, so one used as a less-than sign inside a
                // script does not end the skip. Without an end tag the rest is dropped.
                for (;;) {
                    j = html.find('<', j);
                    if (j == std::string_view::npos || lowerAscii(html.substr(j, close.size())) == close) break;
                    ++j;
                }
                if (j == std::string_view::npos) { i = n; continue; }
                const size_t e = html.find('>', j);
                i = e == std::string_view::npos ? n : e + 1;
                continue;
            }
            if (name == "br" || (closing && (name == "p" || name == "div" || name == "tr" || name == "li" ||
                                             name == "h1" || name == "h2" || name == "h3" || name == "table")))
                out += '\n';
            continue;
        }
        if (c == '&') {
            const size_t semi = html.find(';', i);
            // The distance limit leaves at most 9 characters for the entity name, so a plain
            // ampersand with a semicolon far behind it stays text.
            if (semi != std::string_view::npos && semi - i <= 10) {
                const std::string entity = lowerAscii(html.substr(i + 1, semi - i - 1));
                bool known = true;
                if (entity == "amp") out += '&';
                else if (entity == "lt") out += '<';
                else if (entity == "gt") out += '>';
                else if (entity == "quot") out += '"';
                else if (entity == "apos") out += '\'';
                else if (entity == "nbsp") out += ' ';
                else if (entity.size() > 1 && entity[0] == '#') {
                    const bool hex = entity[1] == 'x';
                    const std::string digits = entity.substr(hex ? 2 : 1);
                    unsigned long cp = 0;
                    // The digits are checked before stoul, which throws when it finds no number.
                    // Seven digits at most also keep the value within 32 bits, even in hex.
                    bool ok = !digits.empty() && digits.size() <= 7;
                    for (char d : digits) {
                        if (hex ? !std::isxdigit(static_cast<unsigned char>(d)) : !std::isdigit(static_cast<unsigned char>(d))) ok = false;
                    }
                    if (ok) cp = std::stoul(digits, nullptr, hex ? 16 : 10);
                    // "#x41" has the digits "41", which is 65 and gives "A". Zero, surrogates and
                    // values above 0x10FFFF are no usable characters and become a question mark.
                    if (ok) appendUtf8(out, cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? U'?' : char32_t(cp));
                    else known = false;
                } else {
                    known = false;
                }
                // For an unknown entity the position stays put: the ampersand is written as it is
                // and the rest follows as ordinary text.
                if (known) {
                    i = semi + 1;
                    continue;
                }
            }
            out += c;
            ++i;
            continue;
        }
        // Line ends inside HTML are only layout.
        if (c == '\r' || c == '\n') {
            // Adds one blank for a run of line ends, and none at the start of the text or of a
            // line.
            if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
            ++i;
            continue;
        }
        out += c;
        ++i;
    }
    // Blanks left at line ends by the layout line breaks.
    std::string text;
    size_t start = 0;
    // Running up to and including the size handles the last line, which has no line end; start
    // then becomes size + 1 and ends the loop.
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        size_t last = end;
        while (last > start && out[last - 1] == ' ') --last;
        text.append(out, start, last - start);
        if (end < out.size()) text += '\n';
        start = end + 1;
    }
    return text;
}

std::string MailSubject(const std::string& raw) {
    GPtr<GMimeMessage> m = parse(raw);
    if (!m) return {};
    const char* s = g_mime_message_get_subject(m.get());
    return s ? s : "";
}

GatewayMail ReadGatewayMail(const std::string& raw) {
    GatewayMail mail;
    GPtr<GMimeMessage> m = parse(raw);
    if (!m) return mail;
    const char* s = g_mime_message_get_subject(m.get());
    mail.subject = s ? s : "";
    const Mailbox from = firstMailbox(g_mime_message_get_from(m.get()));
    const Mailbox sender = firstMailbox(g_mime_message_get_sender(m.get()));
    // The two choices go opposite ways: From comes first for the address, Sender first for the
    // name. A Sender with an address but no display name leaves the name empty.
    mail.replyAddress = from.address.empty() ? sender.address : from.address;
    mail.senderName = sender.address.empty() ? from.name : sender.name;

    const std::string autoSubmitted = lowerAscii(header(m.get(), "Auto-Submitted"));
    const std::string precedence = lowerAscii(header(m.get(), "Precedence"));
    const std::string returnPath = header(m.get(), "Return-Path");
    // A missing header is empty and matches none of these tests. Testing only the start of
    // Auto-Submitted lets "no" count even when more text follows it.
    mail.automatic = (!autoSubmitted.empty() && !autoSubmitted.starts_with("no")) || precedence == "bulk" ||
                     precedence == "list" || precedence == "junk" || returnPath == "<>" ||
                     isDaemon(from.address) || isDaemon(sender.address);

    Walk walk;
    walk.mail = &mail;
    // The body is chosen only after the walk, since the HTML part may come before or after the
    // plain-text one.
    g_mime_message_foreach(m.get(), visit, &walk);
    if (walk.havePlain)
        mail.body = walk.plain;
    else if (walk.haveHtml)
        mail.body = HtmlToText(walk.html);
    return mail;
}

}  // namespace kv::delivery
