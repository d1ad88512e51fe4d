// The archive and mail-gateway tables the start-up makes from the shipped build scripts.
#include "runtime_fixture.h"

#include "storage/archivelist.h"

namespace kvtest {
namespace {

TEST_F(RuntimeTest, TheDefaultArchiveAndTheGatewayTableAreBuiltFromTheShippedScripts) {
    kv::setProgramFolderOverride(programDir());
    w->workers().EnsureDefaultArchive();
    const auto folder = std::filesystem::path(kv::GetArchivePath(kv::kDefaultArchive));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "sentarchive.dat"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "recvarchive.dat"));
    EXPECT_TRUE(kv::ArchiveExists(kv::kDefaultArchive));
    w->workers().EnsureDefaultArchive();  // again: tables that exist are no failure

    w->workers().CreateRemoteAssistantTables();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(kv::DataPath) / "RemoteSubmits.dat"));
    EXPECT_TRUE(prompter.records().empty());
}

}  // namespace
}  // namespace kvtest
