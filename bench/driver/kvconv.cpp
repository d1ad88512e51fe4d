// The fax-file conversions as a command, so the benchmarks can time them as whole
// processes beside the peer programs they are compared with:
//   kvconv text2fax <text> <out.apf> <lines per page> normal|fine
//   kvconv apf2tiff <in.apf> <out.tif>
//   kvconv tiff2fax <in.tif> <out.apf>
//   kvconv fax2pdf <in.apf|in.tif> <out.pdf>
// Exit status 0 when the conversion worked; 1, with the reason on stderr, when it failed.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "fax/format/faxcodes.h"
#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"

namespace {

int failed(const std::string& cmd, const std::string& why) {
    std::fprintf(stderr, "kvconv %s: %s\n", cmd.c_str(), why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    try {
        if (cmd == "text2fax" && argc == 6) {
            auto rec = kv::fax::InitTextConverter();
            kv::fax::SetTextLinesPerPage(*rec, std::atoi(argv[4]));
            kv::fax::SetFaxConverterResolution(*rec, std::string(argv[5]) == "fine");
            const int rc = kv::fax::ConvertDocument(*rec, argv[2], argv[3]);
            if (rc == 0) return 0;
            return failed(cmd, kv::fax::LookupErrorText(rc) + " (" + std::to_string(rc) + ")");
        }
        if (cmd == "apf2tiff" && argc == 4) {
            std::string err;
            if (kv::fax::UnpackApfToTiffWithError(argv[2], argv[3], err)) return 0;
            return failed(cmd, err.empty() ? "no TIFF was written" : err);
        }
        if (cmd == "tiff2fax" && argc == 4) {
            kv::fax::ConvertImageToApf(argv[2], argv[3]);
            return 0;
        }
        if (cmd == "fax2pdf" && argc == 4) {
            std::string err;
            if (kv::fax::ConvertFaxToPdf(argv[2], argv[3], err)) return 0;
            // A missing source is the one failure that comes back without a message.
            if (err.empty() && !std::filesystem::exists(argv[2]))
                err = kv::fax::LookupErrorText(kv::fax::ec::FileNotFound) + ": " + argv[2];
            return failed(cmd, err.empty() ? "no PDF was written" : err);
        }
    } catch (const std::exception& e) {
        return failed(cmd, e.what());
    }
    std::fprintf(stderr,
                 "usage: kvconv text2fax <text> <out.apf> <lines> normal|fine | apf2tiff <apf> <tif> |"
                 " tiff2fax <tif> <apf> | fax2pdf <apf|tif> <pdf>\n");
    return 2;
}
