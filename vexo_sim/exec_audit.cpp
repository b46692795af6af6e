// vexo-sim exec's audit module: the dynamic loader asks it before every
// search for a shared object, and it answers every libMoVexoDll* with the
// simulator library that vexo-sim checked.
//
// It stands alone, without the C library, so that the loader maps no second
// C library for its namespace, and reads its settings from the environment
// that the loader hands to its constructor. It makes one system call, stat,
// through the kernel's own interface where that is known (x86-64, AArch64).
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

const char settings_name[] = "VEXO_SIM_AUDIT=";
const char client_prefix[] = "libMoVexoDll";

// The checked library is open at the same descriptor in the program that
// vexo-sim exec ran and, unless they closed it, in the program's children;
// those that closed it reach it through the program's own. Each path is
// taken only while it leads to the checked file.
char g_own_path[48];
char g_program_path[48];
uint64_t g_dev = 0, g_ino = 0;
bool g_configured = false;

// What the loader fails to open and names in its message, for a process in
// which neither path leads to the checked library any more.
char g_gone[] = "/vexo-sim: the checked simulator library is no longer open";

#if defined(__x86_64__)
long stat_call(const char* path, struct stat* st)
{
    long result;
    register long r10 asm("r10") = 0;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(static_cast<long>(SYS_newfstatat)), "D"(static_cast<long>(AT_FDCWD)),
                   "S"(path), "d"(st), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
long stat_call(const char* path, struct stat* st)
{
    register long x8 asm("x8") = SYS_newfstatat;
    register long x0 asm("x0") = AT_FDCWD;
    register long x1 asm("x1") = reinterpret_cast<long>(path);
    register long x2 asm("x2") = reinterpret_cast<long>(st);
    register long x3 asm("x3") = 0;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#else
long stat_call(const char* path, struct stat* st)
{
    return stat(path, st);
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

// VEXO_SIM_AUDIT=PID:FD:DEV:INO, as vexo-sim exec sets it: the program's
// process id, the library's descriptor, and the file's device and inode.
void take_settings(const char* text)
{
    uint64_t pid, fd;
    const char* rest = read_number(text, pid);
    rest = rest ? read_number(rest, fd) : nullptr;
    rest = rest ? read_number(rest, g_dev) : nullptr;
    rest = rest ? read_number(rest, g_ino) : nullptr;
    if (!rest || *rest || pid > 1u << 30 || fd > 1u << 30)
        return;
    *append(append(g_own_path, "/proc/self/fd/"), fd) = '\0';
    *append(append(append(append(g_program_path, "/proc/"), pid), "/fd/"), fd) = '\0';
    g_configured = true;
}

// The loader calls the constructors of an audit module with the process's
// arguments and environment.
__attribute__((constructor)) void read_settings(int, char**, char** env)
{
    for (char** entry = env; entry && *entry; ++entry) {
        if (starts_with(*entry, settings_name))
            take_settings(*entry + sizeof settings_name - 1);
    }
}

bool leads_to_library(const char* path)
{
    struct stat st;
    return stat_call(path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == g_dev &&
           static_cast<uint64_t>(st.st_ino) == g_ino;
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
