// The report's FTP client over libcurl.
#include "maintenance/reportftp.h"

#include "mail/curlca.h"
#include "platform/sharedfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <strings.h>
#include <memory>
#include <sstream>

namespace kv::maintenance {

namespace {

// A stdio file closed however the transfer ends.
using OpenFile = std::unique_ptr<FILE, int (*)(FILE*)>;

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than 1 byte/s for this long is given up.
constexpr long kStallSeconds = 60;

size_t appendText(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Keeps the server's last complete reply line ("550 No such file or directory."), so that a
// failure can say what the server answered.
size_t keepReply(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
    if (line.size() >= 3 && digit(0) && digit(1) && digit(2) && (line.size() == 3 || line[3] == ' '))
        *static_cast<std::string*>(user) = line;
    return size * n;
}

// libcurl before 8.1 opens an active-mode data connection without TLS even after it asked
// the server to protect data ("PROT P"): the files go out in clear and the server refuses
// them. With such a libcurl only the control connection (log-in, commands) is encrypted
// and the data connection is announced as clear ("PROT C"), which the server can accept.
bool protectsActiveData() {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->version_num >= 0x080100;
}

size_t writeFile(char* data, size_t size, size_t n, void* user) {
    return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}

size_t readFile(char* data, size_t size, size_t n, void* user) {
    return std::fread(data, size, n, static_cast<FILE*>(user));
}

// libcurl's transfer progress, handed on as the bytes sent; a listener that fails ends the
// transfer rather than letting its exception through libcurl.
int uploadProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    try {
        (*static_cast<const std::function<void(uint64_t)>*>(user))(static_cast<uint64_t>(sent));
        return 0;
    } catch (...) {
        return 1;
    }
}

// One path component for the URL (an escaped "/" cannot leave the folder).
std::string escaped(CURL* curl, const std::string& part) {
    char* e = curl_easy_escape(curl, part.c_str(), static_cast<int>(part.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

}  // namespace

struct ReportFtp::Impl {
    CURL* curl = nullptr;
    FtpLogin login;
    std::string base;    // ftp://host:port/
    std::string folder;  // escaped, ending in "/" unless empty
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string reply;  // the server's last reply line in the current request
    std::string caFile;  // empty: the machine's bundle

    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }

    // libcurl's error, then what the server answered when it refused; for a failed log-in
    // without such an answer, libcurl's detail (the certificate problem, the refused
    // connection). Later on the detail can mislead: libcurl keeps the first message of a
    // request there, and on an accepted data connection that is a remark that ended nothing.
    // Never the password.
    std::string errorText(CURLcode code, bool loggingIn = false) const {
        if (code == CURLE_SSL_CACERT_BADFILE) return kv::mail::MissingCaBundleText(curl, caFile, code);
        std::string text = curl_easy_strerror(code);
        std::string detail = errorBuffer;
        while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
        if (!reply.empty() && reply[0] >= '4')
            text += " (server reply: " + reply + ")";
        else if (loggingIn && !detail.empty() && detail != text)
            text += " (" + detail + ")";
        if (!login.password.empty())
            for (size_t at; (at = text.find(login.password)) != std::string::npos;) text.replace(at, login.password.size(), "*****");
        return text;
    }

    // Runs `url` with the options set, then resets the per-request ones.
    CURLcode run(const std::string& url) {
        errorBuffer[0] = 0;
        reply.clear();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 0L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(-1));
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
        return rc;
    }

    void perform(const std::string& url) {
        const CURLcode rc = run(url);
        if (rc != CURLE_OK) throw FtpError(errorText(rc), kv::mail::CertificateFailure(rc));
    }

    void require() const {
        if (!curl) throw FtpError("Not logged in");
    }
};

ReportFtp::ReportFtp() : impl_(std::make_unique<Impl>()) {}
ReportFtp::~ReportFtp() = default;

bool ReportFtp::loggedIn() const { return impl_->curl != nullptr; }

void ReportFtp::setCaFile(const std::string& caFile) { impl_->caFile = caFile; }

void ReportFtp::Login(const FtpLogin& login) {
    Logout();
    Impl& m = *impl_;
    m.login = login;
    m.curl = curl_easy_init();
    if (!m.curl) throw FtpError("Out of memory");
    CURL* c = m.curl;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m.errorBuffer);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(c, CURLOPT_USERNAME, login.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, login.password.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keepReply);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &m.reply);
    // TLS when the server offers it, required when the administrator says so.
    const bool protectData = protectsActiveData();
    long tls = login.requireTls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_TRY);
    if (!protectData) tls = long(CURLUSESSL_CONTROL);
    curl_easy_setopt(c, CURLOPT_USE_SSL, tls);
    curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    const bool untrusted =
        !login.allowUntrustedHost.empty() && strcasecmp(login.allowUntrustedHost.c_str(), login.host.c_str()) == 0;
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, untrusted ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, untrusted ? 0L : 2L);
    if (!m.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_FTPPORT, "-");  // active mode
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_ACCEPTTIMEOUT_MS, kConnectTimeoutSeconds * 1000L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, long(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    m.base = "ftp://" + login.host + ":" + std::to_string(login.port) + "/";
    m.folder.clear();
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    CURLcode rc = m.run(m.base);
    if (rc == CURLE_USE_SSL_FAILED && !protectData && !login.requireTls) {
        // The server offers no TLS and the administrator did not require it.
        curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_NONE));
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        rc = m.run(m.base);
    }
    if (rc != CURLE_OK) {
        FtpError error(m.errorText(rc, true), kv::mail::CertificateFailure(rc));
        Logout();
        throw error;
    }
}

void ReportFtp::ChangeDir(const std::string& folder) {
    Impl& m = *impl_;
    m.require();
    std::string path;
    std::string part;
    std::istringstream in(folder);
    bool first = true;
    const bool absolute = !folder.empty() && folder.front() == '/';
    if (absolute) path = "%2F";
    while (std::getline(in, part, '/')) {
        if (part.empty()) continue;
        if (!path.empty() && !(first && absolute)) path += "/";
        path += escaped(m.curl, part);
        first = false;
    }
    if (!path.empty()) path += "/";
    curl_easy_setopt(m.curl, CURLOPT_NOBODY, 1L);
    m.perform(m.base + path);
    m.folder = path;
}

std::vector<std::string> ReportFtp::List() {
    Impl& m = *impl_;
    m.require();
    std::string listing;
    curl_easy_setopt(m.curl, CURLOPT_DIRLISTONLY, 1L);
    curl_easy_setopt(m.curl, CURLOPT_WRITEFUNCTION, appendText);
    curl_easy_setopt(m.curl, CURLOPT_WRITEDATA, &listing);
    m.perform(m.base + m.folder);
    std::vector<std::string> names;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

void ReportFtp::Upload(const std::filesystem::path& file, const std::string& name,
                       const std::function<void(uint64_t sent)>& sent) {
    Impl& m = *impl_;
    m.require();
    const OpenFile f(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!f) throw FtpError("Cannot open " + file.string());
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    curl_easy_setopt(m.curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(m.curl, CURLOPT_READFUNCTION, readFile);
    curl_easy_setopt(m.curl, CURLOPT_READDATA, f.get());
    if (!ec) curl_easy_setopt(m.curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    if (sent) {
        curl_easy_setopt(m.curl, CURLOPT_XFERINFOFUNCTION, uploadProgress);
        curl_easy_setopt(m.curl, CURLOPT_XFERINFODATA, &sent);
        curl_easy_setopt(m.curl, CURLOPT_NOPROGRESS, 0L);
    }
    m.perform(m.base + m.folder + escaped(m.curl, name));
}

void ReportFtp::Download(const std::string& name, const std::filesystem::path& target) {
    Impl& m = *impl_;
    m.require();
    // The target lies in the report's work folder in the data folder: a link at its name
    // goes itself and the file is made new, never written through a link.
    removeFileNoFollow(target.string());
    const int fd = openNoFollow(target.string(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    const OpenFile f(fd >= 0 ? ::fdopen(fd, "wb") : nullptr, &std::fclose);
    if (fd >= 0 && !f) ::close(fd);
    if (!f) throw FtpError("Cannot create " + target.string());
    curl_easy_setopt(m.curl, CURLOPT_WRITEFUNCTION, writeFile);
    curl_easy_setopt(m.curl, CURLOPT_WRITEDATA, f.get());
    m.perform(m.base + m.folder + escaped(m.curl, name));
}

void ReportFtp::Logout() {
    Impl& m = *impl_;
    if (m.curl) {
        curl_easy_cleanup(m.curl);  // sends QUIT on the open connection
        m.curl = nullptr;
    }
    m.folder.clear();
}

}  // namespace kv::maintenance
