// The vexo-sim command: shows the registry of a simulated Morvane system as
// a registration file, derived from the journal, forgets that registry, or
// runs a program against the simulator instead of the real client library.
#include "sim_common.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

const char usage_line[] =
    "usage: vexo-sim show [NETID] | vexo-sim reset [NETID] | vexo-sim exec COMMAND [ARG...]\n";
const size_t max_columns = 80;

struct reg_value {
    std::string name;
    uint32_t type;
    std::string data;
};

// One key and its values, in order of their first write.
struct reg_key {
    std::string path;
    std::vector<reg_value> values;
    std::unordered_map<std::string, size_t> index_of;
};

// The registry of one system, keys in order of their first write; a later
// write of the same key and name replaces the data in place.
class registry {
public:
    void write(const sim_record& record)
    {
        const std::string path(reinterpret_cast<const char*>(record.path), record.path_length);
        const std::string name(reinterpret_cast<const char*>(record.name), record.name_length);
        const std::string data(reinterpret_cast<const char*>(record.data), record.data_length);
        const auto key_slot = key_index_.emplace(path, keys_.size());
        if (key_slot.second)
            keys_.push_back(reg_key{path, {}, {}});
        reg_key& key = keys_[key_slot.first->second];
        const auto value_slot = key.index_of.emplace(name, key.values.size());
        if (value_slot.second)
            key.values.push_back(reg_value{name, record.type, data});
        else
            key.values[value_slot.first->second] = reg_value{name, record.type, data};
    }

    const std::vector<reg_key>& keys() const { return keys_; }

private:
    std::vector<reg_key> keys_;
    std::unordered_map<std::string, size_t> key_index_;
};

// Where the state of the simulated systems lives.
struct state_paths {
    std::string dir;
    std::string journal;
    std::string reset_file;  // of the system shown or reset
};

bool starts_with(const std::string& text, const char* prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Whether keystow's reader gets the data of a type 1 value back from
// "name"="text": a non-empty text whose only zero byte is its last, without
// the characters that end a value text and without a typed prefix.
bool shows_as_string(const std::string& data)
{
    if (data.size() < 2 || data.back() != '\0' || data.find('\0') != data.size() - 1)
        return false;
    const std::string text = data.substr(0, data.size() - 1);
    return text.find_first_of("\"=\r\n") == std::string::npos && !starts_with(text, "dword:") &&
           !starts_with(text, "hex:");
}

// Appends the bytes as %02x, comma-separated, to out, whose last line already
// holds column characters. Wraps after a comma with a backslash and an
// indent of two blanks so that no line passes max_columns, except that every
// line holds at least one byte (keystow reads a backslash right after "hex:"
// as a byte, not as a continuation mark).
void append_hex_bytes(std::string& out, size_t column, const std::string& data)
{
    static const char hex[] = "0123456789abcdef";
    bool line_has_byte = false;
    for (size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        const size_t room = last ? 2 : 4;  // the byte, and ",\" unless it is the last
        if (line_has_byte && column + room > max_columns) {
            out += "\\\n  ";
            column = 2;
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        out += hex[byte >> 4];
        out += hex[byte & 15];
        column += 2;
        line_has_byte = true;
        if (!last) {
            out += ',';
            ++column;
        }
    }
}

void append_value(std::string& out, const reg_value& value)
{
    const size_t line_start = out.size();
    out += '"';
    out += value.name;
    out += "\"=";
    char head[32];
    if (value.type == 1 && shows_as_string(value.data)) {
        out += '"';
        out.append(value.data, 0, value.data.size() - 1);
        out += "\"\n";
        return;
    }
    if (value.type == 4 && value.data.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(value.data.data());
        const uint32_t number = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
        snprintf(head, sizeof head, "dword:%08x\n", number);
        out += head;
        return;
    }
    if (value.type == 3)
        snprintf(head, sizeof head, "hex:");
    else
        snprintf(head, sizeof head, "hex(%x):", value.type);
    out += head;
    append_hex_bytes(out, out.size() - line_start, value.data);
    out += '\n';
}

std::string format_registry(const registry& reg)
{
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    for (const reg_key& key : reg.keys()) {
        out += "[HKEY_LOCAL_MACHINE\\";
        out += key.path;
        out += "]\n";
        for (const reg_value& value : key.values)
            append_value(out, value);
        out += '\n';
    }
    return out;
}

// Reads a decimal number of at most 32 bits that fills [s, end) exactly.
bool parse_u32(const char* s, const char* end, uint32_t* number)
{
    if (s == end || end - s > 10)
        return false;
    uint64_t value = 0;
    for (; s != end; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(*s - '0');
    }
    if (value > UINT32_MAX)
        return false;
    *number = static_cast<uint32_t>(value);
    return true;
}

// Decodes one journal line (without its line break) into the net id and
// the record bytes. False for a line that no accepted write can have left.
bool parse_journal_line(const char* s, const char* end, uint8_t net_id[6], std::string& record)
{
    const char* fields[6];
    const char* field_ends[6];
    for (int i = 0; i < 6; ++i) {
        fields[i] = s;
        if (i < 5) {
            s = static_cast<const char*>(memchr(s, ' ', static_cast<size_t>(end - s)));
            if (!s)
                return false;
            field_ends[i] = s++;
        } else {
            field_ends[i] = end;
        }
    }
    uint32_t port, index_group, index_offset, length;
    if (!sim_parse_net_id(fields[0], static_cast<size_t>(field_ends[0] - fields[0]), net_id) ||
        !parse_u32(fields[1], field_ends[1], &port) || port != sim_registry_port ||
        !parse_u32(fields[2], field_ends[2], &index_group) ||
        index_group != sim_registry_index_group ||
        !parse_u32(fields[3], field_ends[3], &index_offset) ||
        index_offset != sim_registry_index_offset ||
        !parse_u32(fields[4], field_ends[4], &length) ||
        static_cast<size_t>(field_ends[5] - fields[5]) != 2 * static_cast<size_t>(length))
        return false;
    record.resize(length);
    for (uint32_t i = 0; i < length; ++i) {
        const int high = sim_hex_digit(fields[5][2 * i]);
        const int low = sim_hex_digit(fields[5][2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        record[i] = static_cast<char>(high << 4 | low);
    }
    return true;
}

// Opens the journal for reading and takes a read lock on it, so that no
// write is half done while it is read. Returns -1 with errno set on failure.
int open_locked_journal(const std::string& journal)
{
    const int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!sim_lock_whole_file(fd, F_RDLCK)) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool read_all(int fd, std::string& content)
{
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content.append(chunk, static_cast<size_t>(n));
    }
}

// The journal offset recorded by the last reset of the system: 0 when it
// was never reset. False when the file exists but cannot be read.
bool read_reset_offset(const std::string& reset_file, uint64_t* offset)
{
    *offset = 0;
    const int fd = open(reset_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    std::string content;
    const bool read_ok = read_all(fd, content);
    close(fd);
    if (!read_ok || content.empty() || content.back() != '\n' || content.size() > 21)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i + 1 < content.size(); ++i) {
        if (content[i] < '0' || content[i] > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(content[i] - '0');
    }
    *offset = value;
    return true;
}

int show(const state_paths& paths, const uint8_t net_id[6])
{
    uint64_t reset_offset = 0;
    if (!read_reset_offset(paths.reset_file, &reset_offset)) {
        fprintf(stderr, "vexo-sim: %s: cannot read the reset mark\n", paths.reset_file.c_str());
        return 1;
    }
    std::string journal;
    const int fd = open_locked_journal(paths.journal);
    if (fd < 0 && errno != ENOENT) {
        fprintf(stderr, "vexo-sim: %s: %s\n", paths.journal.c_str(), strerror(errno));
        return 1;
    }
    if (fd >= 0) {
        const bool read_ok = read_all(fd, journal);
        const int saved = errno;
        close(fd);
        if (!read_ok) {
            fprintf(stderr, "vexo-sim: %s: %s\n", paths.journal.c_str(), strerror(saved));
            return 1;
        }
    }

    registry reg;
    std::string record_bytes;
    size_t line_number = 0;
    for (size_t start = 0; start < journal.size();) {
        ++line_number;
        const size_t end = journal.find('\n', start);
        // A last line without its line break is a write still in flight, or
        // one whose writer died: no write that returned success left it.
        if (end == std::string::npos)
            break;
        const char* line = journal.data() + start;
        const size_t line_start = start;
        start = end + 1;
        uint8_t line_net_id[6];
        sim_record record;
        if (!parse_journal_line(line, journal.data() + end, line_net_id, record_bytes) ||
            sim_decode_record(reinterpret_cast<const uint8_t*>(record_bytes.data()),
                              record_bytes.size(), &record) != 0) {
            fprintf(stderr, "vexo-sim: %s: line %zu is malformed; skipped\n",
                    paths.journal.c_str(), line_number);
            continue;
        }
        if (line_start >= reset_offset && memcmp(line_net_id, net_id, 6) == 0)
            reg.write(record);
    }

    const std::string out = format_registry(reg);
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
        fprintf(stderr, "vexo-sim: cannot write the registry: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// Writes the reset mark with the journal's current size, so that show
// ignores the system's lines before it. The journal itself is never changed.
int reset(const state_paths& paths)
{
    const int fd = open_locked_journal(paths.journal);
    if (fd < 0 && errno == ENOENT) {  // nothing was ever written
        if (unlink(paths.reset_file.c_str()) != 0 && errno != ENOENT) {
            fprintf(stderr, "vexo-sim: %s: %s\n", paths.reset_file.c_str(), strerror(errno));
            return 1;
        }
        return 0;
    }
    if (fd < 0) {
        fprintf(stderr, "vexo-sim: %s: %s\n", paths.journal.c_str(), strerror(errno));
        return 1;
    }
    struct stat st;
    int status = 0;
    const std::string temporary = paths.reset_file + ".new." + std::to_string(getpid());
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "vexo-sim: %s: %s\n", paths.journal.c_str(), strerror(errno));
        status = 1;
    } else {
        const std::string mark = std::to_string(static_cast<unsigned long long>(st.st_size)) + "\n";
        const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written =
            out >= 0 && write(out, mark.data(), mark.size()) == static_cast<ssize_t>(mark.size());
        const bool closed = out >= 0 && close(out) == 0;
        if (!written || !closed || rename(temporary.c_str(), paths.reset_file.c_str()) != 0) {
            fprintf(stderr, "vexo-sim: %s: %s\n", paths.reset_file.c_str(), strerror(errno));
            unlink(temporary.c_str());
            status = 1;
        }
    }
    close(fd);
    return status;
}

// The directory of this vexo-sim's own program file, from /proc/self/exe.
bool own_directory(std::string& dir)
{
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof self)
        return false;
    const std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return false;
    dir = path.substr(0, slash);
    return true;
}

bool same_directory(const std::string& a, const char* b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool holds_simulator_library(const std::string& dir)
{
    struct stat st;
    return stat((dir + "/libMoVexoDll.so").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Finds the directory of the simulator's libMoVexoDll.so: where the package
// installs it relative to an installed vexo-sim, or the build tree's, but
// the latter only for the vexo-sim of that build tree, so that an installed
// command never loads a library from wherever a build once stood. On
// failure, tells on standard error where it looked.
bool find_simulator_library(std::string& found)
{
    std::string own;
    if (!own_directory(own)) {
        fprintf(stderr, "vexo-sim: cannot find its own program file: %s\n", strerror(errno));
        return false;
    }
    std::vector<std::string> candidates{own + "/" VEXO_SIM_INSTALLED_LIBRARY_DIR};
    if (same_directory(own, VEXO_SIM_BUILD_COMMAND_DIR))
        candidates.push_back(VEXO_SIM_BUILD_LIBRARY_DIR);
    for (const std::string& dir : candidates) {
        if (!holds_simulator_library(dir))
            continue;
        char resolved[PATH_MAX];
        found = realpath(dir.c_str(), resolved) ? resolved : dir;
        return true;
    }
    std::string looked;
    for (const std::string& dir : candidates)
        looked += (looked.empty() ? "" : " or ") + dir;
    fprintf(stderr, "vexo-sim: the simulator's libMoVexoDll.so is not in %s\n", looked.c_str());
    return false;
}

// Runs argv[0] with the simulator's library directory first on
// LD_LIBRARY_PATH, so that the program loads the simulator whatever it was
// linked against. Returns only when the program cannot be run.
int exec_command(char** argv)
{
    std::string library_dir;
    if (!find_simulator_library(library_dir))
        return 127;
    // The loader splits the list at both; such a directory cannot be named in it.
    if (library_dir.find_first_of(":;") != std::string::npos) {
        fprintf(stderr, "vexo-sim: %s cannot be put on LD_LIBRARY_PATH: it holds ':' or ';'\n",
                library_dir.c_str());
        return 127;
    }
    std::string search_path = library_dir;
    // An empty entry would make the loader search the current directory.
    if (const char* rest = sim_getenv("LD_LIBRARY_PATH"))
        search_path += std::string(":") + rest;
    if (setenv("LD_LIBRARY_PATH", search_path.c_str(), 1) != 0) {
        fprintf(stderr, "vexo-sim: cannot set LD_LIBRARY_PATH: %s\n", strerror(errno));
        return 127;
    }
    fflush(nullptr);
    execvp(argv[0], argv);
    fprintf(stderr, "vexo-sim: %s: %s\n", argv[0], strerror(errno));
    return 127;
}

// Tells which argument is wrong, then gives the usage line; status 2.
__attribute__((format(printf, 1, 2))) int wrong_arguments(const char* format, ...)
{
    fputs("vexo-sim: ", stderr);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fputs(usage_line, stderr);
    return 2;
}

// An argument as it is named in a message; an empty one would vanish.
const char* shown(const char* argument)
{
    return *argument ? argument : "an empty argument";
}

bool is_help(const char* argument)
{
    return strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && is_help(argv[1])) {
        fputs(usage_line, stdout);
        return 0;
    }
    if (argc < 2)
        return wrong_arguments("no command given");
    const std::string command = argv[1];
    if (command == "exec") {
        if (argc < 3)
            return wrong_arguments("exec needs a command to run");
        return exec_command(argv + 2);
    }
    if (command != "show" && command != "reset")
        return wrong_arguments("%s is not a command", shown(argv[1]));
    if (argc > 3)
        return wrong_arguments("%s is one argument too many", shown(argv[3]));

    uint8_t net_id[6];
    if (argc == 3) {
        if (!sim_parse_net_id(argv[2], strlen(argv[2]), net_id))
            return wrong_arguments("%s is not a net id", shown(argv[2]));
    } else if (const char* local = sim_getenv("VEXO_SIM_NETID")) {
        if (!sim_parse_net_id(local, strlen(local), net_id)) {
            fprintf(stderr, "vexo-sim: VEXO_SIM_NETID=\"%s\" is malformed (expected six "
                            "dot-separated numbers 0..255)\n", local);
            return 1;
        }
    } else {
        memcpy(net_id, sim_default_net_id, sizeof net_id);
    }

    char dir[PATH_MAX];
    bool with_parents = false;
    if (!sim_state_dir(dir, sizeof dir, &with_parents)) {
        fputs("vexo-sim: no state directory: set VEXO_SIM_DIR, XDG_STATE_HOME or HOME\n", stderr);
        return 1;
    }
    char net_id_text[sim_net_id_text_max + 1];
    sim_format_net_id(net_id, net_id_text);
    state_paths paths;
    paths.dir = dir;
    paths.journal = paths.dir + "/journal";
    paths.reset_file = paths.dir + "/reset." + net_id_text;
    return command == "show" ? show(paths, net_id) : reset(paths);
}
