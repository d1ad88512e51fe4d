// The send journal on a disk that has filled up since the call was dialled: the space set
// aside beforehand takes the outcome, and a later outcome of the same attempt still gets
// in; without that space nothing half-written is left. Job numbers keep all their digits.
#include <gtest/gtest.h>

#include "delivery/sendjournal.h"
#include "platform/inifile.h"
#include "support/tempdir.h"

#include <cerrno>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct NoNewFiles {
    // Every write through the usual path fails as on a full disk.
    NoNewFiles() {
        kv::setFileWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        });
    }
    ~NoNewFiles() { kv::setFileWriteFunctionForTest({}); }
};

kv::server::TSUpdaterRecord outcome(int64_t job, int result) {
    kv::server::TSUpdaterRecord r;
    r.jobNumber = job;
    r.modemNumber = 1;
    r.resultCode = result;
    r.bytesSent = 4096;
    r.faxFile = "/data/Sending/SendingOnModem1/TempApf" + std::to_string(job) + ".apf";
    r.submitter = "Tester";
    return r;
}

TEST(SendJournal, SpaceSetAsideBeforeTheCallTakesItsOutcomeOnAFullDisk) {
    kvtest::TempDir dir("kvjournal");
    const std::string data = dir.path().string();
    const int64_t job = (int64_t{1} << 32) + 1;
    const std::string path = kv::delivery::SendOutcomePath(data, 1, job);
    EXPECT_EQ(fs::path(path).filename(), "Outcome4294967297.jnl");
    ASSERT_TRUE(kv::delivery::ReserveSendOutcome(path));
    EXPECT_TRUE(kv::delivery::ListSendOutcomes(data).empty()) << "space set aside is no outcome";
    EXPECT_EQ(kv::delivery::ListSendOutcomes(data, true),
              std::vector<std::string>{kv::delivery::SendOutcomeSparePath(path)});

    const std::string other = kv::delivery::SendOutcomePath(data, 1, 7);
    {
        NoNewFiles full;
        // The last page confirmed, then the call's end: both outcomes are journalled.
        ASSERT_TRUE(kv::delivery::WriteSendOutcome(path, outcome(job, 0)));
        EXPECT_FALSE(fs::exists(kv::delivery::SendOutcomeSparePath(path)));
        auto first = kv::delivery::ReadSendOutcome(path);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->jobNumber, job);
        EXPECT_EQ(first->resultCode, 0);
        EXPECT_EQ(first->faxFile, outcome(job, 0).faxFile);
        ASSERT_TRUE(kv::delivery::WriteSendOutcome(path, outcome(job, -8061)));
        auto second = kv::delivery::ReadSendOutcome(path);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->jobNumber, job);
        EXPECT_EQ(second->resultCode, -8061);
        EXPECT_EQ(second->submitter, "Tester");

        // A job that set nothing aside gets no entry, not a broken one.
        EXPECT_FALSE(kv::delivery::WriteSendOutcome(other, outcome(7, 0)));
    }
    EXPECT_EQ(kv::delivery::ListSendOutcomes(data), std::vector<std::string>{path});
    EXPECT_TRUE(kv::delivery::ListSendOutcomes(data, true).empty());
    EXPECT_FALSE(fs::exists(other));
}

}  // namespace
