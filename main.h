// The front end: command line, verbose output and the run sequence.
#ifndef KEYSTOW_MAIN_H
#define KEYSTOW_MAIN_H

#include "run_common.h"

#include <cstdio>

// Checks the command line; on success sets the file path and the net id text
// (or nullptr) and returns 0, otherwise prints the error and returns -1.
int check_args(int argc, char* argv[], const char** pp_reg_file, const char** pp_zelm_id);

// Opens the registration file for reading, or prints the system error and returns nullptr.
FILE* open_reg_file(const char* path_name);

// One whole run: checks, opens, parses, lists and transfers. Returns the exit
// status. "--help" or "--version" as the only argument prints that instead.
int keystow_main(int argc, char* argv[]);

// Flushes and closes out, the run's standard output, once at the end of the
// run. When any output was lost, prints one line on standard error and
// returns -5 in place of a status of 0; any other status stands.
int close_output(FILE* out, int status);

#endif
