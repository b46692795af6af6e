// vexo-sim exec's audit module: the dynamic loader asks it before every
// search for a shared object, and it answers every libMoVexoDll* with the
// simulator library that vexo-sim checked.
//
// It stands alone, without the C library, so that the loader maps no second
// C library for its namespace, and reads its settings from the environment
// that the loader hands to its constructor. It makes its system calls
// (stat, getpid, prctl) through the kernel's own interface where that is
// known (x86-64, AArch64).
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char settings_name[] = "VEXO_SIM_AUDIT=";
const char client_prefix[] = "libMoVexoDll";

// The checked library is open at the same descriptor in the program that
// vexo-sim exec ran and, unless they closed it, in the program's children;
// those that closed it reach it through the program's own. Each path is
// taken only while it leads to the checked file.
char g_own_path[48];
char g_program_path[48];
uint64_t g_pid = 0, g_dev = 0, g_ino = 0;
bool g_configured = false;

// What the loader fails to open and names in its message, for a process in
// which neither path leads to the checked library any more.
char g_gone[] = "/vexo-sim: the checked simulator library is no longer open";

#if defined(__x86_64__)
long system_call(long number, long a, long b, long c, long d)
{
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
long system_call(long number, long a, long b, long c, long d)
{
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#else
#define VEXO_SIM_AUDIT_LIBC 1
#endif

#ifdef VEXO_SIM_AUDIT_LIBC
long stat_call(const char* path, struct stat* st)
{
    return stat(path, st);
}

void set_name(const char* name)
{
    prctl(PR_SET_NAME, name, 0, 0, 0);
}

uint64_t own_process_id()
{
    return static_cast<uint64_t>(getpid());
}
#else
long stat_call(const char* path, struct stat* st)
{
    return system_call(SYS_newfstatat, AT_FDCWD, reinterpret_cast<long>(path),
                       reinterpret_cast<long>(st), 0);
}

void set_name(const char* name)
{
    system_call(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(name), 0, 0);
}

uint64_t own_process_id()
{
    return static_cast<uint64_t>(system_call(SYS_getpid, 0, 0, 0, 0));
}
#endif

bool starts_with(const char* text, const char* prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

// Reads a decimal number ended by a colon or by the end of text; returns
// what follows, or null.
const char* read_number(const char* text, uint64_t& value)
{
    value = 0;
    const char* start = text;
    for (; *text >= '0' && *text <= '9' && text - start < 20; ++text)
        value = value * 10 + static_cast<uint64_t>(*text - '0');
    if (text == start || (*text != ':' && *text))
        return nullptr;
    return *text ? text + 1 : text;
}

// Appends text, then returns the end.
char* append(char* out, const char* text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

// Appends the decimal digits of value, then returns the end.
char* append(char* out, uint64_t value)
{
    char digits[24];
    size_t n = 0;
    for (; n == 0 || value; value /= 10)
        digits[n++] = static_cast<char>('0' + value % 10);
    while (n)
        *out++ = digits[--n];
    return out;
}

// The file vexo-sim exec ran, and the name the process would have had if it
// had been run by its path: the kernel names a process run from a
// descriptor after the descriptor's number, or after the file.
uint64_t g_program_dev = 0, g_program_ino = 0;
char g_program_name[16];

// VEXO_SIM_AUDIT=PID:FD:DEV:INO:PDEV:PINO:NAME, as vexo-sim exec sets it:
// the program's process id, the library's descriptor, the library's device
// and inode, the program's, and the program's name.
void take_settings(const char* text)
{
    uint64_t fd;
    const char* rest = read_number(text, g_pid);
    rest = rest ? read_number(rest, fd) : nullptr;
    rest = rest ? read_number(rest, g_dev) : nullptr;
    rest = rest ? read_number(rest, g_ino) : nullptr;
    rest = rest ? read_number(rest, g_program_dev) : nullptr;
    rest = rest ? read_number(rest, g_program_ino) : nullptr;
    if (!rest || g_pid > 1u << 30 || fd > 1u << 30)
        return;
    size_t n = 0;
    for (; rest[n] && n + 1 < sizeof g_program_name; ++n)
        g_program_name[n] = rest[n];
    g_program_name[n] = '\0';
    *append(append(g_own_path, "/proc/self/fd/"), fd) = '\0';
    *append(append(append(append(g_program_path, "/proc/"), g_pid), "/fd/"), fd) = '\0';
    g_configured = true;
}

bool is_file(const char* path, uint64_t dev, uint64_t ino)
{
    struct stat st;
    return stat_call(path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev &&
           static_cast<uint64_t>(st.st_ino) == ino;
}

// The loader calls the constructors of an audit module with the process's
// arguments and environment. In the program that vexo-sim exec ran (not in
// another one that it runs in its place), the process gets its own name.
__attribute__((constructor)) void read_settings(int, char**, char** env)
{
    for (char** entry = env; entry && *entry; ++entry) {
        if (starts_with(*entry, settings_name))
            take_settings(*entry + sizeof settings_name - 1);
    }
    if (g_configured && g_program_name[0] && own_process_id() == g_pid &&
        is_file("/proc/self/exe", g_program_dev, g_program_ino))
        set_name(g_program_name);
}

bool leads_to_library(const char* path)
{
    return is_file(path, g_dev, g_ino);
}

bool is_client_name(const char* name)
{
    const char* base = name;
    for (const char* p = name; *p; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return starts_with(base, client_prefix);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) unsigned int la_version(unsigned int version)
{
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

// Called with the name as asked for (LA_SER_ORIG) before any search, then
// with each place searched; a name holding a slash is opened as it is.
__attribute__((visibility("default"))) char* la_objsearch(const char* name, uintptr_t*,
                                                          unsigned int flag)
{
    if (flag != LA_SER_ORIG || !is_client_name(name))
        return const_cast<char*>(name);
    if (g_configured && leads_to_library(g_own_path))
        return g_own_path;
    if (g_configured && leads_to_library(g_program_path))
        return g_program_path;
    return g_gone;
}

} // extern "C"
