// vexo-sim exec: finds the simulator library and its audit module, checks
// that nobody but root and the user can have put them there or changed
// them, and keeps them open for the loader of the program it runs.
#ifndef KEYSTOW_VEXO_SIM_EXEC_LIBRARY_H
#define KEYSTOW_VEXO_SIM_EXEC_LIBRARY_H

#include <sys/types.h>

#include <string>

// One checked file, open without close-on-exec so that the program inherits
// the descriptor; path is absolute and without symbolic links.
struct checked_file {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
};

// libMoVexoDll.so and vexo-sim-audit.so, from the directory dir.
struct simulator_files {
    checked_file library;
    checked_file audit;
    std::string dir;
};

// Finds the two files: for the vexo-sim of a build tree, in that build tree
// only; for any other, only in the directory where the package installs
// them relative to its own program file. Opens them through checked
// directories and checks the open files. On failure, says why on standard
// error (with how to mend it, where the user can) and returns false.
bool open_simulator_files(simulator_files& files);

#endif
