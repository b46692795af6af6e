// Verbose listings of the parsed certificate and of the records sent.
#include "verbose_listings.h"

#include "main.h"

#include <string>

namespace {

const uint32_t bytes_per_row = 16;

// A string value's data read as text: up to its zero byte, never past its end.
std::string value_text(const reg_cert_value& value)
{
    std::string text;
    for (uint8_t byte : value.val) {
        if (byte == 0)
            break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

void print_value(const reg_cert_value& value)
{
    verbose_print("value name: %s ", value.name.c_str());
    switch (value.type) {
    case reg_type_string:
        verbose_print("value type: %s value: %s \n", reg_type_label(value.type),
                      value_text(value).c_str());
        break;
    case reg_type_binary:
        // The parser never makes an empty binary value; print nothing for one.
        if (value.val.empty())
            break;
        verbose_print("value type: %s value: %02x ", reg_type_label(value.type), value.val[0]);
        for (size_t i = 1; i < value.val.size(); ++i)
            verbose_print("%02x ", value.val[i]);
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
    verbose_print("\nCertificate data stored in class: \n");
    if (cert.path)
        verbose_print("%s \n", cert.path->c_str());
    for (const auto& value : cert.values) {
        if (value)
            print_value(*value);
    }
    verbose_print("\n");
}

// Both columns run on positions of their own (i for hexadecimal, j for
// characters) that carry on from row to row; a short last row is padded so
// that its character column starts where every other row's does.
void dump_bytes(FILE* out, const uint8_t* data, uint32_t len)
{
    static const char hex_digits[] = "0123456789ABCDEF";
    const uint32_t rows = len / bytes_per_row + (len % bytes_per_row != 0 ? 1 : 0);
    uint32_t i = 0;
    uint32_t j = 0;
    for (uint32_t row = 1; row <= rows; ++row) {
        fprintf(out, "%03u  ", row);
        while (i < len) {
            const char field[3] = {hex_digits[data[i] >> 4], hex_digits[data[i] & 0x0f], ' '};
            fwrite(field, 1, sizeof field, out);
            ++i;
            if (i % bytes_per_row == 0) {
                putc('\t', out);
                break;
            }
        }
        if (len % bytes_per_row != 0 && i == len) {
            for (; i % bytes_per_row != 0; ++i)
                fputs("   ", out);
            putc('\t', out);
        }
        while (j < len) {
            const char field[2] = {is_printable(data[j]) ? static_cast<char>(data[j]) : '.', ' '};
            fwrite(field, 1, sizeof field, out);
            ++j;
            if (j % bytes_per_row == 0) {
                putc('\n', out);
                break;
            }
        }
    }
    if (len % bytes_per_row != 0)
        putc('\n', out);
}

void dump_bytes(const uint8_t* data, uint32_t len)
{
    dump_bytes(stdout, data, len);
}
