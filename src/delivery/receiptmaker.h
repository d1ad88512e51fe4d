// Receipt pages: the confirmation or error report of a received or sent fax, drawn as one
// 1728 x 2136 fax page at 200 dpi in bold monospace with a framed thumbnail of the fax's
// first page below the text, and put into the fax's TIFF as its last page or in its place
// when only the receipt is printed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fax/imaging/kvimgadmin.h"
#include "platform/datetime.h"
#include "common/threadmsgs.h"

namespace kv::delivery {

constexpr int kReceiptWidth = 1728;
constexpr int kReceiptHeight = 2136;
constexpr int kReceiptDpi = 200;
// Courier New, or its metric twin where it is not installed. Sizes are points on a 96 dpi
// canvas, as the page was always measured.
inline constexpr const char* kReceiptFontFamily = "Courier New,Liberation Mono,monospace";
constexpr int kReceiptTextPoints = 28;
constexpr int kReceiptNotePoints = 12;
constexpr int kReceiptTextLeft = 10;

// A result that reads "ok" once trimmed, in any letter case.
bool IsOkResult(const std::string& result);
// Whether a sent fax gets its receipt: the receipt option on, and with "successful sends
// only" set, only when the send succeeded.
bool SentReceiptWanted(bool receiptOption, bool okOnly, const std::string& result);

enum TReceiptKind { rkNone = 0, rkReceived = 1, rkSent = 2 };

class TReceiptMaker {
public:
    TReceiptKind Kind = rkNone;
    bool Replace = false;  // the receipt replaces the fax image instead of following it

    // Values of both kinds.
    std::string Result;
    std::string Date;
    std::string Time;
    int Pages = 0;
    TDateTime Duration = 0;
    int ModemNumber = 0;
    int JobNumber = 0;
    // Received faxes.
    std::string ReceivedFrom;
    // Sent faxes.
    std::string SentTo;
    std::string FaxNumber;
    std::string SubmittedBy;

    // The kind and the values of a received or a sent fax's record.
    void Fill(const server::TIReceiptRecord& record);
    void Fill(const server::TOReceiptRecord& record);

    // Remembers the file and counts its pages when it exists.
    void LoadFaxImage(const std::string& path);
    int PageCount() const { return pageCount_; }
    const std::string& FaxImageFile() const { return faxImageFile_; }

    // Text, page and insertion, each only after the one before succeeded.
    bool MakeReceipt();
    bool BuildReceiptText();
    bool RenderReceiptPage();
    void DrawFirstPageThumbnail(int top);
    bool InsertReceiptPage();

    const std::vector<std::string>& Lines() const { return lines_; }
    const std::string& LastError() const { return lastError_; }
    // The rendered page (1 = black), kept until it is inserted.
    const fax::TMonoBitmap& ReceiptPage() const { return page_; }

private:
    std::string faxImageFile_;
    int pageCount_ = 0;
    std::vector<std::string> lines_;
    std::string lastError_;
    fax::TMonoBitmap page_;
};

// The builders the main thread calls: the record is always consumed; false with `error`
// set when the receipt could not be made (the fax is then printed without it).
bool MakeIncomingReceipt(std::unique_ptr<server::TIReceiptRecord> record, const std::string& tiffFile,
                         bool receipt, bool printFax, std::string& error);
bool MakeOutgoingReceipt(std::unique_ptr<server::TOReceiptRecord> record, const std::string& tiffFile,
                         bool receipt, bool printFax, std::string& error);

}  // namespace kv::delivery
