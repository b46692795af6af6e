// The checks that vexo-sim exec makes of the program it runs: its ELF
// header, program headers and dynamic section, read with bounded preads,
// compared with the simulator library's own; and of the user's LD_PRELOAD.
#include "exec_target.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char client_prefix[] = "libMoVexoDll";

// The kernel takes no larger program header table.
const uint64_t max_program_headers_size = 65536;
// Far more than any linker writes; a larger dynamic section is refused
// unread rather than read whole.
const uint64_t max_dynamic_size = 1 << 20;
// The longest needed name or soname read.
const size_t max_name_length = 4096;

// What the loader learns of an ELF file before it maps anything.
struct elf_image {
    unsigned char elf_class = 0;   // ELFCLASS32 or ELFCLASS64
    unsigned char byte_order = 0;  // ELFDATA2LSB or ELFDATA2MSB
    uint16_t machine = 0;
    bool has_interpreter = false;  // PT_INTERP: the loader runs for it
    bool has_dynamic = false;      // PT_DYNAMIC
    std::vector<std::string> needed;
    std::string soname;
};

enum class elf_kind { not_elf, elf, unreadable };

// A load segment's file part and where it lies in memory.
struct segment {
    uint64_t vaddr, offset, size;
};

// Reads an open ELF file: every read lies inside the file and its header's
// byte order decides how numbers are read. The first failure is kept in why.
class elf_reader {
public:
    elf_reader(int fd, uint64_t size) : fd_(fd), size_(size) {}

    bool read(uint64_t offset, uint64_t length, unsigned char* out, const char* what)
    {
        if (offset > size_ || length > size_ - offset)
            return fail("%s lies outside the file", what);
        for (uint64_t done = 0; done < length;) {
            const ssize_t n = pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
            if (n <= 0)
                return fail("%s cannot be read", what);
            done += static_cast<uint64_t>(n);
        }
        return true;
    }

    // A number of width bytes at p, in the file's byte order.
    uint64_t number(const unsigned char* p, size_t width) const
    {
        uint64_t value = 0;
        for (size_t i = 0; i < width; ++i)
            value = value << 8 | p[big_endian_ ? i : width - 1 - i];
        return value;
    }

    // The zero-terminated string at index in the string table.
    bool string(uint64_t table, uint64_t table_size, uint64_t index, std::string& out)
    {
        if (index >= table_size)
            return fail("a name lies outside the string table");
        const uint64_t length = table_size - index < max_name_length ? table_size - index : max_name_length;
        std::vector<unsigned char> bytes(static_cast<size_t>(length));
        if (!read(table + index, length, bytes.data(), "a name"))
            return false;
        const void* end = memchr(bytes.data(), '\0', bytes.size());
        if (!end)
            return fail("a name has no end");
        out.assign(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<const unsigned char*>(end) - bytes.data());
        return true;
    }

    __attribute__((format(printf, 2, 3))) bool fail(const char* format, ...)
    {
        if (why.empty()) {
            char text[128];
            va_list args;
            va_start(args, format);
            vsnprintf(text, sizeof text, format, args);
            va_end(args);
            why = text;
        }
        return false;
    }

    void set_big_endian(bool big) { big_endian_ = big; }

    std::string why;

private:
    int fd_;
    uint64_t size_;
    bool big_endian_ = false;
};

// The file offset of the virtual address in the load segments, with at
// least length bytes of the file behind it.
bool file_offset(const std::vector<segment>& loads, uint64_t vaddr, uint64_t length, uint64_t& offset)
{
    for (const segment& s : loads) {
        if (vaddr < s.vaddr || vaddr - s.vaddr >= s.size || length > s.size - (vaddr - s.vaddr))
            continue;
        offset = s.offset + (vaddr - s.vaddr);
        return true;
    }
    return false;
}

// The needed names and the soname of the dynamic section at offset.
bool read_dynamic(elf_reader& file, bool wide, uint64_t offset, uint64_t size,
                  const std::vector<segment>& loads, elf_image& image)
{
    if (size > max_dynamic_size)
        return file.fail("its dynamic section is larger than %lu bytes",
                         static_cast<unsigned long>(max_dynamic_size));
    std::vector<unsigned char> dynamic(static_cast<size_t>(size));
    if (!file.read(offset, size, dynamic.data(), "its dynamic section"))
        return false;
    const size_t width = wide ? 8 : 4;
    std::vector<uint64_t> needed;
    uint64_t strtab = 0, strsz = 0, soname = 0;
    bool has_strtab = false, has_soname = false;
    for (size_t at = 0; at + 2 * width <= dynamic.size(); at += 2 * width) {
        const uint64_t tag = file.number(&dynamic[at], width);
        const uint64_t value = file.number(&dynamic[at + width], width);
        if (tag == DT_NULL)
            break;
        if (tag == DT_NEEDED)
            needed.push_back(value);
        else if (tag == DT_STRTAB)
            strtab = value, has_strtab = true;
        else if (tag == DT_STRSZ)
            strsz = value;
        else if (tag == DT_SONAME)
            soname = value, has_soname = true;
    }
    if (needed.empty() && !has_soname)
        return true;
    uint64_t table = 0;
    if (!has_strtab || !file_offset(loads, strtab, strsz, table))
        return file.fail("its string table lies outside the file");
    for (uint64_t index : needed) {
        image.needed.emplace_back();
        if (!file.string(table, strsz, index, image.needed.back()))
            return false;
    }
    return !has_soname || file.string(table, strsz, soname, image.soname);
}

// Reads the ELF header, the program headers and the dynamic section of an
// open file into image.
elf_kind read_elf(elf_reader& file, uint64_t size, elf_image& image)
{
    // One read for the header of either class.
    unsigned char header[sizeof(Elf64_Ehdr)] = {};
    const uint64_t head = size < sizeof header ? size : sizeof header;
    if (head < SELFMAG || !file.read(0, head, header, "its ELF header") ||
        memcmp(header, ELFMAG, SELFMAG) != 0)
        return elf_kind::not_elf;
    image.elf_class = header[EI_CLASS];
    image.byte_order = header[EI_DATA];
    const bool wide = image.elf_class == ELFCLASS64;
    const bool known = (wide || image.elf_class == ELFCLASS32) &&
                       (image.byte_order == ELFDATA2LSB || image.byte_order == ELFDATA2MSB);
    if (head >= EI_NIDENT && !known) {
        file.fail("its ELF class or byte order is unknown");
        return elf_kind::unreadable;
    }
    if (head < (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) {
        file.fail("its ELF header lies outside the file");
        return elf_kind::unreadable;
    }
    file.set_big_endian(image.byte_order == ELFDATA2MSB);
    const size_t word = wide ? 8 : 4;
    const uint16_t type = static_cast<uint16_t>(file.number(header + 16, 2));
    image.machine = static_cast<uint16_t>(file.number(header + 18, 2));
    const uint64_t phoff = file.number(header + 24 + word, word);
    const uint64_t phentsize = file.number(header + (wide ? 54 : 42), 2);
    const uint64_t phnum = file.number(header + (wide ? 56 : 44), 2);
    if (type != ET_EXEC && type != ET_DYN)
        return elf_kind::not_elf;  // the kernel runs no other kind
    const uint64_t entry_size = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (phnum > 0 && (phentsize != entry_size || phnum * entry_size > max_program_headers_size)) {
        file.fail("its program header table is malformed");
        return elf_kind::unreadable;
    }
    std::vector<unsigned char> headers(static_cast<size_t>(phnum * entry_size));
    if (phnum > 0 && !file.read(phoff, headers.size(), headers.data(), "its program header table"))
        return elf_kind::unreadable;
    std::vector<segment> loads;
    uint64_t dynamic_offset = 0, dynamic_size = 0;
    for (size_t at = 0; at < headers.size(); at += entry_size) {
        const unsigned char* p = &headers[at];
        const uint64_t p_type = file.number(p, 4);
        // Elf64_Phdr puts p_flags second; Elf32_Phdr puts it after p_memsz.
        const uint64_t offset = file.number(p + (wide ? 8 : 4), word);
        const uint64_t vaddr = file.number(p + (wide ? 16 : 8), word);
        const uint64_t filesz = file.number(p + (wide ? 32 : 16), word);
        if (p_type == PT_INTERP) {
            image.has_interpreter = true;
        } else if (p_type == PT_DYNAMIC) {
            image.has_dynamic = true;
            dynamic_offset = offset;
            dynamic_size = filesz;
        } else if (p_type == PT_LOAD) {
            loads.push_back(segment{vaddr, offset, filesz});
        }
    }
    if (image.has_dynamic &&
        !read_dynamic(file, wide, dynamic_offset, dynamic_size, loads, image))
        return elf_kind::unreadable;
    return elf_kind::elf;
}

// Opens and reads the file at path; a file that cannot be opened (but for
// want of read permission) or is not a regular file counts as no ELF file,
// so that running it reports what is wrong.
elf_kind inspect(const std::string& path, elf_image& image, std::string& why)
{
    // O_NONBLOCK: a FIFO named as the program must not hang the check.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        why = strerror(error);
        return error == EACCES ? elf_kind::unreadable : elf_kind::not_elf;
    }
    struct stat st;
    elf_kind kind = elf_kind::not_elf;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        elf_reader file(fd, static_cast<uint64_t>(st.st_size));
        kind = read_elf(file, static_cast<uint64_t>(st.st_size), image);
        why = file.why;
    }
    close(fd);
    return kind;
}

std::string machine_name(uint16_t machine)
{
    static const struct {
        uint16_t machine;
        const char* name;
    } names[] = {
        {EM_386, "i386"},       {EM_X86_64, "x86-64"}, {EM_ARM, "ARM"},
        {EM_AARCH64, "AArch64"}, {EM_RISCV, "RISC-V"}, {EM_PPC, "PowerPC"},
        {EM_PPC64, "PowerPC64"}, {EM_S390, "S/390"},   {EM_MIPS, "MIPS"},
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

bool is_client_name(const std::string& name)
{
    const size_t slash = name.rfind('/');
    return name.compare(slash == std::string::npos ? 0 : slash + 1, sizeof client_prefix - 1,
                        client_prefix) == 0;
}

// The checks of a program against the simulator library, in order. Each
// returns the reason for refusing the program, or "" to pass it on; the
// reason completes "vexo-sim: PROGRAM: ".
using program_check = std::string (*)(const elf_image& program, const elf_image& simulator);

// The loader ignores a preloaded object of another class or machine.
std::string another_kind(const elf_image& program, const elf_image& simulator)
{
    if (program.elf_class == simulator.elf_class && program.byte_order == simulator.byte_order &&
        program.machine == simulator.machine)
        return "";
    return "is a " + kind_of(program) + " program and the simulator library a " +
           kind_of(simulator) + " one, so the dynamic loader would not load the simulator for it";
}

// No loader runs for a static program (or a static-pie one: a dynamic
// section but no interpreter), so nothing is preloaded.
std::string linked_statically(const elf_image& program, const elf_image&)
{
    if (program.has_interpreter && program.has_dynamic)
        return "";
    return "is linked statically, so the dynamic loader would not load the simulator for it";
}

// A needed entry holding a slash is loaded from that path, whatever is
// preloaded.
std::string needs_client_by_path(const elf_image& program, const elf_image&)
{
    for (const std::string& name : program.needed) {
        if (name.find('/') != std::string::npos && is_client_name(name))
            return "needs the client library by its path " + name +
                   ", so the dynamic loader would load that library beside the simulator";
    }
    return "";
}

// A needed name is answered by a loaded object whose soname it is; any
// other client library name makes the loader search for that library.
std::string needs_client_by_another_name(const elf_image& program, const elf_image& simulator)
{
    for (const std::string& name : program.needed) {
        if (name.find('/') == std::string::npos && is_client_name(name) && name != simulator.soname)
            return "needs " + name + ", which the simulator library (soname " +
                   (simulator.soname.empty() ? "none" : simulator.soname) +
                   ") does not answer, so the dynamic loader would load that library beside it";
    }
    return "";
}

const program_check program_checks[] = {
    another_kind,
    linked_statically,
    needs_client_by_path,
    needs_client_by_another_name,
};

} // namespace

bool target_takes_simulator(const std::string& program, const std::string& library)
{
    elf_image simulator;
    std::string why;
    if (inspect(library, simulator, why) != elf_kind::elf) {
        fprintf(stderr, "vexo-sim: %s: cannot be read as an ELF file%s%s; not loaded as the "
                        "simulator library\n",
                library.c_str(), why.empty() ? "" : ": ", why.c_str());
        return false;
    }
    elf_image image;
    switch (inspect(program, image, why)) {
    case elf_kind::not_elf:
        return true;
    case elf_kind::unreadable:
        fprintf(stderr, "vexo-sim: %s: cannot be checked: %s; not run\n", program.c_str(), why.c_str());
        return false;
    case elf_kind::elf:
        break;
    }
    for (program_check check : program_checks) {
        const std::string reason = check(image, simulator);
        if (!reason.empty()) {
            fprintf(stderr, "vexo-sim: %s: %s; not run\n", program.c_str(), reason.c_str());
            return false;
        }
    }
    return true;
}

bool preload_leaves_out_clients(const char* preload, const std::string& library)
{
    if (!preload)
        return true;
    struct stat simulator;
    const bool known = stat(library.c_str(), &simulator) == 0;
    // The loader separates preloaded files by blanks and colons.
    const std::string list = preload;
    for (size_t start = 0; start < list.size();) {
        const size_t end = list.find_first_of(" :", start);
        const std::string entry = list.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? list.size() : end + 1;
        if (entry.empty() || !is_client_name(entry))
            continue;
        // The simulator itself, preloaded by an outer vexo-sim exec, is
        // the same file and loaded once.
        struct stat st;
        if (known && entry.find('/') != std::string::npos && stat(entry.c_str(), &st) == 0 &&
            st.st_dev == simulator.st_dev && st.st_ino == simulator.st_ino)
            continue;
        fprintf(stderr, "vexo-sim: %s: is in LD_PRELOAD, so the dynamic loader would load it "
                        "beside the simulator; not run\n", entry.c_str());
        return false;
    }
    return true;
}
