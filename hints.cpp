// What keystow tells a user to mend: one line on standard error for each
// input that looks wrong in a way the user can fix, with the way to fix it.
#include "hints.h"

#include "visible_text.h"
#include "zelm_net_id.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool is_shell_safe(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("_-+.,/:@%=", c) != nullptr;
}

// The name as one word for a shell in $'...' quotes, each control character
// written as \xNN, so that the word shows it and the shell gives it back.
// POSIX sh, dash among them, does not read such quotes; bash, zsh and ksh
// do, and the hint says so.
std::string visible_shell_word(const char* name)
{
    std::string word = name[0] == '-' ? "./" : "";
    word += "$'";
    for (const char* c = name; *c; ++c) {
        if (is_control_byte(*c)) {
            char code[4];
            visible_code(*c, code);
            word.append(code, sizeof code);
        } else if (*c == '\\' || *c == '\'') {
            word += '\\';
            word += *c;
        } else {
            word += *c;
        }
    }
    return word + '\'';
}

// Whether the name holds a control character, which only a $'...' word shows.
bool needs_visible_word(const char* name)
{
    for (const char* c = name; *c; ++c)
        if (is_control_byte(*c))
            return true;
    return false;
}

// The file name as one word for a POSIX shell: single-quoted unless it is
// made of characters the shell leaves alone, and behind "./" when it starts
// with "-", so that the command of a hint does not take it for an option;
// a name with a control character is a $'...' word instead.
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
struct file_kind_hint {
    file_kind found;
    const char* problem;
    const char* command;
};

// A certificate given as the file, in one of the forms it is kept in.
#define KEYSTOW_CERTIFICATE_ADVICE                                                          \
    "not a registration file; keystow takes a certificate as a hex: value of a key in a " \
    "file that begins with Windows Registry Editor Version 5.00"

const file_kind_hint file_kind_hints[] = {
    {file_kind::utf16, "is UTF-16 encoded; convert it first", "iconv -f UTF-16 -t UTF-8"},
    // Without a byte-order mark iconv takes UTF-16 for big-endian: the
    // byte order must be named, or the command would garble the file.
    {file_kind::utf16le,
     "is UTF-16 encoded, little-endian without a byte-order mark; convert it first",
     "iconv -f UTF-16LE -t UTF-8"},
    {file_kind::utf16be,
     "is UTF-16 encoded, big-endian without a byte-order mark; convert it first",
     "iconv -f UTF-16BE -t UTF-8"},
    {file_kind::utf8_bom, "starts with a UTF-8 byte-order mark; strip it first",
     "sed '1s/^\\xEF\\xBB\\xBF//'"},
    // The lines keystow reads are written the same way in both versions.
    {file_kind::regedit4,
     "is a REGEDIT4 file, and keystow reads only files that begin with the version 5.00 "
     "header; give it that header first",
     "sed '1s/^REGEDIT4/Windows Registry Editor Version 5.00/'"},
    {file_kind::der,
     "is DER data (it begins with an ASN.1 SEQUENCE), as a certificate file is, "
     KEYSTOW_CERTIFICATE_ADVICE,
     nullptr},
    {file_kind::pem,
     "is PEM text (it begins with -----BEGIN), as a certificate file is, "
     KEYSTOW_CERTIFICATE_ADVICE,
     nullptr},
};

#undef KEYSTOW_CERTIFICATE_ADVICE

} // namespace

void print_file_kind_hint(const char* file_name, file_kind found)
{
    for (const auto& hint : file_kind_hints) {
        if (hint.found != found)
            continue;
        message_line line;
        line.visible(file_name).text(" ").text(hint.problem);
        if (hint.command) {
            if (needs_visible_word(file_name))
                line.text(" (in bash, zsh or ksh)");
            line.text(": ").text(hint.command).text(" ").text(shell_word(file_name).c_str()).text(
                " > NEW");
        }
        line.send();
        return;
    }
}

void print_header_line_hint(const char* file_name, const std::string& first_line, bool cut)
{
    message_line line;
    line.text("a registration file begins with the line Windows Registry Editor Version 5.00; ")
        .visible(file_name);
    if (first_line.empty() && !cut) {
        line.text(" begins with an empty line").send();
        return;
    }
    line.text(" begins with <").visible(first_line).text(cut ? "...>" : ">").send();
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
        message_line()
            .visible(file_name)
            .text(" ends inside the value <")
            .visible(facts.cut_value)
            .text(">, which its last line continues; the file may have been cut short")
            .send();
    }
    if (before_key)
        message_line().text("values before the first key line went under <").visible(*cert.path).text(">").send();
    if (moved) {
        message_line line;
        if (facts.key_lines_with_values > 1)
            line.text("values were read under ").number(facts.key_lines_with_values).text(" key lines");
        else
            line.text("values were read under an earlier key line");
        line.text(", and every value went under the last one, <")
            .visible(*cert.path)
            .text(">: keystow takes one key per file")
            .send();
    }
}

void print_parse_error_line(unsigned long long line_number, const char* line, size_t length,
                            bool cut)
{
    // The line break is no part of what the line says.
    if (length > 0 && line[length - 1] == '\n' && !cut) {
        --length;
        if (length > 0 && line[length - 1] == '\r')
            --length;
    }
    message_line()
        .text("parsing error on line ")
        .number(line_number)
        .text(", which reads <")
        .visible(line, length)
        .text(cut ? "...>" : ">")
        .send();
}

void print_arg_error_hint()
{
    message_line().text("keystow --help names every form of the command line").send();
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
// and the text before it; false, with nothing said, when it holds none. Every byte outside printable ASCII is hidden in a
// net id; a file name may hold letters of other scripts, so there only the
// named characters and the control characters are.
bool print_hidden_character_hint(const char* what, const char* text, bool ascii_only)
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
        return false;

    message_line line;
    line.text(what).text(" holds ");
    if (found) {
        line.text(found->name);
    } else {
        char code[4];
        visible_code(*c, code);
        line.text(is_control_byte(*c) ? "the control character " : "the non-ASCII byte ").text(code, sizeof code);
    }
    // The text before holds no control byte: the first one ends it.
    if (c == text)
        line.text(" at its start");
    else
        line.text(" after <").visible(text, static_cast<size_t>(c - text)).text(">");
    if (found && found->advice)
        line.text("; ").text(found->advice);
    line.send();
    return true;
}

// Names what is wrong with a net id that holds only printable ASCII: the
// first field that is not one to three digits worth 0 to 255, else the
// number of fields where six are needed.
void print_net_id_field_hint(const char* s_zelm_id)
{
    uint8_t ignored[6];
    zelm_net_id_reading reading;
    if (zelm_read_net_id(s_zelm_id, strlen(s_zelm_id), ignored, &reading))
        return;
    message_line line;
    switch (reading.fault) {
    case zelm_net_id_ok:
        return;
    case zelm_net_id_empty:
        line.text("the net id is empty; it is six numbers from 0 to 255 joined by dots").send();
        return;
    case zelm_net_id_field_count:
        line.text("the net id has ")
            .number(reading.fields)
            .text(reading.fields == 1 ? " field" : " fields")
            .text(", where six are needed")
            .send();
        return;
    default:
        break;
    }
    line.text("field ").number(reading.fields).text(" of the net id");
    if (reading.fault == zelm_net_id_field_empty) {
        line.text(" is empty").send();
        return;
    }
    line.text(", ").visible(reading.field, reading.field_length, 64).text(", ");
    if (reading.fault == zelm_net_id_not_digit)
        line.text("holds ").visible(reading.wrong, 1).text(", which is not a digit");
    else if (reading.fault == zelm_net_id_too_long)
        line.text("has more than three digits");
    else
        line.text("is over 255");
    line.send();
}

} // namespace

void print_net_id_hint(const char* s_zelm_id)
{
    if (!print_hidden_character_hint("the net id", s_zelm_id, true))
        print_net_id_field_hint(s_zelm_id);
}

void print_file_name_hint(const char* file_name)
{
    print_hidden_character_hint("the file name", file_name, false);
}
