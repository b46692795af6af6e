// The registration-file parser: its tokeniser, its line kinds and its value kinds.
#include "reg_file_parser.h"

#include "hints.h"
#include "line_reader.h"
#include "run_common.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// A delimiter set of the tokeniser, as tables of the bytes it holds; the zero
// byte, never a member, ends a token too, as it ends the text.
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
// With take_hex_pairs it makes quiet mode's byte path: without it the 100 MB
// hex import takes 3.3 times as long (bench/README.md).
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

// Stores the bytes of "hh,hh,hh,hh," at s, whose twelve characters must be
// there to be read; false, with nothing stored, for anything else. Taking four
// at a time makes the 100 MB hex import 1.4 times as fast as one at a time.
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

// Cuts tokens out of a line in place, as strtok does, with each call's own
// delimiter set: once only delimiters are left, every call gives nullptr
// until the next start.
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

    // Cuts, as next(next_byte_delims) would, every following token of two
    // hexadecimal digits up to text_end, four at a time where it can, and
    // stores their bytes without marking their ends, as no one looks again.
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

// Reads the lines of one file into the key record: the line kinds below, each
// with its handler, and every other line passed over by its first byte.
class reg_file_parser {
public:
    reg_file_parser(FILE* fp, reg_cert_key& cert, reg_file_facts& facts)
        : reader_(fp), cert_(cert), facts_(facts)
    {
    }

    int run(file_kind& found)
    {
        found = file_kind::other;
        facts_ = reg_file_facts();
        if (!reader_.start())
            return status_file_error;
        if (const int refused = check_header(found))
            return refused;
        verbose_print("Parsing reg file line by line...\n");
        if (const int failed = read_lines())
            return failed;
        return finish();
    }

private:
    // The line kinds that are read, each marked by its first byte; every
    // other line is passed over. handle_line holds their handlers.
    enum class line_kind { key, value, other };
    struct line_mark {
        char first;
        line_kind kind;
    };
    static constexpr line_mark line_marks[] = {{'[', line_kind::key}, {'"', line_kind::value}};

    // The header is decided on the first bytes, and the rest of its line is
    // passed over unstored; an empty file has no header to check.
    int check_header(file_kind& found)
    {
        read_result got;
        const size_t available = reader_.look_ahead(got);
        if (got == read_result::error)
            return status_file_error;
        if (available == 0)
            return 0;
        if (!starts_with_reg_header(reader_.next_bytes(), available)) {
            found = file_kind_of(reader_.next_bytes(), available);
            note_first_line(reader_.next_bytes(), available);
            printf("Reg file invalid! \n");
            return status_invalid_file;
        }
        line_number_ = 1;
        return reader_.skip() ? 0 : status_file_error;
    }

    // Keeps the first line of a file refused by its header, for the line
    // that says what the file begins with.
    void note_first_line(const char* bytes, size_t available)
    {
        const void* nl = memchr(bytes, '\n', available);
        size_t length = nl ? static_cast<size_t>(static_cast<const char*>(nl) - bytes) : available;
        if (nl && length > 0 && bytes[length - 1] == '\r')
            --length;
        facts_.header_refused = true;
        facts_.first_line_cut = length > reg_file_facts::first_line_limit;
        facts_.first_line.assign(bytes, length < reg_file_facts::first_line_limit
                                            ? length
                                            : reg_file_facts::first_line_limit);
    }

    // A line of a kind that is read keeps its first bytes as read, before the
    // tokeniser cuts it, for the line that a parsing error adds.
    void keep_line_as_read()
    {
        kept_length_ = reader_.length() < sizeof kept_ ? reader_.length() : sizeof kept_;
        kept_cut_ = reader_.length() > sizeof kept_;
        memcpy(kept_, reader_.line(), kept_length_);
    }

    void report_parsing_error()
    {
        printf("parsing error! \n");
        print_parse_error_line(line_number_, kept_, kept_length_, kept_cut_);
    }

    static line_kind kind_of(char first)
    {
        for (const auto& mark : line_marks)
            if (mark.first == first)
                return mark.kind;
        return line_kind::other;
    }

    // read_lines passes over every other line before.
    void handle_line(line_kind kind)
    {
        if (kind == line_kind::key)
            parse_key_line();
        else
            parse_value_line();
    }

    // Only lines of a kind above are read whole.
    int read_lines()
    {
        for (;;) {
            char first = 0;
            const read_result got = reader_.peek(first);
            if (got == read_result::error)
                return status_file_error;
            if (got == read_result::end_of_file)
                return 0;
            ++line_number_;
            const line_kind kind = kind_of(first);
            if (kind == line_kind::other) {
                if (!reader_.skip())
                    return status_file_error;
                continue;
            }
            if (reader_.read() == read_result::error)
                return status_file_error;
            keep_line_as_read();
            handle_line(kind);
            if (read_failed_)
                return status_file_error;
        }
    }

    int finish()
    {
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

    void parse_key_line()
    {
        char* key_path = tokens_.start(reader_.line(), key_path_delims);
        if (!key_path) {
            report_parsing_error();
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
                report_parsing_error();
                return;
            }
            add_typed_value(value_name, text);
            if (read_failed_)
                return;
            name = tokens_.next(next_name_delims);
        }
    }

    // The typed values, each marked by the prefix of its value text, which
    // is a constant here so that the compiler compares it in place; a text
    // without one is a string.
    void add_typed_value(const std::string& name, char* text)
    {
        static const char number_prefix[] = "dword:";
        static const char binary_prefix[] = "hex:";
        if (strncmp(text, number_prefix, sizeof number_prefix - 1) == 0)
            add_number_value(name, text + sizeof number_prefix - 1);
        else if (strncmp(text, binary_prefix, sizeof binary_prefix - 1) == 0)
            add_binary_value(name, text + sizeof binary_prefix - 1);
        else
            add_string_value(name, text);
    }

    void add_number_value(const std::string& name, char* number_text)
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

    // The first token of the value is stored whatever its characters.
    void add_binary_value(const std::string& name, char* bytes_text)
    {
        char* token = tokens_.start(bytes_text, first_byte_delims);
        if (!token) {
            report_parsing_error();
            return;
        }
        verbose_print("value type =\"%s\" value = %s ", reg_type_label(reg_type_binary), token);
        std::vector<uint8_t> bytes;
        // A value on one line holds about a byte for every three characters.
        bytes.reserve((reader_.length() - static_cast<size_t>(bytes_text - reader_.line())) / 3 + 1);
        advise_huge_pages(bytes.data(), bytes.capacity());
        value_room_ = 0;
        byte_sink sink(bytes);
        sink.push(hex_text_to_byte(token));
        const bool continued = take_bytes(name, sink, bytes);
        if (read_failed_)
            return;
        // A last continuation line without a line break may be where the file was cut.
        if (continued && reader_.line_unended())
            note_cut_value(name);
        verbose_print("\n");
        sink.flush();
        // Data of less than max_record_room bytes cost less to copy than
        // the room costs to hold.
        size_t room = value_room_;
        if (room && bytes.size() - room < max_record_room) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(room));
            room = 0;
        }
        // The value keeps the vector; give back room that was only foreseen.
        if (bytes.capacity() / 2 > bytes.size() + 4096)
            bytes.shrink_to_fit();
        add_value(std::make_unique<reg_cert_value>(name.c_str(), reg_type_binary, std::move(bytes),
                                                   room));
    }

    // Room for the head of a record of the value name under the path stored
    // now: the whole path, hive included, is at least the record's part of
    // it. A value read before the first key line, or under a path shorter
    // than the one it is written under, may find the room too small; the
    // transfer then copies it, as it copies every value when the room would
    // exceed max_record_room (a file of many values under a very long path
    // must not hold that path once more with each of them) and every value
    // of fewer data bytes than that.
    static constexpr size_t max_record_room = 64 * 1024;
    size_t record_room(const std::string& name) const
    {
        const size_t path = cert_.path ? cert_.path->size() : 0;
        if (path + 6 > max_record_room || name.size() > max_record_room - path - 6)
            return 0;
        return path + 1 + name.size() + 1 + 4;
    }

    static bool is_continuation_marker(const char* token) { return token[0] == '\\'; }

    // Stores the bytes after the first: a token that begins with a letter or
    // digit, while one that begins otherwise (with a blank) is passed over.
    // Returns whether the value went on to a continuation line.
    bool take_bytes(const std::string& name, byte_sink& sink, std::vector<uint8_t>& bytes)
    {
        bool continued = false;
        for (;;) {
            // Verbose mode prints every token, so it cuts them one by one.
            if (!g_verbose)
                tokens_.take_hex_pairs(sink, reader_.line() + reader_.length());
            const char* token = tokens_.next(next_byte_delims);
            if (!token)
                return continued;
            if (g_verbose)
                verbose_print("%s ", token);
            if (is_ascii_alnum(token[0])) {
                sink.push(hex_text_to_byte(token));
                continue;
            }
            if (!is_continuation_marker(token))
                continue;
            const next_line went_on = take_continuation_line(name, sink, bytes, continued);
            if (went_on == next_line::value_ended || went_on == next_line::failed)
                return continued;
        }
    }

    enum class next_line { taken, end_of_file, value_ended, failed };

    // Reads the line a continuation marker asks for, whatever it holds, and
    // stores its first token; at the end of the file there is none, and
    // cutting goes on in the current line.
    next_line take_continuation_line(const std::string& name, byte_sink& sink,
                                     std::vector<uint8_t>& bytes, bool& continued)
    {
        const read_result got = reader_.read();
        if (got == read_result::error) {
            read_failed_ = true;
            return next_line::failed;
        }
        if (got == read_result::end_of_file) {
            note_cut_value(name);
            return next_line::end_of_file;
        }
        ++line_number_;
        if (!continued) {
            continued = true;
            reserve_for_rest_of_file(name, bytes);
        }
        const char* token = tokens_.start(reader_.line(), continued_byte_delims);
        // A last line of only blanks and commas gives nothing; the value ends.
        if (!token)
            return next_line::value_ended;
        sink.push(hex_text_to_byte(token));
        if (g_verbose)
            verbose_print("\n  %s ", token);
        return next_line::taken;
    }

    // Makes room for the rest of a value that goes on over further lines, a
    // byte for every three characters left in the file at most, which spares
    // the copies of a growing vector and lets the room ask for huge pages
    // (the 100 MB hex import takes 1.36 times as long without it); only a
    // hint, which may fail. The bytes move behind room for the head of the
    // value's record (record_room): only a value of many lines can be large
    // enough to be worth sending from where it is.
    void reserve_for_rest_of_file(const std::string& name, std::vector<uint8_t>& bytes)
    {
        const uint64_t file_size = reader_.size_at_open();
        uint64_t rest = file_size > reader_.consumed() ? (file_size - reader_.consumed()) / 3 + 1 : 0;
        const size_t room = record_room(name);
        const size_t limit = bytes.max_size() - bytes.size() - room;
        if (rest > limit)
            rest = 0;
        try {
            std::vector<uint8_t> roomy;
            roomy.reserve(room + bytes.size() + static_cast<size_t>(rest));
            advise_huge_pages(roomy.data(), roomy.capacity());
            roomy.resize(room);
            roomy.insert(roomy.end(), bytes.begin(), bytes.end());
            bytes.swap(roomy);
            value_room_ = room;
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
    size_t value_room_ = 0;  // in front of the binary value being read
    unsigned long long line_number_ = 0;  // of the line read or passed over last
    char kept_[200];
    size_t kept_length_ = 0;
    bool kept_cut_ = false;
};

static_assert(first_bytes_probe_length <= line_reader::look_ahead_length,
              "the first block holds the bytes the header check looks at");

} // namespace

int64_t hex_text_to_int64(const char* text)
{
    static_assert(sizeof(long long) == sizeof(int64_t), "strtoll gives a signed 64-bit number");
    // strtoll saturates a text beyond the range, as the format's numbers do.
    return strtoll(text, nullptr, 16);
}

int parse_reg_file(FILE* fp, reg_cert_key& cert, file_kind* found, reg_file_facts* facts)
{
    file_kind ignored;
    reg_file_facts ignored_facts;
    try {
        reg_file_parser parser(fp, cert, facts ? *facts : ignored_facts);
        return parser.run(found ? *found : ignored);
    } catch (const std::bad_alloc&) {
        // A value too large for the memory at hand is a file that cannot be
        // read: the values read so far go too, so that nothing is written.
        cert.values.clear();
        message_line("Error, couldn't read file: ").text(strerror(ENOMEM)).send();
        errno = ENOMEM;
        return status_file_error;
    }
}
