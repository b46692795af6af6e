// Registration files made up for the benchmarks: a typical certificate key,
// one key with a single large binary value, and keys with many small values.
// The bytes come from a fixed pseudo-random sequence, so every run reads the
// same files.
#ifndef KEYSTOW_BENCH_REG_FILE_GEN_H
#define KEYSTOW_BENCH_REG_FILE_GEN_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench_gen {

const char header[] = "Windows Registry Editor Version 5.00\n\n";
const char key_line[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Morvane\\Certificates\\Device01]\n";
const size_t max_columns = 80;

class byte_source {
public:
    uint8_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint8_t>(state_ >> 32);
    }

private:
    uint64_t state_ = 0x9e3779b97f4a7c15u;
};

// Appends "name"=hex: and count bytes the way a registry export lays them out:
// lowercase pairs separated by commas, a line that goes on ending in ",\"
// within 80 columns, continuation lines indented by two blanks.
inline void append_binary_value(std::string& out, const char* name, size_t count, byte_source& bytes)
{
    static const char hex_digits[] = "0123456789abcdef";
    out += '"';
    out += name;
    out += "\"=hex:";
    size_t column = out.size() - out.rfind('\n') - 1;
    for (size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        // The field is the pair and its comma; a line that goes on needs one
        // more column for the backslash.
        const size_t field = last ? 2 : 3;
        if (column + field + (last ? 0 : 1) > max_columns) {
            out += "\\\n  ";
            column = 2;
        }
        const uint8_t b = bytes.next();
        out += hex_digits[b >> 4];
        out += hex_digits[b & 0x0f];
        if (!last)
            out += ',';
        column += field;
    }
    out += '\n';
}

// One key, "Name", "Flags" and a 1.5 KiB "Cert": what a device certificate
// export holds.
inline std::string typical_certificate()
{
    std::string out = header;
    out += key_line;
    out += "\"Name\"=\"Device 01\"\n";
    out += "\"Flags\"=dword:00000001\n";
    byte_source bytes;
    append_binary_value(out, "Cert", 1536, bytes);
    out += '\n';
    return out;
}

// Bytes of the one binary value that makes a file of about file_size bytes:
// a continuation line of 25 bytes takes 78 columns and a line break.
inline size_t binary_value_bytes_for(size_t file_size)
{
    const size_t overhead = sizeof header - 1 + sizeof key_line - 1 + 20;
    return file_size > overhead ? (file_size - overhead) * 25 / 79 : 1;
}

// One key holding one binary value of count bytes.
inline std::string single_binary_value(size_t count)
{
    std::string out = header;
    out += key_line;
    byte_source bytes;
    append_binary_value(out, "Blob", count, bytes);
    out += '\n';
    return out;
}

enum class value_mix { strings_only, all_types };

// The keys above key_line, each followed by a blank line, as an importer into
// an empty hive needs them. keystow stores the path of the last key line, so
// they change nothing for it.
const char parent_key_lines[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node]\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Morvane]\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Morvane\\Certificates]\n\n";

// One key holding count values with names of their own, after its parent
// keys. all_types cycles through a text, a number and an 8-byte binary value;
// strings_only gives texts of about 60 characters.
inline std::string many_values(size_t count, value_mix mix)
{
    std::string out = header;
    out += parent_key_lines;
    out += key_line;
    byte_source bytes;
    char line[160];
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "Value%07zu", i);
        const size_t kind = mix == value_mix::strings_only ? 0 : i % 3;
        if (kind == 0) {
            snprintf(line, sizeof line,
                     "\"%s\"=\"Text of value %07zu, long enough to look like a real one\"\n", name, i);
            out += line;
        } else if (kind == 1) {
            snprintf(line, sizeof line, "\"%s\"=dword:%08zx\n", name, i * 2654435761u & 0xffffffffu);
            out += line;
        } else {
            append_binary_value(out, name, 8, bytes);
        }
    }
    out += '\n';
    return out;
}

} // namespace bench_gen

#endif
