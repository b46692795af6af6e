// What keystow tells a user to mend: hints and warnings on standard error.
#ifndef KEYSTOW_HINTS_H
#define KEYSTOW_HINTS_H

#include "reg_file_parser.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// One line for standard error, built in a buffer of its own and written
// with one write(2), so that no other line, a stop signal's included, can
// land inside it. The buffer is bounded: each text from the file or the
// command line is shown up to shown_limit bytes and then "...", and a line
// that would still not fit ends in "...". Nothing here allocates, locks or
// formats, so that a signal handler can build and write a line too.
class message_line {
public:
    // The line starts with "keystow: ", as every hint and warning does, or
    // with start.
    message_line() : message_line("keystow: ") {}
    explicit message_line(const char* start) { text(start); }

    message_line& text(const char* s) { return text(s, strlen(s)); }
    message_line& text(const char* s, size_t length);
    // Text from the file or the command line: each control byte as \xNN, so
    // that it can neither end the line nor drive the terminal.
    message_line& visible(const char* s, size_t length, size_t limit = shown_limit);
    message_line& visible(const char* s) { return visible(s, strlen(s)); }
    message_line& visible(const std::string& s) { return visible(s.data(), s.size()); }
    message_line& number(unsigned long long n);

    // Flushes standard output first, so that a log that takes both streams
    // (>log 2>&1) reads in the order things happened; then writes the line
    // and its line break.
    void send();
    // The same without the flush: for a signal handler, or once standard
    // output is closed.
    void write_now();

    // Room for the line, its break included: what a pipe takes in one piece.
    static constexpr size_t capacity = 4096;
    static constexpr size_t shown_limit = 1024;

private:
    void put(char c);
    void write_out();

    char buffer_[capacity];
    size_t used_ = 0;
    bool cut_ = false;
};

// The error of the first flush of standard output that a message line made
// and that failed, or 0: the run's last flush finds nothing left to write
// then, and would not know why the output was lost.
int stdout_flush_error();

// Starts one line on standard error: flushes standard output first, then
// writes "keystow: ". The line is then written in several pieces; a line
// built with message_line is one write and is to be preferred.
void start_message_line();

// Whether a byte is one that write_visible shows as \xNN: a control byte.
// Safe to call from a signal handler.
bool is_control_byte(char c);

// Writes text from the file or the command line on standard error with each
// control character as \xNN, so that it can neither end the line nor drive
// the terminal.
void write_visible(const char* text, size_t length);
void write_visible(const std::string& text);

// Writes text on out as message_line shows it, control bytes as \xNN, with
// no bound on its length.
void print_visible(FILE* out, const char* text, size_t length);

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
