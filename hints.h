// What keystow tells a user to mend: hints and warnings on standard error.
#ifndef KEYSTOW_HINTS_H
#define KEYSTOW_HINTS_H

#include "message_line.h"
#include "reg_file_parser.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// One line that tells how to turn a file the registry editor or a text
// editor wrote, or a file of another kind given by mistake, into one that
// keystow reads; nothing for a plain file. A control character of the name
// is shown as \xNN, in the command inside $'...' quotes.
void print_file_kind_hint(const char* file_name, file_kind found);

// One line for each thing the file holds that the format reads without
// complaint but that is likely not what its writer meant: the file ends
// inside a value, values came before the first key line, or values read
// under one key went under another, the last one.
// Nothing for a file without either.
void print_file_warnings(const char* file_name, const reg_file_facts& facts,
                         const reg_cert_key& cert);

// One line that names the first blank, control character or other byte
// outside printable ASCII of a refused net id and where it is; when it holds
// none, one line that names the field that is wrong and why (empty, a
// character that is not a digit, more than three digits, over 255), or how
// many fields it has where six are needed.
void print_net_id_hint(const char* s_zelm_id);

// The line after "parsing error!": the number of the line of the file it is
// on, and that line as read, without its line break.
void print_parse_error_line(unsigned long long line_number, const char* line, size_t length,
                            bool cut);

// For a file that fails the header check and that no hint explains: the
// first line a registration file has, and the first line of this one, its
// first bytes up to a line break (cut: there were more).
void print_header_line_hint(const char* file_name, const std::string& first_line, bool cut);

// The line after a wrong command line, which the usage text does not name
// in full: where every form is.
void print_arg_error_hint();

// One line that names the first blank or control character, or invisible
// mark (a UTF-8 byte-order mark, a no-break space), of a file name that was
// not found; nothing when it holds none.
void print_file_name_hint(const char* file_name);

#endif
