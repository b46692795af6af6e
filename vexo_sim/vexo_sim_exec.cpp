// vexo-sim exec: runs a program under the guard (exec_guard.cpp), so that
// every client library that the program or any process below it opens is
// the simulator library, and the program writes into the simulated registry
// instead of a real one.
//
// Three processes: this one waits and returns the command's status as soon
// as the command ends; its child, the supervisor, is the command's parent
// and a child subreaper, so that it is an ancestor of every process it
// serves, and serves them for as long as one runs; the command installs
// the filter on itself, hands the listener to the supervisor and execs.
#include "vexo_sim_exec.h"

#include "exec_guard.h"
#include "exec_library.h"
#include "sim_common.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// What the supervisor tells the waiting process.
struct report {
    int kind;  // 1: the command's process id; 2: its end
    int status;
    bool guarded;  // the filter was installed and the command run
    guard_counts counts;
};

void say(const std::string& line)
{
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Standard error is gone; the status still tells.
    }
}

// One byte with room for one descriptor beside it, for SCM_RIGHTS.
struct fd_message {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    fd_message()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    fd_message(const fd_message&) = delete;
    fd_message& operator=(const fd_message&) = delete;
};

bool send_fd(int socket, int fd)
{
    fd_message m;
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(socket, &m.msg, MSG_NOSIGNAL) == 1;
}

int receive_fd(int socket)
{
    fd_message m;
    ssize_t n;
    do
        n = recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    const cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
    if (!c || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// The command: puts itself under the filter, hands the listener over, and
// runs argv as execvp does, with the shell's statuses for what fails.
[[noreturn]] void run_command(char** argv, int socket)
{
    const int listener = install_guard_filter();
    if (listener < 0) {
        say(std::string("vexo-sim: the kernel would not put the command under the guard (a "
                        "seccomp filter with user notification, Linux 5.14 or later): ") +
            strerror(errno) + "; not run\n");
        _exit(127);
    }
    if (!send_fd(socket, listener)) {
        say(std::string("vexo-sim: cannot hand the guard to its supervisor: ") + strerror(errno) +
            "; not run\n");
        _exit(127);
    }
    close(listener);
    // The socket stays open until the exec, which closes it: a byte on it
    // tells the supervisor that the command did not run.
    execvp(argv[0], argv);
    const int error = errno;
    if (send(socket, "x", 1, MSG_NOSIGNAL) < 0) {
        // The supervisor then counts it as run; the status still tells.
    }
    say(std::string("vexo-sim: ") + argv[0] + ": " +
        (error == ENOENT && !strchr(argv[0], '/') ? "command not found" : strerror(error)) + "\n");
    _exit(error == ENOENT ? 127 : 126);
}

struct supervisor_context {
    int to_waiter;
    bool guarded;
};

void tell_end(int status, const guard_counts& counts, void* context)
{
    auto* c = static_cast<supervisor_context*>(context);
    report r{2, status, c->guarded, counts};
    if (write(c->to_waiter, &r, sizeof r) < 0) {
        // The waiting process is gone: nobody is left to tell.
    }
    close(c->to_waiter);
}

// The listener from the command, and whether the command then ran (its
// exec closed the socket) rather than said it could not (a byte).
int receive_guard(int socket, bool& ran)
{
    const int listener = receive_fd(socket);
    ran = false;
    if (listener >= 0) {
        char failed = 0;
        ssize_t n;
        do
            n = read(socket, &failed, 1);
        while (n < 0 && errno == EINTR);
        ran = n == 0;
    }
    close(socket);
    return listener;
}

// The supervisor: forks the command, takes its listener and serves it.
[[noreturn]] void supervise(char** argv, int library_fd, int to_waiter)
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        say(std::string("vexo-sim: cannot start the guard: ") + strerror(errno) + "\n");
        _exit(127);
    }
    const pid_t command = fork();
    if (command < 0) {
        say(std::string("vexo-sim: cannot start the command: ") + strerror(errno) + "\n");
        _exit(127);
    }
    if (command == 0) {
        close(to_waiter);
        close(library_fd);
        close(pair[0]);
        run_command(argv, pair[1]);
    }
    close(pair[1]);
    report started{1, static_cast<int>(command), false, {}};
    if (write(to_waiter, &started, sizeof started) < 0) {
        // The waiting process is gone; the command is still served.
    }
    // The terminal's signals are for the command; the supervisor stays as
    // long as a process under the filter may still open a file.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    bool ran = false;
    const int listener = receive_guard(pair[0], ran);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    supervisor_context context{to_waiter, ran};
    serve_guard(listener, library_fd, command, tell_end, &context);
    _exit(0);
}

// The journal's length and file before the run, to count its new lines.
struct journal_mark {
    std::string dir;
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
};

int open_journal(const std::string& dir)
{
    return open((dir + "/journal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

journal_mark mark_journal()
{
    journal_mark m;
    char dir[PATH_MAX];
    sim_state_place place;
    if (!sim_state_dir(dir, sizeof dir, &place))
        return m;
    m.dir = dir;
    m.known = true;
    const int fd = open_journal(m.dir);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        m.dev = st.st_dev;
        m.ino = st.st_ino;
        m.size = st.st_size;
    }
    if (fd >= 0)
        close(fd);
    return m;
}

// The journal lines written since the mark: one per write.
long long writes_since(const journal_mark& m)
{
    const int fd = open_journal(m.dir);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    off_t at = st.st_dev == m.dev && st.st_ino == m.ino && st.st_size >= m.size ? m.size : 0;
    long long lines = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            lines += buffer[i] == '\n';
        at += n;
    }
    close(fd);
    return lines;
}

std::string plural(unsigned long long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The end-of-run line: what the dry run did, so that it never passes for a
// real import.
void tell_dry_run(const journal_mark& m, const guard_counts& counts)
{
    std::string line = "vexo-sim: dry run: ";
    if (m.known)
        line += plural(static_cast<unsigned long long>(writes_since(m)), "write", "writes") +
                " went to the simulated registry in " + m.dir;
    else
        line += "the writes went to no simulated registry (no state directory)";
    line += ", none to a Morvane system; " +
            plural(counts.answered, "open of a client library was", "opens of a client library were") +
            " answered by the simulator";
    if (counts.refused > 0)
        line += ", " + plural(counts.refused, "open was", "opens were") + " refused";
    say(line + "\n");
}

pid_t g_command = 0;

// A stop signal sent to vexo-sim alone goes on to the command, which
// decides how to stop; the terminal's signals reach the command directly.
void pass_on(int signal_number)
{
    if (g_command > 0)
        kill(g_command, signal_number);
}

bool read_report(int fd, report& r)
{
    size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Ends as the command ended: with its status, or by its signal.
int end_as(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    const int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    prctl(PR_SET_DUMPABLE, 0);  // the command's core, if any, is its own
    raise(sig);
    return 128 + sig;
}

// Runs argv in this process, under the outer guard that answered the probe.
int run_under_outer_guard(char** argv)
{
    setenv("VEXO_SIM_EXEC", "1", 1);
    execvp(argv[0], argv);
    const int error = errno;
    say(std::string("vexo-sim: ") + argv[0] + ": " +
        (error == ENOENT && !strchr(argv[0], '/') ? "command not found" : strerror(error)) + "\n");
    return error == ENOENT ? 127 : 126;
}

// Waits for the supervisor's reports: the command's process id, to which
// a stop signal sent to vexo-sim goes on, then its end.
bool wait_for_command(int from_supervisor, report& r)
{
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    if (read_report(from_supervisor, r) && r.kind == 1) {
        g_command = static_cast<pid_t>(r.status);
        struct sigaction pass {};
        pass.sa_handler = pass_on;
        sigemptyset(&pass.sa_mask);
        pass.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &pass, nullptr);
        sigaction(SIGHUP, &pass, nullptr);
    }
    const bool ended = read_report(from_supervisor, r) && r.kind == 2;
    close(from_supervisor);
    return ended;
}

} // namespace

int exec_command(char** argv)
{
    // Under an outer guard, the probe is answered: the command runs under it.
    const int probe = open(guard_probe_path, O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
        return run_under_outer_guard(argv);
    }
    checked_file library;
    if (!open_simulator_library(library))
        return 127;
    if (setenv("VEXO_SIM_EXEC", "1", 1) != 0) {
        say(std::string("vexo-sim: cannot set VEXO_SIM_EXEC: ") + strerror(errno) + "\n");
        return 127;
    }
    const journal_mark mark = mark_journal();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        say(std::string("vexo-sim: cannot start the guard: ") + strerror(errno) + "\n");
        return 127;
    }
    fflush(nullptr);
    const pid_t supervisor = fork();
    if (supervisor < 0) {
        say(std::string("vexo-sim: cannot start the guard: ") + strerror(errno) + "\n");
        return 127;
    }
    if (supervisor == 0) {
        close(pipe_fds[0]);
        supervise(argv, library.fd, pipe_fds[1]);
    }
    close(pipe_fds[1]);
    close(library.fd);
    report r{};
    const bool ended = wait_for_command(pipe_fds[0], r);
    // The supervisor goes on while processes under the filter are left;
    // it is reaped by init, this process having ended by then.
    if (!ended) {
        say("vexo-sim: the guard's supervisor ended before the command; opens under the guard "
            "now fail\n");
        return 127;
    }
    if (r.guarded)
        tell_dry_run(mark, r.counts);
    return end_as(r.status);
}
