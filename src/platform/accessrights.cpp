// Group access with setgid folders and default ACLs; Samba user shares.
#include "platform/accessrights.h"
#include "platform/sharedfiles.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/folders.h"
#include "platform/inifile.h"

// Opens files and folders to a configured group, runs outside programs under a time limit and
// manages Samba user shares through one of them. The grant calls check the process-wide switch and
// then share one routine that adjusts group, mode bits and default ACL. The share manager keeps no
// list of its own: each query runs the net program again through runProgram and reads its output
// as an ini document. Creating a share joins both halves, since it also grants access to the
// folder. The group name and the current manager are shared state, each behind its own mutex.
extern char** environ;

namespace kv {
namespace fs = std::filesystem;

namespace {
std::atomic<bool> noSetPermissions{false};
std::mutex groupMutex;
std::string faxGroup;

std::mutex managerMutex;
std::shared_ptr<ShareManager> manager;

// The configured group's id, or -1 to keep each path's group.
gid_t faxGroupId() {
    // The name is copied under the lock so that the group lookup, which may be slow, runs without
    // holding it.
    std::string name;
    {
        std::lock_guard<std::mutex> lock(groupMutex);
        name = faxGroup;
    }
    if (name.empty()) return static_cast<gid_t>(-1);
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> buf(16384);
    // An unknown group returns 0 with a null result, so both the return code and the pointer are
    // tested. Either failure gives -1, and the path then keeps its group.
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return static_cast<gid_t>(-1);
    return found->gr_gid;
}

void setDefaultAcl(const std::string& folder, mode_t mode) {
    // Only read and execute for others follow the folder's mode; write is fixed at '-'. Mode 02775
    // gives "o::r-x" and 02770 gives "o::---".
    std::string text = "u::rwx,g::rwx,o::";
    text += (mode & S_IROTH) ? 'r' : '-';
    text += '-';
    text += (mode & S_IXOTH) ? 'x' : '-';
    acl_t acl = acl_from_text(text.c_str());
    if (!acl) return;
    acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, acl);  // silent on file systems without ACLs
    acl_free(acl);
}

std::string normalFolder(const std::string& folder) {
    // Normalising is purely textual, so symbolic links are not resolved. "/srv/./fax/" becomes
    // "/srv/fax/" and then loses its last slash, while "/" alone is kept.
    std::string s = fs::path(folder).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

void SetNoSetPermissions(bool on) { noSetPermissions = on; }
bool NoSetPermissionsActive() { return noSetPermissions; }

void SetFaxGroup(const std::string& group) {
    std::lock_guard<std::mutex> lock(groupMutex);
    faxGroup = group;
}

namespace {
// Does not look at the noSetPermissions switch: GrantFullAccess tests it first, and CreateShare
// calls this directly to bypass it.
void grantFullAccess(const std::string& path) {
    if (path.empty()) return;
    if (!pathHasNoLinks(path, true)) return;  // a folder on the way may be a planted link
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
    const gid_t gid = faxGroupId();
    // A uid of -1 leaves the owner unchanged. A refused change of group is ignored and the mode
    // bits are still adjusted.
    if (gid != static_cast<gid_t>(-1) && gid != st.st_gid && ::lchown(path.c_str(), static_cast<uid_t>(-1), gid) == 0)
        st.st_gid = gid;
    mode_t mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        // Setgid makes new entries take the folder's group. A folder with 0755 ends as 02775, and
        // a file with 0646 ends as 0664 once write for others is removed below.
        mode |= S_ISGID | S_IRWXG;
    } else {
        mode |= S_IRGRP | S_IWGRP;
    }
    mode &= ~static_cast<mode_t>(S_IWOTH);
    if (mode != (st.st_mode & 07777)) ::chmod(path.c_str(), mode);
    // Set even when the mode was already right, because the mode bits do not show whether the
    // folder has a default ACL.
    if (S_ISDIR(st.st_mode)) setDefaultAcl(path, mode);
}
}  // namespace

void GrantFullAccess(const std::string& path) {
    if (!noSetPermissions) grantFullAccess(path);
}

void GrantAccessToFolderFiles(const std::string& folder) {
    if (noSetPermissions) return;
    std::error_code ec;
    // An error while opening or advancing sets ec and ends the loop quietly. Subfolders are not
    // entered.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // is_regular_file follows links, so a link to a file would pass without the second test.
        if (it->is_regular_file(e2) && !it->is_symlink(e2)) GrantFullAccess(it->path().string());
    }
}

std::string ShareByHandAdvice(const std::string& folder, const std::string& name) {
    return "Share the data folder with Samba under the share name " + name + " (for example: net usershare add " +
           name + " \"" + folder + "\" \"\" Everyone:F guest_ok=n, or a [" + name + "] section in smb.conf).";
}

// ---- running a program ------------------------------------------------------------------

int runProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs) {
    output.clear();
    if (argv.empty()) return -1;
    int pipeFd[2];
    // Close-on-exec keeps both pipe ends out of the started program. The copy that dup2 makes on
    // standard output does not inherit the flag and stays open there.
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFd[1]);
    if (rc != 0) {
        ::close(pipeFd[0]);
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        // The time left is worked out anew each round, so neither a trickle of output nor an
        // interrupted call extends the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd pfd {pipeFd[0], POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timedOut = n == 0;
            break;
        }
        const ssize_t got = ::read(pipeFd[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 means that every write end is closed. This can only happen because the
        // parent closed its own copy after the spawn.
        if (got <= 0) break;
        output.append(buf, static_cast<size_t>(got));
    }
    ::close(pipeFd[0]);
    // The kill must come before waitpid, which would otherwise wait for a program that is still
    // running. The wait also reaps the child, so no zombie remains.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as -1 as well, because there is no exit status to report.
    if (timedOut || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// ---- Samba user shares ------------------------------------------------------------------

NetUsershareManager::NetUsershareManager(std::string netProgram) : net_(std::move(netProgram)) {}

// Sets lastError_ on failure but does not clear it on success, so a caller that reads it as a
// result must clear it first.
int NetUsershareManager::run(const std::vector<std::string>& args, std::string& output) {
    std::vector<std::string> argv{net_};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = runProgram(argv, output);
    if (rc == -1 || rc == 127)
        lastError_ = "Samba's \"" + net_ + "\" program could not be run; network shares need Samba";
    else if (rc != 0)
        lastError_ = "\"" + net_ + " usershare " + args.front() + "\" failed with exit code " + std::to_string(rc);
    return rc;
}

bool NetUsershareManager::list(std::vector<Share>& shares) {
    std::string out;
    if (run({"usershare", "info"}, out) != 0) return false;
    // One "[name]" block per share with a "path=" line: the ini form.
    const IniDocument doc = IniDocument::parse(out);
    for (const auto& name : doc.sections()) shares.push_back({name, doc.get(name, "path")});
    return true;
}

bool NetUsershareManager::ShareExists(const std::string& name) { return !GetSharePath(name).empty(); }

std::string NetUsershareManager::GetSharePath(const std::string& name) {
    std::vector<Share> shares;
    if (!list(shares)) return {};
    // A listed share without a path is reported as "/", so that an empty result is left for a
    // share that is absent or a listing that failed.
    for (const auto& s : shares)
        if (strcasecmp(s.name.c_str(), name.c_str()) == 0) return s.path.empty() ? std::string("/") : s.path;
    return {};
}

std::string NetUsershareManager::FindShareForFolder(const std::string& folder) {
    std::vector<Share> shares;
    if (!list(shares)) return {};
    const std::string wanted = normalFolder(folder);
    for (const auto& s : shares)
        if (!s.path.empty() && normalFolder(s.path) == wanted) return s.name;
    return {};
}

bool NetUsershareManager::CreateShare(const std::string& folder, const std::string& name) {
    lastError_.clear();
    // A leading '-' could be taken by the net program as an option, and the folder must be an
    // absolute path.
    if (!isSafePathComponent(name) || name.front() == '-' || folder.empty() || folder.front() != '/') {
        lastError_ = "Invalid share name or folder";
        return false;
    }
    const std::string existing = GetSharePath(name);
    if (!existing.empty()) {
        if (normalFolder(existing) == normalFolder(folder)) return true;
        lastError_ = "The share name " + name + " is already used for the folder " + existing;
        return false;
    }
    // GetSharePath returns an empty string both for a free name and for a failed listing.
    // lastError_, cleared at the start, tells the two apart.
    if (!lastError_.empty()) return false;  // listing failed: no Samba
    std::string out;
    if (run({"usershare", "add", name, folder, "", "Everyone:F", "guest_ok=n"}, out) != 0) return false;
    // The share is useless unless its users can write the tables: granted even where the
    // installation manages the rights of everything else itself.
    grantFullAccess(folder);
    // The list is read again because success means that the share now exposes this folder, not
    // merely that the command returned 0.
    const std::string now = GetSharePath(name);
    if (now.empty() || normalFolder(now) != normalFolder(folder)) {
        if (lastError_.empty()) lastError_ = "The share " + name + " was not created";
        return false;
    }
    return true;
}

bool NetUsershareManager::DeleteShare(const std::string& name) {
    lastError_.clear();
    // A share that is already absent counts as deleted, provided the listing itself worked.
    if (!ShareExists(name)) return lastError_.empty();
    std::string out;
    if (run({"usershare", "delete", name}, out) != 0) return false;
    return !ShareExists(name);
}

ShareManager& shareManager() {
    std::lock_guard<std::mutex> lock(managerMutex);
    if (!manager) manager = std::make_shared<NetUsershareManager>();
    // The reference outlives the lock, so it must not be used after setShareManager has dropped
    // the last owner of that object. Setting a null manager brings back the default on the next
    // call.
    return *manager;
}

void setShareManager(std::shared_ptr<ShareManager> m) {
    std::lock_guard<std::mutex> lock(managerMutex);
    manager = std::move(m);
}

}  // namespace kv
