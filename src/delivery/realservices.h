// The delivery threads the running server uses: the sent- and received-fax updaters, the
// mailer, the printer and the mail gateway, and the receipt builders, behind the factory the server core
// starts them through. Tests of the core use fakes in its place.
#pragma once

#include "delivery/services.h"

#include <string>

namespace kv::delivery {

class RealDeliveryServices : public DeliveryServices {
public:
    std::shared_ptr<evl::Worker> MakeMailerThread(evl::EventLoop& loop, const mail::MailerSettings& s) override;
    std::shared_ptr<evl::Worker> MakePrinterThread(evl::EventLoop& loop, const PrinterSettings& s) override;
    std::shared_ptr<evl::Worker> MakeSUpdaterThread(evl::EventLoop& loop, const SUpdaterSettings& s) override;
    std::shared_ptr<evl::Worker> MakeRUpdaterThread(evl::EventLoop& loop, const RUpdaterSettings& s) override;
    std::shared_ptr<evl::Worker> MakeRemoteAssistantThread(evl::EventLoop& loop,
                                                           const RemoteAssistantSettings& s) override;
    bool MakeIncomingReceipt(std::unique_ptr<server::TIReceiptRecord> record, const std::string& tiffFile,
                             bool receipt, bool printFax, std::string& error) override;
    bool MakeOutgoingReceipt(std::unique_ptr<server::TOReceiptRecord> record, const std::string& tiffFile,
                             bool receipt, bool printFax, std::string& error) override;
};

}  // namespace kv::delivery
