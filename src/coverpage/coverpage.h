// Cover pages: a job's cover-page template (the designer's stream, rooted in a
// TDesignerPanel) is loaded, drawn with the job's values onto a black-and-white page of
// fax width and letter proportion, saved as a BMP file and converted into the one-page
// APF file that the send preparation puts in front of the fax.
//
// Typical use by the send preparation:
//   TCoverPageValues v{...};
//   TCoverPageResult bmp = RenderCoverPage(templatePath, v, sendFolder + "/" + guid + ".bmp");
//   if (bmp.Ok()) { TCoverPageResult apf = BuildCoverPageApf(bmp.Path, false, showStatus); ... }
// Nothing raises out of RenderCoverPage and BuildCoverPageApf; a failure gives an empty
// Path and the reason in Error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "fax/imaging/unpacker.h"
#include "coverpage/designerpanel.h"

namespace kv::server {

constexpr int kCoverPageWidth = 1728;   // the fax line
constexpr int kCoverPageHeight = 2236;  // 1728 x 11 / 8.5: letter proportion

// Action-box flags (as ParseCoverActions gives them).
enum TCoverAction : int32_t {
    caUrgent = 1,
    caForReview = 2,
    caPleaseComment = 4,
    caPleaseReply = 8,
    caPleaseRecycle = 16,
    caRequiresAction = 32,
};

// The job's values that fill the placeholders of a template's texts. Texts are UTF-8.
struct TCoverPageValues {
    std::string FaxNumber;    // $I
    int Pages = 1;            // $N: the document's pages plus the cover; 1 for a cover-only job
    std::string Recipient;    // $R
    std::string Sender;       // $F
    std::string Message;      // wrapped into the template's memo
    int32_t Actions = 0;      // TCoverAction bits: the action boxes that get their X
    std::string Title;        // $S
    std::string FromCompany;  // $C: the sender's company
    std::string ToCompany;    // $Z: the recipient's company
    std::string Date;         // $D; empty: today, in the locale's short form
    std::string Time;         // $T; empty: now, in the locale's short form
};

// $N of a job: its document pages plus the cover page, or 1 for a cover-only job (whose
// page count is the cover alone).
int CoverPageCount(int pagesInFax, bool coverOnly);

struct TCoverPageResult {
    std::string Path;   // the written file; empty on failure
    std::string Error;  // why not, when Path is empty
    bool Ok() const { return !Path.empty(); }
};

// The template's root, owned by the caller, grid off and caption empty. Raises
// ETemplateError when the file cannot be read, is damaged or holds a class other than
// TStaticText, TMemo, TImage, TShape, TEdit, TDesignerPanel and TRuler.
std::unique_ptr<TDesignerPanel> LoadCoverPageTemplate(const std::string& fileName);
std::unique_ptr<TDesignerPanel> LoadCoverPageTemplate(std::span<const uint8_t> bytes);

// The page drawn from a loaded template: kCoverPageWidth x kCoverPageHeight, 1 = black.
// Raises ETemplateError for a template page without a size.
fax::TMonoBitmap DrawCoverPage(const TDesignerPanel& root, const TCoverPageValues& values);

// Loads the template, draws the page and saves it as a black-and-white BMP file at
// `bitmapPath`. A failure to save also goes to the administrator as "Error Generating
// Cover Page Image: " and the reason. No file is left at `bitmapPath` on failure.
TCoverPageResult RenderCoverPage(const std::string& templatePath, const TCoverPageValues& values,
                                 const std::string& bitmapPath);

// Converts the page bitmap into a one-page high-resolution APF file beside it (same name,
// extension ".apf"), at normal resolution when asked. `status` (when given) receives
// "Building Cover Page..." before and "Cover Page Done" after, for the sender's status
// window.
TCoverPageResult BuildCoverPageApf(const std::string& bitmapPath, bool normalResolution,
                                   const std::function<void(const std::string&)>& status = {});

}  // namespace kv::server
