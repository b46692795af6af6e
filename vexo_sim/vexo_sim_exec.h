// vexo-sim exec: runs a program against the simulator library.
#ifndef KEYSTOW_VEXO_SIM_EXEC_H
#define KEYSTOW_VEXO_SIM_EXEC_H

// Runs argv[0] under the simulator's audit module. Returns only when the
// program is not run, with the status to end with (127), after saying why
// on standard error.
int exec_command(char** argv);

#endif
