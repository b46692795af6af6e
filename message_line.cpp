// One line on standard error in one write(2).
#include "message_line.h"

#include "visible_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

const char cut_mark[] = "...";

int g_stdout_flush_error = 0;

void put_in_line(void* line, const char* piece, size_t length)
{
    static_cast<message_line*>(line)->text(piece, length);
}

void put_in_file(void* file, const char* piece, size_t length)
{
    fwrite(piece, 1, length, static_cast<FILE*>(file));
}

} // namespace

// The last bytes of the buffer are kept for the mark of a cut line and its
// line break.
void message_line::put(char c)
{
    if (used_ + sizeof cut_mark > capacity) {
        cut_ = true;
        return;
    }
    buffer_[used_++] = c;
}

message_line& message_line::text(const char* s, size_t length)
{
    for (size_t i = 0; i < length && !cut_; ++i)
        put(s[i]);
    return *this;
}

message_line& message_line::visible(const char* s, size_t length, size_t limit)
{
    const size_t shown = length < limit ? length : limit;
    write_visible_to(put_in_line, this, s, shown);
    if (shown < length)
        text(cut_mark);
    return *this;
}

message_line& message_line::number(unsigned long long n)
{
    char digits[24];
    size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return text(digits + at, sizeof digits - at);
}

int stdout_flush_error()
{
    return g_stdout_flush_error;
}

void message_line::send()
{
    errno = 0;
    if (fflush(stdout) != 0 && g_stdout_flush_error == 0)
        g_stdout_flush_error = errno;
    write_out();
}

void message_line::write_now()
{
    write_out();
}

// One write for the whole line; only a write that a full device or a
// signal cuts short leaves a rest to write.
void message_line::write_out()
{
    if (cut_) {
        memcpy(buffer_ + used_, cut_mark, sizeof cut_mark - 1);
        used_ += sizeof cut_mark - 1;
    }
    buffer_[used_++] = '\n';
    size_t done = 0;
    while (done < used_) {
        const ssize_t n = write(STDERR_FILENO, buffer_ + done, used_ - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    used_ = 0;
    cut_ = false;
}

void print_visible(FILE* out, const char* text, size_t length)
{
    write_visible_to(put_in_file, out, text, length);
}
