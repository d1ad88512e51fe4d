// The mail sender: the message built with GMime, the envelope and endpoints handed to
// the mail transport, and the transport's outcome turned into a result or a MailError.
#include "mail/indymailer.h"

#include "mail/mimeinit.h"

#include <gmime/gmime.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <strings.h>

namespace kv::mail {

namespace {

// Builds a MIME message from the mailer's fields and passes it, with sender, recipients and
// server, to the transport. SendMail drives it: buildMessage checks the addresses and assembles
// headers, text and attachments, then the endpoint methods work out TLS and login, and an optional
// POP3 login comes before the submission. The message is complete before the transport is used, so
// an unreadable attachment costs no connection. GMime objects are reference counted, and the small
// deleters here release the local reference once a container holds its own.
template <class T>
struct GObjectUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// A plain address that cannot break the envelope commands or the headers it goes into.
void checkAddress(const std::string& address) {
    // An empty address is refused too. The bytes are compared unsigned, because as signed
    // characters UTF-8 bytes from 0x80 up would be negative and fail the test against the space.
    bool ok = !address.empty();
    for (unsigned char c : address)
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>') ok = false;
    if (ok) return;
    std::string shown;
    // Control characters become question marks so that the error text stays on one line: "a", line
    // feed, "b" is shown as "a?b".
    for (unsigned char c : address) shown += (c < ' ' || c == 0x7f) ? '?' : static_cast<char>(c);
    throw MailError("Invalid e-mail address: \"" + shown + "\"");
}

// An empty name is passed as null, giving a bare address without a display name. The list takes
// its own reference, so the local one is dropped at the end.
void addMailbox(InternetAddressList* list, const std::string& name, const std::string& address) {
    InternetAddress* a = internet_address_mailbox_new(name.empty() ? nullptr : name.c_str(), address.c_str());
    internet_address_list_add(list, a);
    g_object_unref(a);
}

std::string readWholeFile(const std::string& path) {
    std::error_code ec;
    std::ifstream in(path, std::ios::binary);
    // A directory can be opened as a stream on Linux, hence the test for a regular file. The
    // error_code form keeps filesystem exceptions out, so callers see a MailError.
    if (!std::filesystem::is_regular_file(path, ec) || !in) throw MailError("Cannot open file \"" + path + "\"");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw MailError("Cannot read file \"" + path + "\"");
    return bytes;
}

// The content type a mail program expects for the files the server sends.
std::pair<const char*, const char*> contentTypeOf(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    // The cast matters: tolower is undefined for negative values other than EOF. "Scan.PDF" gives
    // ".pdf" and so application/pdf.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".pdf") return {"application", "pdf"};
    if (ext == ".tif" || ext == ".tiff") return {"image", "tiff"};
    if (ext == ".zip") return {"application", "zip"};
    if (ext == ".txt") return {"text", "plain"};
    return {"application", "octet-stream"};
}

// The file is read before any GMime object exists, so a failure simply throws. The caller owns the
// one reference returned.
GPtr<GMimeObject> attachmentPart(const std::string& path) {
    const std::string bytes = readWholeFile(path);
    const std::filesystem::path file(path);
    auto [type, subtype] = contentTypeOf(file);
    GMimePart* part = g_mime_part_new_with_type(type, subtype);
    GPtr<GMimeObject> owner(GMIME_OBJECT(part));
    // The server's own folders stay private: the mail names the file, not its path.
    g_mime_part_set_filename(part, file.filename().string().c_str());
    // The memory stream keeps its own copy, so the local bytes may go when the function returns.
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, content.get());
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return owner;
}

std::string domainOf(const std::string& address) {
    auto at = address.rfind('@');
    return at == std::string::npos || at + 1 == address.size() ? "localhost" : address.substr(at + 1);
}

}  // namespace

TMyIndyMailer::TMyIndyMailer(std::shared_ptr<MailTransport> transport) : transport_(std::move(transport)) {}

std::string TMyIndyMailer::buildMessage() const {
    InitGMime();
    if (Recipients.empty()) throw MailError("No recipients");
    for (const auto& r : Recipients) checkAddress(r);
    // An empty sender is allowed; the message then carries no From, Sender or Reply-To.
    if (!FromAddress.empty()) checkAddress(FromAddress);

    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
    GMimeMessage* m = message.get();
    if (!FromAddress.empty()) {
        addMailbox(g_mime_message_get_from(m), FromName, FromAddress);
        addMailbox(g_mime_message_get_sender(m), FromName, FromAddress);
        addMailbox(g_mime_message_get_reply_to(m), "", FromAddress);
    }
    // For recipients a, b and c: with neither mode all three are To; with CcMode a is To and b and
    // c are Cc; with BccMode, even if both are set, only a appears in the headers.
    const bool firstIsTheOnlyTo = BccMode || CcMode;
    for (size_t i = 0; i < Recipients.size(); ++i) {
        if (i == 0 || !firstIsTheOnlyTo)
            addMailbox(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_TO), "", Recipients[i]);
        else if (!BccMode)
            addMailbox(g_mime_message_get_addresses(m, GMIME_ADDRESS_TYPE_CC), "", Recipients[i]);
        // Blind copies travel in the envelope only.
    }
    g_mime_message_set_subject(m, Subject.c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(m, now);
    g_date_time_unref(now);
    GText id(g_mime_utils_generate_message_id(domainOf(FromAddress).c_str()));
    g_mime_message_set_message_id(m, id.get());
    // Mail the server writes by itself; mail systems must not answer it automatically.
    g_mime_object_set_header(GMIME_OBJECT(m), "Auto-Submitted",
                             AutoSubmitted.empty() ? "auto-generated" : AutoSubmitted.c_str(), nullptr);
    if (!MailAgent.empty()) g_mime_object_set_header(GMIME_OBJECT(m), "X-Mailer", MailAgent.c_str(), "utf-8");

    std::string text;
    for (const auto& line : Body) text += line + "\n";
    GMimeTextPart* textPart = g_mime_text_part_new_with_subtype(HtmlBody ? "html" : "plain");
    GPtr<GMimeObject> body(GMIME_OBJECT(textPart));
    g_mime_text_part_set_text(textPart, text.c_str());
    // This must follow setting the text, because the encoding is chosen by scanning the content
    // for bytes that do not fit in 7 bits.
    g_mime_part_set_content_encoding(
        GMIME_PART(textPart), g_mime_part_get_best_content_encoding(GMIME_PART(textPart), GMIME_ENCODING_CONSTRAINT_7BIT));

    if (Attachments.empty()) {
        g_mime_message_set_mime_part(m, body.get());
    } else {
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), body.get());
        // The temporary part lives until the end of the statement, by which time the multipart
        // holds its own reference.
        for (const auto& path : Attachments) g_mime_multipart_add(mixed.get(), attachmentPart(path).get());
        g_mime_message_set_mime_part(m, GMIME_OBJECT(mixed.get()));
    }

    GMimeFormatOptions* options = g_mime_format_options_new();
    // Mail lines end in CR LF on the wire, while the body above was joined with plain line feeds.
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    GText bytes(g_mime_object_to_string(GMIME_OBJECT(m), options));
    g_mime_format_options_free(options);
    return bytes ? std::string(bytes.get()) : std::string();
}

MailEndpoint TMyIndyMailer::endpoint(const std::string& host, int port, int implicitTlsPort) const {
    MailEndpoint ep;
    ep.host = host;
    ep.port = port;
    // With TLS on and 465 as the implicit port, 465 starts encrypted and 587 uses STARTTLS; with
    // TLS off the port makes no difference.
    ep.tls = !useSSL_ ? MailTls::None : port == implicitTlsPort ? MailTls::Implicit : MailTls::StartTls;
    // The exception is decided for each endpoint by host name, ignoring case, so naming the SMTP
    // host does not loosen checks for a different POP3 host.
    ep.allowUntrusted = !AllowUntrustedHost.empty() && strcasecmp(AllowUntrustedHost.c_str(), host.c_str()) == 0;
    return ep;
}

MailEndpoint TMyIndyMailer::smtpEndpoint() const {
    MailEndpoint ep = endpoint(Host, Port, 465);
    // No login without a user name; POP before SMTP needs none on this connection.
    if (!UsePopBeforeSmtp && (AuthenticationType == atLogin || useSSL_) && !UserName.empty()) {
        ep.user = UserName;
        ep.password = Password;
    }
    return ep;
}

MailEndpoint TMyIndyMailer::popEndpoint() const {
    MailEndpoint ep = endpoint(PopHost, PopPort, 995);
    ep.user = PopUserName;
    ep.password = PopPassword;
    return ep;
}

bool TMyIndyMailer::SendMail() {
    try {
        SmtpSubmission submission;
        submission.message = buildMessage();
        submission.mailFrom = FromAddress;
        submission.recipients = Recipients;
        submission.server = smtpEndpoint();
        // The POP3 login has to succeed before the submission, since smtpEndpoint leaves out the
        // credentials in this mode.
        if (UsePopBeforeSmtp && !transport_->popLogin(popEndpoint()).ok()) {
            lastError_ = "Pop Before smtp failed";
            return false;
        }
        MailResult result = transport_->submit(submission);
        if (result.ok()) return true;
        lastError_ = result.text;
        // Only a refusal during sending throws; failures at other stages return false. The handler
        // below catches this too, stores the same text and rethrows.
        if (result.stage == MailStage::Sending) throw MailError(result.text);
        return false;
    } catch (const MailError& e) {
        lastError_ = e.what();
        throw;
    }
}

}  // namespace kv::mail
