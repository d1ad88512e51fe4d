// The fax-file helpers every subsystem uses to move between the engine's APF files and
// the formats people open: TIFF images to APF, APF to one multi-page Group 4 TIFF at
// 200 dpi (with three ways of reporting errors), and any fax image to PDF.
#pragma once

#include <cstdint>
#include <string>

namespace kv::fax {

// Converts every page of a (multi-page) TIFF into one APF file at `destApf`, page after
// page in memory: no work files (`workFolder` is kept for callers and not written to). No
// result: the destination exists when the conversion worked; failures raise (-8006 for
// more than 65535 pages, -8007 past ConversionSizeLimit()). Pages become fine fax pages;
// with `keepResolution` a page of less than 150 dpi vertically becomes a normal-resolution
// page.
void ConvertImageToApf(const std::string& sourceImage, const std::string& destApf,
                       const std::string& workFolder = {}, bool keepResolution = false);

// APF to multi-page TIFF. A page that cannot be decoded is left out and the other pages are
// kept: true when the TIFF holds at least one page, false when no page could be decoded.
bool UnpackApfToTiff(const std::string& apfFile, const std::string& tiffFile);
// The same, with the message of the last failure in `errorText`: after a true result a
// non-empty text names the page left out ("UnPackPageToBitmap(" page ")" message), so the
// caller can log it.
bool UnpackApfToTiffWithError(const std::string& apfFile, const std::string& tiffFile,
                              std::string& errorText);
// The same, stopping at the first page that fails ("UnPackPageToBitmap(" page ")" message);
// a missing APF file gives "Inputfile: " ... " does not exist" and leaves an existing TIFF.
bool UnpackApfToTiffLogged(const std::string& apfFile, const std::string& tiffFile,
                           std::string& errorText);

// Converts a fax image (TIFF or APF) by the destination's extension through TKVImgAdmin;
// false with the failure's message in `errorText` (left as it was on success).
bool ConvertFaxToPdf(const std::string& source, const std::string& dest, std::string& errorText);

}  // namespace kv::fax
