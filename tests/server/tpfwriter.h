// Writer of the binary component stream for building cover-page template fixtures: the
// designer's file format, written the way the designer saves it, plus raw bytes for
// damaged streams. Tests only; the server never writes templates.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kvtest {

class TpfWriter {
public:
    TpfWriter() : out_("TPF0") {}

    // Opens a component; its properties follow, then its children, then end().
    TpfWriter& begin(std::string_view className, std::string_view name = "") {
        closeProps();
        shortString(className);
        shortString(name);
        open_.push_back(false);
        return *this;
    }
    TpfWriter& end() {
        closeProps();
        out_ += '\0';  // end of children
        open_.pop_back();
        return *this;
    }

    TpfWriter& integer(std::string_view prop, int64_t v) {
        shortString(prop);
        intValue(v);
        return *this;
    }
    TpfWriter& string(std::string_view prop, std::string_view s) {
        shortString(prop);
        if (s.size() <= 255) {
            out_ += char(6);
            shortString(s);
        } else {
            out_ += char(12);
            le(s.size(), 4);
            out_ += s;
        }
        return *this;
    }
    TpfWriter& wideString(std::string_view prop, std::u16string_view s) {
        shortString(prop);
        out_ += char(18);
        le(s.size(), 4);
        for (char16_t c : s) le(c, 2);
        return *this;
    }
    TpfWriter& ident(std::string_view prop, std::string_view id) {
        shortString(prop);
        out_ += char(7);
        shortString(id);
        return *this;
    }
    TpfWriter& boolean(std::string_view prop, bool b) {
        shortString(prop);
        out_ += char(b ? 9 : 8);
        return *this;
    }
    TpfWriter& set(std::string_view prop, std::initializer_list<std::string_view> members) {
        shortString(prop);
        out_ += char(11);
        for (std::string_view m : members) shortString(m);
        out_ += '\0';
        return *this;
    }
    TpfWriter& strings(std::string_view prop, std::initializer_list<std::string_view> items) {
        shortString(prop);
        out_ += char(1);
        for (std::string_view s : items) {
            out_ += char(6);
            shortString(s);
        }
        out_ += '\0';
        return *this;
    }
    TpfWriter& binary(std::string_view prop, std::string_view bytes) {
        shortString(prop);
        out_ += char(10);
        le(bytes.size(), 4);
        out_ += bytes;
        return *this;
    }
    // A real as the 10-byte extended form the designer stores.
    TpfWriter& extended(std::string_view prop, double v) {
        shortString(prop);
        out_ += char(5);
        uint64_t mantissa = 0;
        uint16_t se = 0;
        if (v != 0) {
            int e = 0;
            double m = std::frexp(std::fabs(v), &e);  // [0.5, 1)
            mantissa = uint64_t(std::ldexp(m, 64));
            se = uint16_t(e + 16382);
        }
        if (v < 0) se |= 0x8000;
        le(mantissa, 8);
        le(se, 2);
        return *this;
    }
    // A TImage picture holding a bitmap: the graphic's class name, length, BMP file.
    TpfWriter& picture(std::string_view prop, std::string_view bmpFile) {
        std::string data = "\x07TBitmap";
        for (int i = 0; i < 4; ++i) data += char((bmpFile.size() >> (8 * i)) & 0xFF);
        data += bmpFile;
        return binary(prop, data);
    }
    // Bytes as they are, for damaged streams.
    TpfWriter& raw(std::string_view bytes) {
        out_ += bytes;
        return *this;
    }

    std::string bytes() const { return out_; }
    std::vector<uint8_t> data() const { return {out_.begin(), out_.end()}; }

private:
    void closeProps() {
        if (!open_.empty() && !open_.back()) {
            out_ += '\0';  // end of properties
            open_.back() = true;
        }
    }
    void shortString(std::string_view s) {
        out_ += char(s.size());
        out_ += s;
    }
    void le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_ += char((v >> (8 * i)) & 0xFF);
    }
    void intValue(int64_t v) {
        if (v >= -128 && v <= 127) {
            out_ += char(2);
            le(uint64_t(v), 1);
        } else if (v >= -32768 && v <= 32767) {
            out_ += char(3);
            le(uint64_t(v), 2);
        } else if (v >= INT32_MIN && v <= INT32_MAX) {
            out_ += char(4);
            le(uint64_t(v), 4);
        } else {
            out_ += char(19);
            le(uint64_t(v), 8);
        }
    }

    std::string out_;
    std::vector<bool> open_;  // per open component: properties closed
};

}  // namespace kvtest
