// Tests of the lines that tell a user what to mend: the warnings on what a
// file holds.
#include "hints.h"
#include "visible_text.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using keystow_test::capture_output;

namespace {

// The tests give this path to the key record, and the warning about moved values must quote it.
const char path[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates\\dev02";
// Both tails begin with the ">" that closes the quoted name, so an expected line is built as
// opening text, name, tail.
const char cut_tail[] = ">, which its last line continues; the file may have been cut short\n";
const char moved_tail[] = ">: keystow takes one key per file\n";

// A single key line with values keeps the other warning out, so a case built from this expects the
// line about the cut value and nothing else.
reg_file_facts cut_facts(const std::string& name)
{
    reg_file_facts facts;
    facts.ends_inside_value = true;
    facts.cut_value = name;
    facts.key_lines_with_values = 1;
    return facts;
}

// The count selects the wording: 2 gives "under 2 key lines", while 1 together with values_moved
// gives "under an earlier key line".
reg_file_facts moved_facts(unsigned key_lines)
{
    reg_file_facts facts;
    facts.key_lines_with_values = key_lines;
    facts.values_moved = true;
    return facts;
}

reg_file_facts before_key_facts()
{
    reg_file_facts facts;
    facts.values_before_key = 2;
    facts.key_lines_with_values = 1;
    return facts;
}

} // namespace

TEST(file_warnings, one_line_for_each_thing_that_looks_wrong)
{
    reg_cert_key cert;
    cert.init_path(path);
    reg_file_facts both = moved_facts(2);
    both.ends_inside_value = true;
    both.cut_value = "Cert";
    // Names from the file and the command line show their control
    // characters by code: neither a line break nor an escape sequence
    // reaches the terminal.
    const std::string odd_name("C\x1b[2J\r\nert\x7f", 11);
    const std::string long_name(70000, 'n');
    struct test_case {
        const char* what;
        const char* file;
        reg_file_facts facts;
        std::string err;
    };
    reg_file_facts whole;
    whole.key_lines_with_values = 1;
    const test_case cases[] = {
        {"nothing off", "t.reg", whole, ""},
        {"cut short", "t.reg", cut_facts("Cert"), std::string("keystow: t.reg ends inside the value <Cert") + cut_tail},
        {"values of two key lines",
         "t.reg", moved_facts(2),
         std::string("keystow: values were read under 2 key lines, and every value went under the "
                     "last one, <") + path + moved_tail},
        {"values of an earlier key line only", "t.reg", moved_facts(1),
         std::string("keystow: values were read under an earlier key line, and every value went "
                     "under the last one, <") + path + moved_tail},
        {"both, in the order of the file's end and its keys", "t.reg", both,
         std::string("keystow: t.reg ends inside the value <Cert") + cut_tail +
             "keystow: values were read under 2 key lines, and every value went under the last "
             "one, <" + path + moved_tail},
        {"control characters in the value's name", "t.reg", cut_facts(odd_name),
         std::string("keystow: t.reg ends inside the value <C\\x1b[2J\\x0d\\x0aert\\x7f") + cut_tail},
        {"control characters and %s in the file name", "a\tb%s%n.reg", cut_facts("Cert"),
         std::string("keystow: a\\x09b%s%n.reg ends inside the value <Cert") + cut_tail},
        // A line is written whole, with one write: a name is shown up to
        // 1024 bytes, then "...".
        {"a name longer than a line holds", "t.reg", cut_facts(long_name),
         "keystow: t.reg ends inside the value <" + long_name.substr(0, 1024) + "..." + cut_tail},
        {"values before the first key line", "t.reg", before_key_facts(),
         std::string("keystow: values before the first key line went under <") + path + ">\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto output = capture_output([&] { print_file_warnings(c.file, c.facts, cert); });
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, c.err);
    }
}

// A fully buffered standard output would still hold "parsing error!" while standard error writes
// at once, and the log would then show the warning first. The expected text therefore needs the
// earlier output flushed before the warning is written.
TEST(file_warnings, a_combined_log_reads_in_order)
{
    // Standard output and error into one file, as with >log 2>&1: what the
    // run printed before stands before the warning.
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    // Flushing before the switch sends text that is still buffered to its old destination instead
    // of into the log.
    fflush(stdout);
    fflush(stderr);
    // The copies keep the original destinations open, so that they can be put back once the log is
    // complete. Both descriptors then share the log's file offset, and their writes follow one
    // another instead of overlapping.
    const int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(log), 1);
    dup2(fileno(log), 2);
    reg_cert_key cert;
    cert.init_path(path);
    printf("parsing error! \n");
    print_file_warnings("t.reg", cut_facts("Cert"), cert);
    // This flush has to come before the descriptors are restored, or buffered text would miss the
    // log.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    rewind(log);
    std::string text;
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, log)) > 0)
        text.append(chunk, got);
    fclose(log);
    EXPECT_EQ(text, std::string("parsing error! \nkeystow: t.reg ends inside the value <Cert") + cut_tail);
}

// The encoding hint names the file as the other lines do: its control
// characters as \xNN, and in the command a shell word that shows them too.
TEST(encoding_hint, writes_the_file_name_visible)
{
    struct test_case {
        const char* file;
        const char* shown;
        const char* word;
    };
    // A $'...' word is not POSIX sh's: the hint names the shells that read it.
    const std::string convert = " is UTF-16 encoded; convert it first: iconv -f UTF-16 -t UTF-8 ";
    const std::string convert_in_bash =
        " is UTF-16 encoded; convert it first (in bash, zsh or ksh): iconv -f UTF-16 -t UTF-8 ";
    const test_case cases[] = {
        {"export.reg", "export.reg", "export.reg"},
        {"my export.reg", "my export.reg", "'my export.reg'"},
        {"a\x1b[2Jb'c\\.reg", "a\\x1b[2Jb'c\\.reg", "$'a\\x1b[2Jb\\'c\\\\.reg'"},
        {"-x\n.reg", "-x\\x0a.reg", "./$'-x\\x0a.reg'"},
        {"x\x7f.reg", "x\\x7f.reg", "$'x\\x7f.reg'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto output = capture_output([&] { print_file_kind_hint(c.file, file_kind::utf16); });
        const bool dollar_word = strchr(c.word, '$') != nullptr;
        EXPECT_EQ(output.err, std::string("keystow: ") + c.shown + (dollar_word ? convert_in_bash : convert) +
                                  c.word + " > NEW\n");
    }
    // Without a command, the name alone.
    const auto der = capture_output([] { print_file_kind_hint("d\x1b.der", file_kind::der); });
    EXPECT_EQ(der.err.rfind("keystow: d\\x1b.der is DER data", 0), 0u) << der.err;
}

namespace {

// What the shell sh gives back for word, as printf '%s' prints it: the
// word is read from a script file, so that no other shell sees it first.
std::string shell_reads(const char* sh, const std::string& word)
{
    keystow_test::temp_dir dir;
    const std::string script = dir.write("word.sh", "printf '%s' " + word + "\n");
    const std::string command = std::string(sh) + " " + script;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return "(no shell)";
    std::string got;
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        got.append(chunk, n);
    pclose(p);
    return got;
}

// The file name word of the hint's command: what follows "UTF-8 " up to " > NEW".
std::string hint_word(const char* file)
{
    const auto output = capture_output([&] { print_file_kind_hint(file, file_kind::utf16); });
    const size_t from = output.err.find("UTF-8 ");
    const size_t to = output.err.rfind(" > NEW\n");
    if (from == std::string::npos || to == std::string::npos || to < from + 6)
        return "";
    return output.err.substr(from + 6, to - from - 6);
}

} // namespace

// The shells a hint's word is for read it back as the file name, byte for
// byte: dash, Debian's sh, a word without a control character; bash, which
// the hint names, a $'...' word.
TEST(encoding_hint, a_shell_reads_the_word_back_as_the_file_name)
{
    struct test_case {
        std::string file;
        const char* shell;
    };
    const test_case cases[] = {
        {"export.reg", "dash"},
        {"my export.reg", "dash"},
        {"it's a $HOME `x` \"file\\\".reg", "dash"},
        {"d\xc3\xa0 \xe0.reg", "dash"},
        {"-x y.reg", "dash"},
        {"a\x1b[2Jb'c\\.reg", "bash"},
        {"-x\n.reg", "bash"},
        {std::string("\x01\x7f\t\r end\n\n", 10), "bash"},
        {"\x1b]0;title\x07 $HOME 'q' \\x41.reg", "bash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (system((std::string("command -v ") + c.shell + " >/dev/null").c_str()) != 0) {
            ADD_FAILURE() << c.shell << " is not on this machine";
            continue;
        }
        const std::string word = hint_word(c.file.c_str());
        // The word shows every byte: none of it is a control byte.
        for (const char ch : word)
            EXPECT_FALSE(is_control_byte(ch)) << word;
        const std::string expected = c.file[0] == '-' ? "./" + c.file : c.file;
        EXPECT_EQ(shell_reads(c.shell, word), expected) << word;
        // Why the hint names the shells of a $'...' word: dash reads it otherwise.
        if (strcmp(c.shell, "bash") == 0) {
            EXPECT_NE(shell_reads("dash", word), expected) << word;
        }
    }
}
