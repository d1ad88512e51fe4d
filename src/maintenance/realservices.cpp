// The factory of the real maintenance threads.
#include "maintenance/realservices.h"

#include "maintenance/archivethread.h"
#include "maintenance/backupthread.h"
#include "maintenance/htmlthread.h"
#include "maintenance/threadpurge.h"

namespace kv::maintenance {

// Builds the concrete maintenance threads and hands them out under the base types the caller works
// with. Each call constructs a new object from the given event loop and settings and gives its
// ownership to the caller; the factory keeps no state and no reference to what it made.
std::shared_ptr<evl::Worker> RealMaintenanceServices::MakePurgeIncomingThread(evl::EventLoop& loop,
                                                                              const PurgeSettings& s) {
    return std::make_shared<TPurgeIncomingThread>(loop, s);
}

std::shared_ptr<evl::Worker> RealMaintenanceServices::MakePurgeOutgoingThread(evl::EventLoop& loop,
                                                                              const PurgeSettings& s) {
    return std::make_shared<TPurgeOutgoingThread>(loop, s);
}

std::shared_ptr<BackupThreadBase> RealMaintenanceServices::MakeBackupThread(evl::EventLoop& loop,
                                                                           const BackupSettings& s) {
    return std::make_shared<TBackupThread>(loop, s);
}

// THtmlThread takes its settings by value, so later changes to the caller's settings don't reach a
// thread already made. The loop is passed on by reference.
std::shared_ptr<HtmlThreadBase> RealMaintenanceServices::MakeHtmlThread(evl::EventLoop& loop, const HtmlSettings& s) {
    return std::make_shared<THtmlThread>(loop, s);
}

std::shared_ptr<evl::Worker> RealMaintenanceServices::MakeArchiveThread(evl::EventLoop& loop,
                                                                       const ArchiveSettings& s) {
    return std::make_shared<TArchiveThread>(loop, s);
}

}  // namespace kv::maintenance
