// The automatic backup thread: reports ready (and waits for the answer, so the file list
// exists before the main thread fills it), then on the work message snapshots the listed
// table files into the dated backup folder and packs them into the backup set. Every run
// ends with the complete or the failed report, so the schedule can always run again.
#pragma once

#include "maintenance/services.h"
#include "platform/datetime.h"

#include <string>

namespace kv::maintenance {

class TBackupThread : public BackupThreadBase {
public:
    TBackupThread(evl::EventLoop& mainLoop, BackupSettings settings);

    // How long the ready report waits for the main thread's answer.
    static constexpr auto kReadyAnswerWait = std::chrono::seconds(10);

protected:
    void execute() override;
    void handleMessage(evl::Message& message) override;

private:
    void RunBackup();
    // Creates the folder, snapshots, packs and reports.
    void DoBackup();
    void Report(bool complete, int packed, int total);

    BackupSettings settings_;
};

// The date and time as the backup's log lines give them: "Tuesday, December 15, 2026 10:30 AM".
std::string BackupLogTime(TDateTime t);

}  // namespace kv::maintenance
