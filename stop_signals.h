// Stop signals: SIGINT, SIGTERM and SIGHUP during a transfer, how far the
// transfer got when one came, and the end of a run by one.
#ifndef KEYSTOW_STOP_SIGNALS_H
#define KEYSTOW_STOP_SIGNALS_H

#include <csignal>
#include <cstddef>
#include <string>

// The stop signal that came since catch_stop_signals_until_exit, or 0.
extern volatile sig_atomic_t g_stop_signal;

// From now to the end of the process, a first SIGINT, SIGTERM or SIGHUP
// sets g_stop_signal and says so on standard error, so that the transfer
// can finish the value in progress and stop before the next; a second
// writes how far the transfer got, when it is between two writes, and ends
// the process at once, by that signal. A signal that was ignored at the
// first call stays ignored, as the shell asks of a job in the background.
// Later calls change nothing.
void catch_stop_signals_until_exit();

// What a second stop signal says of the transfer: between two writes, that
// written of total values were written and that next is the one after;
// during a write, nothing. next is not copied, and lives until the next
// call or the end of the transfer.
void note_between_writes(size_t written, size_t total, const std::string* next);
void note_write_in_progress();

// The line after a stop of the transfer on standard error: "K of N values
// were written", and the first value it did not write, its name visible.
// The stop signals wait while it is written, and the transfer is no longer
// between writes afterwards.
void print_stopped_transfer(size_t written, size_t total, const std::string& first_not_written);

// 128 plus the number of the stop signal that came, or status when none did.
int status_at_end(int status);

// Blocks the stop signals for good, then returns status_at_end(status):
// called once the run's output is out, so that no signal can come between
// the check and the exit.
int status_after_stop_signals(int status);

// Ends the process by signal_number, which must not be blocked for good,
// so that a shell script that ran keystow stops as well, where an exit with
// 128 plus its number would not. Safe in a signal handler.
void end_by_signal(int signal_number);

#endif
