// The fax-file conversions as a command, so the benchmarks can time them as whole
// processes beside the peer programs they are compared with:
//   kvconv text2fax <text> <out.apf> <lines per page> normal|fine
//   kvconv apf2tiff <in.apf> <out.tif>
//   kvconv tiff2fax <in.tif> <out.apf>
//   kvconv fax2pdf <in.apf|in.tif> <out.pdf>
// Exit status 0 when the conversion worked.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "text2fax" && argc == 6) {
            auto rec = kv::fax::InitTextConverter();
            kv::fax::SetTextLinesPerPage(*rec, std::atoi(argv[4]));
            kv::fax::SetFaxConverterResolution(*rec, std::string(argv[5]) == "fine");
            return kv::fax::ConvertDocument(*rec, argv[2], argv[3]) == 0 ? 0 : 1;
        }
        if (cmd == "apf2tiff" && argc == 4) return kv::fax::UnpackApfToTiff(argv[2], argv[3]) ? 0 : 1;
        if (cmd == "tiff2fax" && argc == 4) {
            kv::fax::ConvertImageToApf(argv[2], argv[3]);
            return 0;
        }
        if (cmd == "fax2pdf" && argc == 4) {
            std::string err;
            if (kv::fax::ConvertFaxToPdf(argv[2], argv[3], err)) return 0;
            std::fprintf(stderr, "kvconv: %s\n", err.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvconv: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: kvconv text2fax <text> <out.apf> <lines> normal|fine | apf2tiff <apf> <tif> |"
                 " tiff2fax <tif> <apf> | fax2pdf <apf|tif> <pdf>\n");
    return 2;
}
