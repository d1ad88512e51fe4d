// Reader of the binary component stream: a recursive descent over components, property
// lists and values, where every read first checks what is left of the input.
#include "coverpage/tpfstream.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/codepage.h"

namespace kv::server {

namespace {

// The stream's value tags.
enum : uint8_t {
    // The order is the format: each tag is its position counted from 0, so vaList is 1, vaBinary
    // 10 and vaDouble 21. Inserting or moving a name shifts those after it and misreads stored
    // templates.
    vaNull = 0, vaList, vaInt8, vaInt16, vaInt32, vaExtended, vaString, vaIdent, vaFalse,
    vaTrue, vaBinary, vaSet, vaLString, vaNil, vaCollection, vaSingle, vaCurrency, vaDate,
    vaWString, vaInt64, vaUTF8String, vaDouble,
};

// Walks the input once, front to back, with pos_ as the cursor. Zero bytes close property, child,
// list and collection sequences, and the method that loops over the elements also steps over the
// closing byte, so its caller must not do so again.
class Reader {
public:
    Reader(std::span<const uint8_t> data, const TTpfLimits& limits) : data_(data), limits_(limits) {}

    TTpfComponent root() {
        // Checked here as well as in ReadTpfFile, because ReadTpfStream can be handed bytes that
        // did not come from a file.
        if (data_.size() > limits_.MaxBytes)
            throw ETemplateError("Cover page template is larger than " +
                                 std::to_string(limits_.MaxBytes) + " bytes");
        if (data_.size() < 4 || std::memcmp(data_.data(), "TPF0", 4) != 0)
            throw ETemplateError("Not a component stream: the signature \"TPF0\" is missing");
        pos_ = 4;
        return component(1);
    }

private:
    [[noreturn]] void fail(const std::string& what, size_t at) const {
        throw ETemplateError("Cover page template damaged at offset " + std::to_string(at) + ": " + what);
    }
    // Cannot wrap below zero, because pos_ moves forward only over bytes already checked by need()
    // or peek().
    size_t left() const { return data_.size() - pos_; }
    // Compares n with the remainder instead of adding it to pos_, so a huge stored length cannot
    // overflow the sum and slip through.
    void need(uint64_t n, const char* what) const {
        if (n > left())
            fail(std::string(what) + " of " + std::to_string(n) + " bytes runs past the end (" +
                     std::to_string(left()) + " left)",
                 pos_);
    }
    // A property costs two items, one for itself and one for its value, so the default 200000
    // allows fewer than 100000 properties. Item number 200000 still passes and the next one fails.
    void count() {
        if (++items_ > limits_.MaxItems)
            fail("more than " + std::to_string(limits_.MaxItems) + " components and values", pos_);
    }
    // The root is level 1 and the limit itself is allowed: with MaxDepth 16, level 16 passes and
    // level 17 fails. This bounds the recursion and with it the stack.
    void enter(int depth) const {
        if (depth > limits_.MaxDepth)
            fail("nested deeper than " + std::to_string(limits_.MaxDepth) + " levels", pos_);
    }

    // Looks without advancing. At the end of the input it raises, so a list whose closing zero is
    // missing ends its loop with an error.
    uint8_t peek() {
        need(1, "a tag");
        return data_[pos_];
    }
    uint64_t le(int n, const char* what) {
        need(uint64_t(n), what);
        uint64_t v = 0;
        // Starts from the last byte, which is the most significant: the bytes 34 12 give 0x12,
        // then 0x1234. The result is unsigned; callers that want a sign cast to the stored width
        // first.
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | data_[pos_ + size_t(i)];
        pos_ += size_t(n);
        return v;
    }
    std::string bytes(uint64_t n, const char* what) {
        // Must come before the string is built, or a false length of 4 GB would be allocated
        // before being refused.
        need(n, what);
        std::string s(reinterpret_cast<const char*>(data_.data() + pos_), size_t(n));
        pos_ += size_t(n);
        return s;
    }
    std::string shortString(const char* what) { return bytes(le(1, what), what); }

    double finite(double v, size_t at) const {
        if (!std::isfinite(v)) fail("a number that is not finite", at);
        return v;
    }
    // A 4- or 8-byte IEEE real, little-endian.
    template <typename Real, typename Bits>
    double ieee(size_t at) {
        const Bits bits = Bits(le(int(sizeof(Bits)), "a number"));
        Real r;
        std::memcpy(&r, &bits, sizeof r);
        return finite(double(r), at);
    }
    // The 10-byte extended real: sign and 15-bit exponent, 64-bit mantissa with its
    // integer bit shown.
    double extended() {
        size_t at = pos_;
        uint64_t mantissa = le(8, "an extended number");
        uint16_t se = uint16_t(le(2, "an extended number"));
        int exponent = se & 0x7FFF;
        if (exponent == 0x7FFF) fail("a number that is not finite", at);
        // The mantissa is taken as a whole number, hence the extra 63: for 1.0 it is 2^63 with
        // exponent 16383, and ldexp(2^63, -63) gives 1. Bits beyond a double's precision are
        // rounded away, and a value too large for a double becomes infinite and is refused by
        // finite().
        double v = mantissa == 0 ? 0.0 : std::ldexp(double(mantissa), exponent - 16383 - 63);
        return finite((se & 0x8000) ? -v : v, at);
    }

    // Reads its own tag, so the cursor must stand on the tag and not behind it. The casts to the
    // stored width restore the sign: an 8-bit FE becomes -2.
    int64_t integer() {
        size_t at = pos_;
        switch (uint8_t t = uint8_t(le(1, "a value tag"))) {
            case vaInt8: return int8_t(le(1, "an integer"));
            case vaInt16: return int16_t(le(2, "an integer"));
            case vaInt32: return int32_t(le(4, "an integer"));
            case vaInt64: return int64_t(le(8, "an integer"));
            default: fail("an integer was expected, found value tag " + std::to_string(t), at);
        }
    }

    std::vector<TTpfProperty> properties(int depth) {
        std::vector<TTpfProperty> props;
        // The byte seen here is the length of the next property name, so a zero length and the end
        // of the list are the same thing.
        while (peek() != vaNull) {
            count();
            TTpfProperty p;
            p.Name = windows1252ToUtf8(shortString("a property name"));
            p.Value = value(depth);
            props.push_back(std::move(p));
        }
        ++pos_;
        return props;
    }

    // The depth is that of the enclosing component, list or collection. Plain values add no level;
    // lists and collections enter depth + 1 before reading their content.
    TTpfValue value(int depth) {
        count();
        TTpfValue v;
        const size_t at = pos_;
        const uint8_t tag = uint8_t(le(1, "a value tag"));
        switch (tag) {
            case vaList:
                enter(depth + 1);
                v.kind = TTpfValue::Kind::List;
                while (peek() != vaNull) v.Items.push_back(value(depth + 1));
                ++pos_;
                break;
            case vaInt8:
            case vaInt16:
            case vaInt32:
            case vaInt64:
                // Steps back onto the tag, because integer() reads it itself.
                --pos_;
                v.kind = TTpfValue::Kind::Integer;
                v.Integer = integer();
                break;
            case vaExtended:
                v.kind = TTpfValue::Kind::Float;
                v.Float = extended();
                break;
            case vaSingle:
                v.kind = TTpfValue::Kind::Float;
                v.Float = ieee<float, uint32_t>(at);
                break;
            case vaDate:
            case vaDouble:
                v.kind = TTpfValue::Kind::Float;
                v.Float = ieee<double, uint64_t>(at);
                break;
            case vaCurrency:
                v.kind = TTpfValue::Kind::Float;
                // Stored as a signed count of ten-thousandths: 12500 becomes 1.25. The cast to
                // int64_t must precede the conversion, or negative amounts would turn into huge
                // positive ones.
                v.Float = double(int64_t(le(8, "a number"))) / 10000.0;
                break;
            case vaString:
                v.kind = TTpfValue::Kind::String;
                v.Text = windows1252ToUtf8(shortString("a string"));
                break;
            case vaLString:
                v.kind = TTpfValue::Kind::String;
                v.Text = windows1252ToUtf8(bytes(le(4, "a string length"), "a string"));
                break;
            case vaUTF8String:
                v.kind = TTpfValue::Kind::String;
                v.Text = decodeLegacyText(bytes(le(4, "a string length"), "a string"));
                break;
            case vaWString: {
                uint64_t units = le(4, "a string length");
                // Checks the whole text before wide() reserves memory and looks ahead in data_
                // directly. The length has at most 32 bits, so doubling it in 64 bits cannot
                // overflow.
                need(units * 2, "a wide string");
                v.kind = TTpfValue::Kind::String;
                v.Text = wide(units);
                break;
            }
            case vaIdent:
                v.kind = TTpfValue::Kind::Ident;
                v.Text = windows1252ToUtf8(shortString("an identifier"));
                break;
            case vaFalse:
            case vaTrue:
                v.kind = TTpfValue::Kind::Boolean;
                v.Boolean = tag == vaTrue;
                break;
            case vaNil:
                v.kind = TTpfValue::Kind::Nil;
                break;
            case vaBinary:
                v.kind = TTpfValue::Kind::Binary;
                v.Text = bytes(le(4, "a binary length"), "binary data");
                break;
            case vaSet:
                v.kind = TTpfValue::Kind::Set;
                // A set has no count; an empty name ends it, and that name's length byte is the
                // terminator, so nothing more is skipped afterwards.
                for (;;) {
                    std::string name = shortString("a set member");
                    if (name.empty()) break;
                    count();
                    v.Names.push_back(windows1252ToUtf8(name));
                }
                break;
            case vaCollection:
                enter(depth + 1);
                v.kind = TTpfValue::Kind::Collection;
                while (peek() != vaNull) {
                    count();
                    uint8_t t = peek();
                    // The order number is optional and its value is dropped; items keep the order
                    // of the stream. A 64-bit integer is not accepted here and fails on the next
                    // check.
                    if (t == vaInt8 || t == vaInt16 || t == vaInt32) integer();  // item order
                    if (le(1, "a value tag") != vaList) fail("a collection item must start a list", pos_ - 1);
                    TTpfValue item;
                    item.kind = TTpfValue::Kind::List;
                    // Consumes the zero that ends this item. The zero that ends the collection is
                    // a separate byte, skipped after the loop.
                    item.Props = properties(depth + 1);
                    v.Items.push_back(std::move(item));
                }
                ++pos_;
                break;
            case vaNull:
                // The list loop stops at a zero before calling here, so this is reached when a
                // property name is followed by a zero byte.
                fail("an end-of-list mark where a value was expected", at);
            default:
                fail("unknown value tag " + std::to_string(tag), at);
        }
        return v;
    }

    std::string wide(uint64_t units) {
        std::string out;
        out.reserve(size_t(units));
        for (uint64_t i = 0; i < units; ++i) {
            uint32_t u = uint32_t(le(2, "a wide string"));
            // The look-ahead stays inside the text because i + 1 < units and value() has checked
            // all units. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. If the
            // second unit is no low surrogate, it is left for the next round.
            if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
                uint32_t lo = uint32_t(data_[pos_] | (data_[pos_ + 1] << 8));
                if (lo >= 0xDC00 && lo < 0xE000) {
                    pos_ += 2;
                    ++i;
                    appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    continue;
                }
            }
            // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
            // character.
            appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
        }
        return out;
    }

    TTpfComponent component(int depth) {
        enter(depth);
        count();
        TTpfComponent c;
        const uint8_t first = peek();
        // A first byte of F0 to FF holds flags, anything else is already the length of the class
        // name. F2, for example, means flags 2, with a position to read past before the name.
        if ((first & 0xF0) == 0xF0) {
            ++pos_;
            c.Flags = first & 0x0F;
            if (c.Flags & 2) integer();  // child position, only for inherited forms
        }
        const size_t at = pos_;
        c.ClassName = windows1252ToUtf8(shortString("a class name"));
        // The component name that follows may be empty, but the class name may not.
        if (c.ClassName.empty()) fail("a component without a class name", at);
        c.Name = windows1252ToUtf8(shortString("a component name"));
        // Two lists follow each other, each with its own closing zero: first the properties, then
        // the children.
        c.Properties = properties(depth);
        while (peek() != vaNull) c.Children.push_back(component(depth + 1));
        ++pos_;
        return c;
    }

    std::span<const uint8_t> data_;
    const TTpfLimits& limits_;
    size_t pos_ = 0;
    size_t items_ = 0;
};

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded; bytes from 0x80 up must match exactly, so accented
        // letters in different case count as different. The unsigned char type keeps std::tolower
        // within its valid range.
        if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y))) return false;
    }
    return true;
}

TTpfComponent ReadTpfStream(std::span<const uint8_t> bytes, const TTpfLimits& limits) {
    return Reader(bytes, limits).root();
}

TTpfComponent ReadTpfFile(const std::string& fileName, const TTpfLimits& limits) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0)
        throw ETemplateError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    // Tested before opening, since opening a named pipe could block.
    if (!S_ISREG(st.st_mode)) throw ETemplateError("Cannot open file \"" + fileName + "\". Not a file");
    if (uint64_t(st.st_size) > limits.MaxBytes)
        throw ETemplateError("Cover page template is larger than " + std::to_string(limits.MaxBytes) + " bytes");
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw ETemplateError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    std::vector<uint8_t> data(size_t(st.st_size));
    // The size comes from stat, so a file that has shrunk since then fails here. An empty file
    // skips the read and is refused for its missing signature.
    if (!data.empty() && !in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size())))
        throw ETemplateError("Cannot read file \"" + fileName + "\"");
    return ReadTpfStream(data, limits);
}

}  // namespace kv::server
