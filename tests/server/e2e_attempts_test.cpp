// Every attempt counts, on two emulated modems: a client's document whose first page header
// claims a length the file does not hold (bytes 64-127 of its fax file set to 0xFF) ends
// its job after one attempt with the reason, nothing dialled; the honest job behind it
// goes out.
#include "e2e_fixture.h"

#include "fax/imaging/converter.h"
#include "fax/imaging/faxconvfuncs.h"

namespace kvtest {
namespace {

TEST_F(ServerRig, ADamagedPageHeaderEndsItsJobAtTheFirstTryAndTheNextJobGoesOut) {
    writeFile(dir / "document.txt", "One page of the attempts test.\n");
    auto converter = kv::fax::InitTextConverter();
    ASSERT_EQ(kv::fax::ConvertDocument(*converter, (dir / "document.txt").string(), (dir / "good.apf").string()), 0);
    std::string bytes = readFile(dir / "good.apf");
    ASSERT_GT(bytes.size(), 128u);
    for (size_t i = 64; i < 128; ++i) bytes[i] = '\xFF';
    writeFile(dir / "damaged.apf", bytes);

    InProcessServer s;
    ASSERT_TRUE(s.w.runtime().FormCreate()) << s.log();
    const int damaged = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "damaged.apf").string()});
    ASSERT_GT(damaged, 0);
    const int honest = submit({"--computer", "E2E-DESK", "--number", "200", "--document", (dir / "good.apf").string()});
    ASSERT_GT(honest, 0);
    // Every attempt on the damaged job, counted as it is logged.
    const std::string taken = "Processing Fax Job: " + std::to_string(damaged) + " On Modem 1";
    const std::string dialling = "[SendAvailableFaxes] Fax Job: " + std::to_string(damaged) + " in progress";
    int attempts = 0, dialled = 0;
    const int listener = s.w.messageLog.changed.subscribe([&] {
        const auto& lines = s.w.messageLog.lines();
        if (lines.empty()) return;
        attempts += lines.back().find(taken) != std::string::npos;
        dialled += lines.back().find(dialling) != std::string::npos;
    });
    struct Unsubscribe {
        kv::server::Notifier& n;
        int id;
        ~Unsubscribe() { n.unsubscribe(id); }
    } unsubscribe{s.w.messageLog.changed, listener};

    auto result = [&](int job) {
        auto r = rows("kvssent", "SELECT FS_RESULT FROM kvssent WHERE FS_JOB = ?", {job});
        return r.empty() ? std::string() : r[0][0].asString();
    };
    ASSERT_TRUE(s.until([&] { return !result(damaged).empty() && !result(honest).empty(); }, 300s))
        << s.log() << sim.transcript("a");
    EXPECT_EQ(result(damaged), "Fax document unusable: File is not an APF file") << s.log();
    EXPECT_EQ(result(honest), "OK") << s.log();
    EXPECT_EQ(rows("kvssent", "SELECT 1 FROM kvssent WHERE FS_JOB = ?", {damaged}).size(), 1u);
    EXPECT_TRUE(rows("jobs", "SELECT 1 FROM jobs WHERE JOB_INDEX = ?", {damaged}).empty());
    // Two more scans: the damaged job is not taken again.
    int scans = 0;
    const int counter = s.w.messageLog.changed.subscribe([&] {
        const auto& lines = s.w.messageLog.lines();
        scans += !lines.empty() && lines.back().find("Scanning for Outgoing Fax Jobs...") != std::string::npos;
    });
    Unsubscribe unsubscribeCounter{s.w.messageLog.changed, counter};
    ASSERT_TRUE(s.until([&] { return scans >= 2; }, 60s)) << s.log();
    EXPECT_EQ(attempts, 1) << s.log();
    // Its one attempt ended before dialling.
    EXPECT_EQ(dialled, 0) << s.log();
}

}  // namespace
}  // namespace kvtest
