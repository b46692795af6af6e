// Reader of the registration file: fills the certificate key record.
#ifndef KEYSTOW_REG_FILE_PARSER_H
#define KEYSTOW_REG_FILE_PARSER_H

#include "cert_records.h"
#include "first_bytes.h"

#include <cstdint>
#include <cstdio>
#include <string>

// What a file that the format reads without complaint holds that may not be
// what its writer meant; the caller warns of it.
struct reg_file_facts {
    // The file ends inside a binary value continued with ",\": its marker
    // is on the last line, or the last line is one of its continuation
    // lines without a line break. The value's name is in cut_value.
    bool ends_inside_value = false;
    std::string cut_value;
    // Values read before the first key line: they went under the last path.
    unsigned values_before_key = 0;
    // Key lines that set the path and had values read under them, and
    // whether a value read under one of them went under another path, the
    // last one. A key line that sets the path already stored starts nothing
    // new.
    unsigned key_lines_with_values = 0;
    bool values_moved = false;
    // A file that fails the header check: its first line, without the line
    // break, at most first_line_limit bytes of it (first_line_cut: there
    // were more).
    bool header_refused = false;
    std::string first_line;
    bool first_line_cut = false;
    static constexpr size_t first_line_limit = 80;
};

// Reads the whole registration file fp into cert, and returns 0; -3 when the
// file does not begin with the header or holds no key line; -2 when reading
// fails or a regular file changed while it was read (file_change_check.h).
// Each failure prints its own message. found, when given, tells what a file
// that fails the header check starts with; facts, when given, is filled.
int parse_reg_file(FILE* fp, reg_cert_key& cert, file_kind* found = nullptr,
                   reg_file_facts* facts = nullptr);

// Reads a hexadecimal number the way the format's numbers and bytes are read:
// leading white space, an optional sign and "0x" prefix, then hex digits up to
// the first other character. Saturates to the signed 64-bit range.
int64_t hex_text_to_int64(const char* text);

#endif
