// SMTP submission and POP3 login over libcurl. The conversation is followed through
// libcurl's debug hook so that a failure can name the server's own refusal and tell at
// which stage it came; outgoing lines are looked at only for their command word, since
// the rest may be a credential, and nothing of them is kept.
#include "mail/mailtransport.h"

#include "mail/curlca.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

namespace kv::mail {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kReplyTimeoutSeconds = 60;
constexpr long kStallSeconds = 60;  // a transfer slower than 1 byte/s this long is dropped

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWith(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

std::string_view chomp(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// What the debug hook learns of one conversation.
struct Conversation {
    bool pop = false;
    MailStage stage = MailStage::Connecting;
    std::string pending;  // lines of a multi-line SMTP reply so far
    // The refusal (4xx, 5xx, -ERR) that ended the conversation; a later positive reply
    // clears it, except the answer to QUIT.
    std::string refusal;
    std::string lastOk;  // POP3: the last positive reply line, for STAT's counts
    bool quitting = false;

    void outgoing(std::string_view line) {
        if (startsWith(line, "AUTH ") || startsWith(line, "USER ") || startsWith(line, "APOP ")) {
            if (stage < MailStage::Authenticating) stage = MailStage::Authenticating;
        } else if (startsWith(line, "MAIL FROM:")) {
            stage = MailStage::Sending;
        } else if (chomp(line) == "QUIT") {
            quitting = true;
        }
    }

    void incoming(std::string_view line) {
        line = chomp(line);
        if (pop) {
            if (line.starts_with("-ERR")) {
                refusal = line;
            } else if (line.starts_with("+OK") && !quitting) {
                refusal.clear();
                lastOk = line;
            }
            return;
        }
        if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
            return;
        if (!pending.empty()) pending += ' ';
        if (line.size() > 3 && line[3] == '-') {
            pending += pending.empty() ? line : line.substr(4);
            return;
        }
        pending += pending.empty() ? line : line.substr(std::min<size_t>(4, line.size()));
        if (pending[0] == '4' || pending[0] == '5')
            refusal = std::move(pending);
        else if (!quitting)
            refusal.clear();
        pending.clear();
    }
};

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* conversation = static_cast<Conversation*>(user);
    if (type == CURLINFO_HEADER_OUT)
        conversation->outgoing(std::string_view(data, size));
    else if (type == CURLINFO_HEADER_IN)
        conversation->incoming(std::string_view(data, size));
    return 0;
}

struct Upload {
    const std::string* data;
    size_t pos = 0;
};

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    size_t n = std::min(size * count, up->data->size() - up->pos);
    std::memcpy(buffer, up->data->data() + up->pos, n);
    up->pos += n;
    return n;
}

size_t onDiscard(char*, size_t size, size_t count, void*) { return size * count; }

// Collects a reply body up to a bound; the rest is read and dropped, so that the
// conversation goes on on the same connection.
struct Collector {
    std::string* out = nullptr;
    size_t maxBytes = 0;
    bool over = false;
};

size_t onCollect(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<Collector*>(user);
    const size_t n = size * count;
    if (c->over || c->out->size() + n > c->maxBytes) {
        c->over = true;
        c->out->clear();
        return n;
    }
    c->out->append(data, n);
    return n;
}

// The name we greet the server with: this machine's host name, letters, digits, dots and
// dashes only.
std::string greetingName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "localhost";
    std::string name;
    for (const char* p = host; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-') name += *p;
    return name.empty() ? "localhost" : name;
}

class CurlHandle {
public:
    // `caFile`: the certificate authorities to verify servers with; empty: the machine's.
    explicit CurlHandle(std::string caFile = {}) : easy_(curl_easy_init()), url_(curl_url()), caFile_(std::move(caFile)) {}
    ~CurlHandle() {
        if (list_) curl_slist_free_all(list_);
        if (easy_) curl_easy_cleanup(easy_);
        if (url_) curl_url_cleanup(url_);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    CURL* easy() const { return easy_; }

    // A new path for the next transfer on the same (reused) connection.
    bool setPath(const std::string& path) {
        if (curl_url_set(url_, CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK) return false;
        curl_easy_setopt(easy_, CURLOPT_CURLU, url_);
        return true;
    }

    // Sets up the server address, TLS, time-outs, credentials and the conversation hook.
    // False when the address is not a usable host and port.
    bool prepare(const char* plainScheme, const char* tlsScheme, const MailEndpoint& ep, const std::string& path,
                 Conversation& conversation) {
        if (!easy_ || !url_) return false;
        std::string host = ep.host;
        if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
        if (ep.port < 1 || ep.port > 65535 || host.empty()) return false;
        if (curl_url_set(url_, CURLUPART_SCHEME, ep.tls == MailTls::Implicit ? tlsScheme : plainScheme, 0) != CURLUE_OK ||
            curl_url_set(url_, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
            curl_url_set(url_, CURLUPART_PORT, std::to_string(ep.port).c_str(), 0) != CURLUE_OK ||
            curl_url_set(url_, CURLUPART_PATH, path.c_str(), CURLU_URLENCODE) != CURLUE_OK)
            return false;
        curl_easy_setopt(easy_, CURLOPT_CURLU, url_);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(easy_, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyTimeoutSeconds);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, ep.allowUntrusted ? 0L : 1L);
        curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, ep.allowUntrusted ? 0L : 2L);
        if (!caFile_.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, caFile_.c_str());
        if (ep.tls == MailTls::StartTls) curl_easy_setopt(easy_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        if (!ep.user.empty()) {
            curl_easy_setopt(easy_, CURLOPT_USERNAME, ep.user.c_str());
            curl_easy_setopt(easy_, CURLOPT_PASSWORD, ep.password.c_str());
        }
        // The hook only runs with the verbose switch on; it is the only reader of that
        // output, so nothing of the conversation reaches standard error.
        curl_easy_setopt(easy_, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(easy_, CURLOPT_DEBUGDATA, &conversation);
        curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
        return true;
    }

    void setRecipients(const std::vector<std::string>& recipients) {
        for (const auto& r : recipients) list_ = curl_slist_append(list_, ("<" + r + ">").c_str());
        curl_easy_setopt(easy_, CURLOPT_MAIL_RCPT, list_);
    }

    MailResult perform(Conversation& conversation) {
        CURLcode rc = curl_easy_perform(easy_);
        if (rc == CURLE_OK) return {MailStage::Done, ""};
        MailResult r;
        r.stage = rc == CURLE_LOGIN_DENIED ? MailStage::Authenticating : conversation.stage;
        if (!conversation.refusal.empty())
            r.text = conversation.refusal;
        else if (rc == CURLE_SSL_CACERT_BADFILE)
            r.text = MissingCaBundleText(easy_, caFile_, rc);
        else if (error_[0])
            r.text = error_;
        else
            r.text = curl_easy_strerror(rc);
        return r;
    }

private:
    CURL* easy_;
    CURLU* url_;
    curl_slist* list_ = nullptr;
    std::string caFile_;
    char error_[CURL_ERROR_SIZE] = {};
};

MailResult badAddress(const MailEndpoint& ep) {
    return {MailStage::Connecting, "Invalid mail server address: " + ep.host + ":" + std::to_string(ep.port)};
}

// libcurl keeps the connection of an easy handle open between transfers, so each command
// is one transfer on the same logged-in connection; cleaning the handle up sends QUIT.
class CurlPop3Session final : public Pop3Session {
public:
    explicit CurlPop3Session(const std::string& caFile) : handle_(caFile) {}
    bool open(const MailEndpoint& server, MailResult& result) {
        conversation_.pop = true;
        if (!handle_.prepare("pop3", "pop3s", server, "/", conversation_)) {
            result = badAddress(server);
            return false;
        }
        result = command("/", "NOOP", nullptr, 0);
        return result.ok();
    }

    MailResult stat(int& count) override {
        count = 0;
        MailResult r = command("/", "STAT", nullptr, 0);
        if (!r.ok()) return r;
        // "+OK <count> <size>"
        const std::string& line = conversation_.lastOk;
        size_t i = 3;
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
        if (j == i || j - i > 9) return {MailStage::Sending, "Unexpected STAT reply"};
        count = std::stoi(line.substr(i, j - i));
        return r;
    }

    MailResult top(int n, std::string& header) override {
        header.clear();
        return command("/", ("TOP " + std::to_string(n) + " 0").c_str(), &header, kMaxHeaderBytes);
    }

    MailResult retr(int n, std::string& message, size_t maxBytes) override {
        message.clear();
        return command("/" + std::to_string(n), nullptr, &message, maxBytes);
    }

    MailResult dele(int n) override { return command("/" + std::to_string(n), "DELE", nullptr, 0); }

    void quit() override { closed_ = true; }  // the handle's cleanup sends QUIT

private:
    static constexpr size_t kMaxHeaderBytes = 1024 * 1024;

    MailResult command(const std::string& path, const char* custom, std::string* body, size_t maxBytes) {
        if (closed_) return {MailStage::Sending, "POP3 session closed"};
        if (!handle_.setPath(path)) return {MailStage::Sending, "Invalid POP3 command"};
        CURL* easy = handle_.easy();
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom);
        curl_easy_setopt(easy, CURLOPT_NOBODY, body ? 0L : 1L);
        Collector collector{body, maxBytes};
        if (body) {
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onCollect);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collector);
        } else {
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onDiscard);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        }
        conversation_.lastOk.clear();
        MailResult r = handle_.perform(conversation_);
        // libcurl opens a new connection by itself when the old one is gone; marks for
        // deletion made in the old one are void then, and message numbers may differ.
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        if (loggedIn_ && connects > 0) {
            closed_ = true;
            return {MailStage::Sending, "POP3 connection lost"};
        }
        loggedIn_ = loggedIn_ || r.ok();
        if (r.ok() && collector.over)
            r = {MailStage::Sending, "Message larger than " + std::to_string(maxBytes) + " bytes"};
        return r;
    }

    Conversation conversation_;
    CurlHandle handle_;  // after the conversation: its cleanup still reports to it
    bool closed_ = false;
    bool loggedIn_ = false;
};

class CurlMailTransport final : public MailTransport {
public:
    explicit CurlMailTransport(std::string caFile = {}) : caFile_(std::move(caFile)) {}

    MailResult submit(const SmtpSubmission& s) override {
        initCurl();
        CurlHandle h(caFile_);
        Conversation conversation;
        if (!h.prepare("smtp", "smtps", s.server, "/" + greetingName(), conversation)) return badAddress(s.server);
        if (!s.server.user.empty()) curl_easy_setopt(h.easy(), CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
        std::string from = "<" + s.mailFrom + ">";
        curl_easy_setopt(h.easy(), CURLOPT_MAIL_FROM, from.c_str());
        h.setRecipients(s.recipients);
        Upload upload{&s.message};
        curl_easy_setopt(h.easy(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h.easy(), CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h.easy(), CURLOPT_READDATA, &upload);
        curl_easy_setopt(h.easy(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.message.size()));
        return h.perform(conversation);
    }

    MailResult popLogin(const MailEndpoint& server) override {
        initCurl();
        CurlHandle h(caFile_);
        Conversation conversation;
        conversation.pop = true;
        if (!h.prepare("pop3", "pop3s", server, "/", conversation)) return badAddress(server);
        // A command that touches no message, so the login is all that happens.
        curl_easy_setopt(h.easy(), CURLOPT_CUSTOMREQUEST, "NOOP");
        curl_easy_setopt(h.easy(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(h.easy(), CURLOPT_WRITEFUNCTION, onDiscard);
        return h.perform(conversation);
    }

    std::unique_ptr<Pop3Session> popOpen(const MailEndpoint& server, MailResult& result) override {
        initCurl();
        auto session = std::make_unique<CurlPop3Session>(caFile_);
        if (!session->open(server, result)) return nullptr;
        return session;
    }

private:
    std::string caFile_;
};

}  // namespace

std::shared_ptr<MailTransport> curlMailTransport() {
    static const std::shared_ptr<MailTransport> transport = std::make_shared<CurlMailTransport>();
    return transport;
}

std::shared_ptr<MailTransport> curlMailTransport(const std::string& caFile) {
    return std::make_shared<CurlMailTransport>(caFile);
}

}  // namespace kv::mail
