// Feeds arbitrary bytes as a TIFF file to the converter's TIFF input and converts it
// into an APF file; the last byte picks resolution, placement options and margin.
// fuzz-sources: fax/format/faxcodes.cpp fax/format/apf.cpp fax/format/mh.cpp fax/imaging/unpacker.cpp fax/imaging/fonts.cpp fax/imaging/converter.cpp fax/imaging/pangotext.cpp fax/imaging/imageinputs.cpp fax/imaging/tifflib.cpp fax/imaging/pangolib.cpp platform/lazylib.cpp platform/codepage.cpp platform/sharedfiles.cpp platform/fdio.cpp
// fuzz-libs: libtiff-4 pangocairo
#include "picture_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzPictureInput(data, size, "tif", [] { return kv::fax::InitTiffConverter(); });
}
