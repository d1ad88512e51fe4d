// Feeds arbitrary bytes as a BMP file to the converter's BMP input and converts it
// into an APF file; the last byte picks resolution, placement options and margin.
// fuzz-sources: faxcodes.cpp apf.cpp mh.cpp unpacker.cpp fonts.cpp converter.cpp imageinputs.cpp platform/codepage.cpp platform/sharedfiles.cpp platform/fdio.cpp
// fuzz-libs: libtiff-4 pangocairo
#include "picture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzPictureInput(data, size, "bmp", [] { return kv::fax::InitBmpConverter(); });
}
