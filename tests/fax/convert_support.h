// Reads converted APF files back through the unpacker engine, for the converter,
// picture-input and component tests: every page's flags and raster lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fax/format/apf.h"
#include "fax/imaging/unpacker.h"

namespace kvtest {

struct DecodedPage {
    bool high = false;
    bool wide = false;
    std::vector<std::vector<uint8_t>> lines;  // raster lines, 1 = black

    bool black(int line, int x) const {
        const auto& l = lines.at(size_t(line));
        return size_t(x / 8) < l.size() && ((l[size_t(x / 8)] >> (7 - x % 8)) & 1);
    }
    // First black pixel of a line, or -1.
    int firstBlack(int line) const {
        const auto& l = lines.at(size_t(line));
        for (int x = 0; x < int(l.size()) * 8; ++x)
            if (black(line, x)) return x;
        return -1;
    }
    int blackCount() const {
        int n = 0;
        for (const auto& l : lines)
            for (uint8_t b : l) n += __builtin_popcount(b);
        return n;
    }
};

// Every page of an APF file as decoded raster lines (no doubling); empty on failure.
inline std::vector<DecodedPage> decodeApf(const std::string& path) {
    std::vector<DecodedPage> pages;
    kv::fax::TApfFileHeader h;
    if (kv::fax::ReadApfHeader(path, h) != 0) return pages;
    for (int p = 1; p <= h.PageCount; ++p) {
        kv::fax::TApfFileHeader fh;
        kv::fax::TApfPageHeader ph;
        if (kv::fax::ReadApfPageHeader(path, p, fh, ph) != 0) return {};
        DecodedPage page;
        page.high = ph.HighResolution();
        page.wide = ph.Wide();
        kv::fax::TFaxUnpacker u([&](bool starting, bool ending, const uint8_t* line, int bytes, int) {
            if (!starting && !ending) page.lines.emplace_back(line, line + bytes);
            return 0;
        });
        u.ClearFlag(kv::fax::TFaxUnpacker::ufYield | kv::fax::TFaxUnpacker::ufDoubleHeight |
                    kv::fax::TFaxUnpacker::ufHalfWidth);
        if (u.DecodePage(path, p) != 0) return {};
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace kvtest
