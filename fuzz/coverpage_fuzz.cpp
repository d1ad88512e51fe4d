// Feeds arbitrary bytes as a cover-page template: the stream reader, the loader that
// builds the controls (pictures included) and, for templates that load, the drawing of
// the whole page with a fixed set of job values.
// fuzz-sources: coverpage/tpfstream.cpp coverpage/designerpanel.cpp coverpage/coverpage.cpp fax/format/faxcodes.cpp fax/format/apf.cpp fax/format/mh.cpp fax/imaging/unpacker.cpp fax/imaging/fonts.cpp fax/imaging/converter.cpp fax/imaging/pangotext.cpp fax/imaging/imageinputs.cpp fax/imaging/tifflib.cpp fax/imaging/pangolib.cpp platform/lazylib.cpp platform/codepage.cpp platform/datetime.cpp platform/fdio.cpp platform/sharedfiles.cpp
// fuzz-libs: libtiff-4 pangocairo
#include <cstdint>
#include <span>

#include "coverpage/coverpage.h"

// fontconfig keeps its font cache for the whole process and never frees it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kv::server;
    try {
        std::unique_ptr<TDesignerPanel> root = LoadCoverPageTemplate(std::span<const uint8_t>(data, size));
        TCoverPageValues values;
        values.FaxNumber = "555-0100";
        values.Pages = 2;
        values.Recipient = "Recipient";
        values.Message = "A message long enough to wrap over a few lines of a memo & more.";
        values.Actions = 63;
        values.Date = "01/02/2026";
        values.Time = "12:00:00";
        DrawCoverPage(*root, values);
    } catch (const ETemplateError&) {
    }
    return 0;
}
