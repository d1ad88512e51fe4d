// Cover pages as files: the drawn page saved as a BMP file, and that file converted into
// the APF file that goes in front of the fax.
#include "coverpage/coverpage.h"

#include <filesystem>
#include <system_error>

#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/kvimgadmin.h"
#include "platform/prompter.h"
#include "platform/sharedfiles.h"

namespace kv::server {

TCoverPageResult RenderCoverPage(const std::string& templatePath, const TCoverPageValues& values,
                                 const std::string& bitmapPath) {
    fax::TImagePage page;
    try {
        std::unique_ptr<TDesignerPanel> root = LoadCoverPageTemplate(templatePath);
        page.Mono = DrawCoverPage(*root, values);
    } catch (const std::exception& e) {
        return {"", e.what()};
    }
    try {
        fax::WriteBmp(bitmapPath, page);  // written aside and put in place whole
    } catch (const std::exception& e) {
        const std::string text = std::string("Error Generating Cover Page Image: ") + e.what();
        prompter().error(text);
        return {"", text};
    }
    return {bitmapPath, ""};
}

TCoverPageResult BuildCoverPageApf(const std::string& bitmapPath, bool normalResolution,
                                   const std::function<void(const std::string&)>& status) {
    if (status) status("Building Cover Page...");
    const std::string apf = std::filesystem::path(bitmapPath).replace_extension(".apf").string();
    TCoverPageResult result;
    try {
        // The page as it is: full width at high resolution, no margin, widening or centring.
        fax::TFxFaxConverter converter;
        converter.SetInputDocumentType(fax::idBmp);
        converter.SetDocumentFile(bitmapPath);
        converter.SetOutFileName(apf);
        converter.SetResolution(fax::frHigh);
        converter.SetLeftMargin(0);
        converter.SetOptions(fax::coYield);
        converter.ConvertDocumentToApf();
        if (normalResolution) converter.ConvertApfToNormalResolution(apf);
        result.Path = apf;
    } catch (const std::exception& e) {
        result.Error = std::string("Cover page conversion failed: ") + e.what();
        removeFileNoFollow(apf);  // a half-rewritten file is of no use
    }
    if (status) status("Cover Page Done");
    return result;
}

}  // namespace kv::server
