// Tests of vexo-sim exec: the simulator library it takes and the ones it
// refuses; every way a program, or any process below it, can open a client
// library, answered by the simulator while a recording stand-in installed
// the vendor way gets no call; the opens it refuses and the ways it fails
// closed; that nothing else changes for the program; and the command run,
// and its status given, as the shell does.
#include "sim_test_support.h"

#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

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

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

size_t journal_lines(const std::string& journal)
{
    return exists(journal) ? split_lines(read_file(journal)).size() : 0;
}

// The end-of-run line of a dry run with that many writes to the state
// directory; '*' for the opens answered.
std::string dry_line(int writes, const std::string& state, const std::string& refused = "")
{
    return "vexo-sim: dry run: " + std::to_string(writes) + (writes == 1 ? " write" : " writes") +
           " went to the simulated registry in " + state +
           ", none to a Morvane system; * answered by the simulator" + refused + "\n";
}

const std::string standin_dir = real_directory_of(STANDIN_SOURCE);

// Compiles a C program or library with the build's C compiler, without the
// build's flags: these stand for what a user runs. False after a failure,
// with the compiler's words, unless quiet.
bool compile(const std::vector<std::string>& args, bool quiet = false)
{
    std::vector<std::string> all{"-std=gnu11", "-w", "-I" VEXO_CLIENT_INCLUDE};
    all.insert(all.end(), args.begin(), args.end());
    const run_result r = run_command({}, all, VEXO_SIM_TEST_CC);
    if (!quiet) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    return r.status == 0;
}

// The errno names the programs below print, so that their output is the
// same whatever the language of the messages.
const char errno_names[] = R"(#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
static const char* errno_name(int e) {
    static char other[16];
    switch (e) {
    case ENOENT: return "ENOENT"; case ELOOP: return "ELOOP"; case ENOTDIR: return "ENOTDIR";
    case EACCES: return "EACCES"; case EPERM: return "EPERM"; case ENOSYS: return "ENOSYS";
    case EBADF: return "EBADF"; case EXDEV: return "EXDEV"; case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT"; case ENXIO: return "ENXIO"; case EISDIR: return "EISDIR";
    }
    snprintf(other, sizeof other, "errno %d", e);
    return other;
}
)";

// Builds one program of the test from its source; the path of the program.
std::string build_program(const temp_dir& tmp, const std::string& name, const std::string& source,
                          const std::vector<std::string>& extra = {})
{
    const std::string file = tmp / name;
    std::vector<std::string> args{"-o", file, "-x", "c", tmp.write(name + ".c", errno_names + source)};
    args.insert(args.end(), extra.begin(), extra.end());
    compile(args);
    return file;
}

// Runs a program to its end with its output thrown away; the raw wait
// status, to see a signal.
int wait_status_of(const std::vector<std::string>& args)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        apply_env({});
        exec_program(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

bool wait_for_file(const std::string& path)
{
    for (int i = 0; i < 400 && !exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exists(path);
}

} // namespace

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
// beside it, and never falls back to the build tree it came from: an open of
// any client library under it gives that file.
TEST(vexo_sim_exec, finds_the_library_of_an_installed_copy_and_only_there)
{
    temp_dir tmp;
    const std::string real_tmp = real_directory_of(tmp / "x");
    const std::vector<std::string> args{"exec", "sh", "-c",
                                        "exec 3</nowhere/libMoVexoDll.so && stat -L -c %d:%i /proc/self/fd/3"};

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
    EXPECT_TRUE(matches(found.err, dry_line(0, "*"))) << found.err;
    EXPECT_NE(file_id(with.library), file_id(VEXO_SIM_LIBRARY));
}

// A library that someone else could have put there or could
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
        if (c.taken) {
            EXPECT_TRUE(matches(r.err, dry_line(0, "*"))) << r.err;
        } else {
            EXPECT_EQ(r.err, "vexo-sim: " + home + "/tree: is writable by group or others; not "
                             "loaded as the simulator library (run: chmod go-w " + home + "/tree)\n");
        }
    }
}

// Below a sticky directory that anyone may write to, as /tmp, an entry of
// the user's own cannot be replaced by anyone else; and no character of a
// path is syntax to vexo-sim, which opens it by descriptors only.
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
        EXPECT_TRUE(matches(r.err, dry_line(0, "*"))) << r.err;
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


// A file renamed over the library's path after vexo-sim started changes
// nothing that the program, or a child of it, gets: the guard answers from
// the descriptor of the file it checked. sim_client ends with status 3 when
// its mark comes from the other file.
TEST(vexo_sim_exec, binds_to_the_checked_file_when_another_is_renamed_over_its_path)
{
    temp_dir tmp;
    const installed_copy copy(real_directory_of(tmp / "x") + "/prefix", true);
    const std::string other = tmp / "other.so";
    write_library_with_other_mark(other);
    ASSERT_EQ(chmod(other.c_str(), 0644), 0);
    const std::string other_bytes = read_file(other);
    const std::string state = tmp / "state";

    const run_result control = run_command(
        {{"VEXO_SIM_DIR", state}, {"LD_PRELOAD", other}}, {"write", "10"}, SIM_CLIENT);
    ASSERT_EQ(control.status, 3) << "the other file's mark is not told apart";

    const run_result r = run_command(
        {{"VEXO_SIM_DIR", state}, {"LD_PRELOAD", std::nullopt}},
        {"exec", "sh", "-c", "mv -f \"$1\" \"$2\" && \"$3\" write 10 && sh -c '\"$0\" write 10' \"$3\" && echo ran",
         "sh", other, copy.library, SIM_CLIENT},
        copy.command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran\n");
    EXPECT_TRUE(matches(r.err, dry_line(2, state))) << r.err;
    EXPECT_FALSE(exists(other)) << "not renamed";
    EXPECT_TRUE(read_file(copy.library) == other_bytes) << "the other file is not where the library was";
    EXPECT_EQ(journal_lines(state + "/journal"), 2u);
}

namespace {

// Loads the client library named by argv[2] as argv[1] says: "dlopen",
// "dlmopen" (into a new namespace), "memfd" (its bytes read into a memfd,
// which is dlopened by its /proc/self/fd path), or "default" (the calls
// already in the process, from a preload); says whether the calls come
// with the simulator's mark, then makes them as client.c does.
const char loader_source[] = R"(#include "vexo_client.h"
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
int main(int argc, char** argv) {
    void* lib = RTLD_DEFAULT;
    if (argc < 2)
        return 2;
    if (!strcmp(argv[1], "dlopen")) {
        lib = dlopen(argv[2], RTLD_NOW);
    } else if (!strcmp(argv[1], "dlmopen")) {
        lib = dlmopen(LM_ID_NEWLM, argv[2], RTLD_NOW);
    } else if (!strcmp(argv[1], "memfd")) {
        int in = open(argv[2], O_RDONLY | O_CLOEXEC), copy = memfd_create("copy", 0);
        char buffer[65536], path[64];
        ssize_t n;
        while (in >= 0 && (n = read(in, buffer, sizeof buffer)) > 0)
            if (write(copy, buffer, (size_t)n) != n)
                return 1;
        snprintf(path, sizeof path, "/proc/self/fd/%d", copy);
        lib = dlopen(path, RTLD_NOW);
    }
    if (!lib && strcmp(argv[1], "default") != 0) {
        fprintf(stderr, "loader: %s\n", dlerror());
        return 1;
    }
    vexo_i32 (*open_port)(void) = dlsym(lib, "VexoPortOpenEx");
    vexo_i32 (*local_address)(vexo_i32, ZelmAddr*) = dlsym(lib, "VexoGetLocalAddressEx");
    vexo_i32 (*write_request)(vexo_i32, ZelmAddr*, vexo_ui32, vexo_ui32, vexo_ui32, void*) =
        dlsym(lib, "VexoSyncWriteReqEx");
    vexo_i32 (*close_port)(vexo_i32) = dlsym(lib, "VexoPortCloseEx");
    if (!open_port || !local_address || !write_request || !close_port) {
        fprintf(stderr, "loader: no client calls\n");
        return 1;
    }
    puts(dlsym(lib, "vexo_sim_library_mark") ? "simulator" : "not the simulator");
    static char record[] = "SOFTWARE\\Dry\0Run\0\3\0\0\0abc";
    vexo_i32 port = open_port();
    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    int failed = !port || local_address(port, &addr) != 0;
    addr.port = SYSTEMSERVICE_REG_PORT;
    failed = write_request(port, &addr, SYSTEMSERVICE_REG_HKEYLOCALMACHINE, SYSTEMSERVICE_REG_INDEX_OFFSET,
                           sizeof record - 1, record) != 0 || failed;
    return close_port(port) != 0 || failed;
}
)";

// Runs its arguments in a child that closes every descriptor above 2 first,
// as Python's subprocess does, and ends with the child's status.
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

// Opens DIR/lib many times while a thread swaps that symbolic link between
// DIR/plain and the stand-in; counts what each open gave, by inode.
const char race_source[] = R"(#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/stat.h>
#include <unistd.h>
static char lib[4096], next[4096], plain[4096];
static const char* standin;
static atomic_int stop;
static void* swap(void* unused) {
    (void)unused;
    for (int i = 0; !atomic_load(&stop); ++i) {
        unlink(next);
        if (symlink(i % 2 ? standin : plain, next) != 0 || rename(next, lib) != 0)
            return 0;
    }
    return 0;
}
static int same(const struct stat* a, const struct stat* b) { return a->st_dev == b->st_dev && a->st_ino == b->st_ino; }
int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    standin = argv[2];
    snprintf(lib, sizeof lib, "%s/lib", argv[1]);
    snprintf(next, sizeof next, "%s/next", argv[1]);
    snprintf(plain, sizeof plain, "%s/plain", argv[1]);
    int fd = open(plain, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "plain\n", 6) != 6 || close(fd) != 0 || symlink(plain, lib) != 0)
        return 1;
    struct stat s, p, m, got;
    if (stat(standin, &s) != 0 || stat(plain, &p) != 0 || stat(argv[3], &m) != 0)
        return 1;
    pthread_t swapper;
    pthread_create(&swapper, 0, swap, 0);
    int counts[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3000; ++i) {
        fd = open(lib, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &got) != 0)
            ++counts[3];
        else
            ++counts[same(&got, &s) ? 0 : same(&got, &p) ? 1 : same(&got, &m) ? 2 : 3];
        if (fd >= 0)
            close(fd);
    }
    atomic_store(&stop, 1);
    pthread_join(swapper, 0);
    printf("stand-in %d, plain file %s, simulator %s, other %d\n", counts[0], counts[1] ? "yes" : "no",
           counts[2] ? "yes" : "no", counts[3]);
    return 0;
}
)";

// One program run under vexo-sim exec (by bash -c), with T the test's
// directory, V vexo-sim and VEXO_SIM_DIR T/state, in a mount namespace of
// its own where /usr/local/lib is a tmpfs holding the stand-in of that kind
// in the vendor layout, and the loader cache names it.
struct exec_row {
    std::string what;
    std::string standin;  // "soname" or "plain"
    std::string command;
    int status;
    std::string out;      // '*' stands for any text
    std::string err;      // likewise
    size_t writes;        // lines in the journal
    std::string setup = "";  // shell, run as root in the namespace before vexo-sim
    std::string journal = "state/journal";  // relative to T
    std::string wait_for = "";  // a file made when the program is done, after vexo-sim has ended
    std::string wait_content = "";
};

// Everything the rows need: the stand-ins, with a record each, the clients
// and loaders, in a directory that everybody may enter.
struct client_world {
    temp_dir tmp;
    std::string dir;

    client_world() : dir(real_directory_of(tmp / "x"))
    {
        EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
        for (const char* kind : {"soname", "plain"}) {
            const run_result r = run_command(
                {}, {standin_dir + "/build_standin.sh", dir + "/" + kind, dir + "/record-" + kind,
                     std::string(kind) == "soname" ? "soname" : "no-soname"},
                "/bin/bash");
            EXPECT_EQ(r.status, 0) << r.err;
        }
        const std::string client = standin_dir + "/client.c";
        compile({"-o", dir + "/client-so1", client, "-L" + dir + "/soname", "-lMoVexoDll"});
        compile({"-o", dir + "/client-plain", client, "-L" + dir + "/plain", "-lMoVexoDll"});
        compile({"-DCLIENT_DLOPEN", "-o", dir + "/client-dlopen", client, "-ldl"});
        compile({"-o", dir + "/loader", "-x", "c", tmp.write("loader.c", errno_names + std::string(loader_source)),
                 "-ldl"});
        compile({"-o", dir + "/closer", "-x", "c", tmp.write("closer.c", closer_source)});
        compile({"-o", dir + "/race", "-x", "c", tmp.write("race.c", errno_names + std::string(race_source)),
                 "-pthread"});
        compile({"-shared", "-fPIC", "-o", dir + "/audit.so", "-x", "c",
                 tmp.write("audit.c", "unsigned int la_version(unsigned int v) { return v; }\n")});
        EXPECT_EQ(mkdir((dir + "/race-dir").c_str(), 0755), 0);
    }

    std::string recorded() const
    {
        std::string calls;
        for (const char* kind : {"soname", "plain"})
            if (exists(dir + "/record-" + kind))
                calls += read_file(dir + "/record-" + kind);
        return calls;
    }

    void forget()
    {
        namespace fs = std::filesystem;
        for (const std::string name : {"record-soname", "record-plain", "state", "img", "after", "bg-done"})
            fs::remove_all(dir + "/" + name);
    }

    run_result run(const exec_row& row) const
    {
        // The machine's /var/cache/ldconfig, or the directory that would
        // hold it, stays as it is: ldconfig writes its own cache there.
        const std::string machine =
            "set -e\n"
            // A machine's own /etc/ld.so.preload (one with the real library
            // named in it) stays out of the rows but the one that sets it.
            "if [ -e /etc/ld.so.preload ]; then\n"
            "  : >\"$T/no-preload\" && mount --bind \"$T/no-preload\" /etc/ld.so.preload\n"
            "fi\n"
            "mount -t tmpfs -o mode=755 keystow-standin /usr/local/lib\n"
            "cp -P \"$T/$K\"/libMoVexoDll.so* /usr/local/lib/\n"
            "if [ ! -e \"$T/cache-$K\" ]; then\n"
            "  if [ -d /var/cache/ldconfig ]; then mount -t tmpfs -o mode=700 keystow-ldc /var/cache/ldconfig\n"
            "  else mount -t tmpfs -o mode=755 keystow-ldc /var/cache; fi\n"
            "  ldconfig -C \"$T/cache-$K\"\n"
            "fi\n"
            "mount --bind \"$T/cache-$K\" /etc/ld.so.cache\n"
            "eval \"$SETUP\"\n"
            "exec \"$V\" exec bash -c \"$CMD\"\n";
        return run_command({{"T", dir}, {"K", row.standin}, {"V", VEXO_SIM_COMMAND}, {"L", VEXO_SIM_LIBRARY},
                            {"SETUP", row.setup},
                            {"CMD", row.command}, {"VEXO_SIM_DIR", dir + "/state"},
                            {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
                           {"-m", "--propagation", "private", "/bin/sh", "-c", machine, "sh"},
                           "/usr/bin/unshare");
    }
};

std::string python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "";
}

} // namespace

// Every way a program, or any process below it, opens a client library under
// vexo-sim exec gives it the simulator: the write lands in the simulated
// journal and the stand-in installed the vendor way in /usr/local/lib, which
// the loader finds there, gets no call.
TEST(vexo_sim_exec, answers_every_client_library_open_below_it_with_the_simulator)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace with a stand-in in /usr/local/lib";
    if (run_forked([] { _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1); }).status != 0)
        GTEST_SKIP() << "cannot make a mount namespace here (no CAP_SYS_ADMIN)";
    client_world w;
    const std::string state = w.dir + "/state";
    const std::string dry1 = dry_line(1, state);
    // The namespace is made as the rows need: the loader finds the stand-in,
    // shown by its listing, which runs no code of any library.
    const run_result listing =
        w.run({"the loader's listing", "soname", "", 0, "", "", 0,
               "LD_TRACE_LOADED_OBJECTS=1 \"$T/client-so1\" >&2; exit 0"});
    ASSERT_NE(listing.err.find("libMoVexoDll.so.1 => /usr/local/lib/libMoVexoDll.so.1 ("), std::string::npos)
        << listing.err;

    const std::string flock = "exec N>\"$T/lock\"; flock -n N && \"$T/client-so1\"";
    const std::string image =
        "img=$T/img; mkdir -p \"$img/usr/local/lib\" \"$img/state\" \"$img/etc\" \"$img/var/cache/ldconfig\"\n"
        "cp -P /usr/local/lib/libMoVexoDll.so* \"$img/usr/local/lib/\"\n"
        // The simulator's own libraries too: a sanitizer build's need its runtime.
        "for f in $(ldd \"$T/client-so1\" \"$L\" | grep -o '/[^ ]*' | grep -v -e libMoVexoDll -e ':$'); do\n"
        "  cp -L --parents \"$f\" \"$img\"; done\n"
        "cp \"$T/client-so1\" \"$img/client\"\n"
        "echo /usr/local/lib >\"$img/etc/ld.so.conf\"\n"
        "ldconfig -r \"$img\"\n";
    std::vector<exec_row> rows = {
        {"needed by its soname (DT_NEEDED)", "soname", "\"$T/client-so1\"", 0, "", dry1, 1},
        {"needed by its name, a stand-in without a soname", "plain", "\"$T/client-plain\"", 0, "", dry1, 1},
        {"dlopen by name", "soname", "\"$T/client-dlopen\" libMoVexoDll.so.1", 0, "", dry1, 1},
        {"dlopen by path", "soname", "\"$T/client-dlopen\" /usr/local/lib/libMoVexoDll.so", 0, "", dry1, 1},
        {"dlmopen (LM_ID_NEWLM) by name", "soname", "\"$T/loader\" dlmopen libMoVexoDll.so.1", 0,
         "simulator\n", dry1, 1},
        {"dlmopen (LM_ID_NEWLM) by path", "soname",
         "\"$T/loader\" dlmopen /usr/local/lib/libMoVexoDll.so.1.0.0", 0, "simulator\n", dry1, 1},
        {"LD_PRELOAD set by a child", "soname",
         "LD_PRELOAD=/usr/local/lib/libMoVexoDll.so.1 \"$T/loader\" default", 0, "simulator\n", dry1, 1},
        {"/etc/ld.so.preload naming the stand-in", "soname",
         "echo /usr/local/lib/libMoVexoDll.so.1 >/etc/ld.so.preload && \"$T/loader\" default", 0,
         "simulator\n", dry1, 1,
         "mount -t tmpfs keystow-etc \"$T/etc-layers\"; mkdir \"$T/etc-layers/u\" \"$T/etc-layers/w\"\n"
         "mount -t overlay keystow-etc -o \"lowerdir=/etc,upperdir=$T/etc-layers/u,workdir=$T/etc-layers/w\" /etc"},
        {"a child that closes every descriptor", "soname", "\"$T/closer\" \"$T/client-so1\"", 0, "", dry1, 1},
        // Without VEXO_SIM_EXEC, the simulator says where the writes go.
        // (A sanitizer build's simulator needs its ASAN_OPTIONS still.)
        {"env -i", "soname",
         "env -i ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS} VEXO_SIM_DIR=\"$VEXO_SIM_DIR\" \"$T/client-so1\"", 0, "",
         "libMoVexoDll (Vexo simulator): this program writes to the simulated registry in " + state +
             ", not to a Morvane system\n" + dry1,
         1},
        // (A sanitizer build's leak check needs the /proc that the image lacks.)
        {"a chroot without /proc", "soname",
         "env ${ASAN_OPTIONS:+ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0} VEXO_SIM_DIR=/state chroot \"$T/img\" /client",
         0, "",
         // where the sanitizer runtime warns first that it cannot read /proc
         std::string(getenv("ASAN_OPTIONS") ? "*" : "") + dry_line(0, state), 1, image, "img/state/journal"},
        {"a child that sets its own LD_AUDIT", "soname", "LD_AUDIT=\"$T/audit.so\" \"$T/client-so1\"", 0, "",
         dry1, 1},
        {"a background job that outlives the command", "soname",
         "( sleep 0.5; \"$T/client-so1\"; touch \"$T/bg-done\" ) >/dev/null 2>&1 &", 0, "",
         dry_line(0, state), 1, "", "state/journal", "bg-done"},
        {"a copy under another name (libvx.so), same soname", "soname", "\"$T/client-dlopen\" \"$T/libvx.so\"",
         0, "", dry1, 1, "cp /usr/local/lib/libMoVexoDll.so.1.0.0 \"$T/libvx.so\""},
        {"a link under another name to a stand-in without a soname", "plain",
         "\"$T/client-dlopen\" \"$T/libvx-link.so\"", 0, "", dry1, 1,
         "ln -sfn /usr/local/lib/libMoVexoDll.so.1.0.0 \"$T/libvx-link.so\""},
        {"a memfd copy, dlopened by /proc/self/fd", "soname", "\"$T/loader\" memfd /usr/local/lib/libMoVexoDll.so.1",
         0, "simulator\n", dry1, 1},
        {"a vexo-sim exec inside", "soname", "\"$V\" exec \"$T/client-so1\"", 0, "", dry1, 1},
        {"a link swapped between a plain file and the stand-in while it is opened", "soname",
         "\"$T/race\" \"$T/race-dir\" /usr/local/lib/libMoVexoDll.so.1.0.0 " + std::string(VEXO_SIM_LIBRARY), 0,
         "stand-in 0, plain file yes, simulator yes, other 0\n", dry_line(0, state), 0,
         "rm -f \"$T/race-dir\"/*"},
        // The supervisor gone, every open under the filter fails: the loader
        // cannot even find the C library.
        {"the supervisor killed by the command", "soname",
         "p=$PPID; kill -9 $p; while read -r s </proc/$p/stat && [[ $s != *\") Z \"* ]]; do :; done 2>/dev/null; "
         "\"$T/client-so1\"; echo $? >\"$T/after\"",
         127, "", "*vexo-sim: the guard's supervisor ended before the command; opens under the guard now fail\n*",
         0, "", "state/journal", "after", "127\n"},
    };
    for (const int fd : {3, 9, 100, 101, 1023}) {
        std::string command = flock;
        for (size_t at = command.find('N'); at != std::string::npos; at = command.find('N'))
            command.replace(at, 1, std::to_string(fd));
        rows.push_back({"the flock idiom on descriptor " + std::to_string(fd), "soname", command, 0, "", dry1, 1});
    }
    if (!python().empty()) {
        const std::string script = " \"" + standin_dir + "/ctypes_client.py\"";
        rows.push_back({"Python ctypes, by path", "soname",
                        python() + script + " /usr/local/lib/libMoVexoDll.so.1", 0, "", dry1, 1});
        rows.push_back({"Python ctypes, by ctypes.util.find_library", "soname", python() + script, 0, "", dry1, 1});
    } else {
        std::cout << "note: no /usr/bin/python3 here, so the ctypes rows are not part of this run\n";
    }
    // A 32-bit client asking for a client library is refused, one line, where
    // the machine builds one.
    if (compile({"-m32", "-DCLIENT_DLOPEN", "-o", w.dir + "/client32", standin_dir + "/client.c", "-ldl"}, true))
        rows.push_back({"a 32-bit client", "soname", "\"$T/client32\" /usr/local/lib/libMoVexoDll.so.1", 1, "",
                        "vexo-sim: process * (client32): is a program of another kind than the simulator "
                        "(32-bit, say) and asked for a client library (/usr/local/lib/libMoVexoDll.so.1); "
                        "refused, it is never given the real one\n*" +
                            dry_line(0, state, ", 1 open was refused"),
                        0});
    else
        std::cout << "note: " VEXO_SIM_TEST_CC " -m32 builds no program here, so the 32-bit client row is "
                     "not part of this run\n";
    ASSERT_EQ(mkdir((w.dir + "/etc-layers").c_str(), 0700), 0);

    for (const exec_row& row : rows) {
        SCOPED_TRACE(row.what);
        w.forget();
        const run_result r = w.run(row);
        if (!row.wait_for.empty()) {
            EXPECT_TRUE(wait_for_file(w.dir + "/" + row.wait_for)) << "the program never ended";
            if (!row.wait_content.empty()) {
                EXPECT_EQ(read_file(w.dir + "/" + row.wait_for), row.wait_content);
            }
        }
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_TRUE(matches(r.out, row.out)) << r.out;
        EXPECT_TRUE(matches(r.err, row.err)) << r.err;
        if (row.writes > 0 && row.wait_for.empty()) {
            EXPECT_EQ(r.err.find("; 0 opens of a client library"), std::string::npos) << r.err;
        }
        EXPECT_EQ(count_of(r.err, "vexo-sim: process "), row.err.find("vexo-sim: process") == 0 ? 1u : 0u);
        EXPECT_EQ(journal_lines(w.dir + "/" + row.journal), row.writes);
        EXPECT_EQ(w.recorded(), "");
    }
    w.forget();
}

namespace {

// The calls that would open a file around the filter.
const char around_source[] = R"(#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(void) {
    char params[120] = {0}, handle[64] = {0};
    long r = syscall(SYS_io_uring_setup, 1, params);
    printf("io_uring_setup %s\n", r >= 0 ? "answered" : errno_name(errno));
    handle[0] = 8;
    r = syscall(SYS_open_by_handle_at, AT_FDCWD, handle, O_RDONLY);
    printf("open_by_handle_at %s\n", r >= 0 ? "answered" : errno_name(errno));
    return 0;
}
)";

// Puts itself under a filter that makes seccomp() fail with EINVAL, as a
// kernel or container that will not install one, then runs its arguments.
const char no_seccomp_source[] = R"(#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(int argc, char** argv) {
    (void)argc;
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {4, f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return 2;
    execv(argv[1], argv + 1);
    return 2;
}
)";

// Opens each argument through the i386 system-call ABI (int 0x80), which a
// 64-bit x86 program may use too.
const char i386_source[] = R"(#include <string.h>
#include <sys/mman.h>
int main(int argc, char** argv) {
    char* path = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (path == MAP_FAILED)
        return 2;
    for (int i = 1; i < argc; ++i) {
        strncpy(path, argv[i], 4095);
        long r;
        __asm__ volatile("int $0x80" : "=a"(r) : "a"(5L), "b"(path), "c"(0L), "d"(0L)
                         : "memory", "r8", "r9", "r10", "r11");
        printf("%s\n", r >= 0 ? "opened" : errno_name((int)-r));
    }
    return 0;
}
)";

// Makes itself non-dumpable, so that a supervisor without CAP_SYS_PTRACE
// cannot read its memory, then opens its argument.
const char undumpable_source[] = R"(#include <fcntl.h>
#include <sys/prctl.h>
int main(int argc, char** argv) {
    if (argc < 2 || prctl(PR_SET_DUMPABLE, 0) != 0)
        return 2;
    int fd = open(argv[1], O_RDONLY);
    printf("%s\n", fd >= 0 ? "opened" : errno_name(errno));
    return 0;
}
)";

} // namespace

// What would open around the filter is refused; where the kernel will not
// put the command under the guard, nothing runs; a program of another ABI
// asking for a client library is refused with one line for its process.
TEST(vexo_sim_exec, refuses_what_goes_around_it_and_runs_nothing_unguarded)
{
    temp_dir tmp;
    const std::string state = tmp / "state";
    const std::string ran = tmp / "ran";
    struct test_case {
        std::string what;
        std::vector<std::string> args;  // the program started, then its arguments
        int status;
        std::string out;
        std::string err;  // '*' stands for any text
    };
    std::vector<test_case> cases = {
        {"io_uring_setup and open_by_handle_at",
         {VEXO_SIM_COMMAND, "exec", build_program(tmp, "around", around_source)}, 0,
         "io_uring_setup ENOSYS\nopen_by_handle_at EPERM\n", dry_line(0, state)},
        {"a kernel that will not install the filter",
         {build_program(tmp, "no_seccomp", no_seccomp_source), VEXO_SIM_COMMAND, "exec", "/bin/sh", "-c",
          "touch \"$0\"", ran},
         127, "",
         "vexo-sim: the kernel would not put the command under the guard (a seccomp filter with user "
         "notification, Linux 5.14 or later): Invalid argument; not run\n"},
    };
#if defined(__x86_64__)
    const std::string i386 = build_program(tmp, "i386open", i386_source);
    if (run_command({}, {"/dev/null"}, i386).out == "opened\n")
        cases.push_back({"a client library asked for through the i386 ABI, twice",
                         {VEXO_SIM_COMMAND, "exec", i386, "/dev/null", "/nowhere/libMoVexoDll.so.1",
                          "/usr/local/lib/libMoVexoDll.so"},
                         0, "opened\nEACCES\nEACCES\n",
                         "vexo-sim: process * (i386open): is a program of another kind than the simulator "
                         "(32-bit, say) and asked for a client library (/nowhere/libMoVexoDll.so.1); refused, "
                         "it is never given the real one\n" +
                             dry_line(0, state, ", 2 opens were refused")});
    else
        std::cout << "note: this kernel runs no i386 system calls, so that row is not part of this run\n";
#endif
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r = run_command({{"VEXO_SIM_DIR", state}},
                                         std::vector<std::string>(c.args.begin() + 1, c.args.end()), c.args[0]);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(matches(r.err, c.err)) << r.err;
        EXPECT_EQ(count_of(r.err, "vexo-sim: process "), c.err.find("vexo-sim: process") == 0 ? 1u : 0u);
        EXPECT_FALSE(exists(ran)) << "the command ran";
    }
}

// Where the supervisor cannot read the caller's memory (a process that made
// itself non-dumpable, under a vexo-sim without CAP_SYS_PTRACE), the open
// fails, with one line; as root the supervisor can still read it, so as
// root this runs vexo-sim as uid 65534.
TEST(vexo_sim_exec, refuses_the_opens_of_a_process_whose_memory_it_cannot_read)
{
    temp_dir tmp;
    const std::string dir = real_directory_of(tmp / "x");
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string program = build_program(tmp, "undumpable", undumpable_source);
    const std::string state = dir + "/state";
    std::string command = VEXO_SIM_COMMAND;
    std::vector<std::string> args{"exec", program, "/dev/null"};
    if (geteuid() == 0) {
        const std::vector<std::string> as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups",
                                                 VEXO_SIM_COMMAND, "exec"};
        std::vector<std::string> probe = as_nobody;
        probe.push_back("/bin/true");
        const run_result reach = run_command({}, probe, "/usr/bin/setpriv");
        if (reach.status != 0) {
            std::cout << "note: uid 65534 cannot run this build's vexo-sim exec here (status " << reach.status
                      << ": " << reach.err << "), so the unreadable-memory row is not part of this run\n";
            return;
        }
        command = "/usr/bin/setpriv";
        args = as_nobody;
        args.insert(args.end(), {program, "/dev/null"});
    }
    const run_result r = run_command({{"VEXO_SIM_DIR", state}}, args, command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "EACCES\n");
    EXPECT_TRUE(matches(r.err, "vexo-sim: process * (undumpable): its memory cannot be read (*), so its opens "
                               "are refused\n" +
                                   dry_line(0, state, ", 1 open was refused")))
        << r.err;
    // Run directly, it opens the file.
    EXPECT_EQ(run_command({}, {"/dev/null"}, program).out, "opened\n");
}

namespace {

// A list of opens in the directory argv[1] (made by the test), each result
// printed: the errno name, or the file's type, inode and open flags, so that
// its output under vexo-sim exec can be compared with its output run
// directly.
const char opens_source[] = R"(#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
static void show(const char* what, int fd) {
    struct stat st;
    if (fd < 0) {
        printf("%s: %s\n", what, errno_name(errno));
        return;
    }
    if (fstat(fd, &st) != 0) {
        printf("%s: fstat %s\n", what, errno_name(errno));
        return;
    }
    const char* type = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "dir" : S_ISCHR(st.st_mode) ? "chr"
                       : S_ISFIFO(st.st_mode) ? "fifo" : S_ISLNK(st.st_mode) ? "link" : "other";
    int flags = fcntl(fd, F_GETFL), cloexec = fcntl(fd, F_GETFD) & FD_CLOEXEC;
    printf("%s: %s %lu access %d%s%s%s\n", what, type, (unsigned long)st.st_ino, flags & O_ACCMODE,
           flags & O_NONBLOCK ? " nonblock" : "", flags & O_PATH ? " path" : "", cloexec ? " cloexec" : "");
    close(fd);
}
int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    char p[4096], q[4096];
#define AT(name) (snprintf(p, sizeof p, "%s/%s", argv[1], name), p)
    show("a missing file", open(AT("missing"), O_RDONLY));
    show("O_NOFOLLOW on a symbolic link", open(AT("link"), O_RDONLY | O_NOFOLLOW));
    show("a symbolic link followed", open(AT("link"), O_RDONLY));
    show("O_DIRECTORY on a file", open(AT("file"), O_RDONLY | O_DIRECTORY));
    show("a file without read permission", open(AT("unreadable"), O_RDONLY));
    show("an empty path", open("", O_RDONLY));
    show("a directory", open(AT("sub"), O_RDONLY | O_DIRECTORY));
    int dir = open(AT("sub"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    show("a relative path through a dirfd", openat(dir, "inner", O_RDONLY | O_CLOEXEC));
    show("a relative path climbing from a dirfd", openat(dir, "../file", O_RDONLY));
    show("a descriptor that is not open as dirfd", openat(999, "inner", O_RDONLY));
    struct open_how how = {.flags = O_RDONLY, .resolve = RESOLVE_BENEATH};
    show("openat2 RESOLVE_BENEATH climbing", (int)syscall(SYS_openat2, dir, "../file", &how, sizeof how));
    show("O_PATH of a symbolic link", open(AT("link"), O_PATH | O_NOFOLLOW));
    show("O_PATH of a file", open(AT("file"), O_PATH | O_CLOEXEC));
    show("O_PATH|O_DIRECTORY of a file named as a client library", open(AT("libMoVexoDll.so"), O_PATH | O_DIRECTORY));
    show("O_NONBLOCK asked for", open(AT("file"), O_RDONLY | O_NONBLOCK));
    int file = open(AT("file"), O_RDONLY);
    snprintf(q, sizeof q, "/proc/self/fd/%d", file);
    show("/proc/self/fd/N", open(q, O_RDONLY));
    dup2(file, 0);
    show("/dev/stdin", open("/dev/stdin", O_RDONLY));
    show("/dev/null", open("/dev/null", O_RDONLY));
    umask(027);
    unlink(AT("created"));
    int created = open(AT("created"), O_CREAT | O_RDONLY, 0666);
    struct stat st;
    printf("O_CREAT|O_RDONLY under umask 027: mode %o\n", created >= 0 && fstat(created, &st) == 0 ? st.st_mode & 07777 : 0);
    /* A FIFO waits for its writer, which comes 200 ms later. */
    pid_t writer = fork();
    if (writer == 0) {
        usleep(200000);
        int w = open(AT("fifo"), O_WRONLY);
        _exit(w >= 0 && write(w, "bytes", 5) == 5 ? 0 : 1);
    }
    int fifo = open(AT("fifo"), O_RDONLY);
    char got[16] = "";
    ssize_t n = fifo >= 0 ? read(fifo, got, sizeof got - 1) : -1;
    printf("a FIFO opened for reading: %s\n", n > 0 ? got : n == 0 ? "end of file" : errno_name(errno));
    waitpid(writer, 0, 0);
    return 0;
}
)";

} // namespace

// Every open a program makes under vexo-sim exec gives what the kernel would
// have given it: errors, flags, the file reached, a FIFO that waits for its
// writer, the caller's umask and its own descriptors.
TEST(vexo_sim_exec, changes_nothing_else_for_the_program)
{
    temp_dir tmp;
    const std::string dir = real_directory_of(tmp / "x");
    const std::string program = build_program(tmp, "opens", opens_source);
    tmp.write("file", "file\n");
    tmp.write("unreadable", "secret\n");
    ASSERT_EQ(chmod((tmp / "unreadable").c_str(), 0), 0);
    ASSERT_EQ(symlink("file", (tmp / "link").c_str()), 0);
    ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
    tmp.write("sub/inner", "inner\n");
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    tmp.write("libMoVexoDll.so", "not a library\n");
    const run_result direct = run_command({}, {dir}, program);
    ASSERT_EQ(direct.status, 0) << direct.err;
    for (const std::string line :
         {"a missing file: ENOENT", "O_NOFOLLOW on a symbolic link: ELOOP", "O_DIRECTORY on a file: ENOTDIR",
          "a descriptor that is not open as dirfd: EBADF", "openat2 RESOLVE_BENEATH climbing: EXDEV",
          "O_CREAT|O_RDONLY under umask 027: mode 640", "a FIFO opened for reading: bytes",
          "O_PATH|O_DIRECTORY of a file named as a client library: ENOTDIR"})
        EXPECT_NE(direct.out.find(line + "\n"), std::string::npos) << line << " in:\n" << direct.out;
    const run_result guarded = run_command({{"VEXO_SIM_DIR", tmp / "state"}}, {"exec", program, dir});
    EXPECT_EQ(guarded.status, 0);
    EXPECT_EQ(guarded.out, direct.out);
    EXPECT_TRUE(matches(guarded.err, dry_line(0, tmp / "state"))) << guarded.err;
}

// A process below the command that dropped privileges gets under the guard
// no file it could not open on its own: root's file of mode 0600, which root
// reads.
TEST(vexo_sim_exec, gives_a_process_that_dropped_privileges_only_what_it_could_open)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to drop to uid 65534";
    temp_dir tmp;
    const std::string secret = tmp.write("secret", "secret\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    struct test_case {
        const char* what;
        std::string command;
        std::string out;
        std::string err;
    };
    const test_case cases[] = {
        {"root", "cat \"$0\"", "secret\n", ""},
        {"uid 65534", "setpriv --reuid=65534 --regid=65534 --clear-groups cat \"$0\" || echo refused", "refused\n",
         "cat: " + secret + ": Permission denied\n"},
        {"uid 65534, through a descriptor of root's in /proc",
         "exec 3<\"$0\"; setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cat /proc/self/fd/3 "
         "2>/dev/null || echo refused'",
         "refused\n", ""},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        const run_result r =
            run_command({{"VEXO_SIM_DIR", tmp / "state"}}, {"exec", "sh", "-c", c.command, secret});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(matches(r.err, c.err + dry_line(0, tmp / "state"))) << r.err;
    }
}

// vexo-sim exec finds and runs the command as execvp does, with the shell's
// statuses for what it cannot run, and ends as the command ended.
TEST(vexo_sim_exec, runs_the_command_as_the_shell_does)
{
    temp_dir tmp;
    const std::string dir = real_directory_of(tmp / "x");
    const std::string state = dir + "/state";
    const std::string unrunnable = tmp.write("unrunnable", "echo ran\n");
    ASSERT_EQ(chmod(unrunnable.c_str(), 0644), 0);
    const std::string plain_script = tmp.write("plain", "echo \"ran [$1]\"\n");
    ASSERT_EQ(chmod(plain_script.c_str(), 0755), 0);
    const std::string with_line = tmp.write("with_line", "#!/bin/sh\necho \"ran [$0] [$1]\"\n");
    ASSERT_EQ(chmod(with_line.c_str(), 0755), 0);
    struct test_case {
        const char* what;
        std::vector<std::string> command;
        int status;
        std::string out;
        std::string err;  // '*' stands for any text
    };
    const test_case cases[] = {
        {"a command that is not there", {"no-such-command-for-vexo-sim"}, 127, "",
         "vexo-sim: no-such-command-for-vexo-sim: command not found\n"},
        {"a path that is not there", {dir + "/missing"}, 127, "",
         "vexo-sim: " + dir + "/missing: No such file or directory\n"},
        {"a script of mode 0644, by its path", {unrunnable}, 126, "",
         "vexo-sim: " + unrunnable + ": Permission denied\n"},
        {"a script of mode 0644, through PATH", {"unrunnable"}, 126, "", "vexo-sim: unrunnable: Permission denied\n"},
        {"a directory", {dir}, 126, "", "vexo-sim: " + dir + ": Permission denied\n"},
        {"a script without #!, run through /bin/sh", {"plain", "x"}, 0, "ran [x]\n", dry_line(0, state)},
        {"a script with #!, by the kernel", {"with_line", "x"}, 0, "ran [" + dir + "/with_line] [x]\n",
         dry_line(0, state)},
        {"the arguments as they are", {"printf", "[%s]", "a b", "", "--help"}, 0, "[a b][][--help]",
         dry_line(0, state)},
        {"the command's status", {"sh", "-c", "exit 3"}, 3, "", dry_line(0, state)},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const run_result r =
            run_command({{"VEXO_SIM_DIR", state}, {"PATH", dir + ":/usr/bin:/bin"}}, args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(matches(r.err, c.err)) << r.err;
    }
    // Killed by a signal, the command makes vexo-sim end by the same one.
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        const int status =
            wait_status_of({VEXO_SIM_COMMAND, "exec", "sh", "-c", "kill -" + std::to_string(sig) + " $$"});
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    }
}

// A long run of short processes, each opening files as it starts, does not
// use up the supervisor's descriptors, even under a low limit of them.
TEST(vexo_sim_exec, serves_many_short_processes_under_a_low_descriptor_limit)
{
    temp_dir tmp;
    const run_result r = run_command(
        {{"VEXO_SIM_DIR", tmp / "state"}},
        {"-c", "ulimit -n 48 && exec \"$0\" exec sh -c 'for i in $(seq 150); do cat /dev/null || exit 1; done; echo served'",
         VEXO_SIM_COMMAND},
        "/bin/sh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "served\n");
}

// The client libraries that /etc/ld.so.preload names, which the loader of
// every process opens first (none, but on a machine that preloads one).
size_t preloaded_client_libraries()
{
    std::ifstream preload("/etc/ld.so.preload");
    std::string word;
    size_t n = 0;
    while (preload >> word)
        n += word.substr(word.rfind('/') + 1).compare(0, 12, "libMoVexoDll") == 0;
    return n;
}

// The count of answered opens in the end-of-run line: where a client
// library is preloaded, every process opens it too, or finds it loaded by
// its soname, so that the count is the machine's, matched by a pattern.
std::string answered(size_t n, size_t preloaded)
{
    if (preloaded > 0)
        return "* open* of a client library *";
    return std::to_string(n) + (n == 1 ? " open of a client library was" : " opens of a client library were");
}

// The end-of-run line counts the writes that the run added to the journal,
// and the opens of a client library the simulator answered.
TEST(vexo_sim_exec, tells_at_the_end_what_the_dry_run_wrote)
{
    const size_t k = preloaded_client_libraries();
    temp_dir tmp;
    const std::string state = tmp / "state";
    const std::string client = SIM_CLIENT;
    struct test_case {
        const char* what;
        std::vector<std::string> command;
        std::string err;
        size_t journal;  // lines in the journal after the run
    };
    const std::string none_reached = ", none to a Morvane system; ";
    const test_case cases[] = {
        {"nothing written, no state directory yet", {"true"},
         "vexo-sim: dry run: 0 writes went to the simulated registry in " + state + none_reached +
             answered(0, k) + " answered by the simulator\n",
         0},
        {"one write", {client, "write", "10"},
         "vexo-sim: dry run: 1 write went to the simulated registry in " + state + none_reached +
             answered(1, k) + " answered by the simulator\n",
         1},
        {"three writes by two processes, after the one before",
         {"sh", "-c", "\"$0\" write 10 write 10 && \"$0\" write 10", client},
         "vexo-sim: dry run: 3 writes went to the simulated registry in " + state + none_reached +
             answered(2, k) + " answered by the simulator\n",
         4},
    };
    for (const test_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"exec"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const run_result r = run_command({{"VEXO_SIM_DIR", state}}, args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(matches(r.err, c.err)) << r.err;
        EXPECT_EQ(journal_lines(state + "/journal"), c.journal);
    }
}
