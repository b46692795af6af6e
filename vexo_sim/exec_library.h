// vexo-sim exec: finds the simulator library, checks that nobody but root
// and the user can have put it there or changed it, and opens it for the
// loader to map.
#ifndef KEYSTOW_VEXO_SIM_EXEC_LIBRARY_H
#define KEYSTOW_VEXO_SIM_EXEC_LIBRARY_H

#include <string>

// The simulator library, checked and open. fd is open without close-on-exec,
// so that the program exec runs inherits it; dir is the absolute path,
// without symbolic links, of the directory that holds it.
struct simulator_library {
    int fd = -1;
    std::string dir;
};

// Finds the simulator's libMoVexoDll.so: for the vexo-sim of a build tree,
// in that build tree only; for any other, only in the directory where the
// package installs it relative to its own program file. Opens it through
// checked directories and checks the open file. On failure, says why on
// standard error (with how to mend it, where the user can) and returns false.
bool open_simulator_library(simulator_library& library);

#endif
