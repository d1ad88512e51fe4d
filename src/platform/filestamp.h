// What tells a file's contents apart without reading them, for keeping what was derived
// from a file (a parse, a position) for as long as the file stays the same.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace kv {

// Device, inode, size and change time of a file as stat() gave them.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};

    static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }
    bool matches(const struct stat& st) const {
        return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
               mtime.tv_nsec == st.st_mtim.tv_nsec;
    }

    // Change times are coarse (a clock tick; two seconds on some shares): a file changed in
    // place within that time of a read could change again under the same stamp. True when
    // the file has been still for longer than that, so that what is read from it may be kept.
    static bool settled(const struct stat& st) {
        constexpr time_t kSettledSeconds = 3;
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - st.st_mtim.tv_sec >= kSettledSeconds;
    }
};

}  // namespace kv
