// vexo-sim exec: finds and checks the simulator library, then runs a
// program with it preloaded, so that the program writes into the simulated
// registry instead of a real one.
#include "vexo_sim_exec.h"

#include "exec_library.h"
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

// Runs argv[0] with the simulator's library preloaded through the descriptor
// it was checked on, so that it answers the program's needed entry
// libMoVexoDll.so before the loader searches anywhere (DT_RPATH, DT_RUNPATH,
// LD_LIBRARY_PATH, the cache, the default directories); with its directory
// first on LD_LIBRARY_PATH, for a child that closes the descriptor (see
// open_simulator_library); and with VEXO_SIM_EXEC set, which tells the
// library in the program and in its children that this is a dry run.
// Returns only when the program cannot be run.
int exec_command(char** argv)
{
    simulator_library library;
    if (!open_simulator_library(library))
        return 127;
    // The file found is the file checked and the file run.
    const std::string file = command_file(argv[0]);
    if (file.empty()) {
        fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
        return 127;
    }
    // The checks read the library through the descriptor it was checked on.
    const std::string checked = "/proc/self/fd/" + std::to_string(library.fd);
    if (!preload_leaves_out_clients(sim_getenv("LD_PRELOAD"), checked) ||
        !preload_applies(file, checked))
        return 127;
    if (!prepend("LD_PRELOAD", checked) || !prepend("LD_LIBRARY_PATH", library.dir))
        return 127;
    if (setenv("VEXO_SIM_EXEC", "1", 1) != 0) {
        fprintf(stderr, "vexo-sim: cannot set VEXO_SIM_EXEC: %s\n", strerror(errno));
        return 127;
    }
    fflush(nullptr);
    run(file, argv);
    fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
    return 127;
}
