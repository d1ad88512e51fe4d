/*
 * Grants access to folders and files in temporary directories and reads back the resulting mode
 * bits and default ACL, then drives NetUsershareManager against a fake net script. The script logs
 * its arguments to one file and keeps the shares in another, so a test can check both the command
 * that was issued and what a later lookup makes of it. SetNoSetPermissions and SetFaxGroup change
 * settings that outlast a single call, so a test that changes one sets it back afterwards.
 */
#include "platform/accessrights.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempdir.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// lstat reports on a link itself, not its target. The mask drops the file type and keeps setuid,
// setgid and sticky with the permissions, so a directory's 040707 becomes 0707. If lstat fails,
// the test is marked failed but goes on, and the result is 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// The default ACL as text, or "" when there is none; nullopt when the file system has none.
std::optional<std::string> defaultAcl(const fs::path& folder) {
    acl_t acl = acl_get_file(folder.c_str(), ACL_TYPE_DEFAULT);
    if (!acl) return std::nullopt;
    char* text = acl_to_any_text(acl, nullptr, ',', 0);
    std::string out = text ? text : "";
    // The text is already copied into out; both it and the ACL were allocated by libacl and are
    // released with acl_free.
    acl_free(text);
    acl_free(acl);
    return out;
}

TEST(AccessRights, FaxGroupGetsFullAccessAndTheWorldNoWrite) {
    kvtest::TempDir dir;
    const fs::path folder = dir / "data";
    const fs::path file = folder / "Jobs.Dat";
    fs::create_directory(folder);
    // World write without group access is the reverse of what a grant should leave, so both
    // changes show up. An explicit chmod is used because the umask would trim a mode given at
    // creation.
    chmod(folder.c_str(), 0707);
    kvtest::writeFile(file, "x");
    chmod(file.c_str(), 0606);
    const fs::path link = dir / "link";
    fs::create_symlink(file, link);

    // The switched-on case runs first, while folder and file still have their starting modes.
    SetNoSetPermissions(true);
    GrantFullAccess(folder.string());
    GrantAccessToFolderFiles(folder.string());
    EXPECT_EQ(modeOf(folder), 0707u) << "NoSetPermissions changes nothing";
    EXPECT_EQ(modeOf(file), 0606u);
    EXPECT_EQ(defaultAcl(folder).value_or(""), "");

    SetNoSetPermissions(false);
    GrantFullAccess(folder.string());
    GrantAccessToFolderFiles(folder.string());
    // The setgid bit makes new files take the folder's group. 0707 becomes 02775: the group gains
    // rwx and the world drops from 7 to 5. The file goes from 0606 to 0664, with no execute bit
    // added.
    EXPECT_EQ(modeOf(folder), static_cast<mode_t>(S_ISGID | 0775));
    EXPECT_EQ(modeOf(file), 0664u);
    const auto acl = defaultAcl(folder);
    if (acl) {
        EXPECT_NE(acl->find("group::rwx"), std::string::npos) << *acl;
        EXPECT_NE(acl->find("other::r-x"), std::string::npos) << *acl;
    }
    // A new file in the folder inherits the group's write access through the default ACL.
    const mode_t old = umask(022);
    // A umask of 022 would normally strip group write, but Linux ignores the umask where the
    // folder has a default ACL.
    kvtest::writeFile(folder / "new.dat", "y");
    umask(old);
    if (acl) {
        EXPECT_EQ(modeOf(folder / "new.dat") & 0060, 0060u);
    }

    // 0600 differs from the granted 0664, so a grant that went through the link would be visible.
    chmod(file.c_str(), 0600);
    GrantFullAccess(link.string());
    EXPECT_EQ(modeOf(file), 0600u) << "links are not followed";
    GrantFullAccess((dir / "missing").string());  // nothing, no error

    // Giving a file to an arbitrary group needs root, and the group must exist on this host.
    if (geteuid() == 0 && getgrnam("users")) {
        SetFaxGroup("users");
        GrantFullAccess(file.string());
        struct stat st {};
        stat(file.c_str(), &st);
        EXPECT_EQ(st.st_gid, getgrnam("users")->gr_gid);
        SetFaxGroup("");
    }
}

// The script finds its files beside itself through $0. "add" appends a section to state, "info"
// prints state and succeeds even when there is none, and "delete" removes the whole file whatever
// name is passed. Any other subcommand exits with 1.
class FakeNet : public ::testing::Test {
protected:
    void SetUp() override {
        net = dir / "net";
        kvtest::writeFile(net,
                          "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          "for a in \"$@\"; do printf '<%s>\\n' \"$a\" >> \"$d/args\"; done\n"
                          "case \"$2\" in\n"
                          "  info) [ -f \"$d/state\" ] && cat \"$d/state\"; exit 0;;\n"
                          "  add) printf '[%s]\\npath=%s\\ncomment=%s\\nusershare_acl=%s\\n%s\\n\\n' \"$3\" \"$4\" \"$5\" "
                          "\"$6\" \"$7\" >> \"$d/state\"; exit 0;;\n"
                          "  delete) rm -f \"$d/state\"; exit 0;;\n"
                          "esac\n"
                          "exit 1\n");
        chmod(net.c_str(), 0755);
    }
    kvtest::TempDir dir;
    fs::path net;
};

TEST_F(FakeNet, SharesGoThroughNetUsershareWithOneArgumentPerValue) {
    NetUsershareManager shares(net.string());
    // The space and the semicolon would split the command if a shell ever parsed the path.
    const fs::path folder = dir / "fax data;rm -rf x";
    fs::create_directory(folder);
    EXPECT_FALSE(shares.ShareExists("KORVELFAXSERVER"));
    EXPECT_TRUE(shares.DeleteShare("KORVELFAXSERVER")) << "nothing to delete is success";

    ASSERT_TRUE(shares.CreateShare(folder.string(), "KORVELFAXSERVER")) << shares.lastError();
    const std::string args = kvtest::readFile(dir / "args");
    EXPECT_NE(args.find("<add>\n<KORVELFAXSERVER>\n<" + folder.string() + ">\n"), std::string::npos) << args;
    // Lookups ignore the case of the name and a trailing slash on the folder, yet return the name
    // as it was created.
    EXPECT_TRUE(shares.ShareExists("korvelfaxserver"));
    EXPECT_EQ(shares.GetSharePath("KorvelFaxServer"), folder.string());
    EXPECT_EQ(shares.FindShareForFolder(folder.string() + "/"), "KORVELFAXSERVER");
    EXPECT_EQ(modeOf(folder) & S_ISGID, static_cast<mode_t>(S_ISGID));

    EXPECT_TRUE(shares.CreateShare(folder.string() + "/", "KORVELFAXSERVER")) << "same folder: already done";
    // A name already in use for one folder is refused for another, and the error names the folder
    // that holds it.
    EXPECT_FALSE(shares.CreateShare((dir / "other").string(), "KORVELFAXSERVER"));
    EXPECT_NE(shares.lastError().find(folder.string()), std::string::npos) << shares.lastError();
    EXPECT_FALSE(shares.CreateShare(folder.string(), "-x")) << "never an option for net";

    EXPECT_TRUE(shares.DeleteShare("korvelfaxserver"));
    EXPECT_FALSE(shares.ShareExists("KORVELFAXSERVER"));
}

TEST_F(FakeNet, ANewShareGetsFullAccessWhetherOrNotNoSetPermissionsIsOn) {
    for (const bool noSet : {false, true}) {
        SCOPED_TRACE(noSet ? "NoSetPermissions on" : "NoSetPermissions off");
        // Without this the second pass would find the name still shared for the first pass's
        // folder.
        fs::remove(dir / "state");
        const fs::path folder = dir / (noSet ? "managed" : "plain");
        fs::create_directory(folder);
        chmod(folder.c_str(), 0700);
        SetNoSetPermissions(noSet);
        const bool made = NetUsershareManager(net.string()).CreateShare(folder.string(), "KORVELFAXSERVER");
        // Reset before the assertion, which leaves the test when it fails and would otherwise
        // leave the switch on.
        SetNoSetPermissions(false);
        ASSERT_TRUE(made);
        // 0700 becomes 02770: the group gets full access, while a world that had no access gets
        // none.
        EXPECT_EQ(modeOf(folder), static_cast<mode_t>(S_ISGID | 0770));
        if (const auto acl = defaultAcl(folder)) EXPECT_NE(acl->find("group::rwx"), std::string::npos) << *acl;
    }
    // Only the share's folder: every other grant still obeys the switch.
    const fs::path other = dir / "other";
    fs::create_directory(other);
    chmod(other.c_str(), 0700);
    SetNoSetPermissions(true);
    GrantFullAccess(other.string());
    SetNoSetPermissions(false);
    EXPECT_EQ(modeOf(other), 0700u);
}

TEST(Shares, WithoutSambaCreatingFailsAndSaysSo) {
    NetUsershareManager shares("/nonexistent/kv/net");
    EXPECT_FALSE(shares.CreateShare("/srv/fax", "KORVELFAXSERVER"));
    EXPECT_NE(shares.lastError().find("Samba"), std::string::npos) << shares.lastError();
    // With no program to run, lookups report "no share" instead of raising an error.
    EXPECT_FALSE(shares.ShareExists("KORVELFAXSERVER"));
    EXPECT_EQ(shares.FindShareForFolder("/srv/fax"), "");
}

}  // namespace
