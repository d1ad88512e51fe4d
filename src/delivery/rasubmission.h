// What a gateway mail asks for: the subject test that picks gateway mail out of the
// mailbox, the submission id, and the tagged body lines that become one fax request with
// its cover message. Plain text in, plain values out; nothing here touches a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::delivery {

// One parsed request; every field is cut to its column's length.
struct TRAFaxRequest {
    std::string faxTo;          // "[to]"
    std::string faxNumber;      // "[#]"
    std::string from;           // "[from]"
    std::string computer;       // "[comp]"
    std::string coverAction;    // "[action]"
    std::string coverTitle;     // "[title]"
    std::string coverFromCo;    // "[fromco]"
    std::string coverToCo;      // "[toco]"
    std::string memo;           // "[memo]"
    std::string company;        // "[co]"
    std::string billCode;       // "[bill]"
};

// Submission status of one mail.
enum TRASubmitStatus {
    rsAccepted = 0,
    rsNoAttachments = 1,
    rsNoRecipient = 2,
    // Not one of the mail's own faults: its files could not be made into a fax, cycle after
    // cycle, and it is given up.
    rsConversionFailed = 3,
    // Its files make more pages than the gateway accepts for one fax.
    rsTooManyPages = 4,
};

struct ParsedBody {
    std::vector<std::string> coverLines;
    std::optional<TRAFaxRequest> request;  // none: no recipient or no fax number
    TRASubmitStatus status = rsNoRecipient;
};

// A subject that names a gateway submission: holds "fax:" in any letter case and is longer
// than 4 characters once trimmed of blanks.
bool IsGatewaySubject(std::string_view subject);
// The submission id: the subject without its first 4 characters, as received.
std::string SubmissionIdOf(std::string_view subject);

// The body as lines (CR LF, LF or CR ends a line).
std::vector<std::string> SplitBodyLines(std::string_view body);
// Reads the tags and the cover message of a body.
ParsedBody ParseMailBody(const std::vector<std::string>& lines);

// Surrounding blanks (spaces and tabs) removed.
std::string TrimBlanks(std::string_view s);

}  // namespace kv::delivery
