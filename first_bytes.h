// What the first bytes of a file say it is: a registration file, or what the hints name.
#ifndef KEYSTOW_FIRST_BYTES_H
#define KEYSTOW_FIRST_BYTES_H

#include <cstddef>

// What a file that fails the header check starts with: UTF-16 behind either
// byte-order mark, UTF-16 without one (little-endian or big-endian), the
// header behind a UTF-8 byte-order mark, the header of the older REGEDIT4
// format, a certificate or key in DER or PEM form, or anything else.
enum class reg_file_encoding { plain, utf16, utf16le, utf16be, utf8_bom, regedit4, der, pem };

// Whether the bytes begin with "Windows Registry Editor Version 5.00".
bool starts_with_reg_header(const char* bytes, size_t length);

// What the first bytes of a file that failed the header check are.
reg_file_encoding encoding_of(const char* bytes, size_t length);

// The most bytes that either function looks at: a UTF-8 byte-order mark and the header.
constexpr size_t first_bytes_probe_length = 3 + 36;

#endif
