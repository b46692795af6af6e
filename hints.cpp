// What keystow tells a user to mend: one line on standard error for each
// input that looks wrong in a way the user can fix, with the way to fix it.
#include "hints.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool is_shell_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("_-+.,/:@%=", c) != nullptr;
}

// The file name as one word for a POSIX shell: single-quoted unless it is
// made of characters the shell leaves alone, and behind "./" when it starts
// with "-", so that the command of a hint does not take it for an option.
std::string shell_word(const char* name)
{
    std::string word = name[0] == '-' ? "./" : "";
    bool safe = name[0] != '\0';
    for (const char* c = name; *c; ++c)
        safe = safe && is_shell_safe(*c);
    if (safe)
        return word + name;
    word += '\'';
    for (const char* c = name; *c; ++c) {
        if (*c == '\'')
            word += "'\\''";
        else
            word += *c;
    }
    return word + '\'';
}

} // namespace

void print_encoding_hint(const char* file_name, reg_file_encoding found)
{
    const char* problem = nullptr;
    const char* command = nullptr;
    switch (found) {
    case reg_file_encoding::plain:
        return;
    case reg_file_encoding::utf16:
        problem = "is UTF-16 encoded; convert it first";
        command = "iconv -f UTF-16 -t UTF-8";
        break;
    // Without a byte-order mark iconv takes UTF-16 for big-endian: the
    // byte order must be named, or the command would garble the file.
    case reg_file_encoding::utf16le:
        problem = "is UTF-16 encoded, little-endian without a byte-order mark; convert it first";
        command = "iconv -f UTF-16LE -t UTF-8";
        break;
    case reg_file_encoding::utf16be:
        problem = "is UTF-16 encoded, big-endian without a byte-order mark; convert it first";
        command = "iconv -f UTF-16BE -t UTF-8";
        break;
    case reg_file_encoding::utf8_bom:
        problem = "starts with a UTF-8 byte-order mark; strip it first";
        command = "sed '1s/^\\xEF\\xBB\\xBF//'";
        break;
    }
    if (!problem)
        return;
    fprintf(stderr, "keystow: %s %s: %s %s > NEW\n", file_name, problem, command,
            shell_word(file_name).c_str());
}

namespace {

// Whether a net id text holds c where a list of net ids hides it: a blank or
// a control character, which the refusal shows as nothing.
bool is_hidden_in_net_id(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
}

} // namespace

// A list of net ids written on Windows ends each line with a carriage
// return; the line then says how to strip them.

void print_net_id_hint(const char* s_zelm_id)
{
    const char* c = s_zelm_id;
    while (*c && !is_hidden_in_net_id(*c))
        ++c;
    if (!*c)
        return;
    static const struct {
        char c;
        const char* name;
    } named[] = {
        {'\r', "a carriage return (\\r)"},
        {'\n', "a line break (\\n)"},
        {'\t', "a tab (\\t)"},
        {' ', "a blank"},
    };
    const char* name = nullptr;
    for (const auto& n : named)
        if (n.c == *c)
            name = n.name;
    char code[32];
    if (!name) {
        snprintf(code, sizeof code, "the control character \\x%02x",
                 static_cast<unsigned>(static_cast<unsigned char>(*c)));
        name = code;
    }
    fprintf(stderr, "keystow: the net id holds %s ", name);
    if (c == s_zelm_id) {
        fputs("at its start", stderr);
    } else {
        fputs("after <", stderr);
        fwrite(s_zelm_id, 1, static_cast<size_t>(c - s_zelm_id), stderr);
        fputs(">", stderr);
    }
    if (*c == '\r')
        fputs("; a list written on Windows ends each line with one: strip them with tr -d '\\r'",
              stderr);
    fputs("\n", stderr);
}

// --- hints on what the file holds ---

namespace {

// Writes text from the file or the command line with each control character
// as \xNN, so that it can neither end the line nor drive the terminal.
void write_visible(const char* text, size_t length)
{
    size_t from = 0;
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != 0x7f)
            continue;
        fwrite(text + from, 1, i - from, stderr);
        fprintf(stderr, "\\x%02x", static_cast<unsigned>(byte));
        from = i + 1;
    }
    fwrite(text + from, 1, length - from, stderr);
}

void write_visible(const std::string& text)
{
    write_visible(text.data(), text.size());
}

} // namespace

// A certificate exported on its own ends after its last value and names one
// key, so either line speaks only when something is off: a file cut short
// inside its hex value (a copy or a download that stopped), or an export of
// a parent key, whose subkeys' values would overwrite each other.
void print_file_warnings(const char* file_name, const reg_file_facts& facts,
                         const reg_cert_key& cert)
{
    const bool moved = facts.values_moved && cert.path;
    if (!facts.ends_inside_value && !moved)
        return;
    // Standard output first, so that a combined log reads in order.
    fflush(stdout);
    if (facts.ends_inside_value) {
        fputs("keystow: ", stderr);
        write_visible(file_name, strlen(file_name));
        fputs(" ends inside the value <", stderr);
        write_visible(facts.cut_value);
        fputs(">, which its last line continues; the file may have been cut short\n", stderr);
    }
    if (moved) {
        if (facts.key_lines_with_values > 1)
            fprintf(stderr, "keystow: values were read under %u key lines", facts.key_lines_with_values);
        else
            fputs("keystow: values were read under an earlier key line", stderr);
        fputs(", and every value went under the last one, <", stderr);
        write_visible(*cert.path);
        fputs(">: keystow takes one key per file\n", stderr);
    }
}

// --- hints on names and net ids given on the command line ---
