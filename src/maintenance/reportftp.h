// The FTP client of the HTML report, over libcurl: one connection from log-in to log-out,
// binary transfers in active mode, TLS 1.2 or later whenever the server offers it (or
// required), its certificate verified unless the administrator named the server. The
// files go encrypted too where libcurl can encrypt an active-mode data connection (8.1
// and later); with an older one only the log-in and the commands are.
// Every failure throws FtpError: libcurl's error and the server's refusal, when there is
// one, in a text that never holds the password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::maintenance {

class FtpError : public std::runtime_error {
public:
    explicit FtpError(const std::string& text, bool untrustedCertificate = false)
        : std::runtime_error(text), untrustedCertificate_(untrustedCertificate) {}
    // The server's certificate or its name could not be verified.
    bool untrustedCertificate() const { return untrustedCertificate_; }

private:
    bool untrustedCertificate_;
};

struct FtpLogin {
    std::string host;
    int port = 21;
    std::string user;
    std::string password;
    // Refuse a server that does not offer TLS; otherwise TLS only when offered.
    bool requireTls = false;
    // The one server, named as in `host`, whose certificate is taken without checks (the
    // administrator's choice); empty: every certificate and host name is verified.
    std::string allowUntrustedHost;
};

class ReportFtp {
public:
    ReportFtp();
    ~ReportFtp();
    ReportFtp(const ReportFtp&) = delete;
    ReportFtp& operator=(const ReportFtp&) = delete;

    // The certificate authorities to verify servers with from the next log-in on; empty
    // (the default): the machine's bundle. A bundle that is missing or unreadable is named
    // in the failure, which counts as an unverified certificate.
    void setCaFile(const std::string& caFile);
    // A fresh connection to the server, logged in.
    void Login(const FtpLogin& login);
    // Changes to `folder` (relative to the log-in folder; "/..." from the root).
    void ChangeDir(const std::string& folder);
    // The names in the current folder.
    std::vector<std::string> List();
    // `sent`, when given, hears the bytes of the file sent so far as the transfer goes.
    void Upload(const std::filesystem::path& file, const std::string& name,
                const std::function<void(uint64_t sent)>& sent = {});
    void Download(const std::string& name, const std::filesystem::path& target);
    void Logout();
    bool loggedIn() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::maintenance
