// Files in folders that others write into: the data folder the client workstations share.
// Below such a folder every file the server creates, replaces, truncates or deletes is
// reached without following a link, so a link planted there cannot carry a write outside:
// folders are opened one by one with O_DIRECTORY|O_NOFOLLOW, files with openat(O_NOFOLLOW),
// and paths that only a library opens are checked with lstat first. A refused link is told,
// by its path, to the refusal sink; the caller goes on without that file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace kv {

// Marks a folder as written by others (the data folder). Its own path is the
// administrator's choice and is followed as given; what lies below it is not. Any thread.
void addSharedFolder(const std::string& folder);
// The shared folder the path lies strictly below; empty when none.
std::string sharedFolderOf(const std::string& path);

// Where refusals are told, one line each naming the link ("Refused link: <path>"). The
// sink may be called from any thread. setLinkRefusalSink returns a ticket;
// clearLinkRefusalSink(ticket) removes the sink only when it is still the one set.
using LinkRefusalSink = std::function<void(const std::string& line)>;
int setLinkRefusalSink(LinkRefusalSink sink);
void clearLinkRefusalSink(int ticket);
std::string linkRefusalText(const std::string& link);
// Tells the sink that a link at `link` was refused. With `once`, a link already told is not
// told again until forgetLinkRefusal(link): for names reached over and over (table files).
void reportLinkRefusal(const std::string& link, bool once = false);
void forgetLinkRefusal(const std::string& link);

// An owned descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The folder that holds `path`, opened (O_DIRECTORY) without following a link below a
// shared folder; `leaf` gets the last component. With `create`, missing folders on the way
// are made. Invalid on failure, errno set (ELOOP for a refused link, which is reported).
UniqueFd openParentFolder(const std::string& path, std::string& leaf, bool create = false);

// open(2) of a file without following a link below a shared folder. A file opened there
// for writing must be a regular file with one name (a hard link planted there is refused
// too). -1 on failure with errno set.
int openNoFollow(const std::string& path, int flags, mode_t mode = 0666);

// A file replaced whole: written under a temporary name beside it and renamed over it, so a
// reader sees the old file or the new one and a link at its name is never written through.
// Below a shared folder a link at the name is refused; elsewhere the link's target is
// replaced (a user's own settings file may be a link into their dotfiles).
class FileReplacement {
public:
    // `newFileMode` (less the umask, unless `exactNewMode`) for a file that did not exist; an
    // existing file keeps its mode unless `forceMode`, when it gets `newFileMode` whoever made it.
    explicit FileReplacement(const std::string& path, mode_t newFileMode = 0666, bool forceMode = false,
                             bool exactNewMode = false);
    ~FileReplacement();  // a replacement not committed leaves no temporary file
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }  // the temporary file, to write into
    // Syncs, closes and renames into place; false (temporary file removed) on failure.
    bool commit();

private:
    UniqueFd dir_;
    int fd_ = -1;
    std::string leaf_, temp_;
};

// The whole file written at once through a FileReplacement. False when refused or failed.
bool writeWholeFile(const std::string& path, std::string_view bytes, mode_t newFileMode = 0666);
// Copies `from` to `to` through a FileReplacement (replacing `to`). False on failure.
bool copyFileInto(const std::string& from, const std::string& to);
// Removes a file (never a folder); a link is removed itself, never what it points to, and
// reported. False when nothing was removed.
bool removeFileNoFollow(const std::string& path);
// Removes a folder and everything in it without ever entering a link. False on failure.
bool removeTreeNoFollow(const std::string& folder);
// Renames a file, reaching both folders without following links; a link at `from` is
// refused. False on failure.
bool renameNoFollow(const std::string& from, const std::string& to);
// Makes the folder and the missing ones on the way; true when it is a real folder after.
bool makeFoldersNoFollow(const std::string& folder);

// For paths a library opens by name: true when no component below a shared folder (the
// last included, when it exists) is a link. Reports a link it finds unless `quiet`.
bool pathHasNoLinks(const std::string& path, bool quiet = false);

}  // namespace kv
