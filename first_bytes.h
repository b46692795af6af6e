// What the first bytes of a file say it is: a registration file, or what the hints name.
#ifndef KEYSTOW_FIRST_BYTES_H
#define KEYSTOW_FIRST_BYTES_H

#include <cstddef>

// What kind of file one that fails the header check is, by what it starts
// with: UTF-16 text behind either byte-order mark, or without one
// (little-endian or big-endian); the header behind a UTF-8 byte-order mark;
// a file of the older REGEDIT4 format; a certificate or key in DER or PEM
// form; or another kind, which no hint names.
enum class file_kind { other, utf16, utf16le, utf16be, utf8_bom, regedit4, der, pem };

// Whether the bytes begin with "Windows Registry Editor Version 5.00".
bool starts_with_reg_header(const char* bytes, size_t length);

// What kind of file one that failed the header check is, by its first bytes.
file_kind file_kind_of(const char* bytes, size_t length);

// The most bytes that either function looks at: a UTF-8 byte-order mark and the header.
constexpr size_t first_bytes_probe_length = 3 + 36;

#endif
