// Tests of the vexo-sim command: the registration file that show derives
// from the journal, reset, and the handling of wrong arguments (exec has
// vexo_sim_exec_test.cpp).
#include "sim_test_support.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <sstream>

using namespace sim_test;

namespace {

const std::string local_id = "127.0.0.1.1.1";
const std::string remote_id = "5.23.1.7.1.1";

// A journal as the library writes it, one line per record, all local.
std::string local_journal(const std::vector<std::string>& records)
{
    std::string journal;
    for (const std::string& record : records)
        journal += journal_line(local_id, record);
    return journal;
}

// Reads one hex value back the way keystow's parser does: the first token
// after "hex:" is cut at ',', the next ones at ',', CR or LF; a token that
// starts with a backslash continues on the next line, whose first token is
// cut at blanks and commas. Checks the line rules of show on the way.
std::string read_back_hex(const std::vector<std::string>& lines, const std::string& head)
{
    std::string bytes;
    EXPECT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    std::string rest = lines[0].substr(head.size());
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        const bool final_line = n + 1 == lines.size();
        if (n > 0) {
            EXPECT_EQ(line.compare(0, 2, "  "), 0) << line;
            EXPECT_NE(line[2], ' ') << line;
            rest = line.substr(2);
        }
        if (line.size() > 80) {
            EXPECT_TRUE(n == 0 && rest.size() <= 4) << "only a first line with one byte is longer: " << line;
        }
        if (!final_line) {
            EXPECT_EQ(line.substr(line.size() - 2), ",\\") << line;
            // Greedy filling: one more byte would not have fitted.
            const bool next_is_last_byte = n + 2 == lines.size() && lines[n + 1].size() == 4;
            EXPECT_GT(line.size() + (next_is_last_byte ? 1 : 3), 80u) << line;
        }
        std::istringstream tokens(rest);
        std::string token;
        while (std::getline(tokens, token, ',')) {
            if (token == "\\") {
                EXPECT_FALSE(final_line);
                break;
            }
            EXPECT_EQ(token.size(), 2u) << line;
            bytes += static_cast<char>(std::stoi(token, nullptr, 16));
        }
    }
    return bytes;
}

// Records in a journal, and what show prints of them after its header.
struct shown_values {
    const char* what;
    std::vector<std::string> records;
    std::string expected;
};

std::string bytes_counting_to(int n)
{
    std::string data;
    for (int i = 0; i < n; ++i)
        data += static_cast<char>(i);
    return data;
}

const std::string cert_100 = bytes_counting_to(100);
const std::string long_name(100, 'N');

const shown_values value_forms[] = {
    {"string, dword and short hex",
     {make_record("SOFTWARE\\Example\\Certificates", "Name", 1, "Dev\0"s),
      make_record("SOFTWARE\\Example\\Certificates", "Flags", 4, le32(16)),
      make_record("SOFTWARE\\Example\\Certificates", "Max", 4, le32(0xffffffff)),
      make_record("SOFTWARE\\Example\\Certificates", "Cert", 3, "\x30\x82\x01\x0a")},
     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates]\n\"Name\"=\"Dev\"\n"
     "\"Flags\"=dword:00000010\n\"Max\"=dword:ffffffff\n\"Cert\"=hex:30,82,01,0a\n\n"},
    {"texts kept as strings",
     {make_record("K", "A", 1, " a b\\c\td \0"s), make_record("K", "B", 1, "hex(2):41,00\0"s),
      make_record("K", "C", 1, "Dword:1\0"s), make_record("K", "D", 1, "[x]\0"s)},
     "[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\" a b\\c\td \"\n\"B\"=\"hex(2):41,00\"\n"
     "\"C\"=\"Dword:1\"\n\"D\"=\"[x]\"\n\n"},
    {"empty path", {make_record("", "Name", 1, "Dev\0"s)},
     "[HKEY_LOCAL_MACHINE\\]\n\"Name\"=\"Dev\"\n\n"},
    {"keys and values in order of first write, a rewrite replacing in place",
     {make_record("K1", "A", 4, le32(1)), make_record("K1", "B", 1, "b\0"s),
      make_record("K2", "C", 3, "\1"), make_record("K1", "A", 1, "x\0"s),
      make_record("K1", "D", 3, "\2"), make_record("K2", "C", 3, "\3"),
      make_record("k1", "A", 3, "\4")},
     "[HKEY_LOCAL_MACHINE\\K1]\n\"A\"=\"x\"\n\"B\"=\"b\"\n\"D\"=hex:02\n\n"
     "[HKEY_LOCAL_MACHINE\\K2]\n\"C\"=hex:03\n\n[HKEY_LOCAL_MACHINE\\k1]\n\"A\"=hex:04\n\n"},
    {"values that only hex can show",
     {make_record("K", "E1", 1, "\0"s), make_record("K", "E2", 1, "a\"b\0"s),
      make_record("K", "E3", 1, "a=b\0"s), make_record("K", "E4", 1, "a\rb\0"s),
      make_record("K", "E5", 1, "a\nb\0"s), make_record("K", "E6", 1, "dword:1\0"s),
      make_record("K", "E7", 1, "hex:01\0"s), make_record("K", "E8", 1, "ab"),
      make_record("K", "E9", 1, "a\0b\0"s), make_record("K", "E10", 4, "\1\2\3"),
      make_record("K", "E11", 4, "\1\2\3\4\5"), make_record("K", "E12", 4, ""),
      make_record("K", "E13", 2, "A\0"s), make_record("K", "E14", 0xb, "\1"),
      make_record("K", "E15", 0x12345678, "\xff"), make_record("K", "E16", 0, "\1"),
      make_record("K", "E17", 3, ""), make_record("K", "E18", 7, ""),
      make_record("K", "E19", 1, "")},
     "[HKEY_LOCAL_MACHINE\\K]\n\"E1\"=hex(1):00\n\"E2\"=hex(1):61,22,62,00\n"
     "\"E3\"=hex(1):61,3d,62,00\n\"E4\"=hex(1):61,0d,62,00\n\"E5\"=hex(1):61,0a,62,00\n"
     "\"E6\"=hex(1):64,77,6f,72,64,3a,31,00\n\"E7\"=hex(1):68,65,78,3a,30,31,00\n"
     "\"E8\"=hex(1):61,62\n\"E9\"=hex(1):61,00,62,00\n\"E10\"=hex(4):01,02,03\n"
     "\"E11\"=hex(4):01,02,03,04,05\n\"E12\"=hex(4):\n\"E13\"=hex(2):41,00\n"
     "\"E14\"=hex(b):01\n\"E15\"=hex(12345678):ff\n\"E16\"=hex(0):01\n\"E17\"=hex:\n"
     "\"E18\"=hex(7):\n\"E19\"=hex(1):\n\n"},
    {"long hex value wrapped at 80 columns", {make_record("K", "Cert", 3, cert_100)},
     "[HKEY_LOCAL_MACHINE\\K]\n"
     "\"Cert\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
     "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\n"
     "  2f,30,31,32,33,34,35,36,37,38,39,3a,3b,3c,3d,3e,3f,40,41,42,43,44,45,46,47,\\\n"
     "  48,49,4a,4b,4c,4d,4e,4f,50,51,52,53,54,55,56,57,58,59,5a,5b,5c,5d,5e,5f,60,\\\n"
     "  61,62,63\n\n"},
    {"long name: the first line still holds a byte", {make_record("K", long_name, 3, "\0\1\2"s)},
     "[HKEY_LOCAL_MACHINE\\K]\n\"" + long_name + "\"=hex:00,\\\n  01,02\n\n"},
};

} // namespace

TEST(vexo_sim_show, prints_each_value_in_the_form_keystow_reads_back)
{
    for (const shown_values& c : value_forms) {
        SCOPED_TRACE(c.what);
        temp_dir tmp;
        write_file(tmp / "journal", local_journal(c.records));
        const run_result r = run_command({{"VEXO_SIM_DIR", tmp.path()}}, {"show"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, reg_header + c.expected);
        EXPECT_EQ(r.err, "");
    }
}

namespace {

// Runs vexo-sim with its standard output a terminal, the far end of a new
// pseudo-terminal, raw so that its line breaks arrive as written, and its
// standard error a file.
run_result run_on_terminal(const env_list& env, const std::vector<std::string>& args)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return {-1, "", "no pseudo-terminal"};
    const std::string terminal = ptsname(master);
    FILE* err = tmpfile();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY);
        struct termios mode;
        if (slave < 0 || tcgetattr(slave, &mode) != 0)
            _exit(96);
        cfmakeraw(&mode);
        tcsetattr(slave, TCSANOW, &mode);
        dup2(slave, STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        close(slave);
        apply_env(env);
        exec_program(VEXO_SIM_COMMAND, args);
    }
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        out.append(chunk, n > 0 ? static_cast<size_t>(n) : 0);  // ends with EIO once it is closed
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    close(master);
    run_result r{WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, out,
                 read_fd_from_start(fileno(err))};
    fclose(err);
    return r;
}

} // namespace

// Key paths, names and strings reach a terminal with their control bytes as
// \xNN, as keystow's warnings show them, so that none can drive it; a file
// or a pipe gets them byte for byte, to import again.
TEST(vexo_sim_show, shows_control_bytes_visible_on_a_terminal_only)
{
    temp_dir tmp;
    const std::string path = "K\x1b]0;title\x07";
    write_file(tmp / "journal",
               local_journal({make_record(path, "N\x1b[31m", 1, "v\x01\x7f\x80\\w\0"s),
                              make_record(path, "L\nM", 4, le32(1))}));
    const env_list env = {{"VEXO_SIM_DIR", tmp.path()}};
    const run_result on_terminal = run_on_terminal(env, {"show"});
    EXPECT_EQ(on_terminal.status, 0) << on_terminal.err;
    EXPECT_EQ(on_terminal.out, reg_header +
                                   "[HKEY_LOCAL_MACHINE\\K\\x1b]0;title\\x07]\n"
                                   "\"N\\x1b[31m\"=\"v\\x01\\x7f\x80\\w\"\n"
                                   "\"L\\x0aM\"=dword:00000001\n\n"s);
    EXPECT_EQ(on_terminal.err, "");
    const run_result to_file = run_command(env, {"show"});
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.out, std::string(reg_header) + "[HKEY_LOCAL_MACHINE\\" + path + "]\n" +
                               "\"N\x1b[31m\"=\"v\x01\x7f\x80\\w\"\n\"L\nM\"=dword:00000001\n\n");
}

TEST(vexo_sim_show, wraps_hex_data_of_every_length_so_that_keystow_reads_the_same_bytes)
{
    const size_t name_lengths[] = {1, 4, 60, 64, 65, 66, 67, 68, 69, 70, 71, 200};
    const size_t data_lengths[] = {1, 2, 3, 22, 23, 24, 25, 26, 27, 47, 48, 49, 50, 300, 1024};
    std::vector<std::string> records;
    for (size_t n : name_lengths) {
        for (size_t d : data_lengths) {
            std::string data;
            for (size_t i = 0; i < d; ++i)
                data += static_cast<char>(i * 7 + n);
            records.push_back(make_record("K", std::string(n, 'a' + n % 26) + std::to_string(d), 3, data));
        }
    }
    temp_dir tmp;
    write_file(tmp / "journal", local_journal(records));
    const run_result r = run_command({{"VEXO_SIM_DIR", tmp.path()}}, {"show"});
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    size_t at = 3;  // header, blank line, key line
    for (const std::string& record : records) {
        const size_t name_end = record.find('\0', 2);
        const std::string name = record.substr(2, name_end - 2);
        const std::string data = record.substr(name_end + 5);
        SCOPED_TRACE(name.size());
        SCOPED_TRACE(data.size());
        std::vector<std::string> value_lines{lines.at(at++)};
        while (value_lines.back().back() == '\\')
            value_lines.push_back(lines.at(at++));
        EXPECT_EQ(read_back_hex(value_lines, "\"" + name + "\"=hex:"), data);
    }
    EXPECT_EQ(lines.at(at), "");
    EXPECT_EQ(at + 1, lines.size());
}

TEST(vexo_sim_show, shows_one_system_skipping_malformed_lines_with_a_warning)
{
    const std::string a = make_record("K", "A", 1, "local\0"s);
    const std::string b = make_record("K", "B", 1, "remote\0"s);
    const std::string c = make_record("K", "C", 1, "other\0"s);
    temp_dir tmp;
    write_file(tmp / "journal",
               journal_line(local_id, a) + "garbage\n" + journal_line(remote_id, b) +
                   "127.0.0.1.1.1 10000 200 0 3 4b00\n"          // length and data disagree
                   "127.0.0.1.1.1 10001 200 0 2 4b00\n"          // not the registry service
                   "127.0.0.1.1.1 10000 200 0 2 4b0\n"           // odd hex digits
                   "127.0.0.1.1.1 10000 200 0 2 4b00\n"          // no complete record
                   "127.0.0.1.1.256 10000 200 0 2 4b00\n" +      // bad net id
                   journal_line("10.0.0.0.0.1", c) + journal_line(local_id, c).substr(0, 30));
    struct test_case {
        env_list env;
        std::vector<std::string> args;
        std::string expected;
    };
    const test_case cases[] = {
        {{}, {"show"}, "[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"local\"\n\n"},
        {{}, {"show", local_id}, "[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"local\"\n\n"},
        {{}, {"show", remote_id}, "[HKEY_LOCAL_MACHINE\\K]\n\"B\"=\"remote\"\n\n"},
        {{{"VEXO_SIM_NETID", "10.0.0.0.0.1"}}, {"show"}, "[HKEY_LOCAL_MACHINE\\K]\n\"C\"=\"other\"\n\n"},
        {{{"VEXO_SIM_NETID", "10.0.0.0.0.1"}}, {"show", "005.023.1.7.1.1"},
         "[HKEY_LOCAL_MACHINE\\K]\n\"B\"=\"remote\"\n\n"},
        {{}, {"show", "1.2.3.4.5.6"}, ""},
    };
    const std::string journal_name = tmp / "journal";
    std::string warnings;
    for (int line : {2, 4, 5, 6, 7, 8})  // not the unterminated last one
        warnings += "vexo-sim: " + journal_name + ": line " + std::to_string(line) + " is malformed; skipped\n";
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.args.back());
        env_list env = c.env;
        env.push_back({"VEXO_SIM_DIR", tmp.path()});
        const run_result r = run_command(env, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, reg_header + c.expected);
        EXPECT_EQ(r.err, warnings);
    }
}

TEST(vexo_sim_show, passes_silently_over_an_unterminated_last_line)
{
    const std::string a = journal_line(local_id, make_record("K", "A", 1, "a\0"s));
    const std::string b = journal_line(local_id, make_record("K", "B", 1, "b\0"s));
    const std::string shown_a = "[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"a\"\n\n";
    struct test_case {
        const char* what;
        std::string journal;
        std::string expected;  // after the header
    };
    const test_case cases[] = {
        {"a whole line but its line break", a + b.substr(0, b.size() - 1), shown_a},
        {"a line cut in its hex data", a + b.substr(0, b.size() / 2), shown_a},
        {"a line cut after its net id", a + local_id, shown_a},
        {"nothing but a cut line", b.substr(0, 20), ""},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir tmp;
        write_file(tmp / "journal", c.journal);
        const run_result r = run_command({{"VEXO_SIM_DIR", tmp.path()}}, {"show"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, reg_header + c.expected);
        EXPECT_EQ(r.err, "");
    }
}

TEST(vexo_sim_show, prints_only_the_header_for_a_system_never_written)
{
    temp_dir tmp;
    // A missing state directory may be a mistyped one: standard error says so.
    for (const char* dir : {"never-created", "no-parent/state"}) {
        SCOPED_TRACE(dir);
        const run_result missing = run_command({{"VEXO_SIM_DIR", tmp / dir}}, {"show"});
        EXPECT_EQ(missing.status, 0);
        EXPECT_EQ(missing.out, reg_header);
        EXPECT_EQ(missing.err, "vexo-sim: " + (tmp / dir) + ": no such state directory; the registry is empty\n");
    }
    EXPECT_FALSE(exists(tmp / "never-created"));
    EXPECT_FALSE(exists(tmp / "no-parent"));
    const run_result reset = run_command({{"VEXO_SIM_DIR", tmp / "never-created"}}, {"reset"});
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.out + reset.err, "");
    EXPECT_FALSE(exists(tmp / "never-created"));

    write_file(tmp / "journal", journal_line(remote_id, dev_record));
    const run_result other = run_command({{"VEXO_SIM_DIR", tmp.path()}}, {"show"});
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out, reg_header);
}

TEST(vexo_sim_reset, forgets_one_system_and_leaves_the_journal_as_it_was)
{
    temp_dir tmp;
    const env_list env = {{"VEXO_SIM_DIR", tmp.path()}};
    const std::string a = make_record("K", "A", 4, le32(1));
    const std::string b = make_record("K", "B", 4, le32(2));
    const std::string c = make_record("K", "C", 4, le32(3));
    auto show = [&](const std::vector<std::string>& args) {
        const run_result r = run_command(env, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        return r.out.substr(sizeof reg_header - 1);
    };
    auto reset = [&](const std::vector<std::string>& args) {
        const run_result r = run_command(env, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
    };

    reset({"reset"});  // nothing written yet
    const std::string journal = journal_line(local_id, a) + journal_line(remote_id, b);
    write_file(tmp / "journal", journal);
    reset({"reset"});
    EXPECT_EQ(read_file(tmp / "journal"), journal);
    EXPECT_EQ(show({"show"}), "");
    EXPECT_EQ(show({"show", remote_id}), "[HKEY_LOCAL_MACHINE\\K]\n\"B\"=dword:00000002\n\n");

    // A write after the reset counts again.
    const run_result written = run_library(env, [&] { return transfer(c); });
    EXPECT_EQ(written.out, "1 0 0");
    EXPECT_EQ(show({"show"}), "[HKEY_LOCAL_MACHINE\\K]\n\"C\"=dword:00000003\n\n");

    reset({"reset", remote_id});
    EXPECT_EQ(show({"show", remote_id}), "");
    EXPECT_EQ(show({"show"}), "[HKEY_LOCAL_MACHINE\\K]\n\"C\"=dword:00000003\n\n");
    EXPECT_EQ(read_file(tmp / "journal"), journal + journal_line(local_id, c));
}

// A write that failed part-way (the file size limit) is taken back, so a
// reset after it marks the journal's end at a whole line, and the next import
// is shown.
TEST(vexo_sim_reset, counts_an_import_after_a_write_that_failed_part_way)
{
    temp_dir tmp;
    const env_list env = {{"VEXO_SIM_DIR", tmp.path()}};
    const std::string a = make_record("K", "A", 4, le32(1));
    const std::string big = make_record("K", "B", 3, std::string(1000, '\x5a'));
    const std::string c = make_record("K", "C", 4, le32(3));

    EXPECT_EQ(run_library(env, [&] { return transfer(a); }).out, "1 0 0");
    const run_result failed = run_library(env, [&] {
        signal(SIGXFSZ, SIG_IGN);
        // Room for a part of the line only.
        const rlim_t size = static_cast<rlim_t>(journal_line(local_id, a).size() + 100);
        const struct rlimit limit = {size, size};
        setrlimit(RLIMIT_FSIZE, &limit);
        return transfer(big);
    });
    EXPECT_EQ(failed.out, "1 0 751");
    EXPECT_EQ(read_file(tmp / "journal"), journal_line(local_id, a));

    const run_result reset = run_command(env, {"reset"});
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.out + reset.err, "");
    EXPECT_EQ(run_library(env, [&] { return transfer(c); }).out, "1 0 0");
    const run_result shown = run_command(env, {"show"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, std::string(reg_header) + "[HKEY_LOCAL_MACHINE\\K]\n\"C\"=dword:00000003\n\n");
    EXPECT_EQ(read_file(tmp / "journal"), journal_line(local_id, a) + journal_line(local_id, c));
}

// A writer killed in the middle of its line leaves it torn at the end of the
// journal. Reset cuts it off and marks the end of the last whole line, so
// that the next write, which starts there, counts.
TEST(vexo_sim_reset, cuts_a_torn_last_line_and_marks_the_end_of_the_last_whole_one)
{
    const std::string a = journal_line(local_id, make_record("K", "A", 4, le32(1)));
    const std::string c = make_record("K", "C", 4, le32(3));
    struct test_case {
        const char* what;
        std::string journal;
        std::string kept;
    };
    const test_case cases[] = {
        {"whole lines", a, a},
        {"a torn line after a whole one", a + a.substr(0, 40), a},
        {"nothing but a torn line", a.substr(0, 40), ""},
        {"a torn line longer than a piece of the search", a + std::string(70000, '5'), a},
    };
    for (const test_case& t : cases) {
        SCOPED_TRACE(t.what);
        temp_dir tmp;
        const env_list env = {{"VEXO_SIM_DIR", tmp.path()}};
        write_file(tmp / "journal", t.journal);
        const run_result reset = run_command(env, {"reset"});
        EXPECT_EQ(reset.status, 0);
        EXPECT_EQ(reset.out + reset.err, "");
        EXPECT_EQ(read_file(tmp / "journal"), t.kept);
        EXPECT_EQ(read_file(tmp / ("reset." + local_id)).compare(0, std::to_string(t.kept.size()).size() + 1,
                                                                 std::to_string(t.kept.size()) + " "),
                  0);

        const run_result written = run_library(env, [&] { return transfer(c); });
        EXPECT_EQ(written.out, "1 0 0");
        const run_result shown = run_command(env, {"show"});
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.out, reg_header + "[HKEY_LOCAL_MACHINE\\K]\n\"C\"=dword:00000003\n\n"s);
        EXPECT_EQ(shown.err, "");
    }
}

// A writer holds the journal's write lock for the whole of its line. Reset,
// which cuts a torn last line, takes that lock first: it waits for a line in
// progress, then finds it whole and keeps it.
TEST(vexo_sim_reset, waits_for_a_line_in_progress_and_keeps_it_whole)
{
    temp_dir tmp;
    const std::string a = journal_line(local_id, make_record("K", "A", 4, le32(1)));
    const std::string b = journal_line(local_id, make_record("K", "B", 4, le32(2)));
    const int fd = open((tmp / "journal").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    write_all(fd, a + b.substr(0, 40));

    FILE* err = tmpfile();
    ASSERT_NE(err, nullptr);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(err), STDERR_FILENO);
        apply_env({{"VEXO_SIM_DIR", tmp.path()}});
        execl(VEXO_SIM_COMMAND, VEXO_SIM_COMMAND, "reset", static_cast<char*>(nullptr));
        _exit(97);
    }
    ASSERT_GT(pid, 0);
    usleep(300 * 1000);
    int wait_status = 0;
    const pid_t early = waitpid(pid, &wait_status, WNOHANG);
    EXPECT_EQ(early, 0) << "reset did not wait for the line in progress";
    write_all(fd, b.substr(40));
    lock.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    if (early == 0) {
        ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    }
    close(fd);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << read_fd_from_start(fileno(err));
    fclose(err);
    EXPECT_EQ(read_file(tmp / "journal"), a + b);
    const std::string offset = std::to_string((a + b).size()) + " ";
    EXPECT_EQ(read_file(tmp / ("reset." + local_id)).compare(0, offset.size(), offset), 0);
}

namespace {

// A state directory with a journal, unsafe by its mode or by a link.
struct unsafe_state {
    const char* what;
    mode_t mode;         // of the directory
    std::string linked;  // what is a link to a real one beside it: ".", a file or nothing
    std::string bad_path;
    const char* complaint;
};

// Makes tmp/state, or tmp/real with tmp/state a link to it, with a journal,
// and the linked file in tmp/outside.
void make_unsafe_state(const temp_dir& tmp, const unsafe_state& c)
{
    const std::string journal = journal_line(local_id, dev_record);
    const std::string dir = tmp / (c.linked == "." ? "real" : "state");
    mkdir(dir.c_str(), 0700);
    chmod(dir.c_str(), c.mode);
    if (c.linked != "journal")
        write_file(dir + "/journal", journal);
    if (c.linked == ".") {
        symlink(dir.c_str(), (tmp / "state").c_str());
    } else if (!c.linked.empty()) {
        write_file(tmp / "outside", c.linked == "journal" ? journal : "0\n");
        symlink((tmp / "outside").c_str(), (dir + "/" + c.linked).c_str());
    }
}

} // namespace

TEST(vexo_sim_command, refuses_an_unsafe_state_directory_and_linked_files_touching_nothing)
{
    const std::string reset_mark = "reset." + local_id;
    const unsafe_state cases[] = {
        {"group-writable directory", 0770, "", "state", "writable by group or others"},
        {"directory writable by all", 0777, "", "state", "writable by group or others"},
        {"directory that is a link", 0700, ".", "state", "is a symbolic link"},
        {"journal that is a link", 0700, "journal", "state/journal", "is a symbolic link"},
        {"reset mark that is a link", 0700, reset_mark, "state/" + reset_mark, "is a symbolic link"},
    };
    for (const unsafe_state& c : cases) {
        for (const char* command : {"show", "reset"}) {
            SCOPED_TRACE(c.what + " "s + command);
            temp_dir tmp;
            make_unsafe_state(tmp, c);
            const std::map<std::string, std::string> before = snapshot(tmp.path());
            const run_result r = run_command({{"VEXO_SIM_DIR", tmp / "state"}}, {command});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            const std::string head = "vexo-sim: " + (tmp / c.bad_path) + ": ";
            EXPECT_EQ(r.err.compare(0, head.size(), head), 0) << r.err;
            EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            EXPECT_EQ(snapshot(tmp.path()), before);
        }
    }
}

namespace {

// The fields of a reset mark: offset, device, inode, birth time, hash.
std::vector<std::string> mark_fields(const std::string& mark)
{
    std::vector<std::string> fields;
    std::istringstream in(mark);
    std::string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

std::string join_fields(const std::vector<std::string>& fields)
{
    std::string text;
    for (const std::string& field : fields)
        text += (text.empty() ? "" : " ") + field;
    return text + "\n";
}

} // namespace

// The mark that reset makes names the journal it was made for; show takes
// it for that journal only, and ignores, with a warning, one that does not
// fit, showing every write rather than hiding any. A mark it cannot read at
// all fails show.
TEST(vexo_sim_show, reads_the_reset_mark_or_refuses_it)
{
    const std::string a = journal_line(local_id, make_record("K", "A", 1, "a\0"s));
    const std::string shown_a = "[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"a\"\n\n";
    temp_dir made;
    write_file(made / "journal", a);
    ASSERT_EQ(run_command({{"VEXO_SIM_DIR", made.path()}}, {"reset"}).status, 0);
    const std::string mark_name = "reset." + local_id;
    const std::vector<std::string> fields = mark_fields(read_file(made / mark_name));
    ASSERT_EQ(fields.size(), 5u) << read_file(made / mark_name);
    EXPECT_EQ(fields[0], std::to_string(a.size()));
    auto with = [&](size_t field, const std::string& value) {
        std::vector<std::string> changed = fields;
        changed[field] = value;
        return join_fields(changed);
    };
    auto other_digit = [](std::string text) {
        text.back() = text.back() == '1' ? '2' : '1';
        return text;
    };
    struct test_case {
        const char* what;
        std::string mark;
        int status;
        bool fits;
    };
    const test_case cases[] = {
        {"as reset made it", join_fields(fields), 0, true},
        {"the older form, naming no journal", fields[0] + "\n", 0, false},
        {"the older form at the start", "0\n", 0, false},
        {"an offset beyond the journal", with(0, std::to_string(a.size() + 1)), 0, false},
        {"an offset into the journal", with(0, "1"), 0, false},
        {"another device", with(1, other_digit(fields[1])), 0, false},
        {"another inode", with(2, other_digit(fields[2])), 0, false},
        {"another birth", with(3, fields[3] == "-" ? "1.0" : other_digit(fields[3])), 0, false},
        {"other bytes before the mark", with(4, other_digit(fields[4])), 0, false},
        {"empty", "", 1, false},
        {"no line break", "0", 1, false},
        {"a line break alone", "\n", 1, false},
        {"a blank first", " 0\n", 1, false},
        {"negative", "-1\n", 1, false},
        {"two lines", "0\n0\n", 1, false},
        {"hexadecimal", "0x1\n", 1, false},
        {"a zero byte", "0\0\n"s, 1, false},
        {"an offset over 64 bits", "18446744073709551616\n", 1, false},
        {"four fields", join_fields({fields[0], fields[1], fields[2], fields[3]}), 1, false},
        {"six fields", join_fields(fields).insert(0, "0 "), 1, false},
        {"a hash of 15 digits", with(4, fields[4].substr(1)), 1, false},
        {"a hash in capitals", with(4, "ABCDEF0123456789"), 1, false},
        {"a birth of letters", with(3, "x"), 1, false},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(made / mark_name, c.mark);
        const run_result r = run_command({{"VEXO_SIM_DIR", made.path()}}, {"show"});
        EXPECT_EQ(r.status, c.status);
        if (c.status == 1) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "vexo-sim: " + made.path() + "/" + mark_name + ": cannot read the reset mark\n");
        } else if (c.fits) {
            EXPECT_EQ(r.out, reg_header);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.out, reg_header + shown_a);
            EXPECT_EQ(r.err, "vexo-sim: " + made.path() + "/" + mark_name +
                                 ": the reset mark was made for another journal; ignored\n");
        }
    }
}

// A journal removed by hand after a reset, and written anew by the same
// import, is as long as the old one and holds the same bytes; still the mark
// does not belong to it, and show lists its writes.
TEST(vexo_sim_show, lists_the_writes_of_a_journal_made_anew_after_a_reset)
{
    temp_dir tmp;
    const env_list env = {{"VEXO_SIM_DIR", tmp.path()}};
    const run_result started = run_command(env, {}, SIM_CLIENT);
    if (started.status == 127 && started.err.find("not bound to the simulator") != std::string::npos)
        GTEST_SKIP() << started.err;
    const std::string shown = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Large]\n\"Blob\"=hex:5a,5a,5a,5a\n\n";
    ASSERT_EQ(run_command(env, {"write", "4"}, SIM_CLIENT).status, 0);
    const std::string journal = read_file(tmp / "journal");
    ASSERT_EQ(run_command(env, {"reset"}).status, 0);
    const run_result after_reset = run_command(env, {"show"});
    EXPECT_EQ(after_reset.out, reg_header);
    EXPECT_EQ(after_reset.err, "");

    ASSERT_EQ(unlink((tmp / "journal").c_str()), 0);
    ASSERT_EQ(run_command(env, {"write", "4"}, SIM_CLIENT).status, 0);
    EXPECT_EQ(read_file(tmp / "journal"), journal);
    const run_result r = run_command(env, {"show"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, reg_header + shown);
    EXPECT_EQ(r.err, "vexo-sim: " + tmp.path() + "/reset." + local_id +
                         ": the reset mark was made for another journal; ignored\n");

    // A reset of the new journal counts again.
    ASSERT_EQ(run_command(env, {"reset"}).status, 0);
    const run_result again = run_command(env, {"show"});
    EXPECT_EQ(again.out, reg_header);
    EXPECT_EQ(again.err, "");
}

TEST(vexo_sim_command, names_the_wrong_argument_before_the_usage_line_with_status_2)
{
    struct test_case {
        std::vector<std::string> args;
        const char* message;
    };
    const test_case cases[] = {
        {{}, "no command given"},
        {{"bogus"}, "bogus is not a command"},
        {{"Show"}, "Show is not a command"},
        {{""}, "an empty argument is not a command"},
        {{"--help", "show"}, "--help is not a command"},
        {{"show", "1.2.3.4.5"}, "1.2.3.4.5 is not a net id"},
        {{"reset", "a.b.c.d.e.f"}, "a.b.c.d.e.f is not a net id"},
        {{"reset", "1.2.3.4.5.256"}, "1.2.3.4.5.256 is not a net id"},
        {{"show", ""}, "an empty argument is not a net id"},
        {{"show", "1.2.3.4.5.6", "extra"}, "extra is one argument too many"},
        {{"exec"}, "exec needs a command to run"},
        {{"--version", "show"}, "--version is not a command"},
        {{"-V"}, "-V is not a command"},
        {{"version"}, "version is not a command"},
    };
    temp_dir tmp;
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.message);
        const run_result r = run_command({{"VEXO_SIM_DIR", tmp.path()}}, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vexo-sim: "s + c.message + "\n" + usage_line);
    }
    EXPECT_FALSE(exists(tmp / "journal"));
}

// --help starts with the usage line and names every variable the simulator
// reads; --version gives keystow's version.
TEST(vexo_sim_command, prints_its_help_and_version)
{
    for (const char* help : {"-h", "--help"}) {
        SCOPED_TRACE(help);
        const run_result r = run_command({}, {help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.compare(0, strlen(usage_line), usage_line), 0) << r.out;
        for (const char* variable :
             {"VEXO_SIM_DIR", "XDG_STATE_HOME", "HOME", "VEXO_SIM_NETID", "VEXO_SIM_FAULT",
              "VEXO_SIM_EXEC"})
            EXPECT_NE(r.out.find("\n  "s + variable + " "), std::string::npos) << variable;
        EXPECT_EQ(r.err, "");
    }
    const run_result version = run_command({}, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vexo-sim " VEXO_SIM_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

TEST(vexo_sim_command, fails_with_status_1_on_a_malformed_local_net_id_or_no_state_directory)
{
    temp_dir tmp;
    const run_result bad_env =
        run_command({{"VEXO_SIM_DIR", tmp.path()}, {"VEXO_SIM_NETID", "1.2.3"}}, {"show"});
    EXPECT_EQ(bad_env.status, 1);
    EXPECT_EQ(bad_env.out, "");
    EXPECT_NE(bad_env.err.find("VEXO_SIM_NETID"), std::string::npos);
    // Its value shown with control bytes as \xNN, and only those.
    const run_result shown_env =
        run_command({{"VEXO_SIM_DIR", tmp.path()}, {"VEXO_SIM_NETID", "1.2\x1b]0;x\x07\\\xc3\xa9"}}, {"show"});
    EXPECT_EQ(shown_env.status, 1);
    EXPECT_EQ(shown_env.err, "vexo-sim: VEXO_SIM_NETID=\"1.2\\x1b]0;x\\x07\\\xc3\xa9\" is malformed "
                             "(expected six dot-separated numbers 0..255)\n");

    const run_result no_dir = run_command({{"HOME", std::nullopt}}, {"show"});
    EXPECT_EQ(no_dir.status, 1);
    EXPECT_NE(no_dir.err.find("VEXO_SIM_DIR"), std::string::npos);
}
