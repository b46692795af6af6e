// The front end: command line, verbose output and the run sequence.
#ifndef KEYSTOW_MAIN_H
#define KEYSTOW_MAIN_H

#include <cstdio>

// Set once while the command line is checked; true only for the "-v" form.
extern bool g_verbose;

// printf-style output on standard output, only while g_verbose is set. The text
// of one call is cut to 1023 characters and then followed by a notice.
void verbose_print(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));

// Exit statuses of a run.
enum : int {
    status_ok = 0,
    status_arg_error = -1,
    status_file_error = -2,
    status_invalid_file = -3,
    status_transfer_failed = -4,
    status_output_error = -5,
    // The client library cannot be loaded, as the shell reports a command
    // that it cannot find or run.
    status_no_client_library = 127,
    // 128 plus the number of the signal that stopped the transfer, as the
    // shell reports a program that a signal ended.
    status_signal_base = 128,
};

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
