// The gateway's attachment conversion: the files of one mail saved into that mail's own
// folder under names that cannot leave it, zip archives unpacked within entry and size
// caps, a cover-page template picked out, every text, bitmap, TIFF, PCX, DCX and RTF file
// made into an APF fax file, and all APF files joined into the job's zipped document.
#pragma once

#include "delivery/ramime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::delivery {

// A file name from outside (a mail part, a zip entry) as a name within one folder: the
// part after the last "/" or "\"; nothing for an empty name, ".", "..", a name with a
// control character or a leading dash, or one longer than 255 bytes.
std::optional<std::string> SafeAttachmentName(std::string_view name);

struct AttachmentLimits {
    size_t maxZipEntries = 1000;                 // per archive
    uint64_t maxUnpackedBytes = 64ull << 20;     // all archives of one mail together
    int maxPages = 200;                          // pages of the job document
};

// What the job is made from.
struct AttachmentResult {
    std::string jobZip;     // the zipped document; may not exist (no fax image)
    std::string coverPath;  // the cover-page template, when found
    bool coverFound = false;
    int pages = 0;
    // The files make more pages than the cap: no job, whatever the next cycle would do.
    bool tooManyPages = false;
};

class TRAAttachments {
public:
    using Log = std::function<void(const std::string&)>;

    // `folder` is the mail's own folder (it must exist); `workFolder` takes the page files
    // of TIFF conversions. `pause` paces the file steps; zero in tests.
    TRAAttachments(std::string folder, std::string workFolder, Log log,
                   std::chrono::milliseconds pause = std::chrono::milliseconds(100),
                   AttachmentLimits limits = {});

    // Saves, unpacks and converts the attachments and joins them; true on success.
    bool ProcessAttachments(const std::vector<GatewayAttachment>& attachments, AttachmentResult& result);

    bool UnzipAllAttachments();
    bool UnzipAttachment(const std::string& zipPath);
    static std::string FindCoverPageFile(const std::string& folder);

    bool ConvertTextAttachments();
    bool ConvertBmpAttachments();
    bool ConvertTiffAttachments();
    bool ConvertPcxAttachments();
    bool ConvertDcxAttachments();
    bool ConvertRtfAttachments();

    bool ConvertTextFileToApf(const std::string& source, const std::string& target);
    bool ConvertBmpFileToApf(const std::string& source, const std::string& target);
    bool ConvertPcxFileToApf(const std::string& source, const std::string& target);
    bool ConvertDcxFileToApf(const std::string& source, const std::string& target);
    // Every page of the TIFF drawn stretched onto a fine letter-size page at the fax width
    // (1728 x 2236), through a bitmap and an APF per page in the work folder.
    bool ConvertImageToApf(const std::string& tiff, const std::string& target);
    // The RTF's plain text, padded with empty lines as the text pages want it.
    bool RtfToText(const std::string& rtf, const std::string& textFile);

    bool ConcatApfFiles(const std::string& target, int& pages);
    int PagesInApfFile(const std::string& path);
    bool ZipFileTo(const std::string& zipPath, const std::string& file);

    // The files of the folder with the extension (any letter case), by name.
    std::vector<std::string> ListFiles(std::string_view extension) const;

private:
    bool saveAttachment(const GatewayAttachment& attachment);
    bool convertEach(std::string_view extension, bool (TRAAttachments::*one)(const std::string&, const std::string&));
    bool convertWith(int inputType, const std::string& source, const std::string& target, const std::string& errorPrefix);
    // Counts the pages of a new APF; false (and tooManyPages_ set) once over the cap.
    bool withinPageCap(int morePages);
    void pause() const;

    std::string folder_;
    std::string workFolder_;
    Log log_;
    std::chrono::milliseconds pause_;
    AttachmentLimits limits_;
    uint64_t unpacked_ = 0;
    int pagesSoFar_ = 0;
    bool tooManyPages_ = false;
};

}  // namespace kv::delivery
