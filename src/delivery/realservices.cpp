// The factory of the real delivery threads.
#include "delivery/realservices.h"

#include "delivery/prtthread.h"
#include "delivery/rathread.h"
#include "delivery/receiptmaker.h"
#include "delivery/rupdater.h"
#include "delivery/smtpthread.h"
#include "delivery/supdater.h"
#include "storage/settings.h"

namespace kv::delivery {

std::shared_ptr<evl::Worker> RealDeliveryServices::MakeMailerThread(evl::EventLoop& loop, const mail::MailerSettings& s) {
    // The host exempt from the certificate check is not part of the mailer settings, so it is read
    // from the global settings at this moment; a later change reaches the next mailer thread made,
    // not this one.
    return std::make_shared<TSmtpThread>(loop, s, Settings().F2EmailAllowUntrustedHost);
}

std::shared_ptr<evl::Worker> RealDeliveryServices::MakePrinterThread(evl::EventLoop& loop, const PrinterSettings& s) {
    // The settings carry only whether jobs print at original size; other paper choices
    // take the printer's default.
    return std::make_shared<TPrinterThread>(loop, s.defaultPrinter, s.actualSize ? 6 : s.paperSize);
}

std::shared_ptr<evl::Worker> RealDeliveryServices::MakeSUpdaterThread(evl::EventLoop& loop, const SUpdaterSettings& s) {
    return std::make_shared<TSUpdaterThread>(loop, s);
}

std::shared_ptr<evl::Worker> RealDeliveryServices::MakeRUpdaterThread(evl::EventLoop& loop, const RUpdaterSettings& s) {
    return std::make_shared<TRUpdaterThread>(loop, s);
}

std::shared_ptr<evl::Worker> RealDeliveryServices::MakeRemoteAssistantThread(evl::EventLoop& loop,
                                                                             const RemoteAssistantSettings& s) {
    // Leaves the transport at its default and calls none of the setters, so the thread runs with a
    // 100 ms pace, three conversion tries and a 64 MiB mail limit, and no host is exempt from the
    // certificate check.
    return std::make_shared<TRAThread>(loop, s);
}

bool RealDeliveryServices::MakeIncomingReceipt(std::unique_ptr<server::TIReceiptRecord> record,
                                               const std::string& tiffFile, bool receipt, bool printFax,
                                               std::string& error) {
    // The namespace prefix is needed: without it the name would find this member function and call
    // itself. Ownership of the record passes on to the builder.
    return delivery::MakeIncomingReceipt(std::move(record), tiffFile, receipt, printFax, error);
}

bool RealDeliveryServices::MakeOutgoingReceipt(std::unique_ptr<server::TOReceiptRecord> record,
                                               const std::string& tiffFile, bool receipt, bool printFax,
                                               std::string& error) {
    // Qualified for the same reason as the incoming one. The text in error has a meaning only when
    // the result is false.
    return delivery::MakeOutgoingReceipt(std::move(record), tiffFile, receipt, printFax, error);
}

}  // namespace kv::delivery
