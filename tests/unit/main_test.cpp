// Tests of the front end: the command line, the verbose output primitive, the
// opening of the file, and the runs that end before the transfer.
#include "main.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

using keystow_test::capture_output;
using keystow_test::temp_dir;
using keystow_test::verbose_mode;

namespace {

const char usage[] = "USAGE: keystow [-v] <reg_file_name> \n -v: verbose output \n";
const char arg_hint[] = "keystow: keystow --help names every form of the command line\n";
// This notice follows the 1023 characters that are kept of a longer text. It begins with a blank
// and a line break and has no line break at its end.
const char truncated[] = " \n - Text truncated to 1024 characters.";

// The arguments of a case as one line, each in brackets, for SCOPED_TRACE.
std::string trace_of(const std::vector<std::string>& args)
{
    // The arguments -v and cert.reg give "[-v][cert.reg]". The brackets keep an argument with
    // blanks or a trailing control character apart from its neighbours, and an empty list gives an
    // empty string.
    std::string trace;
    for (const auto& arg : args)
        trace += "[" + arg + "]";
    return trace;
}

// A writable argv with the program name in front and a null pointer behind.
class command_line {
public:
    // The program name goes in before any pointer is taken, because inserting moves the strings
    // and would leave earlier pointers dangling. For the same reason args_ must not change after
    // construction, and the object should be used in place: the pointers of a copy would still
    // lead to the strings of the original.
    explicit command_line(std::vector<std::string> args) : args_(std::move(args))
    {
        args_.insert(args_.begin(), "keystow");
        for (auto& arg : args_)
            argv_.push_back(arg.data());
        argv_.push_back(nullptr);
    }
    // The count comes from args_ and not from argv_, so the closing null pointer is left out: for
    // -v and cert.reg it is 3, the program name included.
    int argc() const { return static_cast<int>(args_.size()); }
    char** argv() { return argv_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<char*> argv_;
};

// This builds the line that perror would print for the given error number, so the expected text
// follows the system's own wording for ENOENT or EISDIR.
std::string system_error(const char* prefix, int error)
{
    return std::string(prefix) + ": " + strerror(error) + "\n";
}

} // namespace

// The verbose switch is a global that parsing a command line can turn on. Clearing it after each
// test, even one stopped by a failed ASSERT, keeps it from leaking into the next.
class main_test : public ::testing::Test {
protected:
    void TearDown() override { g_verbose = false; }
};

TEST_F(main_test, check_args_forms_and_errors)
{
    struct test_case {
        std::vector<std::string> args;
        const char* error;      // first line of the argument error, or none
        const char* file;
        const char* zelm_id;
        bool verbose;
    };
    const test_case cases[] = {
        {{"cert.reg"}, nullptr, "cert.reg", nullptr, false},
        {{"-v", "cert.reg"}, nullptr, "cert.reg", nullptr, true},
        {{"-verbose", "cert.reg"}, nullptr, "cert.reg", nullptr, true},
        // Only the one-argument form rejects a leading "-".
        {{"-v", "-file.reg"}, nullptr, "-file.reg", nullptr, true},
        {{"-r", "5.23.1.7.1.1", "cert.reg"}, nullptr, "cert.reg", "5.23.1.7.1.1", false},
        {{"-rx", "not a net id", "-cert.reg"}, nullptr, "-cert.reg", "not a net id", false},
        {{}, "Error: invalid parameter count!", nullptr, nullptr, false},
        {{"-v", "-r", "5.23.1.7.1.1", "cert.reg"}, "Error: invalid parameter count!", nullptr,
         nullptr, false},
        {{"a", "b", "c", "d", "e"}, "Error: invalid parameter count!", nullptr, nullptr, false},
        {{"-v"}, "Error: file name missing!", nullptr, nullptr, false},
        {{"-cert.reg"}, "Error: file name missing!", nullptr, nullptr, false},
        {{"-"}, "Error: file name missing!", nullptr, nullptr, false},
        {{"-r", "cert.reg"}, "Error: invalid parameter ordering!", nullptr, nullptr, false},
        {{"-V", "cert.reg"}, "Error: invalid parameter ordering!", nullptr, nullptr, false},
        {{"v", "cert.reg"}, "Error: invalid parameter ordering!", nullptr, nullptr, false},
        {{"-", "cert.reg"}, "Error: invalid parameter ordering!", nullptr, nullptr, false},
        {{"cert.reg", "-v"}, "Error: invalid parameter ordering!", nullptr, nullptr, false},
        {{"-v", "5.23.1.7.1.1", "cert.reg"}, "Error: invalid parameter!", nullptr, nullptr, false},
        {{"-R", "5.23.1.7.1.1", "cert.reg"}, "Error: invalid parameter!", nullptr, nullptr, false},
        {{"5.23.1.7.1.1", "-r", "cert.reg"}, "Error: invalid parameter!", nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        command_line line(c.args);
        g_verbose = false;
        const char* file = "unset";
        const char* zelm_id = "unset";
        int status = 0;
        const auto output =
            capture_output([&] { status = check_args(line.argc(), line.argv(), &file, &zelm_id); });
        // An error says on standard error where every form is named.
        EXPECT_EQ(output.err, c.error ? arg_hint : "");
        EXPECT_EQ(g_verbose, c.verbose);
        if (c.error) {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(output.out, std::string(c.error) + "\n" + usage);
            continue;
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output.out, "");
        EXPECT_STREQ(file, c.file);
        EXPECT_STREQ(zelm_id, c.zelm_id);
    }
    g_verbose = false;
}

// In quiet mode even a text of 5000 characters must leave nothing behind, not even the notice
// about truncation.
TEST_F(main_test, verbose_print_prints_only_in_verbose_mode)
{
    const std::string long_text(5000, 'q');
    {
        // The inner block ends the life of this object before the one that turns verbose mode on
        // is created.
        const verbose_mode mode(false);
        EXPECT_EQ(capture_output([&] {
                      verbose_print("quiet %d\n", 1);
                      verbose_print("%s", long_text.c_str());
                  }).out,
                  "");
    }
    const verbose_mode mode(true);
    EXPECT_EQ(capture_output([] { verbose_print("%s=%d %u %02x\n", "a", -1, 5u, 10u); }).out,
              "a=-1 5 0a\n");
}

// The lengths sit on both sides of the limit: 1023 characters pass whole, and 1024 lose their last
// one and gain the notice.
TEST_F(main_test, verbose_print_cuts_each_call_at_1023_characters)
{
    struct test_case {
        size_t length;
        bool cut;
    };
    static const test_case cases[] = {{0, false}, {1022, false}, {1023, false}, {1024, true},
                                      {1025, true}, {5000, true}};
    const verbose_mode mode(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        // The last character is a line break, so a cut is visible in the text itself: at 1023 it
        // is still printed, at 1024 it is the character that goes. The empty text has no last
        // character to replace, hence the test.
        if (!text.empty())
            text.back() = '\n';
        const auto output = capture_output([&] { verbose_print("%s", text.c_str()); });
        EXPECT_EQ(output.out, c.cut ? text.substr(0, 1023) + truncated : text);
    }

    // The limit holds for the formatted text, fixed parts included.
    const std::string name(1011, 'n');
    // The fixed part "value name: " has 12 characters, and with the 1011 of the name that makes
    // 1023. The blank after the name would be the 1024th, so it is dropped and the notice follows
    // the name directly.
    EXPECT_EQ(capture_output([&] { verbose_print("value name: %s ", name.c_str()); }).out,
              "value name: " + name + truncated);

    // Output of several calls is never cut as a whole.
    const std::string half(1000, 'h');
    // Together the calls print 2000 characters, well over the limit, but each one stays below it
    // with 1000.
    EXPECT_EQ(capture_output([&] {
                  verbose_print("%s", half.c_str());
                  verbose_print("%s", half.c_str());
              }).out,
              half + half);
}

TEST_F(main_test, verbose_print_formatting_error_takes_the_truncation_branch)
{
    // In the C locale a wide character beyond ASCII cannot be converted, and
    // the formatter reports an error.
    const verbose_mode mode(true);
    // Only the end of the output is compared, since what stands before the notice after a failed
    // conversion is not fixed by this test.
    const std::string out = capture_output([] { verbose_print("%ls", L"\u00e9"); }).out;
    const std::string notice = truncated;
    // With a shorter output the subtraction below would wrap around and substr would throw, so the
    // test stops here instead.
    ASSERT_GE(out.size(), notice.size());
    EXPECT_EQ(out.substr(out.size() - notice.size()), notice);
}

// A failed open gives a null pointer and one line on standard error; a successful one prints
// nothing and hands over a stream that the caller has to close.
TEST_F(main_test, open_reg_file_reports_the_system_error)
{
    temp_dir dir;
    const std::string missing = dir.path() + "/missing.reg";
    // Starting from a stream that is not null proves that the failing call really returned null.
    FILE* f = stdin;
    const auto failed = capture_output([&] { f = open_reg_file(missing.c_str()); });
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, system_error("Error, couldn't open file", ENOENT));

    const std::string present = dir.write("present.reg", "content\n");
    const auto opened = capture_output([&] { f = open_reg_file(present.c_str()); });
    ASSERT_NE(f, nullptr);
    char line[16] = {};
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "content\n");
    fclose(f);
    EXPECT_EQ(opened.out, "");
    EXPECT_EQ(opened.err, "");
}

TEST_F(main_test, runs_that_end_before_the_transfer)
{
    temp_dir dir;
    const std::string missing = dir.path() + "/missing.reg";
    const std::string header = "Windows Registry Editor Version 5.00\n";
    const std::string empty = dir.write("empty.reg", "");
    const std::string header_only = dir.write("header.reg", header);
    const std::string no_path = dir.write("no_path.reg", header + "[]\n");
    const std::string values_only = dir.write("values.reg", header + "\"A\"=\"x\"\n");
    const std::string invalid = dir.write("invalid.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n");
    const std::string utf16le = dir.write("le.reg", std::string("\xff\xfeW\0i\0n\0", 8));
    const std::string utf16be = dir.write("be.reg", std::string("\xfe\xff\0W\0i\0n", 8));
    const std::string odd = dir.write("it's a file.reg", "\xff\xfe");
    const std::string bare_le = dir.write("bare_le.reg", std::string("W\0i\0n\0d\0o\0w\0s\0 \0", 16));
    const std::string bare_be = dir.write("bare_be.reg", std::string("\0W\0i\0n\0d\0o\0w\0s\0 ", 16));
    const std::string bom = dir.write("bom.reg", "\xef\xbb\xbf" + header + "[HKEY_LOCAL_MACHINE\\A]\n");
    const std::string bom_no_header = dir.write("bom_other.reg", "\xef\xbb\xbfREGEDIT4\n");
    const std::string utf16_hint = " is UTF-16 encoded; convert it first: iconv -f UTF-16 -t UTF-8 ";
    const std::string bom_hint =
        " starts with a UTF-8 byte-order mark; strip it first: sed '1s/^\\xEF\\xBB\\xBF//' ";
    const std::string quoted_odd = "'" + dir.path() + "/it'\\''s a file.reg'";
    const std::string regedit4 = dir.write("old.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n");
    const std::string der = dir.write("cert.der", std::string("\x30\x82\x01\xd6\x30\x82\x01\x7b", 8));
    const std::string pem = dir.write("cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB1jCCAXug\n");
    // The header of the older format as a whole file, without a line break.
    const std::string regedit4_alone = dir.write("alone.reg", "REGEDIT4");
    // DER data whose inner tag is an object identifier, as a PKCS #7 file
    // has, and DER-like bytes whose inner tag is none that the check takes
    // (an OCTET STRING).
    const std::string der_oid = dir.write("certs.p7b", std::string("\x30\x82\x05\x1a\x06\x09\x2a", 7));
    const std::string der_octets = dir.write("octets.bin", std::string("\x30\x82\x01\x0b\x04\x01\x00", 7));
    const std::string certificate_advice =
        ", not a registration file; keystow takes a certificate as a hex: value of a key in a "
        "file that begins with Windows Registry Editor Version 5.00\n";
    // Names that a list brought along with what it hid, given for a file
    // that is there without it: the hint names what the name holds.
    const std::string there = dir.write("dev01.reg", header + "[HKEY_LOCAL_MACHINE\\A]\n");
    const std::string spaced_dir = dir.path() + "/a dir";
    ASSERT_EQ(mkdir(spaced_dir.c_str(), 0700), 0);
    const std::string cr_advice =
        "; a list written on Windows ends each line with one: strip them with tr -d '\\r'";
    const std::string bom_advice =
        "; a list saved as UTF-8 with a byte-order mark starts with one: strip it with "
        "sed '1s/^\\xEF\\xBB\\xBF//'";
    const std::string not_found = system_error("Error, couldn't open file", ENOENT);
    auto opening = [](const std::string& name) { return "Error opening reg file <" + name + ">! \n"; };

    struct test_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const test_case cases[] = {
        {{}, std::string("Error: invalid parameter count!\n") + usage, arg_hint, -1},
        {{missing}, "Error opening reg file <" + missing + ">! \n",
         system_error("Error, couldn't open file", ENOENT), -2},
        {{"-r", "5.23.1.7.1.1", missing}, "Error opening reg file <" + missing + ">! \n",
         system_error("Error, couldn't open file", ENOENT), -2},
        // A directory opens, but cannot be read.
        {{dir.path()}, "Error reading reg file <" + dir.path() + ">! \n",
         system_error("Error, couldn't read file", EISDIR), -2},
        {{"-v", invalid}, "Reg file invalid! \n",
         "keystow: " + invalid + " is a REGEDIT4 file, and keystow reads only files that begin "
         "with the version 5.00 header; give it that header first: "
         "sed '1s/^REGEDIT4/Windows Registry Editor Version 5.00/' " + invalid + " > NEW\n", -3},
        {{regedit4}, "Reg file invalid! \n",
         "keystow: " + regedit4 + " is a REGEDIT4 file, and keystow reads only files that begin "
         "with the version 5.00 header; give it that header first: "
         "sed '1s/^REGEDIT4/Windows Registry Editor Version 5.00/' " + regedit4 + " > NEW\n", -3},
        {{der}, "Reg file invalid! \n",
         "keystow: " + der + " is DER data (it begins with an ASN.1 SEQUENCE), as a certificate file is" +
             certificate_advice, -3},
        {{regedit4_alone}, "Reg file invalid! \n",
         "keystow: " + regedit4_alone + " is a REGEDIT4 file, and keystow reads only files that begin "
         "with the version 5.00 header; give it that header first: "
         "sed '1s/^REGEDIT4/Windows Registry Editor Version 5.00/' " + regedit4_alone + " > NEW\n", -3},
        {{der_oid}, "Reg file invalid! \n",
         "keystow: " + der_oid + " is DER data (it begins with an ASN.1 SEQUENCE), as a certificate file is" +
             certificate_advice, -3},
        {{der_octets}, "Reg file invalid! \n",
         "keystow: a registration file begins with the line Windows Registry Editor Version 5.00; " +
             der_octets + " begins with <0\x82\\x01\\x0b\\x04\\x01\\x00>\n", -3},
        {{pem}, "Reg file invalid! \n",
         "keystow: " + pem + " is PEM text (it begins with -----BEGIN), as a certificate file is" +
             certificate_advice, -3},
        {{there + "\r"}, opening(there + "\r"),
         not_found + "keystow: the file name holds a carriage return (\\r) after <" + there + ">" +
             cr_advice + "\n", -2},
        {{"-r", "5.23.1.7.1.1", there + "\t"}, opening(there + "\t"),
         not_found + "keystow: the file name holds a tab (\\t) after <" + there + ">\n", -2},
        {{there + " "}, opening(there + " "),
         not_found + "keystow: the file name holds a blank after <" + there + ">\n", -2},
        {{"\xef\xbb\xbf" + there}, opening("\xef\xbb\xbf" + there),
         not_found + "keystow: the file name holds a UTF-8 byte-order mark (EF BB BF) at its start" +
             bom_advice + "\n", -2},
        {{there + "\xc2\xa0"}, opening(there + "\xc2\xa0"),
         not_found + "keystow: the file name holds a no-break space (C2 A0) after <" + there + ">\n",
         -2},
        {{there + "\x01"}, opening(there + "\x01"),
         not_found + "keystow: the file name holds the control character \\x01 after <" + there +
             ">\n", -2},
        // Letters of other scripts are no mistake, in UTF-8 or not; and a
        // name that is found gives no hint, whatever it holds.
        {{dir.path() + "/d\xc3\xa0.reg"}, opening(dir.path() + "/d\xc3\xa0.reg"), not_found, -2},
        {{dir.path() + "/d\xe0.reg"}, opening(dir.path() + "/d\xe0.reg"), not_found, -2},
        {{spaced_dir}, "Error reading reg file <" + spaced_dir + ">! \n",
         system_error("Error, couldn't read file", EISDIR), -2},
        // Files that editors write in another encoding get a hint on
        // standard error, with the name quoted for the shell where needed.
        {{utf16le}, "Reg file invalid! \n", "keystow: " + utf16le + utf16_hint + utf16le + " > NEW\n", -3},
        {{"-v", utf16be}, "Reg file invalid! \n",
         "keystow: " + utf16be + utf16_hint + utf16be + " > NEW\n", -3},
        {{odd}, "Reg file invalid! \n", "keystow: " + odd + utf16_hint + quoted_odd + " > NEW\n", -3},
        // Without a byte-order mark iconv would take the file for big-endian:
        // the command names the byte order found.
        {{bare_le}, "Reg file invalid! \n",
         "keystow: " + bare_le + " is UTF-16 encoded, little-endian without a byte-order mark; "
         "convert it first: iconv -f UTF-16LE -t UTF-8 " + bare_le + " > NEW\n", -3},
        {{bare_be}, "Reg file invalid! \n",
         "keystow: " + bare_be + " is UTF-16 encoded, big-endian without a byte-order mark; "
         "convert it first: iconv -f UTF-16BE -t UTF-8 " + bare_be + " > NEW\n", -3},
        {{bom}, "Reg file invalid! \n", "keystow: " + bom + bom_hint + bom + " > NEW\n", -3},
        // Nothing that a hint names: what a registration file begins with,
        // and what this one does.
        {{bom_no_header}, "Reg file invalid! \n",
         "keystow: a registration file begins with the line Windows Registry Editor Version 5.00; " +
             bom_no_header + " begins with <\xef\xbb\xbfREGEDIT4>\n", -3},
        // Only the exact long options, alone, are more than a file name.
        {{"-h"}, std::string("Error: file name missing!\n") + usage, arg_hint, -1},
        {{"--foo"}, std::string("Error: file name missing!\n") + usage, arg_hint, -1},
        {{"--helpx"}, std::string("Error: file name missing!\n") + usage, arg_hint, -1},
        {{"--hel"}, std::string("Error: file name missing!\n") + usage, arg_hint, -1},
        {{"--versionx"}, std::string("Error: file name missing!\n") + usage, arg_hint, -1},
        {{"--versio"}, std::string("Error: file name missing!\n") + usage, arg_hint, -1},
        {{"--help", "x"}, std::string("Error: invalid parameter ordering!\n") + usage, arg_hint, -1},
        {{"-r", "--version", "--help"}, "Error opening reg file <--help>! \n",
         system_error("Error, couldn't open file", ENOENT), -2},
        // A file without a key path: no listing and no transfer, and the
        // diagnostics printed before stay.
        {{empty}, "Reg file holds no key! \n", "", -3},
        {{"-v", empty}, "Parsing reg file line by line...\nReg file holds no key! \n", "", -3},
        {{header_only}, "Reg file holds no key! \n", "", -3},
        {{no_path}, "parsing error! \nReg file holds no key! \n",
         "keystow: parsing error on line 2, which reads <[]>\n", -3},
        {{"-v", values_only},
         "Parsing reg file line by line...\n"
         "value name =\"A\" \n"
         "value type =\"SZ\" value = x \n"
         "Reg file holds no key! \n",
         "", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(trace_of(c.args));
        command_line line(c.args);
        int status = 0;
        const auto output = capture_output([&] { status = keystow_main(line.argc(), line.argv()); });
        g_verbose = false;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output.out, c.out);
        EXPECT_EQ(output.err, c.err);
    }
}

// The help text is searched for its essential parts, so its other wording may change freely, while
// the version must be a single line.
TEST_F(main_test, help_and_version)
{
    int status = -1;
    command_line help({"--help"});
    const auto help_output = capture_output([&] { status = keystow_main(help.argc(), help.argv()); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(help_output.err, "");
    // A line break and blanks surround the numbers, so that 0 cannot be found inside 130. A
    // process reports only the low eight bits of its status, so the statuses -1 to -5 reach the
    // shell as 255 to 251.
    const char* const help_lines[] = {
        "keystow FILE", "keystow -v FILE", "keystow -r NETID FILE", "0 to 255 joined by dots",
        "\n  0    ", "\n  255  ", "\n  254  ", "\n  253  ", "\n  252  ", "\n  251  ", "\n  130  ", "\n  127  ",
        "man keystow\n",
    };
    for (const char* line : help_lines)
        EXPECT_NE(help_output.out.find(line), std::string::npos) << line;

    command_line version({"--version"});
    const auto version_output =
        capture_output([&] { status = keystow_main(version.argc(), version.argv()); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(version_output.err, "");
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(version_output.out.rfind("keystow ", 0), 0u) << version_output.out;
    // The first line break must also be the last character, which means exactly one line. An empty
    // output would pass here, because npos equals 0 - 1 in this type, but it fails the prefix
    // check above.
    EXPECT_EQ(version_output.out.find('\n'), version_output.out.size() - 1) << version_output.out;
}

// An earlier failure keeps its status, so -4 stays -4 even when output is lost as well. Only a run
// that was successful so far turns into -5, and the message appears in either case.
TEST_F(main_test, close_output_reports_lost_output_once)
{
    // On Linux, writing to /dev/full fails with ENOSPC, which makes a full disk easy to reproduce.
    const std::string full_error = "keystow: error writing standard output: " +
                                   std::string(strerror(ENOSPC)) + "\n";
    struct test_case {
        const char* what;
        const char* path;     // where the output goes
        bool unbuffered;      // the write fails at once, the final flush has nothing left
        int status;
        int result;
        std::string err;
    };
    // In the last case the write fails long before the stream is closed. The stream remembers only
    // that an error happened, not which one, so the general EIO is expected instead of ENOSPC.
    const test_case cases[] = {
        {"written", "/dev/null", false, 0, 0, ""},
        {"written, after a stop", "/dev/null", false, -4, -4, ""},
        {"lost at the final flush", "/dev/full", false, 0, -5, full_error},
        {"lost, after a stop", "/dev/full", false, -4, -4, full_error},
        {"lost, after an argument error", "/dev/full", false, -1, -1, full_error},
        {"lost during the run", "/dev/full", true, 0, -5,
         "keystow: error writing standard output: " + std::string(strerror(EIO)) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* out = fopen(c.path, "w");
        ASSERT_NE(out, nullptr);
        // The buffering has to be chosen before the first write to the stream.
        if (c.unbuffered)
            setvbuf(out, nullptr, _IONBF, 0);
        // With the default buffering this short text stays in memory, so /dev/full does not refuse
        // it until the flush. Without a buffer the refusal comes right here.
        fputs("Certificate data for <Dev> added successfully!\n", out);
        int result = 0;
        const auto output = capture_output([&] { result = close_output(out, c.status); });
        EXPECT_EQ(result, c.result);
        // Comparing the whole text also proves that the message is printed only once.
        EXPECT_EQ(output.err, c.err);
        EXPECT_EQ(output.out, "");
    }
}
