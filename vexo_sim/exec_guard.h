// vexo-sim exec's guard: a seccomp filter that the kernel keeps on the
// command and every process below it, which hands each read-only open to a
// supervisor; the supervisor opens the file as the caller would, answers
// every client library with the simulator library, and hands over what it
// checked.
#ifndef KEYSTOW_VEXO_SIM_EXEC_GUARD_H
#define KEYSTOW_VEXO_SIM_EXEC_GUARD_H

#include <stdint.h>

// Installs the filter on the calling process (with no_new_privs unless it
// may install one without), and returns the listener's descriptor, or -1
// with errno set.
int install_guard_filter();

// The name that every open under the guard answers with the simulator
// library, though no such file exists: how a nested vexo-sim exec finds out
// that an outer guard answers.
extern const char guard_probe_path[];

// What the supervisor did for one dry run.
struct guard_counts {
    uint64_t answered = 0;  // opens of a client library given the simulator
    uint64_t refused = 0;   // opens refused: another class, memory unreadable, ...
};

// Serves the listener until no process under the filter is left, giving
// each open of a client library a fresh descriptor of the simulator library
// open as library_fd. Calls on_command_end(status, counts, context) once,
// when the child command_pid has ended (this process is its parent and a
// child subreaper), and reaps every child.
void serve_guard(int listener, int library_fd, int command_pid,
                 void (*on_command_end)(int status, const guard_counts& counts, void* context),
                 void* context);

#endif
