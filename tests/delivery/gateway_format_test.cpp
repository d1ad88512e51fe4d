// The gateway's submission format and reply texts: subject test and submission id, the
// tag table (letter case, first matching line, trimming, lengths), the cover message,
// the body taken from a mail, mail from machines, RTF text and the texts of the replies.
#include "delivery/raattach.h"
#include "delivery/ramime.h"
#include "delivery/rareplies.h"
#include "delivery/rasubmission.h"
#include "delivery/rtftext.h"
#include "gateway_support.h"

#include <gtest/gtest.h>

namespace {

using namespace kv;
using namespace kv::delivery;
using namespace kvtest;

// SubmissionIdOf drops the first four characters of the subject, wherever the mark stands. "Fax:
// 1234" therefore keeps its blank as " 1234", and "Re: fax:abc" loses "Re: " and gives "fax:abc".
// A subject with nothing but blanks after the mark is not gateway mail, and neither is "faxes:
// yes", which lacks the colon right after "fax".
TEST(GatewayFormat, SubjectMarksGatewayMailAndGivesTheId) {
    struct Case {
        std::string subject;
        bool gateway;
        std::string id;
    } cases[] = {
        {"fax:1234", true, "1234"},     {"FAX:1234", true, "1234"},       {"Fax: 1234", true, " 1234"},
        {"Re: fax:abc", true, "fax:abc"}, {"fax:", false, ""},            {"  fax:  ", false, ""},
        {"Hello there", false, ""},     {"faxes: yes", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsGatewaySubject(c.subject), c.gateway) << c.subject;
        // The id is compared just for gateway subjects; the empty ids in the other rows are
        // fillers.
        if (c.gateway) {
            EXPECT_EQ(SubmissionIdOf(c.subject), c.id) << c.subject;
        }
    }
}

TEST(GatewayFormat, TagTable) {
    // Longer than the largest limit tested here, so each field filled with it shows where it is
    // cut: 50 for from and toco, 60 for memo, 40 for bill.
    const std::string seventy(70, 'x');
    const ParsedBody p = ParseMailBody({
        "Dear [to] Ann",                 // first line holding "[to]": its first 4 characters go, then blanks
        "[TO] Bob",                      // a later match is not used
        "[#]   555 0100  ",
        "[From] " + seventy,             // capitals; cut to 50
        "[comp]WS12",
        "[action] atUrgent atReply ",
        "[title]  Quarterly  ",          // kept with its blanks
        "[fromco] Acme ",
        "[toco]" + seventy,
        "[memo]" + seventy,
        "[co] Co ",
        "[bill]" + seventy,
    });
    // Ends the test when there is no request, because the next lines dereference it.
    ASSERT_TRUE(p.request);
    EXPECT_EQ(p.status, rsAccepted);
    const TRAFaxRequest& r = *p.request;
    // The tag's length is taken off the start of the line, not off the place where the tag was
    // found. "Dear [to] Ann" loses "Dear", and trimming the rest gives "[to] Ann".
    EXPECT_EQ(r.faxTo, "[to] Ann");
    EXPECT_EQ(r.faxNumber, "555 0100");
    // Shows that trimming comes before cutting. The blank after "[From]" goes first, so 50 letters
    // remain; cutting first would have left 49.
    EXPECT_EQ(r.from, seventy.substr(0, 50));
    EXPECT_EQ(r.computer, "WS12");
    EXPECT_EQ(r.coverAction, "atUrgent atReply");
    // The title and the company fields keep the blanks around their text, unlike the recipient,
    // the number and the action, which are trimmed at both ends.
    EXPECT_EQ(r.coverTitle, "  Quarterly  ");
    EXPECT_EQ(r.coverFromCo, " Acme ");
    EXPECT_EQ(r.coverToCo, seventy.substr(0, 50));
    EXPECT_EQ(r.memo, seventy.substr(0, 60));
    EXPECT_EQ(r.company, " Co ");
    EXPECT_EQ(r.billCode, seventy.substr(0, 40));
    // The table holds no [msg] line, so no cover message is started, although a [title] line is
    // present.
    EXPECT_TRUE(p.coverLines.empty());
}

TEST(GatewayFormat, MissingRecipientOrNumberGivesNoRequest) {
    // The four bodies lack, in turn, the recipient, the number, a recipient that is more than
    // blanks, and everything. "[to]   " is trimmed to nothing and so counts as missing.
    for (const auto& body : std::vector<std::vector<std::string>>{
             {"[#] 555 0100"}, {"[to] Ann"}, {"[to]   ", "[#] 1"}, {}}) {
        const ParsedBody p = ParseMailBody(body);
        EXPECT_FALSE(p.request);
        // One status covers all four cases; the sender cannot tell from it which of the two fields
        // was absent.
        EXPECT_EQ(p.status, rsNoRecipient);
    }
}

TEST(GatewayFormat, CoverMessageRunsFromMsgUpToTitle) {
    // Here [msg] in the middle of the third line starts nothing, since this tag must open its
    // line. The message begins with the text behind "[MSG]", each line is trimmed, the blank line
    // stays as an empty entry, and neither the title line nor "after" belongs to it.
    ParsedBody p = ParseMailBody(
        {"[to] Ann", "[#] 1", "x [msg] not at the start", "[MSG]  First line  ", "  Second ", "", "[Title] T", "after"});
    EXPECT_EQ(p.coverLines, (std::vector<std::string>{"First line", "Second", ""}));
    // Without a closing title line the message runs to the end; an empty first line stays.
    p = ParseMailBody({"[to] Ann", "[#] 1", "[msg]", "one", "two"});
    EXPECT_EQ(p.coverLines, (std::vector<std::string>{"", "one", "two"}));
}

TEST(GatewayFormat, BodyLinesSplitOnEveryLineEnd) {
    // CR LF counts as one line end, and so does a lone LF or a lone CR.
    EXPECT_EQ(SplitBodyLines("a\r\nb\nc\rd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    // A line end closes a line and does not open another one. The two ends here give "a" and one
    // empty line, not two empty lines.
    EXPECT_EQ(SplitBodyLines("a\r\n\r\n"), (std::vector<std::string>{"a", ""}));
}

TEST(GatewayMime, PlainTextPartIsTheBodyElseHtmlAsText) {
    const std::string plain = gatewayMail("Ann <ann@example.com>", "fax:1", "[to] Ann\r\n[#] 1",
                                          {{"a.txt", "text/plain", "file text"}});
    GatewayMail m = ReadGatewayMail(plain);
    EXPECT_EQ(m.subject, "fax:1");
    EXPECT_EQ(m.replyAddress, "ann@example.com");
    // The CR LF that gatewayMail writes after the body belongs to the boundary that follows, so
    // the body ends without a line end.
    EXPECT_EQ(m.body, "[to] Ann\r\n[#] 1");  // the attached text file is not the body
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].fileName, "a.txt");
    EXPECT_EQ(m.attachments[0].bytes, "file text");
    EXPECT_FALSE(m.automatic);

    // The From header carries no display name here and the Sender header does, so the two
    // expectations below show that the address comes from From while the name is taken from
    // Sender.
    const std::string html =
        "From: ann@example.com\r\nSender: Ann Smith <ann.smith@example.com>\r\nSubject: fax:2\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/html\r\n\r\n<html><head><style>p{}</style></head><body><p>[to] Ann &amp; Bob</p>"
        "<div>[#] 555&nbsp;0100</div>line<br>end</body></html>\r\n";
    m = ReadGatewayMail(html);
    // The style text is dropped, the entities are decoded, and each paragraph, div and br ends a
    // line, so the tag parser sees the same lines as in a plain-text mail.
    EXPECT_EQ(SplitBodyLines(m.body), (std::vector<std::string>{"[to] Ann & Bob", "[#] 555 0100", "line", "end"}));
    EXPECT_EQ(m.replyAddress, "ann@example.com");
    EXPECT_EQ(m.senderName, "Ann Smith");
    EXPECT_TRUE(m.attachments.empty());
}

// Text that declares no charset is read as UTF-8 when it is valid UTF-8, else as the code
// page; a declared charset is taken at its word. The body comes out as the program's UTF-8;
// a plain-text attachment that declares a charset other than UTF-8 is stored as UTF-8, one
// without is stored as sent (the text converter decides by its bytes).
TEST(GatewayMime, TextBodiesAndAttachmentsWithoutCharsetMayBeUtf8) {
    const std::string utf8 = "Grüße — café";                      // UTF-8
    // The literal is split after \xDF because a hex escape takes in every hex digit that follows,
    // and the "e" would otherwise become part of it.
    const std::string latin = "Gr\xFC\xDF" "e \x97 caf\xE9";        // the same in the code page
    struct Case {
        const char* name;
        std::string contentType;  // of the body and of the attached text
        std::string bytes;        // as sent
        std::string body;         // the body as read
        std::string attached;     // the attachment as stored
    };
    // The Latin-1 row uses a shorter text because byte 0x97 is a dash in Windows-1252 but a
    // control character in ISO-8859-1. The second row is the one where body and attachment differ:
    // the body is converted, the attachment keeps its code page bytes.
    const Case cases[] = {
        {"UTF-8, no charset", "text/plain", utf8, utf8, utf8},
        {"code page, no charset", "text/plain", latin, utf8, latin},
        {"UTF-8 declared", "text/plain; charset=utf-8", utf8, utf8, utf8},
        {"Latin-1 declared", "text/plain; charset=iso-8859-1", "caf\xE9", "café", "café"},
        {"Windows-1252 declared", "text/plain; charset=windows-1252", latin, utf8, utf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The body travels as raw 8-bit bytes and the attachment as Base64, so the same text is
        // checked through both transfer encodings.
        const std::string raw =
            "From: ann@example.com\r\nSubject: fax:1\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
            "--b1\r\nContent-Type: " + c.contentType + "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n[to] " +
            c.bytes + "\r\n"
            "--b1\r\nContent-Type: " + c.contentType + "\r\nContent-Disposition: attachment; filename=\"a.txt\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + base64(c.bytes) + "\r\n--b1--\r\n";
        const GatewayMail m = ReadGatewayMail(raw);
        EXPECT_EQ(m.body, "[to] " + c.body);
        ASSERT_EQ(m.attachments.size(), 1u);
        EXPECT_EQ(m.attachments[0].bytes, c.attached);
    }
    // A part that is not plain text keeps its bytes whatever it declares.
    const std::string raw = gatewayMail("ann@example.com", "fax:1", "[to] Ann",
                                        {{"a.tif", "image/tiff; charset=iso-8859-1", "II*\xE9"}});
    const GatewayMail m = ReadGatewayMail(raw);
    ASSERT_EQ(m.attachments.size(), 1u);
    // Read as Latin-1 and stored as UTF-8, the last byte would have become the two bytes C3 A9.
    EXPECT_EQ(m.attachments[0].bytes, "II*\xE9");
}

TEST(GatewayMime, MailFromMachinesIsMarkedAutomatic) {
    // A header alone does not make mail automatic: "Auto-Submitted: no" is the value for mail
    // written by a person. The empty Return-Path in the last row is the null sender that bounces
    // use. Each header text ends in CR LF because gatewayMail inserts it as it stands among the
    // other headers.
    struct Case {
        std::string from, headers;
        bool automatic;
    } cases[] = {
        {"ann@example.com", "", false},
        {"ann@example.com", "Auto-Submitted: no\r\n", false},
        {"ann@example.com", "Auto-Submitted: auto-replied\r\n", true},
        {"ann@example.com", "Precedence: bulk\r\n", true},
        {"ann@example.com", "Precedence: list\r\n", true},
        {"MAILER-DAEMON@example.com", "", true},
        {"ann@example.com", "Return-Path: <>\r\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadGatewayMail(gatewayMail(c.from, "fax:1", "x", {}, c.headers)).automatic, c.automatic)
            << c.from << " " << c.headers;
}

TEST(GatewayRtf, TextLinesWithoutFormatting) {
    const std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}{\\*\\generator Writer;}"
        "{\\info{\\title Secret}}\\f0\\fs20 Hello {\\b bold} world\\par\n"
        "caf\\'e9 \\u8364?uro\\tab x\\line {\\*\\unknown hidden}last \\{braces\\}\\par}";
    // The lines are code page bytes, not UTF-8: the euro sign is 0x80. \line separates lines as
    // \par does, and the closing \par adds no empty line.
    EXPECT_EQ(RtfPlainLines(rtf),
              (std::vector<std::string>{"Hello bold world", "caf\xe9 \x80uro\tx", "last {braces}"}));
    // Malformed input neither crashes nor loops.
    EXPECT_NO_THROW(RtfPlainLines(std::string(100000, '{') + "\\u-5 \\'z\\bin999999999"));
}

TEST(GatewayRtf, TextIsPaddedToWholePagesOfFiftyFiveLines) {
    TempDir dir("kvrtf");
    TRAAttachments a(dir.path().string(), dir.path().string(), [](const std::string&) {}, std::chrono::milliseconds(0));
    // The pairs fix how the count grows. A text shorter than 55 lines is filled up to 55, and
    // exact multiples stay as they are. Above one page the remainder is added once more: 60 is 55
    // + 5 and gives 65, 112 is 110 + 2 and gives 114.
    for (auto [lines, expected] : std::vector<std::pair<int, size_t>>{{20, 55}, {55, 55}, {60, 65}, {110, 110}, {112, 114}}) {
        writeFile(dir.path() / "a.rtf", rtfFile(lines));
        ASSERT_TRUE(a.RtfToText((dir.path() / "a.rtf").string(), (dir.path() / "zzza.txt").string()));
        EXPECT_EQ(SplitBodyLines(readFile(dir.path() / "zzza.txt")).size(), expected) << lines;
    }
}

TEST(GatewayReplies, AcknowledgementErrorAndResultTexts) {
    // An afternoon hour with a one-digit minute and second, so the expected "2:05:09 PM" checks
    // the 12-hour clock and the leading zeros together.
    const TDateTime when = encodeDateTime({2026, 12, 6, 14, 5, 9});
    const ReplyText ack = AcknowledgementText(17, "T1", when, when, "Ann Smith", "555 0100", 3, true);
    EXPECT_EQ(ack.subject, "[Fax Job #17]T1");
    EXPECT_EQ(ack.body, (std::vector<std::string>{
                            "Your Fax to Ann Smith has been submitted to the server", ">", ">",
                            ">Submit ID      : T1", ">Fax Job #      : 17",
                            ">Date Submitted : Sunday, December 6, 2026", ">Time Submitted : 2:05:09 PM",
                            ">Fax Recipient  : Ann Smith", ">Fax Number     : 555 0100", ">Pages in Fax   : 3", ">",
                            ">", "", std::string(49, '*'), "    FAX SERVER STATUS: RUNNING     ",
                            std::string(49, '*')}));
    // No submit id line without an id.
    EXPECT_EQ(AcknowledgementText(1, "", when, when, "A", "1", 1, true).body.size(), ack.body.size() - 1);

    // The last argument is the server state; false selects the "NOT RUNNING" line in the closing
    // block.
    const ReplyText e1 = ErrorReplyText(rsNoAttachments, "E1", false);
    EXPECT_EQ(e1.subject, "[Fax Submission Error]E1");
    EXPECT_EQ(e1.body, (std::vector<std::string>{"Your Fax request could not be submitted to the server", ">",
                                                 ">Cause : No File Attachments Found", ">", ">", "",
                                                 std::string(49, '*'), "FAX SERVER STATUS: NOT RUNNING   ",
                                                 std::string(49, '*')}));
    EXPECT_EQ(ErrorReplyText(rsNoRecipient, "E2", true).body[2],
              ">Cause : Unequal Recipient/Fax Number pairs or Missing Recipient Information");

    // The report takes date and time as finished texts, while the acknowledgement formats them
    // itself. It also ends without the server status block.
    const ReplyText report =
        ResultReportText(17, "T1", {"Ann Smith", "Busy", "555 0100", "Sunday, December 6, 2026", "2:05:09 PM", 2});
    EXPECT_EQ(report.subject, "[Fax Job #17]T1");
    EXPECT_EQ(report.body, (std::vector<std::string>{
                               "Your Fax to Ann Smith has been processed by the fax server", ">", ">",
                               ">Submit ID      : T1", ">Fax Job #      : 17", ">Fax Job Result : Busy",
                               ">Date Processed : Sunday, December 6, 2026", ">Time Processed : 2:05:09 PM",
                               ">Fax Recipient  : Ann Smith", ">Fax Number     : 555 0100", ">Pages in Fax   : 2",
                               ">", ">"}));
}

}  // namespace
