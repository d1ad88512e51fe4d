// Loopback mail servers, the test certificate, the mail reader and the password watch
// of the mail tests (see mail_fixtures.h).
#include "mail_fixtures.h"

#include <arpa/inet.h>
#include <gmime/gmime.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;
// The longest wait for a server to come up. PopServer applies it to each of its attempts, so a
// failing start can take three times as long.
constexpr auto kReadyBound = std::chrono::seconds(10);
// Handed to the SMTP script as its maximum running time; a text because it goes straight into the
// argument list.
constexpr const char* kServerLifeSeconds = "240";

// Turns a C release function into a deleter for unique_ptr. The function must return void, which
// is why BIO_free_all is used and not BIO_free.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void writePem(const std::filesystem::path& path, const std::function<int(BIO*)>& write) {
    // A file that cannot be opened gives a null BIO, which the check catches before the writer
    // runs. The BIO is released at the end of the function, which also closes the file.
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_file(path.c_str(), "w"));
    check(bio && write(bio.get()) == 1, "cannot write PEM file");
}

// A loopback connection's first line, or "" when nothing answers within the bound.
std::string greeting(int port, std::chrono::milliseconds bound) {
    // Close-on-exec keeps this socket out of server processes started by the test.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        auto deadline = Clock::now() + bound;
        // The line may come in pieces, so reading goes on until a line end. Polling in steps of
        // 100 ms lets the loop notice the deadline even when nothing arrives.
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            // The peer has closed or failed; what has been read so far is returned, possibly
            // without a line end.
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return line;
}

// Collects the mailbox addresses of a header. A null list gives an empty result, and groups are
// skipped. The display name is taken from the first entry alone, and stays untouched when that
// entry is a group or has no name.
std::vector<std::string> addresses(InternetAddressList* list, std::string* firstName = nullptr) {
    std::vector<std::string> out;
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        out.push_back(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        if (firstName && i == 0 && internet_address_get_name(a)) *firstName = internet_address_get_name(a);
    }
    return out;
}

std::string header(GMimeObject* object, const char* name) {
    // GMime returns null for a header that is not there, and a std::string must not be built from
    // null. An absent header and an empty one therefore look the same to the tests.
    const char* v = g_mime_object_get_header(object, name);
    return v ? v : "";
}

std::string contentType(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    // Type and subtype alone; parameters such as the charset are left out, so tests can compare
    // with a plain "text/plain".
    return std::string(g_mime_content_type_get_media_type(type)) + "/" + g_mime_content_type_get_media_subtype(type);
}

std::string decodedContent(GMimePart* part) {
    GMimeStream* stream = g_mime_stream_mem_new();
    // Writing the content to a stream undoes the transfer encoding, so the result holds the
    // original bytes and not Base64.
    g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), stream);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    // The byte array belongs to the stream, so it is copied before the stream is released.
    std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(stream);
    return out;
}

}  // namespace

TestCertificate makeSelfSignedCertificate(const std::filesystem::path& dir) {
    std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "no key");
    std::unique_ptr<X509, Deleter<X509, X509_free>> cert(X509_new());
    X509* x = cert.get();
    // Versions count from zero, so 2 means X.509 version 3, the one that allows the extension
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(getpid()));
    // Valid from an hour ago, so a small difference between clocks does not make the certificate
    // look not yet valid. It expires after a day.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer is the subject itself, which makes the certificate self-signed; a client accepts
    // it just when told to trust this very file.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    // The extension is built from the text below without a configuration database, and the context
    // has to say so before it is used.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // Names both ways to reach the server, since a client that verifies the host checks these
    // entries: a DNS name for localhost and an address for 127.0.0.1.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    check(san != nullptr, "no SAN");
    // The certificate takes a copy of the extension, so ours is freed right away.
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last, because the signature covers all the fields set above and any later
    // change would invalidate it.
    check(X509_sign(x, key.get(), EVP_sha256()) > 0, "cannot sign");
    TestCertificate out{dir / "cert.pem", dir / "key.pem"};
    writePem(out.cert, [&](BIO* b) { return PEM_write_bio_X509(b, x); });
    // No cipher and no passphrase: the servers start unattended and could not answer a prompt.
    writePem(out.key, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    chmod(out.key.c_str(), 0644);  // read by the server processes, whoever they run as
    return out;
}

// Turns the options into arguments of the Python script and returns when it is ready for
// connections. Script and tests share the temporary folder: the port, the mails and the logins all
// pass through files there.
SmtpServer::SmtpServer(const SmtpServerOptions& o) {
    const auto& d = dir_.path();
    std::vector<std::string> args = {"/usr/bin/python3", (sourceDir() / "tests/delivery/mail_smtp_server.py").string(),
                                     "--dir", d.string(), "--max-seconds", kServerLifeSeconds};
    if (o.tls != SmtpTls::None) {
        TestCertificate c = makeSelfSignedCertificate(d);
        args.insert(args.end(), {"--tls", o.tls == SmtpTls::StartTls ? "starttls" : "implicit", "--cert",
                                 c.cert.string(), "--key", c.key.string()});
    }
    // Without a user the script is given no credentials at all; with one, the password is the
    // shared test password.
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", kSmtpPassword});
    for (const auto& r : o.refuse) args.insert(args.end(), {"--refuse", r});
    process_.start(args, d / "server.log");
    auto deadline = Clock::now() + kReadyBound;
    // The port file doubles as the sign that the server is up. The loop also ends when the process
    // has exited, so a script that fails at once is reported without waiting out the bound.
    while (!std::filesystem::exists(d / "port")) {
        if (process_.exited() || Clock::now() > deadline) {
            process_.stop();
            throw std::runtime_error("SMTP test server did not start: " + readFile(d / "server.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(readFile(d / "port"));
}

std::vector<ReceivedMail> SmtpServer::mails() const {
    std::vector<ReceivedMail> out;
    // The script numbers its mails from 1, each with an envelope (.env) and the message (.eml).
    // The first missing number ends the search, so the mails come back in the order of their
    // numbers.
    for (int n = 1; std::filesystem::exists(dir_ / ("mail-" + std::to_string(n) + ".env")); ++n) {
        ReceivedMail m;
        std::istringstream env(readFile(dir_ / ("mail-" + std::to_string(n) + ".env")));
        std::string key, value;
        // Each envelope line is a key, a tab and a value. "rcpt" may occur several times, once for
        // each recipient.
        while (std::getline(env, key, '\t') && std::getline(env, value)) {
            if (key == "from") m.mailFrom = value;
            if (key == "rcpt") m.recipients.push_back(value);
            if (key == "tls") m.tls = value == "1";
        }
        m.data = readFile(dir_ / ("mail-" + std::to_string(n) + ".eml"));
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<AuthAttempt> SmtpServer::logins() const {
    std::vector<AuthAttempt> out;
    std::istringstream in(readFile(dir_ / "logins.txt"));
    std::string mechanism, ok, login;
    // The login is the last field and runs to the end of the line, so it may itself contain a tab.
    while (std::getline(in, mechanism, '\t') && std::getline(in, ok, '\t') && std::getline(in, login))
        out.push_back({mechanism, login, ok == "1"});
    return out;
}

// Writes a private dovecot configuration into the temporary folder and returns once the server
// greets on its port. It works as root and as an ordinary user, which need different accounts.
PopServer::PopServer(bool tls) {
    const auto& d = dir_.path();
    const bool root = geteuid() == 0;
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::string loginUser = "dovenull", internalUser = "dovecot";
    if (root) {
        // Mail processes may not run as root.
        passwd* nobody = getpwnam("nobody");
        if (!nobody) throw std::runtime_error("no user nobody");
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    } else if (passwd* me = getpwuid(uid)) {
        // An ordinary user cannot switch to dovecot's own accounts, so both roles are filled by
        // the current user. The configuration also clears the chroot in that case, as that needs
        // root too.
        loginUser = internalUser = me->pw_name;
    }
    // Others may pass through the folder but not list it; mail processes running as nobody need
    // this to reach the home below.
    chmod(d.c_str(), 0711);
    std::filesystem::create_directories(d / "home" / "popuser");
    chmod((d / "home" / "popuser").c_str(), 0777);
    writeFile(d / "passwd", "popuser:{PLAIN}" + kPopPassword + "::::::\n");
    chmod((d / "passwd").c_str(), 0644);
    std::string sslLines = "ssl = no\n";
    if (tls) {
        TestCertificate c = makeSelfSignedCertificate(d);
        // TLS is offered on the ordinary POP3 port, as the separate pop3s listener is switched off
        // with port 0. The greeting is thus plain text in both modes, and the readiness check
        // below works for either. The "<" makes dovecot read the value from the file.
        sslLines = "ssl = yes\nssl_cert = <" + c.cert.string() + "\nssl_key = <" + c.key.string() +
                   "\nssl_min_protocol = TLSv1.2\n";
    }
    // closedPort gives no reservation, so another process can take the port before dovecot binds
    // it. Each attempt picks a new port and rewrites the configuration.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = closedPort();
        // Run, state and log paths lie in the temporary folder, apart from a dovecot installed on
        // the machine. Plain logins are allowed without TLS, and the delay after a failed login is
        // off so that tests with a wrong password stay quick. Mail ends up in
        // home/popuser/Maildir.
        std::string conf = "base_dir = " + (d / "run").string() + "\nstate_dir = " + (d / "state").string() +
                           "\nlog_path = " + (d / "dovecot.log").string() +
                           "\nprotocols = pop3\nlisten = 127.0.0.1\n" + sslLines +
                           "disable_plaintext_auth = no\nauth_mechanisms = plain login\nauth_failure_delay = 0\n"
                           "default_login_user = " + loginUser + "\ndefault_internal_user = " + internalUser +
                           "\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " +
                           (d / "passwd").string() + "\n}\nuserdb {\n  driver = static\n  args = uid=" +
                           std::to_string(uid) + " gid=" + std::to_string(gid) + " home=" + (d / "home").string() +
                           "/%u\n}\nmail_location = maildir:~/Maildir\nservice pop3-login {\n" +
                           (root ? "" : "  chroot =\n") + "  inet_listener pop3 {\n    port = " +
                           std::to_string(port_) + "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n";
        writeFile(d / "dovecot.conf", conf);
        // -F keeps dovecot in the foreground. Otherwise it would detach, and process_ could
        // neither see it exit nor stop it.
        process_.start({"/usr/sbin/dovecot", "-F", "-c", (d / "dovecot.conf").string()}, d / "dovecot.out");
        auto deadline = Clock::now() + kReadyBound;
        while (Clock::now() < deadline && !process_.exited()) {
            // A greeting proves that the login service answers, which an open port alone would
            // not.
            if (greeting(port_, std::chrono::milliseconds(500)).starts_with("+OK")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        process_.stop();  // the port may have been taken meanwhile: try another
    }
    throw std::runtime_error("dovecot did not start: " + readFile(d / "dovecot.out") + log());
}

std::string PopServer::log() const { return readFile(dir_ / "dovecot.log"); }

// Polls the log for up to five seconds for text at or after position from. A caller passes the
// log's size from before its action, so that older entries do not match. The log is read before
// the clock is checked, so there is at least one look.
bool PopServer::waitForLog(const std::string& text, size_t from) const {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::string l = log();
        if (l.size() > from && l.find(text, from) != std::string::npos) return true;
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Gets a port that was free a moment ago: binding with port 0 lets the system choose, and
// getsockname tells which. After the close nothing holds it, so it suits a test that wants a
// refused connection, while a server using it must expect to lose it.
int closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(addr.sin_port);
}

// Reads a raw message into plain fields for the tests. Headers that are missing become empty
// texts, and of several From, Reply-To or Sender addresses the first is kept.
ParsedMail parseMail(const std::string& raw) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    // The message stands on its own after parsing, so parser and stream are released first, and
    // the exception below leaks neither.
    g_object_unref(parser);
    g_object_unref(stream);
    if (!message) throw std::runtime_error("not a mail message");
    ParsedMail p;
    std::vector<std::string> from = addresses(g_mime_message_get_from(message), &p.fromName);
    p.from = from.empty() ? "" : from[0];
    std::vector<std::string> sender = addresses(g_mime_message_get_sender(message));
    p.sender = sender.empty() ? "" : sender[0];
    std::vector<std::string> replyTo = addresses(g_mime_message_get_reply_to(message));
    p.replyTo = replyTo.empty() ? "" : replyTo[0];
    p.to = addresses(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO));
    p.cc = addresses(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_CC));
    p.bcc = addresses(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_BCC));
    p.subject = g_mime_message_get_subject(message) ? g_mime_message_get_subject(message) : "";
    p.autoSubmitted = header(GMIME_OBJECT(message), "Auto-Submitted");
    p.mailer = header(GMIME_OBJECT(message), "X-Mailer");
    // GMime takes a plain C callback, so the lambda captures nothing and gets the result through
    // the data pointer.
    g_mime_message_foreach(
        message,
        [](GMimeObject*, GMimeObject* object, gpointer data) {
            auto* out = static_cast<ParsedMail*>(data);
            // Multipart containers are visited as well; they hold no content of their own and are
            // passed over.
            if (!GMIME_IS_PART(object)) return;
            GMimePart* part = GMIME_PART(object);
            if (g_mime_part_is_attachment(part)) {
                const char* name = g_mime_part_get_filename(part);
                out->attachments.push_back({name ? name : "", contentType(object), decodedContent(part)});
            } else if (GMIME_IS_TEXT_PART(object) && out->bodyType.empty()) {
                // A filled body type marks the body as found. In a mail with plain and HTML
                // alternatives the first text part wins, and later ones are ignored.
                out->bodyType = contentType(object);
                // The text comes back converted to UTF-8 in memory that the caller must release
                // with g_free.
                char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
                out->body = text ? text : "";
                g_free(text);
            }
        },
        &p);
    g_object_unref(message);
    return p;
}

// Runs after each test of the fixture and fails it when one of the test passwords occurs in a
// collected text, as it is or in Base64. The check covers just what was put into texts_. The
// passwords must not be empty, since an empty text is found in every other one.
void MailTest::TearDown() {
    for (const std::string& secret : {kSmtpPassword, kPopPassword, kWrongPassword}) {
        char* encoded = g_base64_encode(reinterpret_cast<const guchar*>(secret.data()), secret.size());
        const std::string base64 = encoded;
        g_free(encoded);
        for (const std::string& text : texts_) {
            EXPECT_EQ(text.find(secret), std::string::npos) << "a password in: " << text;
            EXPECT_EQ(text.find(base64), std::string::npos) << "a Base64 password in: " << text;
        }
    }
}

}  // namespace kvtest
