// vexo-sim exec: finds and checks the simulator library, then runs a
// program with it preloaded, so that the program writes into the simulated
// registry instead of a real one.
#include "vexo_sim_exec.h"

#include "exec_library.h"
#include "sim_common.h"

#include <errno.h>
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

// The file that execvp runs for name: name itself when it holds a slash,
// otherwise the first regular file that the user may execute in the
// directories of PATH (or of the system's default path when PATH is unset),
// an empty entry standing for the current directory. Empty when there is none.
std::string command_file(const char* name)
{
    if (strchr(name, '/'))
        return name;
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
    for (size_t start = 0;;) {
        const size_t end = search.find(':', start);
        const std::string dir =
            search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = dir.empty() ? std::string(name) : dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

// Whether the program file may be run with the simulator preloaded: the
// loader ignores LD_PRELOAD and LD_LIBRARY_PATH, or restricts them, for a
// set-user-ID, set-group-ID or file-capability program, which would then
// reach whatever library it finds. Otherwise tells why and returns false.
bool preload_applies(const std::string& file)
{
    struct stat st;
    if (stat(file.c_str(), &st) != 0)
        return true;  // execvp reports it
    const char* why = nullptr;
    if (st.st_mode & S_ISUID)
        why = "is set-user-ID";
    else if (st.st_mode & S_ISGID)
        why = "is set-group-ID";
    else if (getxattr(file.c_str(), "security.capability", nullptr, 0) >= 0)
        why = "carries file capabilities";
    if (!why)
        return true;
    fprintf(stderr, "vexo-sim: %s: %s, so the dynamic loader would not load the simulator "
                    "for it; not run\n", file.c_str(), why);
    return false;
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
// it was checked on, so that
// it answers the program's needed entry libMoVexoDll.so before the loader
// searches anywhere (DT_RPATH, DT_RUNPATH, LD_LIBRARY_PATH, the cache, the
// default directories), with its directory first on LD_LIBRARY_PATH, for a
// child that closes the descriptor (see open_simulator_library), and with
// VEXO_SIM_EXEC set, which tells the library in the program and in its
// children that this is a dry run. Returns only when the program cannot be
// run.
int exec_command(char** argv)
{
    simulator_library library;
    if (!open_simulator_library(library))
        return 127;
    const std::string file = command_file(argv[0]);
    if (!file.empty() && !preload_applies(file))
        return 127;
    if (!prepend("LD_PRELOAD", "/proc/self/fd/" + std::to_string(library.fd)) ||
        !prepend("LD_LIBRARY_PATH", library.dir))
        return 127;
    if (setenv("VEXO_SIM_EXEC", "1", 1) != 0) {
        fprintf(stderr, "vexo-sim: cannot set VEXO_SIM_EXEC: %s\n", strerror(errno));
        return 127;
    }
    fflush(nullptr);
    execvp(argv[0], argv);
    fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
    return 127;
}
