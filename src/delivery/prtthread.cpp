// The printer thread: its queue, the print run and the deletion of printed files.
#include "delivery/prtthread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fax/imaging/faxprinter.h"
#include "storage/funcs.h"

namespace fs = std::filesystem;

namespace kv::delivery {

namespace {

constexpr const char* kJobTitle = "Korvel Fax Server";

// One step below normal, for this thread only.
void lowerThreadPriority() {
    // On Linux each thread has its own nice value, and PRIO_PROCESS accepts a thread id, so the
    // other threads of the process keep their priority.
    const auto tid = id_t(::syscall(SYS_gettid));
    // getpriority may return -1 as a real nice value, so only errno tells a failure, and it must
    // be cleared before the call.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    // A higher nice value means a lower priority: 0 becomes 1.
    if (errno == 0) ::setpriority(PRIO_PROCESS, tid, now + 1);
}

// The comparison is on text alone, so it also works for files already deleted: "/a/./b.tif" and
// "/a/x/../b.tif" both give "/a/b.tif". Links are not resolved.
std::string sameFileKey(const std::string& path) {
    return fs::path(path).lexically_normal().string();
}

}  // namespace

TPrinterThread::TPrinterThread(evl::EventLoop& mainLoop, std::string defaultPrinter, int32_t paperSize,
                               std::shared_ptr<PrintTargetFactory> printers)
    : Worker(std::string(server::kPrinterThreadSource), mainLoop),
      defaultPrinter_(std::move(defaultPrinter)),
      paperSize_(paperSize),
      printers_(printers ? std::move(printers) : SystemPrinters()) {}

void TPrinterThread::execute() {
    lowerThreadPriority();
    printing_ = false;
    PostLogMessage("Printer Thread Started");
    reportReady();
    evl::Message m;
    while (getMessage(m)) {
        // The handler sits inside the loop, so a failed print costs one message and not the
        // thread.
        try {
            handleMessage(m);
        } catch (const std::exception& e) {
            PostLogMessage(std::string("Print Thread Exception: ") + e.what());
        } catch (...) {
            PostLogMessage("Print Thread Exception: unknown error");
        }
    }
    // Jobs still queued are dropped; their files stay.
    queue_.clear();
}

void TPrinterThread::handleMessage(evl::Message& message) {
    switch (message.id) {
    case server::WM_ADDPRINTJOB: {
        // The payload belongs to this thread from here on; a message without a record is ignored.
        auto record = message.takePayload<server::TPrinterRecord>();
        if (!record) return;
        // Queueing prints nothing: jobs collect here until WM_PROCESSPRINTJOBS arrives.
        queue_.push_back({record->printer, record->file, record->deleteAfterPrint});
        PostLogMessage("Printer Thread: WM_ADDPRINTJOB Acknowledged, Job Count: " + std::to_string(queue_.size()));
        break;
    }
    case server::WM_PROCESSPRINTJOBS: {
        if (!queue_.empty()) {
            PostBusyState(true);
            printing_ = true;
            // Idle is reported also when a job fails, or the thread would show busy for good.
            struct Idle {
                TPrinterThread* t;
                ~Idle() {
                    t->printing_ = false;
                    t->PostBusyState(false);
                }
            } idle{this};
            // If a job throws, the jobs behind it stay queued until the next WM_PROCESSPRINTJOBS,
            // and the acknowledgement below is not logged.
            PrintQueuedJobs();
        }
        PostLogMessage("Printer Thread: WM_PROCESSPRINTJOBS Acknowledged, Job Count: " +
                       std::to_string(queue_.size()));
        break;
    }
    default:
        break;
    }
}

void TPrinterThread::PrintQueuedJobs() {
    while (!queue_.empty()) {
        // The job leaves the queue before it is printed, so IsFileQueued sees only the jobs still
        // to come. Left in the queue, it would count as a user of its own file and block the
        // deletion.
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (job.printer.empty()) job.printer = defaultPrinter_;
        if (FaxPrinterFlag())
            PrintApfFile(job.file, job.printer);
        else
            PrintPages(job);
        DeleteWhenDone(job);
    }
}

void TPrinterThread::PrintPages(const Job& job) {
    if (!fs::exists(job.file)) {
        PostLogMessage("Printer Thread: " + job.file + " does not exist");
        return;
    }
    TDibGraphicPrinter printer(printers_);
    printer.PrinterName = job.printer;
    printer.Title = kJobTitle;
    auto pages = fax::OpenImagePages(job.file);
    const int count = pages->PageCount();
    for (int i = 1; i <= count; ++i) {
        fax::TImagePage page = pages->Page(i);
        // The first page's height chooses the paper for the whole job.
        if (i == 1) printer.Media = MediaForPaperCode(ChoosePaperSize(page.Height(), paperSize_));
        printer.SetPrintMode(1);
        // For three pages the flags FirstPage, LastPage, NewPage run 100, 001, with 001 split over
        // pages two and three as NewPage, then LastPage with NewPage; a single page is both first
        // and last.
        printer.FirstPage = i == 1;
        printer.LastPage = i == count;
        printer.NewPage = i > 1;
        printer.PrintGraphic(page);
        PostLogMessage("Printer Thread: " + job.file + " printed to: " + job.printer);
    }
}

// The twin has the job file's name with another extension: "/f/1.tif" prints "/f/1.apf". It is
// deleted here whatever the job's deleteAfterPrint says, which concerns only the job's own file.
void TPrinterThread::PrintApfFile(const std::string& file, const std::string& printer) {
    const std::string twin = fs::path(file).replace_extension(".apf").string();
    if (!fs::exists(twin)) {
        PostLogMessage("Apf file: " + twin + " does not exist");
        return;
    }
    fax::TFxFaxPrinter faxPrinter;
    faxPrinter.FaxHeader.Enabled = false;
    faxPrinter.FaxFooter.Enabled = false;
    faxPrinter.PrintScale = fax::psNone;
    faxPrinter.Caption = kJobTitle;
    faxPrinter.SetFileName(twin);
    // The job's own printer, as on the page path; the printer's own paper at true size.
    auto target = printers_->MakeTarget(SelectPrinterByName(*printers_, printer), CupsJobSettings{});
    faxPrinter.SetTarget(target.get());
    faxPrinter.PrintFaxFile();
    // The same fax queued for further printers needs its twin still.
    if (!IsFileQueued(file)) ForceDeleteFile(twin);
}

bool TPrinterThread::IsFileQueued(const std::string& path) const {
    const std::string key = sameFileKey(path);
    for (const auto& job : queue_)
        if (sameFileKey(job.file) == key) return true;
    return false;
}

// Runs after each job that did not throw, also when its file was missing. Say one file is queued
// for printers A and B and only A's job asks for deletion: after A the key is remembered because B
// still needs the file, and after B it is deleted although B did not ask.
void TPrinterThread::DeleteWhenDone(const Job& job) {
    const std::string key = sameFileKey(job.file);
    if (job.deleteAfterPrint) deleteLater_.insert(key);
    if (deleteLater_.count(key) && !IsFileQueued(job.file)) {
        deleteLater_.erase(key);
        ForceDeleteFile(job.file);
    }
}

void TPrinterThread::PostBusyState(bool busy) {
    // The thread id goes along so that the receiver can tell which worker changed state.
    postToMain(evl::Message(busy ? server::WM_THREADBUSY : server::WM_THREADIDLE, intptr_t(threadId())));
}

}  // namespace kv::delivery
