// vexo-sim exec's guard. The kernel hands every read-only open of a process
// under the filter to the supervisor (seccomp user notification). The
// supervisor reads the path from the caller, takes on the caller's
// credentials, root and working directory, opens the file itself and looks
// at what it opened: a client library (by the name asked for, by the name
// of the file reached, or by its ELF soname) is answered with a fresh
// descriptor of the simulator library, anything else with the descriptor it
// opened. What was checked is what the caller gets; the kernel never
// repeats a lookup that the caller could change in between.
#include "exec_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <elf.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

const char guard_probe_path[] = "/proc/self/fd/-/libMoVexoDll.so.guard-probe";

namespace {

const char client_prefix[] = "libMoVexoDll";

// ---- The filter ----------------------------------------------------------

enum call_kind { call_open, call_openat, call_openat2, call_other };

// One system-call ABI: its audit arch and the numbers of the calls that
// open by name, and of those that would open around the filter.
struct abi {
    uint32_t arch;
    uint32_t bit;  // set in every number of the ABI (x32)
    int open, openat, openat2;
    std::vector<int> refused;  // io_uring_setup, open_by_handle_at, uselib
    bool arm_flags;            // 32-bit ARM numbers some open flags otherwise
};

const std::vector<abi>& machine_abis()
{
    static const std::vector<abi> abis = {
#if defined(__x86_64__)
        {AUDIT_ARCH_X86_64, 0, 2, 257, 437, {425, 304, 134}, false},
        {AUDIT_ARCH_X86_64, 0x40000000u, 2, 257, 437, {425, 304}, false},
        {AUDIT_ARCH_I386, 0, 5, 295, 437, {425, 342, 86}, false},
#elif defined(__aarch64__)
        {AUDIT_ARCH_AARCH64, 0, -1, 56, 437, {425, 265}, false},
        {AUDIT_ARCH_ARM, 0, 5, 322, 437, {425, 371, 86}, true},
#else
#error "vexo-sim exec's guard knows the system calls of x86-64 and AArch64 only"
#endif
    };
    return abis;
}

call_kind kind_of_call(uint32_t arch, int nr, const abi** which)
{
    for (const abi& a : machine_abis()) {
        if (a.arch != arch)
            continue;
        if (a.bit ? !(static_cast<uint32_t>(nr) & a.bit) : (static_cast<uint32_t>(nr) & 0x40000000u))
            continue;
        const int n = static_cast<int>(static_cast<uint32_t>(nr) & ~a.bit);
        *which = &a;
        if (n == a.open)
            return call_open;
        if (n == a.openat)
            return call_openat;
        if (n == a.openat2)
            return call_openat2;
        return call_other;
    }
    return call_other;
}

sock_filter statement(uint16_t code, uint32_t k)
{
    return sock_filter{code, 0, 0, k};
}

sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf)
{
    return sock_filter{code, jt, jf, k};
}

const uint32_t low_word_of_arg[6] = {
    offsetof(seccomp_data, args[0]), offsetof(seccomp_data, args[1]),
    offsetof(seccomp_data, args[2]), offsetof(seccomp_data, args[3]),
    offsetof(seccomp_data, args[4]), offsetof(seccomp_data, args[5])};

// Appends the instructions of one ABI, entered with the system-call number
// in the accumulator: read-only opens (open and openat with an access mode
// other than write-only or read-write; every openat2, whose flags are in
// memory) go to the supervisor; the calls that open around the filter fail.
// An open with O_DIRECTORY or O_PATH passes: it gives no descriptor that a
// library could be read or mapped from, and a shell or a build makes many.
void append_abi(std::vector<sock_filter>& f, const abi& a)
{
    const uint32_t notify = SECCOMP_RET_USER_NOTIF;
    const uint32_t allow = SECCOMP_RET_ALLOW;
    auto flag_checked = [&](int nr, int flags_arg) {
        if (nr < 0)
            return;
        const uint32_t directory = a.arm_flags ? 040000 : O_DIRECTORY;
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr) | a.bit, 0, 7));
        f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, low_word_of_arg[flags_arg]));
        f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, directory | O_PATH, 4, 0));
        f.push_back(statement(BPF_ALU | BPF_AND | BPF_K, O_ACCMODE));
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, O_WRONLY, 2, 0));
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, O_RDWR, 1, 0));
        f.push_back(statement(BPF_RET | BPF_K, notify));
        f.push_back(statement(BPF_RET | BPF_K, allow));
    };
    flag_checked(a.open, 1);
    flag_checked(a.openat, 2);
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(a.openat2) | a.bit, 0, 1));
    f.push_back(statement(BPF_RET | BPF_K, notify));
    for (int nr : a.refused) {
        // io_uring's ENOSYS makes a program fall back to the plain calls.
        const uint32_t error = nr == a.refused.front() ? ENOSYS : EPERM;
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr) | a.bit, 0, 1));
        f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error));
    }
    f.push_back(statement(BPF_RET | BPF_K, allow));
}

// The filter: each ABI of the machine in turn, told apart by the arch and,
// for x86-64 and x32, which share it, by the x32 bit of the number; a call
// of an ABI it does not know ends the process, so that no open comes in
// unseen.
std::vector<sock_filter> guard_filter()
{
    std::vector<sock_filter> f;
    for (const abi& a : machine_abis()) {
        std::vector<sock_filter> body;
        append_abi(body, a);
        const uint8_t skip = static_cast<uint8_t>(body.size());
        f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
        f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, a.arch, 0, static_cast<uint8_t>(skip + 2)));
        f.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        f.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, 0x40000000u, a.bit ? 0 : skip, a.bit ? skip : 0));
        f.insert(f.end(), body.begin(), body.end());
    }
    f.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    return f;
}

// ---- Reading from the caller -------------------------------------------

bool still_valid(int listener, uint64_t id)
{
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// Reads up to size bytes of the caller's memory at address, page by page,
// so that a string that ends before an unmapped page is still read.
ssize_t read_memory(pid_t tid, uint64_t address, char* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const uint64_t at = address + done;
        const size_t to_page_end = 4096 - (at & 4095);
        const size_t want = size - done < to_page_end ? size - done : to_page_end;
        iovec local{out + done, want};
        iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(at)), want};
        const ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
        if (memchr(out + done - static_cast<size_t>(n), '\0', static_cast<size_t>(n)))
            break;
    }
    return static_cast<ssize_t>(done);
}

// The path the caller passed: 0, or the errno its own open would give
// (EFAULT, ENAMETOOLONG), or -1 when its memory cannot be read.
int read_path(pid_t tid, uint64_t address, std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = read_memory(tid, address, buffer, sizeof buffer);
    if (n < 0)
        return errno == EFAULT || errno == EIO ? EFAULT : -1;
    const void* end = memchr(buffer, '\0', static_cast<size_t>(n));
    if (!end)
        return static_cast<size_t>(n) == sizeof buffer ? ENAMETOOLONG : EFAULT;
    path.assign(buffer, static_cast<size_t>(static_cast<const char*>(end) - buffer));
    return 0;
}

// What /proc says of the caller: its credentials for file access, its
// umask, its process and whether it sees the files as the supervisor does.
struct caller {
    pid_t tid = 0;
    pid_t tgid = 0;
    uid_t fsuid = 0;
    gid_t fsgid = 0;
    std::vector<gid_t> groups;
    uint64_t cap_effective = 0;
    mode_t umask = 022;
    int proc_dir = -1;   // the task's /proc directory, owned by the cache
    std::string status;  // the lines the comparison with the supervisor uses
};

bool read_file(const std::string& path, std::string& text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

std::string field(const std::string& text, const char* name)
{
    const std::string key = std::string("\n") + name + ":";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

// The supervisor's own user namespace, set before it reads its own status.
std::string g_own_user_ns;

// The /proc directory and status file of each task that asked, kept open:
// a task opens many files, and a lookup from /proc costs more than a read.
// A descriptor outlives its task only as one that no longer reads, so a
// task id used anew is found out and opened anew.
struct task_files {
    int dir = -1;
    int status = -1;
};
std::unordered_map<pid_t, task_files> g_tasks;

void forget_task(pid_t tid)
{
    const auto found = g_tasks.find(tid);
    if (found == g_tasks.end())
        return;
    close(found->second.dir);
    close(found->second.status);
    g_tasks.erase(found);
}

// How many tasks the cache holds: a quarter of the descriptors the
// supervisor may have beyond a reserve for the files it opens and hands on.
size_t g_task_cap = 64;

void forget_all_tasks()
{
    for (auto& entry : g_tasks) {
        close(entry.second.dir);
        close(entry.second.status);
    }
    g_tasks.clear();
}

// The cache holds few tasks, the ones opening files now: the tasks that
// ended leave their entries behind, and each entry holds two descriptors
// of the supervisor's, which a long run of short processes must not use up.
bool open_task(pid_t tid, task_files& t)
{
    if (g_tasks.size() >= g_task_cap)
        forget_all_tasks();
    for (int attempt = 0; attempt < 2; ++attempt) {
        t.dir = open(("/proc/" + std::to_string(tid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        t.status = t.dir < 0 ? -1 : openat(t.dir, "status", O_RDONLY | O_CLOEXEC);
        if (t.status >= 0) {
            g_tasks[tid] = t;
            return true;
        }
        const int error = errno;
        if (t.dir >= 0)
            close(t.dir);
        if (error != EMFILE && error != ENFILE)
            return false;
        forget_all_tasks();
    }
    return false;
}

bool read_status(int fd, std::string& text)
{
    char buffer[8192];
    const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buffer)
        return false;
    text.assign("\n");
    text.append(buffer, static_cast<size_t>(n));
    return true;
}

// The task's /proc files and its status, from the cache or anew.
bool task_status(pid_t tid, task_files& t, std::string& text)
{
    const auto found = g_tasks.find(tid);
    if (found != g_tasks.end()) {
        t = found->second;
        if (read_status(t.status, text))
            return true;
        forget_task(tid);
    }
    return open_task(tid, t) && read_status(t.status, text);
}

bool read_caller(pid_t tid, caller& c)
{
    std::string text;
    task_files t;
    if (!task_status(tid, t, text))
        return false;
    c.proc_dir = t.dir;
    c.tid = tid;
    unsigned long ids[4], gids[4];
    const std::string uid = field(text, "Uid"), gid = field(text, "Gid");
    if (sscanf(uid.c_str(), "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4 ||
        sscanf(gid.c_str(), "%lu %lu %lu %lu", &gids[0], &gids[1], &gids[2], &gids[3]) != 4)
        return false;
    c.fsuid = static_cast<uid_t>(ids[3]);
    c.fsgid = static_cast<gid_t>(gids[3]);
    c.tgid = static_cast<pid_t>(strtol(field(text, "Tgid").c_str(), nullptr, 10));
    c.cap_effective = strtoull(field(text, "CapEff").c_str(), nullptr, 16);
    c.umask = static_cast<mode_t>(strtoul(field(text, "Umask").c_str(), nullptr, 8));
    const std::string groups = field(text, "Groups");
    c.groups.clear();
    for (const char* p = groups.c_str(); *p;) {
        char* end;
        const unsigned long g = strtoul(p, &end, 10);
        if (end == p)
            break;
        c.groups.push_back(static_cast<gid_t>(g));
        p = end;
    }
    // Capabilities held in another user namespace reach nothing here that
    // its user could not reach without them.
    char ns[64] = "";
    const ssize_t n = readlinkat(t.dir, "ns/user", ns, sizeof ns - 1);
    if (n > 0)
        ns[n] = '\0';
    if (g_own_user_ns.empty() || g_own_user_ns != ns)
        c.cap_effective = 0;
    char caps[32];
    snprintf(caps, sizeof caps, "%016llx", static_cast<unsigned long long>(c.cap_effective));
    c.status = uid + "|" + gid + "|" + groups + "|" + caps;
    return c.tgid > 0;
}

// ---- Acting as the caller ----------------------------------------------

struct supervisor {
    int listener = -1;
    int library_fd = -1;
    std::string own_status;  // the supervisor's own credential lines
    bool privileged = false;  // euid 0: may take on another's credentials
    std::vector<gid_t> own_groups;
    std::string own_mount_ns;
    struct stat own_root {};
    int root_fd = -1;  // "/", for absolute paths of callers that see it too
    guard_counts counts;
    std::set<pid_t> told;  // processes already told of a refusal
    const abi* native = nullptr;
};

bool set_effective_caps(uint64_t caps)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint64_t permitted = data[0].permitted | (static_cast<uint64_t>(data[1].permitted) << 32);
    caps &= permitted;
    data[0].effective = static_cast<uint32_t>(caps);
    data[1].effective = static_cast<uint32_t>(caps >> 32);
    return syscall(SYS_capset, &header, data) == 0;
}

// Takes on the caller's credentials for file access, where they differ from
// the supervisor's; false when they differ and cannot be taken on.
bool become(const supervisor& s, const caller& c, bool& changed)
{
    changed = false;
    if (c.status == s.own_status)
        return true;
    if (!s.privileged)
        return false;
    changed = true;
    // Raw calls: these credentials are the calling thread's alone.
    if (syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0)
        return false;
    setfsgid(c.fsgid);
    setfsuid(c.fsuid);
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == c.fsgid &&
           static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == c.fsuid &&
           set_effective_caps(c.cap_effective);
}

void restore(const supervisor& s, bool changed)
{
    if (!changed)
        return;
    set_effective_caps(~0ull);
    setfsuid(0);
    setfsgid(0);
    syscall(SYS_setgroups, s.own_groups.size(), s.own_groups.data());
}

bool begins_with_client_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const char* last = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return strncmp(last, client_prefix, sizeof client_prefix - 1) == 0;
}

// Paths that name the caller itself name the supervisor when the
// supervisor looks them up; they are rewritten to the caller's process.
std::string for_caller(const std::string& path, const caller& c)
{
    // The replacements are made only for the paths that need one: this
    // runs at every open.
    struct rule {
        const char* prefix;
        const char* to;  // after /proc/TGID
    };
    static const rule rules[] = {
        {"/proc/self", ""}, {"/proc/thread-self", nullptr}, {"/dev/fd", "/fd"},
        {"/dev/stdin", "/fd/0"}, {"/dev/stdout", "/fd/1"}, {"/dev/stderr", "/fd/2"},
    };
    for (const rule& r : rules) {
        const size_t n = strlen(r.prefix);
        if (path.compare(0, n, r.prefix) != 0 || (path.size() != n && path[n] != '/'))
            continue;
        const std::string proc = "/proc/" + std::to_string(c.tgid);
        return (r.to ? proc + r.to : proc + "/task/" + std::to_string(c.tid)) + path.substr(n);
    }
    return path;
}

// Where a lookup by the caller starts: 0 with *base open (O_PATH) and
// *resolve the openat2 resolve flags that keep it to the caller's root, or
// the errno to answer with.
int lookup_base(const supervisor& s, const caller& c, int dirfd, const std::string& path,
                int* base, uint64_t* resolve)
{
    struct stat root;
    char ns[64] = "";
    const ssize_t n = readlinkat(c.proc_dir, "ns/mnt", ns, sizeof ns - 1);
    if (n > 0)
        ns[n] = '\0';
    const bool same_view = n > 0 && s.own_mount_ns == ns &&
                           fstatat(c.proc_dir, "root", &root, 0) == 0 &&
                           root.st_dev == s.own_root.st_dev && root.st_ino == s.own_root.st_ino;
    *resolve = 0;
    if (path[0] == '/') {
        if (same_view) {
            *base = s.root_fd;
        } else {
            *base = openat(c.proc_dir, "root", O_PATH | O_DIRECTORY | O_CLOEXEC);
            *resolve = RESOLVE_IN_ROOT;
        }
    } else {
        const std::string dir = dirfd == AT_FDCWD ? "cwd" : "fd/" + std::to_string(dirfd);
        *base = openat(c.proc_dir, dir.c_str(), O_PATH | O_CLOEXEC);
        if (*base < 0 && errno == ENOENT)
            return EBADF;
        // In another root, a relative path may not climb out of it.
        if (!same_view)
            *resolve = RESOLVE_BENEATH;
    }
    return *base < 0 ? (errno == ENOENT ? EACCES : errno) : 0;
}

int open2(int base, const std::string& path, uint64_t flags, uint64_t mode, uint64_t resolve)
{
    open_how how{};
    how.flags = flags;
    how.mode = flags & (O_CREAT | O_TMPFILE) ? mode : 0;
    how.resolve = resolve;
    const char* name = path.c_str();
    std::string relative;
    if (resolve & RESOLVE_IN_ROOT) {
        relative = "." + path;
        name = relative.c_str();
    }
    return static_cast<int>(syscall(SYS_openat2, base, name, &how, sizeof how));
}

// ---- What the file is ----------------------------------------------------

// The file offsets of the dynamic string table and of the soname in it,
// from the dynamic section; false when the file has no soname.
template <typename Phdr, typename Dyn>
bool find_soname(int fd, const struct stat& st, const std::vector<Phdr>& ph, uint64_t& at)
{
    const Phdr* dynamic = nullptr;
    for (const Phdr& p : ph)
        if (p.p_type == PT_DYNAMIC)
            dynamic = &p;
    if (!dynamic || dynamic->p_filesz == 0 || dynamic->p_filesz > (1u << 20) ||
        static_cast<uint64_t>(dynamic->p_offset) + dynamic->p_filesz > static_cast<uint64_t>(st.st_size))
        return false;
    std::vector<Dyn> dyn(dynamic->p_filesz / sizeof(Dyn));
    const size_t bytes = dyn.size() * sizeof(Dyn);
    if (pread(fd, dyn.data(), bytes, static_cast<off_t>(dynamic->p_offset)) != static_cast<ssize_t>(bytes))
        return false;
    uint64_t strtab = 0, soname = 0;
    bool has_soname = false;
    for (size_t i = 0; i < dyn.size() && dyn[i].d_tag != DT_NULL; ++i) {
        if (dyn[i].d_tag == DT_STRTAB)
            strtab = dyn[i].d_un.d_ptr;
        if (dyn[i].d_tag == DT_SONAME)
            soname = dyn[i].d_un.d_val, has_soname = true;
    }
    for (const Phdr& p : ph) {
        if (has_soname && p.p_type == PT_LOAD && strtab >= p.p_vaddr && strtab - p.p_vaddr < p.p_filesz) {
            at = strtab - p.p_vaddr + p.p_offset + soname;
            return true;
        }
    }
    return false;
}

template <typename Ehdr, typename Phdr, typename Dyn>
bool soname_is_client(int fd, const struct stat& st)
{
    Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum > 4096)
        return false;
    std::vector<Phdr> ph(eh.e_phnum);
    const size_t bytes = ph.size() * sizeof(Phdr);
    if (pread(fd, ph.data(), bytes, static_cast<off_t>(eh.e_phoff)) != static_cast<ssize_t>(bytes))
        return false;
    uint64_t at = 0;
    char name[sizeof client_prefix - 1];
    return find_soname<Phdr, Dyn>(fd, st, ph, at) &&
           pread(fd, name, sizeof name, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof name) &&
           memcmp(name, client_prefix, sizeof name) == 0;
}

// Whether the regular file open as fd is a client library: the file's own
// name, or its ELF soname, begins with libMoVexoDll.
bool is_client_library(int fd, const struct stat& st)
{
    char real[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), real, sizeof real - 1);
    if (n > 0) {
        real[n] = '\0';
        if (begins_with_client_name(real))
            return true;
    }
    unsigned char ident[EI_NIDENT];
    if (st.st_size < static_cast<off_t>(sizeof(Elf32_Ehdr)) ||
        pread(fd, ident, sizeof ident, 0) != static_cast<ssize_t>(sizeof ident) ||
        memcmp(ident, ELFMAG, SELFMAG) != 0)
        return false;
    if (ident[EI_CLASS] == ELFCLASS64)
        return soname_is_client<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, st);
    if (ident[EI_CLASS] == ELFCLASS32)
        return soname_is_client<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, st);
    return false;
}

// ---- Answers ------------------------------------------------------------

void answer_error(int listener, uint64_t id, int error)
{
    seccomp_notif_resp resp{};
    resp.id = id;
    resp.error = -error;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

void answer_fd(int listener, uint64_t id, int fd, uint64_t flags)
{
    seccomp_notif_addfd add{};
    add.id = id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<uint32_t>(fd);
    add.newfd_flags = static_cast<uint32_t>(flags & O_CLOEXEC);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add) < 0 && errno != ENOENT)
        answer_error(listener, id, errno == EMFILE ? EMFILE : EBADF);
}

std::string process_name(pid_t pid)
{
    std::string comm;
    if (!read_file("/proc/" + std::to_string(pid) + "/comm", comm))
        return "?";
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    for (char& ch : comm)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    return comm;
}

// Refuses an open, with one line for the process however many it tries.
void refuse(supervisor& s, uint64_t id, pid_t tgid, int error, const std::string& why)
{
    answer_error(s.listener, id, error);
    ++s.counts.refused;
    if (!s.told.insert(tgid).second)
        return;
    const std::string line = "vexo-sim: process " + std::to_string(tgid) + " (" +
                             process_name(tgid) + "): " + why + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nothing more can be said.
    }
}

// Answers an open of a client library with a fresh descriptor of the
// simulator library, opened as the caller, so that nothing is shared (a
// file offset) and nothing is given that the caller could not open.
void answer_simulator(supervisor& s, const seccomp_notif& req, const caller& c, uint64_t flags,
                      const std::string& path)
{
    if (req.data.arch != s.native->arch ||
        (static_cast<uint32_t>(req.data.nr) & 0x40000000u) != s.native->bit) {
        refuse(s, req.id, c.tgid, EACCES,
               "is a program of another kind than the simulator (32-bit, say) and asked for a "
               "client library (" + path + "); refused, it is never given the real one");
        return;
    }
    const int fd = open(("/proc/self/fd/" + std::to_string(s.library_fd)).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        answer_error(s.listener, req.id, errno);
        return;
    }
    ++s.counts.answered;
    answer_fd(s.listener, req.id, fd, flags);
    close(fd);
}

// Opens a FIFO in a child of its own, which may wait for the other end as
// long as the caller's open would, and answers from there.
void open_fifo_aside(supervisor& s, uint64_t id, int opened, uint64_t flags)
{
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(("/proc/self/fd/" + std::to_string(opened)).c_str(),
                            static_cast<int>((flags & ~static_cast<uint64_t>(O_NOFOLLOW | O_CREAT | O_EXCL)) |
                                             O_CLOEXEC | O_NOCTTY));
        if (fd < 0)
            answer_error(s.listener, id, errno);
        else
            answer_fd(s.listener, id, fd, flags);
        _exit(0);
    }
    if (child < 0)
        answer_error(s.listener, id, EAGAIN);
}

// The caller's controlling terminal, for an open of /dev/tty: one of its
// first descriptors on that terminal, reopened; -1 with errno ENXIO when it
// has none.
int callers_terminal(const caller& c)
{
    std::string line;
    const size_t close_paren = read_file("/proc/" + std::to_string(c.tgid) + "/stat", line)
                                   ? line.rfind(')')
                                   : std::string::npos;
    int ppid = 0, pgrp = 0, session = 0, tty = 0;
    char state = 0;
    if (close_paren == std::string::npos ||
        sscanf(line.c_str() + close_paren + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session,
               &tty) != 5 ||
        tty == 0) {
        errno = ENXIO;
        return -1;
    }
    const dev_t want = makedev((static_cast<unsigned>(tty) >> 8) & 0xfff,
                               (static_cast<unsigned>(tty) & 0xff) |
                                   ((static_cast<unsigned>(tty) >> 12) & 0xfff00));
    for (int fd = 0; fd < 3; ++fd) {
        const std::string path = "/proc/" + std::to_string(c.tgid) + "/fd/" + std::to_string(fd);
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want)
            return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    }
    char path[64];
    snprintf(path, sizeof path, "/dev/char/%u:%u", major(want), minor(want));
    return open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
}

// 32-bit ARM numbers O_DIRECTORY, O_NOFOLLOW, O_DIRECT and O_LARGEFILE
// apart from AArch64.
uint64_t native_flags(const abi& a, uint64_t flags)
{
    if (!a.arm_flags)
        return flags;
    const uint64_t arm_directory = 040000, arm_nofollow = 0100000, arm_direct = 0200000,
                   arm_largefile = 0400000;
    uint64_t out = flags & ~(arm_directory | arm_nofollow | arm_direct | arm_largefile);
    if (flags & arm_directory)
        out |= O_DIRECTORY;
    if (flags & arm_nofollow)
        out |= O_NOFOLLOW;
    if (flags & arm_direct)
        out |= O_DIRECT;
    return out;
}

// Answers an open with the file the supervisor opened (and takes fd): a
// FIFO waits for its writer aside, /dev/tty is the caller's terminal, a
// client library is answered with the simulator.
void answer_opened(supervisor& s, const seccomp_notif& req, const caller& c, int fd,
                   uint64_t flags, const std::string& asked)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        answer_error(s.listener, req.id, errno);
    } else if (S_ISFIFO(st.st_mode) && !(flags & O_NONBLOCK)) {
        open_fifo_aside(s, req.id, fd, flags);
    } else if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(5, 0)) {
        const int tty = callers_terminal(c);
        if (tty < 0)
            answer_error(s.listener, req.id, errno);
        else
            answer_fd(s.listener, req.id, tty, flags);
        if (tty >= 0)
            close(tty);
    } else {
        if (!(flags & O_NONBLOCK))
            fcntl(fd, F_SETFL, static_cast<int>(flags & (O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME)));
        if (S_ISREG(st.st_mode) && is_client_library(fd, st)) {
            close(fd);
            answer_simulator(s, req, c, flags, asked);
            return;
        }
        answer_fd(s.listener, req.id, fd, flags);
    }
    close(fd);
}

// Opens what the caller asked for, as the caller, and answers: the
// simulator for a client library, the file opened otherwise, or the errno.
void open_for_caller(supervisor& s, const seccomp_notif& req, const caller& c, int dirfd,
                     const std::string& asked, uint64_t flags, uint64_t mode, uint64_t resolve)
{
    const std::string path = for_caller(asked, c);
    int base = s.root_fd;
    uint64_t base_resolve = 0;
    if (path == asked) {
        if (const int error = lookup_base(s, c, dirfd, path, &base, &base_resolve)) {
            answer_error(s.listener, req.id, error);
            return;
        }
    }
    int fd = -1;
    if (still_valid(s.listener, req.id)) {
        // Opened without waiting, so that a FIFO or a device cannot hold
        // the supervisor; the caller's own flags are put back after.
        const bool creates = flags & (O_CREAT | O_TMPFILE);
        const mode_t old = creates ? umask(c.umask) : 0;
        fd = open2(base, path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode, resolve | base_resolve);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            forget_all_tasks();
            fd = open2(base, path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode, resolve | base_resolve);
        }
        const int error = errno;
        if (creates)
            umask(old);
        if (fd < 0)
            answer_error(s.listener, req.id, error);
    }
    if (base != s.root_fd)
        close(base);
    if (fd >= 0)
        answer_opened(s, req, c, fd, flags, asked);
}


// What an open asked for, from its registers and, for openat2, from the
// open_how in the caller's memory.
struct open_request {
    call_kind kind = call_other;
    int dirfd = AT_FDCWD;
    uint64_t path_address = 0, flags = 0, mode = 0, resolve = 0;
};

// Reads the request of the notification; 0, or the errno to answer with.
int read_request(const seccomp_notif& req, const abi& a, open_request& r)
{
    const __u64* args = req.data.args;
    if (r.kind == call_open) {
        r.path_address = args[0], r.flags = args[1], r.mode = args[2];
    } else {
        r.dirfd = static_cast<int>(args[0]);
        r.path_address = args[1], r.flags = args[2], r.mode = args[3];
    }
    if (r.kind == call_openat2) {
        open_how how{};
        if (args[3] < sizeof how)
            return EINVAL;
        if (read_memory(static_cast<pid_t>(req.pid), args[2], reinterpret_cast<char*>(&how),
                        sizeof how) != static_cast<ssize_t>(sizeof how))
            return EFAULT;
        r.flags = how.flags, r.mode = how.mode, r.resolve = how.resolve;
    }
    r.flags = native_flags(a, r.flags);
    // open and openat pass over flags they do not know; openat2, which
    // the supervisor opens with, refuses them.
    if (r.kind != call_openat2)
        r.flags &= O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK |
                   O_DSYNC | O_SYNC | O_ASYNC | O_DIRECT | O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW |
                   O_NOATIME | O_CLOEXEC | O_PATH | O_TMPFILE;
    return 0;
}

// Reads the path and the caller's credentials; false after answering.
bool read_caller_and_path(supervisor& s, const seccomp_notif& req, const open_request& r,
                          caller& c, std::string& path)
{
    const pid_t tid = static_cast<pid_t>(req.pid);
    const int path_error = read_path(tid, r.path_address, path);
    const int read_errno = errno;
    if (!still_valid(s.listener, req.id))
        return false;
    if (!read_caller(tid, c)) {
        answer_error(s.listener, req.id, EACCES);
        return false;
    }
    if (path_error < 0) {
        refuse(s, req.id, c.tgid, EACCES,
               std::string("its memory cannot be read (") + strerror(read_errno) +
                   "), so its opens are refused");
        return false;
    }
    if (path_error > 0 || path.empty()) {
        answer_error(s.listener, req.id, path_error > 0 ? path_error : ENOENT);
        return false;
    }
    return true;
}

void handle(supervisor& s, seccomp_notif& req)
{
    const abi* a = nullptr;
    open_request r;
    r.kind = kind_of_call(req.data.arch, req.data.nr, &a);
    if (r.kind == call_other || !a) {
        answer_error(s.listener, req.id, ENOSYS);
        return;
    }
    if (const int error = read_request(req, *a, r)) {
        answer_error(s.listener, req.id, error);
        return;
    }
    std::string path;
    caller c;
    if (!read_caller_and_path(s, req, r, c, path))
        return;
    bool changed = false;
    if (!become(s, c, changed)) {
        restore(s, changed);
        refuse(s, req.id, c.tgid, EACCES,
               "runs with credentials that vexo-sim, not run as root, cannot take on, so its "
               "opens are refused");
        return;
    }
    // No loader opens a library with O_DIRECTORY; a program that asks
    // whether such a name is a directory (mv, cp) gets the kernel's answer.
    if (begins_with_client_name(path) && !(r.flags & O_DIRECTORY))
        answer_simulator(s, req, c, r.flags, path);
    // The filter passes open's and openat's O_PATH opens to the kernel; an
    // openat2 one, whose flags lie in memory the caller could change after
    // this look, is answered as a call the kernel does not have, and the
    // program falls back to openat (the kernel hands over no O_PATH file).
    else if (r.flags & O_PATH)
        answer_error(s.listener, req.id, ENOSYS);
    else
        open_for_caller(s, req, c, r.dirfd, path, r.flags, r.mode, r.resolve);
    restore(s, changed);
}

} // namespace

int install_guard_filter()
{
    std::vector<sock_filter> f = guard_filter();
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    // Without the privilege to install a filter on a process that could
    // still gain privilege, the process gives up gaining it (set-user-ID
    // programs then run without it).
    long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (fd < 0 && errno == EACCES) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return -1;
        fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    }
    return static_cast<int>(fd);
}

namespace {

// The supervisor's own view, to tell callers that share it.
void know_itself(supervisor& s)
{
    // As many descriptors as the system lets it have; the task cache takes
    // a share of them.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
        const rlim_t spare = files.rlim_cur > 32 ? (files.rlim_cur - 32) / 4 : 2;
        g_task_cap = static_cast<size_t>(std::min<rlim_t>(std::max<rlim_t>(spare, 2), 64));
    }
    s.privileged = geteuid() == 0;
    s.native = &machine_abis().front();
    char ns[64] = "";
    ssize_t n = readlink("/proc/self/ns/user", ns, sizeof ns - 1);
    g_own_user_ns.assign(ns, n > 0 ? static_cast<size_t>(n) : 0);
    caller self;
    read_caller(getpid(), self);
    s.own_status = self.status;
    s.own_groups = self.groups;
    n = readlink("/proc/self/ns/mnt", ns, sizeof ns - 1);
    s.own_mount_ns.assign(ns, n > 0 ? static_cast<size_t>(n) : 0);
    stat("/", &s.own_root);
    s.root_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A notification of the size this kernel writes, which may exceed the
// header's struct.
std::vector<char> notification_buffer(int listener)
{
    // Where the kernel has it (Linux 6.6), the caller's wake-up after an
    // answer runs on the supervisor's processor: the hand-over is a switch,
    // not two wake-ups.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP 1
#endif
    if (listener >= 0)
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP);
    seccomp_notif_sizes sizes{};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0)
        sizes.seccomp_notif = sizeof(seccomp_notif);
    return std::vector<char>(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
}

} // namespace

void serve_guard(int listener, int library_fd, int command_pid,
                 void (*on_command_end)(int status, const guard_counts& counts, void* context),
                 void* context)
{
    supervisor s;
    s.listener = listener;
    s.library_fd = library_fd;
    know_itself(s);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, nullptr);
    const int signals = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    std::vector<char> buffer = notification_buffer(listener);
    bool command_running = command_pid > 0;
    bool listening = listener >= 0;
    // Until no process is left under the filter; a FIFO's opener still
    // waiting is not waited for.
    for (;;) {
        int status;
        for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
            if (pid == command_pid && command_running) {
                command_running = false;
                on_command_end(status, s.counts, context);
            }
        }
        if (!listening && !command_running)
            break;
        pollfd fds[2] = {{signals, POLLIN, 0}, {listening ? listener : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        signalfd_siginfo info;
        while ((fds[0].revents & POLLIN) && read(signals, &info, sizeof info) > 0) {
        }
        if (fds[1].revents & POLLIN) {
            memset(buffer.data(), 0, buffer.size());
            auto* req = reinterpret_cast<seccomp_notif*>(buffer.data());
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) == 0)
                handle(s, *req);
        } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            listening = false;
        }
    }
}
