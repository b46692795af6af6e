// vexo-sim exec: finds the simulator library and decides whether it may be
// trusted, walking its directories from the root down on open descriptors,
// so that what the guard hands out is what was checked.
#include "exec_library.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char library_name[] = "libMoVexoDll.so";

// Where the files were found, for the advice on a refusal, and whether a
// directory checked above the entry at hand lets nobody but its owner in.
struct search {
    bool build_tree;
    bool private_above = false;
};

// The directory of this vexo-sim's own program file, from /proc/self/exe.
bool own_directory(std::string& dir)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof self)
        return false;
    const std::string path(self, static_cast<size_t>(n));
    dir = path.substr(0, path.rfind('/'));
    return true;
}

bool same_directory(const std::string& a, const char* b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void refuse(const std::string& path, const char* why, const std::string& mend)
{
    fprintf(stderr, "vexo-sim: %s: %s; not loaded as the simulator library%s\n", path.c_str(),
            why, mend.c_str());
}

// The first directory on the way to dir that the user may not search.
std::string first_closed_directory(const std::string& dir)
{
    for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        const std::string prefix = dir.substr(0, end);
        if (access(prefix.c_str(), X_OK) != 0)
            return prefix;
        if (end == std::string::npos)
            return dir;
    }
}

// Resolves dir (absolute) to a path without symbolic links, "." or "..";
// otherwise says why the files cannot be reached.
bool resolve(const std::string& dir, std::string& resolved)
{
    char buffer[PATH_MAX];
    if (realpath(dir.c_str(), buffer)) {
        resolved = buffer;
        return true;
    }
    if (errno == EACCES) {
        fprintf(stderr, "vexo-sim: %s: Permission denied, so the simulator's %s in %s cannot "
                        "be reached\n",
                first_closed_directory(dir).c_str(), library_name, dir.c_str());
        return false;
    }
    fprintf(stderr, "vexo-sim: the simulator's %s is not in %s\n", library_name, dir.c_str());
    return false;
}

// Whether a directory lets only its owner (and root) look up names in it.
bool enterable_by_owner_only(const struct stat& st)
{
    return (st.st_mode & (S_IXGRP | S_IXOTH)) == 0;
}

// Whether write access for the group of st reaches nobody but its owner: the
// group is the owner's primary group, no other user's, and lists no member
// but the owner, as a private group made by useradd does.
bool group_is_owners_own(const struct stat& st)
{
    const struct passwd* owner = getpwuid(st.st_uid);
    if (!owner || owner->pw_gid != st.st_gid)
        return false;
    const std::string name = owner->pw_name;
    const struct group* group = getgrgid(st.st_gid);
    if (!group)
        return false;
    for (char** member = group->gr_mem; *member; ++member) {
        if (name != *member)
            return false;
    }
    bool alone = true;
    setpwent();
    while (const struct passwd* user = getpwent()) {
        if (user->pw_gid == st.st_gid && user->pw_uid != st.st_uid)
            alone = false;
    }
    endpwent();
    return alone;
}

// Whether write access to st reaches nobody but root and the owner: none is
// given to group or others, it is given below a directory that only its
// owner may enter, or to the owner's private group only; and for others,
// on a sticky directory, in which only an entry's owner, the directory's
// owner and root may remove or rename the entry.
bool written_by_owner_only(const struct stat& st, bool directory, const search& where)
{
    if (where.private_above)
        return true;
    if ((st.st_mode & S_IWOTH) && !(directory && (st.st_mode & S_ISVTX)))
        return false;
    return !(st.st_mode & S_IWGRP) || (directory && (st.st_mode & S_ISVTX)) ||
           group_is_owners_own(st);
}

// Whether the directory or file st at path may hold the simulator: of the
// kind wanted, owned by root or by the user, and written by nobody else.
// Otherwise tells why, with how to mend it, and returns false.
bool trusted(const std::string& path, const struct stat& st, bool directory, const search& where)
{
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        refuse(path, directory ? "is not a directory" : "is not a regular file", "");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        char owner[64];
        snprintf(owner, sizeof owner, "is owned by user %lu, neither root nor you",
                 static_cast<unsigned long>(st.st_uid));
        refuse(path, owner, where.build_tree
                                ? " (move the build tree below directories that only root or you own)"
                                : " (install it below directories that only root or you own)");
        return false;
    }
    if (!written_by_owner_only(st, directory, where)) {
        refuse(path, "is writable by group or others", " (run: chmod go-w " + path + ")");
        return false;
    }
    return true;
}

// Opens the directory dir (absolute, resolved) one component after the
// other from the root, each relative to the one before and without
// following a symbolic link, and checks each with fstat, so that the next
// name is looked up in the directory that was checked. Returns a descriptor
// (O_PATH) of dir, or -1 after saying why.
int open_trusted_directory(const std::string& dir, search& where)
{
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string path = "/";
    for (size_t start = 1;;) {
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            refuse(path, strerror(errno), "");
            if (fd >= 0)
                close(fd);
            return -1;
        }
        if (!trusted(path, st, true, where)) {
            close(fd);
            return -1;
        }
        where.private_above = where.private_above || enterable_by_owner_only(st);
        if (start >= dir.size())
            return fd;
        const size_t end = dir.find('/', start);
        const std::string name = dir.substr(start, end == std::string::npos ? end : end - start);
        path = dir.substr(0, end);
        const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        close(fd);
        fd = next;
        errno = error;
        start = end == std::string::npos ? dir.size() : end + 1;
    }
}

// Opens name in the checked directory dir_fd and checks the open file,
// which stays open (close-on-exec) for the guard to reopen.
bool open_checked(int dir_fd, const std::string& dir, const char* name, const search& where,
                  checked_file& file)
{
    file.path = (dir == "/" ? "" : dir) + "/" + name;
    // O_NONBLOCK keeps a fifo from stopping vexo-sim before fstat finds it.
    const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            fprintf(stderr, "vexo-sim: the simulator's %s is not in %s\n", name, dir.c_str());
        else
            refuse(file.path, errno == ELOOP ? "is not a regular file" : strerror(errno), "");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !trusted(file.path, st, false, where)) {
        close(fd);
        return false;
    }
    file.fd = fd;
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    return true;
}

} // namespace

bool open_simulator_library(checked_file& library)
{
    std::string own;
    if (!own_directory(own)) {
        fprintf(stderr, "vexo-sim: cannot find its own program file: %s\n", strerror(errno));
        return false;
    }
    search where;
    where.build_tree = same_directory(own, VEXO_SIM_BUILD_COMMAND_DIR);
    const std::string dir = where.build_tree ? std::string(VEXO_SIM_BUILD_LIBRARY_DIR)
                                             : own + "/" VEXO_SIM_INSTALLED_LIBRARY_DIR;
    std::string resolved;
    if (!resolve(dir, resolved))
        return false;
    const int dir_fd = open_trusted_directory(resolved, where);
    if (dir_fd < 0)
        return false;
    const bool opened = open_checked(dir_fd, resolved, library_name, where, library);
    close(dir_fd);
    return opened;
}
