// Registration-file parser: header check, key lines, and string, number and
// binary value lines, the latter continued over several lines.
#include "reg_file_parser.h"

#include "main.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/types.h>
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

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

uint8_t hex_text_to_byte(const char* text)
{
    // Nearly every byte of a file is written as two digits; the general
    // conversion gives the same for them.
    const int high = hex_digit_value(text[0]);
    if (high >= 0) {
        const int low = hex_digit_value(text[1]);
        if (low >= 0 && text[2] == '\0')
            return static_cast<uint8_t>(high * 16 + low);
    }
    return static_cast<uint8_t>(static_cast<uint64_t>(hex_text_to_int64(text)));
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

private:
    char* pos_ = nullptr;
};

enum class read_result { line, end_of_file, error };

// Reads whole lines, line break included, however long they are. Keeps the
// current line intact when a read finds the end of the file.
class line_reader {
public:
    explicit line_reader(FILE* fp) : fp_(fp) {}
    ~line_reader()
    {
        free(line_);
        free(spare_);
    }
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    read_result read()
    {
        errno = 0;
        const ssize_t got = getline(&spare_, &spare_cap_, fp_);
        if (got < 0) {
            // getline gives up on a line too long for the memory at hand
            // with ENOMEM but leaves the error flag clear: only a read that
            // stopped at the end of the file, and at nothing else, is the end.
            if (errno == 0 && !ferror(fp_) && feof(fp_))
                return read_result::end_of_file;
            if (errno == 0)
                errno = EIO;
            perror("Error, couldn't read file");
            return read_result::error;
        }
        std::swap(line_, spare_);
        std::swap(line_cap_, spare_cap_);
        line_len_ = static_cast<size_t>(got);
        return read_result::line;
    }

    char* line() { return line_; }
    size_t length() const { return line_len_; }

private:
    FILE* fp_;
    char* line_ = nullptr;
    size_t line_cap_ = 0;
    size_t line_len_ = 0;
    char* spare_ = nullptr;
    size_t spare_cap_ = 0;
};

class reg_file_parser {
public:
    reg_file_parser(FILE* fp, reg_cert_key& cert) : reader_(fp), cert_(cert) {}

    int run(reg_file_encoding& found)
    {
        found = reg_file_encoding::plain;
        switch (reader_.read()) {
        case read_result::error:
            return status_file_error;
        case read_result::end_of_file:
            break;
        case read_result::line:
            if (!is_header(reader_.line(), reader_.length())) {
                found = encoding_of(reader_.line(), reader_.length());
                printf("Reg file invalid! \n");
                return status_invalid_file;
            }
            break;
        }
        verbose_print("Parsing reg file line by line...\n");

        for (;;) {
            const read_result got = reader_.read();
            if (got == read_result::error)
                return status_file_error;
            if (got == read_result::end_of_file)
                break;
            if (reader_.line()[0] == '[')
                parse_key_line();
            else if (reader_.line()[0] == '"')
                parse_value_line();
            if (read_failed_)
                return status_file_error;
        }

        if (!cert_.path) {
            printf("Reg file holds no key! \n");
            return status_invalid_file;
        }
        return 0;
    }

private:
    static bool is_header(const char* line, size_t length)
    {
        return length >= win_reg_file_id_len &&
               memcmp(line, win_reg_file_id, win_reg_file_id_len) == 0;
    }

    // Tells the encodings that editors really write apart from other text.
    static reg_file_encoding encoding_of(const char* line, size_t length)
    {
        static const char utf8_bom[] = "\xef\xbb\xbf";
        const size_t bom_len = sizeof utf8_bom - 1;
        if (length >= 2 && ((line[0] == '\xff' && line[1] == '\xfe') ||
                            (line[0] == '\xfe' && line[1] == '\xff')))
            return reg_file_encoding::utf16;
        if (length >= bom_len && memcmp(line, utf8_bom, bom_len) == 0 &&
            is_header(line + bom_len, length - bom_len))
            return reg_file_encoding::utf8_bom;
        return reg_file_encoding::plain;
    }

    void parse_key_line()
    {
        char* key_path = tokens_.start(reader_.line(), key_path_delims);
        if (!key_path) {
            printf("parsing error! \n");
            return;
        }
        verbose_print("key path: %s \n", key_path);
        cert_.init_path(key_path);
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
        cert_.values.push_back(
            std::make_unique<reg_cert_value>(name.c_str(), reg_type_dword, number));
    }

    // The text is taken literally: no escapes, so a backslash is an ordinary character.
    void add_string_value(const std::string& name, const char* text)
    {
        verbose_print("value type =\"%s\" value = %s \n", reg_type_label(reg_type_string), text);
        cert_.values.push_back(std::make_unique<reg_cert_value>(name.c_str(), reg_type_string,
                                                                text, strlen(text) + 1));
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
        bytes.push_back(hex_text_to_byte(token));

        while ((token = tokens_.next(next_byte_delims)) != nullptr) {
            if (g_verbose)
                verbose_print("%s ", token);
            if (is_ascii_alnum(token[0])) {
                bytes.push_back(hex_text_to_byte(token));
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
            if (got == read_result::end_of_file)
                continue;
            token = tokens_.start(reader_.line(), continued_byte_delims);
            // A last line of only blanks and commas gives nothing; the value ends.
            if (!token)
                break;
            bytes.push_back(hex_text_to_byte(token));
            verbose_print("\n  %s ", token);
        }
        verbose_print("\n");
        cert_.values.push_back(std::make_unique<reg_cert_value>(name.c_str(), reg_type_binary,
                                                                bytes.data(), bytes.size()));
    }

    line_reader reader_;
    reg_tokenizer tokens_;
    reg_cert_key& cert_;
    bool read_failed_ = false;
};

} // namespace

int64_t read_saturated_number(const char*& text, unsigned base, bool& any_digit)
{
    auto digit_value = [base](char c) {
        const int digit = hex_digit_value(c);
        return digit >= 0 && static_cast<unsigned>(digit) < base ? digit : -1;
    };
    const char* s = text;
    while (is_c_space(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) >= 0)
        s += 2;

    // The magnitude may reach 2^63 for a negative number, one more than INT64_MAX.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    bool overflow = false;
    any_digit = false;
    for (int digit; (digit = digit_value(*s)) >= 0; ++s) {
        any_digit = true;
        if (overflow)
            continue;
        if (magnitude > (limit - static_cast<uint64_t>(digit)) / base)
            overflow = true;
        else
            magnitude = magnitude * base + static_cast<uint64_t>(digit);
    }
    text = s;
    if (overflow)
        return negative ? INT64_MIN : INT64_MAX;
    if (!negative)
        return static_cast<int64_t>(magnitude);
    if (magnitude == uint64_t{1} << 63)
        return INT64_MIN;
    return -static_cast<int64_t>(magnitude);
}

int64_t hex_text_to_int64(const char* text)
{
    static_assert(sizeof(long long) == sizeof(int64_t), "strtoll gives a signed 64-bit number");
    // strtoll saturates a text beyond the range, as the format's numbers do.
    return strtoll(text, nullptr, 16);
}

int parse_reg_file(FILE* fp, reg_cert_key& cert, reg_file_encoding* found)
{
    reg_file_encoding ignored;
    try {
        reg_file_parser parser(fp, cert);
        return parser.run(found ? *found : ignored);
    } catch (const std::bad_alloc&) {
        // A value too large for the memory at hand is a file that cannot be
        // read: the values read so far go too, so that nothing is written.
        cert.values.clear();
        errno = ENOMEM;
        perror("Error, couldn't read file");
        return status_file_error;
    }
}
