// Tests of the registration-file parser, each driven from a real file.
#include "reg_file_parser.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using keystow_test::bin;
using keystow_test::capture_output;
using keystow_test::dw;
using keystow_test::sz;
using keystow_test::temp_dir;
using keystow_test::value_form;
using keystow_test::values_of;
using keystow_test::verbose_mode;

namespace {

// Each test writes registration text to a temporary file, has parse_reg_file fill a reg_cert_key
// from it, and compares the return status, the captured output, the key path and the stored values
// with exact expectations. Most tests go through parse_text, which also sets verbose mode and
// checks that standard error stays empty. A twenty-line sample holds the common quirks; its lines,
// its expected values and the index of its certificate value describe one another and have to
// change together. The last test calls the hexadecimal converter directly, without a file.
const char header[] = "Windows Registry Editor Version 5.00";
// key_line is the key as a file spells it and key_path the same key as the parser stores it,
// without the brackets. Tests write the first and expect the second, so an edit to one needs the
// same edit to the other.
const char key_line[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example]";
const char key_path[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example";
// The blank before the line break is part of the message. Tests compare whole output strings, so
// dropping it here would fail each test that expects this error.
const char parsing_error[] = "parsing error! \n";

// Puts line_end after each line, the last one included. A test that needs a file without a final
// line break has to append the unterminated text to the result itself.
std::string join(const std::vector<std::string>& lines, const char* line_end = "\n")
{
    std::string text;
    // The line end is appended as text, so "\r\n" puts both characters into the string and thus
    // into the bytes handed to the file writer.
    for (const auto& line : lines)
        text += line + line_end;
    return text;
}

struct parse_result {
    int status = 0;
    std::string out;
};

// Each "parsing error! " on standard output has its line on standard error,
// which names where it is; the parser writes nothing else there.
void expect_one_line_per_parsing_error(const std::string& out, const std::string& err)
{
    size_t errors = 0;
    for (size_t at = out.find(parsing_error); at != std::string::npos; at = out.find(parsing_error, at + 1))
        ++errors;
    size_t lines = 0;
    for (size_t at = 0; at < err.size(); ++lines) {
        EXPECT_EQ(err.compare(at, 31, "keystow: parsing error on line "), 0) << err;
        const size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << err;
        at = end + 1;
    }
    EXPECT_EQ(lines, errors) << err;
}

// Writes content to a file, parses it into cert and returns the status and
// standard output. The parser writes on standard error only the line of
// each parsing error.
parse_result parse_text(const std::string& content, reg_cert_key& cert, bool verbose = false,
                        file_kind* found = nullptr)
{
    temp_dir dir;
    const std::string path = dir.write("input.reg", content);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    parse_result result;
    const verbose_mode mode(verbose);
    const auto output = capture_output([&] { result.status = parse_reg_file(f, cert, found); });
    fclose(f);
    expect_one_line_per_parsing_error(output.out, output.err);
    result.out = output.out;
    return result;
}

// The reference file: every line kind and most quirks of the format.
const std::vector<std::string> sample_lines = {
    "Windows Registry Editor Version 5.00",                            // 1
    "",                                                                // 2
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Example\\Certificates]",  // 3
    "\"Name\"=\"Device 01\"",                                          // 4
    "\"Empty\"=\"\"",                                                  // 5
    "\"Pair\"=\"a=b\"",                                                // 6
    "\"A\"=\"x\" \"B\"=\"y\"",                                         // 7
    "\"Flags\"=dword:00000010",                                        // 8
    "\"Max\"=dword:ffffffff",                                          // 9
    "\"Data\"=hex:0a,ff,1ff",                                          // 10
    "\"Gap\"=hex:01, 02",                                              // 11
    "\"Cert\"=hex:30,82,\\",                                           // 12
    "  01,0a",                                                         // 13
    "@=\"default\"",                                                   // 14
    ";comment",                                                        // 15
    "\"Typed\"=hex(2):41,00,42,00",                                    // 16
    "\"\"=\"x\"",                                                      // 17
    "\"X\"=hex:\\",                                                    // 18
    "  01,02",                                                         // 19
    "\"a\"=\"\" \"b\"=\"y\"",                                          // 20
};
const char sample_path[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates";
const size_t sample_cert_index = 8;

std::vector<value_form> sample_values()
{
    return {
        sz("Name", "Device 01"),
        sz("Pair", "a"),
        sz("A", "x"),
        sz("B", "y"),
        dw("Flags", 16),
        dw("Max", 4294967295u),
        bin("Data", {0x0a, 0xff, 0xff}),
        bin("Gap", {0x01}),
        bin("Cert", {0x30, 0x82, 0x01, 0x0a}),
        sz("Typed", "hex(2):41,00,42,00"),
        sz("=", "x"),
        bin("X", {0x00}),
        sz("a", " "),
        sz("b", "y"),
    };
}

// The sample values with Cert holding other bytes; with only_to_cert, Cert
// is the last value (the file ends in its lines).
std::vector<value_form> sample_values_with_cert(std::vector<uint8_t> cert_bytes,
                                                bool only_to_cert = false)
{
    // Starting from the full list keeps the expectations for the other values in one place, so a
    // variant states only how the certificate bytes change.
    std::vector<value_form> values = sample_values();
    values[sample_cert_index].bytes = std::move(cert_bytes);
    // Nine values stay, Name up to Cert. A file that stops in the lines of Cert has no later lines
    // to give Typed and the values after it.
    if (only_to_cert)
        values.resize(sample_cert_index + 1);
    return values;
}

// Lines 5 and 6 of the sample each give one parsing error.
const std::string sample_errors = std::string(parsing_error) + parsing_error;

} // namespace

class reg_file_parser_test : public ::testing::Test {
protected:
    // The verbose flag lives outside the test object and would outlast it. Clearing it after each
    // test keeps a verbose run from adding diagnostics to the output that the next test compares.
    void TearDown() override { g_verbose = false; }
};

TEST_F(reg_file_parser_test, sample_file_stores_every_value)
{
    reg_cert_key cert;
    const parse_result r = parse_text(join(sample_lines), cert);
    EXPECT_EQ(r.status, 0);
    // Bad lines are reported and skipped, and they do not fail the file: the status is 0 although
    // two errors are printed.
    EXPECT_EQ(r.out, sample_errors);
    // The path is a pointer that stays null until a key line sets it. The fatal check ends the
    // test here, where the next line would otherwise dereference null.
    ASSERT_NE(cert.path, nullptr);
    EXPECT_EQ(*cert.path, sample_path);
    EXPECT_EQ(values_of(cert), sample_values());
}

TEST_F(reg_file_parser_test, sample_file_verbose_diagnostics)
{
    reg_cert_key cert;
    const parse_result r = parse_text(join(sample_lines), cert, true);
    EXPECT_EQ(r.status, 0);
    // The whole transcript is compared, so the order counts too. A name is printed before its
    // value is looked for, which is why "Empty" and "b" appear right before their errors. Binary
    // data is shown as the tokens are written and not as the stored bytes: Data prints 1ff where
    // ff is stored, and Gap prints the 02 that is skipped.
    EXPECT_EQ(r.out,
              "Parsing reg file line by line...\n"
              // The path as written, before WOW6432Node is removed.
              "key path: HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Example\\Certificates \n"
              "value name =\"Name\" \n"
              "value type =\"SZ\" value = Device 01 \n"
              "value name =\"Empty\" \n"
              "parsing error! \n"
              "value name =\"Pair\" \n"
              "value type =\"SZ\" value = a \n"
              "value name =\"b\" \n"
              "parsing error! \n"
              "value name =\"A\" \n"
              "value type =\"SZ\" value = x \n"
              "value name =\"B\" \n"
              "value type =\"SZ\" value = y \n"
              "value name =\"Flags\" \n"
              "value type =\"DW\" value = 00000010 \n"
              "value name =\"Max\" \n"
              "value type =\"DW\" value = ffffffff \n"
              "value name =\"Data\" \n"
              "value type =\"BIN\" value = 0a ff 1ff \n"
              "value name =\"Gap\" \n"
              "value type =\"BIN\" value = 01  02 \n"
              "value name =\"Cert\" \n"
              "value type =\"BIN\" value = 30 82 \\ \n  01 0a \n"
              "value name =\"Typed\" \n"
              "value type =\"SZ\" value = hex(2):41,00,42,00 \n"
              "value name =\"=\" \n"
              "value type =\"SZ\" value = x \n"
              "value name =\"X\" \n"
              "value type =\"BIN\" value = \\ \n"
              "value name =\"a\" \n"
              "value type =\"SZ\" value =   \n"
              "value name =\"b\" \n"
              "value type =\"SZ\" value = y \n");
    // The same list as in the quiet test, so printing the diagnostics must not change what is
    // stored.
    EXPECT_EQ(values_of(cert), sample_values());
}

TEST_F(reg_file_parser_test, sample_file_variants)
{
    // Lines are numbered from 1, as in the comments beside the sample, hence the subtraction. The
    // lambda changes a copy, so sample_lines is the same for the next case.
    auto with_line = [](size_t number, const std::string& text) {
        std::vector<std::string> lines = sample_lines;
        lines[number - 1] = text;
        return join(lines);
    };
    auto first_lines = [](size_t count) {
        return join(std::vector<std::string>(sample_lines.begin(), sample_lines.begin() + count));
    };
    struct test_case {
        const char* what;
        std::string content;
        std::vector<value_form> values;
    };
    const test_case cases[] = {
        {"carriage return and line break at every line end", join(sample_lines, "\r\n"),
         sample_values()},
        {"file ends right after line 12", first_lines(12),
         sample_values_with_cert({0x30, 0x82}, true)},
        {"line 13 empty", with_line(13, ""), sample_values_with_cert({0x30, 0x82, 0x00})},
        {"line 13 only blanks and commas", with_line(13, "  , ,"),
         sample_values_with_cert({0x30, 0x82, 0x00})},
        {"line 13 a copy of line 4", with_line(13, sample_lines[3]),
         sample_values_with_cert({0x30, 0x82, 0x00, 0x01})},
        {"line 12 ends with a byte directly followed by the backslash",
         with_line(12, "\"Cert\"=hex:30,82\\"), sample_values_with_cert({0x30, 0x82})},
        {"line 12 ends with a backslash, a comma and 02 as the last line",
         first_lines(11) + "\"Cert\"=hex:30,82,\\,02\n",
         sample_values_with_cert({0x30, 0x82, 0x02}, true)},
        {"line 13 only blanks and commas, without a line break, as the last line",
         first_lines(12) + "  , ,", sample_values_with_cert({0x30, 0x82}, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg_cert_key cert;
        const parse_result r = parse_text(c.content, cert);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, sample_errors);
        ASSERT_NE(cert.path, nullptr);
        EXPECT_EQ(*cert.path, sample_path);
        EXPECT_EQ(values_of(cert), c.values);
    }
}

TEST_F(reg_file_parser_test, header_check)
{
    const std::string rest = std::string("\n") + key_line + "\n\"A\"=\"x\"\n";
    const std::string bom = "\xef\xbb\xbf";
    using enc = file_kind;
    enum outcome { imports, no_key, invalid };
    struct test_case {
        const char* what;
        std::string first_line;
        outcome expected;
        file_kind found;
    };
    const test_case cases[] = {
        {"exact header", header, imports, enc::other},
        {"more text after 5.00", std::string(header) + " and more", imports, enc::other},
        {"carriage return", std::string(header) + "\r", imports, enc::other},
        // The header passes, and no key line follows.
        {"the header alone, without a line break", header, no_key, enc::other},
        // The older format's header, told apart from text that only begins so.
        {"REGEDIT4", "REGEDIT4", invalid, enc::regedit4},
        {"REGEDIT4 and a carriage return", "REGEDIT4\r", invalid, enc::regedit4},
        {"REGEDIT40", "REGEDIT40", invalid, enc::other},
        {"regedit4", "regedit4", invalid, enc::other},
        {"REGEDIT", "REGEDIT", invalid, enc::other},
        // A certificate given as the file: PEM, or DER, whose first bytes
        // text that starts with "0" can share, all but one of them.
        {"PEM", "-----BEGIN CERTIFICATE-----", invalid, enc::pem},
        {"PEM cut short", "-----BEGI", invalid, enc::other},
        {"DER certificate", std::string("\x30\x82\x01\xd6\x30\x82\x01\x7b", 8), invalid, enc::der},
        {"DER, long form of 4 bytes", std::string("\x30\x84\0\0\x01\0\x02\x01", 8), invalid,
         enc::der},
        {"DER, short form", std::string("\x30\x0c\x02\x01\x00", 5), invalid, enc::der},
        {"DER, indefinite length", std::string("\x30\x80\x06\x09", 4), invalid, enc::der},
        {"DER, long form of 5 bytes", std::string("\x30\x85\0\0\0\x01\0\x30", 8), invalid,
         enc::other},
        {"DER length, then no element", std::string("\x30\x82\x01\xd6\x41", 5), invalid,
         enc::other},
        {"text that begins with 0A0", "0A0 is no certificate", invalid, enc::other},
        {"text that begins with 000", "000", invalid, enc::other},
        {"text that begins with 0, a line break, 0", "0\n0\n", invalid, enc::other},
        {"without the final .00", "Windows Registry Editor Version 5", invalid, enc::other},
        {"one character short", "Windows Registry Editor Version 5.0", invalid, enc::other},
        {"lower case", "windows Registry Editor Version 5.00", invalid, enc::other},
        {"blank line first", "", invalid, enc::other},
        {"UTF-8 byte-order mark", bom + header, invalid, enc::utf8_bom},
        {"UTF-8 byte-order mark, more after 5.00", bom + header + " x", invalid, enc::utf8_bom},
        {"UTF-8 byte-order mark, header cut short", bom + "Windows Registry Editor Version 5.0",
         invalid, enc::other},
        {"UTF-8 byte-order mark, a blank before the header", bom + " " + header, invalid,
         enc::other},
        {"UTF-8 byte-order mark alone", bom, invalid, enc::other},
        {"two bytes of the UTF-8 byte-order mark", std::string("\xef\xbb") + header, invalid,
         enc::other},
        {"UTF-16 little-endian", std::string("\xff\xfeW\0i\0n\0d\0o\0w\0s\0", 16), invalid,
         enc::utf16},
        {"UTF-16 big-endian", std::string("\xfe\xff\0W\0i\0n\0d\0o\0w\0s", 16), invalid,
         enc::utf16},
        {"UTF-16 byte-order mark alone", "\xff\xfe", invalid, enc::utf16},
        {"FF FF", "\xff\xff", invalid, enc::other},
        {"FE alone", "\xfe", invalid, enc::other},
        {"UTF-16 little-endian without a byte-order mark",
         std::string("W\0i\0n\0d\0o\0w\0s\0 \0", 16), invalid, enc::utf16le},
        {"UTF-16 big-endian without a byte-order mark",
         std::string("\0W\0i\0n\0d\0o\0w\0s\0 ", 16), invalid, enc::utf16be},
        {"too little of UTF-16 without a byte-order mark to tell", std::string("W\0i\0n\0", 6),
         invalid, enc::other},
        {"UTF-16 without a byte-order mark, a letter wrong", std::string("W\0i\0n\0d\0o\0w\0S\0", 14),
         invalid, enc::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg_cert_key cert;
        file_kind found = enc::utf16;
        const parse_result r = parse_text(
            c.expected == no_key ? c.first_line : c.first_line + rest, cert, true, &found);
        EXPECT_EQ(found, c.found);
        if (c.expected == no_key) {
            EXPECT_EQ(r.status, -3);
            EXPECT_EQ(r.out, "Parsing reg file line by line...\nReg file holds no key! \n");
            EXPECT_EQ(cert.path, nullptr);
        } else if (c.expected == imports) {
            EXPECT_EQ(r.status, 0);
            ASSERT_NE(cert.path, nullptr);
            EXPECT_EQ(*cert.path, key_path);
            EXPECT_EQ(values_of(cert), (std::vector<value_form>{sz("A", "x")}));
        } else {
            // Nothing after the failed header is read, and no diagnostics either.
            EXPECT_EQ(r.status, -3);
            EXPECT_EQ(r.out, "Reg file invalid! \n");
            EXPECT_EQ(cert.path, nullptr);
            EXPECT_TRUE(cert.values.empty());
        }
    }
}

TEST_F(reg_file_parser_test, lines_ignored_by_their_first_byte_are_passed_over_at_any_length)
{
    // Lengths around the reader's 64 KiB blocks. Were a passed-over line
    // cut into pieces, its quotes and brackets would start value and key lines.
    const size_t lengths[] = {1, 65534, 65535, 65536, 65537, 131073, 300000};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        std::string filler;
        // Repeats a quote, an opening bracket and an x. Two of every three places where the line
        // might be cut therefore leave a piece that starts like a value line or a key line, and
        // the next lengths shift the cut by one.
        for (size_t i = 0; filler.size() < length; ++i)
            filler += i % 3 == 0 ? '"' : i % 3 == 1 ? '[' : 'x';
        filler.resize(length);
        struct test_case {
            const char* what;
            std::string content;
        };
        // A good value follows the long line in four cases, so skipping too far would lose it. In
        // the last case the value comes first, and the skipping has to stop at the end of the file
        // because no line break comes. The leading characters of the comment, indented and default
        // value lines make those lines one or two bytes longer than the filler.
        const test_case cases[] = {
            {"rest of the header line", std::string(header) + filler + "\n" + key_line + "\n\"A\"=\"x\"\n"},
            {"comment line", join({header, key_line, ";" + filler, "\"A\"=\"x\""})},
            {"indented line", join({header, key_line, " " + filler, "\"A\"=\"x\""})},
            {"default value line", join({header, key_line, "@=" + filler, "\"A\"=\"x\""})},
            {"comment as the last line, without a line break",
             join({header, key_line, "\"A\"=\"x\""}) + ";" + filler},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            reg_cert_key cert;
            const parse_result r = parse_text(c.content, cert);
            EXPECT_EQ(r.status, 0);
            // Silence matters as much as the stored value: a leftover piece handled as a line of
            // its own could store nothing and still print a parsing error.
            EXPECT_EQ(r.out, "");
            ASSERT_NE(cert.path, nullptr);
            EXPECT_EQ(*cert.path, key_path);
            EXPECT_EQ(values_of(cert), (std::vector<value_form>{sz("A", "x")}));
        }
    }
}

TEST_F(reg_file_parser_test, a_passed_over_line_that_ends_a_read_block_ends_there)
{
    // The reader takes the file 65,535 bytes at a time (64 KiB less the byte
    // kept for the terminating zero). The line breaks of these two comments
    // are the last byte of the first and of the second block; were either
    // missed, the comment would swallow the value line after it.
    const size_t block = 65535;
    std::string text = std::string(header) + "\n" + key_line + "\n";
    // Appends a comment line that brings the text to exactly end bytes; the 2 stands for the
    // semicolon and the line break. The first call starts from 75 bytes and adds 65,458 letters:
    // 75 + 1 + 65,458 + 1 = 65,535. The text must be at least two bytes short of end, or the
    // unsigned subtraction wraps round to a huge count.
    const auto comment_ending_at = [&text](size_t end) {
        text += ";" + std::string(end - text.size() - 2, 'c') + "\n";
        // A fatal check is allowed here because the lambda returns nothing. It leaves the lambda
        // only, and the test itself goes on.
        ASSERT_EQ(text.size(), end);
    };
    comment_ending_at(block);
    text += "\"A\"=\"x\"\n";
    // The value line just added takes 8 bytes, so this comment starts at 65,543 and gets 65,525
    // letters to end at 131,070, the last byte of the second block.
    comment_ending_at(2 * block);
    text += "\"B\"=\"y\"\n";

    reg_cert_key cert;
    const parse_result r = parse_text(text, cert);
    EXPECT_EQ(r.status, 0);
    // A shows that the first comment ended where it should, and B the same for the second.
    EXPECT_EQ(values_of(cert), (std::vector<value_form>{sz("A", "x"), sz("B", "y")}));
}

TEST_F(reg_file_parser_test, key_lines)
{
    struct test_case {
        std::string line;
        const char* path;
    };
    // The path starts after the opening brackets, however many there are, and runs to the first
    // closing bracket, the carriage return or the end of the line. Blanks, quotes and equals signs
    // inside it are kept, and so is a leading minus. WOW6432Node is removed once and only in this
    // spelling: of two in a row one stays, and the lower-case form is left alone.
    const test_case cases[] = {
        {"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Example]", "-HKEY_LOCAL_MACHINE\\SOFTWARE\\Example"},
        {"[[HKEY_LOCAL_MACHINE\\A]]tail", "HKEY_LOCAL_MACHINE\\A"},
        {"[HKEY_LOCAL_MACHINE\\A]x]", "HKEY_LOCAL_MACHINE\\A"},
        {"[HKEY_LOCAL_MACHINE\\A", "HKEY_LOCAL_MACHINE\\A"},
        {"[HKEY_LOCAL_MACHINE\\A\r", "HKEY_LOCAL_MACHINE\\A"},
        {"[HKEY_LOCAL_MACHINE\\My Key\\\"Q\"=x]", "HKEY_LOCAL_MACHINE\\My Key\\\"Q\"=x"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\wow6432node\\A]", "HKEY_LOCAL_MACHINE\\SOFTWARE\\wow6432node\\A"},
        {"[HKEY_CURRENT_USER\\WOW6432Node\\WOW6432Node]", "HKEY_CURRENT_USER\\WOW6432Node"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        reg_cert_key cert;
        const parse_result r = parse_text(std::string(header) + "\n" + c.line + "\n", cert);
        EXPECT_EQ(r.status, 0);
        // A key line without its closing bracket is accepted silently; it gives a path and no
        // error.
        EXPECT_EQ(r.out, "");
        ASSERT_NE(cert.path, nullptr);
        EXPECT_EQ(*cert.path, c.path);
    }
}

TEST_F(reg_file_parser_test, key_line_without_path_is_an_error_and_keeps_the_path)
{
    // Once brackets and the carriage return are set aside, nothing is left in these lines to serve
    // as a path.
    const char* const lines[] = {"[]", "[", "[][", "[]]", "[[]]", "[\r"};
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        reg_cert_key cert;
        const parse_result r = parse_text(
            join({header, "[HKEY_LOCAL_MACHINE\\Kept]", line, "\"A\"=\"x\""}), cert);
        EXPECT_EQ(r.status, 0);
        // Exactly one error for the bad line, so the valid key line before it and the value line
        // after it were read without complaint.
        EXPECT_EQ(r.out, parsing_error);
        ASSERT_NE(cert.path, nullptr);
        EXPECT_EQ(*cert.path, "HKEY_LOCAL_MACHINE\\Kept");
        // Parsing goes on with the next line.
        EXPECT_EQ(values_of(cert), (std::vector<value_form>{sz("A", "x")}));
    }
}

TEST_F(reg_file_parser_test, later_key_line_replaces_the_path_and_keeps_all_values)
{
    // The result has room for one path and one flat list of values, with no record of which key
    // line a value stood under. That is why a value written before the first key line is stored as
    // well, and why all three end up under Second.
    reg_cert_key cert;
    const parse_result r = parse_text(join({header, "\"Before\"=\"0\"", "[HKEY_LOCAL_MACHINE\\First]",
                                            "\"A\"=\"x\"", "[HKEY_LOCAL_MACHINE\\Second]",
                                            "\"B\"=\"y\""}),
                                      cert);
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(cert.path, nullptr);
    EXPECT_EQ(*cert.path, "HKEY_LOCAL_MACHINE\\Second");
    EXPECT_EQ(values_of(cert),
              (std::vector<value_form>{sz("Before", "0"), sz("A", "x"), sz("B", "y")}));
}

// What the parser tells its caller of a file that it reads without
// complaint: a value the file ends inside, and key lines whose values went
// under a later one.
TEST_F(reg_file_parser_test, facts_of_a_file_read_without_complaint)
{
    const std::string head = std::string(header) + "\n" + key_line + "\n";
    const std::string cert = "\"Cert\"=hex:30,82,\\\n  01,0a,\\\n  ff,ee\n";
    const auto key = [](const char* name) {
        return std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates") + name + "]\n";
    };
    struct test_case {
        const char* what;
        std::string content;
        const char* cut_value;  // nullptr: the file ends after a whole value
        unsigned key_lines_with_values;
        bool values_moved;
        unsigned values_before_key = 0;
    };
    const test_case cases[] = {
        {"a whole certificate", head + "\"Name\"=\"Dev\"\n" + cert, nullptr, 1, false},
        {"the last line a continuation line without a line break",
         head + cert.substr(0, cert.size() - 1), "Cert", 1, false},
        {"cut inside a byte of a continuation line", head + cert.substr(0, cert.size() - 3), "Cert",
         1, false},
        {"cut after the marker's line break", head + "\"Cert\"=hex:30,82,\\\n", "Cert", 1, false},
        {"cut right after the marker", head + "\"Cert\"=hex:30,82,\\", "Cert", 1, false},
        {"a continued value cut after its second line", head + cert.substr(0, cert.rfind("  ff")),
         "Cert", 1, false},
        {"the marker on the last line, a byte after it", head + "\"C2\"=hex:30,\\,02\n", "C2", 1,
         false},
        {"a last value line without a line break", head + cert + "\"Flags\"=dword:10", nullptr, 1,
         false},
        {"a one-line binary value last, without a line break", head + "\"B\"=hex:01,02", nullptr, 1,
         false},
        {"a byte directly followed by a backslash", head + "\"B\"=hex:01,02\\\n", nullptr, 1, false},
        // A parent key, then two subkeys: every value goes under the last.
        {"an export of the parent key",
         std::string(header) + "\n" + key("") + "\n" + key("\\dev01") + "\"Name\"=\"dev01\"\n" +
             cert + "\n" + key("\\dev02") + "\"Name\"=\"dev02\"\n" + cert,
         nullptr, 2, true},
        {"a key line without values after one with values",
         head + "\"A\"=\"x\"\n" + key("\\Other"), nullptr, 1, true},
        {"the same key twice", head + "\"A\"=\"x\"\n" + key_line + "\n\"B\"=\"y\"\n", nullptr, 1,
         false},
        {"the same key, once with WOW6432Node",
         head + "\"A\"=\"x\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Example]\n\"B\"=\"y\"\n",
         nullptr, 1, false},
        // A key line without a path sets nothing.
        {"a key line without a path between values", head + "\"A\"=\"x\"\n[]\n\"B\"=\"y\"\n",
         nullptr, 1, false},
        {"values before the first key line", std::string(header) + "\n\"A\"=\"x\"\n" + key_line +
             "\n\"B\"=\"y\"\n", nullptr, 1, false, 1},
        // Every value went under the key it was read under.
        {"a key, a subkey without values, the key again",
         std::string(header) + "\n" + key("") + "\"A\"=\"x\"\n" + key("\\Sub") + key("") +
             "\"B\"=\"y\"\n",
         nullptr, 2, false},
        {"a key, another, the first again",
         std::string(header) + "\n" + key("") + "\"A\"=\"x\"\n" + key("\\Other") + "\"B\"=\"y\"\n" +
             key("") + "\"C\"=\"z\"\n",
         nullptr, 3, true},
        {"a parsing error only under the first key",
         head + "\"A\"=\"\"\n" + key("\\Other") + "\"B\"=\"y\"\n", nullptr, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg_cert_key parsed;
        reg_file_facts facts;
        facts.cut_value = "stale";
        facts.values_moved = true;
        temp_dir dir;
        FILE* f = fopen(dir.write("input.reg", c.content).c_str(), "r");
        ASSERT_NE(f, nullptr);
        const auto output = capture_output([&] { EXPECT_EQ(parse_reg_file(f, parsed, nullptr, &facts), 0); });
        fclose(f);
        expect_one_line_per_parsing_error(output.out, output.err);
        EXPECT_EQ(facts.ends_inside_value, c.cut_value != nullptr);
        EXPECT_EQ(facts.cut_value, c.cut_value ? c.cut_value : "");
        EXPECT_EQ(facts.key_lines_with_values, c.key_lines_with_values);
        EXPECT_EQ(facts.values_moved, c.values_moved);
        EXPECT_EQ(facts.values_before_key, c.values_before_key);
    }
}

TEST_F(reg_file_parser_test, value_lines)
{
    struct test_case {
        std::vector<std::string> lines;  // after the header and the key line
        std::vector<value_form> values;
        // Means exactly one error, since the whole output is compared with a single message. A
        // second error in the same case would fail the test.
        bool error;  // one "parsing error! " line expected
    };
    const test_case cases[] = {
        // Names without value text.
        {{"\"Name\""}, {}, true},
        {{"\"N\"="}, {}, true},
        {{"\"N\"=\"\""}, {}, true},
        // Strings: taken literally, ending at the first double quote.
        {{"\"S\"=\"a b  c\""}, {sz("S", "a b  c")}, false},
        {{"\"My Name\"=\"v\""}, {sz("My Name", "v")}, false},
        {{"\"S\"=\"C:\\dir\\\"quoted\""}, {sz("S", "C:\\dir\\")}, true},
        {{"\"Del\"=-"}, {sz("Del", "-")}, false},
        {{"\"S\"=unquoted text"}, {sz("S", "unquoted text")}, false},
        {{"\"D\"=Dword:10"}, {sz("D", "Dword:10")}, false},
        {{"\"H\"=HEX:01"}, {sz("H", "HEX:01")}, false},
        {{"\"E\"=hex(7):41,00,\\", "  42,00"}, {sz("E", "hex(7):41,00,\\")}, false},
        // Several pairs on one line; text after a value is another name.
        {{"\"A\"=\"x\"junk"}, {sz("A", "x")}, true},
        {{"\"A\"=\"x\" more=\"y\""}, {sz("A", "x"), sz("more", "y")}, false},
        {{"\"D\"=dword:10 \"E\"=\"x\""}, {dw("D", 16), sz("E", "x")}, false},
        // The double quotes are delimiters, so quoted typed text is typed.
        {{"\"D\"=\"dword:10\""}, {dw("D", 16)}, false},
        {{"\"H\"=\"hex:01,02\""}, {bin("H", {0x01, 0x02})}, false},
        // After a binary value the line is used up.
        {{"\"A\"=hex:01 \"B\"=\"y\""}, {bin("A", {0x01})}, false},
        // The first token ends only at a comma, so a blank stays in it.
        {{"\"H\"=hex:01 02,03"}, {bin("H", {0x01, 0x03})}, false},
        {{"\"H\"=hex: ,01"}, {bin("H", {0x00, 0x01})}, false},
        {{"\"H\"=hex: "}, {bin("H", {0x00})}, false},
        // A "hex:" value without a first token stores nothing.
        {{"\"H\"=hex:"}, {}, true},
        {{"\"H\"=hex:,,"}, {}, true},
        {{"\"H\"=hex:,01"}, {bin("H", {0x01})}, false},
        // The first token is always converted; later ones only when they
        // begin with a letter or a digit.
        {{"\"H\"=hex:zz,-1,+2,0x3, 4,05,z"}, {bin("H", {0x00, 0x03, 0x05, 0x00})}, false},
        // The ends of the digit and letter ranges, and the characters next to them.
        {{"\"H\"=hex:00,0a,9b,/1,:1,01"}, {bin("H", {0x00, 0x0a, 0x9b, 0x01})}, false},
        {{"\"H\"=hex:00,a0,z1,`1,{1,01"}, {bin("H", {0x00, 0xa0, 0x00, 0x01})}, false},
        {{"\"H\"=hex:00,A0,Ab,Z1,@1,[1,3f"}, {bin("H", {0x00, 0xa0, 0xab, 0x00, 0x3f})}, false},
        {{"\"H\"=hex:-fffffffffffffffffffff"}, {bin("H", {0x00})}, false},
        {{"\"H\"=hex:1,fffffffffffffffffffff,100,FE"}, {bin("H", {0x01, 0xff, 0x00, 0xfe})}, false},
        // Continuation lines.
        {{"\"H\"=hex:01,02\\", "  03"}, {bin("H", {0x01, 0x02})}, false},
        {{"\"H\"=hex:01,\\", "  02,\\", "  03"}, {bin("H", {0x01, 0x02, 0x03})}, false},
        {{"\"H\"=hex:01,\\", ",,02,03"}, {bin("H", {0x01, 0x02, 0x03})}, false},
        {{"\"H\"=hex:01,\\", "  zz,04"}, {bin("H", {0x01, 0x00, 0x04})}, false},
        // Whatever follows the marker is a continuation line, a value line too.
        {{"\"H\"=hex:01,\\", "\"V\"=\"x\""}, {bin("H", {0x01, 0x00})}, false},
        {{"\"H\"=hex:01,\\", "", "  02"}, {bin("H", {0x01, 0x00})}, false},
        {{"\"H\"=hex:01,\\", " , , ", "  02"}, {bin("H", {0x01, 0x00})}, false},
        // The rest of the line after the marker is given up.
        {{"\"H\"=hex:01,\\,02", "  03"}, {bin("H", {0x01, 0x03})}, false},
        // Lines of other kinds.
        {{"@=\"default\"", ";\"A\"=\"x\"", " \"B\"=\"y\"", "\t[HKEY_LOCAL_MACHINE\\X]"}, {}, false},
    };
    for (const auto& c : cases) {
        // The first line labels the case in a failure message; cases that differ only in their
        // later lines can share a label.
        SCOPED_TRACE(c.lines.front());
        std::vector<std::string> lines = {header, key_line};
        // The case's lines go directly under the key line, so a value still open at their end is
        // ended by the end of the file.
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        reg_cert_key cert;
        const parse_result r = parse_text(join(lines), cert);
        // The status is 0 for the faulty lines too. A caller that wants to know about them has
        // only the printed message to go by.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.error ? parsing_error : "");
        ASSERT_NE(cert.path, nullptr);
        EXPECT_EQ(*cert.path, key_path);
        EXPECT_EQ(values_of(cert), c.values);
    }
}

// Quiet mode takes runs of two-digit byte tokens four at a time, verbose mode
// cuts every token on its own: both must store the same bytes, whichever of
// the four tokens after the first is not a plain two-digit one.
TEST_F(reg_file_parser_test, binary_values_are_the_same_quiet_and_verbose)
{
    using bytes = std::vector<uint8_t>;
    struct test_case {
        const char* what;
        std::string data;  // after "hex:"
        bytes values;
    };
    // The first token stands alone, then come groups of four: tokens two to five, then six to
    // nine. That is why the odd token moves through the second to fifth places and then to the
    // ninth. A one-digit token is followed by an extra comma, so "1,," is as long as "01," and the
    // later tokens keep their positions. The literal with 02 before its zero byte is split in two
    // because \0 followed by 03 would be read as one octal escape.
    const test_case cases[] = {
        {"four two-digit tokens and one more", "00,01,02,03,04,05", {0, 1, 2, 3, 4, 5}},
        {"three digits in the second token", "00,011,02,03,04,05", {0, 0x11, 2, 3, 4, 5}},
        {"three digits in the third token", "00,01,022,03,04,05", {0, 1, 0x22, 3, 4, 5}},
        {"three digits in the fourth token", "00,01,02,033,04,05", {0, 1, 2, 0x33, 4, 5}},
        {"three digits in the fifth token", "00,01,02,03,045,06", {0, 1, 2, 3, 0x45, 6}},
        {"three digits in the ninth token", "00,01,02,03,04,05,06,07,089,0a",
         {0, 1, 2, 3, 4, 5, 6, 7, 0x89, 0x0a}},
        {"one digit in the second token", "00,1,,02,03,04,05", {0, 1, 2, 3, 4, 5}},
        {"one digit in the third token", "00,01,2,,03,04,05", {0, 1, 2, 3, 4, 5}},
        {"one digit in the fourth token", "00,01,02,3,,04,05", {0, 1, 2, 3, 4, 5}},
        {"one digit in the fifth token", "00,01,02,03,4,,05", {0, 1, 2, 3, 4, 5}},
        {"a letter that is no digit in the fifth token", "00,01,02,03,z4,05", {0, 1, 2, 3, 0, 5}},
        // A zero byte ends the line's text, and a carriage return the value's
        // text, whatever follows them.
        {"a carriage return after the third token", "00,01,02\r03,04,05,06", {0, 1, 2}},
        {"a zero byte after the second token", std::string("00,01\0,02,03,04,05", 18), {0, 1}},
        {"a zero byte after the third token", std::string("00,01,02\0" "03,04,05,06", 20),
         {0, 1, 2}},
        {"a zero byte after the fifth token", std::string("00,01,02,03,04\0,05,06", 21),
         {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // Both modes are checked against the same fixed bytes and not against each other, so an
        // error that they share is found as well.
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? ", verbose" : ", quiet"));
            reg_cert_key cert;
            const parse_result r =
                parse_text(join({header, key_line, "\"H\"=hex:" + c.data}), cert, verbose);
            EXPECT_EQ(r.status, 0);
            // Verbose output differs from case to case, so only the absence of the error message
            // is checked. The full output is added to the failure text.
            EXPECT_EQ(r.out.find(parsing_error), std::string::npos) << r.out;
            EXPECT_EQ(values_of(cert), (std::vector<value_form>{bin("H", c.values)}));
        }
    }
}

TEST_F(reg_file_parser_test, number_values_keep_the_low_32_bits)
{
    reg_cert_key cert;
    // The number is converted with 64 bits and then cut to 32. A run of f that is too long
    // saturates at 7fffffffffffffff, whose low half is ffffffff; with a minus it saturates at the
    // smallest number, whose low half is 0. 100000010 loses its top digit and leaves 10.
    const parse_result r = parse_text(join({
                                          header,
                                          key_line,
                                          "\"A\"=dword:-1",
                                          "\"B\"=dword:fffffffffffffffffff",
                                          "\"C\"=dword:-fffffffffffffffffff",
                                          "\"D\"=dword:100000010",
                                          "\"E\"=dword:",
                                          "\"F\"=dword:zz",
                                          "\"G\"=dword:0x1A",
                                          "\"H\"=dword: 1f",
                                          "\"I\"=dword:-80000000",
                                          "\"J\"=dword:12345678",
                                      }),
                                      cert);
    EXPECT_EQ(r.status, 0);
    // Text without digits, as in E and F, gives 0 without an error. This differs from a "hex:"
    // value with nothing after it, which stores nothing and is reported.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(values_of(cert), (std::vector<value_form>{
                                   dw("A", 0xffffffff),
                                   dw("B", 0xffffffff),
                                   dw("C", 0),
                                   dw("D", 0x10),
                                   dw("E", 0),
                                   dw("F", 0),
                                   dw("G", 0x1a),
                                   dw("H", 0x1f),
                                   dw("I", 0x80000000),
                                   dw("J", 0x12345678),
                               }));
}

TEST_F(reg_file_parser_test, long_lines_are_read_whole)
{
    // With the line cut at 1023 bytes, the rest would start with "[" and be
    // taken as a key line.
    const std::string head = "\"Long\"=\"";
    // The name and the opening quote take 8 bytes, so 1,015 letters fill the line up to byte 1023
    // and the bracket is byte 1024. It would be the first byte of the next piece if the line were
    // cut there.
    const std::string text = std::string(1023 - head.size(), 'a') + "[HKEY_LOCAL_MACHINE\\Injected]";
    // Nearly five times 1023, so the line would need more than one extension of a buffer of that
    // size.
    const std::string huge(5000, 'b');
    reg_cert_key cert;
    const parse_result r =
        parse_text(join({header, key_line, head + text + "\"", "\"Huge\"=\"" + huge + "\""}), cert);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_NE(cert.path, nullptr);
    // An unchanged path shows that the bracketed text inside the string was not taken as a key
    // line.
    EXPECT_EQ(*cert.path, key_path);
    EXPECT_EQ(values_of(cert), (std::vector<value_form>{sz("Long", text), sz("Huge", huge)}));
}

TEST_F(reg_file_parser_test, binary_values_of_any_size_are_held_whole)
{
    std::vector<uint8_t> expected_wrapped;
    std::vector<std::string> lines = {header, key_line};
    // 3000 bytes, 25 to a line, continued with the usual comma and backslash.
    std::string line = "\"Wrapped\"=hex:";
    // The text repeats the bytes 00 to ff; the conversion to uint8_t below wraps at 256 in the
    // same way as the remainder used for the text.
    for (int i = 0; i < 3000; ++i) {
        char token[8];
        snprintf(token, sizeof token, "%02x", i % 256);
        line += token;
        expected_wrapped.push_back(static_cast<uint8_t>(i));
        // Leaves before a comma is added. Byte 2999 is also the 25th of its line, so without this
        // exit the value would end with a marker and be continued by the next value line.
        if (i == 2999)
            break;
        line += ",";
        // True after bytes 24, 49 and so on. The comma is already in place, so the backslash forms
        // a token of its own, which is what makes it a continuation marker. The next line starts
        // with two blanks.
        if (i % 25 == 24) {
            lines.push_back(line + "\\");
            line = "  ";
        }
    }
    // The 120th and last line of the value, which the loop leaves unfinished when it exits.
    lines.push_back(line);
    // 2000 bytes on one physical line.
    std::string single = "\"Single\"=hex:00";
    // Starts at 1 because the first byte, 00, is already in the text. It differs from the rest so
    // that a lost or doubled first token would show.
    for (int i = 1; i < 2000; ++i)
        single += ",5a";
    lines.push_back(single);
    std::vector<uint8_t> expected_single(2000, 0x5a);
    expected_single[0] = 0;

    reg_cert_key cert;
    // Verbose mode makes the parser print all 5,000 bytes too, which the check for a truncation
    // notice below depends on.
    const parse_result r = parse_text(join(lines), cert, true);
    EXPECT_EQ(r.status, 0);
    // Every byte is printed by a call of its own, so nothing is cut.
    EXPECT_EQ(r.out.find("truncated"), std::string::npos);
    EXPECT_EQ(values_of(cert), (std::vector<value_form>{bin("Wrapped", expected_wrapped),
                                                         bin("Single", expected_single)}));
}

TEST_F(reg_file_parser_test, verbose_line_is_cut_and_the_value_kept_whole)
{
    // "value type =\"SZ\" value = " and " \n" frame the text with 27 characters.
    const std::string fits(996, 'x');
    const std::string cut(997, 'y');
    reg_cert_key cert;
    const parse_result r = parse_text(
        join({header, key_line, "\"F\"=\"" + fits + "\"", "\"C\"=\"" + cut + "\""}), cert, true);
    EXPECT_EQ(r.status, 0);
    // The second value is one character too long. Its line stops after 1,023 characters, so the
    // blank after the text is still printed and the line break is lost. The notice then supplies a
    // blank and a line break of its own, which is why two blanks follow the text.
    EXPECT_EQ(r.out, std::string("Parsing reg file line by line...\n") +
                         "key path: " + key_path + " \n"
                         "value name =\"F\" \n"
                         "value type =\"SZ\" value = " + fits + " \n"
                         "value name =\"C\" \n"
                         "value type =\"SZ\" value = " + cut + " " +
                         " \n - Text truncated to 1024 characters.");
    // The limit applies to the printed line alone; both strings are stored at full length.
    EXPECT_EQ(values_of(cert), (std::vector<value_form>{sz("F", fits), sz("C", cut)}));
}

TEST_F(reg_file_parser_test, file_text_is_never_a_format)
{
    reg_cert_key cert;
    // Conversion marks stand in the path, a name, a string and the byte tokens, each of which
    // verbose mode prints. If such text were passed as the format, %s would read an argument that
    // is not there and %n would write through one.
    const parse_result r = parse_text(
        join({header, "[HKEY_LOCAL_MACHINE\\%s%n]", "\"%n%s\"=\"%d%s%n\"", "\"%x\"=hex:%n,41,%s"}),
        cert, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Parsing reg file line by line...\n"
                     "key path: HKEY_LOCAL_MACHINE\\%s%n \n"
                     "value name =\"%n%s\" \n"
                     "value type =\"SZ\" value = %d%s%n \n"
                     "value name =\"%x\" \n"
                     "value type =\"BIN\" value = %n 41 %s \n");
    ASSERT_NE(cert.path, nullptr);
    EXPECT_EQ(*cert.path, "HKEY_LOCAL_MACHINE\\%s%n");
    // The first byte token is converted whatever it looks like, so %n gives 00. The later %s
    // starts with neither a letter nor a digit and is skipped.
    EXPECT_EQ(values_of(cert), (std::vector<value_form>{sz("%n%s", "%d%s%n"), bin("%x", {0x00, 0x41})}));
}

// The converter behaves like strtoll with base 16: leading white space, one sign and a 0x prefix
// are accepted, reading stops at the first character that is no hexadecimal digit, and text
// without digits gives 0.
TEST(hex_text_to_int64, follows_base_16_conversion_and_saturates)
{
    struct test_case {
        const char* text;
        int64_t value;
    };
    // In "0x0x1" the digit 0 is read and the second x ends the number. The negative range reaches
    // one further than the positive: -8000000000000000 is a regular result and the next number
    // down is the first to saturate. The last case needs 33 bits, so a conversion done in 32 would
    // return 0.
    static const test_case cases[] = {
        {"0", 0},
        {"1f", 0x1f},
        {"1F", 0x1f},
        {"abcdef", 0xabcdef},
        {"ABCDEF", 0xabcdef},
        {"1ff", 0x1ff},
        {"+1f", 0x1f},
        {"-1f", -0x1f},
        {"0x1F", 0x1f},
        {"0X1f", 0x1f},
        {"-0x10", -0x10},
        {"+0x10", 0x10},
        {" \t\n\v\f\r1f", 0x1f},
        {"  -0x7", -7},
        {"1fz", 0x1f},
        {"1f 2", 0x1f},
        {"00000000000000000000000001", 1},
        // No digits.
        {"", 0},
        {"zz", 0},
        {"-", 0},
        {"- 1", 0},
        {"x1", 0},
        {"\\", 0},
        {"\"1", 0},
        // "0x" without digits after it reads as the digit 0.
        {"0x", 0},
        {"0xg", 0},
        {"-0x", 0},
        {"0x0x1", 0},
        // The signed 64-bit range, and saturation at both ends.
        {"7fffffffffffffff", INT64_MAX},
        {"8000000000000000", INT64_MAX},
        {"ffffffffffffffff", INT64_MAX},
        {"fffffffffffffffffffffffffffff", INT64_MAX},
        {"-7fffffffffffffff", -INT64_MAX},
        {"-8000000000000000", INT64_MIN},
        {"-8000000000000001", INT64_MIN},
        {"-fffffffffffffffffffffffffffff", INT64_MIN},
        {"100000000", 0x100000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex_text_to_int64(c.text), c.value);
    }
}

// The line after a parsing error names the physical line it is on, every
// line counted (blank, comment, continuation and long lines), and shows the
// line as read, before the tokeniser cut it: without its line break, its
// control bytes as \xNN, its first 200 bytes of a longer one.
TEST_F(reg_file_parser_test, parsing_error_names_the_line_as_read)
{
    const std::string head = std::string(header) + "\n\n" + key_line + "\n";
    const std::string long_comment = ";" + std::string(100000, 'c') + "\n";
    const std::string long_value = "\"" + std::string(300, 'x') + "\"";
    struct test_case {
        const char* what;
        std::string content;
        std::string err;
    };
    const test_case cases[] = {
        {"a name without value text", head + "\"A\"=\"x\"\n\"Empty\"=\"\"\n",
         "keystow: parsing error on line 5, which reads <\"Empty\"=\"\">\n"},
        {"after a comment, a blank line and a long line", head + ";c\n\n" + long_comment + "\"E\"=\n",
         "keystow: parsing error on line 7, which reads <\"E\"=>\n"},
        {"after a value continued over two lines", head + "\"C\"=hex:01,\\\n  02,\\\n  03\n[]\n",
         "keystow: parsing error on line 7, which reads <[]>\n"},
        {"a carriage return before the line break", head + "\"Empty\"=\"\"\r\n",
         "keystow: parsing error on line 4, which reads <\"Empty\"=\"\">\n"},
        {"control bytes", head + "\"N\x1b]0;x\x07\"=\"\"\n",
         "keystow: parsing error on line 4, which reads <\"N\\x1b]0;x\\x07\"=\"\">\n"},
        {"the last line without a line break", head + "\"H\"=hex:",
         "keystow: parsing error on line 4, which reads <\"H\"=hex:>\n"},
        {"a line longer than what is shown", head + long_value + "\n",
         "keystow: parsing error on line 4, which reads <" + long_value.substr(0, 200) + "...>\n"},
        {"an error after two values on its line", head + "\"A\"=\"\" \"B\"=\"y\"junk\n",
         "keystow: parsing error on line 4, which reads <\"A\"=\"\" \"B\"=\"y\"junk>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reg_cert_key parsed;
        temp_dir dir;
        FILE* f = fopen(dir.write("input.reg", c.content).c_str(), "r");
        ASSERT_NE(f, nullptr);
        const auto output = capture_output([&] { parse_reg_file(f, parsed); });
        fclose(f);
        EXPECT_EQ(output.err, c.err);
    }
}
