// The HTML report thread: on each update request it selects the received faxes, makes
// the images not yet published, publishes them and the page (by FTP or into a network
// folder), mails the contacts when the page changed, and always answers with the
// finished message.
#pragma once

#include "maintenance/htmlreport.h"
#include "maintenance/reportftp.h"
#include "maintenance/services.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kv::maintenance {

class THtmlThread : public HtmlThreadBase {
public:
    THtmlThread(evl::EventLoop& mainLoop, HtmlSettings settings);

    const std::filesystem::path& workFolder() const { return workFolder_; }
    const std::filesystem::path& pagePath() const { return pagePath_; }

protected:
    void execute() override;
    void handleMessage(evl::Message& message) override;

private:
    void SetReportFileName(const std::string& name);
    void UpdateHtmlReport();
    void ConnectReportFtp();
    void WriteReportImages(db::Database& db);
    void SendReportNotifications();
    void DeleteTempFiles();
    // Logs in and changes to the report's folder; throws on failure.
    void OpenFtpFolder();
    // Copies into the network folder, replacing a file there; throws on failure.
    void CopyToNetwork(const std::filesystem::path& file);

    HtmlSettings settings_;
    HtmlPageStyle style_;
    std::filesystem::path workFolder_, pagePath_, oldPagePath_;
    ReportKeys keys_;
    std::vector<std::string> published_;
    std::vector<std::filesystem::path> newImages_;
    std::vector<std::filesystem::path> tempFiles_;
    ReportFtp ftp_;
};

}  // namespace kv::maintenance
