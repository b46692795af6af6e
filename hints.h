// What keystow tells a user to mend: hints and warnings on standard error.
#ifndef KEYSTOW_HINTS_H
#define KEYSTOW_HINTS_H

#include "reg_file_parser.h"

#include <cstddef>
#include <string>

// Starts one line on standard error: flushes standard output first, so that
// a log that takes both streams (>log 2>&1) reads in the order things
// happened, then writes "keystow: ". Every hint and warning starts so.
void start_message_line();

// Whether a byte is one that write_visible shows as \xNN: a control byte.
// Safe to call from a signal handler.
bool is_control_byte(char c);

// Writes text from the file or the command line on standard error with each
// control character as \xNN, so that it can neither end the line nor drive
// the terminal.
void write_visible(const char* text, size_t length);
void write_visible(const std::string& text);

// One line that tells how to turn a file the registry editor or a text
// editor wrote, or a file of another kind given by mistake, into one that
// keystow reads; nothing for a plain file. A control character of the name
// is shown as \xNN, in the command inside $'...' quotes.
void print_encoding_hint(const char* file_name, reg_file_encoding found);

// One line for each thing the file holds that the format reads without
// complaint but that is likely not what its writer meant: the file ends
// inside a value, values came before the first key line, or values read
// under one key went under another, the last one.
// Nothing for a file without either.
void print_file_warnings(const char* file_name, const reg_file_facts& facts,
                         const reg_cert_key& cert);

// One line that names the first blank, control character or other byte
// outside printable ASCII of a refused net id and where it is; nothing when
// it holds none.
void print_net_id_hint(const char* s_zelm_id);

// One line that names the first blank or control character, or invisible
// mark (a UTF-8 byte-order mark, a no-break space), of a file name that was
// not found; nothing when it holds none.
void print_file_name_hint(const char* file_name);

#endif
