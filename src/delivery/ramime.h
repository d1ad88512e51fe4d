// Reading a mail that arrived in the gateway mailbox: its subject, the addresses to answer,
// the body text (the plain-text part, else the HTML part made into text), the attached
// files with the names the sender gave them, and whether a machine sent it on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::delivery {

struct GatewayAttachment {
    std::string fileName;  // as the mail names it; not yet fit to be a path
    std::string bytes;     // decoded content
};

struct GatewayMail {
    std::string subject;
    std::string replyAddress;  // From, else Sender
    std::string senderName;    // display name of Sender (of From when there is no Sender)
    std::string body;
    std::vector<GatewayAttachment> attachments;
    // Sent by a machine on its own (Auto-Submitted other than "no", Precedence bulk, list
    // or junk, a mailer daemon or an empty return path): never answered.
    bool automatic = false;
};

// The most attachments one mail may carry; further ones are dropped.
constexpr size_t kMaxMailAttachments = 200;

// The decoded subject of a message or of its header alone.
std::string MailSubject(const std::string& raw);
// Reads a whole message. Never throws for malformed input: what cannot be read is missing.
GatewayMail ReadGatewayMail(const std::string& raw);
// The text of an HTML document: tags dropped, block ends as line ends, entities decoded.
std::string HtmlToText(std::string_view html);

}  // namespace kv::delivery
