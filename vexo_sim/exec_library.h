// vexo-sim exec: finds the simulator library, checks that nobody but root
// and the user can have put it there or changed it, and keeps it open for
// the guard, which hands out fresh descriptors of it.
#ifndef KEYSTOW_VEXO_SIM_EXEC_LIBRARY_H
#define KEYSTOW_VEXO_SIM_EXEC_LIBRARY_H

#include <sys/types.h>

#include <string>

// One checked file, open with close-on-exec; path is absolute and without
// symbolic links.
struct checked_file {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
};

// Finds libMoVexoDll.so: for the vexo-sim of a build tree, in that build tree
// only; for any other, only in the directory where the package installs
// it relative to its own program file. Opens it through checked
// directories and checks the open file. On failure, says why on standard
// error (with how to mend it, where the user can) and returns false.
bool open_simulator_library(checked_file& library);

#endif
