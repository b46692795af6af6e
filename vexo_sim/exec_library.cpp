// vexo-sim exec: finds the simulator library and decides whether it may be
// trusted, walking its directories from the root down on open descriptors,
// so that the file the program maps is the file that was checked.
#include "exec_library.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory of this vexo-sim's own program file, from /proc/self/exe.
bool own_directory(std::string& dir)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof self)
        return false;
    const std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    dir = path.substr(0, slash);
    return true;
}

bool same_directory(const std::string& a, const char* b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

const char library_name[] = "libMoVexoDll.so";

// What the loader reads in LD_LIBRARY_PATH as syntax rather than as part of
// a path: '$' begins a substitution ($ORIGIN, $LIB, $PLATFORM), ':' and ';'
// end a directory. (A blank or a tab it takes literally.)
const char loader_syntax[] = "$:;";

const char* character_name(char c)
{
    switch (c) {
    case '$': return "'$'";
    case ':': return "':'";
    default: return "';'";
    }
}

// The descriptor handed to the program is moved this high, above those that
// shell scripts name in their redirections (0 to 9) and that programs get
// first: a child that closed it and opened a file of its own there (the
// read end of a pipe, say) would have its own children's loader read that.
const int preload_fd_floor = 100;

// Where the library was found, for the advice on a refusal, and whether a
// directory checked above the entry at hand lets nobody but its owner in.
struct search {
    bool build_tree;
    bool private_above = false;
};

// Whether a directory lets only its owner (and root) look up names in it.
bool enterable_by_owner_only(const struct stat& st)
{
    return (st.st_mode & (S_IXGRP | S_IXOTH)) == 0;
}

void refuse(const std::string& path, const char* why, const std::string& mend)
{
    fprintf(stderr, "vexo-sim: %s: %s; not loaded as the simulator library%s\n", path.c_str(),
            why, mend.c_str());
}

// Whether the directory or file st at path may hold the simulator: of the
// kind wanted, owned by root or by the user, and writable by nobody else.
// A directory that others may write to passes when it is sticky (as /tmp
// is): in it, only the owner of an entry, the owner of the directory and
// root can remove or rename the entry, and both the directory's owner and
// the entry below it, checked next, must be root or the user. Below a
// directory that only its owner may enter (a home directory of mode 0700,
// say), write access for group or others reaches nobody but root and the
// user, so it is no reason to refuse: a tree checked out under a umask of
// 002 there is as safe as one checked out under 022. Otherwise tells why,
// with how to mend it, and returns false.
bool trusted(const std::string& path, const struct stat& st, bool directory, const search& where)
{
    char owner[64];
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        refuse(path, directory ? "is not a directory" : "is not a regular file", "");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(owner, sizeof owner, "is owned by user %lu, neither root nor you",
                 static_cast<unsigned long>(st.st_uid));
        refuse(path, owner, where.build_tree
                                ? " (move the build tree below directories that only root or you own)"
                                : " (install it below directories that only root or you own)");
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(directory && (st.st_mode & S_ISVTX)) &&
        !where.private_above) {
        refuse(path, "is writable by group or others", " (run: chmod go-w " + path + ")");
        return false;
    }
    return true;
}

// Opens the directory dir (absolute, without symbolic links, "." or "..")
// one component after the other from the root, each relative to the one
// before and without following a symbolic link, and checks each open
// directory with fstat: so what is checked is what the names lead to, and
// the next name is looked up in the directory that was checked. Returns a
// descriptor (O_PATH) of dir, or -1 after saying why.
int open_trusted_directory(const std::string& dir, search& where)
{
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string path = "/";
    for (size_t start = 1;; ) {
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
        const std::string name =
            dir.substr(start, end == std::string::npos ? std::string::npos : end - start);
        path = dir.substr(0, end);
        const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        close(fd);
        fd = next;
        errno = error;
        start = end == std::string::npos ? dir.size() : end + 1;
    }
}

} // namespace

// The program gets the library as /proc/self/fd/N on LD_PRELOAD, N being
// the descriptor opened and checked here: the loader opens that very file,
// whatever is put at its path meanwhile, and so does every child that keeps
// the descriptor. A program that dlopen()s libMoVexoDll.so by name then gets
// the preloaded simulator, whose soname matches.
//
// The library's path is not on LD_PRELOAD as well: in every process that
// has the descriptor, the loader would open the path again, and a file put
// there after the check (by root or the user, the only ones who can in the
// checked directories; a rebuild does) would be mapped too, its
// constructors run. A child that closes the descriptors it inherits
// (Python's subprocess does by default) loses the preload: the loader says
// so in one line and searches as usual, and finds the simulator by its
// directory, first on LD_LIBRARY_PATH, unless that child carries a DT_RPATH,
// which the loader searches before.
bool open_simulator_library(simulator_library& library)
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
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved)) {
        fprintf(stderr, "vexo-sim: the simulator's %s is not in %s\n", library_name, dir.c_str());
        return false;
    }
    const std::string library_dir = resolved;
    const std::string path = (library_dir == "/" ? "" : library_dir) + "/" + library_name;
    // Its directory goes on LD_LIBRARY_PATH, where it must stay one entry.
    const size_t special = path.find_first_of(loader_syntax);
    if (special != std::string::npos) {
        fprintf(stderr, "vexo-sim: %s: holds %s, which the dynamic loader does not take as part "
                        "of a path; not loaded as the simulator library\n",
                path.c_str(), character_name(path[special]));
        return false;
    }

    const int dir_fd = open_trusted_directory(library_dir, where);
    if (dir_fd < 0)
        return false;
    // Without O_CLOEXEC: the program inherits it. O_NONBLOCK keeps a fifo
    // from stopping vexo-sim before fstat finds it is no regular file.
    int fd = openat(dir_fd, library_name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    const int error = errno;
    close(dir_fd);
    if (fd < 0) {
        if (error == ENOENT)
            fprintf(stderr, "vexo-sim: the simulator's %s is not in %s\n", library_name, dir.c_str());
        else
            refuse(path, error == ELOOP ? "is not a regular file" : strerror(error), "");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        refuse(path, strerror(errno), "");
        close(fd);
        return false;
    }
    if (!trusted(path, st, false, where)) {
        close(fd);
        return false;
    }
    const int high = fcntl(fd, F_DUPFD, preload_fd_floor);
    if (high >= 0) {
        close(fd);
        fd = high;
    }
    library.fd = fd;
    library.dir = library_dir;
    return true;
}
