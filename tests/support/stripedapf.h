// A small APF document for tests that need a fax to hand but not particular pages.
#pragma once

#include "fax/format/apf.h"
#include "fax/format/mh.h"

#include <cstdint>
#include <string>

namespace kvtest {

// Writes an APF file of `pages` pages, each `lines` raster lines with a pattern that
// differs per page (no DLE byte appears in the coded data of these patterns).
inline void writeStripedApf(const std::string& path, int pages, int lines, bool fine = false) {
    kv::fax::TApfWriter w;
    w.SetHighResolution(fine);
    w.CreateApfFile(path);
    kv::fax::TMHEncoder enc;
    for (int p = 0; p < pages; ++p) {
        for (int l = 0; l < lines; ++l) {
            uint8_t raster[216] = {};
            for (int b = 0; b < 8 + p; ++b) raster[20 + l % 150 + b * 3] = 0xFF;
            enc.EncodeRasterLine(raster, sizeof raster);
            w.WriteApfLine(enc.Data(), enc.ByteCount(), false);
        }
        w.WriteApfLine(nullptr, 0, true);
    }
    w.CloseApfFile();
}

}  // namespace kvtest
