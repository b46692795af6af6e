// The changed-file check: size, modification time and unexplained change time.
#include "file_change_check.h"

#include <cerrno>

#include <linux/magic.h>
#include <sys/vfs.h>

namespace {

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A change of mode, owner or link count moves the change time without
// touching a byte; a new access time does not count, as a rewrite that puts
// the times back ends with one too once the file is read on.
bool bookkeeping_changed(const struct stat& before, const struct stat& after)
{
    return before.st_mode != after.st_mode || before.st_uid != after.st_uid ||
           before.st_gid != after.st_gid || before.st_nlink != after.st_nlink;
}

} // namespace

bool file_change_check::is_virtual_file_system(unsigned long type, unsigned long blocks)
{
    // Memory file systems report no blocks when unbounded, yet store what is written.
    if (type == TMPFS_MAGIC || type == RAMFS_MAGIC)
        return false;
    // efivarfs reports the firmware's storage, yet makes up what a read gives.
    return blocks == 0 || type == EFIVARFS_MAGIC;
}

bool file_change_check::start(int fd)
{
    watching_ = false;
    if (fstat(fd, &at_start_) != 0)
        return false;
    if (!S_ISREG(at_start_.st_mode))
        return true;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    watching_ = !is_virtual_file_system(static_cast<unsigned long>(fs.f_type),
                                        static_cast<unsigned long>(fs.f_blocks));
    return true;
}

bool file_change_check::same_content(const struct stat& before, const struct stat& after)
{
    if (before.st_size != after.st_size || !same_time(before.st_mtim, after.st_mtim))
        return false;
    return same_time(before.st_ctim, after.st_ctim) || bookkeeping_changed(before, after);
}

bool file_change_check::unchanged(int fd) const
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return false;
    errno = 0;
    return same_content(at_start_, now);
}
