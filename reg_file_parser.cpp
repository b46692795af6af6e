// Registration-file parser: header check, key lines, and string, number and
// binary value lines, the latter continued over several lines.
#include "reg_file_parser.h"

#include "file_change_check.h"
#include "main.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>


namespace {

const char win_reg_file_id[] = "Windows Registry Editor Version 5.00";
const size_t win_reg_file_id_len = sizeof win_reg_file_id - 1;

// A delimiter set of the tokeniser, as tables of the bytes it holds. The
// zero byte is never a member, but it ends a token as a member does: it ends
// the text.
class delimiter_set {
public:
    constexpr explicit delimiter_set(const char* members) : is_member_(), ends_token_()
    {
        ends_token_[0] = true;
        for (; *members; ++members) {
            is_member_[static_cast<unsigned char>(*members)] = true;
            ends_token_[static_cast<unsigned char>(*members)] = true;
        }
    }
    constexpr bool contains(char c) const { return is_member_[static_cast<unsigned char>(c)]; }
    constexpr bool ends_token(char c) const { return ends_token_[static_cast<unsigned char>(c)]; }

private:
    bool is_member_[256];
    bool ends_token_[256];
};

// Delimiter sets of the tokeniser, one per place in a line.
constexpr delimiter_set key_path_delims("[]\n\r");
constexpr delimiter_set first_name_delims("\"");
constexpr delimiter_set value_text_delims("\"=\n\r");
constexpr delimiter_set next_name_delims("\"= \n\r");
constexpr delimiter_set first_byte_delims(",");
constexpr delimiter_set next_byte_delims(",\n\r");
constexpr delimiter_set continued_byte_delims(" ,");
// A token already cut ends only at its terminating zero.
constexpr delimiter_set whole_token("");

bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of each hexadecimal digit of either case, -1 for every other byte.
class hex_digit_table {
public:
    constexpr hex_digit_table() : value_()
    {
        for (int c = 0; c < 256; ++c)
            value_[c] = -1;
        for (int d = 0; d < 10; ++d)
            value_['0' + d] = static_cast<int8_t>(d);
        for (int d = 0; d < 6; ++d) {
            value_['a' + d] = static_cast<int8_t>(10 + d);
            value_['A' + d] = static_cast<int8_t>(10 + d);
        }
    }
    constexpr int operator[](char c) const { return value_[static_cast<unsigned char>(c)]; }

private:
    int8_t value_[256];
};

constexpr hex_digit_table hex_digit_value;

// The byte of a token of exactly two hexadecimal digits followed by a byte that
// ends it, or -1.
int hex_pair_value(const char* text, const delimiter_set& delims)
{
    const int high = hex_digit_value[text[0]];
    if (high < 0)
        return -1;
    const int low = hex_digit_value[text[1]];
    if (low < 0 || !delims.ends_token(text[2]))
        return -1;
    return high * 16 + low;
}

uint8_t hex_text_to_byte(const char* text)
{
    // Nearly every byte of a file is written as two digits; the general
    // conversion gives the same for them.
    const int pair = hex_pair_value(text, whole_token);
    if (pair >= 0)
        return static_cast<uint8_t>(pair);
    return static_cast<uint8_t>(static_cast<uint64_t>(hex_text_to_int64(text)));
}

// Collects the bytes of one binary value: they are gathered in a block and go
// into the vector a block at a time, which keeps the per-byte work to a store.
class byte_sink {
public:
    explicit byte_sink(std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    void push(uint8_t b)
    {
        if (used_ == sizeof block_)
            flush();
        block_[used_++] = b;
    }
    void flush()
    {
        bytes_.insert(bytes_.end(), block_, block_ + used_);
        used_ = 0;
    }

    // Direct access for a loop that stores many bytes: room from next() up
    // to end(), then done(p) with the first byte not written.
    uint8_t* next()
    {
        if (used_ == sizeof block_)
            flush();
        return block_ + used_;
    }
    uint8_t* end() { return block_ + sizeof block_; }
    void done(const uint8_t* p) { used_ = static_cast<size_t>(p - block_); }

private:
    std::vector<uint8_t>& bytes_;
    uint8_t block_[4096];
    size_t used_ = 0;
};

// Stores the bytes of "hh,hh,hh,hh," at s, twelve characters that must be
// there to be read, and returns true; returns false without storing when they
// are anything else.
bool take_four_pairs(const char* s, uint8_t out[4])
{
    const int h0 = hex_digit_value[s[0]], l0 = hex_digit_value[s[1]];
    const int h1 = hex_digit_value[s[3]], l1 = hex_digit_value[s[4]];
    const int h2 = hex_digit_value[s[6]], l2 = hex_digit_value[s[7]];
    const int h3 = hex_digit_value[s[9]], l3 = hex_digit_value[s[10]];
    if ((h0 | l0 | h1 | l1 | h2 | l2 | h3 | l3) < 0)
        return false;
    if (s[2] != ',' || s[5] != ',' || s[8] != ',' || s[11] != ',')
        return false;
    out[0] = static_cast<uint8_t>(h0 << 4 | l0);
    out[1] = static_cast<uint8_t>(h1 << 4 | l1);
    out[2] = static_cast<uint8_t>(h2 << 4 | l2);
    out[3] = static_cast<uint8_t>(h3 << 4 | l3);
    return true;
}

// Cuts tokens out of a line in place, with one hidden position shared by all
// calls: each call skips leading delimiters of its own set, returns the text up
// to the next delimiter, overwrites that delimiter with a zero and continues
// after it next time. Once only delimiters are left it returns nullptr, and so
// does every later call until it is started on a new text.
class reg_tokenizer {
public:
    char* start(char* text, const delimiter_set& delims)
    {
        pos_ = text;
        return next(delims);
    }

    char* next(const delimiter_set& delims)
    {
        if (!pos_)
            return nullptr;
        char* s = pos_;
        while (delims.contains(*s))
            ++s;
        if (!*s) {
            pos_ = s;
            return nullptr;
        }
        char* token = s;
        while (!delims.ends_token(*s))
            ++s;
        if (*s) {
            *s = '\0';
            pos_ = s + 1;
        } else {
            pos_ = s;
        }
        return token;
    }

    // Cuts, as next(next_byte_delims) would, every following token that is
    // exactly two hexadecimal digits, and adds their bytes to bytes; stops
    // before the first token of another form. text_end is the terminating
    // zero of the text, the bound of reading ahead. The bulk of a large
    // binary value goes through here, so the loop is kept tight: four "hh,"
    // at a time, else one. The tokens' ends are not overwritten: nothing
    // looks at a byte token again once it is stored.
    void take_hex_pairs(byte_sink& bytes, const char* text_end)
    {
        if (!pos_)
            return;
        uint8_t* out = bytes.next();
        char* s = pos_;
        for (;;) {
            if (out == bytes.end()) {
                bytes.done(out);
                out = bytes.next();
            }
            if (text_end - s >= 12 && bytes.end() - out >= 4 && take_four_pairs(s, out)) {
                s += 12;
                out += 4;
                continue;
            }
            while (next_byte_delims.contains(*s))
                ++s;
            const int pair = hex_pair_value(s, next_byte_delims);
            if (pair < 0)
                break;
            *out++ = static_cast<uint8_t>(pair);
            s += s[2] ? 3 : 2;
        }
        bytes.done(out);
        pos_ = s;
    }

private:
    char* pos_ = nullptr;
};

enum class read_result { line, end_of_file, error };

// Reads whole lines, line break included, however long they are, or passes
// over a line without storing it. The file is read in large blocks, and each
// line is handed out where it lies in the block, ended by a zero that stands
// in for the first byte of the next line until the next read. Keeps the
// current line intact when a read finds the end of the file. A failed read,
// a line too long for the memory at hand, or a regular file that changed
// while it was read, is reported in the form of perror.
class line_reader {
public:
    explicit line_reader(FILE* fp) : fp_(fp), fd_(fileno(fp)) {}
    ~line_reader() { free(buffer_); }
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    // Notes what the file is before anything is read, so that a regular
    // file can be held to it; a stream without a descriptor (one in memory)
    // is read as it comes. A file that cannot be examined is a read error:
    // false, reported.
    bool start()
    {
        if (fd_ >= 0 && !check_.start(fd_))
            return report(errno);
        return true;
    }

    read_result read()
    {
        restore();
        for (;;) {
            if (scan_ < end_) {
                const void* nl = memchr(buffer_ + scan_, '\n', end_ - scan_);
                if (nl) {
                    hand_out(static_cast<size_t>(static_cast<const char*>(nl) - buffer_) + 1);
                    return read_result::line;
                }
                scan_ = end_;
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

    // Makes the first byte of the next line available as first without
    // reading the line itself.
    read_result peek(char& first)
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

    // The bytes that look_ahead makes available, unless the file is shorter.
    static constexpr size_t look_ahead_length = 64 * 1024 - 1;

    // Reads the first block of the file, and returns how many bytes of it,
    // line breaks not looked at, are at next_bytes(): look_ahead_length, or
    // the whole file when it is shorter. Only before the first line is read.
    size_t look_ahead(read_result& got)
    {
        got = read_result::line;
        if (end_ == 0 && !at_end_ && !fill())
            got = read_result::error;
        return end_ - next_;
    }
    const char* next_bytes() const { return buffer_ + next_; }

    // Passes over the next line, line break included, holding no more of it
    // than one block at a time. False when reading fails; passing over the
    // end of the file is no failure.
    bool skip()
    {
        restore();
        for (;;) {
            if (scan_ < end_) {
                const void* nl = memchr(buffer_ + scan_, '\n', end_ - scan_);
                if (nl) {
                    drop(static_cast<size_t>(static_cast<const char*>(nl) - buffer_) + 1);
                    return true;
                }
            }
            drop(end_);
            if (at_end_)
                return true;
            if (!fill())
                return false;
        }
    }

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

    // Puts back the byte that the zero after the last line handed out stands in for.
    void restore()
    {
        if (has_saved_) {
            buffer_[next_] = saved_;
            has_saved_ = false;
        }
    }

    // The line runs from next_ to line_end (exclusive); one byte after the
    // data is always free, so the terminating zero has room.
    void hand_out(size_t line_end)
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

    // Gives up the data before until as passed over.
    void drop(size_t until)
    {
        consumed_ += until - next_;
        next_ = scan_ = until;
    }

    static bool report(int error)
    {
        errno = error;
        fflush(stdout);  // a log of both streams reads in order
        perror("Error, couldn't read file");
        return false;
    }

    // Moves the unfinished line to the front, makes room and reads the next
    // block after it. The current line may be overwritten: the caller hands
    // out a new one unless the file ends, and then nothing is read.
    bool fill()
    {
        const size_t keep = end_ - next_;
        if (next_ > 0 && keep > 0)
            memmove(buffer_, buffer_ + next_, keep);
        if (next_ > 0) {
            scan_ -= next_;
            next_ = 0;
            end_ = keep;
        }
        if (capacity_ - keep < capacity_ / 2 + 1) {
            const size_t wanted = capacity_ ? capacity_ * 2 : block_size;
            // A doubling that wraps around is as much memory as there is not.
            void* grown = wanted > capacity_ ? realloc(buffer_, wanted) : nullptr;
            if (!grown)
                return report(ENOMEM);
            buffer_ = static_cast<char*>(grown);
            capacity_ = wanted;
        }
        const size_t room = capacity_ - end_ - 1;
        errno = 0;
        const size_t got = fread(buffer_ + end_, 1, room, fp_);
        end_ += got;
        read_ += got;
        if (got < room && ferror(fp_))
            return report(errno != 0 ? errno : EIO);
        // A file that grows while it is read need not be read on: it might
        // never end. Exactly the size at open is no growth.
        if (check_.watching() && read_ > check_.size())
            return report_changed();
        if (got < room) {
            at_end_ = true;
            return unchanged_at_end();
        }
        return true;
    }

    // A regular file ends where its size at open said, and what fstat says
    // of it still shows the bytes it had then: otherwise it was cut,
    // rewritten or written to meanwhile, and what was read is no whole file.
    // True when nothing changed.
    bool unchanged_at_end() const
    {
        if (!check_.watching())
            return true;
        if (read_ != check_.size())
            return report_changed();
        if (!check_.unchanged(fd_))
            return errno != 0 ? report(errno) : report_changed();
        return true;
    }

    static bool report_changed()
    {
        fflush(stdout);
        fputs("Error, couldn't read file: file changed as it was read\n", stderr);
        return false;
    }

    FILE* fp_;
    int fd_;
    file_change_check check_;
    uint64_t read_ = 0;  // bytes read from the file
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t next_ = 0;   // start of the data not yet handed out
    size_t scan_ = 0;   // searched for a line break up to here
    size_t end_ = 0;    // end of the data read
    size_t line_ = 0;
    size_t line_length_ = 0;
    char saved_ = 0;
    bool has_saved_ = false;
    bool at_end_ = false;
    bool last_line_unended_ = false;
    uint64_t consumed_ = 0;
};

class reg_file_parser {
public:
    reg_file_parser(FILE* fp, reg_cert_key& cert, reg_file_facts& facts)
        : reader_(fp), cert_(cert), facts_(facts)
    {
    }

    int run(reg_file_encoding& found)
    {
        found = reg_file_encoding::plain;
        facts_ = reg_file_facts();
        if (!reader_.start())
            return status_file_error;
        // The header is decided on the first bytes: a file that cannot begin
        // with it is refused without reading on, and the rest of the header
        // line is passed over without being stored. An empty file has no
        // header to check.
        read_result got;
        const size_t available = reader_.look_ahead(got);
        if (got == read_result::error)
            return status_file_error;
        if (available > 0) {
            if (!is_header(reader_.next_bytes(), available)) {
                found = encoding_of(reader_.next_bytes(), available);
                printf("Reg file invalid! \n");
                return status_invalid_file;
            }
            if (!reader_.skip())
                return status_file_error;
        }
        verbose_print("Parsing reg file line by line...\n");

        // Only key and value lines are read whole; every other line is
        // passed over by its first byte, whatever its length.
        for (;;) {
            char first = 0;
            got = reader_.peek(first);
            if (got == read_result::error)
                return status_file_error;
            if (got == read_result::end_of_file)
                break;
            if (first != '[' && first != '"') {
                if (!reader_.skip())
                    return status_file_error;
                continue;
            }
            if (reader_.read() == read_result::error)
                return status_file_error;
            if (first == '[')
                parse_key_line();
            else
                parse_value_line();
            if (read_failed_)
                return status_file_error;
        }

        if (!cert_.path) {
            printf("Reg file holds no key! \n");
            return status_invalid_file;
        }
        if (values_under_key_)
            ++facts_.key_lines_with_values;
        facts_.values_moved = paths_with_values_.size() > 1 ||
                              (paths_with_values_.size() == 1 && paths_with_values_[0] != *cert_.path);
        return 0;
    }

private:
    static bool is_header(const char* bytes, size_t length)
    {
        return length >= win_reg_file_id_len &&
               memcmp(bytes, win_reg_file_id, win_reg_file_id_len) == 0;
    }

    // Whether the bytes begin with text in UTF-16 of the given byte order,
    // without a byte-order mark: the header's first word, each character
    // with a zero byte after it (little-endian) or before it (big-endian).
    static bool starts_as_utf16(const char* bytes, size_t length, bool big_endian)
    {
        if (length < 2 * utf16_probe_chars)
            return false;
        for (size_t i = 0; i < utf16_probe_chars; ++i) {
            const char low = bytes[2 * i + (big_endian ? 1 : 0)];
            const char high = bytes[2 * i + (big_endian ? 0 : 1)];
            if (low != win_reg_file_id[i] || high != '\0')
                return false;
        }
        return true;
    }

    // Tells the encodings that editors really write apart from other text,
    // from the first bytes of a file that failed the header check.
    static reg_file_encoding encoding_of(const char* bytes, size_t length)
    {
        static const char utf8_bom[] = "\xef\xbb\xbf";
        const size_t bom_len = sizeof utf8_bom - 1;
        if (length >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') ||
                            (bytes[0] == '\xfe' && bytes[1] == '\xff')))
            return reg_file_encoding::utf16;
        if (length >= bom_len && memcmp(bytes, utf8_bom, bom_len) == 0 &&
            is_header(bytes + bom_len, length - bom_len))
            return reg_file_encoding::utf8_bom;
        if (starts_as_utf16(bytes, length, false))
            return reg_file_encoding::utf16le;
        if (starts_as_utf16(bytes, length, true))
            return reg_file_encoding::utf16be;
        if (starts_with_line(bytes, length, "REGEDIT4"))
            return reg_file_encoding::regedit4;
        if (length >= 10 && memcmp(bytes, "-----BEGIN", 10) == 0)
            return reg_file_encoding::pem;
        if (starts_as_der(reinterpret_cast<const unsigned char*>(bytes), length))
            return reg_file_encoding::der;
        return reg_file_encoding::plain;
    }

    // Whether the bytes begin with the line text: text, then a line break
    // (after a carriage return or not) or the end of the bytes.
    static bool starts_with_line(const char* bytes, size_t length, const char* text)
    {
        const size_t n = strlen(text);
        return length >= n && memcmp(bytes, text, n) == 0 &&
               (length == n || bytes[n] == '\n' || bytes[n] == '\r');
    }

    // Whether the bytes begin as DER data do: an ASN.1 SEQUENCE (0x30), its
    // length in short form (below 0x80), indefinite (0x80) or long form
    // (0x81 to 0x84, then that many bytes), then a SEQUENCE, an INTEGER or
    // an object identifier, as a certificate, a key or a signed message
    // begins. Text that starts with "0" can begin so too, but not with only
    // text bytes in that header: one of them must be a byte text does not
    // hold, as the length of a certificate, 0x82, is.
    static bool starts_as_der(const unsigned char* bytes, size_t length)
    {
        if (length < 3 || bytes[0] != 0x30)
            return false;
        const size_t inner = bytes[1] > 0x80 && bytes[1] <= 0x84 ? 2 + (bytes[1] - 0x80u) : 2;
        if (bytes[1] > 0x84 || length <= inner)
            return false;
        if (bytes[inner] != 0x30 && bytes[inner] != 0x02 && bytes[inner] != 0x06)
            return false;
        for (size_t i = 1; i <= inner; ++i) {
            const unsigned char b = bytes[i];
            if (!((b >= 0x20 && b < 0x7f) || b == '\t' || b == '\n' || b == '\r'))
                return true;
        }
        return false;
    }

    // Characters of the header, "Windows", that tell UTF-16 without a
    // byte-order mark; and the bytes the header check and the encoding
    // hint look at, a UTF-8 byte-order mark and the header being the most.
    static constexpr size_t utf16_probe_chars = 7;
    static constexpr size_t encoding_probe_length = win_reg_file_id_len + 3;
    static_assert(encoding_probe_length <= line_reader::look_ahead_length,
                  "the first block holds the bytes the header check looks at");

    void parse_key_line()
    {
        char* key_path = tokens_.start(reader_.line(), key_path_delims);
        if (!key_path) {
            printf("parsing error! \n");
            return;
        }
        verbose_print("key path: %s \n", key_path);
        const std::unique_ptr<std::string> before = std::move(cert_.path);
        cert_.init_path(key_path);
        // A key line that sets the path already stored starts nothing new.
        if (before && *before != *cert_.path)
            end_key_run(std::move(*before));
    }

    // Counts the key line whose path another replaces, when values were read
    // under it, and keeps that path: two of them, or one that is not the
    // last, mean that values went under a path they were not read under.
    void end_key_run(std::string&& path)
    {
        if (!values_under_key_)
            return;
        values_under_key_ = false;
        ++facts_.key_lines_with_values;
        if (paths_with_values_.size() < 2 &&
            (paths_with_values_.empty() || paths_with_values_[0] != path))
            paths_with_values_.push_back(std::move(path));
    }

    void add_value(std::unique_ptr<reg_cert_value> value)
    {
        cert_.values.push_back(std::move(value));
        if (cert_.path)
            values_under_key_ = true;
        else
            ++facts_.values_before_key;
    }

    void note_cut_value(const std::string& name)
    {
        facts_.ends_inside_value = true;
        facts_.cut_value = name;
    }

    // One line may hold several name and value pairs.
    void parse_value_line()
    {
        char* name = tokens_.start(reader_.line(), first_name_delims);
        while (name) {
            verbose_print("value name =\"%s\" \n", name);
            // The name must outlive the line: a binary value may read further lines.
            const std::string value_name(name);
            char* text = tokens_.next(value_text_delims);
            if (!text) {
                printf("parsing error! \n");
                return;
            }
            if (strncmp(text, "dword:", 6) == 0)
                add_number_value(value_name, text + 6);
            else if (strncmp(text, "hex:", 4) == 0)
                add_binary_value(value_name, text + 4);
            else
                add_string_value(value_name, text);
            if (read_failed_)
                return;
            name = tokens_.next(next_name_delims);
        }
    }

    void add_number_value(const std::string& name, const char* number_text)
    {
        verbose_print("value type =\"%s\" value = %s \n", reg_type_label(reg_type_dword),
                      number_text);
        const auto number = static_cast<uint32_t>(static_cast<uint64_t>(hex_text_to_int64(number_text)));
        add_value(std::make_unique<reg_cert_value>(name.c_str(), reg_type_dword, number));
    }

    // The text is taken literally: no escapes, so a backslash is an ordinary character.
    void add_string_value(const std::string& name, const char* text)
    {
        verbose_print("value type =\"%s\" value = %s \n", reg_type_label(reg_type_string), text);
        add_value(std::make_unique<reg_cert_value>(name.c_str(), reg_type_string, text,
                                                   strlen(text) + 1));
    }

    // Bytes are comma-separated hex tokens. A token that is a lone backslash
    // continues the value on the next line. The first token of the value and of
    // each continuation line is stored whatever its characters; later tokens only
    // when they begin with a letter or digit, so a token that begins with a blank
    // is passed over.
    void add_binary_value(const std::string& name, char* bytes_text)
    {
        char* token = tokens_.start(bytes_text, first_byte_delims);
        if (!token) {
            printf("parsing error! \n");
            return;
        }
        verbose_print("value type =\"%s\" value = %s ", reg_type_label(reg_type_binary), token);
        std::vector<uint8_t> bytes;
        // A value on one line holds about a byte for every three characters.
        bytes.reserve((reader_.length() - static_cast<size_t>(bytes_text - reader_.line())) / 3 + 1);
        advise_huge_pages(bytes.data(), bytes.capacity());
        byte_sink sink(bytes);
        sink.push(hex_text_to_byte(token));
        bool continued = false;

        for (;;) {
            // Verbose mode prints every token, so it cuts them one by one.
            if (!g_verbose)
                tokens_.take_hex_pairs(sink, reader_.line() + reader_.length());
            token = tokens_.next(next_byte_delims);
            if (!token)
                break;
            if (g_verbose)
                verbose_print("%s ", token);
            if (is_ascii_alnum(token[0])) {
                sink.push(hex_text_to_byte(token));
                continue;
            }
            if (token[0] != '\\')
                continue;
            // Continuation marker. At the end of the file there is no next line,
            // and cutting goes on in the current one.
            const read_result got = reader_.read();
            if (got == read_result::error) {
                read_failed_ = true;
                return;
            }
            if (got == read_result::end_of_file) {
                note_cut_value(name);
                continue;
            }
            if (!continued) {
                continued = true;
                reserve_for_rest_of_file(bytes);
            }
            token = tokens_.start(reader_.line(), continued_byte_delims);
            // A last line of only blanks and commas gives nothing; the value ends.
            if (!token)
                break;
            sink.push(hex_text_to_byte(token));
            if (g_verbose)
                verbose_print("\n  %s ", token);
        }
        // The value's last line, a continuation line without a line break,
        // is the file's last: the file may have been cut inside it.
        if (continued && reader_.line_unended())
            note_cut_value(name);
        verbose_print("\n");
        sink.flush();
        // The value keeps the vector; give back room that was only foreseen.
        if (bytes.capacity() / 2 > bytes.size() + 4096)
            bytes.shrink_to_fit();
        add_value(std::make_unique<reg_cert_value>(name.c_str(), reg_type_binary, std::move(bytes)));
    }

    // Makes room for the rest of a value that goes on over further lines: it
    // cannot hold much more than a byte for every three characters left in
    // the file, and holding it at once spares the copies of a growing vector.
    // Only a hint: without the room the vector grows as usual.
    void reserve_for_rest_of_file(std::vector<uint8_t>& bytes) const
    {
        const uint64_t file_size = reader_.size_at_open();
        if (file_size <= reader_.consumed())
            return;
        const uint64_t rest = (file_size - reader_.consumed()) / 3 + 1;
        if (rest > bytes.max_size() - bytes.size())
            return;
        try {
            bytes.reserve(bytes.size() + static_cast<size_t>(rest));
            advise_huge_pages(bytes.data(), bytes.capacity());
        } catch (const std::bad_alloc&) {
        }
    }

    line_reader reader_;
    reg_tokenizer tokens_;
    reg_cert_key& cert_;
    reg_file_facts& facts_;
    bool values_under_key_ = false;  // values were read since the path was last set
    std::vector<std::string> paths_with_values_;  // the first two that differ
    bool read_failed_ = false;
};

} // namespace

int64_t hex_text_to_int64(const char* text)
{
    static_assert(sizeof(long long) == sizeof(int64_t), "strtoll gives a signed 64-bit number");
    // strtoll saturates a text beyond the range, as the format's numbers do.
    return strtoll(text, nullptr, 16);
}

int parse_reg_file(FILE* fp, reg_cert_key& cert, reg_file_encoding* found, reg_file_facts* facts)
{
    reg_file_encoding ignored;
    reg_file_facts ignored_facts;
    try {
        reg_file_parser parser(fp, cert, facts ? *facts : ignored_facts);
        return parser.run(found ? *found : ignored);
    } catch (const std::bad_alloc&) {
        // A value too large for the memory at hand is a file that cannot be
        // read: the values read so far go too, so that nothing is written.
        cert.values.clear();
        errno = ENOMEM;
        fflush(stdout);  // a log of both streams reads in order
        perror("Error, couldn't read file");
        return status_file_error;
    }
}
