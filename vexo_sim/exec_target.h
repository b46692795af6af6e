// vexo-sim exec: what the kernel would run for a program file, followed
// through its #! lines, and whether the dynamic loader would give that
// program the simulator's audit module.
#ifndef KEYSTOW_VEXO_SIM_EXEC_TARGET_H
#define KEYSTOW_VEXO_SIM_EXEC_TARGET_H

#include <string>
#include <vector>

// The ELF program to run, open (close-on-exec) on the file that was
// checked, and the arguments the kernel would give it.
struct exec_plan {
    int fd = -1;
    std::vector<std::string> args;
};

// Follows file (as execvp found it for argv) through its #! lines as the
// kernel does, and through /bin/sh where execvp would, checking each ELF
// file on the way: dynamically linked, run by the system's loader, of the
// audit module's class, byte order and machine (audit_fd is open on it),
// and not set-user-ID, set-group-ID or carrying file capabilities. On
// failure says why on standard error and returns false.
bool plan_exec(const std::string& file, char** argv, int audit_fd, exec_plan& plan);

#endif
