// The automatic backup thread.
#include "maintenance/backupthread.h"

#include "maintenance/backupset.h"
#include "maintenance/threadlog.h"
#include "platform/datetime.h"
#include "platform/sharedfiles.h"
#include "common/threadmsgs.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace kv::maintenance {

namespace {
// Waits in its message loop for the start message, then makes one backup of the listed tables into
// the configured folder. RunBackup brackets the run with the busy state and turns an exception
// into a failed report, while DoBackup prepares the folder, lets BackupTableFiles do the work and
// logs the outcome. The result reaches the main thread only as a posted message.
constexpr const char* kSource = "Auto Backup Thread";
constexpr int kAutoBackupLevel = 4;
}  // namespace

std::string BackupLogTime(TDateTime t) {
    std::string time = shortTimeText(t);  // "02:05 PM"; the log shows "2:05 PM"
    // Only one leading zero goes, so "12:05 AM" stays whole. front() needs a non-empty time text.
    if (time.front() == '0') time.erase(0, 1);
    return longDateText(t) + " " + time;
}

TBackupThread::TBackupThread(evl::EventLoop& mainLoop, BackupSettings settings)
    : BackupThreadBase(kSource, mainLoop), settings_(std::move(settings)) {
    setQuitAcknowledgement(std::string(server::kWmQuitAcknowledged));
    setLogSink(server::threadMessageSink(*this));
}

void TBackupThread::execute() {
    log("Started");
    // Must come before Worker::execute, which starts the message loop.
    reportReady(evl::Message(server::WM_BACKUPREADY), std::chrono::duration_cast<Duration>(kReadyAnswerWait));
    Worker::execute();
}

void TBackupThread::handleMessage(evl::Message& message) {
    if (message.id == server::WM_STARTBACKUP) RunBackup();
}

void TBackupThread::RunBackup() {
    postBusyState(*this, true);
    log("Backup Started at: " + BackupLogTime(nowDateTime()));
    try {
        // DoBackup reports its own result on each normal return, so the handler reports only when
        // an exception cut it short. Busy is switched off on both paths.
        DoBackup();
    } catch (const std::exception& e) {
        log(std::string("Exception: ") + e.what() + " encountered");
        Report(false, 0, 0);
    }
    postBusyState(*this, false);
    log("Backup Finished at: " + BackupLogTime(nowDateTime()));
}

void TBackupThread::DoBackup() {
    const fs::path folder = settings_.targetFolder;
    std::error_code ec;
    // The folder of the day is the server's own: a link planted at its name goes (named in
    // the log) and a real folder takes its place; nothing is written or deleted through it.
    if (fs::is_symlink(folder, ec) && !sharedFolderOf(folder.string()).empty()) removeFileNoFollow(folder.string());
    // symlink_status does not follow links, so a link still at this name does not count as a
    // folder.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) {
        log("Creating directory: " + settings_.targetFolder);
        if (!makeFoldersNoFollow(settings_.targetFolder)) {
            log("Directory " + settings_.targetFolder + " COULD NOT BE CREATED");
            Report(false, 0, 0);
            return;
        }
        log("Directory " + settings_.targetFolder + " was created");
    }
    // One unreadable table does not stop the others, but the run then counts as incomplete: with
    // 10 listed and 9 copied and packed, the log says "9 files of 10 backed up" and the failed
    // report carries 9 and 10. An empty list is incomplete too.
    const BackupOutcome out = BackupTableFiles(files.get(), settings_.databaseFolder, folder, kAutoBackupLevel,
                                               OnCopyFailure::PackTheRest, [this](const BackupStep& step) {
                                                   if (step.kind == BackupStep::CopyPhase) log("Copying files...");
                                                   if (step.kind == BackupStep::Packing) log("Compressing files...");
                                               });
    for (const std::string& f : out.failures) log("Not backed up: " + f);
    const std::string counts = std::to_string(out.packed) + " files of " + std::to_string(out.listed) + " backed up";
    if (out.complete()) {
        log("Backup complete.  " + counts);
    } else {
        log("Backup incomplete.  " + counts);
    }
    Report(out.complete(), out.packed, out.listed);
}

void TBackupThread::Report(bool complete, int packed, int total) {
    if (complete)
        postToMain(evl::Message(server::WM_BACKUPCOMPLETE));
    else
        postToMain(evl::Message(server::WM_BACKUPFAILED, packed, total));
}

}  // namespace kv::maintenance
