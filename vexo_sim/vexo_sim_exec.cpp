// vexo-sim exec: finds and checks the simulator library, then runs a
// program with it preloaded, so that the program writes into the simulated
// registry instead of a real one.
#include "vexo_sim_exec.h"

#include "exec_target.h"
#include "sim_common.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// What the loader reads in LD_PRELOAD and LD_LIBRARY_PATH as syntax rather
// than as part of a path: '$' begins a substitution ($ORIGIN, $LIB,
// $PLATFORM), ':' and ';' end a directory, a blank or a tab a preloaded file.
const char loader_syntax[] = "$:; \t";

const char* character_name(char c)
{
    switch (c) {
    case '$': return "'$'";
    case ':': return "':'";
    case ';': return "';'";
    case ' ': return "a blank";
    default: return "a tab";
    }
}

// Whether the file or directory at path may be trusted to hold the
// simulator: of the kind wanted (never a symbolic link), owned by root or by
// the user, and writable by nobody else. Otherwise tells why and returns false.
bool trusted(const std::string& path, bool directory)
{
    struct stat st;
    const char* why = nullptr;
    char owner[64];
    if (lstat(path.c_str(), &st) != 0)
        why = strerror(errno);
    else if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        why = directory ? "is not a directory" : "is not a regular file";
    else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(owner, sizeof owner, "is owned by user %lu, neither root nor you",
                 static_cast<unsigned long>(st.st_uid));
        why = owner;
    } else if (st.st_mode & (S_IWGRP | S_IWOTH))
        why = "is writable by group or others";
    if (!why)
        return true;
    fprintf(stderr, "vexo-sim: %s: %s; not loaded as the simulator library\n", path.c_str(), why);
    return false;
}

// Finds the simulator's libMoVexoDll.so: for the vexo-sim of a build tree,
// in that build tree only; for any other, only in the directory where the
// package installs it relative to its own program file. So no other
// library, wherever it lies, is taken for the simulator. The library and its
// directory must pass trusted(), and the library's path must be one that the
// loader takes literally. On failure, says why on standard error.
bool find_simulator_library(std::string& library, std::string& library_dir)
{
    std::string own;
    if (!own_directory(own)) {
        fprintf(stderr, "vexo-sim: cannot find its own program file: %s\n", strerror(errno));
        return false;
    }
    const std::string dir = same_directory(own, VEXO_SIM_BUILD_COMMAND_DIR)
                                ? std::string(VEXO_SIM_BUILD_LIBRARY_DIR)
                                : own + "/" VEXO_SIM_INSTALLED_LIBRARY_DIR;
    char resolved[PATH_MAX];
    struct stat st;
    if (!realpath(dir.c_str(), resolved) ||
        lstat((std::string(resolved) + "/" + library_name).c_str(), &st) != 0) {
        fprintf(stderr, "vexo-sim: the simulator's %s is not in %s\n", library_name, dir.c_str());
        return false;
    }
    library_dir = resolved;
    library = library_dir + "/" + library_name;
    const size_t special = library.find_first_of(loader_syntax);
    if (special != std::string::npos) {
        fprintf(stderr, "vexo-sim: %s: holds %s, which the dynamic loader does not take as part "
                        "of a path; not loaded as the simulator library\n",
                library.c_str(), character_name(library[special]));
        return false;
    }
    return trusted(library_dir, true) && trusted(library, false);
}

// The file that execvp would run for name: name itself when it holds a
// slash, otherwise the first regular file that the user may execute in the
// directories of PATH (or of the system's default path when PATH is unset),
// an empty entry standing for the current directory. Empty when there is
// none, with errno set as execvp would: EACCES when a file of that name was
// found that cannot be executed, otherwise ENOENT.
std::string command_file(const char* name)
{
    if (strchr(name, '/'))
        return name;
    errno = ENOENT;
    if (!*name)
        return "";
    std::string search;
    if (const char* path = getenv("PATH")) {
        search = path;
    } else {
        const size_t n = confstr(_CS_PATH, nullptr, 0);
        std::vector<char> text(n > 0 ? n : 1, '\0');
        if (n > 0)
            confstr(_CS_PATH, text.data(), text.size());
        search = text.data();
    }
    bool denied = false;
    for (size_t start = 0;;) {
        const size_t end = search.find(':', start);
        const std::string dir =
            search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = dir.empty() ? std::string(name) : dir + "/" + name;
        // stat, not lstat: the checks and the kernel follow a symbolic link.
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
            denied = true;
        }
        if (end == std::string::npos) {
            errno = denied ? EACCES : ENOENT;
            return "";
        }
        start = end + 1;
    }
}

// Whether the program file may be run with the simulator library preloaded:
// the loader ignores LD_PRELOAD and LD_LIBRARY_PATH, or restricts them, for a
// set-user-ID, set-group-ID or file-capability program, which would then
// reach whatever library it finds; and target_takes_simulator() passes it.
// Otherwise tells why and returns false.
bool preload_applies(const std::string& file, const std::string& library)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return true;  // running it reports that
    const char* why = nullptr;
    if (st.st_mode & S_ISUID)
        why = "is set-user-ID";
    else if (st.st_mode & S_ISGID)
        why = "is set-group-ID";
    else if (getxattr(file.c_str(), "security.capability", nullptr, 0) >= 0)
        why = "carries file capabilities";
    if (!why)
        return target_takes_simulator(file, library);
    fprintf(stderr, "vexo-sim: %s: %s, so the dynamic loader would not load the simulator "
                    "for it; not run\n", file.c_str(), why);
    return false;
}

// Runs file as execvp runs what it found: a file that the kernel cannot
// execute, having no #! line, is a shell script. Unless it holds a zero
// byte in its first line, as the shell's own check has it: a binary that
// the kernel refuses (an object file) is no script.
void run(const std::string& file, char** argv)
{
    execv(file.c_str(), argv);
    if (errno != ENOEXEC)
        return;
    char head[80];
    ssize_t n = -1;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        n = read(fd, head, sizeof head);
        close(fd);
    }
    const void* newline = n > 0 ? memchr(head, '\n', static_cast<size_t>(n)) : nullptr;
    const size_t line = newline ? static_cast<size_t>(static_cast<const char*>(newline) - head)
                                : static_cast<size_t>(n > 0 ? n : 0);
    if (n < 0 || memchr(head, '\0', line)) {
        errno = ENOEXEC;
        return;
    }
    std::vector<char*> shell{const_cast<char*>("/bin/sh"), const_cast<char*>(file.c_str())};
    for (char** arg = argv + 1; *arg; ++arg)
        shell.push_back(*arg);
    shell.push_back(nullptr);
    execv(shell[0], shell.data());
}

// Puts value in front of the entries that the variable already holds.
bool prepend(const char* variable, const std::string& value)
{
    std::string list = value;
    // An empty entry would make the loader search the current directory.
    if (const char* rest = sim_getenv(variable))
        list += std::string(":") + rest;
    if (setenv(variable, list.c_str(), 1) == 0)
        return true;
    fprintf(stderr, "vexo-sim: cannot set %s: %s\n", variable, strerror(errno));
    return false;
}

} // namespace

// Runs argv[0] with the simulator's library preloaded by its path, so that
// it answers the program's needed entry libMoVexoDll.so before the loader
// searches anywhere (DT_RPATH, DT_RUNPATH, LD_LIBRARY_PATH, the cache, the
// default directories), and with its directory first on LD_LIBRARY_PATH,
// for a program that loads the library by name later. Returns only when
// the program cannot be run.
int exec_command(char** argv)
{
    std::string library, library_dir;
    if (!find_simulator_library(library, library_dir))
        return 127;
    // The file found is the file checked and the file run.
    const std::string file = command_file(argv[0]);
    if (file.empty()) {
        fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
        return 127;
    }
    if (!preload_leaves_out_clients(sim_getenv("LD_PRELOAD"), library) ||
        !preload_applies(file, library))
        return 127;
    if (!prepend("LD_PRELOAD", library) || !prepend("LD_LIBRARY_PATH", library_dir))
        return 127;
    fflush(nullptr);
    run(file, argv);
    fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
    return 127;
}

