// One line on standard error, built in a bounded buffer and written with
// one write(2): every hint, warning and stop line of keystow.
#ifndef KEYSTOW_MESSAGE_LINE_H
#define KEYSTOW_MESSAGE_LINE_H

#include <cstddef>
#include <cstring>
#include <cstdio>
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

// Writes text on out as message_line shows it, control bytes as \xNN, with
// no bound on its length.
void print_visible(std::FILE* out, const char* text, size_t length);

#endif
