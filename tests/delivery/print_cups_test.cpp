// The printer thread against a real CUPS scheduler: a cupsd of the test's own (private
// configuration, spool and logs in a temp folder, listening on a private socket) with two
// queues whose device stores each job's PDF, a two-page fax printed to one queue by name
// and to an unknown name, which lands on the default queue.
#include "delivery/prtthread.h"

#include "print_support.h"
#include "support/cupsd.h"
#include "support/tempdir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

using namespace kv;
using namespace kv::delivery;
using namespace kvtest;
using namespace std::chrono_literals;

namespace {

TEST(PrintCups, TwoPageFaxByQueueNameAndAnUnknownNameOnTheDefaultQueue) {
    ASSERT_EQ(CupsMissing(), "");
    TempDir dir("kvcups");
    CupsDaemon cups(dir.path(), {"kvfax", "FrontDesk"});
    ASSERT_TRUE(cups.Start()) << cups.Log();
    CupsClientEnv env(cups.Socket(), dir.path());

    const fs::path fax = dir / "fax.tif";
    writeTiff(fax, {framedPage(1728, 2200, 1), framedPage(1728, 2200, 2)});

    evl::EventLoop loop;
    evl::WorkerRegistry registry;
    ThreadWindow window(loop);
    auto t = std::make_shared<TPrinterThread>(loop, std::string(), 1);  // the CUPS printers
    t->setThreadWindow(window.id);
    t->setLogSink(server::ThreadWindowLogSink(loop, window.id));
    t->start(registry);
    for (const auto& [printer, remove] : {std::pair{"FrontDesk", false}, std::pair{"NoSuchQueue", true}}) {
        auto r = std::make_unique<server::TPrinterRecord>();
        r->printer = printer;
        r->file = fax.string();
        r->deleteAfterPrint = remove;
        t->post(evl::Message(server::WM_ADDPRINTJOB, 0, 0, std::move(r)));
    }
    t->post(evl::Message(server::WM_PROCESSPRINTJOBS));
    ASSERT_TRUE(loop.waitUntil(
        [&] { return window.has("WM_PROCESSPRINTJOBS Acknowledged") || window.has("Print Thread Exception"); }, 60s));
    registry.stopAll(10s);
    std::string lines;
    for (const auto& l : window.lines) lines += l + "\n";
    EXPECT_FALSE(window.has("Print Thread Exception")) << lines << cups.Log();
    EXPECT_EQ(window.count("printed to: FrontDesk"), 2) << lines;
    EXPECT_EQ(window.count("printed to: NoSuchQueue"), 2) << lines;
    EXPECT_FALSE(fs::exists(fax)) << "deleted after its last job";

    const auto named = waitForFile(cups.Output(), "FrontDesk-");
    const auto fallback = waitForFile(cups.Output(), "kvfax-");
    ASSERT_TRUE(named) << cups.Log();
    ASSERT_TRUE(fallback) << "the unknown name goes to the default queue\n" << cups.Log();
    for (const auto& pdf : {*named, *fallback}) {
        const PdfFacts f = pdfFacts(pdf);
        EXPECT_EQ(f.pages, 2) << pdf;
        EXPECT_EQ(readFile(fs::path(pdf).replace_extension(".title")), "Korvel Fax Server");
        ASSERT_EQ(f.sizes.size(), 2u);
        for (const auto& [w, h] : f.sizes) {  // letter, as the settings ask
            EXPECT_NEAR(w, 612, 0.5);
            EXPECT_NEAR(h, 792, 0.5);
        }
    }
    cups.Stop();
}

}  // namespace
