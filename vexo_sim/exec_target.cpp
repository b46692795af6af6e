// vexo-sim exec: follows a program file through its #! lines to the ELF
// program the kernel would run, and checks what the dynamic loader needs to
// take an audit module for it, reading headers with bounded preads.
#include "exec_target.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The kernel reads this much of a file to decide how to run it, and follows
// at most this many interpreters before it gives up with ELOOP.
const size_t exec_head_size = 256;
const int max_interpreters = 5;
// The kernel takes no larger program header table, nor a longer interpreter.
const uint64_t max_program_headers_size = 65536;
const uint64_t max_interpreter_length = 4096;

// What the kernel and the loader learn of an ELF file from its headers.
struct elf_image {
    unsigned char elf_class = 0;
    unsigned char byte_order = 0;
    uint16_t machine = 0;
    bool runnable = false;  // ET_EXEC or ET_DYN
    bool has_interpreter = false;
    std::string interpreter;
};

enum class file_kind { elf, script, other };

// Reads length bytes at offset, all of them inside the file.
bool read_exactly(int fd, uint64_t size, uint64_t offset, uint64_t length, void* out)
{
    if (offset > size || length > size - offset)
        return false;
    for (uint64_t done = 0; done < length;) {
        const ssize_t n = pread(fd, static_cast<char*>(out) + done, length - done,
                                static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// A number of width bytes at p, in the byte order of the image.
uint64_t number(const elf_image& image, const unsigned char* p, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = value << 8 | p[image.byte_order == ELFDATA2MSB ? i : width - 1 - i];
    return value;
}

// Reads the interpreter named by the program headers, if any.
bool read_interpreter(int fd, uint64_t size, elf_image& image, uint64_t phoff, uint64_t phnum,
                      std::string& why)
{
    const bool wide = image.elf_class == ELFCLASS64;
    const uint64_t entry = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (phnum * entry > max_program_headers_size) {
        why = "its program header table is malformed";
        return false;
    }
    std::vector<unsigned char> headers(static_cast<size_t>(phnum * entry));
    if (!read_exactly(fd, size, phoff, headers.size(), headers.data())) {
        why = "its program header table lies outside the file";
        return false;
    }
    for (size_t at = 0; at < headers.size(); at += entry) {
        const unsigned char* p = &headers[at];
        if (number(image, p, 4) != PT_INTERP)
            continue;
        const uint64_t offset = number(image, p + (wide ? 8 : 4), wide ? 8 : 4);
        const uint64_t length = number(image, p + (wide ? 32 : 16), wide ? 8 : 4);
        std::vector<char> name(static_cast<size_t>(length < max_interpreter_length ? length : 0));
        if (name.empty() || !read_exactly(fd, size, offset, name.size(), name.data()) ||
            name.back() != '\0') {
            why = "its program interpreter cannot be read";
            return false;
        }
        image.has_interpreter = true;
        image.interpreter = name.data();
        return true;
    }
    return true;
}

// Reads the ELF header and the interpreter of the open file of size bytes,
// whose first bytes (at least SELFMAG) begin with the ELF magic.
bool read_elf(int fd, uint64_t size, elf_image& image, std::string& why)
{
    unsigned char header[sizeof(Elf64_Ehdr)] = {};
    if (!read_exactly(fd, size, 0, size < sizeof header ? size : sizeof header, header))
        size = 0;
    image.elf_class = header[EI_CLASS];
    image.byte_order = header[EI_DATA];
    const bool wide = image.elf_class == ELFCLASS64;
    if ((!wide && image.elf_class != ELFCLASS32) ||
        (image.byte_order != ELFDATA2LSB && image.byte_order != ELFDATA2MSB)) {
        why = size < EI_NIDENT ? "its ELF header lies outside the file"
                               : "its ELF class or byte order is unknown";
        return false;
    }
    if (size < (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) {
        why = "its ELF header lies outside the file";
        return false;
    }
    const size_t word = wide ? 8 : 4;
    const uint64_t type = number(image, header + 16, 2);
    image.machine = static_cast<uint16_t>(number(image, header + 18, 2));
    image.runnable = type == ET_EXEC || type == ET_DYN;
    if (!image.runnable)
        return true;
    const uint64_t phentsize = number(image, header + (wide ? 54 : 42), 2);
    const uint64_t phnum = number(image, header + (wide ? 56 : 44), 2);
    if (phnum > 0 && phentsize != (wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr))) {
        why = "its program header table is malformed";
        return false;
    }
    return read_interpreter(fd, size, image, number(image, header + 24 + word, word), phnum, why);
}

// The interpreter that the dynamic loader of vexo-sim itself runs under:
// programs that name another one may be run by a loader that audits nothing.
const char* system_loader()
{
    static const char* loader = nullptr;
    if (!loader) {
        dl_iterate_phdr(
            [](struct dl_phdr_info* info, size_t, void*) {
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    if (info->dlpi_phdr[i].p_type == PT_INTERP)
                        loader = reinterpret_cast<const char*>(info->dlpi_addr +
                                                               info->dlpi_phdr[i].p_vaddr);
                }
                return 1;  // the first object is the program itself
            },
            nullptr);
    }
    return loader ? loader : "";
}

std::string machine_name(uint16_t machine)
{
    static const struct {
        uint16_t machine;
        const char* name;
    } names[] = {
        {EM_386, "i386"},        {EM_X86_64, "x86-64"}, {EM_ARM, "ARM"},
        {EM_AARCH64, "AArch64"}, {EM_RISCV, "RISC-V"},  {EM_PPC, "PowerPC"},
        {EM_PPC64, "PowerPC64"}, {EM_S390, "S/390"},    {EM_MIPS, "MIPS"},
    };
    for (const auto& n : names) {
        if (n.machine == machine)
            return n.name;
    }
    return "machine " + std::to_string(machine);
}

// "64-bit little-endian x86-64"
std::string kind_of(const elf_image& image)
{
    return std::string(image.elf_class == ELFCLASS64 ? "64-bit " : "32-bit ") +
           (image.byte_order == ELFDATA2MSB ? "big-endian " : "little-endian ") +
           machine_name(image.machine);
}

// Why the loader would not take the audit module for the ELF program open
// on fd, or "" when it would.
std::string unaudited(int fd, const struct stat& st, const elf_image& program, const elf_image& module)
{
    if (st.st_mode & S_ISUID)
        return "is set-user-ID";
    if (st.st_mode & S_ISGID)
        return "is set-group-ID";
    if (fgetxattr(fd, "security.capability", nullptr, 0) >= 0)
        return "carries file capabilities";
    if (!program.has_interpreter)
        return "is linked statically";
    if (program.elf_class != module.elf_class || program.byte_order != module.byte_order ||
        program.machine != module.machine)
        return "is a " + kind_of(program) + " program and the simulator library a " +
               kind_of(module) + " one";
    if (program.interpreter != system_loader())
        return "is run by the program interpreter " + program.interpreter + ", not the system's " +
               system_loader();
    return "";
}

// One file on the way from the command to the program run: open, with its
// first bytes as the kernel reads them (zeros after the end).
struct exec_file {
    int fd = -1;
    struct stat st {};
    char head[exec_head_size] = {};
    size_t head_size = 0;

    ~exec_file()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Opens path for the checks; O_NONBLOCK keeps a fifo from stopping them.
bool open_exec_file(const std::string& path, exec_file& file, int& error)
{
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.fd < 0 || fstat(file.fd, &file.st) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISREG(file.st.st_mode)) {
        error = EACCES;  // what execve says of a directory, a fifo, a device
        return false;
    }
    const ssize_t n = pread(file.fd, file.head, sizeof file.head, 0);
    file.head_size = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

file_kind file_kind_of(const exec_file& file)
{
    if (file.head_size >= SELFMAG && memcmp(file.head, ELFMAG, SELFMAG) == 0)
        return file_kind::elf;
    if (file.head_size >= 2 && file.head[0] == '#' && file.head[1] == '!')
        return file_kind::script;
    return file_kind::other;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The interpreter and its optional argument of a #! line, as the kernel
// reads them from the first bytes; false where it would refuse the line.
bool parse_interpreter_line(const exec_file& file, std::string& name, std::string& arg)
{
    const char* head = file.head;
    const char* newline = static_cast<const char*>(memchr(head, '\n', sizeof file.head));
    const char* end = newline ? newline : head + sizeof file.head - 1;
    const char* start = head + 2;
    while (start < end && is_blank(*start))
        ++start;
    if (!newline && !memchr(start, ' ', static_cast<size_t>(end - start)) &&
        !memchr(start, '\t', static_cast<size_t>(end - start)) &&
        !memchr(start, '\0', static_cast<size_t>(end - start)))
        return false;  // the interpreter's name may go on past what was read
    while (end > start && is_blank(end[-1]))
        --end;
    if (start == end)
        return false;
    const char* sep = start;
    while (sep < end && !is_blank(*sep) && *sep)
        ++sep;
    name.assign(start, static_cast<size_t>(sep - start));
    arg.clear();
    if (sep < end && *sep) {
        while (sep < end && is_blank(*sep))
            ++sep;
        arg.assign(sep, strnlen(sep, static_cast<size_t>(end - sep)));
    }
    return true;
}

// A file without a #! line that execvp hands to /bin/sh: unless its first
// line holds a zero byte, as the shell's own check has it.
bool is_shell_text(const exec_file& file)
{
    const void* newline = memchr(file.head, '\n', file.head_size);
    const size_t line = newline ? static_cast<size_t>(static_cast<const char*>(newline) - file.head)
                                : file.head_size;
    return !memchr(file.head, '\0', line);
}

void say(const std::string& path, const std::string& why)
{
    fprintf(stderr, "vexo-sim: %s: %s\n", path.c_str(), why.c_str());
}

// Checks the ELF program open in file; on success the plan runs it.
bool take_program(const std::string& path, exec_file& file, int audit_fd, exec_plan& plan)
{
    elf_image program, module;
    std::string why;
    struct stat module_st;
    if (fstat(audit_fd, &module_st) != 0 ||
        !read_elf(audit_fd, static_cast<uint64_t>(module_st.st_size), module, why)) {
        say(path, "the simulator's audit module cannot be read: " + why);
        return false;
    }
    if (!read_elf(file.fd, static_cast<uint64_t>(file.st.st_size), program, why)) {
        say(path, "cannot be checked: " + why + "; not run");
        return false;
    }
    if (!program.runnable) {
        say(path, strerror(ENOEXEC));
        return false;
    }
    const std::string reason = unaudited(file.fd, file.st, program, module);
    if (!reason.empty()) {
        say(path, reason + ", so the dynamic loader would not load the simulator for it; not run");
        return false;
    }
    plan.fd = file.fd;
    file.fd = -1;
    return true;
}

// Says why path cannot be opened for the checks: a file that the user may
// run but not read is one vexo-sim cannot check, anything else execve's own
// reason.
void say_unopened(const std::string& path, int error)
{
    if (error == EACCES && access(path.c_str(), R_OK) != 0 && access(path.c_str(), X_OK) == 0)
        say(path, "cannot be checked: " + std::string(strerror(error)) + "; not run");
    else
        say(path, strerror(error));
}

// The interpreter that runs file instead of it, with its optional
// argument: from its #! line, or /bin/sh for the command itself where
// execvp would take it for a shell script. False after saying why not.
bool interpreter_of(const exec_file& file, const std::string& path, bool is_command,
                    std::string& name, std::string& arg)
{
    arg.clear();
    if (file_kind_of(file) == file_kind::script && parse_interpreter_line(file, name, arg))
        return true;
    if (file_kind_of(file) == file_kind::other && is_command && is_shell_text(file)) {
        name = "/bin/sh";
        return true;
    }
    say(path, strerror(ENOEXEC));
    return false;
}

} // namespace

bool plan_exec(const std::string& command, char** argv, int audit_fd, exec_plan& plan)
{
    // An ELF program gets the first argument as given; the kernel puts a
    // script's path in its place.
    plan.args.assign(argv, argv + 1);
    for (char** arg = argv + 1; *arg; ++arg)
        plan.args.push_back(*arg);
    std::string path = command;
    for (int depth = 0;; ++depth) {
        exec_file file;
        int error = 0;
        if (!open_exec_file(path, file, error)) {
            say_unopened(path, error);
            return false;
        }
        if (depth > max_interpreters) {
            say(command, strerror(ELOOP));
            return false;
        }
        if (file_kind_of(file) == file_kind::elf)
            return take_program(path, file, audit_fd, plan);
        std::string name, arg;
        if (!interpreter_of(file, path, depth == 0, name, arg))
            return false;
        // The kernel puts the interpreter, its argument and the file's path
        // in place of the first argument.
        plan.args[0] = path;
        if (!arg.empty())
            plan.args.insert(plan.args.begin(), arg);
        plan.args.insert(plan.args.begin(), name);
        path = name;
    }
}
