// What the server core needs of the maintenance threads: the settings each one is made
// with, the two lists handed over after a ready report, and one factory that makes them.
// The core starts, feeds and stops them through `evl::Worker` alone, so fakes stand in.
#pragma once

#include "mail/mailaccount.h"
#include "platform/evl.h"
#include "platform/worker.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::maintenance {

// One purge run (incoming or outgoing).
struct PurgeSettings {
    std::string dataFolder;
    int32_t ageInDays = 0;  // IncomingFaxAgeInDays / OutgoingFaxAgeInDays
};

// One automatic backup.
struct BackupSettings {
    std::string databaseFolder;
    std::string targetFolder;  // GetAutoBackupFolder()
};

struct ArchiveSettings {
    std::string archiveName;    // AutoArchiveName
    std::string archiveFolder;  // GetArchivePath(AutoArchiveName)
    bool archiveSent = false;
    int32_t sentDays = 0;
    bool archiveRecv = false;
    int32_t recvDays = 0;
    std::string databaseFolder;
};

// The automatic HTML report. Passwords decoded.
struct HtmlSettings {
    std::string databaseFolder;
    std::string ftpAddress, ftpUser, ftpPassword, ftpPath;
    int32_t ftpPort = 0;
    bool ftpUpload = true;  // not HTMLWebOnNetwork
    std::string netPath;    // HTMLNetPath, set only when not uploading
    std::string webUrl;
    std::string reportFile;  // HTMLFile; also fixes the thread's work folder
    bool ftpRequireTls = false;  // HTMLFTPRequireTLS: no upload without TLS
    std::string ftpAllowUntrustedHost;  // HTMLFTPAllowUntrustedHost: its certificate taken unchecked
    // The page's look, copied when the thread is made.
    std::string company, font = "Tahoma", color = "#0000FF";
    bool tableBorder = false;
    kv::mail::MailerSettings mail;  // section F2Email
};

// A list the main thread hands a running thread after its ready report: the backup's
// files, the report's notification addresses. Guarded, since the two threads meet here.
class HandedList {
public:
    void set(std::vector<std::string> items) {
        std::lock_guard<std::mutex> g(mutex_);
        items_ = std::move(items);
    }
    std::vector<std::string> get() const {
        std::lock_guard<std::mutex> g(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
};

// The backup thread: the main thread fills its file list after the ready report and before
// WM_STARTBACKUP.
class BackupThreadBase : public evl::Worker {
public:
    using evl::Worker::Worker;
    HandedList files;
};

// The HTML report thread: the main thread gives it the contact list after the ready report.
class HtmlThreadBase : public evl::Worker {
public:
    using evl::Worker::Worker;
    HandedList contacts;
};

// Makes the maintenance threads, not started, with their quit acknowledgement set as
// their class answers (backup "WM_QUIT Acknowledged", archive and report "Quit
// Acknowledged", purges none); the core writes the thread window and log sink and starts
// them. A thread logs through Worker::log and reports with reportReady and postToMain.
class MaintenanceServices {
public:
    virtual ~MaintenanceServices() = default;

    virtual std::shared_ptr<evl::Worker> MakePurgeIncomingThread(evl::EventLoop& loop, const PurgeSettings& s) = 0;
    virtual std::shared_ptr<evl::Worker> MakePurgeOutgoingThread(evl::EventLoop& loop, const PurgeSettings& s) = 0;
    virtual std::shared_ptr<BackupThreadBase> MakeBackupThread(evl::EventLoop& loop, const BackupSettings& s) = 0;
    virtual std::shared_ptr<evl::Worker> MakeArchiveThread(evl::EventLoop& loop, const ArchiveSettings& s) = 0;
    virtual std::shared_ptr<HtmlThreadBase> MakeHtmlThread(evl::EventLoop& loop, const HtmlSettings& s) = 0;
};

// Makes no maintenance thread: the server core runs without purge, backup, archive and
// report threads (tests and benchmarks of the core).
class NoMaintenanceThreads : public MaintenanceServices {
public:
    std::shared_ptr<evl::Worker> MakePurgeIncomingThread(evl::EventLoop&, const PurgeSettings&) override { return {}; }
    std::shared_ptr<evl::Worker> MakePurgeOutgoingThread(evl::EventLoop&, const PurgeSettings&) override { return {}; }
    std::shared_ptr<BackupThreadBase> MakeBackupThread(evl::EventLoop&, const BackupSettings&) override { return {}; }
    std::shared_ptr<evl::Worker> MakeArchiveThread(evl::EventLoop&, const ArchiveSettings&) override { return {}; }
    std::shared_ptr<HtmlThreadBase> MakeHtmlThread(evl::EventLoop&, const HtmlSettings&) override { return {}; }
};

}  // namespace kv::maintenance
