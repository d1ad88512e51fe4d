// Feeds arbitrary bytes to the mail gateway's readers: as a whole mail through the MIME
// reader and the submission parser (subject, body tags, cover message), and as an RTF
// document through the RTF text reader.
// fuzz-sources: delivery/rasubmission.cpp delivery/ramime.cpp mail/mimeinit.cpp delivery/rtftext.cpp platform/codepage.cpp platform/text.cpp
// fuzz-libs: gmime-3.0
#include "delivery/ramime.h"
#include "delivery/rasubmission.h"
#include "delivery/rtftext.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const kv::delivery::GatewayMail mail = kv::delivery::ReadGatewayMail(bytes);
    if (kv::delivery::IsGatewaySubject(mail.subject)) (void)kv::delivery::SubmissionIdOf(mail.subject);
    (void)kv::delivery::ParseMailBody(kv::delivery::SplitBodyLines(mail.body));
    (void)kv::delivery::ParseMailBody(kv::delivery::SplitBodyLines(bytes));
    (void)kv::delivery::MailSubject(bytes);
    (void)kv::delivery::HtmlToText(bytes);
    (void)kv::delivery::RtfPlainLines(bytes);
    return 0;
}
