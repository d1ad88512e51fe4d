// The maintenance threads the running server uses, behind the factory the server core
// starts them through: the purge, backup, archive and HTML report threads. Tests of the
// core use fakes instead.
#pragma once

#include "maintenance/services.h"

namespace kv::maintenance {

class RealMaintenanceServices : public MaintenanceServices {
public:
    std::shared_ptr<evl::Worker> MakePurgeIncomingThread(evl::EventLoop& loop, const PurgeSettings& s) override;
    std::shared_ptr<evl::Worker> MakePurgeOutgoingThread(evl::EventLoop& loop, const PurgeSettings& s) override;
    std::shared_ptr<BackupThreadBase> MakeBackupThread(evl::EventLoop& loop, const BackupSettings& s) override;
    std::shared_ptr<evl::Worker> MakeArchiveThread(evl::EventLoop& loop, const ArchiveSettings& s) override;
    std::shared_ptr<HtmlThreadBase> MakeHtmlThread(evl::EventLoop& loop, const HtmlSettings& s) override;
};

}  // namespace kv::maintenance
