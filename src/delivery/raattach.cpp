// Attachment conversion of the mail gateway. Every file is written with O_EXCL and
// O_NOFOLLOW into the mail's folder after whatever held its name is removed, so neither a
// hostile name nor a planted link can put bytes anywhere else.
#include "delivery/raattach.h"

#include "delivery/rtftext.h"
#include "fax/format/apf.h"
#include "fax/format/faxcodes.h"
#include "fax/imaging/faxcvtcomp.h"
#include "fax/imaging/kvimgadmin.h"
#include "platform/fdio.h"
#include "platform/sharedfiles.h"
#include "platform/text.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace kv::delivery {

namespace fs = std::filesystem;

namespace {

// An error while looking counts as "not there", because this overload reports through the error
// code and does not throw.
bool exists(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

void removeQuietly(const fs::path& p) { removeFileNoFollow(p.string()); }

// A new file at `path` (whatever was there removed first); -1 on failure.
int createFresh(const fs::path& path) {
    // O_EXCL makes the open fail when the name is taken, so the old file must go first. When two
    // attachments or zip entries share a name, the later one therefore replaces the earlier.
    removeQuietly(path);
    return openNoFollow(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

// Only the last extension changes: "a.b.txt" becomes "a.b.apf".
std::string withExtension(const std::string& path, const char* ext) {
    fs::path p(path);
    p.replace_extension(ext);
    return p.string();
}

struct ZipCloser {
    void operator()(zip_t* z) const {
        // Discarding closes the archive without writing anything back, which suits one that was
        // opened only for reading.
        if (z) zip_discard(z);
    }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const {
        if (f) zip_fclose(f);
    }
};

// A TIFF page is drawn onto a letter-size page at the fax width: 1728 x 11 / 8.5 lines.
constexpr int kLetterPageWidth = fax::kFaxWidthNormal;
// 1728 * 11 / 8.5 is 2236.2, cut to 2236 lines.
constexpr int kLetterPageLines = int(fax::kFaxWidthNormal * 11 / 8.5);

// The source cells [from, to) behind each of `target` cells along one axis. A denser
// source gives every target cell the source cells that start in it, so each source cell
// lands in exactly one target cell and none is skipped; a sparser one gives each target
// cell the source cell under its centre.
struct Span {
    int from, to;
};
// Both directions use whole-number arithmetic, in 64 bits so that the products cannot overflow.
// Both counts must be above zero; stretchOntoFaxPage checks the source before it calls.
std::vector<Span> spansOf(int source, int target) {
    std::vector<Span> out(static_cast<size_t>(target));
    const int64_t s = source, t = target;
    for (int64_t i = 0; i < t; ++i) {
        if (s >= t) {
            // Both bounds are rounded up, so the end of one span is the start of the next. With 5
            // source and 2 target cells the spans are [0, 3) and [3, 5).
            out[size_t(i)] = {int((i * s + t - 1) / t), int(((i + 1) * s + t - 1) / t)};
        } else {
            // The centre of target cell i lies at (i + 1/2) * s / t, doubled here to stay in
            // integers. With 2 source and 5 target cells the picks are 0, 0, 1, 1, 1.
            const int at = int((2 * i + 1) * s / (2 * t));
            out[size_t(i)] = {at, at + 1};
        }
    }
    return out;
}

// The page stretched onto a monochrome fax page. A target pixel is black when any source
// pixel behind it is: shrinking a denser page keeps its thin lines and the strokes of
// small type, where sampling would drop them. A colour or grey page is averaged over the
// same cells and thresholded as the converter's picture input does.
fax::TMonoBitmap stretchOntoFaxPage(const fax::TImagePage& page) {
    // An empty page has no source cell to take, so it is refused before any span is computed.
    // ConvertImageToApf catches the throw and logs it.
    if (page.Width() <= 0 || page.Height() <= 0) throw std::runtime_error("empty page");
    fax::TMonoBitmap out;
    out.Width = kLetterPageWidth;
    out.Height = kLetterPageLines;
    out.Stride = kLetterPageWidth / 8;
    // The page starts all white; the code below only ever sets black bits.
    out.Bits.assign(size_t(out.Stride) * size_t(out.Height), 0);
    const auto cols = spansOf(page.Width(), kLetterPageWidth);
    const auto rows = spansOf(page.Height(), kLetterPageLines);
    // The leftmost pixel is the highest bit of its byte: x = 10 is byte 1, mask 0x20.
    const auto set = [&out](int x, int y) { out.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7)); };
    if (page.IsMono()) {
        const fax::TMonoBitmap& in = page.Mono;
        // All source rows behind one target row are first joined with OR, a byte at a time. The
        // columns then need one pass over the joined row instead of one for each source row.
        std::vector<uint8_t> merged(size_t(in.Stride));
        for (int y = 0; y < kLetterPageLines; ++y) {
            std::fill(merged.begin(), merged.end(), 0);
            for (int sy = rows[size_t(y)].from; sy < rows[size_t(y)].to; ++sy) {
                const uint8_t* row = in.Row(sy);
                for (size_t k = 0; k < merged.size(); ++k) merged[k] |= row[k];
            }
            for (int x = 0; x < kLetterPageWidth; ++x)
                for (int sx = cols[size_t(x)].from; sx < cols[size_t(x)].to; ++sx)
                    if ((merged[size_t(sx) >> 3] >> (7 - (sx & 7))) & 1) {
                        set(x, y);
                        // One black source pixel settles the target pixel, so the rest of the span
                        // need not be read.
                        break;
                    }
        }
        return out;
    }
    const fax::TRgbBitmap& in = page.Rgb;
    // Each entry adds up one source column over the rows of the current target row, so the inner
    // loop below only has to add entries across. It is cleared for every target row.
    std::vector<uint32_t> columnSums(size_t(in.Width));
    for (int y = 0; y < kLetterPageLines; ++y) {
        const Span r = rows[size_t(y)];
        std::fill(columnSums.begin(), columnSums.end(), 0);
        for (int sy = r.from; sy < r.to; ++sy)
            for (int sx = 0; sx < in.Width; ++sx) {
                const uint8_t* p = in.Pixel(sx, sy);
                // The three channels are added without weights, so a pixel counts from 0 for black
                // to 765 for white.
                columnSums[size_t(sx)] += uint32_t(p[0]) + p[1] + p[2];
            }
        for (int x = 0; x < kLetterPageWidth; ++x) {
            const Span c = cols[size_t(x)];
            uint64_t sum = 0;
            for (int sx = c.from; sx < c.to; ++sx) sum += columnSums[size_t(sx)];
            const uint64_t cells = uint64_t(c.to - c.from) * uint64_t(r.to - r.from);
            // Comparing the sum with threshold times cells is the same as comparing the average
            // with the threshold, without the rounding of a division. With 4 cells and a threshold
            // of 300, a sum below 1200 turns black.
            if (sum < uint64_t(fax::DitherThreshold(x, y)) * cells) set(x, y);
        }
    }
    return out;
}

}  // namespace

// Reduces a name from a mail or an archive to a plain file name, or gives nothing when none is
// left that may be used. Both kinds of slash count as separators whatever system the sender used,
// so "docs/../x\a.txt" becomes "a.txt".
std::optional<std::string> SafeAttachmentName(std::string_view name) {
    const size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name = name.substr(cut + 1);
    // The check comes after the cut, so a name ending in a slash is refused as empty. 255 bytes is
    // the usual limit for one file name on Linux.
    if (name.empty() || name == "." || name == ".." || name.size() > 255 || name.front() == '-') return std::nullopt;
    // Reading the bytes as unsigned lets those above 0x7f pass, so UTF-8 names survive; as signed
    // values they would be negative and fall under 0x20.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return std::string(name);
}

TRAAttachments::TRAAttachments(std::string folder, std::string workFolder, Log log, std::chrono::milliseconds pause,
                               AttachmentLimits limits)
    : folder_(std::move(folder)),
      workFolder_(std::move(workFolder)),
      log_(std::move(log)),
      pause_(pause),
      limits_(limits) {}

void TRAAttachments::pause() const {
    // A pause of zero or less switches off every rest in the conversion.
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
}

// The extension must be given in lower case with its dot; "A.TXT" is found by ".txt". The result
// is a sorted snapshot, so callers may add or remove files while they walk it. A folder that
// cannot be read gives an empty list, not an error.
std::vector<std::string> TRAAttachments::ListFiles(std::string_view extension) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // The type is read without following links, so a link is left out even when it points to a
        // regular file.
        if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
        if (lowerAscii(it->path().extension().string()) == extension) out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A refused name returns false, which ProcessAttachments passes over, so the mail goes on without
// that attachment. A file that cannot be created or written throws instead and fails the whole
// mail.
bool TRAAttachments::saveAttachment(const GatewayAttachment& a) {
    const auto name = SafeAttachmentName(a.fileName);
    if (!name) {
        std::string shown;
        // Control characters are shown as '?' so that a name cannot break up the log line, and the
        // name is cut to 80 bytes.
        for (unsigned char c : a.fileName.substr(0, 80)) shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
        log_("Attachment refused: \"" + shown + "\"");
        return false;
    }
    const fs::path target = fs::path(folder_) / *name;
    const int fd = createFresh(target);
    if (fd < 0) throw std::runtime_error("Cannot create " + target.string());
    const bool ok = WriteAll(fd, a.bytes.data(), a.bytes.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("Cannot write " + target.string());
    return true;
}

// Adds to the running total and tells whether it still fits. A negative count adds nothing, and a
// maxPages of zero or less means no cap. With a cap of 100, 60 pages pass and 50 more make 110 and
// fail. The flag then stays set until the next ProcessAttachments, and the log line is written
// once.
bool TRAAttachments::withinPageCap(int morePages) {
    pagesSoFar_ += std::max(morePages, 0);
    if (limits_.maxPages > 0 && pagesSoFar_ > limits_.maxPages) {
        if (!tooManyPages_)
            log_("ProcessAttachments: the attachments make more than " + std::to_string(limits_.maxPages) +
                 " pages");
        tooManyPages_ = true;
    }
    return !tooManyPages_;
}

// Turns the attachments into one APF document and zips it. The steps depend on their order:
// everything is saved, archives are unpacked so that their entries are treated like attachments,
// the cover page is looked up, each kind is converted to an APF beside its source, and the APF
// files are joined. The first step that fails ends the run with false.
bool TRAAttachments::ProcessAttachments(const std::vector<GatewayAttachment>& attachments, AttachmentResult& result) {
    // The counters belong to one mail, so they are cleared before any step can add to them.
    result = {};
    unpacked_ = 0;
    pagesSoFar_ = 0;
    tooManyPages_ = false;
    // Copies the flag into the result on every way out, early returns and exceptions included. It
    // stands outside the try block and holds references, so it reads the final value.
    struct Report {
        AttachmentResult& r;
        const bool& over;
        ~Report() { r.tooManyPages = over; }
    } report{result, tooManyPages_};
    try {
        for (const auto& a : attachments) saveAttachment(a);
        if (!UnzipAllAttachments()) return false;
        result.coverPath = FindCoverPageFile(folder_);
        result.coverFound = !result.coverPath.empty() && exists(result.coverPath);
        pause();
        if (!ConvertTextAttachments() || !ConvertBmpAttachments() || !ConvertTiffAttachments() ||
            !ConvertPcxAttachments() || !ConvertDcxAttachments() || !ConvertRtfAttachments())
            return false;
        pause();
        const std::string document = (fs::path(folder_) / "JobBlobApf.apf").string();
        if (!ConcatApfFiles(document, result.pages)) return false;
        // Also the APF attachments, joined unchanged, count against the cap.
        if (limits_.maxPages > 0 && result.pages > limits_.maxPages) {
            // The joined count already includes the converted pages, so the total restarts from
            // zero; adding to it would count them twice. The call is made for its flag and log
            // line. For example, 40 converted pages and 70 from APF attachments pass a cap of 100
            // during conversion and fail here at 110.
            pagesSoFar_ = 0;
            withinPageCap(result.pages);
            return false;
        }
        result.jobZip = (fs::path(folder_) / "JobBlobZip.Zip").string();
        // Without any APF file there is no document to zip. The run still succeeds, with zero
        // pages, and jobZip then holds only the intended path.
        if (exists(document)) return ZipFileTo(result.jobZip, document);
        return true;
    } catch (const std::exception& e) {
        log_("ProcessAttachments Error: " + std::string(e.what()));
        return false;
    }
}

bool TRAAttachments::UnzipAllAttachments() {
    // The list is taken once before unpacking, so an archive that comes out of another one under a
    // new name is not opened.
    for (const auto& zip : ListFiles(".zip")) {
        pause();
        if (!UnzipAttachment(zip)) return false;
    }
    return true;
}

// Unpacks one archive flat into the mail's folder: folder entries are skipped and paths are cut to
// their last part. An entry with a refused name is left out, while an unreadable or damaged one
// fails the archive. Files already unpacked stay in the folder.
bool TRAAttachments::UnzipAttachment(const std::string& zipPath) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(zipPath.c_str(), ZIP_RDONLY, &err));
    if (!z) {
        log_("UnzipAttachment Error: " + fs::path(zipPath).filename().string() + " is not a readable zip archive");
        return false;
    }
    const zip_int64_t entries = zip_get_num_entries(z.get(), 0);
    // A negative count is tested first, since the cast would turn it into a huge number.
    if (entries < 0 || static_cast<uint64_t>(entries) > limits_.maxZipEntries) {
        log_("UnzipAttachment Error: " + fs::path(zipPath).filename().string() + " holds more than " +
             std::to_string(limits_.maxZipEntries) + " entries");
        return false;
    }
    // Counts the files of this archive, whereas the member unpacked_ adds up bytes over all
    // archives of the mail.
    int unpacked = 0;
    std::vector<char> buffer(64 * 1024);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* rawName = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (!rawName) continue;
        const std::string entryName(rawName);
        if (entryName.empty() || entryName.back() == '/' || entryName.back() == '\\') continue;  // a folder
        const auto name = SafeAttachmentName(entryName);
        if (!name) {
            log_("UnzipAttachment: entry refused");
            continue;
        }
        // Declared after the archive handle, so the entry is closed before the archive it belongs
        // to.
        std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
        if (!in) {
            log_("UnzipAttachment Error: entry " + *name + " cannot be read");
            return false;
        }
        const fs::path target = fs::path(folder_) / *name;
        const int fd = createFresh(target);
        if (fd < 0) throw std::runtime_error("Cannot create " + target.string());
        bool ok = true;
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                log_("UnzipAttachment Error: entry " + *name + " is damaged");
                ok = false;
                break;
            }
            // The bytes really produced are counted, not the size the archive states, and the
            // limit is tested before the block is written. With a limit of 100 MB, an archive of
            // 60 MB followed by one of 50 MB stops within the second.
            unpacked_ += static_cast<uint64_t>(n);
            if (unpacked_ > limits_.maxUnpackedBytes) {
                log_("UnzipAttachment Error: the archives unpack to more than " +
                     std::to_string(limits_.maxUnpackedBytes) + " bytes");
                ok = false;
                break;
            }
            if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) {
                ok = false;
                break;
            }
        }
        ::close(fd);
        if (!ok) {
            // The half-written file is removed so that no later step can take it for a whole
            // attachment.
            removeQuietly(target);
            return false;
        }
        ++unpacked;
    }
    // An archive that yields no file at all counts as a failure and ends the run.
    return unpacked > 0;
}

std::string TRAAttachments::FindCoverPageFile(const std::string& folder) {
    // A throwaway object with a silent log, made only to reuse ListFiles and its rules on links
    // and letter case.
    TRAAttachments lister(folder, {}, [](const std::string&) {}, std::chrono::milliseconds(0));
    const auto covers = lister.ListFiles(".fcp");
    // The list is sorted, so with several cover pages the first by name is used, not the first
    // attached.
    return covers.empty() ? std::string() : covers.front();
}

// The shared loop for every kind that converts in one step. The APF goes beside its source, where
// ConcatApfFiles finds it. One failed file ends the loop, so a fax is not sent with an attachment
// missing.
bool TRAAttachments::convertEach(std::string_view extension,
                                 bool (TRAAttachments::*one)(const std::string&, const std::string&)) {
    const auto files = ListFiles(extension);
    pause();
    for (const auto& f : files) {
        pause();
        const std::string target = withExtension(f, ".apf");
        // ConvertImageToApf may already have found the cap passed; it returns false in that case
        // too, so its pages are not added a second time here.
        if (!(this->*one)(f, target)) return false;
        // A small file can stand for thousands of pages: stop as soon as the cap is passed.
        if (!withinPageCap(fax::ApfPagesOrZero(target))) return false;
    }
    return true;
}

bool TRAAttachments::ConvertTextAttachments() { return convertEach(".txt", &TRAAttachments::ConvertTextFileToApf); }
bool TRAAttachments::ConvertBmpAttachments() { return convertEach(".bmp", &TRAAttachments::ConvertBmpFileToApf); }
bool TRAAttachments::ConvertTiffAttachments() {
    return convertEach(".tif", &TRAAttachments::ConvertImageToApf) &&
           convertEach(".tiff", &TRAAttachments::ConvertImageToApf);
}
bool TRAAttachments::ConvertPcxAttachments() { return convertEach(".pcx", &TRAAttachments::ConvertPcxFileToApf); }
bool TRAAttachments::ConvertDcxAttachments() { return convertEach(".dcx", &TRAAttachments::ConvertDcxFileToApf); }

// RTF takes two steps: plain text first, then the text converter. A file that cannot be turned
// into text is logged and passed over, whereas a failed APF conversion ends the run.
bool TRAAttachments::ConvertRtfAttachments() {
    for (const auto& rtf : ListFiles(".rtf")) {
        pause();
        const fs::path p(rtf);
        // The prefix keeps the helper file apart from an attached text of the same stem: "a.rtf"
        // goes through "zzza.txt" to "a.apf". ProcessAttachments runs this step after the text
        // attachments, so the helper file is not converted a second time as one of them.
        const std::string text = (p.parent_path() / ("zzz" + p.stem().string() + ".txt")).string();
        if (RtfToText(rtf, text)) {
            const std::string target = withExtension(rtf, ".apf");
            if (!ConvertTextFileToApf(text, target)) return false;
            if (!withinPageCap(fax::ApfPagesOrZero(target))) return false;
        } else {
            log_("Convert Text to Apf Failed");
        }
    }
    return true;
}

bool TRAAttachments::convertWith(int inputType, const std::string& source, const std::string& target,
                                 const std::string& errorPrefix) {
    try {
        // The result is judged by whether the target exists, so a file from before must go first
        // or it would pass for a new one.
        removeQuietly(target);
        fax::TFxFaxConverter c;
        c.SetInputDocumentType(static_cast<fax::TFaxInputDocumentType>(inputType));
        c.SetTopMargin(0);
        c.SetLeftMargin(0);
        c.SetResolution(fax::frHigh);
        c.SetWidth(fax::fwNormal);
        c.SetDocumentFile(source);
        c.SetOutFileName(target);
        c.ConvertDocumentToApf();
    } catch (const std::exception& e) {
        // The exception ends here, and callers learn of a failure only through the return value.
        log_(errorPrefix + e.what());
    }
    return exists(target);
}

bool TRAAttachments::ConvertTextFileToApf(const std::string& s, const std::string& t) {
    return convertWith(fax::idText, s, t, "ConvertTextFileToApf Error: ");
}
bool TRAAttachments::ConvertBmpFileToApf(const std::string& s, const std::string& t) {
    return convertWith(fax::idBmp, s, t, "ConvertBmpFileToApf Error: ");
}
bool TRAAttachments::ConvertPcxFileToApf(const std::string& s, const std::string& t) {
    return convertWith(fax::idPcx, s, t, "ConvertPcxFileToApf Error: ");
}
bool TRAAttachments::ConvertDcxFileToApf(const std::string& s, const std::string& t) {
    const bool ok = convertWith(fax::idDcx, s, t, "ConvertDcxFileToApf Error:");
    pause();
    return ok;
}

bool TRAAttachments::ConvertImageToApf(const std::string& tiff, const std::string& target) {
    // Each page passes through a bitmap and an APF of its own in the work folder; none of
    // them outlives the conversion, whatever ends it. Held here: the files made so far.
    std::vector<std::string> pageFiles;
    // Declared after the list it refers to, so it is destroyed first, while the list is still
    // alive.
    struct PageFiles {
        const TRAAttachments& self;
        const std::vector<std::string>& files;
        ~PageFiles() {
            for (const auto& f : files) {
                self.pause();
                removeQuietly(f);
            }
        }
    } cleanup{*this, pageFiles};
    try {
        removeQuietly(target);
        auto pages = fax::OpenTiffPages(tiff);
        const int count = pages->PageCount();
        if (count <= 0) {
            log_("ConvertImageToApf Error: no pages in " + fs::path(tiff).filename().string());
            return false;
        }
        // The page count is in the file: a TIFF over the cap is refused before any page is made.
        if (limits_.maxPages > 0 && pagesSoFar_ + count > limits_.maxPages) {
            withinPageCap(count);
            return false;
        }
        // The format's own page limit applies even when no cap is set.
        if (count > fax::kApfMaxPages) fax::RaiseForCode(fax::ec::TooManyPages);
        if (!makeFoldersNoFollow(workFolder_)) throw std::runtime_error("Cannot make " + workFolder_);
        // Each page is drawn, saved and converted before the next is read, and its bitmap
        // goes at once: a few bytes of TIFF can stand for thousands of pages, which must
        // not pile up as bitmaps, nor as fax data past the conversion limit.
        uint64_t written = 0;
        for (int i = 1; i <= count; ++i) {
            pause();
            const std::string bitmap = (fs::path(workFolder_) / ("extbmp" + std::to_string(i) + ".bmp")).string();
            const std::string apf = withExtension(bitmap, ".apf");
            // The bitmap is listed before it is written, so a throw while drawing or saving still
            // removes it.
            pageFiles.push_back(bitmap);
            fax::TImagePage drawn;
            drawn.Mono = stretchOntoFaxPage(pages->Page(i));
            // 1728 pixels over 8.5 inches is about 203 dots per inch, used for both directions.
            drawn.XRes = drawn.YRes = kLetterPageWidth / 8.5;
            fax::WriteBmp(bitmap, drawn);
            pause();
            const bool converted = convertWith(fax::idBmp, bitmap, apf, "ConvertImageToApf Error: ");
            removeQuietly(bitmap);
            // Takes off the bitmap just removed, which is still the last entry, so that the list
            // holds only page APFs when the merge reads it.
            pageFiles.pop_back();
            // A page left out would go unnoticed in the fax: the whole TIFF fails instead.
            if (!converted) {
                log_("ConvertImageToApf Error: page " + std::to_string(i) + " of " +
                     fs::path(tiff).filename().string() + " was not converted");
                return false;
            }
            pageFiles.push_back(apf);
            // The sum covers all pages so far, so many small pages hit the limit as surely as one
            // large page.
            written += fs::file_size(apf);
            if (written > fax::ConversionSizeLimit()) fax::RaiseForCode(fax::ec::ConversionTooLarge);
        }
        // Now the page APFs alone, in page order.
        if (pageFiles.size() < 2) {
            if (!copyFileInto(pageFiles.front(), target)) throw std::runtime_error("Cannot write " + target);
        } else {
            fax::MergeFaxFiles(target, pageFiles);
        }
    } catch (const std::exception& e) {
        log_("ConvertImageToApf Error: " + std::string(e.what()));
    }
    return exists(target);
}

bool TRAAttachments::RtfToText(const std::string& rtf, const std::string& textFile) {
    std::ifstream in(rtf, std::ios::binary);
    if (!in) return false;
    // The whole file is read into memory in binary mode, so its line ends reach the RTF reader
    // unchanged.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines = RtfPlainLines(bytes);
    // Short texts fill one page; longer ones get the remainder of their count over 55.
    constexpr size_t kPageLines = 55;
    // The added lines are empty and only push the text out to the page length: 10 lines become 55.
    // A text of exactly 55 lines is left as it is.
    if (lines.size() < kPageLines)
        lines.resize(kPageLines);
    else if (lines.size() > kPageLines)
        lines.resize(lines.size() + lines.size() % kPageLines);
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    const int fd = createFresh(textFile);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, text.data(), text.size());
    ::close(fd);
    return ok && exists(textFile);
}

// Joins every APF file of the folder, converted or attached, in the order of their sorted paths
// and not of the mail: "b.txt" and "a.tif" give the pages of "a.apf" first. An empty folder is a
// success with zero pages and no target file.
bool TRAAttachments::ConcatApfFiles(const std::string& target, int& pages) {
    pages = 0;
    try {
        std::vector<std::string> files;
        for (const auto& f : ListFiles(".apf"))
            if (fs::path(f).filename() != fs::path(target).filename()) files.push_back(f);
        if (files.empty()) return true;
        removeQuietly(target);
        fax::MergeFaxFiles(target, files);
        pause();
        if (!exists(target)) return false;
        pages = PagesInApfFile(target);
        // A negative count is the error mark from PagesInApfFile, which has logged the cause.
        return pages >= 0;
    } catch (const std::exception& e) {
        log_("ConcatApfFiles Error: " + std::string(e.what()));
        pages = 0;
        return false;
    }
}

int TRAAttachments::PagesInApfFile(const std::string& path) {
    // A negative result is an error code and not a count; it is turned into text for the log and
    // reaches the caller as -1.
    const int pages = fax::ApfPageCount(path);
    if (pages >= 0) return pages;
    log_("PagesInApfFile Error: " + fax::LookupErrorText(pages));
    return -1;
}

bool TRAAttachments::ZipFileTo(const std::string& zipPath, const std::string& file) {
    removeQuietly(zipPath);
    int err = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!z) return false;
    // Start 0 and length -1 take the whole file. libzip reads it only when the archive is closed,
    // so it must stay in place until then.
    zip_source_t* src = zip_source_file(z, file.c_str(), 0, -1);
    const zip_int64_t index =
        src ? zip_file_add(z, fs::path(file).filename().c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
        // A source belongs to the archive only once it has been added, so after a failed add it
        // has to be freed here.
        if (src) zip_source_free(src);
        zip_discard(z);
        return false;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    // Closing is what compresses and writes the zip, so most write errors appear here. After a
    // failed close the handle is still open and must be discarded.
    if (zip_close(z) != 0) {
        zip_discard(z);
        return false;
    }
    for (int i = 0; i < 5; ++i) pause();  // a longer rest before the zip is read
    return exists(zipPath);
}

}  // namespace kv::delivery
