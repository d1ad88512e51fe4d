// Fixtures of the HTML report tests: received faxes with a real fax image in their row,
// and a loopback FTP server (pyftpdlib) started by the test and stopped after it.
#pragma once

#include "maint_support.h"

#include "storage/dbtable.h"
#include "storage/zipblob.h"
#include "support/childprocess.h"
#include "support/stripedapf.h"

#include <fstream>
#include <sstream>

namespace kvtest {

struct ReceivedFax {
    std::string date = "2024-03-05";  // RF_DATERECV
    std::string time = "14:07:09";    // RF_TIMERECV
    std::string from = "555 1234";
    std::string result = "OK";
    int pages = 1;
    std::string duration = "00:01:05";
    int modem = 3;
};

// Adds the fax with a one-page image; its key.
inline int64_t addReceivedFax(const std::filesystem::path& folder, const ReceivedFax& f) {
    kv::db::Database db(folder);
    db.execute({"kvsrecv"},
               "INSERT INTO kvsrecv (RF_DATERECV, RF_TIMERECV, RF_RECVFROM, RF_RESULT, RF_PAGESINFAX, RF_DURATION, "
               "RF_MODEMRECEIVER) VALUES (?, ?, ?, ?, ?, ?, ?)",
               {f.date, f.time, f.from, f.result, f.pages, f.duration, f.modem});
    const int64_t key = db.select({"kvsrecv"}, "SELECT max(RF_INDEX) FROM kvsrecv")[0][0].asInt();
    const std::filesystem::path apf = folder / ("fax" + std::to_string(key) + ".apf");
    writeStripedApf(apf.string(), f.pages, 40);
    kv::db::Table t(db, "kvsrecv");
    t.open();
    EXPECT_TRUE(t.locate("RF_INDEX", key));
    EXPECT_TRUE(kv::db::CompressFileToBlob(t, "RF_APFBLOB", apf));
    t.post();
    std::filesystem::remove(apf);
    return key;
}

inline std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> fileNames(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The FTP server: user "webuser", the password below, home folder home().
class FtpServer {
public:
    static constexpr const char* kUser = "webuser";
    static constexpr const char* kPassword = "Ftp-Pw-3e8d51";

    // With a certificate and key the server offers TLS (AUTH TLS).
    explicit FtpServer(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {}) {
        std::filesystem::create_directories(home());
        std::vector<std::string> args = {"/usr/bin/python3", (sourceDir() / "tests/maintenance/ftp_server.py").string(),
                                         "--dir", dir_.path().string(), "--home", home().string(), "--user", kUser,
                                         "--password", kPassword, "--max-seconds", "240"};
        if (!cert.empty()) args.insert(args.end(), {"--cert", cert.string(), "--key", key.string()});
        process_.start(args, dir_.path() / "server.log");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!std::filesystem::exists(dir_.path() / "port")) {
            if (process_.exited() || std::chrono::steady_clock::now() > end)
                throw std::runtime_error("FTP test server did not start: " + fileText(dir_.path() / "server.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port_ = std::stoi(fileText(dir_.path() / "port"));
    }
    int port() const { return port_; }
    std::filesystem::path home() const { return dir_.path() / "home"; }
    // Names of the files stored so far, in order.
    std::vector<std::string> stored() const {
        std::vector<std::string> out;
        std::istringstream in(fileText(dir_.path() / "stored"));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) out.push_back(l);
        return out;
    }

private:
    TempDir dir_{"kvftp"};
    ChildProcess process_;
    int port_ = 0;
};

}  // namespace kvtest
