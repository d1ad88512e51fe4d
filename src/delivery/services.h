// What the server core needs of the delivery threads: the settings each one is made with,
// one factory that makes them, and the receipt builders. The core starts, feeds and stops
// the threads through `evl::Worker` alone, so it runs against these or against fakes.
#pragma once

#include "common/threadmsgs.h"
#include "mail/mailaccount.h"
#include "platform/evl.h"
#include "platform/worker.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv::delivery {

struct PrinterSettings {
    std::string defaultPrinter;  // OPTS_PRINTERNAME
    bool actualSize = false;     // OPTS_PAPERSIZE = 6: print each job's APF file unscaled
    int paperSize = 0;           // OPTS_PAPERSIZE: the paper of scaled prints (1 letter, 2 A4, 3 legal ...)
};

// One sender's updater.
struct SUpdaterSettings {
    int modemNumber = 0;
    std::string dataFolder;  // DataPath
    std::string workFolder;  // DataPath joined with "SUpdater" + modem, made by the core
    bool saveToFolder = false;          // OPTS_SAVEOUTGOINGTOFOLDER
    std::string folderName;             // OPTS_SAVEOUTGOINGFOLDERNAME
    bool nameFolders = false;           // OPTS_USEOUTGOINGNAMEFOLDERS
    bool datedSubfolders = false;       // OPTS_USEOUTGOINGSUBFOLDERS
    bool keepProcessedJobs = false;     // OPTS_KEEPPROCESSEDJOBS
    bool saveAsPdf = false;             // OPTS_USEOUTGOINGPDFFORMAT
    bool printAcknowledgement = false;  // OPTS_PRINTACKNOWLEDGEMENT
    bool acknowledgeOkOnly = false;     // OPTS_PRINTACKOKONLY
    std::string printer;                // OPTS_PRINTERNAME
    bool useSerial = false;             // OutUseSerial
    int32_t serial = 0;                 // OutSerial
};

// One receiver's updater.
struct RUpdaterSettings {
    int modemNumber = 0;
    std::string dataFolder;  // DataPath
    std::string workBase;    // DataPath again
    bool splitPages = false;
    bool saveAllPages = true;  // not NoSaveAllPages
};

// Section "Remote Assistant", as the mail-gateway thread is made with it. Passwords decoded.
struct RemoteAssistantSettings {
    std::string tempFolder;
    std::string dataFolder;
    std::string popHost, popUser, popPassword;
    int32_t popPort = 0;
    bool useSsl = false;
    std::string popAddress;
    std::string smtpHost;
    int32_t smtpPort = 0;
    std::string smtpFromMail, smtpUser, smtpPassword;
    bool smtpLogin = false;      // SmtpAuth = 1
    bool popBeforeSmtp = false;  // SmtpAuth = 2
    int32_t maxPages = 0;        // MaxPages: pages one gateway fax may have (0: the default)
};

// Makes the delivery threads and builds receipts. Each Make call returns a thread that is
// not started yet, with its quit acknowledgement set as its class answers (updaters
// "WM_QUIT Acknowledged", mailer and mail gateway "Quit Acknowledged", printer none); the
// core writes the thread window and the log sink into it and starts it. A thread logs
// through Worker::log (the sink posts WM_THREADMESSAGE under its name) and reports to
// threadWindow() by Worker::postToMain.
class DeliveryServices {
public:
    virtual ~DeliveryServices() = default;

    virtual std::shared_ptr<evl::Worker> MakeMailerThread(evl::EventLoop& loop, const mail::MailerSettings& s) = 0;
    // The printer thread runs one priority step below normal.
    virtual std::shared_ptr<evl::Worker> MakePrinterThread(evl::EventLoop& loop, const PrinterSettings& s) = 0;
    virtual std::shared_ptr<evl::Worker> MakeSUpdaterThread(evl::EventLoop& loop, const SUpdaterSettings& s) = 0;
    virtual std::shared_ptr<evl::Worker> MakeRUpdaterThread(evl::EventLoop& loop, const RUpdaterSettings& s) = 0;
    virtual std::shared_ptr<evl::Worker> MakeRemoteAssistantThread(evl::EventLoop& loop,
                                                                   const RemoteAssistantSettings& s) = 0;

    // Puts the receipt page of a received (sent) fax into `tiffFile`: as an added page when
    // the fax is printed, in place of the image when not. The record is always consumed;
    // false with `error` set when building failed.
    virtual bool MakeIncomingReceipt(std::unique_ptr<server::TIReceiptRecord> record, const std::string& tiffFile,
                                     bool receipt, bool printFax, std::string& error) = 0;
    virtual bool MakeOutgoingReceipt(std::unique_ptr<server::TOReceiptRecord> record, const std::string& tiffFile,
                                     bool receipt, bool printFax, std::string& error) = 0;
};

}  // namespace kv::delivery
