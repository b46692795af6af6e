// Tests of the verbose listing of a parsed key and of the record dump.
#include "verbose_listings.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using keystow_test::capture_output;
using keystow_test::verbose_mode;

namespace {

// Follows each cut text in the listing. It ends without a line break, so whatever is printed next
// continues on the same line.
const char truncated[] = " \n - Text truncated to 1024 characters.";

// Builds the padding and the uniform columns of the expected dumps. A count of 0 gives an empty
// string.
std::string repeat(const char* text, size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += text;
    return s;
}

// Sets the verbose flag before the capture starts and returns only standard output. The listing is
// complete by the time a caller compares it, so a failure message cannot end up in the captured
// text.
std::string listing_of(const reg_cert_key& cert, bool verbose = true)
{
    const verbose_mode mode(verbose);
    return capture_output([&] { print_certificate(cert); }).out;
}

// The size is one more than the text's length, so the zero byte that c_str() supplies becomes part
// of the data: "Dev" is stored as 4 bytes.
void add_string(reg_cert_key& cert, const std::string& name, const std::string& text)
{
    cert.values.push_back(
        std::make_unique<reg_cert_value>(name.c_str(), reg_type_string, text.c_str(), text.size() + 1));
}

// Stores exactly the given bytes, with no zero byte added.
void add_binary(reg_cert_key& cert, const std::string& name, const std::vector<uint8_t>& bytes)
{
    cert.values.push_back(
        std::make_unique<reg_cert_value>(name.c_str(), reg_type_binary, bytes.data(), bytes.size()));
}

void add_number(reg_cert_key& cert, const std::string& name, uint32_t number)
{
    cert.values.push_back(std::make_unique<reg_cert_value>(name.c_str(), reg_type_dword, number));
}

// The dump into a memory stream.
std::string dump_of(const std::vector<uint8_t>& bytes)
{
    // The stream allocates this buffer, and the caller has to free it. Pointer and size are
    // dependable only after a flush or close, which is why fclose comes before the copy into
    // result. With nothing written, size is 0 and the result is empty.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out) {
        ADD_FAILURE() << "open_memstream failed";
        return {};
    }
    dump_bytes(out, bytes.data(), static_cast<uint32_t>(bytes.size()));
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// Goes by the string's length, not by a zero byte, so record text with inner zero bytes is
// converted whole.
std::vector<uint8_t> bytes_of(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

// Clears the verbose flag after each test of this fixture, so that no later test starts with it
// set.
class verbose_listings_test : public ::testing::Test {
protected:
    void TearDown() override { g_verbose = false; }
};

TEST_F(verbose_listings_test, listing_prints_nothing_unless_verbose)
{
    // The key holds one value of each kind, so the empty output is due to the flag and not to an
    // empty key.
    reg_cert_key cert;
    cert.init_path("HKEY_LOCAL_MACHINE\\SOFTWARE\\Example");
    add_string(cert, "Name", "Dev");
    add_binary(cert, "Cert", {0x30});
    add_number(cert, "Flags", 16);
    EXPECT_EQ(listing_of(cert, false), "");
}

TEST_F(verbose_listings_test, listing_shows_the_path_and_every_value_in_order)
{
    reg_cert_key cert;
    // The expected path lacks the WOW6432Node part, so the listing shows the path as init_path
    // leaves it, not as given here.
    cert.init_path("HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Example\\Certificates");
    add_string(cert, "Name", "Dev");
    add_binary(cert, "Cert", {0x30, 0x82, 0x01});
    add_number(cert, "Flags", 16);
    // The largest 32-bit number, 2^32 - 1. Printed as a signed number it would come out as -1.
    add_number(cert, "Max", 4294967295u);
    add_binary(cert, "One", {0x00});
    // A string value's data are shown up to their first zero byte.
    cert.values.push_back(std::make_unique<reg_cert_value>("Inner", reg_type_string, "ab\0cd", 6));
    // The data are a single zero byte, so nothing stands between the space after "value:" and the
    // space that ends the line.
    add_string(cert, "Empty", "");
    // Data without a zero byte, or none at all, are shown up to their end and
    // never further (the sanitizers see a read past them).
    const uint8_t unterminated[] = {'x', 'y', 'z'};
    cert.values.push_back(std::make_unique<reg_cert_value>("Open", reg_type_string, unterminated, 3));
    cert.values.push_back(std::make_unique<reg_cert_value>("None", reg_type_string, unterminated, 0));
    EXPECT_EQ(listing_of(cert),
              "\nCertificate data stored in class: \n"
              "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates \n"
              "value name: Name value type: SZ value: Dev \n"
              "value name: Cert value type: BIN value: 30 82 01 \n"
              "value name: Flags value type: DW value: 16 \n"
              "value name: Max value type: DW value: 4294967295 \n"
              "value name: One value type: BIN value: 00 \n"
              "value name: Inner value type: SZ value: ab \n"
              "value name: Empty value type: SZ value:  \n"
              "value name: Open value type: SZ value: xyz \n"
              "value name: None value type: SZ value:  \n"
              "\n");
}

// The heading, the path and the closing blank line appear even when there is no value to list.
TEST_F(verbose_listings_test, listing_of_a_key_without_values)
{
    reg_cert_key cert;
    cert.init_path("HKEY_LOCAL_MACHINE\\A");
    EXPECT_EQ(listing_of(cert), "\nCertificate data stored in class: \nHKEY_LOCAL_MACHINE\\A \n\n");
}

TEST_F(verbose_listings_test, each_listing_call_is_cut_at_1023_characters)
{
    // Fixed parts: the path line adds 2 characters, the name line 13, the
    // string line 24; 1024 characters or more are cut.
    const std::string path = "HKEY_LOCAL_MACHINE\\" + std::string(1022 - 19, 'p');
    // 999 + 24 = 1023 characters, the longest string line that stays whole; one more character
    // gives 1024 and is cut.
    const std::string string_fits(999, 's');
    const std::string string_cut(1000, 't');
    // 1010 + 13 = 1023 characters still fit, while the 1011 of name_cut make 1024.
    const std::string name_fits(1010, 'n');
    const std::string name_cut(1011, 'm');

    reg_cert_key cert;
    cert.init_path(path.c_str());
    add_string(cert, "A", string_fits);
    add_string(cert, "B", string_cut);
    add_number(cert, name_fits, 1);
    add_number(cert, name_cut, 2);

    // A cut drops just the last character here. The path and string lines lose their line break
    // and keep the space before it; the name part loses its closing space. Name and data are
    // limited separately, so the number 2 still follows the cut name.
    EXPECT_EQ(listing_of(cert),
              "\nCertificate data stored in class: \n" +
              path + " " + truncated +
              "value name: A value type: SZ value: " + string_fits + " \n"
              "value name: B value type: SZ value: " + string_cut + " " + truncated +
              "value name: " + name_fits + " value type: DW value: 1 \n"
              "value name: " + name_cut + truncated + "value type: DW value: 2 \n"
              "\n");
}

TEST_F(verbose_listings_test, binary_values_are_never_cut)
{
    std::vector<uint8_t> bytes(2000);
    // Since 7 is odd, the low byte takes all 256 values before it repeats, so a lost or shifted
    // byte changes the text. For example, i = 37 gives 259, stored as 3.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    reg_cert_key cert;
    cert.init_path("HKEY_LOCAL_MACHINE\\A");
    add_binary(cert, "Big", bytes);

    std::string expected = "\nCertificate data stored in class: \nHKEY_LOCAL_MACHINE\\A \n"
                           "value name: Big value type: BIN value: ";
    for (uint8_t b : bytes) {
        // Two hex digits, a space and the terminating zero. The listing uses lower-case digits,
        // unlike the dump.
        char field[4];
        snprintf(field, sizeof field, "%02x ", b);
        expected += field;
    }
    // The first line break ends the value's line, the second is the blank line that closes the
    // listing.
    expected += "\n\n";
    EXPECT_EQ(listing_of(cert), expected);
}

TEST(dump_bytes, rows_of_sixteen_with_hex_and_character_columns)
{
    struct test_case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // A short row is padded with three blanks per missing byte in the hex column, so the tab stays
    // in place; the character column is not padded. Five bytes leave 16 - 5 = 11 gaps. No bytes
    // give no row at all, and 32 bytes give two rows without an empty third.
    const test_case cases[] = {
        {"no bytes", {}, ""},
        {"five bytes", {0x41, 0x42, 0x01, 0x43, 0x44},
         "001  41 42 01 43 44 " + repeat("   ", 11) + "\tA B . C D \n"},
        {"one full row", bytes_of("0123456789:;<=>?"),
         "001  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F \t"
         "0 1 2 3 4 5 6 7 8 9 : ; < = > ? \n"},
        {"a full row and one byte", bytes_of("ABCDEFGHIJKLMNOPQ"),
         "001  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 \t"
         "A B C D E F G H I J K L M N O P \n"
         "002  51 " + repeat("   ", 15) + "\tQ \n"},
        {"two full rows", bytes_of("abcdefghijklmnopqrstuvwxyz012345"),
         "001  61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70 \t"
         "a b c d e f g h i j k l m n o p \n"
         "002  71 72 73 74 75 76 77 78 79 7A 30 31 32 33 34 35 \t"
         "q r s t u v w x y z 0 1 2 3 4 5 \n"},
        {"printable is 0x20 to 0x7e", {0x00, 0x09, 0x0a, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff},
         "001  00 09 0A 1F 20 7E 7F 80 FF " + repeat("   ", 7) + "\t. . . .   ~ . . . \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dump_of(c.bytes), c.text);
    }
}

TEST(dump_bytes, record_of_43_bytes)
{
    // Path SOFTWARE\Example\Certificates, value Name holding Dev.
    std::string record = "SOFTWARE\\Example\\Certificates";
    record += std::string("\0Name\0\x01\0\0\0Dev\0", 14);
    // The path has 29 characters and the rest 14, which needs its explicit length because the
    // literal starts with a zero byte. 43 = 2 * 16 + 11, so the third row has 5 gaps.
    ASSERT_EQ(record.size(), 43u);
    EXPECT_EQ(dump_of(bytes_of(record)),
              "001  53 4F 46 54 57 41 52 45 5C 45 78 61 6D 70 6C 65 \t"
              "S O F T W A R E \\ E x a m p l e \n"
              "002  5C 43 65 72 74 69 66 69 63 61 74 65 73 00 4E 61 \t"
              "\\ C e r t i f i c a t e s . N a \n"
              "003  6D 65 00 01 00 00 00 44 65 76 00 " + repeat("   ", 5) + "\t"
              "m e . . . . . D e v . \n");
}

TEST(dump_bytes, row_labels_count_rows_with_at_least_three_digits)
{
    // 16001 bytes make 1000 full rows and one row of a single byte. 0x2e is a full stop, which is
    // printable and shows as itself.
    const std::vector<uint8_t> bytes(16 * 1000 + 1, 0x2e);
    const std::string text = dump_of(bytes);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        // Has to stop the test: with npos, end + 1 would wrap to 0 and the loop would start over
        // without end.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Must hold before the fixed indexes below are used.
    ASSERT_EQ(lines.size(), 1001u);
    const std::string full_row = repeat("2E ", 16) + "\t" + repeat(". ", 16);
    EXPECT_EQ(lines[0], "001  " + full_row);
    EXPECT_EQ(lines[9], "010  " + full_row);
    EXPECT_EQ(lines[98], "099  " + full_row);
    EXPECT_EQ(lines[99], "100  " + full_row);
    // The fourth digit widens the label and moves the row right by one; the two spaces after it
    // remain.
    EXPECT_EQ(lines[999], "1000  " + full_row);
    EXPECT_EQ(lines[1000], "1001  2E " + repeat("   ", 15) + "\t. ");
}

TEST(dump_bytes, prints_on_standard_output_in_any_mode)
{
    const uint8_t bytes[] = {0x41, 0x42, 0x01, 0x43, 0x44};
    // The dump without a stream argument does not depend on the verbose flag, so it must print
    // with the flag off.
    const verbose_mode mode(false);
    const auto output = capture_output([&] { dump_bytes(bytes, sizeof bytes); });
    EXPECT_EQ(output.out, "001  41 42 01 43 44 " + repeat("   ", 11) + "\tA B . C D \n");
    EXPECT_EQ(output.err, "");
}
