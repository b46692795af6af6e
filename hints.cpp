// What keystow tells a user to mend: one line on standard error for each
// input that looks wrong in a way the user can fix, with the way to fix it.
#include "hints.h"

#include <cstdio>
#include <cstring>
#include <string>

void start_message_line()
{
    fflush(stdout);
    fputs("keystow: ", stderr);
}

bool is_control_byte(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

void write_visible(const char* text, size_t length)
{
    size_t from = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_control_byte(text[i]))
            continue;
        fwrite(text + from, 1, i - from, stderr);
        fprintf(stderr, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
        from = i + 1;
    }
    fwrite(text + from, 1, length - from, stderr);
}

void write_visible(const std::string& text)
{
    write_visible(text.data(), text.size());
}

namespace {

bool is_shell_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("_-+.,/:@%=", c) != nullptr;
}

// The name as one word for a shell in $'...' quotes, each control character
// written as \xNN, so that the word shows it and the shell gives it back.
std::string visible_shell_word(const char* name)
{
    std::string word = name[0] == '-' ? "./" : "";
    word += "$'";
    for (const char* c = name; *c; ++c) {
        char code[8];
        if (is_control_byte(*c)) {
            snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(*c)));
            word += code;
        } else if (*c == '\\' || *c == '\'') {
            word += '\\';
            word += *c;
        } else {
            word += *c;
        }
    }
    return word + '\'';
}

// The file name as one word for a POSIX shell: single-quoted unless it is
// made of characters the shell leaves alone, and behind "./" when it starts
// with "-", so that the command of a hint does not take it for an option.
std::string shell_word(const char* name)
{
    std::string word = name[0] == '-' ? "./" : "";
    bool safe = name[0] != '\0';
    bool control = false;
    for (const char* c = name; *c; ++c) {
        safe = safe && is_shell_safe(*c);
        control = control || is_control_byte(*c);
    }
    if (control)
        return visible_shell_word(name);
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

// What a file that failed the header check is, and the command that makes
// of it a file keystow reads (none where no command does: then the problem
// says what to do).
struct encoding_hint {
    reg_file_encoding found;
    const char* problem;
    const char* command;
};

// A certificate given as the file, in one of the forms it is kept in.
#define KEYSTOW_CERTIFICATE_ADVICE                                                          \
    "not a registration file; keystow takes a certificate as a hex: value of a key in a " \
    "file that begins with Windows Registry Editor Version 5.00"

const encoding_hint encoding_hints[] = {
    {reg_file_encoding::utf16, "is UTF-16 encoded; convert it first", "iconv -f UTF-16 -t UTF-8"},
    // Without a byte-order mark iconv takes UTF-16 for big-endian: the
    // byte order must be named, or the command would garble the file.
    {reg_file_encoding::utf16le,
     "is UTF-16 encoded, little-endian without a byte-order mark; convert it first",
     "iconv -f UTF-16LE -t UTF-8"},
    {reg_file_encoding::utf16be,
     "is UTF-16 encoded, big-endian without a byte-order mark; convert it first",
     "iconv -f UTF-16BE -t UTF-8"},
    {reg_file_encoding::utf8_bom, "starts with a UTF-8 byte-order mark; strip it first",
     "sed '1s/^\\xEF\\xBB\\xBF//'"},
    // The lines keystow reads are written the same way in both versions.
    {reg_file_encoding::regedit4,
     "is a REGEDIT4 file, and keystow reads only files that begin with the version 5.00 "
     "header; give it that header first",
     "sed '1s/^REGEDIT4/Windows Registry Editor Version 5.00/'"},
    {reg_file_encoding::der,
     "is DER data (it begins with an ASN.1 SEQUENCE), as a certificate file is, "
     KEYSTOW_CERTIFICATE_ADVICE,
     nullptr},
    {reg_file_encoding::pem,
     "is PEM text (it begins with -----BEGIN), as a certificate file is, "
     KEYSTOW_CERTIFICATE_ADVICE,
     nullptr},
};

#undef KEYSTOW_CERTIFICATE_ADVICE

} // namespace

void print_encoding_hint(const char* file_name, reg_file_encoding found)
{
    for (const auto& hint : encoding_hints) {
        if (hint.found != found)
            continue;
        start_message_line();
        write_visible(file_name, strlen(file_name));
        if (hint.command)
            fprintf(stderr, " %s: %s %s > NEW\n", hint.problem, hint.command,
                    shell_word(file_name).c_str());
        else
            fprintf(stderr, " %s\n", hint.problem);
        return;
    }
}

// A certificate exported on its own ends after its last value and names one
// key before its values, so each line speaks only when something is off: a
// file cut short inside its hex value (a copy or a download that stopped),
// values without a key line of their own, or an export of a parent key,
// whose subkeys' values would overwrite each other.
void print_file_warnings(const char* file_name, const reg_file_facts& facts,
                         const reg_cert_key& cert)
{
    const bool moved = facts.values_moved && cert.path;
    const bool before_key = facts.values_before_key > 0 && cert.path;
    if (facts.ends_inside_value) {
        start_message_line();
        write_visible(file_name, strlen(file_name));
        fputs(" ends inside the value <", stderr);
        write_visible(facts.cut_value);
        fputs(">, which its last line continues; the file may have been cut short\n", stderr);
    }
    if (before_key) {
        start_message_line();
        fputs("values before the first key line went under <", stderr);
        write_visible(*cert.path);
        fputs(">\n", stderr);
    }
    if (moved) {
        start_message_line();
        if (facts.key_lines_with_values > 1)
            fprintf(stderr, "values were read under %u key lines", facts.key_lines_with_values);
        else
            fputs("values were read under an earlier key line", stderr);
        fputs(", and every value went under the last one, <", stderr);
        write_visible(*cert.path);
        fputs(">: keystow takes one key per file\n", stderr);
    }
}

// --- hints on names and net ids given on the command line ---

namespace {

// A character that a terminal or an editor shows as nothing or as a blank,
// so that a name that holds it looks right and is not, with what a hint
// calls it and, where one mistake makes it common, how to mend that.
struct hidden_character {
    const char* bytes;
    const char* name;
    const char* advice;
    bool in_ascii_only;  // only where every byte before is ASCII: a lone A0
                         // is also the second byte of a letter in UTF-8
};

const hidden_character hidden_characters[] = {
    {"\r", "a carriage return (\\r)",
     "a list written on Windows ends each line with one: strip them with tr -d '\\r'", false},
    {"\n", "a line break (\\n)", nullptr, false},
    {"\t", "a tab (\\t)", nullptr, false},
    {" ", "a blank", nullptr, false},
    {"\xef\xbb\xbf", "a UTF-8 byte-order mark (EF BB BF)",
     "a list saved as UTF-8 with a byte-order mark starts with one: strip it with "
     "sed '1s/^\\xEF\\xBB\\xBF//'",
     false},
    {"\xc2\xa0", "a no-break space (C2 A0)", nullptr, false},
    {"\xa0", "a no-break space (A0)", nullptr, true},
};

// Names the first hidden character of text, a net id or a file name (what),
// and the text before it. Every byte outside printable ASCII is hidden in a
// net id; a file name may hold letters of other scripts, so there only the
// named characters and the control characters are.
void print_hidden_character_hint(const char* what, const char* text, bool ascii_only)
{
    const hidden_character* found = nullptr;
    const char* c = text;
    for (; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        for (const auto& hidden : hidden_characters) {
            if (hidden.in_ascii_only && !ascii_only)
                continue;
            if (strncmp(c, hidden.bytes, strlen(hidden.bytes)) == 0) {
                found = &hidden;
                break;
            }
        }
        if (found || is_control_byte(*c) || (ascii_only && byte >= 0x80))
            break;
    }
    if (!*c)
        return;

    char code[40];
    const char* name = found ? found->name : code;
    if (!found)
        snprintf(code, sizeof code, is_control_byte(*c)
                                        ? "the control character \\x%02x"
                                        : "the non-ASCII byte \\x%02x",
                 static_cast<unsigned>(static_cast<unsigned char>(*c)));
    start_message_line();
    fprintf(stderr, "%s holds %s ", what, name);
    if (c == text) {
        fputs("at its start", stderr);
    } else {
        fputs("after <", stderr);
        fwrite(text, 1, static_cast<size_t>(c - text), stderr);
        fputs(">", stderr);
    }
    if (found && found->advice)
        fprintf(stderr, "; %s", found->advice);
    fputs("\n", stderr);
}

} // namespace

void print_net_id_hint(const char* s_zelm_id)
{
    print_hidden_character_hint("the net id", s_zelm_id, true);
}

void print_file_name_hint(const char* file_name)
{
    print_hidden_character_hint("the file name", file_name, false);
}
