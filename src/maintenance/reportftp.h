// The FTP client of the HTML report, over libcurl: one connection from log-in to log-out,
// binary transfers in active mode, TLS whenever the server offers it (or required).
// Every failure throws FtpError with a text that never holds the password.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::maintenance {

class FtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FtpLogin {
    std::string host;
    int port = 21;
    std::string user;
    std::string password;
    // Refuse a server that does not offer TLS; otherwise TLS only when offered.
    bool requireTls = false;
};

class ReportFtp {
public:
    ReportFtp();
    ~ReportFtp();
    ReportFtp(const ReportFtp&) = delete;
    ReportFtp& operator=(const ReportFtp&) = delete;

    // A fresh connection to the server, logged in.
    void Login(const FtpLogin& login);
    // Changes to `folder` (relative to the log-in folder; "/..." from the root).
    void ChangeDir(const std::string& folder);
    // The names in the current folder.
    std::vector<std::string> List();
    void Upload(const std::filesystem::path& file, const std::string& name);
    void Download(const std::string& name, const std::filesystem::path& target);
    void Logout();
    bool loggedIn() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::maintenance
