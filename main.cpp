// Entry point of keystow: checks the command line and drives the run's stages.
#include "main.h"

#include "cert_records.h"
#include "hints.h"
#include "reg_file_parser.h"
#include "registry_transfer.h"
#include "stop_signals.h"
#include "verbose_listings.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#ifndef KEYSTOW_VERSION
// The build system defines the project version; a build without it says so.
#define KEYSTOW_VERSION "unknown"
#endif

bool g_verbose = false;

namespace {

const char usage_text[] = "USAGE: keystow [-v] <reg_file_name> \n -v: verbose output ";

// Closes the registration file when the run ends, on every path.
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

const char help_text[] =
    "Usage: keystow FILE\n"
    "       keystow -v FILE\n"
    "       keystow -r NETID FILE\n"
    "       keystow --help | --version\n"
    "Imports the registry key of one device certificate from the Windows\n"
    "registration file FILE into the registry of a Morvane system.\n"
    "\n"
    "  keystow FILE           import FILE into the local system\n"
    "  keystow -v FILE        the same, and show what is read and sent\n"
    "  keystow -r NETID FILE  import FILE into the remote system NETID\n"
    "\n"
    "NETID is six numbers from 0 to 255 joined by dots, each of one to three\n"
    "digits, such as 5.23.1.7.1.1.\n"
    "\n"
    "Exit status:\n"
    "  0    every value was written\n"
    "  255  wrong command line\n"
    "  254  the file cannot be opened or read\n"
    "  253  not a registration file, or a file without a key line\n"
    "  252  the transfer stopped; values written before the stop stay written\n"
    "  251  the run succeeded, but its standard output could not be written\n"
    "  130  Ctrl-C (SIGINT) stopped the transfer after the value in progress;\n"
    "       129 for SIGHUP, 143 for SIGTERM; values written before stay written;\n"
    "       a second signal stops the run at once\n"
    "  127  the client library libMoVexoDll.so cannot be loaded (keystow says why)\n"
    "\n"
    "Full reference: man keystow\n";

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Prints the help or the version when either is the one argument; true then.
bool print_help_or_version(int argc, char* argv[])
{
    if (argc != 2)
        return false;
    if (strcmp(argv[1], "--help") == 0) {
        fputs(help_text, stdout);
        return true;
    }
    if (strcmp(argv[1], "--version") == 0) {
        fputs("keystow " KEYSTOW_VERSION "\n", stdout);
        return true;
    }
    return false;
}

} // namespace

static void print_arg_error(const char* s)
{
    printf("%s\n", s);
    printf("%s\n", usage_text);
    // The usage text names neither -r nor --help.
    print_arg_error_hint();
}

int check_args(int argc, char* argv[], const char** pp_reg_file, const char** pp_zelm_id)
{
    *pp_reg_file = nullptr;
    *pp_zelm_id = nullptr;
    switch (argc - 1) {
    case 1:
        if (argv[1][0] == '-') {
            print_arg_error("Error: file name missing!");
            return status_arg_error;
        }
        *pp_reg_file = argv[1];
        return 0;
    case 2:
        if (!starts_with(argv[1], "-v")) {
            print_arg_error("Error: invalid parameter ordering!");
            return status_arg_error;
        }
        g_verbose = true;
        *pp_reg_file = argv[2];
        return 0;
    case 3:
        if (!starts_with(argv[1], "-r")) {
            print_arg_error("Error: invalid parameter!");
            return status_arg_error;
        }
        *pp_zelm_id = argv[2];
        *pp_reg_file = argv[3];
        return 0;
    }
    print_arg_error("Error: invalid parameter count!");
    return status_arg_error;
}

FILE* open_reg_file(const char* path_name)
{
    FILE* f = fopen(path_name, "r");
    if (!f) {
        // In the form of perror, as one line.
        const int error = errno;
        message_line("Error, couldn't open file: ").text(strerror(error)).send();
        errno = error;
    }
    return f;
}

void verbose_print(const char* pszFmt, ...)
{
    if (!g_verbose)
        return;

    char szMessage[1024] = {0};
    va_list args;
    va_start(args, pszFmt);
    const int count = vsnprintf(szMessage, sizeof szMessage, pszFmt, args);
    va_end(args);

    if (static_cast<unsigned>(count) < sizeof szMessage)
        printf("%s", szMessage);
    else
        printf("%s \n - Text truncated to %zu characters.", szMessage, sizeof szMessage);
}

int keystow_main(int argc, char* argv[])
{
    if (print_help_or_version(argc, argv))
        return status_ok;

    const char* file_name = nullptr;
    const char* s_zelm_id = nullptr;
    if (check_args(argc, argv, &file_name, &s_zelm_id) != 0)
        return status_arg_error;

    std::unique_ptr<FILE, file_closer> f(open_reg_file(file_name));
    if (!f) {
        // A name that is not found may hold what a list of names brought
        // along unseen; any other failure is the file's, not its name's.
        const bool not_found = errno == ENOENT;
        printf("Error opening reg file <%s>! \n", file_name);
        if (not_found)
            print_file_name_hint(file_name);
        return status_file_error;
    }

    reg_cert_key cert;
    file_kind found = file_kind::other;
    reg_file_facts facts;
    const int parsed = parse_reg_file(f.get(), cert, &found, &facts);
    if (parsed == status_file_error) {
        printf("Error reading reg file <%s>! \n", file_name);
        return status_file_error;
    }
    if (parsed == status_invalid_file && facts.header_refused) {
        if (found == file_kind::other)
            print_header_line_hint(file_name, facts.first_line, facts.first_line_cut);
        else
            print_file_kind_hint(file_name, found);
    }
    if (parsed != 0)
        return parsed;
    f.reset();
    print_file_warnings(file_name, facts, cert);

    print_certificate(cert);
    return add_certificate_to_morvane(cert, s_zelm_id);
}

int close_output(FILE* out, int status)
{
    // The first failure seen names the reason; a write that failed earlier
    // during the run has left only the stream's error flag.
    bool failed = false;
    int error = 0;
    errno = 0;
    if (fflush(out) != 0) {
        failed = true;
        error = errno;
    }
    failed = failed || ferror(out) != 0;
    errno = 0;
    if (fclose(out) != 0) {
        if (error == 0)
            error = errno;
        failed = true;
    }
    if (!failed)
        return status;
    if (error == 0)
        error = stdout_flush_error();
    message_line().text("error writing standard output: ").text(strerror(error != 0 ? error : EIO)).write_now();
    return status == status_ok ? status_output_error : status;
}

#ifndef KEYSTOW_NO_ENTRY_POINT
// Gives each of descriptors 0 to 2 that is closed /dev/null open for reading
// only, so that no file opened later, one that the client library opens as
// it loads included, takes its number and receives the run's output.
// Run from .preinit_array, before any library's constructor, it uses nothing
// that needs the C library's own start-up.
static void keep_closed_outputs_closed(int, char**, char**)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int placeholder = open("/dev/null", O_RDONLY);
        if (placeholder >= 0 && placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
    }
}

__attribute__((section(".preinit_array"), used)) static void (*const keep_closed_outputs_closed_first)(
    int, char**, char**) = keep_closed_outputs_closed;

int main(int argc, char* argv[])
{
    // The registry writes are the real work: a reader that goes away must not
    // end the run half-way. Failed output is reported once, at the end.
    signal(SIGPIPE, SIG_IGN);
    int status = status_ok;
    try {
        status = keystow_main(argc, argv);
    } catch (const std::bad_alloc&) {
        // The stages report their own allocation failures; this is the last
        // line of defence, and what was written before stays written.
        message_line().text("out of memory").send();
        status = status_transfer_failed;
    } catch (const std::exception& e) {
        message_line().text("unexpected error: ").text(e.what()).send();
        status = status_transfer_failed;
    } catch (...) {
        message_line().text("unexpected error").send();
        status = status_transfer_failed;
    }
    status = close_output(stdout, status);
    // A stop signal caught at any moment of the transfer or after it, until
    // the output is out, ends the run by that signal.
    status = status_after_stop_signals(status);
    if (status > status_signal_base)
        end_by_signal(status - status_signal_base);
    return status;
}
#endif
