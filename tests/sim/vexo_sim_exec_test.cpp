// Tests of vexo-sim exec: the environment it gives the program, the files it
// takes as the simulator and the ones it refuses, every way a program can
// look for a client library, all answered by the simulator, and the
// programs it refuses because the loader would not ask its audit module.
#include "sim_test_support.h"

#include <elf.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <iostream>

using namespace sim_test;

namespace {

std::string real_directory_of(const std::string& file)
{
    char resolved[PATH_MAX];
    const std::string dir = file.substr(0, file.rfind('/'));
    return realpath(dir.c_str(), resolved) ? resolved : dir;
}

std::string file_id(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "<missing " + path + ">";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Compiles C sources with the build's C compiler, without the build's
// flags: these programs stand for what a user runs, and are built at test
// time so that a stand-in library records into the test's own directory.
bool compile(const std::vector<std::string>& args)
{
    std::vector<std::string> all{"-std=gnu11", "-w", "-I" VEXO_CLIENT_INCLUDE};
    all.insert(all.end(), args.begin(), args.end());
    const run_result r = run_command({}, all, KEYSTOW_TEST_CC);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.status == 0;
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

std::vector<std::string> exec_args(const std::vector<std::string>& command)
{
    std::vector<std::string> args{"exec"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

} // namespace

// The audit module on LD_AUDIT, twice: through the program's own descriptor
// and, for its children that close their descriptors, through the program's
// process; the library it answers with on VEXO_SIM_AUDIT; nothing else of
// the user's environment changed; the command run as execvp runs it.
TEST(vexo_sim_exec, sets_the_audit_module_and_runs_the_command_as_it_is)
{
    const std::string module = file_id(real_directory_of(VEXO_SIM_AUDIT_MODULE) + "/vexo-sim-audit.so");
    const std::string library = file_id(real_directory_of(VEXO_SIM_LIBRARY) + "/libMoVexoDll.so");
    temp_dir tmp;
    const std::string unrunnable = tmp.write("prog", "echo ran\n");
    ASSERT_EQ(chmod(unrunnable.c_str(), 0644), 0);
    struct test_case {
        const char* what;
        env_list env;
        std::vector<std::string> command;
        int status;
        std::string out;
        std::string err;
    };
    const test_case cases[] = {
        {"the audit module through the descriptor, then through the process", {},
         {"sh", "-c",
          "a=${LD_AUDIT%%:*}; [ \"${LD_AUDIT#*:}\" = \"/proc/$$/fd/${a#/proc/self/fd/}\" ] && "
          "stat -L -c %d:%i \"$a\""},
         0, module + "\n", ""},
        {"the descriptors sit at 100 or above", {},
         {"sh", "-c", "IFS=:; set -- $VEXO_SIM_AUDIT; a=${LD_AUDIT%%:*}; "
                      "[ \"$2\" -ge 100 ] && [ \"${a#/proc/self/fd/}\" -ge 100 ] && echo high"},
         0, "high\n", ""},
        {"the library it answers with", {},
         {"sh", "-c", "IFS=:; set -- $VEXO_SIM_AUDIT; [ \"$1\" = $$ ] && "
                      "stat -L -c %d:%i /proc/self/fd/$2 && echo \"$3:$4\""},
         0, library + "\n" + library + "\n", ""},
        // The kernel names a process run from a descriptor after its number
        // (or its file); the module gives it back the name of its command.
        {"the process named as its command, and a program run in its place by its own", {},
         {"sh", "-c", "cat /proc/$$/comm; exec cat /proc/self/comm"}, 0, "sh\ncat\n", ""},
        {"the mark of a dry run for the library", {{"VEXO_SIM_EXEC", std::nullopt}},
         {"printenv", "VEXO_SIM_EXEC"}, 0, "1\n", ""},
        {"LD_PRELOAD and LD_LIBRARY_PATH as they were", {{"LD_PRELOAD", ""}, {"LD_LIBRARY_PATH", "/a:/b"}},
         {"sh", "-c", "echo \"[$LD_PRELOAD][$LD_LIBRARY_PATH]\""}, 0, "[][/a:/b]\n", ""},
        {"the program's first argument as given, not the path found", {},
         {"sh", "-c", "tr '\\0' ' ' </proc/$$/cmdline; echo"}, 0, "sh -c tr '\\0' ' ' </proc/$$/cmdline; echo \n", ""},
        {"the arguments go through as they are", {},
         {"printf", "[%s]", "a b", "", "--help", "show"}, 0, "[a b][][--help][show]", ""},
        {"the command's own status", {}, {"false"}, 1, "", ""},
        {"another status of the command", {}, {"sh", "-c", "exit 7"}, 7, "", ""},
        {"a program whose descriptors 3 to 9 are redirected runs a child under the module", {},
         {"sh", "-c", "exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null 7</dev/null "
                      "8</dev/null 9</dev/null; sh -c true"},
         0, "", ""},
        {"a command that is not there", {}, {"no-such-command-for-vexo-sim"}, 127, "",
         "vexo-sim: no-such-command-for-vexo-sim: No such file or directory\n"},
        {"the only file of that name on PATH may not be run", {{"PATH", tmp.path() + ":/usr/bin:/bin"}},
         {"prog"}, 127, "", "vexo-sim: prog: Permission denied\n"},
        {"a file that cannot be run", {}, {"/dev/null"}, 127, "", "vexo-sim: /dev/null: Permission denied\n"},
        {"a directory", {}, {tmp.path()}, 127, "", "vexo-sim: " + tmp.path() + ": Permission denied\n"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run_command(c.env, exec_args(c.command));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

namespace {

// A client of the four calls, as keystow is one. It calls them only when
// they come from a file whose path begins with its first argument (for the
// simulator under vexo-sim exec, a descriptor in /proc), so that a binding
// to any other library is told, not called.
const char client_source[] = R"(#define _GNU_SOURCE
#include "vexo_client.h"
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    Dl_info info;
    if (argc < 2 || !dladdr((void*)VexoPortOpenEx, &info) ||
        strncmp(info.dli_fname, argv[1], strlen(argv[1])) != 0) {
        printf("bound to %s\n", argc < 2 ? "?" : info.dli_fname);
        return 3;
    }
    vexo_i32 port = VexoPortOpenEx();
    if (port)
        VexoPortCloseEx(port);
    puts("ran");
    return 0;
}
)";

// Loads argv[1] with dlopen (with RTLD_DEEPBIND when argv[3] is "deep"),
// checks as the client does where VexoPortOpenEx comes from, then calls it,
// through the loaded library's wrap_open when it has one.
const char loader_source[] = R"(#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    int flags = RTLD_NOW | (argc > 3 && !strcmp(argv[3], "deep") ? RTLD_DEEPBIND : 0);
    void* handle = dlopen(argv[1], flags);
    if (!handle) {
        printf("%s\n", dlerror());
        return 1;
    }
    int (*open_port)(void) = (int (*)(void))dlsym(handle, "VexoPortOpenEx");
    int (*close_port)(int) = (int (*)(int))dlsym(handle, "VexoPortCloseEx");
    int (*wrap_open)(void) = (int (*)(void))dlsym(handle, "wrap_open");
    Dl_info info;
    if (!open_port || !close_port || !dladdr((void*)open_port, &info) ||
        strncmp(info.dli_fname, argv[2], strlen(argv[2])) != 0) {
        printf("bound to %s\n", open_port ? info.dli_fname : "nothing");
        return 3;
    }
    int port = wrap_open ? wrap_open() : open_port();
    if (port)
        close_port(port);
    puts("ran");
    return 0;
}
)";

// Prints the file name the kernel was given for the program.
const char execfn_source[] = R"(#include <stdio.h>
#include <sys/auxv.h>
int main(void) { puts((const char*)getauxval(AT_EXECFN)); return 0; }
)";

// A library of the user's that needs the client library by its soname.
const char wrapper_source[] =
    "#include \"vexo_client.h\"\nint wrap_open(void) { return VexoPortOpenEx(); }\n";

// Runs its arguments in a child that closes every descriptor above 2 first,
// as Python's subprocess does by default, and ends with the child's status.
const char closer_source[] = R"(#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
    (void)argc;
    pid_t child = fork();
    if (child == 0) {
        for (int fd = 3; fd < 4096; ++fd)
            close(fd);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
)";

// Checks that the mark of the simulator is there before any call.
const char python_source[] =
    "import ctypes, sys\n"
    "library = ctypes.CDLL(sys.argv[1])\n"
    "library.vexo_sim_library_mark\n"
    "port = library.VexoPortOpenEx()\n"
    "library.VexoPortCloseEx(port)\n"
    "print('ran')\n";

// The test's stand-ins for a real client library, each recording every call
// it gets into record: one in the vendor layout (soname libMoVexoDll.so.1,
// reached through libMoVexoDll.so and libMoVexoDll.so.1), one without a
// soname; and programs and a library built against them.
struct client_world {
    std::string dir, vendor, plain, record, state;

    explicit client_world(const temp_dir& tmp)
        : dir(real_directory_of(tmp / "x")), vendor(dir + "/vendor"), plain(dir + "/plain"),
          record(dir + "/record"), state(dir + "/state")
    {
        build(tmp);
    }

    void build(const temp_dir& tmp)
    {
        const std::string recording = "-DSTANDIN_RECORD=\"" + record + "\"";
        ASSERT_EQ(mkdir(vendor.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
        ASSERT_TRUE(compile({"-shared", "-fPIC", recording, "-Wl,-soname,libMoVexoDll.so.1", "-o",
                             vendor + "/libMoVexoDll.so.1.0.0", STANDIN_SOURCE}));
        ASSERT_EQ(symlink("libMoVexoDll.so.1.0.0", (vendor + "/libMoVexoDll.so.1").c_str()), 0);
        ASSERT_EQ(symlink("libMoVexoDll.so.1", (vendor + "/libMoVexoDll.so").c_str()), 0);
        ASSERT_TRUE(compile({"-shared", "-fPIC", recording, "-o", plain + "/libMoVexoDll.so", STANDIN_SOURCE}));
        const std::string client = tmp.write("client.c", client_source);
        const std::string against_vendor = "-L" + vendor, rpath = "-Wl,-rpath," + vendor;
        ASSERT_TRUE(compile({"-o", dir + "/needs_so1", client, against_vendor, "-lMoVexoDll", rpath}));
        ASSERT_TRUE(compile({"-o", dir + "/needs_so1_rpath", client, against_vendor, "-lMoVexoDll", rpath,
                             "-Wl,--disable-new-dtags"}));
        ASSERT_TRUE(compile({"-o", dir + "/needs_path", client, "-Wl,--no-as-needed", plain + "/libMoVexoDll.so"}));
        ASSERT_TRUE(compile({"-static", recording, "-o", dir + "/static", client, STANDIN_SOURCE}));
        ASSERT_TRUE(compile({"-o", dir + "/other_interpreter", client, against_vendor, "-lMoVexoDll", rpath,
                             "-Wl,--dynamic-linker=" + dir + "/ld.so"}));
        ASSERT_TRUE(compile({"-o", dir + "/loader", tmp.write("loader.c", loader_source), "-ldl"}));
        ASSERT_TRUE(compile({"-shared", "-fPIC", "-o", dir + "/libwrap.so", tmp.write("wrap.c", wrapper_source),
                             against_vendor, "-lMoVexoDll", rpath}));
        ASSERT_TRUE(compile({"-o", dir + "/closer", tmp.write("closer.c", closer_source)}));
        ASSERT_TRUE(compile({"-o", dir + "/execfn", tmp.write("execfn.c", execfn_source)}));
    }

    std::string recorded() const { return exists(record) ? read_file(record) : ""; }
};

bool has_python()
{
    return access("/usr/bin/python3", X_OK) == 0;
}

} // namespace

// Without vexo-sim exec the loader gives the programs the test's stand-in:
// shown by the loader's own listing, which runs no code of any library, so
// that a client library named in /etc/ld.so.preload is told, never called.
// Under vexo-sim exec every way of asking for a client library gets the
// simulator, and the stand-in records nothing.
TEST(vexo_sim_exec, answers_every_search_for_a_client_library_with_the_simulator)
{
    temp_dir tmp;
    const client_world w(tmp);
    for (const std::string program : {"needs_so1", "needs_so1_rpath"}) {
        const run_result listing = run_command({{"LD_TRACE_LOADED_OBJECTS", "1"}, {"LD_PRELOAD", std::nullopt},
                                                {"LD_LIBRARY_PATH", std::nullopt}},
                                               {}, w.dir + "/" + program);
        // A client library preloaded from outside, as /etc/ld.so.preload
        // may name one (tests/loader_cache_check.sh runs the suite so), takes
        // the needed entry; the rows below hold all the same.
        EXPECT_NE(listing.out.find("libMoVexoDll"), std::string::npos) << listing.out;
        const std::string ours = "libMoVexoDll.so.1 => " + w.vendor + "/libMoVexoDll.so.1 (";
        if (listing.out.find(ours) == std::string::npos)
            std::cout << "the loader gives " << program << " a client library the test did not make:\n"
                      << listing.out;
    }
    const std::string script = tmp.write("script", "#!/bin/sh\nexec \"$0_target\" /proc/\n");
    ASSERT_EQ(symlink((w.dir + "/needs_so1").c_str(), (script + "_target").c_str()), 0);
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    struct test_case {
        const char* what;
        env_list env;
        std::vector<std::string> command;
        std::string err;  // '*' stands for any text
    };
    std::vector<test_case> cases = {
        {"needed by its soname, through a RUNPATH", {}, {w.dir + "/needs_so1", "/proc/"}, ""},
        {"needed by its soname, through a DT_RPATH", {}, {w.dir + "/needs_so1_rpath", "/proc/"}, ""},
        {"needed by its path", {}, {w.dir + "/needs_path", "/proc/"}, ""},
        {"in the user's LD_PRELOAD", {{"LD_PRELOAD", w.vendor + "/libMoVexoDll.so.1"}},
         {w.dir + "/needs_so1", "/proc/"}, ""},
        {"dlopen by soname", {{"LD_LIBRARY_PATH", w.vendor}},
         {w.dir + "/loader", "libMoVexoDll.so.1", "/proc/"}, ""},
        {"dlopen by bare name", {{"LD_LIBRARY_PATH", w.plain}}, {w.dir + "/loader", "libMoVexoDll.so", "/proc/"}, ""},
        {"dlopen by path", {}, {w.dir + "/loader", w.vendor + "/libMoVexoDll.so.1.0.0", "/proc/"}, ""},
        {"needed by a library loaded with RTLD_DEEPBIND", {},
         {w.dir + "/loader", w.dir + "/libwrap.so", "/proc/", "deep"}, ""},
        {"a script that runs the program", {}, {script}, ""},
        {"a vexo-sim exec inside", {}, {VEXO_SIM_COMMAND, "exec", w.dir + "/needs_so1", "/proc/"}, ""},
        // The loader says once that it cannot open the module through the
        // closed descriptor, and takes it through the program's process.
        {"a child that closes its descriptors", {}, {w.dir + "/closer", w.dir + "/needs_so1", "/proc/"},
         "ERROR: ld.so: object '/proc/self/fd/*' cannot be loaded as audit interface: *; ignored.\n"},
    };
    if (has_python())
        cases.push_back({"Python's ctypes, by path", {},
                         {"/usr/bin/python3", "-c", python_source, w.vendor + "/libMoVexoDll.so.1"}, ""});
    else
        ADD_FAILURE() << "no /usr/bin/python3 for the ctypes row";
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        env_list env = c.env;
        env.push_back({"VEXO_SIM_DIR", w.state});
        const run_result r = run_command(env, exec_args(c.command));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ran\n");
        EXPECT_TRUE(matches(r.err, c.err)) << r.err;
        EXPECT_EQ(w.recorded(), "");
        unlink(w.record.c_str());
    }
}

// The program that runs is the file that was checked: the kernel is handed
// the checked descriptor, not the path, which may lead elsewhere by then.
TEST(vexo_sim_exec, runs_the_program_from_the_descriptor_it_checked)
{
    temp_dir tmp;
    const client_world w(tmp);
    const run_result r = run_command({}, {"exec", w.dir + "/execfn"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(matches(r.out, "/dev/fd/*\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

// What the loader would not ask the audit module for, or what could load a
// client library beside it, is refused before anything runs: one line, 127.
TEST(vexo_sim_exec, refuses_a_program_the_loader_would_not_audit)
{
    temp_dir tmp;
    const client_world w(tmp);
    const std::string static_script = tmp.write("static_script", "#!" + w.dir + "/static /proc/\n");
    std::filesystem::copy_file(VEXO_SIM_AUDIT_MODULE, w.dir + "/user-audit.so");
    ASSERT_EQ(chmod(static_script.c_str(), 0755), 0);
    struct test_case {
        const char* what;
        env_list env;
        std::vector<std::string> command;
        std::string err;  // '*' stands for any text
    };
    const std::string unaudited = ", so the dynamic loader would not load the simulator for it; not run\n";
    const test_case cases[] = {
        {"a static program", {}, {w.dir + "/static", "/proc/"},
         "vexo-sim: " + w.dir + "/static: is linked statically" + unaudited},
        {"a script whose #! line names a static program", {}, {static_script},
         "vexo-sim: " + w.dir + "/static: is linked statically" + unaudited},
        {"a program interpreter that is not the system's loader", {}, {w.dir + "/other_interpreter", "/proc/"},
         "vexo-sim: " + w.dir + "/other_interpreter: is run by the program interpreter " + w.dir +
             "/ld.so, not the system's *" + unaudited},
        // The user's module is loaded into vexo-sim itself, which may say so.
        {"an audit module of the user's", {{"LD_AUDIT", w.dir + "/user-audit.so"}},
         {w.dir + "/needs_so1", "/proc/"},
         "*vexo-sim: " + w.dir + "/user-audit.so: is in LD_AUDIT, and an audit module of the user's "
         "could load a client library that the simulator does not answer; not run (unset LD_AUDIT)\n"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        env_list env = c.env;
        env.push_back({"VEXO_SIM_DIR", w.state});
        const run_result r = run_command(env, exec_args(c.command));
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(matches(r.err, c.err)) << r.err;
        EXPECT_EQ(w.recorded(), "");
    }
    // The loader's secure mode, which a program inherits from real and
    // effective ids that differ, admits no audit module from outside.
    if (geteuid() != 0)
        return;
    const run_result apart = run_forked([&] {
        apply_env({{"VEXO_SIM_DIR", w.state}});
        if (setresuid(65534, 0, 0) != 0)
            _exit(96);
        execl(VEXO_SIM_COMMAND, VEXO_SIM_COMMAND, "exec", (w.dir + "/needs_so1").c_str(), "/proc/",
              static_cast<char*>(nullptr));
        _exit(97);
    });
    EXPECT_EQ(apart.status, 127);
    EXPECT_EQ(apart.err, "vexo-sim: runs with real and effective user or group ids apart, so the dynamic "
                         "loader would not load the simulator for the program; not run\n");
    EXPECT_EQ(w.recorded(), "");
}

namespace {

const char probe_source[] = "#include <stdio.h>\nint main(void) { puts(\"ran\"); return 0; }\n";

std::string not_answered(const std::string& program, const std::string& why)
{
    return "vexo-sim: " + program + ": " + why +
           ", so the dynamic loader would not load the simulator for it; not run\n";
}

} // namespace

// The loader takes no audit module from outside the system's directories
// for a program that changes the user or group or gains capabilities, so
// such a program is never run: found by its path, through PATH as execvp
// finds it, or through a symbolic link. The kernel honours these bits only
// on a binary, so the program is one.
TEST(vexo_sim_exec, refuses_a_set_user_id_or_set_group_id_program)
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

TEST(vexo_sim_exec, refuses_a_program_with_file_capabilities)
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

// A script runs as the kernel runs it, with its interpreter checked and run
// in its place: the interpreter, its one argument, the script's path, then
// the arguments; a file without a #! line runs with /bin/sh, as execvp runs
// it; and what the kernel refuses is refused alike.
TEST(vexo_sim_exec, runs_scripts_as_the_kernel_and_execvp_do)
{
    temp_dir tmp;
    const std::string dir = real_directory_of(tmp / "x");
    const auto script = [&](const std::string& name, const std::string& text) {
        const std::string file = tmp.write(name, text);
        EXPECT_EQ(chmod(file.c_str(), 0755), 0);
        return dir + "/" + name;
    };
    const std::string inner = script("inner", "#!/bin/sh\necho \"inner [$0] [$1] [$2]\"\n");
    std::string deep = script("deep0", "#!/bin/sh\necho deep\n");
    for (int level = 1; level <= 6; ++level)
        deep = script("deep" + std::to_string(level), "#!" + deep + "\n");
    struct test_case {
        const char* what;
        std::string text;
        int status;
        std::string out;
        std::string err;  // after "vexo-sim: "
    };
    const test_case cases[] = {
        {"a #! line", "#!/bin/sh\necho \"ran [$0] [$1]\"\n", 0, "ran [" + dir + "/script] [x]\n", ""},
        {"a blank before the interpreter and an argument after it", "#! /usr/bin/env  sh \necho \"ran [$1]\"\n",
         0, "ran [x]\n", ""},
        {"no #! line", "echo \"ran [$1]\"\n", 0, "ran [x]\n", ""},
        {"a script as the interpreter", "#!" + inner + " -a\n", 0,
         "inner [" + inner + "] [-a] [" + dir + "/script]\n", ""},
        {"an interpreter that is not there", "#!/nonexistent/interpreter\n", 127, "",
         "/nonexistent/interpreter: No such file or directory\n"},
        {"more interpreters than the kernel follows", "#!" + deep + "\n", 127, "",
         dir + "/script: Too many levels of symbolic links\n"},
        {"a #! line with no interpreter", "#!  \n", 127, "", dir + "/script: Exec format error\n"},
        {"a zero byte in the first line", std::string("\0\1\2\n", 4), 127, "",
         dir + "/script: Exec format error\n"},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        script("script", c.text);
        const run_result r = run_command({{"PATH", dir + ":/usr/bin:/bin"}}, {"exec", "script", "x"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err.empty() ? "" : "vexo-sim: " + c.err);
    }
}

namespace {

// A copy of vexo-sim installed below prefix (made with mode 0755, as the
// package installs it), with or without the simulator library and its audit
// module beside it.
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
        fs::copy_file(VEXO_SIM_AUDIT_MODULE, resolved / "vexo-sim-audit.so");
        fs::permissions(resolved / "vexo-sim-audit.so", fs::perms(0644));
    }
};

} // namespace

// An installed vexo-sim finds the library in the package's private directory
// beside it, and never falls back to the build tree it came from.
TEST(vexo_sim_exec, finds_the_library_of_an_installed_copy_and_only_there)
{
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    const std::vector<std::string> args{"exec", "sh", "-c",
                                        "IFS=:; set -- $VEXO_SIM_AUDIT; stat -L -c %d:%i /proc/self/fd/$2"};

    const installed_copy without(real_tmp + "/without", false);
    const run_result missing = run_command({}, args, without.command);
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "vexo-sim: the simulator's libMoVexoDll.so is not in " +
                               without.library_dir + "\n");

    const installed_copy with(real_tmp + "/with", true);
    const run_result found = run_command({}, args, with.command);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out, file_id(with.library) + "\n");
    EXPECT_EQ(found.err, "");

    const std::string dir = real_directory_of(with.library);
    ASSERT_EQ(unlink((dir + "/vexo-sim-audit.so").c_str()), 0);
    const run_result no_module = run_command({}, args, with.command);
    EXPECT_EQ(no_module.status, 127);
    EXPECT_EQ(no_module.err, "vexo-sim: the simulator's vexo-sim-audit.so is not in " + dir + "\n");
}

// A library or module that someone else could have put there or could
// change is never loaded: vexo-sim names it and why, and how to mend it
// where the user can, runs nothing, and ends with 127. Every directory up to
// the root counts.
TEST(vexo_sim_exec, refuses_a_library_that_is_not_safe_to_load)
{
    namespace fs = std::filesystem;
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    // Others may enter the test's directory, so that what they may write
    // below it counts.
    fs::permissions(real_tmp, fs::perms(0755));
    const std::string not_loaded = "; not loaded as the simulator library";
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
    // Write access for the group counts only for a group with others in it
    // (the test's gid 4242 is in no group at all); where the user cannot
    // give the file to such a group, others get write access as well.
    const auto make_writable = [&](const std::string& path, unsigned mode) {
        if ((mode & 0020) && lchown(path.c_str(), static_cast<uid_t>(-1), 4242) != 0)
            mode |= 0002;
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
        {"a module writable by group", "group-module",
         [&](const installed_copy& c) { return make_writable(library_dir(c) + "/vexo-sim-audit.so", 0664); }},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const installed_copy copy(real_tmp + "/" + c.prefix_name, true);
        const std::string message = c.spoil(copy);
        const run_result r =
            run_command({}, {"exec", "sh", "-c", "echo ran"}, copy.command);
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, message);
    }
    // What is there but out of the user's reach says so, and where (root
    // reaches everything).
    if (geteuid() == 0)
        return;
    const installed_copy closed(real_tmp + "/closed", true);
    const std::string keystow_dir = fs::path(closed.library).parent_path().parent_path().string();
    fs::permissions(keystow_dir, fs::perms(0));
    const run_result unreachable = run_command({}, {"exec", "true"}, closed.command);
    fs::permissions(keystow_dir, fs::perms(0755));
    EXPECT_EQ(unreachable.status, 127);
    EXPECT_EQ(unreachable.err, "vexo-sim: " + fs::path(closed.command).parent_path().string() +
                                   "/../lib/keystow: Permission denied, so the simulator's "
                                   "libMoVexoDll.so in " + closed.library_dir + " cannot be reached\n");
    fs::permissions(closed.library, fs::perms(0));
    const run_result unreadable = run_command({}, {"exec", "true"}, closed.command);
    EXPECT_EQ(unreadable.status, 127);
    EXPECT_EQ(unreadable.err, "vexo-sim: " + closed.library +
                                  ": Permission denied; not loaded as the simulator library\n");
}

// Runs vexo-sim with the user and group files given, bound over /etc/passwd
// and /etc/group in a mount namespace of its own (root only).
run_result run_with_accounts(const temp_dir& tmp, const std::string& passwd, const std::string& group,
                             const std::vector<std::string>& args, const std::string& command)
{
    const std::string passwd_file = tmp.write("passwd", passwd);
    const std::string group_file = tmp.write("group", group);
    return run_forked([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(passwd_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
            perror("mount namespace");
            _exit(96);
        }
        apply_env({});
        exec_program(command, args);
    });
}

// Write access for group members (a tree checked out under a umask of 002)
// reaches nobody else below a directory that only its owner may enter, such
// as a home directory of mode 0700, or when the group is the owner's private
// group: the owner's primary group, nobody else's, with no other member.
// Otherwise it is refused. The tree is root's; the accounts are the test's.
TEST(vexo_sim_exec, takes_a_group_writable_tree_only_where_no_one_else_can_write)
{
    namespace fs = std::filesystem;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace with accounts of the test's own";
    const run_result probe = run_forked([] { _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1); });
    if (probe.status != 0)
        GTEST_SKIP() << "cannot make a mount namespace here (no CAP_SYS_ADMIN)";
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    fs::permissions(real_tmp, fs::perms(0755));
    const std::string root_private = "root:x:0:4200:root:/root:/bin/sh\nmember:x:4300:4300::/:/bin/sh\n";
    struct test_case {
        const char* what;
        unsigned home_mode;
        gid_t tree_group;
        std::string passwd, group;
        bool taken;
    };
    const test_case cases[] = {
        {"a group with another member, below a home of mode 0700", 0700, 4201, root_private,
         "shared:x:4201:member\n", true},
        {"the same below a home of mode 0755", 0755, 4201, root_private, "shared:x:4201:member\n", false},
        {"the same below a home that group members may enter (0750)", 0750, 4201, root_private,
         "shared:x:4201:member\n", false},
        {"root's private group", 0755, 4200, root_private, "private:x:4200:\n", true},
        {"root's private group, naming root as a member", 0755, 4200, root_private, "private:x:4200:root\n",
         true},
        {"root's primary group, with another member", 0755, 4200, root_private, "private:x:4200:member\n",
         false},
        {"root's primary group, another user's primary too", 0755, 4200,
         root_private + "other:x:4301:4200::/:/bin/sh\n", "private:x:4200:\n", false},
        {"a group that is nobody's primary group", 0755, 4202, root_private, "lonely:x:4202:\n", false},
        {"a group the accounts do not know", 0755, 4203, root_private, "", false},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = real_tmp + "/home" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(chmod(home.c_str(), c.home_mode), 0);
        const installed_copy copy(home + "/tree", true);
        const std::string library_dir = fs::path(copy.library).parent_path().string();
        for (const std::string& dir : {home + "/tree", library_dir}) {
            ASSERT_EQ(chown(dir.c_str(), 0, c.tree_group), 0);
            ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
        }
        const run_result r =
            run_with_accounts(tmp, c.passwd, c.group, {"exec", "sh", "-c", "echo ran"}, copy.command);
        EXPECT_EQ(r.status, c.taken ? 0 : 127);
        EXPECT_EQ(r.out, c.taken ? "ran\n" : "");
        EXPECT_EQ(r.err, c.taken ? ""
                                 : "vexo-sim: " + home + "/tree: is writable by group or others; not "
                                   "loaded as the simulator library (run: chmod go-w " + home + "/tree)\n");
    }
}

// Below a sticky directory that anyone may write to, as /tmp, an entry of
// the user's own cannot be replaced by anyone else; and no character of a
// path is syntax to vexo-sim, which hands the loader descriptors only.
TEST(vexo_sim_exec, takes_a_library_below_a_sticky_directory_or_with_any_character_in_its_path)
{
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    ASSERT_EQ(mkdir((real_tmp + "/sticky").c_str(), 0700), 0);
    ASSERT_EQ(chmod((real_tmp + "/sticky").c_str(), 01777), 0);
    for (const char* prefix_name : {"sticky/prefix", "a b", "a\tb", "x$LIB", "a:b", "a;b"}) {
        SCOPED_TRACE(prefix_name);
        const installed_copy copy(real_tmp + "/" + prefix_name, true);
        const run_result r = run_command({}, {"exec", "sh", "-c", "echo ran"}, copy.command);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ran\n");
        EXPECT_EQ(r.err, "");
    }
}

// A library, or a directory above it, of another user, who could replace it.
TEST(vexo_sim_exec, refuses_a_library_or_directory_owned_by_another_user)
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

// A file renamed over the library's and the module's paths after the check
// changes nothing that the program, or a child of it, loads: they hold the
// checked files through the descriptors. sim_client ends with status 3 when
// its mark comes from the other file.
TEST(vexo_sim_exec, binds_to_the_checked_file_when_another_is_renamed_over_its_path)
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
         "cp \"$1\" \"$1.2\" && mv -f \"$1\" \"$2\" && mv -f \"$1.2\" \"$4\" && "
         "\"$3\" write 10 && echo ran",
         "sh", other, copy.library, SIM_CLIENT, real_directory_of(copy.library) + "/vexo-sim-audit.so"},
        copy.command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(other)) << "not renamed";
    EXPECT_EQ(split_lines(read_file(state + "/journal")).size(), 1u);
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
    size_t interpreter_header; // the PT_INTERP program header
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
    layout = elf_layout{w, shape.big, word, 0, 0, 0, 0, 0};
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
        layout.interpreter_header = at;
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
// order or machine than the audit module (a 32-bit keystow, for one, would
// load a 32-bit client library unasked), without a program interpreter or
// with another one than the system's loader, or one that cannot be read.
TEST(vexo_sim_exec, refuses_a_program_of_another_kind_or_that_cannot_be_read)
{
    const std::string simulator = read_file(VEXO_SIM_AUDIT_MODULE);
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
        {"another program interpreter", nullptr, nullptr,
         "is run by the program interpreter /lib/ld-hand-made.so.1, not the system's *" + unanswered},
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
        {"a program interpreter beyond the end", nullptr,
         [](std::string& b, const elf_layout& l) {
             l.put(b, l.interpreter_header + (l.wide ? 8 : 4), b.size() - 4, l.word);
         },
         "cannot be checked: its program interpreter cannot be read; not run\n"},
        {"a program interpreter without its end", nullptr,
         [](std::string& b, const elf_layout& l) { l.put(b, l.interpreter_header + (l.wide ? 32 : 16), 4, l.word); },
         "cannot be checked: its program interpreter cannot be read; not run\n"},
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
