// The line reader: a file read in large blocks and handed out a line at a time.
#ifndef KEYSTOW_LINE_READER_H
#define KEYSTOW_LINE_READER_H

#include "file_change_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

enum class read_result { line, end_of_file, error };

// Reads whole lines, line break included, however long they are, or passes
// over a line without storing it. Each line is handed out where it lies in
// the block, ended by a zero byte that stands in for the first byte of the
// next line until the next call. A failed read, a line too long for the
// memory at hand, or a regular file that changed while it was read, is
// reported on standard error in the form of perror.
class line_reader {
public:
    explicit line_reader(FILE* fp);
    ~line_reader();
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    // Notes what the file is before anything is read, so that a regular file
    // can be held to it; false, reported, when it cannot be examined.
    bool start();

    // Hands out the next line, which stays intact when the file then ends.
    read_result read();

    // Makes the first byte of the next line available as first without
    // reading the line itself.
    read_result peek(char& first);

    // Passes over the next line, holding no more of it than one block at a
    // time; false only when reading fails.
    bool skip();

    // The bytes that look_ahead makes available, unless the file is shorter.
    static constexpr size_t look_ahead_length = 64 * 1024 - 1;

    // Reads the first block, before the first line is read, and returns how
    // many of its bytes are at next_bytes(): look_ahead_length, or the whole
    // file when it is shorter.
    size_t look_ahead(read_result& got);
    const char* next_bytes() const { return buffer_ + next_; }

    char* line() { return buffer_ + line_; }
    size_t length() const { return line_length_; }
    // Whether the line handed out last is the file's last and has no line break.
    bool line_unended() const { return last_line_unended_; }
    // Bytes of the file handed out or passed over so far.
    uint64_t consumed() const { return consumed_; }
    // The size of a regular file when it was opened; 0 when unknown.
    uint64_t size_at_open() const { return check_.watching() ? check_.size() : 0; }

private:
    static constexpr size_t block_size = look_ahead_length + 1;

    size_t line_break_after_scan();
    void restore();
    void hand_out(size_t line_end);
    void drop(size_t until);
    bool fill();
    void move_unread_to_front();
    bool make_room();
    bool unchanged_at_end() const;

    FILE* fp_;
    int fd_;
    file_change_check check_;
    uint64_t read_ = 0;  // bytes read from the file
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t next_ = 0;  // start of the data not yet handed out
    size_t scan_ = 0;  // searched for a line break up to here
    size_t end_ = 0;   // end of the data read
    size_t line_ = 0;
    size_t line_length_ = 0;
    char saved_ = 0;  // the byte that the zero after the line stands in for
    bool has_saved_ = false;
    bool at_end_ = false;
    bool last_line_unended_ = false;
    uint64_t consumed_ = 0;
};

// The calls made once per line are defined here, so that the parser's loop inlines them.

// The end of the line that holds the first line break after scan_, or 0
// when the data read hold none; scan_ then moves to their end.
inline size_t line_reader::line_break_after_scan()
{
    if (scan_ >= end_)
        return 0;
    const void* nl = memchr(buffer_ + scan_, '\n', end_ - scan_);
    if (!nl) {
        scan_ = end_;
        return 0;
    }
    return static_cast<size_t>(static_cast<const char*>(nl) - buffer_) + 1;
}

inline read_result line_reader::read()
{
    restore();
    for (;;) {
        if (const size_t line_end = line_break_after_scan()) {
            hand_out(line_end);
            return read_result::line;
        }
        if (at_end_) {
            if (next_ == end_)
                return read_result::end_of_file;
            hand_out(end_);
            last_line_unended_ = true;
            return read_result::line;
        }
        if (!fill())
            return read_result::error;
    }
}

inline read_result line_reader::peek(char& first)
{
    restore();
    while (next_ == end_) {
        if (at_end_)
            return read_result::end_of_file;
        if (!fill())
            return read_result::error;
    }
    first = buffer_[next_];
    return read_result::line;
}

// Puts back the byte that the zero after the last line handed out stands in for.
inline void line_reader::restore()
{
    if (has_saved_) {
        buffer_[next_] = saved_;
        has_saved_ = false;
    }
}

// The line runs from next_ to line_end (exclusive); one byte after the data
// is always free, so the terminating zero has room.
inline void line_reader::hand_out(size_t line_end)
{
    line_ = next_;
    line_length_ = line_end - next_;
    consumed_ += line_length_;
    if (line_end < end_) {
        saved_ = buffer_[line_end];
        has_saved_ = true;
    }
    buffer_[line_end] = '\0';
    next_ = scan_ = line_end;
}

#endif
