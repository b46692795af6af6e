// The header check and the encodings and certificate forms told by a file's first bytes.
#include "first_bytes.h"

#include <cstring>

namespace {

const char win_reg_file_id[] = "Windows Registry Editor Version 5.00";
const size_t win_reg_file_id_len = sizeof win_reg_file_id - 1;
static_assert(first_bytes_probe_length == 3 + win_reg_file_id_len, "a byte-order mark and the header");

// Characters of the header, "Windows", that tell UTF-16 without a byte-order mark.
constexpr size_t utf16_probe_chars = 7;

// Whether the bytes begin with the header's first word in UTF-16 of the given
// byte order, each character with a zero byte after it (little-endian) or
// before it (big-endian).
bool starts_as_utf16(const char* bytes, size_t length, bool big_endian)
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

// Whether the bytes begin with the line text, ended by a line break (after a
// carriage return or not) or by the end of the bytes.
bool starts_with_line(const char* bytes, size_t length, const char* text)
{
    const size_t n = strlen(text);
    return length >= n && memcmp(bytes, text, n) == 0 &&
           (length == n || bytes[n] == '\n' || bytes[n] == '\r');
}

// Whether the bytes begin as DER data do: a SEQUENCE (0x30), its length in
// short form, indefinite (0x80) or long form (0x81 to 0x84 and that many
// bytes), then a SEQUENCE, an INTEGER or an object identifier; one byte of
// that header must be one that text does not hold, as 0x82 is.
bool starts_as_der(const unsigned char* bytes, size_t length)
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

} // namespace

bool starts_with_reg_header(const char* bytes, size_t length)
{
    return length >= win_reg_file_id_len && memcmp(bytes, win_reg_file_id, win_reg_file_id_len) == 0;
}

file_kind file_kind_of(const char* bytes, size_t length)
{
    static const char utf8_bom[] = "\xef\xbb\xbf";
    const size_t bom_len = sizeof utf8_bom - 1;
    if (length >= 2 && ((bytes[0] == '\xff' && bytes[1] == '\xfe') ||
                        (bytes[0] == '\xfe' && bytes[1] == '\xff')))
        return file_kind::utf16;
    if (length >= bom_len && memcmp(bytes, utf8_bom, bom_len) == 0 &&
        starts_with_reg_header(bytes + bom_len, length - bom_len))
        return file_kind::utf8_bom;
    if (starts_as_utf16(bytes, length, false))
        return file_kind::utf16le;
    if (starts_as_utf16(bytes, length, true))
        return file_kind::utf16be;
    if (starts_with_line(bytes, length, "REGEDIT4"))
        return file_kind::regedit4;
    if (length >= 10 && memcmp(bytes, "-----BEGIN", 10) == 0)
        return file_kind::pem;
    if (starts_as_der(reinterpret_cast<const unsigned char*>(bytes), length))
        return file_kind::der;
    return file_kind::other;
}
