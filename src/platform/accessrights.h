// Access rights and network shares of the data folder. "Full access" is the fax group's:
// folders setgid with group rwx and a default ACL so new files inherit it, files group
// read-write, nothing world-writable. Shares go through Samba's "net usershare", run with an
// argument vector; without Samba creating a share fails and says so.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kv {

// The settings switch that turns every grant off, and the group that gets access (empty:
// each path keeps its group, which setgid folders hand down from the data folder).
void SetNoSetPermissions(bool on);
bool NoSetPermissionsActive();
void SetFaxGroup(const std::string& group);

// Unless NoSetPermissions: gives the fax group full access to an existing file or folder.
// Symbolic links are left alone; failures are silent.
void GrantFullAccess(const std::string& path);
// GrantFullAccess on every file directly in the folder.
void GrantAccessToFolderFiles(const std::string& folder);

class ShareManager {
public:
    virtual ~ShareManager() = default;
    virtual bool ShareExists(const std::string& name) = 0;          // names without case
    virtual std::string GetSharePath(const std::string& name) = 0;  // "" when none
    virtual std::string FindShareForFolder(const std::string& folder) = 0;
    // True when the share of that name exposes the folder afterwards. A share of that name
    // on another folder is left alone and reported as a failure. A new share's folder gets
    // full access whatever NoSetPermissions says.
    virtual bool CreateShare(const std::string& folder, const std::string& name) = 0;
    virtual bool DeleteShare(const std::string& name) = 0;
    // Why the last call failed, for the caller's message.
    virtual std::string lastError() const = 0;
};

// Samba user shares through the "net" program (its path overridable for tests).
class NetUsershareManager : public ShareManager {
public:
    explicit NetUsershareManager(std::string netProgram = "net");
    bool ShareExists(const std::string& name) override;
    std::string GetSharePath(const std::string& name) override;
    std::string FindShareForFolder(const std::string& folder) override;
    bool CreateShare(const std::string& folder, const std::string& name) override;
    bool DeleteShare(const std::string& name) override;
    std::string lastError() const override { return lastError_; }

private:
    struct Share {
        std::string name, path;
    };
    bool list(std::vector<Share>& shares);
    int run(const std::vector<std::string>& args, std::string& output);
    std::string net_;
    std::string lastError_;
};

// The process-wide share manager; a NetUsershareManager until one is set.
ShareManager& shareManager();
void setShareManager(std::shared_ptr<ShareManager> manager);

// What an administrator does when the share could not be made here: share the folder with
// Samba under that name.
std::string ShareByHandAdvice(const std::string& folder, const std::string& name);

// Runs a program with an argument vector (no shell), collecting its standard output, for
// at most timeoutMs. Returns its exit status, or -1 when it could not run or was stopped.
int runProgram(const std::vector<std::string>& argv, std::string& output, int timeoutMs = 15000);

}  // namespace kv
