// The fax-file helpers. Pages are handled in memory and every output is written aside
// and renamed into place, so conversions running at the same time in one folder never see
// or swap each other's pages.
#include "fax/imaging/faxconvfuncs.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/kvimgadmin.h"
#include "platform/sharedfiles.h"

namespace fs = std::filesystem;

namespace kv::fax {

namespace {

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

void ConvertImageToApf(const std::string& sourceImage, const std::string& destApf, const std::string& /*workFolder*/,
                       bool keepResolution) {
    auto pages = OpenTiffPages(sourceImage);
    const int n = pages->PageCount();
    if (n > kApfMaxPages)
        throw EAPDException(ec::TooManyPages, LookupErrorText(ec::TooManyPages) + ": " + sourceImage + " has " +
                                                  std::to_string(n));
    if (n <= 0)
        throw EFaxBadFormat(ec::FaxBadFormat, LookupErrorText(ec::FaxBadFormat) + ": no pages in " + sourceImage);
    // Every page goes straight into the one file that is kept: no page files to write,
    // sync, merge and delete. The writer holds the size limit (a few bytes of a crafted
    // TIFF can stand for many large pages).
    TApfWriter writer;
    writer.SetLineWidth(kFaxWidthNormal);
    writer.SetSizeLimit(ConversionSizeLimit());
    RaiseForCode(writer.CreateApfFile(destApf));
    const auto output = [&writer](const uint8_t* data, int count, bool eop, bool) {
        return writer.WriteApfLine(data, count, eop);
    };
    for (int i = 1; i <= n; ++i) {
        TImagePage page = pages->Page(i);
        auto rec = InitBitmapConverter();
        rec->Flags = coYield;
        SetFaxConverterMargins(*rec, 0, 0);
        SetFaxConverterResolution(*rec, !(keepResolution && page.YRes < 150));
        SetFaxConverterWidth(*rec, kFaxWidthNormal);
        writer.SetHighResolution(rec->HighRes);
        int rc = page.IsMono() ? UseBitmap(*rec, std::move(page.Mono)) : UseBitmap(*rec, std::move(page.Rgb));
        if (rc == 0) rc = ConvertPages(*rec, {}, output);
        if (rc != 0) {
            writer.AbortApfFile();
            RaiseForCode(rc);
        }
    }
    RaiseForCode(writer.CloseApfFile());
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
