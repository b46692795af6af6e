// What every stage of a run shares with the entry unit, main.cpp, which
// defines them: the verbose switch, its output primitive and the exit
// statuses. The stages include this, not main.h, so that main, which
// drives them, is the only unit that knows them all.
#ifndef KEYSTOW_RUN_COMMON_H
#define KEYSTOW_RUN_COMMON_H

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

#endif
