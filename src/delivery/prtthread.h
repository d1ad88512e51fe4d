// The printer thread: prints received and sent faxes away from the main thread. The main
// thread queues jobs (a file and a printer) and then asks for what is queued to be printed;
// each job is printed page by page with the page printer, or, for original-size printing,
// its APF twin through the fax printer. A job's file is deleted once no queued job needs it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "delivery/tifprint.h"
#include "platform/worker.h"
#include "common/threadmsgs.h"

namespace kv::delivery {

class TPrinterThread : public evl::Worker {
public:
    // `defaultPrinter` (OPTS_PRINTERNAME) stands in for a job that names no printer;
    // `paperSize` is OPTS_PAPERSIZE: 1 to 5 choose the paper of each job, 6 prints each
    // job's APF twin at original size. `printers` defaults to the CUPS printers.
    TPrinterThread(evl::EventLoop& mainLoop, std::string defaultPrinter, int32_t paperSize,
                   std::shared_ptr<PrintTargetFactory> printers = nullptr);

    bool FaxPrinterFlag() const { return paperSize_ == 6; }
    const std::string& DefaultPrinter() const { return defaultPrinter_; }

protected:
    void execute() override;
    void handleMessage(evl::Message& message) override;

private:
    struct Job {
        std::string printer;
        std::string file;
        bool deleteAfterPrint = false;
    };

    void PrintQueuedJobs();
    void PrintPages(const Job& job);
    void PrintApfFile(const std::string& file, const std::string& printer);
    bool IsFileQueued(const std::string& path) const;
    void DeleteWhenDone(const Job& job);
    void PostBusyState(bool busy);
    void PostLogMessage(const std::string& text) { log(text); }

    std::string defaultPrinter_;
    int32_t paperSize_;
    std::shared_ptr<PrintTargetFactory> printers_;
    std::deque<Job> queue_;  // worker thread only
    // Files a finished job asked to delete while a queued job still named them.
    std::set<std::string> deleteLater_;
    bool printing_ = false;
};

}  // namespace kv::delivery
