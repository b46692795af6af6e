// The line reader: blocks, lines and the zero byte after each line handed out.
#include "line_reader.h"

#include "hints.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// In the form of perror, as one line; standard output goes first, so that a
// log of both streams reads in order.
bool report(int error)
{
    message_line("Error, couldn't read file: ").text(strerror(error)).send();
    errno = error;
    return false;
}

bool report_changed()
{
    message_line("Error, couldn't read file: file changed as it was read").send();
    return false;
}

} // namespace

line_reader::line_reader(FILE* fp) : fp_(fp), fd_(fileno(fp)) {}

line_reader::~line_reader()
{
    free(buffer_);
}

bool line_reader::start()
{
    // A stream without a descriptor (one in memory) is read as it comes.
    if (fd_ >= 0 && !check_.start(fd_))
        return report(errno);
    return true;
}

size_t line_reader::look_ahead(read_result& got)
{
    got = read_result::line;
    if (end_ == 0 && !at_end_ && !fill())
        got = read_result::error;
    return end_ - next_;
}

bool line_reader::skip()
{
    restore();
    for (;;) {
        if (const size_t line_end = line_break_after_scan()) {
            drop(line_end);
            return true;
        }
        drop(end_);
        if (at_end_)
            return true;
        if (!fill())
            return false;
    }
}

// Gives up the data before until as passed over.
void line_reader::drop(size_t until)
{
    consumed_ += until - next_;
    next_ = scan_ = until;
}

// Moves the unfinished line to the front of the buffer.
void line_reader::move_unread_to_front()
{
    if (next_ == 0)
        return;
    const size_t keep = end_ - next_;
    if (keep > 0)
        memmove(buffer_, buffer_ + next_, keep);
    scan_ -= next_;
    next_ = 0;
    end_ = keep;
}

// Doubles the buffer while the unfinished line fills half of it or more.
bool line_reader::make_room()
{
    if (capacity_ - end_ >= capacity_ / 2 + 1)
        return true;
    const size_t wanted = capacity_ ? capacity_ * 2 : block_size;
    // A doubling that wraps around is as much memory as there is not.
    void* grown = wanted > capacity_ ? realloc(buffer_, wanted) : nullptr;
    if (!grown)
        return report(ENOMEM);
    buffer_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return true;
}

// Reads the next block after the unfinished line; the current line may be
// overwritten, as the caller hands out a new one unless the file ends.
bool line_reader::fill()
{
    move_unread_to_front();
    if (!make_room())
        return false;
    const size_t room = capacity_ - end_ - 1;
    errno = 0;
    const size_t got = fread(buffer_ + end_, 1, room, fp_);
    end_ += got;
    read_ += got;
    if (got < room && ferror(fp_))
        return report(errno != 0 ? errno : EIO);
    // A file that grows while it is read might never end; its size at open is no growth.
    if (check_.watching() && read_ > check_.size())
        return report_changed();
    if (got < room) {
        at_end_ = true;
        return unchanged_at_end();
    }
    return true;
}

// A regular file must end where its size at open said and still show the
// bytes it had then; otherwise what was read is no whole file.
bool line_reader::unchanged_at_end() const
{
    if (!check_.watching())
        return true;
    if (read_ != check_.size())
        return report_changed();
    if (!check_.unchanged(fd_))
        return errno != 0 ? report(errno) : report_changed();
    return true;
}
