// vexo-sim exec: runs a program under the simulator's audit module, so that
// every client library its loader looks for is the simulator library and
// the program writes into the simulated registry instead of a real one.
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

bool set(const char* variable, const std::string& value)
{
    if (setenv(variable, value.c_str(), 1) == 0)
        return true;
    fprintf(stderr, "vexo-sim: cannot set %s: %s\n", variable, strerror(errno));
    return false;
}

// Whether the user's LD_AUDIT names no audit module but the simulator's own
// (as an outer vexo-sim exec sets it): another one could load a client
// library in its own namespace, where no audit module is asked.
bool audit_modules_left_out(const checked_file& audit)
{
    const char* modules = sim_getenv("LD_AUDIT");
    const std::string list = modules ? modules : "";
    for (size_t start = 0; start < list.size();) {
        const size_t end = list.find(':', start);
        const std::string entry = list.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? list.size() : end + 1;
        struct stat st;
        if (entry.empty() ||
            (stat(entry.c_str(), &st) == 0 && st.st_dev == audit.dev && st.st_ino == audit.ino))
            continue;
        fprintf(stderr, "vexo-sim: %s: is in LD_AUDIT, and an audit module of the user's could "
                        "load a client library that the simulator does not answer; not run "
                        "(unset LD_AUDIT)\n",
                entry.c_str());
        return false;
    }
    return true;
}

// The loader's secure mode, which the program would inherit from ids that
// differ, admits no audit module from outside the system's directories.
bool ids_agree()
{
    if (getuid() == geteuid() && getgid() == getegid())
        return true;
    fprintf(stderr, "vexo-sim: runs with real and effective user or group ids apart, so the "
                    "dynamic loader would not load the simulator for the program; not run\n");
    return false;
}

// The environment of the program: the checked audit module on LD_AUDIT,
// through this process's descriptor, which the program keeps (execveat
// keeps the process id), and for the program's children that close their
// descriptors through the program's; on VEXO_SIM_AUDIT, what the module
// answers with, and the program's file and name, which the module gives the
// process in place of the descriptor's number; and VEXO_SIM_EXEC, which
// tells the library that this is a dry run.
bool set_environment(const simulator_files& files, const std::string& file, const exec_plan& plan)
{
    struct stat program;
    if (fstat(plan.fd, &program) != 0) {
        fprintf(stderr, "vexo-sim: %s: %s\n", file.c_str(), strerror(errno));
        return false;
    }
    const std::string pid = std::to_string(getpid());
    const std::string fd = std::to_string(files.audit.fd);
    const std::string settings =
        pid + ":" + std::to_string(files.library.fd) + ":" + std::to_string(files.library.dev) + ":" +
        std::to_string(files.library.ino) + ":" + std::to_string(program.st_dev) + ":" +
        std::to_string(program.st_ino) + ":" + file.substr(file.rfind('/') + 1);
    return set("LD_AUDIT", "/proc/self/fd/" + fd + ":/proc/" + pid + "/fd/" + fd) &&
           set("VEXO_SIM_AUDIT", settings) && set("VEXO_SIM_EXEC", "1");
}

} // namespace

// Runs argv[0] under the checked audit module, which answers every search
// for a client library with the checked simulator library.
int exec_command(char** argv)
{
    simulator_files files;
    if (!ids_agree() || !open_simulator_files(files) || !audit_modules_left_out(files.audit))
        return 127;
    // The file found is the file checked and the file run.
    const std::string file = command_file(argv[0]);
    if (file.empty()) {
        fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
        return 127;
    }
    exec_plan plan;
    if (!plan_exec(file, argv, files.audit.fd, plan) || !set_environment(files, file, plan))
        return 127;
    std::vector<char*> args;
    for (std::string& arg : plan.args)
        args.push_back(&arg[0]);
    args.push_back(nullptr);
    fflush(nullptr);
    execveat(plan.fd, "", args.data(), environ, AT_EMPTY_PATH);
    fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
    return 127;
}
