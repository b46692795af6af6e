// Verbose listings of the parsed certificate and of the records sent.
#include "verbose_listings.h"

#include "run_common.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace {

const uint32_t bytes_per_row = 16;

// A value's data as the text of a "%.*s" and the number of bytes it may read:
// the whole data, which the format itself cuts at the first zero byte. A text
// longer than INT_MAX would be cut to 1023 characters by verbose_print anyway.
const char* text_of(const reg_cert_value& value)
{
    return value.val.empty() ? "" : reinterpret_cast<const char*>(value.val.data());
}

int text_precision(const reg_cert_value& value)
{
    return static_cast<int>(std::min<size_t>(value.val.size(), INT_MAX));
}

// The data bytes after the first, each as "%02x ". Every field is far below
// the cut of one verbose message, so they are written out directly, in blocks.
void print_byte_list(const value_bytes& bytes)
{
    static const char hex_digits[] = "0123456789abcdef";
    char block[3 * 1024];
    size_t used = 0;
    for (size_t i = 1; i < bytes.size(); ++i) {
        block[used++] = hex_digits[bytes[i] >> 4];
        block[used++] = hex_digits[bytes[i] & 0x0f];
        block[used++] = ' ';
        if (used == sizeof block) {
            fwrite(block, 1, used, stdout);
            used = 0;
        }
    }
    if (used)
        fwrite(block, 1, used, stdout);
}

void print_value(const reg_cert_value& value)
{
    verbose_print("value name: %s ", value.name.c_str());
    switch (value.type) {
    case reg_type_string:
        // Printed from the data in place: a copy of a large text could fail.
        verbose_print("value type: %s value: %.*s \n", reg_type_label(value.type),
                      text_precision(value), text_of(value));
        break;
    case reg_type_binary:
        // The parser never makes an empty binary value; print nothing for one.
        if (value.val.empty())
            break;
        verbose_print("value type: %s value: %02x ", reg_type_label(value.type), value.val[0]);
        print_byte_list(value.val);
        verbose_print("\n");
        break;
    case reg_type_dword: {
        uint32_t number = 0;
        for (size_t i = 0; i < 4 && i < value.val.size(); ++i)
            number |= static_cast<uint32_t>(value.val[i]) << (8 * i);
        verbose_print("value type: %s value: %u \n", reg_type_label(value.type), number);
        break;
    }
    }
}

bool is_printable(uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x7e;
}

} // namespace

void print_certificate(const reg_cert_key& cert)
{
    if (!g_verbose)
        return;
    verbose_print("\nCertificate data stored in class: \n");
    if (cert.path)
        verbose_print("%s \n", cert.path->c_str());
    for (const auto& value : cert.values)
        print_value(*value);
    verbose_print("\n");
}

namespace {

// Appends the hexadecimal column of the row that starts at byte i and moves
// i past it; a short last row is padded, so that its character column starts
// where every other row's does.
int put_hex_column(char* row_text, int used, const uint8_t* data, uint32_t len, uint32_t& i)
{
    static const char hex_digits[] = "0123456789ABCDEF";
    while (i < len) {
        row_text[used++] = hex_digits[data[i] >> 4];
        row_text[used++] = hex_digits[data[i] & 0x0f];
        row_text[used++] = ' ';
        ++i;
        if (i % bytes_per_row == 0) {
            row_text[used++] = '\t';
            return used;
        }
    }
    for (; i % bytes_per_row != 0; ++i) {
        memcpy(row_text + used, "   ", 3);
        used += 3;
    }
    row_text[used++] = '\t';
    return used;
}

// Appends the character column of the row that starts at byte j and moves j past it.
int put_char_column(char* row_text, int used, const uint8_t* data, uint32_t len, uint32_t& j)
{
    while (j < len) {
        row_text[used++] = is_printable(data[j]) ? static_cast<char>(data[j]) : '.';
        row_text[used++] = ' ';
        ++j;
        if (j % bytes_per_row == 0) {
            row_text[used++] = '\n';
            break;
        }
    }
    return used;
}

} // namespace

// Both columns run on positions of their own (i for hexadecimal, j for
// characters) that carry on from row to row.
void dump_bytes(FILE* out, const uint8_t* data, uint32_t len)
{
    const uint32_t rows = len / bytes_per_row + (len % bytes_per_row != 0 ? 1 : 0);
    uint32_t i = 0;
    uint32_t j = 0;
    // One row: a label of up to ten digits, two blanks, 16 fields of three,
    // a tab, 16 fields of two and a line break.
    char row_text[16 + 3 * bytes_per_row + 1 + 2 * bytes_per_row + 1];
    for (uint32_t row = 1; row <= rows; ++row) {
        int used = snprintf(row_text, sizeof row_text, "%03u  ", row);
        used = put_hex_column(row_text, used, data, len, i);
        used = put_char_column(row_text, used, data, len, j);
        fwrite(row_text, 1, static_cast<size_t>(used), out);
    }
    if (len % bytes_per_row != 0)
        putc('\n', out);
}

void dump_bytes(const uint8_t* data, uint32_t len)
{
    dump_bytes(stdout, data, len);
}
