// Tests of vexo-sim exec: the preload and the library path it sets, the
// simulator library it takes and the ones it refuses, and the programs it
// refuses because the preloaded simulator would not answer them.
#include "sim_test_support.h"

#include <elf.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>

using namespace sim_test;

namespace {

std::string real_directory_of(const std::string& file)
{
    char resolved[PATH_MAX];
    const std::string dir = file.substr(0, file.rfind('/'));
    return realpath(dir.c_str(), resolved) ? resolved : dir;
}

} // namespace

// Under a client library preloaded from outside (tests/loader_cache_check.sh
// runs the suite so), vexo-sim exec refuses every command, as it must: the
// tests that run it have nothing to show then, and skip with its refusal.
class vexo_sim_exec : public ::testing::Test {
protected:
    void SetUp() override
    {
        const run_result r = run_command({}, {"exec", "true"});
        if (r.status == 127 && r.err.find(": is in LD_PRELOAD,") != std::string::npos)
            GTEST_SKIP() << r.err;
    }
};

// A command that prints LD_PRELOAD with its first entry, which must be a
// descriptor, replaced by the path of the file it is open on.
const std::vector<std::string> print_preload{
    "sh", "-c",
    "first=${LD_PRELOAD%%:*}; case $first in /proc/self/fd/[0-9]*) "
    "printf '%s\\n' \"$(readlink \"$first\")${LD_PRELOAD#\"$first\"}\" ;; "
    "*) echo \"no descriptor first: $LD_PRELOAD\" ;; esac"};

TEST_F(vexo_sim_exec, preloads_the_simulator_puts_it_first_on_the_library_path_and_keeps_the_status)
{
    const std::string sim_dir = real_directory_of(VEXO_SIM_LIBRARY);
    const std::string sim_library = sim_dir + "/libMoVexoDll.so";
    struct test_case {
        const char* what;
        env_list env;
        std::vector<std::string> command;
        int status;
        std::string out;
        std::string err;
    };
    const test_case cases[] = {
        {"no search path before", {{"LD_LIBRARY_PATH", std::nullopt}},
         {"printenv", "LD_LIBRARY_PATH"}, 0, sim_dir + "\n", ""},
        {"an empty one adds no entry for the current directory", {{"LD_LIBRARY_PATH", ""}},
         {"printenv", "LD_LIBRARY_PATH"}, 0, sim_dir + "\n", ""},
        {"the entries before stay behind it", {{"LD_LIBRARY_PATH", "/a:/b"}},
         {"printenv", "LD_LIBRARY_PATH"}, 0, sim_dir + ":/a:/b\n", ""},
        {"the library preloaded through a descriptor", {{"LD_PRELOAD", std::nullopt}},
         print_preload, 0, sim_library + "\n", ""},
        {"before the preloads there were", {{"LD_PRELOAD", VEXO_SIM_LIBRARY}},
         print_preload, 0, sim_library + ":" VEXO_SIM_LIBRARY "\n", ""},
        {"the mark of a dry run for the library", {{"VEXO_SIM_EXEC", std::nullopt}},
         {"printenv", "VEXO_SIM_EXEC"}, 0, "1\n", ""},
        {"the arguments go through as they are", {},
         {"printf", "[%s]", "a b", "", "--help", "show"}, 0, "[a b][][--help][show]", ""},
        {"the command's own status", {}, {"false"}, 1, "", ""},
        {"another status of the command", {}, {"sh", "-c", "exit 7"}, 7, "", ""},
        {"a command that is not there", {}, {"no-such-command-for-vexo-sim"}, 127, "",
         "vexo-sim: no-such-command-for-vexo-sim: No such file or directory\n"},
        {"a file that cannot be run", {}, {"/dev/null"}, 127, "",
         "vexo-sim: /dev/null: Permission denied\n"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const run_result r = run_command(c.env, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The program maps the file that was checked: the preload is a descriptor
// open on the library, mapped once.
TEST_F(vexo_sim_exec, preloads_the_library_through_the_descriptor_it_checked)
{
    const std::string sim_library = real_directory_of(VEXO_SIM_LIBRARY) + "/libMoVexoDll.so";
    struct stat st;
    ASSERT_EQ(stat(sim_library.c_str(), &st), 0);
    const run_result r = run_command(
        {{"LD_PRELOAD", std::nullopt}},
        {"exec", "sh", "-c",
         "echo \"$LD_PRELOAD\"; stat -L -c %d:%i \"$LD_PRELOAD\"; "
         "grep libMoVexoDll /proc/self/maps | awk '{ print $5 }' | sort -u"});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    EXPECT_EQ(lines[0].rfind("/proc/self/fd/", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    EXPECT_EQ(lines[2], std::to_string(st.st_ino)) << "mapped once, from the checked file";
    EXPECT_EQ(r.err, "");
}

namespace {

// A copy of vexo-sim installed below prefix (made with mode 0755, as the
// package installs it), with or without the simulator library beside it.
struct installed_copy {
    std::string command;
    std::string library_dir;  // as vexo-sim names it: bin/<relative path>
    std::string library;      // the same, resolved

    installed_copy(const std::string& prefix, bool with_library)
    {
        namespace fs = std::filesystem;
        const fs::path bin = fs::path(prefix) / "bin";
        fs::create_directories(bin);
        fs::permissions(prefix, fs::perms(0755));
        fs::copy_file(VEXO_SIM_COMMAND, bin / "vexo-sim");
        command = (bin / "vexo-sim").string();
        library_dir = bin.string() + "/" VEXO_SIM_INSTALLED_LIBRARY_DIR;
        const fs::path resolved = (bin / VEXO_SIM_INSTALLED_LIBRARY_DIR).lexically_normal();
        library = (resolved / "libMoVexoDll.so").string();
        if (!with_library)
            return;
        fs::create_directories(resolved);
        for (fs::path dir = resolved; dir != fs::path(prefix) && dir.has_relative_path();
             dir = dir.parent_path())
            fs::permissions(dir, fs::perms(0755));
        fs::copy_file(VEXO_SIM_LIBRARY, library);
        fs::permissions(library, fs::perms(0644));
    }
};

} // namespace

// An installed vexo-sim finds the library in the package's private directory
// beside it, and never falls back to the build tree it came from.
TEST_F(vexo_sim_exec, finds_the_library_of_an_installed_copy_and_only_there)
{
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    std::vector<std::string> args{"exec"};
    args.insert(args.end(), print_preload.begin(), print_preload.end());

    const installed_copy without(real_tmp + "/without", false);
    const run_result missing = run_command({}, args, without.command);
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "vexo-sim: the simulator's libMoVexoDll.so is not in " +
                               without.library_dir + "\n");

    const installed_copy with(real_tmp + "/with", true);
    const run_result found = run_command({{"LD_PRELOAD", std::nullopt}}, args, with.command);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out, with.library + "\n");
    EXPECT_EQ(found.err, "");
}

// A library that someone else could have put there or could change, or whose
// path the loader would not take literally, is never loaded: vexo-sim names
// it and why, and how to mend it where the user can, runs nothing, and ends
// with 127. Every directory up to the root counts.
TEST_F(vexo_sim_exec, refuses_a_library_that_is_not_safe_to_load)
{
    namespace fs = std::filesystem;
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    // Others may enter the test's directory, so that what they may write
    // below it counts.
    fs::permissions(real_tmp, fs::perms(0755));
    const std::string not_loaded = "; not loaded as the simulator library";
    const std::string syntax = ", which the dynamic loader does not take as part of a path";
    const auto writable = [&](const std::string& path) {
        return "vexo-sim: " + path + ": is writable by group or others" + not_loaded +
               " (run: chmod go-w " + path + ")\n";
    };
    struct test_case {
        const char* what;
        std::string prefix_name;
        std::function<std::string(const installed_copy&)> spoil;  // returns the message
    };
    const auto library_dir = [](const installed_copy& copy) {
        return fs::path(copy.library).parent_path().string();
    };
    const auto make_writable = [&](const std::string& path, unsigned mode) {
        fs::permissions(path, fs::perms(mode));
        return writable(path);
    };
    const test_case cases[] = {
        {"a group-writable directory of the library", "group-dir",
         [&](const installed_copy& c) { return make_writable(library_dir(c), 0775); }},
        {"a group-writable directory two levels up", "group-up",
         [&](const installed_copy& c) {
             return make_writable(fs::path(library_dir(c)).parent_path().parent_path(), 0775);
         }},
        {"a world-writable prefix without the sticky bit", "world",
         [&](const installed_copy& c) {
             return make_writable(fs::path(c.command).parent_path().parent_path(), 0777);
         }},
        {"a library writable by others", "other-file",
         [&](const installed_copy& c) { return make_writable(c.library, 0646); }},
        {"a library that is a symbolic link", "link",
         [&](const installed_copy& c) {
             fs::rename(c.library, library_dir(c) + "/elsewhere.so");
             fs::create_symlink("elsewhere.so", c.library);
             return "vexo-sim: " + c.library + ": is not a regular file" + not_loaded + "\n";
         }},
        {"a '$' in the path, which the loader expands", "x$LIB",
         [&](const installed_copy& c) {
             return "vexo-sim: " + c.library + ": holds '$'" + syntax + not_loaded + "\n";
         }},
        {"a ':', which ends a directory", "a:b",
         [&](const installed_copy& c) {
             return "vexo-sim: " + c.library + ": holds ':'" + syntax + not_loaded + "\n";
         }},
        {"a ';', which ends a directory", "a;b",
         [&](const installed_copy& c) {
             return "vexo-sim: " + c.library + ": holds ';'" + syntax + not_loaded + "\n";
         }},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const installed_copy copy(real_tmp + "/" + c.prefix_name, true);
        const std::string message = c.spoil(copy);
        const run_result r =
            run_command({}, {"exec", "sh", "-c", "echo ran; touch ran"}, copy.command);
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
    }
}

// A tree that group members may write to (checked out under a umask of
// 002) is safe below a directory that only its owner may enter, such as a
// home directory of mode 0700, and refused where others may enter.
TEST_F(vexo_sim_exec, takes_a_group_writable_tree_only_below_a_directory_nobody_else_may_enter)
{
    namespace fs = std::filesystem;
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    fs::permissions(real_tmp, fs::perms(0755));
    for (const unsigned home_mode : {0700u, 0755u}) {
        SCOPED_TRACE(home_mode);
        const std::string home = real_tmp + "/home" + std::to_string(home_mode);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chmod(home.c_str(), home_mode), 0);
        const installed_copy copy(home + "/tree", true);
        const std::string library_dir = fs::path(copy.library).parent_path().string();
        for (const std::string& dir : {home + "/tree", library_dir})
            fs::permissions(dir, fs::perms(0775));
        const run_result r = run_command({{"LD_PRELOAD", std::nullopt}},
                                         {"exec", "sh", "-c", "echo ran"}, copy.command);
        if (home_mode == 0700u) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "ran\n");
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.status, 127);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "vexo-sim: " + home + "/tree: is writable by group or others; not "
                             "loaded as the simulator library (run: chmod go-w " + home +
                             "/tree)\n");
        }
    }
}

// Below a sticky directory that anyone may write to, as /tmp, an entry of
// the user's own cannot be replaced by anyone else; and a blank or a tab the
// loader takes as part of a path.
TEST_F(vexo_sim_exec, takes_a_library_below_a_sticky_directory_or_with_a_blank_in_its_path)
{
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    ASSERT_EQ(mkdir((real_tmp + "/sticky").c_str(), 0700), 0);
    ASSERT_EQ(chmod((real_tmp + "/sticky").c_str(), 01777), 0);
    std::vector<std::string> args{"exec"};
    args.insert(args.end(), print_preload.begin(), print_preload.end());
    for (const char* prefix_name : {"sticky/prefix", "a b", "a\tb"}) {
        SCOPED_TRACE(prefix_name);
        const installed_copy copy(real_tmp + "/" + prefix_name, true);
        const run_result r = run_command({{"LD_PRELOAD", std::nullopt}}, args, copy.command);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, copy.library + "\n");
        EXPECT_EQ(r.err, "");
        const run_result path = run_command({{"LD_LIBRARY_PATH", std::nullopt}},
                                            {"exec", "printenv", "LD_LIBRARY_PATH"}, copy.command);
        EXPECT_EQ(path.out, real_directory_of(copy.library) + "\n");
    }
}

// A library, or a directory above it, of another user, who could replace it.
TEST_F(vexo_sim_exec, refuses_a_library_or_directory_owned_by_another_user)
{
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    ASSERT_EQ(mkdir((real_tmp + "/sticky").c_str(), 0700), 0);
    ASSERT_EQ(chmod((real_tmp + "/sticky").c_str(), 01777), 0);
    struct test_case {
        const char* what;
        std::string prefix;
        std::string given;  // relative to the prefix
    };
    const test_case cases[] = {
        {"the library", real_tmp + "/file", "/lib/keystow/vexo-sim/libMoVexoDll.so"},
        {"a directory above it", real_tmp + "/dir", "/lib/keystow"},
        {"the entry below a sticky directory", real_tmp + "/sticky/prefix", ""},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const installed_copy copy(c.prefix, true);
        const std::string given = c.prefix + c.given;
        if (chown(given.c_str(), 4242, 4242) != 0)
            GTEST_SKIP() << "cannot give a file to another user: " << strerror(errno);
        const run_result r = run_command({}, {"exec", "true"}, copy.command);
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.err, "vexo-sim: " + given +
                             ": is owned by user 4242, neither root nor you; not loaded as the "
                             "simulator library (install it below directories that only root or "
                             "you own)\n");
    }
}

namespace {

// A copy of the simulator library whose mark reads "VEXO-SIM": a program
// that needs the mark tells from it which of the two its symbols bind to.
void write_library_with_other_mark(const std::string& copy)
{
    std::string bytes = read_file(VEXO_SIM_LIBRARY);
    const std::string mark("vexo-sim\0", 9);
    size_t found = 0;
    for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1)) {
        bytes.replace(at, mark.size(), std::string("VEXO-SIM\0", 9));
        ++found;
    }
    ASSERT_GT(found, 0u);
    write_file(copy, bytes);
}

} // namespace

// A file renamed over the library's path after the check changes nothing
// that the program, or a child of it, loads: they hold the checked file
// through the descriptor. sim_client ends with status 3 when its mark comes
// from the other file; the maps show that only the checked one is mapped.
TEST_F(vexo_sim_exec, binds_to_the_checked_file_when_another_is_renamed_over_its_path)
{
    temp_dir tmp;
    const installed_copy copy(real_directory_of(tmp / "x") + "/prefix", true);
    const std::string other = tmp / "other.so";
    write_library_with_other_mark(other);
    ASSERT_EQ(chmod(other.c_str(), 0644), 0);
    const std::string state = tmp / "state";

    const run_result control = run_command(
        {{"VEXO_SIM_DIR", state}, {"LD_PRELOAD", other}}, {"write", "10"}, SIM_CLIENT);
    ASSERT_EQ(control.status, 3) << "the other file's mark is not told apart";

    const run_result r = run_command(
        {{"VEXO_SIM_DIR", state}, {"LD_PRELOAD", std::nullopt}},
        {"exec", "sh", "-c",
         "mv -f \"$1\" \"$2\" && \"$3\" write 10 && "
         "grep libMoVexoDll /proc/self/maps | awk '{ print $6, $7 }' | sort -u",
         "sh", other, copy.library, SIM_CLIENT},
        copy.command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, copy.library + " (deleted)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(other)) << "not renamed";
    EXPECT_EQ(split_lines(read_file(state + "/journal")).size(), 1u);
}


namespace {

const char probe_source[] = "#include <stdio.h>\nint main(void) { puts(\"ran\"); return 0; }\n";

// A client of the four calls, as keystow is one: it opens and closes a port.
const char client_source[] =
    "#include \"vexo_client.h\"\n#include <stdio.h>\n"
    "int main(void) {\n"
    "    vexo_i32 port = VexoPortOpenEx();\n"
    "    if (port)\n        VexoPortCloseEx(port);\n"
    "    puts(\"ran\");\n    return 0;\n}\n";

// Compiles C sources with the build's C compiler, without the build's
// flags: these programs stand for what a user runs, and are built at test
// time so that a stand-in library records into the test's own directory.
bool compile(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"-std=c11", "-w", "-I" VEXO_CLIENT_INCLUDE};
    all.insert(all.end(), args.begin(), args.end());
    const run_result r = run_command({}, all, KEYSTOW_TEST_CC);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
}

std::string not_answered(const std::string& program, const std::string& why)
{
    return "vexo-sim: " + program + ": " + why +
           ", so the dynamic loader would not load the simulator for it; not run\n";
}

// Whether text matches pattern, in which each '*' stands for any text.
bool matches(const std::string& text, const std::string& pattern)
{
    const size_t star = pattern.find('*');
    if (star == std::string::npos)
        return text == pattern;
    if (text.compare(0, star, pattern, 0, star) != 0)
        return false;
    const std::string rest = pattern.substr(star + 1);
    for (size_t at = star; at <= text.size(); ++at) {
        if (matches(text.substr(at), rest))
            return true;
    }
    return false;
}

} // namespace

// The loader ignores the preload for a program that changes the user or
// group or gains capabilities, so such a program is never run: found by its
// path, through PATH as execvp finds it, or through a symbolic link. The
// kernel honours these bits only on a binary, so the program is one.
TEST_F(vexo_sim_exec, refuses_a_program_for_which_the_loader_ignores_the_preload)
{
    temp_dir tmp;
    const std::string dir = real_directory_of(tmp / "x");
    const std::string probe = dir + "/probe";
    ASSERT_TRUE(compile({"-o", probe, "-x", "c", tmp.write("probe.c", probe_source)}));
    // a/prog, b/prog: a later PATH entry holds the program.
    for (const char* sub : {"a", "b"})
        ASSERT_EQ(mkdir((tmp / sub).c_str(), 0755), 0);
    struct test_case {
        const char* what;
        unsigned mode;        // of the program, a copy of the probe
        const char* file;     // its name in dir
        const char* link;     // a symbolic link to it, or null
        const char* hidden;   // a file of mode 0644 under the same name earlier on PATH, or null
        std::string command;  // what vexo-sim exec is given
        std::string search;   // the directories of PATH before the system's
        const char* why;      // null: the program runs
    };
    const test_case cases[] = {
        {"set-user-ID, by its path", 04755, "suid", nullptr, nullptr, dir + "/suid", "", "is set-user-ID"},
        {"set-user-ID, through PATH", 04755, "suid", nullptr, nullptr, "suid", "/nonexistent:" + dir,
         "is set-user-ID"},
        {"set-group-ID, by its path", 02755, "sgid", nullptr, nullptr, dir + "/sgid", "", "is set-group-ID"},
        {"set-group-ID, through PATH", 02755, "sgid", nullptr, nullptr, "sgid", dir, "is set-group-ID"},
        {"a symbolic link to a set-user-ID program", 04755, "suid", "link", nullptr, dir + "/link", "",
         "is set-user-ID"},
        {"a symbolic link to it on PATH", 04755, "suid", "link", nullptr, "link", dir, "is set-user-ID"},
        {"a file that cannot be run hides no set-user-ID program later on PATH", 04755, "b/prog",
         nullptr, "a/prog", "prog", dir + "/a:" + dir + "/b", "is set-user-ID"},
        {"the program without those bits", 0755, "plain", nullptr, nullptr, "plain", dir, nullptr},
        {"a file that cannot be run before it on PATH", 0755, "b/prog", nullptr, "a/prog", "prog",
         dir + "/a:" + dir + "/b", nullptr},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir + "/" + c.file;
        std::filesystem::copy_file(probe, file, std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        if (c.link) {
            unlink((dir + "/" + c.link).c_str());
            ASSERT_EQ(symlink(file.c_str(), (dir + "/" + c.link).c_str()), 0);
        }
        if (c.hidden) {
            std::filesystem::copy_file(probe, dir + "/" + c.hidden,
                                       std::filesystem::copy_options::overwrite_existing);
            ASSERT_EQ(chmod((dir + "/" + c.hidden).c_str(), 0644), 0);
        }
        const std::string search = c.search.empty() ? "" : c.search + ":";
        const run_result r = run_command({{"PATH", search + "/usr/bin:/bin"}}, {"exec", c.command});
        const std::string shown = c.command.find('/') != std::string::npos ? c.command
                                  : c.link                                 ? dir + "/" + c.link
                                                                           : file;
        EXPECT_EQ(r.status, c.why ? 127 : 0);
        EXPECT_EQ(r.out, c.why ? "" : "ran\n");
        EXPECT_EQ(r.err, c.why ? not_answered(shown, c.why) : "");
    }
}

TEST_F(vexo_sim_exec, refuses_a_program_with_file_capabilities)
{
    temp_dir tmp;
    const std::string file = tmp / "capable";
    ASSERT_TRUE(compile({"-o", file, "-x", "c", tmp.write("probe.c", probe_source)}));
    // struct vfs_cap_data, revision 2: permitted CAP_NET_BIND_SERVICE.
    const std::string caps = le32(0x02000000) + le32(1u << 10) + le32(0) + le32(0) + le32(0);
    if (setxattr(file.c_str(), "security.capability", caps.data(), caps.size(), 0) != 0)
        GTEST_SKIP() << "cannot give a file capabilities here: " << strerror(errno);
    const run_result r = run_command({}, {"exec", file});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, not_answered(file, "carries file capabilities"));
}

// Scripts are not looked into: one with a #! line runs as the kernel runs
// it, one without it with /bin/sh, as execvp runs it.
TEST_F(vexo_sim_exec, runs_scripts_as_execvp_does)
{
    temp_dir tmp;
    for (const char* script : {"#!/bin/sh\necho \"ran $1\"\n", "echo \"ran $1\"\n"}) {
        SCOPED_TRACE(script);
        const std::string file = tmp.write("script", script);
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
        const run_result r = run_command({{"PATH", tmp.path() + ":/usr/bin:/bin"}}, {"exec", "script", "x"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ran x\n");
        EXPECT_EQ(r.err, "");
    }
}

// Programs that the preloaded simulator would not answer, so that they would
// load a client library beside it or none at all, are refused before they
// run, and so is a client library in the user's own LD_PRELOAD. The client
// library is a stand-in that records every call into the test's directory.
TEST_F(vexo_sim_exec, refuses_a_program_that_would_reach_another_client_library)
{
    temp_dir tmp;
    const std::string dir = real_directory_of(tmp / "x");
    const std::string vendor = dir + "/vendor";
    const std::string standin = vendor + "/libMoVexoDll.so";
    const std::string record = dir + "/record";
    const std::string record_define = "-DSTANDIN_RECORD=\"" + record + "\"";
    const std::string client = tmp.write("client.c", client_source);
    ASSERT_EQ(mkdir(vendor.c_str(), 0755), 0);
    // Without a soname, as a vendor library may be: linked by its path, the
    // program then needs it by that path.
    ASSERT_TRUE(compile({"-shared", "-fPIC", record_define, "-o", standin, STANDIN_SOURCE}));
    std::filesystem::copy_file(standin, standin + ".1");
    ASSERT_TRUE(compile({"-o", dir + "/by_name", client, "-L" + vendor, "-lMoVexoDll",
                         "-Wl,-rpath," + vendor}));
    ASSERT_TRUE(compile({"-o", dir + "/by_path", client, "-Wl,--no-as-needed", standin}));
    ASSERT_TRUE(compile({"-static", record_define, "-o", dir + "/static", client, STANDIN_SOURCE}));

    // The stand-in records what reaches it. The direct run is of the
    // program that needs it by its path, which the loader takes without
    // searching, with no other library preloaded: it reaches no library but
    // this test's own.
    const run_result direct =
        run_command({{"LD_PRELOAD", std::nullopt}, {"LD_LIBRARY_PATH", std::nullopt}}, {}, dir + "/by_path");
    EXPECT_EQ(direct.out, "ran\n");
    EXPECT_EQ(read_file(record), "VexoPortOpenEx 0\nVexoPortCloseEx 0\n");
    unlink(record.c_str());

    struct test_case {
        const char* what;
        env_list env;
        std::string program;
        std::string err;  // empty: the program runs, against the simulator
    };
    const test_case cases[] = {
        {"a program that needs the client library by name runs", {}, dir + "/by_name", ""},
        {"a static program", {}, dir + "/static", not_answered(dir + "/static", "is linked statically")},
        {"a program that needs the client library by its path", {}, dir + "/by_path",
         "vexo-sim: " + dir + "/by_path: needs the client library by its path " + standin +
             ", so the dynamic loader would load that library beside the simulator; not run\n"},
        {"the client library in LD_PRELOAD", {{"LD_PRELOAD", standin}}, dir + "/by_name",
         "vexo-sim: " + standin + ": is in LD_PRELOAD, so the dynamic loader would load it beside "
                                  "the simulator; not run\n"},
        // The simulator itself, as an outer vexo-sim exec preloads it, may
        // come first: the loader loads it once.
        {"the client library after the simulator and a colon in LD_PRELOAD",
         {{"LD_PRELOAD", VEXO_SIM_LIBRARY ":" + standin}}, dir + "/by_name",
         "vexo-sim: " + standin + ": is in LD_PRELOAD, so the dynamic loader would load it beside "
                                  "the simulator; not run\n"},
        {"another client library name after a blank in LD_PRELOAD",
         {{"LD_PRELOAD", VEXO_SIM_LIBRARY " " + standin + ".1"}}, dir + "/by_name",
         "vexo-sim: " + standin + ".1: is in LD_PRELOAD, so the dynamic loader would load it beside "
                                  "the simulator; not run\n"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        env_list env = c.env;
        env.push_back({"VEXO_SIM_DIR", tmp / "state"});
        const run_result r = run_command(env, {"exec", c.program});
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 127);
        EXPECT_EQ(r.out, c.err.empty() ? "ran\n" : "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists(record)) << read_file(record);
        unlink(record.c_str());
    }
}

namespace {

// What a hand-made ELF program is like, by default of the simulator library's
// class, byte order and machine and dynamically linked.
struct elf_shape {
    bool wide, big;
    uint16_t machine;
    bool interpreter = true, dynamic = true;
    std::vector<std::string> needed{"libMoVexoDll.so", "libc.so.6"};
};

// Where make_elf put the parts, and a writer of numbers in the file's form.
struct elf_layout {
    bool wide, big;
    size_t word;               // 4 or 8
    size_t dynamic_header;     // the PT_DYNAMIC program header
    size_t first_needed;       // the first DT_NEEDED entry, then DT_STRTAB and
    size_t strtab_entry;       // DT_STRSZ after the needed entries
    size_t strsz_entry;

    void put(std::string& bytes, size_t at, uint64_t value, size_t width) const
    {
        for (size_t i = 0; i < width; ++i)
            bytes[at + (big ? width - 1 - i : i)] = static_cast<char>(value >> (8 * i) & 0xff);
    }
};

// A program file that is never run: an ELF header, a load segment over the
// whole file, an interpreter and a dynamic section as the shape asks, and
// the string table of the needed names.
std::string make_elf(const elf_shape& shape, elf_layout& layout)
{
    const bool w = shape.wide;
    const size_t word = w ? 8 : 4, ehsize = w ? 64 : 52, phentsize = w ? 56 : 32, dynsize = 2 * word;
    layout = elf_layout{w, shape.big, word, 0, 0, 0, 0};
    const std::string interpreter = "/lib/ld-hand-made.so.1";
    std::string strtab(1, '\0');
    std::vector<size_t> indexes;
    for (const std::string& name : shape.needed) {
        indexes.push_back(strtab.size());
        strtab += name + '\0';
    }
    const size_t headers = 1 + shape.interpreter + shape.dynamic;
    const size_t interpreter_at = ehsize + headers * phentsize;
    const size_t strtab_at = interpreter_at + (shape.interpreter ? interpreter.size() + 1 : 0);
    const size_t dynamic_at = (strtab_at + strtab.size() + 7) / 8 * 8;
    const size_t entries = shape.needed.size() + 3;
    const size_t total = dynamic_at + (shape.dynamic ? entries * dynsize : 0);
    std::string b(total, '\0');
    b.replace(0, 4, "\177ELF");
    b[EI_CLASS] = static_cast<char>(w ? ELFCLASS64 : ELFCLASS32);
    b[EI_DATA] = static_cast<char>(shape.big ? ELFDATA2MSB : ELFDATA2LSB);
    b[EI_VERSION] = EV_CURRENT;
    layout.put(b, 16, ET_DYN, 2);
    layout.put(b, 18, shape.machine, 2);
    layout.put(b, 20, EV_CURRENT, 4);
    layout.put(b, 24 + word, ehsize, word);  // e_phoff
    layout.put(b, w ? 52 : 40, ehsize, 2);
    layout.put(b, w ? 54 : 42, phentsize, 2);
    layout.put(b, w ? 56 : 44, headers, 2);
    size_t at = ehsize;
    const auto program_header = [&](uint32_t type, uint64_t offset, uint64_t size) {
        layout.put(b, at, type, 4);
        layout.put(b, at + (w ? 8 : 4), offset, word);       // p_offset
        layout.put(b, at + (w ? 16 : 8), offset, word);      // p_vaddr
        layout.put(b, at + (w ? 32 : 16), size, word);       // p_filesz
        layout.put(b, at + (w ? 40 : 20), size, word);       // p_memsz
        at += phentsize;
    };
    program_header(PT_LOAD, 0, total);
    if (shape.interpreter) {
        b.replace(interpreter_at, interpreter.size(), interpreter);
        program_header(PT_INTERP, interpreter_at, interpreter.size() + 1);
    }
    b.replace(strtab_at, strtab.size(), strtab);
    if (shape.dynamic) {
        layout.dynamic_header = at;
        program_header(PT_DYNAMIC, dynamic_at, entries * dynsize);
        size_t entry = dynamic_at;
        const auto dynamic_entry = [&](uint64_t tag, uint64_t value) {
            layout.put(b, entry, tag, word);
            layout.put(b, entry + word, value, word);
            entry += dynsize;
        };
        layout.first_needed = entry;
        for (size_t index : indexes)
            dynamic_entry(DT_NEEDED, index);
        layout.strtab_entry = entry;
        dynamic_entry(DT_STRTAB, strtab_at);
        layout.strsz_entry = entry;
        dynamic_entry(DT_STRSZ, strtab.size());
        dynamic_entry(DT_NULL, 0);
    }
    return b;
}

} // namespace

// Hand-made program files, which are never run: one of another class, byte
// order or machine than the simulator library (a 32-bit keystow, for one,
// would load a 32-bit client library), without the loader, needing another
// client library name, or one that cannot be read whole.
TEST_F(vexo_sim_exec, refuses_a_program_of_another_kind_or_that_cannot_be_read)
{
    const std::string simulator = read_file(VEXO_SIM_LIBRARY);
    ASSERT_GT(simulator.size(), 20u);
    const bool wide = simulator[EI_CLASS] == ELFCLASS64;
    const bool big = simulator[EI_DATA] == ELFDATA2MSB;
    const uint16_t machine = static_cast<uint16_t>(
        big ? (static_cast<unsigned char>(simulator[18]) << 8 | static_cast<unsigned char>(simulator[19]))
            : (static_cast<unsigned char>(simulator[19]) << 8 | static_cast<unsigned char>(simulator[18])));
    const std::string bits = wide ? "64-bit" : "32-bit", other_bits = wide ? "32-bit" : "64-bit";
    const std::string order = big ? "big-endian" : "little-endian";
    const std::string other_order = big ? "little-endian" : "big-endian";
    const std::string unanswered = ", so the dynamic loader would not load the simulator for it; not run\n";
    using spoiler = std::function<void(std::string&, const elf_layout&)>;
    struct test_case {
        const char* what;
        std::function<void(elf_shape&)> shape;
        spoiler spoil;
        std::string err;  // after "vexo-sim: FILE: "; '*' stands for any text
    };
    const test_case cases[] = {
        {"another class", [&](elf_shape& s) { s.wide = !wide; }, nullptr,
         "is a " + other_bits + " " + order + " * program and the simulator library a " + bits + " " +
             order + " * one" + unanswered},
        {"another byte order", [&](elf_shape& s) { s.big = !big; }, nullptr,
         "is a " + bits + " " + other_order + " * program and the simulator library a " + bits + " " +
             order + " * one" + unanswered},
        {"another machine", [&](elf_shape& s) { s.machine = machine == EM_S390 ? EM_X86_64 : EM_S390; },
         nullptr, "is a " + bits + " " + order + " * program and the simulator library a * one" + unanswered},
        {"no interpreter (static-pie)", [](elf_shape& s) { s.interpreter = false; }, nullptr,
         "is linked statically" + unanswered},
        {"no dynamic section", [](elf_shape& s) { s.dynamic = false; }, nullptr,
         "is linked statically" + unanswered},
        {"a versioned client library name", [](elf_shape& s) { s.needed = {"libc.so.6", "libMoVexoDll.so.1"}; },
         nullptr,
         "needs libMoVexoDll.so.1, which the simulator library (soname libMoVexoDll.so) does not answer, "
         "so the dynamic loader would load that library beside it; not run\n"},
        {"a relative path", [](elf_shape& s) { s.needed = {"lib/libMoVexoDll.so"}; }, nullptr,
         "needs the client library by its path lib/libMoVexoDll.so, so the dynamic loader would load "
         "that library beside the simulator; not run\n"},
        // The kernel runs no object file, and it is no shell script either.
        {"an object file", nullptr, [](std::string& b, const elf_layout& l) { l.put(b, 16, ET_REL, 2); },
         "Exec format error\n"},
        {"a cut ELF header", nullptr, [](std::string& b, const elf_layout&) { b.resize(20); },
         "cannot be checked: its ELF header lies outside the file; not run\n"},
        {"an unknown class", nullptr, [](std::string& b, const elf_layout&) { b[EI_CLASS] = 3; },
         "cannot be checked: its ELF class or byte order is unknown; not run\n"},
        {"program headers beyond the end",
         nullptr, [](std::string& b, const elf_layout& l) { l.put(b, 24 + l.word, b.size() - 8, l.word); },
         "cannot be checked: its program header table lies outside the file; not run\n"},
        {"program headers of another size", nullptr,
         [](std::string& b, const elf_layout& l) { l.put(b, l.wide ? 54 : 42, 40, 2); },
         "cannot be checked: its program header table is malformed; not run\n"},
        {"a dynamic section beyond the end", nullptr,
         [](std::string& b, const elf_layout& l) {
             l.put(b, l.dynamic_header + (l.wide ? 8 : 4), b.size() - 4, l.word);
         },
         "cannot be checked: its dynamic section lies outside the file; not run\n"},
        {"a string table outside every segment", nullptr,
         [](std::string& b, const elf_layout& l) { l.put(b, l.strtab_entry + l.word, 1u << 30, l.word); },
         "cannot be checked: its string table lies outside the file; not run\n"},
        {"a needed name beyond the string table", nullptr,
         [](std::string& b, const elf_layout& l) { l.put(b, l.first_needed + l.word, 4000, l.word); },
         "cannot be checked: a name lies outside the string table; not run\n"},
        {"a needed name without its end", nullptr,
         [](std::string& b, const elf_layout& l) { l.put(b, l.strsz_entry + l.word, 5, l.word); },
         "cannot be checked: a name has no end; not run\n"},
    };
    temp_dir tmp;
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        elf_shape shape{wide, big, machine};
        if (c.shape)
            c.shape(shape);
        elf_layout layout;
        std::string bytes = make_elf(shape, layout);
        if (c.spoil)
            c.spoil(bytes, layout);
        const std::string file = tmp.write("program", bytes);
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
        // In the test's directory: should a shell take the file for a
        // script, what it makes lands there.
        const run_result r = run_forked([&] {
            if (chdir(tmp.path().c_str()) == 0)
                execl(VEXO_SIM_COMMAND, VEXO_SIM_COMMAND, "exec", file.c_str(), nullptr);
            _exit(97);
        });
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(matches(r.err, "vexo-sim: " + file + ": " + c.err)) << r.err;
    }
    // A program that the user may run but not read cannot be checked.
    if (geteuid() != 0) {
        elf_layout layout;
        const std::string file = tmp.write("unreadable", make_elf(elf_shape{wide, big, machine}, layout));
        ASSERT_EQ(chmod(file.c_str(), 0111), 0);
        const run_result r = run_command({}, {"exec", file});
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.err, "vexo-sim: " + file + ": cannot be checked: Permission denied; not run\n");
    }
}
