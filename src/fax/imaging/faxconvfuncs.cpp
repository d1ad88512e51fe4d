// The fax-file helpers. Pages are handled in memory; the few work files (the per-page APF
// files of a TIFF import) live in a private folder of their own, and every output is
// written aside and renamed into place, so conversions running at the same time in one
// folder never see or swap each other's pages.
#include "fax/imaging/faxconvfuncs.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/kvimgadmin.h"
#include "platform/sharedfiles.h"

namespace fs = std::filesystem;

namespace kv::fax {

namespace {

// A private folder made under `parent` and removed with its contents afterwards.
class PrivateFolder {
public:
    explicit PrivateFolder(const fs::path& parent) {
        makeFoldersNoFollow(parent.string());
        std::string tmpl = (parent / "kvconvXXXXXX").string();
        const bool noLinks = pathHasNoLinks(parent.string());  // a link planted on the way is not entered
        if (!noLinks || !::mkdtemp(tmpl.data())) {
            const int code = IoErrorCode(noLinks ? errno : ELOOP, true);
            throw EInOutError(code, LookupErrorText(code) + ": " + parent.string());
        }
        path_ = tmpl;
    }
    ~PrivateFolder() { removeTreeNoFollow(path_.string()); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void copyInto(const std::string& from, const std::string& to) {
    TAsideFile file(to);
    fs::copy_file(from, file.WorkName(), fs::copy_options::overwrite_existing);
    file.Commit();
}

enum class Reporting { Quiet, WithError, Logged };

bool unpackApfToTiff(const std::string& apfFile, const std::string& tiffFile, Reporting mode,
                     std::string* errorText) {
    if (errorText) errorText->clear();
    std::error_code ec;
    if (mode == Reporting::Logged && !fs::is_regular_file(apfFile, ec)) {
        *errorText = "Inputfile: " + apfFile + " does not exist";
        return false;
    }
    try {
        // An existing TIFF is replaced only by a finished one (the writer works aside).
        auto pages = OpenApfPages(apfFile);
        TTiffPageWriter writer(tiffFile);
        // Pages are decoded and coded ahead on helper threads; errors still come page by page.
        TPagesAhead ahead(*pages, [](TImagePages& from, int i) {
            TImagePage page = from.Page(i);
            if (page.Mono.Width < 1728) page.Mono = WidenBitmap(page.Mono, 1728);
            page.XRes = page.YRes = 200;
            DropRaster(page);
            return page;
        });
        for (int i = 1; i <= pages->PageCount(); ++i) {
            TImagePage page;
            try {
                page = ahead.Take(i);
            } catch (const std::exception& e) {
                const std::string text = "UnPackPageToBitmap(" + std::to_string(i) + ")" + e.what();
                if (mode == Reporting::Logged) {
                    *errorText = text;
                    return false;
                }
                if (errorText) *errorText = text;
                continue;
            }
            writer.AddPage(page);
        }
        if (writer.Pages() == 0) {
            if (errorText && errorText->empty()) *errorText = "No page could be unpacked from " + apfFile;
            return false;
        }
        writer.Commit();
        // The good pages are the fax as far as it can be read: the caller prints, shows or
        // files them and learns from the error text which page was left out.
        return fs::is_regular_file(tiffFile, ec);
    } catch (const std::exception& e) {
        if (errorText) *errorText = e.what();
        return false;
    }
}

}  // namespace

namespace {
std::atomic<uint64_t> conversionSizeLimit{kDefaultConversionSizeLimit};
}

void SetConversionSizeLimit(uint64_t bytes) {
    conversionSizeLimit = bytes ? bytes : kDefaultConversionSizeLimit;
}
uint64_t ConversionSizeLimit() { return conversionSizeLimit; }

void ConvertImageToApf(const std::string& sourceImage, const std::string& destApf, const std::string& workFolder,
                       bool keepResolution) {
    const fs::path parent = workFolder.empty() ? fs::temp_directory_path() : fs::path(workFolder);
    auto pages = OpenTiffPages(sourceImage);
    const int n = pages->PageCount();
    if (n > kApfMaxPages)
        throw EAPDException(ec::TooManyPages, LookupErrorText(ec::TooManyPages) + ": " + sourceImage + " has " +
                                                  std::to_string(n));
    const uint64_t limit = ConversionSizeLimit();
    uint64_t total = 0;
    PrivateFolder work(parent);
    std::vector<std::string> pageFiles;
    for (int i = 1; i <= n; ++i) {
        TImagePage page = pages->Page(i);
        TFxFaxConverter cvt;
        cvt.SetTopMargin(0);
        cvt.SetLeftMargin(0);
        cvt.SetResolution(keepResolution && page.YRes < 150 ? frNormal : frHigh);
        cvt.SetOptions(coYield);
        cvt.SetWidth(fwNormal);
        const std::string out = (work.path() / ("extbmp" + std::to_string(i) + ".apf")).string();
        cvt.SetOutFileName(out);
        if (page.IsMono())
            cvt.ConvertBitmapToApf(page.Mono);
        else
            cvt.ConvertBitmapToApf(page.Rgb);
        pageFiles.push_back(out);
        // A few bytes of a crafted TIFF can stand for many large pages: stop at the limit
        // (the work folder goes with everything in it).
        total += fs::file_size(out);
        if (total > limit)
            throw EAPDException(ec::ConversionTooLarge, LookupErrorText(ec::ConversionTooLarge) + ": " + sourceImage +
                                                            " gives more than " + std::to_string(limit) +
                                                            " bytes of fax pages by page " + std::to_string(i));
    }
    if (pageFiles.empty())
        throw EFaxBadFormat(ec::FaxBadFormat, LookupErrorText(ec::FaxBadFormat) + ": no pages in " + sourceImage);
    if (pageFiles.size() == 1)
        copyInto(pageFiles.front(), destApf);
    else
        MergeFaxFiles(destApf, pageFiles);
}

bool UnpackApfToTiff(const std::string& apfFile, const std::string& tiffFile) {
    return unpackApfToTiff(apfFile, tiffFile, Reporting::Quiet, nullptr);
}

bool UnpackApfToTiffWithError(const std::string& apfFile, const std::string& tiffFile, std::string& errorText) {
    return unpackApfToTiff(apfFile, tiffFile, Reporting::WithError, &errorText);
}

bool UnpackApfToTiffLogged(const std::string& apfFile, const std::string& tiffFile, std::string& errorText) {
    return unpackApfToTiff(apfFile, tiffFile, Reporting::Logged, &errorText);
}

bool ConvertFaxToPdf(const std::string& source, const std::string& dest, std::string& errorText) {
    try {
        TKVImgAdmin img;
        const bool ok = img.ConvertImage(source, dest);
        if (!ok && !img.LastError().empty()) errorText = img.LastError();
        return ok;
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
}

}  // namespace kv::fax
